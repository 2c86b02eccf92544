// ConnectController/DisconnectController over the driver-binding protocols
// installed in the database.
#include "ProtocolDatabase.h"

#include <Protocol/BusSpecificDriverOverride.h>
#include <Protocol/DriverBinding.h>

#include <algorithm>

namespace Dxe {

namespace {

bool IsEndPath(const EFI_DEVICE_PATH_PROTOCOL *Path)
{
  return Path != nullptr && Path->Type == END_DEVICE_PATH_TYPE && Path->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

void AddOnce(std::vector<EFI_HANDLE> &List, EFI_HANDLE Value)
{
  if (std::find(List.begin(), List.end(), Value) == List.end()) {
    List.push_back(Value);
  }
}

}  // namespace

// The child handles the agent (or, for a NULL agent, any driver) created
// from ControllerHandle: the handles that opened one of its protocols
// BY_CHILD_CONTROLLER.
std::vector<EFI_HANDLE> ProtocolDatabase::ChildrenOf(EFI_HANDLE ControllerHandle, EFI_HANDLE Agent) const
{
  std::vector<EFI_HANDLE> Children;
  Handle *Owner = FindHandle(ControllerHandle);
  if (Owner == nullptr) {
    return Children;
  }
  for (auto &Prot : Owner->Interfaces) {
    for (const OpenRecord &Open : Prot->Opens) {
      if ((Open.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0 &&
          (Agent == nullptr || Open.AgentHandle == Agent)) {
        AddOnce(Children, Open.ControllerHandle);
      }
    }
  }
  return Children;
}

EFI_STATUS ProtocolDatabase::ConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                               EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive)
{
  if (FindHandle(ControllerHandle) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status;
  // EFI_NOT_READY: a Start installed further driver bindings; the new
  // drivers get their chance on the same controller.
  do {
    Status = ConnectSingleController(ControllerHandle, DriverImageHandle, RemainingDevicePath);
  } while (Status == EFI_NOT_READY);

  // An end node as the remaining path asks for the controller alone, with
  // no child below it.
  if (Recursive && !IsEndPath(RemainingDevicePath) && FindHandle(ControllerHandle) != nullptr) {
    for (EFI_HANDLE Child : ChildrenOf(ControllerHandle, nullptr)) {
      if (FindHandle(Child) != nullptr) {
        ConnectController(Child, nullptr, nullptr, TRUE);
      }
    }
  }
  return Status;
}

EFI_STATUS ProtocolDatabase::ConnectSingleController(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                                     EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath)
{
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> Bindings;
  auto It = Protocols_.find(gEfiDriverBindingProtocolGuid);
  if (It != Protocols_.end()) {
    for (Interface *Prot : It->second.Instances) {
      if (Prot->Pointer != nullptr) {
        Bindings.push_back(static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(Prot->Pointer));
      }
    }
  }
  if (Bindings.empty()) {
    return EFI_NOT_FOUND;
  }
  size_t BindingCount = Bindings.size();

  // Order of trial: the images the caller named, in its order; then those
  // the bus driver names for this controller; then every other driver by
  // descending Version (equal versions in install order).
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> Sorted;
  auto AddImage = [&](EFI_HANDLE Image) {
    // Only an image that is itself a driver counts.
    if (FindInterface(Image, gEfiDriverBindingProtocolGuid) == nullptr) {
      return;
    }
    for (auto *Binding : Bindings) {
      if (Binding->ImageHandle == Image && std::find(Sorted.begin(), Sorted.end(), Binding) == Sorted.end()) {
        Sorted.push_back(Binding);
      }
    }
  };
  if (DriverImageHandle != nullptr) {
    for (size_t Index = 0; DriverImageHandle[Index] != nullptr; Index++) {
      AddImage(DriverImageHandle[Index]);
    }
  }
  if (Interface *Override = FindInterface(ControllerHandle, gEfiBusSpecificDriverOverrideProtocolGuid);
      Override != nullptr && Override->Pointer != nullptr) {
    auto *BusOverride = static_cast<EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL *>(Override->Pointer);
    // The bus driver's list is walked at most once per handle in the
    // database: a GetDriver that never says EFI_NOT_FOUND cannot hold the
    // connect forever.
    EFI_HANDLE Image = nullptr;
    for (size_t Asked = 0; Asked <= Handles_.size(); Asked++) {
      if (EFI_ERROR(BusOverride->GetDriver(BusOverride, &Image)) || Image == nullptr) {
        break;
      }
      AddImage(Image);
    }
  }
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> Rest;
  for (auto *Binding : Bindings) {
    if (std::find(Sorted.begin(), Sorted.end(), Binding) == Sorted.end()) {
      Rest.push_back(Binding);
    }
  }
  std::stable_sort(Rest.begin(), Rest.end(),
                   [](const auto *A, const auto *B) { return A->Version > B->Version; });
  Sorted.insert(Sorted.end(), Rest.begin(), Rest.end());

  // Each driver is asked once; after a driver said it supports the
  // controller (and was started), the scan begins again from the top,
  // since that start may have changed what the others see.
  bool OneStarted = false;
  bool DriverFound;
  do {
    DriverFound = false;
    for (auto &Binding : Sorted) {
      if (Binding == nullptr) {
        continue;
      }
      // A driver image may have gone away while another driver started.
      size_t Now = 0;
      auto Current = Protocols_.find(gEfiDriverBindingProtocolGuid);
      if (Current != Protocols_.end()) {
        Now = Current->second.Instances.size();
      }
      if (Now != BindingCount) {
        return EFI_NOT_READY;
      }
      EFI_DRIVER_BINDING_PROTOCOL *Driver = Binding;
      if (EFI_ERROR(Driver->Supported(Driver, ControllerHandle, RemainingDevicePath))) {
        continue;
      }
      Binding = nullptr;
      DriverFound = true;
      if (!EFI_ERROR(Driver->Start(Driver, ControllerHandle, RemainingDevicePath))) {
        OneStarted = true;
      }
      if (FindHandle(ControllerHandle) == nullptr) {
        return OneStarted ? EFI_SUCCESS : EFI_NOT_FOUND;
      }
      break;
    }
  } while (DriverFound);

  if (OneStarted || IsEndPath(RemainingDevicePath)) {
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS ProtocolDatabase::DisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                                  EFI_HANDLE ChildHandle)
{
  Handle *Controller = FindHandle(ControllerHandle);
  if (Controller == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (ChildHandle != nullptr && FindHandle(ChildHandle) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (DriverImageHandle != nullptr && FindHandle(DriverImageHandle) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  // The drivers managing the controller: the agents of its BY_DRIVER opens.
  std::vector<EFI_HANDLE> Drivers;
  if (DriverImageHandle != nullptr) {
    Drivers.push_back(DriverImageHandle);
  } else {
    for (auto &Prot : Controller->Interfaces) {
      for (const OpenRecord &Open : Prot->Opens) {
        if ((Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
          AddOnce(Drivers, Open.AgentHandle);
        }
      }
    }
  }

  size_t Managing = 0;
  size_t Stopped = 0;
  EFI_STATUS Failure = EFI_SUCCESS;
  for (EFI_HANDLE Agent : Drivers) {
    Controller = FindHandle(ControllerHandle);
    if (Controller == nullptr || FindHandle(Agent) == nullptr) {
      break;
    }
    bool Manages = false;
    for (auto &Prot : Controller->Interfaces) {
      for (const OpenRecord &Open : Prot->Opens) {
        if (Open.AgentHandle == Agent && (Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
          Manages = true;
        }
      }
    }
    if (!Manages) {
      continue;
    }
    VOID *Pointer = nullptr;
    Interface *BindingProt = FindInterface(Agent, gEfiDriverBindingProtocolGuid);
    if (BindingProt == nullptr || (Pointer = BindingProt->Pointer) == nullptr) {
      Failure = EFI_INVALID_PARAMETER;
      continue;
    }
    auto *Binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(Pointer);
    std::vector<EFI_HANDLE> Children = ChildrenOf(ControllerHandle, Agent);
    if (ChildHandle != nullptr && std::find(Children.begin(), Children.end(), ChildHandle) == Children.end()) {
      // The child named is not one this driver made.
      continue;
    }
    Managing++;

    EFI_STATUS Status = EFI_SUCCESS;
    if (ChildHandle != nullptr) {
      Status = Binding->Stop(Binding, ControllerHandle, 1, &ChildHandle);
    } else if (!Children.empty()) {
      // Children first: the driver destroys its child handles, and with
      // them goes whatever other drivers run on the children.
      Status = Binding->Stop(Binding, ControllerHandle, Children.size(), Children.data());
    }
    // The controller itself stops once no child of the driver is left to
    // keep it (all of them, or the only one named).
    if (!EFI_ERROR(Status) && (ChildHandle == nullptr || Children.size() == 1)) {
      Status = Binding->Stop(Binding, ControllerHandle, 0, nullptr);
    }
    if (EFI_ERROR(Status)) {
      Failure = Status;
    } else {
      Stopped++;
    }
  }

  if (Stopped > 0 || (Managing == 0 && Failure == EFI_SUCCESS)) {
    return EFI_SUCCESS;
  }
  return EFI_ERROR(Failure) ? Failure : EFI_NOT_FOUND;
}

}  // namespace Dxe
