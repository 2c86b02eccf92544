// Small services of the USB core: the completion-routine registry, the
// standard control request, the microsecond delay on the ACPI PM timer,
// the owner of the key-repeat timer and the queue of new devices for the
// DXE USB driver.
#include "LegacyUsbSmm.h"

#include <Library/IoLib.h>
#include <SupportLib.h>

namespace {

// The chipset's reset control port and its full reset (system reset with
// the processors reset).
constexpr UINTN ResetControlPort = 0xCF9;
constexpr UINT8 ResetControlFull = 0x06;
// The ACPI PM timer: a 24-bit count at 3,579,545 Hz.
constexpr UINTN PmTimerPort = 0x408;
// The delay cannot run longer than this (about 2.8 days); larger requests
// are cut, so the tick arithmetic cannot overflow.
constexpr UINT64 MaxDelayUs = 0xFFFFFFFFFFULL;
// Every PM-timer read takes the chipset well over a tick's 279 ns, so a
// wait of n ticks needs fewer than 2n reads.  A timer that does not move
// (not decoded, or stopped) ends the wait after that many reads instead of
// holding the SMI for ever.
constexpr UINT64 DelayReadSlack = 1024;

}  // namespace

UINT8 RegisterCompletionCallback(USB_COMPLETION_CALLBACK Routine)
{
  if (Routine == nullptr) {
    return 0;
  }
  for (UINTN Slot = 0; Slot < USB_CALLBACK_SLOTS; Slot++) {
    if (gUsb.Callbacks[Slot] == Routine) {
      return static_cast<UINT8>(Slot + 1);
    }
  }
  for (UINTN Slot = 0; Slot < USB_CALLBACK_SLOTS; Slot++) {
    if (gUsb.Callbacks[Slot] == nullptr) {
      gUsb.Callbacks[Slot] = Routine;
      if (gUsb.UsbData != nullptr) {
        gUsb.UsbData->CallbackTable[Slot] = Routine;  // the DXE side's view
      }
      return static_cast<UINT8>(Slot + 1);
    }
  }
  // A full table: id 0 is "no routine", so such a transfer calls nothing.
  return 0;
}

USB_COMPLETION_CALLBACK CompletionCallback(UINT8 Id)
{
  if (Id == 0 || Id > USB_CALLBACK_SLOTS) {
    return nullptr;
  }
  return gUsb.Callbacks[Id - 1];
}

UINT8 UsbControlRequest(HcRecord *Hc, UsbDeviceRecord *Device, UINT64 Setup, UINT16 TimeoutMs, VOID *Buffer)
{
  UsbGlobalData *Data = gUsb.UsbData;
  const HcDriverOps *Ops = UsbCheckedController(Hc) != nullptr ? HcOpsOfType(Hc->Type) : nullptr;
  if (Data == nullptr || Ops == nullptr || Ops->ControlTransfer == nullptr) {
    return USB_OP_FAILURE;
  }
  const UINT16 Request = static_cast<UINT16>(Setup);
  const UINT16 Value = static_cast<UINT16>(Setup >> 16);
  const UINT16 Index = static_cast<UINT16>(Setup >> 32);
  const UINT16 Length = static_cast<UINT16>(Setup >> 48);

  const UINT16 Saved = Data->TransferTimeout;
  Data->TransferTimeout = TimeoutMs;
  const UINT16 Moved = Ops->ControlTransfer(Hc, Device, Request, Index, Value, Buffer, Length);
  Data->TransferTimeout = Saved;
  // A request without a data stage is judged by TransferError, not here.
  if (Length == 0) {
    return USB_OP_SUCCESS;
  }
  return Moved == 0 ? USB_OP_FAILURE : USB_OP_SUCCESS;
}

VOID UsbDelayUs(UINT64 Microseconds)
{
  if (Microseconds > MaxDelayUs) {
    Microseconds = MaxDelayUs;
  }
  // 3.58 ticks per microsecond: 3 + 1/2 + 2/25.
  const UINT64 Ticks = 3 * Microseconds + Microseconds / 2 + (2 * Microseconds) / 25;
  if (Ticks == 0) {
    return;
  }
  const UINT64 MaxReads = 2 * Ticks + DelayReadSlack;
  UINT32 Previous = IoRead32(PmTimerPort);
  UINT64 Elapsed = 0;
  for (UINT64 Reads = 0; Elapsed < Ticks && Reads < MaxReads; Reads++) {
    const UINT32 Now = IoRead32(PmTimerPort);
    // A reading below the previous one is the 24-bit count wrapping: that
    // interval is not counted, which lengthens the wait by one reading.
    if (Now >= Previous) {
      Elapsed += Now - Previous;
    }
    Previous = Now;
  }
}

VOID RepeatTimerControl(HcRecord *Hc, UINT8 Operation)
{
  UsbGlobalData *Data = gUsb.UsbData;
  if (Data == nullptr) {
    return;
  }
  HcRecord *Owner = UsbCheckedController(Data->RepeatController);
  const HcDriverOps *OwnerOps = Owner != nullptr ? HcOpsOfType(Owner->Type) : nullptr;
  switch (Operation) {
    case REPEAT_CONTROLLER_STARTED:
      if (Data->RepeatController == nullptr && UsbCheckedController(Hc) != nullptr) {
        Data->RepeatController = Hc;
      }
      break;
    case REPEAT_STOP:
      if (gUsb.RepeatTimerRunning != 0) {
        if (OwnerOps != nullptr && OwnerOps->StopRepeatTimer != nullptr) {
          OwnerOps->StopRepeatTimer(Owner);
        }
        gUsb.RepeatTimerRunning = 0;
      }
      break;
    case REPEAT_START:
      if (gUsb.RepeatTimerRunning == 0) {
        if (OwnerOps != nullptr && OwnerOps->StartRepeatTimer != nullptr) {
          OwnerOps->StartRepeatTimer(Owner);
        }
        gUsb.RepeatTimerRunning = 1;
      }
      break;
    case REPEAT_CONTROLLER_STOPS: {
      if (Hc == nullptr || Data->RepeatController != Hc) {
        break;
      }
      Data->RepeatController = nullptr;
      HcRecord *Next = nullptr;
      const UINTN Slots = UsbControllerSlots();
      for (UINTN Index = 0; Index < Slots && Next == nullptr; Index++) {
        HcRecord *Other = UsbControllerAt(Index);
        if (Other != nullptr && Other != Hc && Other->Type == Hc->Type && (Other->Flags & HC_FLAG_RUNNING) != 0) {
          Next = Other;
        }
      }
      if (Next != nullptr) {
        Data->RepeatController = Next;
        if (gUsb.RepeatTimerRunning != 0) {
          gUsb.RepeatTimerRunning = 0;
          RepeatTimerControl(Next, REPEAT_START);
        }
      }
      break;
    }
    default:
      break;
  }
}

VOID NewDeviceQueuePut(UsbDeviceRecord *Device)
{
  UsbGlobalData *Data = gUsb.UsbData;
  if (Data == nullptr) {
    return;
  }
  // The ring and its indexes are the DXE side's: read once, bounded, and
  // the ring checked to lie outside SMRAM before the entry is stored.
  UsbDeviceRecord **Ring = Data->NewDeviceQueue;
  const UINT32 Size = Data->NewDeviceQueueSize;
  UINT32 Write = Data->NewDeviceQueueWrite;
  UINT32 Read = Data->NewDeviceQueueRead;
  if (Size == 0 || !UsbBufferIsSafe(Ring, static_cast<UINTN>(Size) * sizeof(*Ring))) {
    return;
  }
  if (Write >= Size) {
    Write = 0;
  }
  if (Read >= Size) {
    Read = 0;
  }
  Ring[Write] = Device;
  Write = Write + 1 == Size ? 0 : Write + 1;
  if (Write == Read) {
    Read = Read + 1 == Size ? 0 : Read + 1;  // the oldest entry is lost
  }
  Data->NewDeviceQueueWrite = Write;
  Data->NewDeviceQueueRead = Read;
}

VOID UsbResetSystem(VOID)
{
  UsbGlobalData *Data = gUsb.UsbData;
  // While the DXE side serves the devices the reset goes through the
  // runtime services; the SMM build of the support library has none when
  // the SMM copy of their table is missing, and then the port resets.
  if (Data != nullptr && (Data->Flags & USB_GLOBAL_UEFI_ACTIVE) != 0 && LibRuntimeServices != nullptr) {
    LibRuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  }
  // Reached when there is no reset service or it came back without
  // resetting.
  IoWrite8(ResetControlPort, ResetControlFull);
}
