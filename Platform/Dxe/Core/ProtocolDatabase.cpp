// Handles and protocol interfaces: install, reinstall, uninstall (single and
// multiple), HandleProtocol and protocol notifications.
#include "ProtocolDatabase.h"

#include <algorithm>
#include <cstring>

namespace Dxe {

bool ProtocolDatabase::GuidLess::operator()(const EFI_GUID &A, const EFI_GUID &B) const
{
  return std::memcmp(&A, &B, sizeof(EFI_GUID)) < 0;
}

ProtocolDatabase::ProtocolDatabase(Services Callbacks) : Services_(std::move(Callbacks)) {}

ProtocolDatabase::~ProtocolDatabase() = default;

ProtocolDatabase::Handle *ProtocolDatabase::FindHandle(EFI_HANDLE Value) const
{
  if (Value == nullptr) {
    return nullptr;
  }
  auto It = Handles_.find(Value);
  return It == Handles_.end() ? nullptr : It->second.get();
}

ProtocolDatabase::Interface *ProtocolDatabase::FindInterface(EFI_HANDLE Value, const EFI_GUID &Guid) const
{
  Handle *Owner = FindHandle(Value);
  if (Owner == nullptr) {
    return nullptr;
  }
  for (auto &Prot : Owner->Interfaces) {
    if (Prot->Guid == Guid) {
      return Prot.get();
    }
  }
  return nullptr;
}

std::vector<EFI_HANDLE> ProtocolDatabase::Handles() const
{
  std::vector<EFI_HANDLE> Result;
  Result.reserve(HandleOrder_.size());
  for (auto &[Key, Owner] : HandleOrder_) {
    Result.push_back(Owner);
  }
  return Result;
}

void ProtocolDatabase::SignalNotifies(const Interface *Prot)
{
  auto It = Protocols_.find(Prot->Guid);
  if (It == Protocols_.end()) {
    return;
  }
  // A notify run by the signal may register, unregister or install: tell
  // from a copy, and about values that stay valid.
  std::vector<EFI_EVENT> Events;
  for (Notify *Registration : It->second.Notifies) {
    Events.push_back(Registration->Event);
  }
  EFI_GUID Guid = Prot->Guid;
  VOID *Pointer = Prot->Pointer;
  EFI_HANDLE Owner = Prot->Owner;
  for (EFI_EVENT Event : Events) {
    if (Services_.NotifyInstalled) {
      Services_.NotifyInstalled(Event, Guid, Pointer, Owner);
    } else if (Services_.SignalEvent) {
      Services_.SignalEvent(Event);
    }
  }
}

EFI_STATUS ProtocolDatabase::InstallOne(EFI_HANDLE *UserHandle, EFI_GUID *Protocol, VOID *Pointer, bool Signal)
{
  if (UserHandle == nullptr || Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Handle *Owner = nullptr;
  if (*UserHandle != nullptr) {
    Owner = FindHandle(*UserHandle);
    if (Owner == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // One interface per protocol on a handle.
    if (FindInterface(*UserHandle, *Protocol) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  } else {
    auto Created = std::make_unique<Handle>();
    Created->Key = NextHandleKey_++;
    Owner = Created.get();
    HandleOrder_[Owner->Key] = Owner;
    Handles_[Owner] = std::move(Created);
  }

  auto Prot = std::make_unique<Interface>();
  Prot->Owner = Owner;
  Prot->Guid = *Protocol;
  Prot->Pointer = Pointer;
  Prot->Sequence = NextSequence_++;
  Entry(*Protocol).Instances.push_back(Prot.get());
  Interface *Installed = Prot.get();
  Owner->Interfaces.push_back(std::move(Prot));
  *UserHandle = Owner;

  if (Signal) {
    SignalNotifies(Installed);
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::InstallProtocolInterface(EFI_HANDLE *UserHandle, EFI_GUID *Protocol,
                                                      EFI_INTERFACE_TYPE InterfaceType, VOID *Pointer)
{
  if (InterfaceType != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  return InstallOne(UserHandle, Protocol, Pointer, true);
}

void ProtocolDatabase::Unlink(Interface *Prot)
{
  Handle *Owner = Prot->Owner;
  Entry(Prot->Guid).Instances.remove(Prot);
  auto &List = Owner->Interfaces;
  List.erase(std::remove_if(List.begin(), List.end(), [Prot](const auto &P) { return P.get() == Prot; }),
             List.end());
  RemoveHandleIfEmpty(Owner);
}

void ProtocolDatabase::RemoveHandleIfEmpty(Handle *Owner)
{
  if (!Owner->Interfaces.empty()) {
    return;
  }
  HandleOrder_.erase(Owner->Key);
  Handles_.erase(Owner);
}

EFI_STATUS ProtocolDatabase::DisconnectDrivers(EFI_HANDLE Value, const EFI_GUID &Guid)
{
  for (;;) {
    Interface *Prot = FindInterface(Value, Guid);
    if (Prot == nullptr) {
      return EFI_SUCCESS;
    }
    auto ByDriver = std::find_if(Prot->Opens.begin(), Prot->Opens.end(), [](const OpenRecord &Open) {
      return (Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
    });
    if (ByDriver == Prot->Opens.end()) {
      return EFI_SUCCESS;
    }
    EFI_HANDLE Agent = ByDriver->AgentHandle;
    // The driver's Stop runs here and may change the database in any way.
    EFI_STATUS Status = DisconnectController(Value, Agent, nullptr);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // A driver that reports success but keeps its BY_DRIVER open would be
    // asked again forever: count it as a refusal.
    Prot = FindInterface(Value, Guid);
    if (Prot != nullptr && std::any_of(Prot->Opens.begin(), Prot->Opens.end(), [Agent](const OpenRecord &Open) {
          return Open.AgentHandle == Agent && (Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
        })) {
      return EFI_ACCESS_DENIED;
    }
  }
}

EFI_STATUS ProtocolDatabase::ReleaseOpeners(EFI_HANDLE Value, const EFI_GUID &Guid, VOID *Pointer)
{
  EFI_STATUS Status = DisconnectDrivers(Value, Guid);
  Interface *Prot = FindInterface(Value, Guid);
  if (Prot == nullptr || Prot->Pointer != Pointer) {
    return EFI_NOT_FOUND;
  }
  if (!EFI_ERROR(Status)) {
    // Plain lookups hold no claim on the interface.
    constexpr UINT32 Lookups =
        EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL | EFI_OPEN_PROTOCOL_GET_PROTOCOL | EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
    Prot->Opens.remove_if([](const OpenRecord &Open) { return (Open.Attributes & Lookups) != 0; });
  }
  if (EFI_ERROR(Status) || !Prot->Opens.empty()) {
    // Put back the drivers that were stopped on the way.
    ConnectController(Value, nullptr, nullptr, TRUE);
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::UninstallProtocolInterface(EFI_HANDLE Value, EFI_GUID *Protocol, VOID *Pointer)
{
  if (Protocol == nullptr || FindHandle(Value) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Interface *Prot = FindInterface(Value, *Protocol);
  if (Prot == nullptr || Prot->Pointer != Pointer) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = ReleaseOpeners(Value, *Protocol, Pointer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Unlink(FindInterface(Value, *Protocol));
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::ReinstallProtocolInterface(EFI_HANDLE Value, EFI_GUID *Protocol, VOID *OldInterface,
                                                        VOID *NewInterface)
{
  if (Protocol == nullptr || FindHandle(Value) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Interface *Prot = FindInterface(Value, *Protocol);
  if (Prot == nullptr || Prot->Pointer != OldInterface) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = ReleaseOpeners(Value, *Protocol, OldInterface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Prot = FindInterface(Value, *Protocol);
  // The new interface goes last in the protocol's order, so registrations
  // that already handed out the old one see it again.
  ProtocolEntry &ProtEntry = Entry(*Protocol);
  ProtEntry.Instances.remove(Prot);
  Prot->Pointer = NewInterface;
  Prot->Sequence = NextSequence_++;
  ProtEntry.Instances.push_back(Prot);
  SignalNotifies(Prot);

  // Drivers that were stopped for the swap bind again to the new interface.
  ConnectController(Value, nullptr, nullptr, TRUE);
  return EFI_SUCCESS;
}

namespace {

bool IsEndNode(const EFI_DEVICE_PATH_PROTOCOL *Node)
{
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// Raises the TPL for the life of the object when the database was given a
// TPL service.
class TplGuard {
 public:
  explicit TplGuard(const ProtocolDatabase::Services &S) : S_(S)
  {
    if (S_.RaiseTpl) {
      Old_ = S_.RaiseTpl(TPL_NOTIFY);
    }
  }
  ~TplGuard()
  {
    if (S_.RaiseTpl && S_.RestoreTpl) {
      S_.RestoreTpl(Old_);
    }
  }

 private:
  const ProtocolDatabase::Services &S_;
  EFI_TPL Old_ = TPL_APPLICATION;
};

ProtocolDatabase::ProtocolList ReadPairs(VA_LIST Args)
{
  ProtocolDatabase::ProtocolList Pairs;
  for (;;) {
    EFI_GUID *Guid = VA_ARG(Args, EFI_GUID *);
    if (Guid == nullptr) {
      break;
    }
    VOID *Pointer = VA_ARG(Args, VOID *);
    Pairs.emplace_back(Guid, Pointer);
  }
  return Pairs;
}

}  // namespace

EFI_STATUS ProtocolDatabase::InstallMultipleProtocolInterfaces(EFI_HANDLE *UserHandle, const ProtocolList &Pairs)
{
  if (UserHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Tpl(Services_);
  EFI_HANDLE Original = *UserHandle;
  EFI_STATUS Status = EFI_SUCCESS;
  size_t Installed = 0;
  for (; Installed < Pairs.size(); Installed++) {
    auto [Guid, Pointer] = Pairs[Installed];
    if (*Guid == gEfiDevicePathProtocolGuid && Pointer != nullptr) {
      // A device path names one device: refuse a second handle with the
      // same path.
      auto *Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Pointer);
      EFI_HANDLE Device = nullptr;
      if (!EFI_ERROR(LocateDevicePath(&gEfiDevicePathProtocolGuid, &Path, &Device)) && Device != nullptr &&
          IsEndNode(Path)) {
        Status = EFI_ALREADY_STARTED;
        break;
      }
    }
    // Notifications wait until every interface is in place.
    Status = InstallOne(UserHandle, Guid, Pointer, false);
    if (EFI_ERROR(Status)) {
      break;
    }
  }
  if (EFI_ERROR(Status)) {
    while (Installed-- > 0) {
      Interface *Prot = FindInterface(*UserHandle, *Pairs[Installed].first);
      if (Prot != nullptr) {
        Unlink(Prot);
      }
    }
    *UserHandle = Original;
    return Status;
  }
  for (auto &[Guid, Pointer] : Pairs) {
    // A notify may have uninstalled an earlier one already.
    if (Interface *Prot = FindInterface(*UserHandle, *Guid)) {
      SignalNotifies(Prot);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::UninstallMultipleProtocolInterfaces(EFI_HANDLE Value, const ProtocolList &Pairs)
{
  EFI_STATUS Status = EFI_SUCCESS;
  size_t Removed = 0;
  for (; Removed < Pairs.size(); Removed++) {
    Status = UninstallProtocolInterface(Value, Pairs[Removed].first, Pairs[Removed].second);
    if (EFI_ERROR(Status)) {
      break;
    }
  }
  if (!EFI_ERROR(Status)) {
    return EFI_SUCCESS;
  }
  // Put back what was removed; the handle itself went away only if every
  // interface on it was removed.
  EFI_HANDLE Restore = IsHandle(Value) ? Value : nullptr;
  while (Removed-- > 0) {
    InstallOne(&Restore, Pairs[Removed].first, Pairs[Removed].second, false);
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS ProtocolDatabase::InstallMultipleProtocolInterfaces(EFI_HANDLE *UserHandle, VA_LIST Args)
{
  return InstallMultipleProtocolInterfaces(UserHandle, ReadPairs(Args));
}

EFI_STATUS ProtocolDatabase::UninstallMultipleProtocolInterfaces(EFI_HANDLE Value, VA_LIST Args)
{
  return UninstallMultipleProtocolInterfaces(Value, ReadPairs(Args));
}

EFI_STATUS ProtocolDatabase::HandleProtocol(EFI_HANDLE Value, EFI_GUID *Protocol, VOID **Pointer)
{
  return OpenProtocol(Value, Protocol, Pointer, nullptr, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

EFI_STATUS ProtocolDatabase::RegisterProtocolNotify(EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration)
{
  if (Protocol == nullptr || Event == nullptr || Registration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A registration starts before the first instance: instances installed
  // earlier are handed out too, which the usual "register, then signal once
  // to catch up" pattern of drivers relies on.
  auto Created = std::make_unique<Notify>(Notify{*Protocol, Event, 0});
  Notify *Registered = Created.get();
  Registrations_[Registered] = std::move(Created);
  Entry(*Protocol).Notifies.push_back(Registered);
  *Registration = Registered;
  return EFI_SUCCESS;
}

void ProtocolDatabase::UnregisterProtocolNotify(EFI_EVENT Event)
{
  for (auto It = Registrations_.begin(); It != Registrations_.end();) {
    Notify *Registered = It->second.get();
    if (Registered->Event == Event) {
      Entry(Registered->Guid).Notifies.remove(Registered);
      It = Registrations_.erase(It);
    } else {
      ++It;
    }
  }
}

EFI_STATUS ProtocolDatabase::RemoveRegistration(VOID *Registration)
{
  Notify *Registered = FindRegistration(Registration);
  if (Registered == nullptr) {
    return EFI_NOT_FOUND;
  }
  Entry(Registered->Guid).Notifies.remove(Registered);
  Registrations_.erase(Registration);
  return EFI_SUCCESS;
}

ProtocolDatabase::Notify *ProtocolDatabase::FindRegistration(VOID *Registration) const
{
  auto It = Registrations_.find(Registration);
  return It == Registrations_.end() ? nullptr : It->second.get();
}

size_t DevicePathLength(const EFI_DEVICE_PATH_PROTOCOL *Path)
{
  // Device paths come from drivers: walk at most a bounded number of nodes
  // and stop at a node too short to hold its own header.
  constexpr int MaxNodes = 4096;
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Path);
  size_t Size = 0;
  for (int Node = 0; Node < MaxNodes; Node++) {
    const UINT8 *Header = Bytes + Size;
    UINT16 Length = static_cast<UINT16>(Header[2] | (Header[3] << 8));
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return 0;
    }
    Size += Length;
    if (Header[0] == END_DEVICE_PATH_TYPE && Header[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return Size;
    }
  }
  return 0;
}

}  // namespace Dxe
