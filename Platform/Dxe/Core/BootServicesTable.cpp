// The EFIAPI entry points of the boot-services table.  Each one reaches the
// active Core; once boot services have ended, those that must no longer
// work answer EFI_UNSUPPORTED (the pure helpers CalculateCrc32, CopyMem and
// SetMem keep working).
#include "Core.h"

#include <cstring>

namespace Dxe {

namespace {

// Dereferences without a test, and Db() and Events() rely on it, so each entry point that uses one
// of the three asks Ended() first.
Core &Active() { return *Core::Active(); }
// Having no active Core counts as ended. The null test must stay on the left, since the right side
// calls into the Core.
bool Ended() { return Core::Active() == nullptr || Core::Active()->BootServicesEnded(); }
ProtocolDatabase &Db() { return Active().Database(); }
EventManager &Events() { return Active().Events(); }

// The table holds plain function pointers with no object argument, so each routine here finds its
// Core through the static Core::Active().
EFI_TPL EFIAPI ThunkRaiseTpl(EFI_TPL NewTpl)
{
  // This call returns the previous level and has no way to report an error. After the end it
  // answers the highest level, and the matching restore does nothing, so a raise and restore pair
  // passes without reaching the event manager.
  return Ended() ? TPL_HIGH_LEVEL : Events().RaiseTpl(NewTpl);
}
VOID EFIAPI ThunkRestoreTpl(EFI_TPL OldTpl)
{
  if (!Ended()) {
    Events().RestoreTpl(OldTpl);
  }
}

// After the end the arguments are not looked at and *Event is not written, so a caller must test
// the status before using the event. The same holds for the outputs of the other entries below
// that answer EFI_UNSUPPORTED.
EFI_STATUS EFIAPI ThunkCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                   VOID *NotifyContext, EFI_EVENT *Event)
{
  return Ended() ? EFI_UNSUPPORTED : Events().CreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, Event);
}
// Goes to the same event manager as CreateEvent, so events made either way can be passed to the
// timer, wait, signal and close entries.
EFI_STATUS EFIAPI ThunkCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                     const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event)
{
  return Ended() ? EFI_UNSUPPORTED
                 : Events().CreateEventEx(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
}
// TriggerTime counts units of 100 ns: 10,000 is one millisecond.
EFI_STATUS EFIAPI ThunkSetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime)
{
  return Ended() ? EFI_UNSUPPORTED : Events().SetTimer(Event, Type, TriggerTime);
}
// On success *Index tells which entry of the Event array ended the wait, counted from 0.
EFI_STATUS EFIAPI ThunkWaitForEvent(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index)
{
  return Ended() ? EFI_UNSUPPORTED : Events().WaitForEvent(NumberOfEvents, Event, Index);
}
EFI_STATUS EFIAPI ThunkSignalEvent(EFI_EVENT Event)
{
  return Ended() ? EFI_UNSUPPORTED : Events().SignalEvent(Event);
}
EFI_STATUS EFIAPI ThunkCloseEvent(EFI_EVENT Event)
{
  return Ended() ? EFI_UNSUPPORTED : Events().CloseEvent(Event);
}
EFI_STATUS EFIAPI ThunkCheckEvent(EFI_EVENT Event)
{
  return Ended() ? EFI_UNSUPPORTED : Events().CheckEvent(Event);
}

EFI_STATUS EFIAPI ThunkInstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                                EFI_INTERFACE_TYPE InterfaceType, VOID *Interface)
{
  return Ended() ? EFI_UNSUPPORTED : Db().InstallProtocolInterface(Handle, Protocol, InterfaceType, Interface);
}
// Takes the handle by value, unlike the install entry: it works on a handle that must already
// exist.
EFI_STATUS EFIAPI ThunkReinstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *OldInterface,
                                                  VOID *NewInterface)
{
  return Ended() ? EFI_UNSUPPORTED : Db().ReinstallProtocolInterface(Handle, Protocol, OldInterface, NewInterface);
}
EFI_STATUS EFIAPI ThunkUninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface)
{
  return Ended() ? EFI_UNSUPPORTED : Db().UninstallProtocolInterface(Handle, Protocol, Interface);
}
EFI_STATUS EFIAPI ThunkHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface)
{
  return Ended() ? EFI_UNSUPPORTED : Db().HandleProtocol(Handle, Protocol, Interface);
}
EFI_STATUS EFIAPI ThunkRegisterProtocolNotify(EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration)
{
  // Must come before the event test, because Events() needs an active Core.
  if (Ended()) {
    return EFI_UNSUPPORTED;
  }
  // The database signals the event later: it must be a real one.
  if (!Events().IsEvent(Event)) {
    return EFI_INVALID_PARAMETER;
  }
  // Two managers meet in this entry: the event manager knows which events exist, and the database
  // keeps the registration.
  return Db().RegisterProtocolNotify(Protocol, Event, Registration);
}
// *BufferSize is in bytes, not handles: room for 4 handles on a 64-bit platform is 32. The caller
// supplies the buffer.
EFI_STATUS EFIAPI ThunkLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                    UINTN *BufferSize, EFI_HANDLE *Buffer)
{
  return Ended() ? EFI_UNSUPPORTED : Db().LocateHandle(SearchType, Protocol, SearchKey, BufferSize, Buffer);
}
// DevicePath is both input and output: on success it is moved on to the part of the path behind
// the matched device.
EFI_STATUS EFIAPI ThunkLocateDevicePath(EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                        EFI_HANDLE *Device)
{
  return Ended() ? EFI_UNSUPPORTED : Db().LocateDevicePath(Protocol, DevicePath, Device);
}
// From here to the watchdog entry the calls go to the Core itself, since they belong to neither
// the protocol database nor the event manager.
EFI_STATUS EFIAPI ThunkInstallConfigurationTable(EFI_GUID *Guid, VOID *Table)
{
  return Ended() ? EFI_UNSUPPORTED : Active().InstallConfigurationTable(Guid, Table);
}
// Once the Core reports that boot services have ended, a repeated exit call is refused here and
// does not reach it. MapKey is passed on unchanged for the Core to judge.
EFI_STATUS EFIAPI ThunkExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey)
{
  return Ended() ? EFI_UNSUPPORTED : Active().ExitBootServices(ImageHandle, MapKey);
}
EFI_STATUS EFIAPI ThunkGetNextMonotonicCount(UINT64 *Count)
{
  return Ended() ? EFI_UNSUPPORTED : Active().GetNextMonotonicCount(Count);
}
// After the end this returns at once without any delay, so a polling loop that counts on the wait
// would spin through its tries.
EFI_STATUS EFIAPI ThunkStall(UINTN Microseconds)
{
  return Ended() ? EFI_UNSUPPORTED : Active().Stall(Microseconds);
}
EFI_STATUS EFIAPI ThunkSetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16 *WatchdogData)
{
  return Ended() ? EFI_UNSUPPORTED : Active().SetWatchdogTimer(Timeout, WatchdogCode, DataSize, WatchdogData);
}
// RemainingDevicePath and DriverImageHandle may be null in the UEFI interface; both are passed
// through untested, which leaves their meaning to the database.
EFI_STATUS EFIAPI ThunkConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                         EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive)
{
  return Ended() ? EFI_UNSUPPORTED
                 : Db().ConnectController(ControllerHandle, DriverImageHandle, RemainingDevicePath, Recursive);
}
EFI_STATUS EFIAPI ThunkDisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                            EFI_HANDLE ChildHandle)
{
  return Ended() ? EFI_UNSUPPORTED : Db().DisconnectController(ControllerHandle, DriverImageHandle, ChildHandle);
}
// AgentHandle and ControllerHandle say who uses the interface and for which controller. Closing
// must name the same pair, so both entries pass them through unchanged.
EFI_STATUS EFIAPI ThunkOpenProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE AgentHandle,
                                    EFI_HANDLE ControllerHandle, UINT32 Attributes)
{
  return Ended() ? EFI_UNSUPPORTED
                 : Db().OpenProtocol(Handle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes);
}
EFI_STATUS EFIAPI ThunkCloseProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                     EFI_HANDLE ControllerHandle)
{
  return Ended() ? EFI_UNSUPPORTED : Db().CloseProtocol(Handle, Protocol, AgentHandle, ControllerHandle);
}
EFI_STATUS EFIAPI ThunkOpenProtocolInformation(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                               EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer, UINTN *EntryCount)
{
  return Ended() ? EFI_UNSUPPORTED : Db().OpenProtocolInformation(Handle, Protocol, EntryBuffer, EntryCount);
}
EFI_STATUS EFIAPI ThunkProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount)
{
  return Ended() ? EFI_UNSUPPORTED : Db().ProtocolsPerHandle(Handle, ProtocolBuffer, ProtocolBufferCount);
}
// Unlike LocateHandle, this reports a number of handles instead of bytes and provides the buffer
// itself, which the caller later frees through the pool services.
EFI_STATUS EFIAPI ThunkLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                          UINTN *NoHandles, EFI_HANDLE **Buffer)
{
  return Ended() ? EFI_UNSUPPORTED : Db().LocateHandleBuffer(SearchType, Protocol, SearchKey, NoHandles, Buffer);
}
EFI_STATUS EFIAPI ThunkLocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface)
{
  return Ended() ? EFI_UNSUPPORTED : Db().LocateProtocol(Protocol, Registration, Interface);
}
EFI_STATUS EFIAPI ThunkInstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...)
{
  // Tested before VA_START, so the early return leaves no argument list open.
  if (Ended()) {
    return EFI_UNSUPPORTED;
  }
  VA_LIST Args;
  VA_START(Args, Handle);
  // A variable argument list cannot be forwarded as it is, so it is opened here and the database
  // walks it as a VA_LIST of GUID and interface pairs up to the closing null. The status is held
  // in a variable because VA_END must run before the return.
  EFI_STATUS Status = Db().InstallMultipleProtocolInterfaces(Handle, Args);
  VA_END(Args);
  return Status;
}
// Takes the handle by value, as the handle already exists; the argument list is opened and closed
// as in the install entry.
EFI_STATUS EFIAPI ThunkUninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...)
{
  if (Ended()) {
    return EFI_UNSUPPORTED;
  }
  VA_LIST Args;
  VA_START(Args, Handle);
  EFI_STATUS Status = Db().UninstallMultipleProtocolInterfaces(Handle, Args);
  VA_END(Args);
  return Status;
}
// No Ended() test: the calculation is a static function of Core and needs no active instance, so
// it also works before a Core exists.
EFI_STATUS EFIAPI ThunkCalculateCrc32(VOID *Data, UINTN DataSize, UINT32 *Crc32)
{
  return Core::CalculateCrc32(Data, DataSize, Crc32);
}
VOID EFIAPI ThunkCopyMem(VOID *Destination, VOID *Source, UINTN Length)
{
  // Overlapping buffers are allowed.
  if (Length != 0) {
    std::memmove(Destination, Source, Length);
  }
}
VOID EFIAPI ThunkSetMem(VOID *Buffer, UINTN Size, UINT8 Value)
{
  // The arguments change places on the way: this interface takes the size before the value, memset
  // the value before the size. The size test keeps a null buffer with size 0 away from memset,
  // which does not allow null even then.
  if (Size != 0) {
    std::memset(Buffer, Value, Size);
  }
}

// What the memory and image slots answer once boot services have ended,
// whoever filled them before.
EFI_STATUS EFIAPI EndedAllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS *)
{
  // The parameters have no names because none is read; the output address keeps whatever the
  // caller had in it.
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI EndedFreePages(EFI_PHYSICAL_ADDRESS, UINTN) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI EndedGetMemoryMap(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *)
{
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI EndedAllocatePool(EFI_MEMORY_TYPE, UINTN, VOID **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI EndedFreePool(VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI EndedLoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN, EFI_HANDLE *)
{
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI EndedStartImage(EFI_HANDLE, UINTN *, CHAR16 **) { return EFI_UNSUPPORTED; }
// A successful Exit does not return to the image that called it. This one does return, so the
// caller carries on after the call.
EFI_STATUS EFIAPI EndedExit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI EndedUnloadImage(EFI_HANDLE) { return EFI_UNSUPPORTED; }

}  // namespace

// Fills only the slots that have a routine in the table above. The memory and image slots are not
// touched, so they can be filled before or after this call.
void Core::FillBootServices()
{
  Bs_.RaiseTPL = ThunkRaiseTpl;
  Bs_.RestoreTPL = ThunkRestoreTpl;
  Bs_.CreateEvent = ThunkCreateEvent;
  Bs_.SetTimer = ThunkSetTimer;
  Bs_.WaitForEvent = ThunkWaitForEvent;
  Bs_.SignalEvent = ThunkSignalEvent;
  Bs_.CloseEvent = ThunkCloseEvent;
  Bs_.CheckEvent = ThunkCheckEvent;
  Bs_.InstallProtocolInterface = ThunkInstallProtocolInterface;
  Bs_.ReinstallProtocolInterface = ThunkReinstallProtocolInterface;
  Bs_.UninstallProtocolInterface = ThunkUninstallProtocolInterface;
  Bs_.HandleProtocol = ThunkHandleProtocol;
  Bs_.RegisterProtocolNotify = ThunkRegisterProtocolNotify;
  Bs_.LocateHandle = ThunkLocateHandle;
  Bs_.LocateDevicePath = ThunkLocateDevicePath;
  Bs_.InstallConfigurationTable = ThunkInstallConfigurationTable;
  Bs_.ExitBootServices = ThunkExitBootServices;
  Bs_.GetNextMonotonicCount = ThunkGetNextMonotonicCount;
  Bs_.Stall = ThunkStall;
  Bs_.SetWatchdogTimer = ThunkSetWatchdogTimer;
  Bs_.ConnectController = ThunkConnectController;
  Bs_.DisconnectController = ThunkDisconnectController;
  Bs_.OpenProtocol = ThunkOpenProtocol;
  Bs_.CloseProtocol = ThunkCloseProtocol;
  Bs_.OpenProtocolInformation = ThunkOpenProtocolInformation;
  Bs_.ProtocolsPerHandle = ThunkProtocolsPerHandle;
  Bs_.LocateHandleBuffer = ThunkLocateHandleBuffer;
  Bs_.LocateProtocol = ThunkLocateProtocol;
  Bs_.InstallMultipleProtocolInterfaces = ThunkInstallMultipleProtocolInterfaces;
  Bs_.UninstallMultipleProtocolInterfaces = ThunkUninstallMultipleProtocolInterfaces;
  Bs_.CalculateCrc32 = ThunkCalculateCrc32;
  Bs_.CopyMem = ThunkCopyMem;
  Bs_.SetMem = ThunkSetMem;
  Bs_.CreateEventEx = ThunkCreateEventEx;
}

// Swaps the nine memory and image slots for the refusing routines. This is needed because their
// usual routines come from elsewhere and do not pass through the Ended() test. Only calls made
// through the table are affected: code that copied a function pointer out earlier still holds the
// old one. Running FillBootServices afterwards does not undo it, since the two sets of slots do
// not overlap.
void Core::RefuseComponentServices()
{
  Bs_.AllocatePages = EndedAllocatePages;
  Bs_.FreePages = EndedFreePages;
  Bs_.GetMemoryMap = EndedGetMemoryMap;
  Bs_.AllocatePool = EndedAllocatePool;
  Bs_.FreePool = EndedFreePool;
  Bs_.LoadImage = EndedLoadImage;
  Bs_.StartImage = EndedStartImage;
  Bs_.Exit = EndedExit;
  Bs_.UnloadImage = EndedUnloadImage;
}

}  // namespace Dxe
