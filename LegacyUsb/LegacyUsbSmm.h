// The legacy USB SMM driver's own state and the routines its files share.
//
// Everything here lives in the image, in SMRAM.  UsbGlobalData and every
// record it points at lie in memory the operating system can write, so
// code that reads them copies what it needs once, bounds every count and
// index, checks every pointer against SMRAM, and calls only the function
// tables kept here, never those in the shared record.
#pragma once
// An SMM driver: the support library is its SMM build.
#ifndef SUPPORT_LIB_SMM
#define SUPPORT_LIB_SMM 1
#endif

#include <Uefi/Uefi.h>
#include <Library/SmmMemLib.h>
#include <Pi/PiSmmCis.h>
#include <Protocol/HandOffNotify.h>
#include <Protocol/KbcSinks.h>
#include <Protocol/KbcTrapControl.h>
#include <Protocol/SmmPeriodicTimerDispatch2.h>
#include <Protocol/UsbLegacyStop.h>
#include <Protocol/UsbSupport.h>
#include <Usb/LegacyUsbRecords.h>

// The software SMI that carries legacy requests.
#define USB_SW_SMI_VALUE 0x31
// 16 ms in 100 ns units: the keyboard service and the controller poll.
#define USB_PERIODIC_TICK 160000
// Controller numbers are below 0x80 (a device's Parent is Number | 0x80).
#define USB_MAX_CONTROLLERS 0x7F
// The extended BIOS data area's segment (a word at 0x40E) and the request
// pointer kept in it.
#define BDA_EBDA_SEGMENT 0x40E
#define EBDA_USB_REQUEST_OFFSET 0x104
#define LEGACY_MEMORY_LIMIT 0x100000
// A transfer time-out of 0 asks the controller drivers to wait for ever;
// inside an SMI no wait may be unbounded, so 0 means this long instead.
#define USB_UNBOUNDED_TRANSFER_LIMIT_MS 5000

struct LegacyUsbContext {
  UsbGlobalData *UsbData;
  UsbSupportProtocol *UsbSupport;
  KbcTrapControlProtocol *KbcTrapControl;
  KbcKeyboardSinkProtocol *KeyboardSink;
  KbcMouseSinkProtocol *MouseSink;
  EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL *PeriodicDispatch;
  EFI_HANDLE KeyboardTimerHandle;
  EFI_HANDLE PollTimerHandle;
  UINT8 PollTimerArmed;      // set once, never cleared
  UINT8 RepeatTimerRunning;
  VOID *TrapNotifyRegistration;
  VOID *HandOffNotifyRegistration;
  UsbLegacyStopProtocol LegacyStopInterface;
  // The tables SMM code calls; UsbGlobalData gets a copy for the DXE side.
  HcDriverOps HcOps[USB_HC_TYPE_COUNT];
  ClassDriverEntry ClassDrivers[USB_CLASS_DRIVER_SLOTS];
  ClassDriverEntry LateClassDrivers[USB_CLASS_DRIVER_SLOTS];
  USB_COMPLETION_CALLBACK Callbacks[USB_CALLBACK_SLOTS];
};

extern LegacyUsbContext gUsb;

// ---- Start-up and stop (LegacyUsbSmm.cpp) ----
EFI_STATUS EFIAPI LegacyUsbSmmEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS UsbSmmInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID InitClassDrivers(VOID);
VOID ChooseSinks(VOID);
EFI_STATUS RegisterTimerAndHandOff(VOID);
EFI_STATUS HookHandOff(VOID);
VOID EFIAPI UsbLegacyStop(VOID);

// ---- SMI handlers (SmiHandlers.cpp) ----
EFI_STATUS EFIAPI UsbSwSmiHandler(EFI_HANDLE DispatchHandle, const VOID *Context, VOID *CommBuffer,
                                  UINTN *CommBufferSize);
EFI_STATUS RegisterUsbSmi(HcRecord *Hc);
EFI_STATUS ArmPollTimer(VOID);
EFI_STATUS EFIAPI PeriodicPollControllers(EFI_HANDLE DispatchHandle, const VOID *Context, VOID *CommBuffer,
                                          UINTN *CommBufferSize);
EFI_STATUS EFIAPI PeriodicKeyboardService(EFI_HANDLE DispatchHandle, const VOID *Context, VOID *CommBuffer,
                                          UINTN *CommBufferSize);
// The request block's address: PendingRequest (taken once) or the EBDA
// pointer; 0 when there is none.
UINT64 TakeRequestAddress(VOID);

// ---- The shared record, checked (SharedData.cpp) ----
// TRUE when [Address, Address + Length) is non-empty and wholly outside SMRAM.
BOOLEAN UsbBufferIsSafe(const VOID *Address, UINTN Length);
// The operation table of a controller type code, or null for another code.
const HcDriverOps *HcOpsOfType(UINT8 Type);
// Hc when it is a controller record SMM code may work on: outside SMRAM and
// of a known type; otherwise null.
HcRecord *UsbCheckedController(HcRecord *Hc);
// Controllers[Index] when Index is below ControllerCount and the entry is a
// usable controller record; otherwise null.
HcRecord *UsbControllerAt(UINTN Index);
// The number of Controllers entries SMM code walks (bounded).
UINTN UsbControllerSlots(VOID);
// Device is Devices[1..52] of UsbGlobalData (a device number's record).
BOOLEAN UsbIsDeviceRecord(const UsbDeviceRecord *Device);
// The transfer time-out a controller driver waits, in ms: TransferTimeout,
// with 0 (for ever) replaced by a bound.
UINT32 UsbTransferTimeoutMs(VOID);
// Physical memory the request block can sit in: below 1 MiB through the
// legacy-memory accessor, above it directly.
VOID UsbPhysicalRead(UINT64 Address, VOID *Buffer, UINTN Length);
VOID UsbPhysicalWrite(UINT64 Address, const VOID *Buffer, UINTN Length);

// ---- Controller walks (Controllers.cpp) ----
VOID StopControllersOfType(UINT8 Type);
VOID StartControllersOfType(UINT8 Type);
VOID EnumerateControllersOfType(UINT8 Type);
VOID ServiceControllersOfType(UINT8 Type);
UINT8 HcStart(HcRecord *Hc);
UINT8 HcStop(HcRecord *Hc);
UINT8 HcEnumeratePorts(HcRecord *Hc);
UINT8 HcProcessInterrupt(HcRecord *Hc);

// ---- The controller drivers' tables (HcDriverTables.cpp) ----
VOID FillHcDriverTables(VOID);

// ---- Class drivers (ClassDrivers.cpp, GenericDevice.cpp) ----
typedef VOID (*CLASS_DRIVER_FILLER)(ClassDriverEntry *Entry);
VOID FillHubEntry(ClassDriverEntry *Entry);
VOID FillGenericEntry(ClassDriverEntry *Entry);
VOID FillHidEntry(ClassDriverEntry *Entry);
VOID FillStorageEntry(ClassDriverEntry *Entry);
VOID FillSmartCardEntry(ClassDriverEntry *Entry);
UINT8 EFIAPI UefiRingWrite(HcRecord *Hc, UsbDeviceRecord *Device, VOID *Element, UINT8 *Data, UINT32 Length);

// ---- Core services (MemoryPool.cpp, CoreServices.cpp, SkipList.cpp) ----
VOID *UsbMemAlloc(UINT16 Units);
UINT8 UsbMemFree(VOID *Pointer, UINT16 Units);
UINT8 RegisterCompletionCallback(USB_COMPLETION_CALLBACK Routine);
// The routine of a callback id (1-50), or null.
USB_COMPLETION_CALLBACK CompletionCallback(UINT8 Id);
UINT8 UsbControlRequest(HcRecord *Hc, UsbDeviceRecord *Device, UINT64 Setup, UINT16 TimeoutMs, VOID *Buffer);
VOID UsbDelayUs(UINT64 Microseconds);
VOID RepeatTimerControl(HcRecord *Hc, UINT8 Operation);
VOID NewDeviceQueuePut(UsbDeviceRecord *Device);
// Ctrl-Alt-Del: a cold reset through the runtime services while the DXE
// side serves the devices, else (or when that returns) through port 0xCF9.
VOID UsbResetSystem(VOID);
UINT8 UsbSkipListMatch(UINT8 Parent, UINT8 Port, UINT16 PciLocation, UINT8 Class, UINT8 Rule);
// Device lookups; mode 0x10: the first active record with Address Key (on
// Hc when given).
#define USB_FIND_BY_ADDRESS 0x10
UINTN UsbFindDevice(UINT8 Mode, UsbDeviceRecord *After, UINTN Key, HcRecord *Hc);

// RepeatTimerControl operations.
#define REPEAT_CONTROLLER_STARTED 0
#define REPEAT_STOP 1
#define REPEAT_START 2
#define REPEAT_CONTROLLER_STOPS 3

// ---- Legacy requests and keyboard delivery (ApiDispatch.cpp, KeyboardPending.cpp) ----
VOID EFIAPI UsbApiDispatch(UsbApiRequest *Request);
UINT8 EFIAPI ApiLegacyControl(UsbApiRequest *Request);
VOID EFIAPI UsbKbcAccessControl(UINT8 Off);
UINT8 KbdRepeatTick(HcRecord *Hc);
extern KbcKeyboardSinkProtocol gBuiltInKeyboardSink;
extern KbcMouseSinkProtocol gBuiltInMouseSink;
