// The software-SMI, sleep-state and USB dispatchers: each registers child
// handlers and, as a root handler, calls those that match the SMI being
// served.
#include "SmmCore.h"

#include <cstring>

namespace Smm {

namespace {

// Turns the list's yes or no into a status for the three unregister services. Remove only compares
// the handle with the addresses of live entries and never follows it, so null, a foreign handle or
// one already removed all give EFI_INVALID_PARAMETER.
template <typename Record>
EFI_STATUS Unregister(HandlerList<Record> &List, EFI_HANDLE DispatchHandle)
{
  return List.Remove(DispatchHandle) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

}  // namespace

// ---- Software SMI ----

EFI_STATUS EFIAPI SmmCore::SwRegister(const EFI_SMM_SW_DISPATCH2_PROTOCOL *This,
                                      EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                      EFI_SMM_SW_REGISTER_CONTEXT *RegisterContext, EFI_HANDLE *DispatchHandle)
{
  SmmCore &Self = Active();
  if (DispatchFunction == nullptr || RegisterContext == nullptr || DispatchHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN Maximum = Self.SwDispatch_.MaximumSwiValue;
  // Any skips entries marked as removed, so a command released by a handler during a walk counts
  // as free at once, even before its entry is dropped.
  auto Taken = [&](UINTN Value) {
    return Self.SwHandlers_.Any([Value](const SwRecord &R) { return R.Context.SwSmiInputValue == Value; });
  };
  UINTN Value = RegisterContext->SwSmiInputValue;
  // All ones asks the core to choose the command; any other value is a request for that exact
  // command.
  if (Value == static_cast<UINTN>(-1)) {
    // Pick a free command; 0 and the maximum are left alone (commonly
    // reserved by the chipset and the OS interface).
    Value = 0;
    // With MaximumSwiValue at 0xFF the candidates are 1 to 0xFE, lowest first: if 1 and 2 are
    // taken, the caller gets 3.
    for (UINTN Candidate = 1; Candidate < Maximum; Candidate++) {
      if (!Taken(Candidate)) {
        Value = Candidate;
        break;
      }
    }
    // The search starts at 1, so 0 can only mean that no candidate was free.
    if (Value == 0) {
      return EFI_OUT_OF_RESOURCES;
    }
    // The context is both input and output here: the caller reads the chosen command back from it
    // to know what to write to the command port.
    RegisterContext->SwSmiInputValue = Value;
  } else if (Value > Maximum || Taken(Value)) {
    // An explicit request may name 0 or 0xFF, which the search avoids, but not 0x100 or a command
    // that already has a handler.
    return EFI_INVALID_PARAMETER;
  }
  *DispatchHandle = Self.SwHandlers_.Add(SwRecord{DispatchFunction, {Value}});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmCore::SwUnRegister(const EFI_SMM_SW_DISPATCH2_PROTOCOL *This, EFI_HANDLE DispatchHandle)
{
  return Unregister(Active().SwHandlers_, DispatchHandle);
}

EFI_STATUS EFIAPI SmmCore::SwRootHandler(EFI_HANDLE, const VOID *, VOID *, UINTN *)
{
  return Active().ServeChildren(SmiEvent::Software, Active().SwHandlers_,
                                [](const SmiEvent &Event, EFI_HANDLE Handle, SwRecord &Record) {
                                  // SwRegister refuses duplicates, so normally one child matches a
                                  // command; an SMI with an unregistered command calls none.
                                  if (Record.Context.SwSmiInputValue == Event.Command) {
                                    // Tells the child which processor raised the SMI, the command
                                    // and the data byte. It lives on this stack frame, so the
                                    // child must not keep the pointer after it returns.
                                    EFI_SMM_SW_CONTEXT SwContext{Event.Cpu, Event.Command, Event.Data};
                                    UINTN Size = sizeof(SwContext);
                                    Record.Handler(Handle, &Record.Context, &SwContext, &Size);
                                  }
                                });
}

// ---- Sleep states ----

EFI_STATUS EFIAPI SmmCore::SxRegister(const EFI_SMM_SX_DISPATCH2_PROTOCOL *This,
                                      EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                      const EFI_SMM_SX_REGISTER_CONTEXT *RegisterContext, EFI_HANDLE *DispatchHandle)
{
  // The type and phase are checked against their enum limits first, so that a value outside the
  // enum is an invalid parameter, while a real phase that is not served gets EFI_UNSUPPORTED
  // below.
  if (DispatchFunction == nullptr || RegisterContext == nullptr || DispatchHandle == nullptr ||
      RegisterContext->Type >= EfiMaximumSleepType || RegisterContext->Phase >= EfiMaximumPhase) {
    return EFI_INVALID_PARAMETER;
  }
  // The machine never resumes from a sleep state inside SMM: only entry.
  if (RegisterContext->Phase != SxEntry) {
    return EFI_UNSUPPORTED;
  }
  *DispatchHandle = Active().SxHandlers_.Add(SxRecord{DispatchFunction, *RegisterContext});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmCore::SxUnRegister(const EFI_SMM_SX_DISPATCH2_PROTOCOL *This, EFI_HANDLE DispatchHandle)
{
  return Unregister(Active().SxHandlers_, DispatchHandle);
}

EFI_STATUS EFIAPI SmmCore::SxRootHandler(EFI_HANDLE, const VOID *, VOID *, UINTN *)
{
  return Active().ServeChildren(SmiEvent::Sleep, Active().SxHandlers_,
                                [](const SmiEvent &Event, EFI_HANDLE Handle, SxRecord &Record) {
                                  // The phase needs no test, because SxRegister admits nothing but
                                  // SxEntry. Several children may register for the same type, and
                                  // each of them matches.
                                  if (Record.Context.Type == Event.SleepType) {
                                    // No communication buffer goes with a sleep SMI; the child
                                    // learns the type from its registered context.
                                    Record.Handler(Handle, &Record.Context, nullptr, nullptr);
                                  }
                                });
}

// ---- USB ----

EFI_STATUS EFIAPI SmmCore::UsbRegister(const EFI_SMM_USB_DISPATCH2_PROTOCOL *This,
                                       EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                       const EFI_SMM_USB_REGISTER_CONTEXT *RegisterContext,
                                       EFI_HANDLE *DispatchHandle)
{
  // Device is tested before its length is taken below, and only the two known USB types pass,
  // since the root handler matches on exact equality.
  if (DispatchFunction == nullptr || RegisterContext == nullptr || DispatchHandle == nullptr ||
      RegisterContext->Device == nullptr || (RegisterContext->Type != UsbLegacy && RegisterContext->Type != UsbWake)) {
    return EFI_INVALID_PARAMETER;
  }
  size_t Length = Dxe::DevicePathLength(RegisterContext->Device);
  // Refusing an empty path means no stored record has one. RaiseUsbSmi turns a null controller
  // into an empty path, so such an event matches no child.
  if (Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // The controller's path is kept in a copy of its own: the caller's may
  // go away.
  UsbRecord Record{DispatchFunction, *RegisterContext, {}};
  const auto *Bytes = reinterpret_cast<const uint8_t *>(RegisterContext->Device);
  Record.Path.assign(Bytes, Bytes + Length);
  SmmCore &Self = Active();
  EFI_HANDLE Handle = Self.UsbHandlers_.Add(std::move(Record));
  // The record has to be in the list before its pointer is set: the list node keeps its address
  // from then on, while the local Record has been moved from.
  UsbRecord *Stored = Self.UsbHandlers_.Find(Handle);
  // Until this line the copied context still points at the caller's device path. Afterwards the
  // child is handed a pointer into the record's own bytes, valid as long as the entry lives.
  Stored->Context.Device = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Stored->Path.data());
  *DispatchHandle = Handle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmCore::UsbUnRegister(const EFI_SMM_USB_DISPATCH2_PROTOCOL *This, EFI_HANDLE DispatchHandle)
{
  return Unregister(Active().UsbHandlers_, DispatchHandle);
}

EFI_STATUS EFIAPI SmmCore::UsbRootHandler(EFI_HANDLE, const VOID *, VOID *, UINTN *)
{
  return Active().ServeChildren(SmiEvent::Usb, Active().UsbHandlers_,
                                [](const SmiEvent &Event, EFI_HANDLE Handle, UsbRecord &Record) {
                                  // Paths are compared byte for byte over their full length, so a
                                  // parent or child path of the registered controller does not
                                  // match.
                                  if (Record.Context.Type == Event.UsbType && Record.Path == Event.UsbPath) {
                                    Record.Handler(Handle, &Record.Context, nullptr, nullptr);
                                  }
                                });
}

}  // namespace Smm
