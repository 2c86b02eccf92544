// UefiLib: events, event groups, configuration tables, the driver-binding
// installation and variable reads with allocation.
#pragma once
#include <Uefi/Uefi.h>

extern "C" {

// An event signalled for every later install of ProtocolGuid (and once at
// once, so that instances already installed are seen): the notify function
// finds them with LocateProtocol/LocateHandleBuffer(ByRegisterNotify) and
// *Registration.  NULL on failure.
EFI_EVENT EFIAPI EfiCreateProtocolNotifyEvent(EFI_GUID *ProtocolGuid, EFI_TPL NotifyTpl,
                                              EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                              VOID **Registration);
// Named events: a GUID that other drivers "signal" by installing and at
// once removing a protocol of that name on a new handle.
EFI_STATUS EFIAPI EfiNamedEventListen(const EFI_GUID *Name, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                      const VOID *NotifyContext, VOID *Registration);
EFI_STATUS EFIAPI EfiNamedEventSignal(const EFI_GUID *Name);
// Signals every event of an event group.
EFI_STATUS EFIAPI EfiEventGroupSignal(const EFI_GUID *EventGroup);

EFI_STATUS EFIAPI EfiCreateEventReadyToBoot(EFI_EVENT *ReadyToBootEvent);
EFI_STATUS EFIAPI EfiCreateEventReadyToBootEx(EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                              VOID *NotifyContext, EFI_EVENT *ReadyToBootEvent);
EFI_STATUS EFIAPI EfiCreateEventLegacyBoot(EFI_EVENT *LegacyBootEvent);
EFI_STATUS EFIAPI EfiCreateEventLegacyBootEx(EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                             VOID *NotifyContext, EFI_EVENT *LegacyBootEvent);

// The configuration table entry named TableGuid; EFI_NOT_FOUND if none.
EFI_STATUS EFIAPI EfiGetSystemConfigurationTable(const EFI_GUID *TableGuid, VOID **Table);

// Fills in the binding's image and binding handles and installs the
// protocol on DriverBindingHandle (a new handle when it is NULL).
EFI_STATUS EFIAPI EfiLibInstallDriverBinding(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                                             EFI_DRIVER_BINDING_PROTOCOL *DriverBinding,
                                             EFI_HANDLE DriverBindingHandle);

// EFI_SUCCESS when the driver DriverBindingHandle manages ControllerHandle
// through ProtocolGuid (it holds the protocol BY_DRIVER), EFI_UNSUPPORTED
// otherwise.
EFI_STATUS EFIAPI EfiTestManagedDevice(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverBindingHandle,
                                       EFI_GUID *ProtocolGuid);

// Reads a whole variable into a new pool buffer (*Value, freed by the
// caller with FreePool) and its size into *Size (optional).  On failure
// *Value is NULL and *Size 0.
EFI_STATUS EFIAPI GetVariable2(const CHAR16 *Name, const EFI_GUID *Guid, VOID **Value, UINTN *Size);
EFI_STATUS EFIAPI GetEfiGlobalVariable2(const CHAR16 *Name, VOID **Value, UINTN *Size);
// The same with the attributes (optional).
EFI_STATUS EFIAPI GetVariable3(const CHAR16 *Name, const EFI_GUID *Guid, VOID **Value, UINTN *Size,
                               UINT32 *Attributes);

}  // extern "C"
