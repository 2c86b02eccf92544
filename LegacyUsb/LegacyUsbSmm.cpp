// Start-up of the legacy USB SMM driver: it joins the DXE USB driver's
// shared record, fills the operation and class-driver tables, takes its two
// pages, chooses the keyboard and mouse sinks, arms the keyboard service
// timer and the hand-off hook, and leaves the software SMI for legacy
// requests and the stop protocol behind.  Also the hand-off stop.
#include "LegacyUsbSmm.h"

#include <Library/BaseMemoryLib.h>
#include <Library/SmmServicesTableLib.h>
#include <PlatformSetupData.h>
#include <Protocol/SmmSwDispatch2.h>
#include <SupportLib.h>

LegacyUsbContext gUsb;

namespace {

// The setup record is read whole; it is too large for the SMI stack.
PlatformSetupData gSetupRecord;

EFI_STATUS EFIAPI OnTrapControlInstalled(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle)
{
  VOID *Found = nullptr;
  if (!EFI_ERROR(LibSmst->SmmLocateProtocol(&gKbcTrapControlProtocolGuid, nullptr, &Found))) {
    gUsb.KbcTrapControl = static_cast<KbcTrapControlProtocol *>(Found);
  }
  ChooseSinks();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OnHandOffInstalled(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle)
{
  return HookHandOff();
}

VOID EFIAPI OnHandOff(VOID *Context) { UsbLegacyStop(); }

// One page of runtime-services data, below 4 GB when there is room there.
UINT8 *AllocateLowPage(VOID)
{
  EFI_PHYSICAL_ADDRESS Address = 0xFFFFFFFF;
  if (EFI_ERROR(LibBootServices->AllocatePages(AllocateMaxAddress, EfiRuntimeServicesData, 1, &Address))) {
    if (EFI_ERROR(LibBootServices->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &Address))) {
      return nullptr;
    }
  }
  return reinterpret_cast<UINT8 *>(static_cast<UINTN>(Address));
}

// Calls each filler on the next free entry of Table and runs the entry's
// Init; an entry whose type byte stays 0 is reused by the next filler.
VOID FillClassTable(ClassDriverEntry *Table, const CLASS_DRIVER_FILLER *Fillers, UINTN FillerCount)
{
  UINTN Next = 0;
  for (UINTN Index = 0; Index < FillerCount && Next < USB_CLASS_DRIVER_SLOTS; Index++) {
    ZeroMem(&Table[Next], sizeof(Table[Next]));
    Fillers[Index](&Table[Next]);
    if (Table[Next].Init != nullptr) {
      Table[Next].Init();
    }
    if (Table[Next].Type != 0) {
      Next++;
    }
  }
}

}  // namespace

EFI_STATUS EFIAPI LegacyUsbSmmEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  EFI_STATUS Status = InitSmmSupportLib(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (!LibInSmm) {
    return EFI_SUCCESS;
  }
  // The SMRAM ranges are learned before any handler exists: without them
  // no buffer from outside could be checked.
  Status = SmmServicesTableLibConstructor(ImageHandle, SystemTable);
  if (!EFI_ERROR(Status)) {
    Status = SmmMemLibConstructor(ImageHandle, SystemTable);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return UsbSmmInit(ImageHandle, SystemTable);
}

EFI_STATUS UsbSmmInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  EFI_STATUS Status = InitSmmSupportLib(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (LibBootServices == nullptr || LibSmst == nullptr) {
    return EFI_SUCCESS;
  }

  VOID *Interface = nullptr;
  if (EFI_ERROR(LibBootServices->LocateProtocol(&gUsbSupportProtocolGuid, nullptr, &Interface)) ||
      Interface == nullptr) {
    return EFI_SUCCESS;  // no DXE USB driver: legacy USB stays idle
  }
  auto *Support = static_cast<UsbSupportProtocol *>(Interface);
  UsbGlobalData *Data = Support->GlobalData;
  // The record is the operating system's to write later; it must not be
  // SMRAM, or requests could steer SMM writes into SMRAM through it.
  if (!UsbBufferIsSafe(Data, USB_GLOBAL_DATA_USED)) {
    return EFI_SECURITY_VIOLATION;
  }
  gUsb.UsbSupport = Support;
  gUsb.UsbData = Data;
  Support->KbcAccessControl = UsbKbcAccessControl;
  Support->LegacyControl = ApiLegacyControl;
  Support->LegacyStop = UsbLegacyStop;
  Support->ApiDispatch = UsbApiDispatch;

  InitClassDrivers();

  Interface = nullptr;
  if (!EFI_ERROR(LibSmst->SmmLocateProtocol(&gKbcTrapControlProtocolGuid, nullptr, &Interface))) {
    gUsb.KbcTrapControl = static_cast<KbcTrapControlProtocol *>(Interface);
  } else {
    LibSmst->SmmRegisterProtocolNotify(&gKbcTrapControlProtocolGuid, OnTrapControlInstalled,
                                       &gUsb.TrapNotifyRegistration);
  }
  ChooseSinks();
  RegisterTimerAndHandOff();

  Interface = nullptr;
  Status = LibSmst->SmmLocateProtocol(&gEfiSmmSwDispatch2ProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto *SwDispatch = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL *>(Interface);
  EFI_SMM_SW_REGISTER_CONTEXT SwContext = {USB_SW_SMI_VALUE};
  EFI_HANDLE SwHandle = nullptr;
  Status = SwDispatch->Register(SwDispatch, UsbSwSmiHandler, &SwContext, &SwHandle);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  gUsb.LegacyStopInterface.UsbLegacyStop = UsbLegacyStop;
  EFI_HANDLE StopHandle = nullptr;
  return LibSmst->SmmInstallProtocolInterface(&StopHandle, &gUsbLegacyStopProtocolGuid, EFI_NATIVE_INTERFACE,
                                              &gUsb.LegacyStopInterface);
}

VOID InitClassDrivers(VOID)
{
  UsbGlobalData *Data = gUsb.UsbData;
  FillHcDriverTables();

  static const CLASS_DRIVER_FILLER LateFillers[] = {FillHidEntry, FillStorageEntry, FillSmartCardEntry};
  static const CLASS_DRIVER_FILLER MainFillers[] = {FillHubEntry, FillGenericEntry, FillHidEntry, FillStorageEntry,
                                                    FillSmartCardEntry};
  FillClassTable(gUsb.LateClassDrivers, LateFillers, ARRAY_SIZE(LateFillers));
  FillClassTable(gUsb.ClassDrivers, MainFillers, ARRAY_SIZE(MainFillers));
  // The DXE side sees the same tables; SMM code calls only its own copies.
  CopyMem(Data->LateClassDrivers, gUsb.LateClassDrivers, sizeof(Data->LateClassDrivers));
  CopyMem(Data->ClassDrivers, gUsb.ClassDrivers, sizeof(Data->ClassDrivers));

  // Storage needs both pages; one that cannot be had stays null and the
  // storage driver then has no buffers.
  UINT8 *Sector = AllocateLowPage();
  if (Sector != nullptr) {
    ZeroMem(Sector, EFI_PAGE_SIZE);
  }
  Data->SectorPage = Sector;
  UINT8 *Small = AllocateLowPage();
  if (Small != nullptr) {
    ZeroMem(Small, 128);
  }
  Data->SmallPage = Small;
  Data->PortScanBusy = 0;
}

VOID ChooseSinks(VOID)
{
  UsbGlobalData *Data = gUsb.UsbData;
  if (Data == nullptr) {
    return;
  }
  const UINT8 BuiltIn = Data->UseBuiltInSinks;
  if (BuiltIn == 0) {
    VOID *Mouse = nullptr;
    VOID *Keyboard = nullptr;
    LibSmst->SmmLocateProtocol(&gKbcMouseSinkProtocolGuid, nullptr, &Mouse);
    gUsb.MouseSink = static_cast<KbcMouseSinkProtocol *>(Mouse);
    if (EFI_ERROR(LibSmst->SmmLocateProtocol(&gKbcKeyboardSinkProtocolGuid, nullptr, &Keyboard))) {
      Keyboard = nullptr;
    }
    gUsb.KeyboardSink = static_cast<KbcKeyboardSinkProtocol *>(Keyboard);
  }
  if (BuiltIn != 0 || gUsb.KeyboardSink == nullptr) {
    gUsb.KeyboardSink = &gBuiltInKeyboardSink;
    gUsb.MouseSink = &gBuiltInMouseSink;
    return;
  }
  Data->Flags |= USB_GLOBAL_OUTSIDE_SINKS;
  if (gUsb.KbcTrapControl != nullptr && (gUsb.KbcTrapControl->Query(gUsb.KbcTrapControl) & KBC_TRAP_ENABLED) != 0) {
    Data->Flags |= USB_GLOBAL_TRAP_ENABLED;
  }
}

EFI_STATUS RegisterTimerAndHandOff(VOID)
{
  // The SMM build of the support library has no runtime services when the
  // SMM copy of the table is missing: then the setup record is unreadable
  // and there is no keyboard service timer.
  if (LibRuntimeServices != nullptr) {
    UINTN Size = sizeof(gSetupRecord);
    EFI_STATUS Status = LibRuntimeServices->GetVariable(const_cast<CHAR16 *>(PLATFORM_SETUP_VARIABLE_NAME),
                                                        &gPlatformSetupVariableGuid, nullptr, &Size, &gSetupRecord);
    if (!EFI_ERROR(Status) && Size > OFFSET_OF(PlatformSetupData, XhciMode) && gSetupRecord.XhciMode == 1) {
      VOID *Interface = nullptr;
      Status = LibSmst->SmmLocateProtocol(&gEfiSmmPeriodicTimerDispatch2ProtocolGuid, nullptr, &Interface);
      if (!EFI_ERROR(Status)) {
        auto *Periodic = static_cast<EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL *>(Interface);
        EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT Context = {USB_PERIODIC_TICK, USB_PERIODIC_TICK};
        EFI_HANDLE Handle = nullptr;
        if (!EFI_ERROR(Periodic->Register(Periodic, PeriodicKeyboardService, &Context, &Handle))) {
          gUsb.PeriodicDispatch = Periodic;
          gUsb.KeyboardTimerHandle = Handle;
        }
      }
    }
  }

  VOID *Interface = nullptr;
  if (EFI_ERROR(LibSmst->SmmLocateProtocol(&gHandOffNotifyProtocolGuid, nullptr, &Interface))) {
    return LibSmst->SmmRegisterProtocolNotify(&gHandOffNotifyProtocolGuid, OnHandOffInstalled,
                                              &gUsb.HandOffNotifyRegistration);
  }
  HookHandOff();
  return EFI_SUCCESS;
}

EFI_STATUS HookHandOff(VOID)
{
  static UINT8 Scratch;
  VOID *Interface = nullptr;
  EFI_STATUS Status = LibSmst->SmmLocateProtocol(&gHandOffNotifyProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto *HandOff = static_cast<HandOffNotifyProtocol *>(Interface);
  return HandOff->Register(HandOff, OnHandOff, &Scratch);
}

VOID EFIAPI UsbLegacyStop(VOID)
{
  EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL *Periodic = gUsb.PeriodicDispatch;
  if (Periodic != nullptr) {
    if (gUsb.PollTimerHandle != nullptr) {
      Periodic->UnRegister(Periodic, gUsb.PollTimerHandle);
      gUsb.PollTimerHandle = nullptr;
    }
    if (gUsb.KeyboardTimerHandle != nullptr) {
      Periodic->UnRegister(Periodic, gUsb.KeyboardTimerHandle);
      gUsb.KeyboardTimerHandle = nullptr;
    }
  }
  UsbGlobalData *Data = gUsb.UsbData;
  if (Data == nullptr) {
    return;
  }
  // The polled controllers lose their timer: stop them.
  const UINTN Slots = UsbControllerSlots();
  for (UINTN Index = 0; Index < Slots; Index++) {
    HcRecord *Hc = UsbControllerAt(Index);
    if (Hc != nullptr && Hc->UsbSmiHandle == nullptr && (Hc->Flags & HC_FLAG_RUNNING) != 0) {
      HcStop(Hc);
    }
  }
  if (Data->StopXhciAtHandOff != 0) {
    StopControllersOfType(USB_HC_XHCI);
  }
  if (Data->StopEhciAtHandOff != 0) {
    Data->NoEnumeration = 1;
    StopControllersOfType(USB_HC_EHCI);
  }
  if (Data->StopOhciAtHandOff != 0) {
    StopControllersOfType(USB_HC_OHCI);
  }
}
