// Events, event groups and protocol notifications built on the boot
// services.
#include <Library/UefiLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// Event groups need a notify function even when the creator only wants
// the event signalled.
void EFIAPI EmptyNotify(EFI_EVENT Event, VOID *Context) {}

// The shared path of the group functions below. A null NotifyFunction is replaced by EmptyNotify,
// so callers may pass null when they only want to wait on or check the event.
EFI_STATUS CreateGroupEvent(const EFI_GUID *Group, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                            VOID *NotifyContext, EFI_EVENT *Event)
{
  if (Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction != nullptr ? NotifyFunction : EmptyNotify,
                            NotifyContext, Group, Event);
}

}  // namespace

extern "C" {

// Returns the open event, or null for a bad argument or a failed service, without saying which.
// The caller owns the event and can use the key in Registration to find newly installed instances.
EFI_EVENT EFIAPI EfiCreateProtocolNotifyEvent(EFI_GUID *ProtocolGuid, EFI_TPL NotifyTpl,
                                              EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                              VOID **Registration)
{
  if (ProtocolGuid == nullptr || NotifyFunction == nullptr || Registration == nullptr) {
    return nullptr;
  }
  EFI_EVENT Event = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext, &Event))) {
    return nullptr;
  }
  // Registration needs an existing event, so it comes second. If it fails, the event is closed
  // here because the caller never receives its handle.
  if (EFI_ERROR(gBS->RegisterProtocolNotify(ProtocolGuid, Event, Registration))) {
    gBS->CloseEvent(Event);
    return nullptr;
  }
  // One signal now so the notify function also sees instances installed
  // before the registration.
  gBS->SignalEvent(Event);
  return Event;
}

// Registration is declared as a plain pointer but is written through as VOID **, so a caller must
// pass the address of a pointer or null. On success the event stays open and its handle is not
// returned.
EFI_STATUS EFIAPI EfiNamedEventListen(const EFI_GUID *Name, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                      const VOID *NotifyContext, VOID *Registration)
{
  if (Name == nullptr || NotifyFunction == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status =
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, const_cast<VOID *>(NotifyContext), &Event);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VOID *LocalRegistration = nullptr;
  // Registration, when given, receives the registration key.
  VOID **Key = Registration != nullptr ? static_cast<VOID **>(Registration) : &LocalRegistration;
  Status = gBS->RegisterProtocolNotify(const_cast<EFI_GUID *>(Name), Event, Key);
  if (EFI_ERROR(Status)) {
    gBS->CloseEvent(Event);
  }
  return Status;
}

// Installing the protocol is what wakes the listeners registered by EfiNamedEventListen. The null
// handle asks for a new one, so the signal attaches to no existing device.
EFI_STATUS EFIAPI EfiNamedEventSignal(const EFI_GUID *Name)
{
  if (Name == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(&Handle, const_cast<EFI_GUID *>(Name), EFI_NATIVE_INTERFACE, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The interface must match the installed one, which was null. Removing it also removes the
  // handle, which carries nothing else, and lets the next signal install afresh.
  return gBS->UninstallProtocolInterface(Handle, const_cast<EFI_GUID *>(Name), nullptr);
}

EFI_STATUS EFIAPI EfiEventGroupSignal(const EFI_GUID *EventGroup)
{
  if (EventGroup == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_EVENT Event = nullptr;
  // Signalling one member of a group signals the whole group, so a short-lived member with an
  // empty notify function is enough to reach the others.
  EFI_STATUS Status = CreateGroupEvent(EventGroup, TPL_CALLBACK, EmptyNotify, nullptr, &Event);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = gBS->SignalEvent(Event);
  // Closed whether or not the signal succeeded. Status keeps the result of the signal, so a failed
  // close is not reported.
  gBS->CloseEvent(Event);
  return Status;
}

// Passes a null notify function, which CreateGroupEvent replaces, and runs at TPL_CALLBACK. The Ex
// form lets the caller choose the level, function and context.
EFI_STATUS EFIAPI EfiCreateEventReadyToBoot(EFI_EVENT *ReadyToBootEvent)
{
  return CreateGroupEvent(&gEfiEventReadyToBootGuid, TPL_CALLBACK, nullptr, nullptr, ReadyToBootEvent);
}

EFI_STATUS EFIAPI EfiCreateEventReadyToBootEx(EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                              VOID *NotifyContext, EFI_EVENT *ReadyToBootEvent)
{
  return CreateGroupEvent(&gEfiEventReadyToBootGuid, NotifyTpl, NotifyFunction, NotifyContext, ReadyToBootEvent);
}

EFI_STATUS EFIAPI EfiCreateEventLegacyBoot(EFI_EVENT *LegacyBootEvent)
{
  return CreateGroupEvent(&gEfiEventLegacyBootGuid, TPL_CALLBACK, nullptr, nullptr, LegacyBootEvent);
}

EFI_STATUS EFIAPI EfiCreateEventLegacyBootEx(EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                             VOID *NotifyContext, EFI_EVENT *LegacyBootEvent)
{
  return CreateGroupEvent(&gEfiEventLegacyBootGuid, NotifyTpl, NotifyFunction, NotifyContext, LegacyBootEvent);
}

EFI_STATUS EFIAPI EfiGetSystemConfigurationTable(const EFI_GUID *TableGuid, VOID **Table)
{
  if (TableGuid == nullptr || Table == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Table = nullptr;
  // The first entry with a matching GUID wins. The caller gets the table's own address, not a
  // copy, and must not free it; without a match the output stays null.
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid(TableGuid, &gST->ConfigurationTable[Index].VendorGuid)) {
      *Table = gST->ConfigurationTable[Index].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI EfiLibInstallDriverBinding(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                                             EFI_DRIVER_BINDING_PROTOCOL *DriverBinding,
                                             EFI_HANDLE DriverBindingHandle)
{
  if (DriverBinding == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Both handles are filled in before the install, because the protocol becomes visible to other
  // code as soon as it is installed.
  DriverBinding->ImageHandle = ImageHandle;
  DriverBinding->DriverBindingHandle = DriverBindingHandle;
  // The handle is passed by address inside the structure: a null DriverBindingHandle makes the
  // firmware create a handle and store it there, while an existing one gains the protocol.
  return gBS->InstallProtocolInterface(&DriverBinding->DriverBindingHandle, &gEfiDriverBindingProtocolGuid,
                                       EFI_NATIVE_INTERFACE, DriverBinding);
}

EFI_STATUS EFIAPI EfiTestManagedDevice(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverBindingHandle,
                                       EFI_GUID *ProtocolGuid)
{
  if (ProtocolGuid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  VOID *Interface = nullptr;
  // Tries to open the protocol as this driver would when starting the device. EFI_ALREADY_STARTED
  // means that the same driver already has it open, which is the one answer that counts as
  // managed.
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, ProtocolGuid, &Interface, DriverBindingHandle,
                                        ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (!EFI_ERROR(Status)) {
    // Nobody held it: the open was ours and is undone.
    gBS->CloseProtocol(ControllerHandle, ProtocolGuid, DriverBindingHandle, ControllerHandle);
    return EFI_UNSUPPORTED;
  }
  // Other failures, such as EFI_ACCESS_DENIED when a different driver holds the device, are all
  // reported as EFI_UNSUPPORTED, so the caller does not see the original status.
  return Status == EFI_ALREADY_STARTED ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

}  // extern "C"
