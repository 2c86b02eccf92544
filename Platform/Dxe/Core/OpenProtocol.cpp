// OpenProtocol/CloseProtocol: the open records through which the driver
// model knows who uses an interface, and the queries over them.
#include "ProtocolDatabase.h"

#include <algorithm>

namespace Dxe {

namespace {

constexpr UINT32 BY_DRIVER_EXCLUSIVE = EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE;

}  // namespace

EFI_STATUS ProtocolDatabase::OpenProtocol(EFI_HANDLE Value, EFI_GUID *Protocol, VOID **Pointer,
                                          EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes)
{
  if (Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Only a test may leave out the place for the interface.
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (Pointer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *Pointer = nullptr;
  }
  if (FindHandle(Value) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      if (FindHandle(AgentHandle) == nullptr || FindHandle(ControllerHandle) == nullptr ||
          Value == ControllerHandle) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case BY_DRIVER_EXCLUSIVE:
      if (FindHandle(AgentHandle) == nullptr || FindHandle(ControllerHandle) == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (FindHandle(AgentHandle) == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }

  Interface *Prot = FindInterface(Value, *Protocol);
  if (Prot == nullptr) {
    return EFI_UNSUPPORTED;
  }
  auto Answer = [&](EFI_STATUS Status) {
    if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL && Status != EFI_UNSUPPORTED && Prot != nullptr &&
        (!EFI_ERROR(Status) || Status == EFI_ALREADY_STARTED)) {
      *Pointer = Prot->Pointer;
    }
    return Status;
  };

  bool ByDriver = false;
  bool Exclusive = false;
  for (OpenRecord &Open : Prot->Opens) {
    bool ExactMatch = Open.AgentHandle == AgentHandle && Open.Attributes == Attributes &&
                      Open.ControllerHandle == ControllerHandle;
    if ((Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
      ByDriver = true;
      if (ExactMatch) {
        // The same driver already manages this controller: it gets the
        // interface back but no second record.
        return Answer(EFI_ALREADY_STARTED);
      }
    }
    if ((Open.Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0) {
      Exclusive = true;
    } else if (ExactMatch) {
      Open.OpenCount++;
      return Answer(EFI_SUCCESS);
    }
  }

  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
      if (Exclusive || ByDriver) {
        return EFI_ACCESS_DENIED;
      }
      break;
    case BY_DRIVER_EXCLUSIVE:
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (Exclusive) {
        return EFI_ACCESS_DENIED;
      }
      // An exclusive opener takes the interface from the drivers that have
      // it open: each is asked to stop, and one refusal denies the open.
      if (ByDriver && EFI_ERROR(DisconnectDrivers(Value, *Protocol))) {
        return EFI_ACCESS_DENIED;
      }
      Prot = FindInterface(Value, *Protocol);
      if (Prot == nullptr) {
        return EFI_UNSUPPORTED;
      }
      break;
    default:
      break;
  }

  // Opens without an agent are plain lookups and leave no record.
  if (AgentHandle != nullptr) {
    Prot->Opens.push_back(OpenRecord{AgentHandle, ControllerHandle, Attributes, 1});
  }
  return Answer(EFI_SUCCESS);
}

EFI_STATUS ProtocolDatabase::CloseProtocol(EFI_HANDLE Value, EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                           EFI_HANDLE ControllerHandle)
{
  if (Protocol == nullptr || FindHandle(Value) == nullptr || FindHandle(AgentHandle) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (ControllerHandle != nullptr && FindHandle(ControllerHandle) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Interface *Prot = FindInterface(Value, *Protocol);
  if (Prot == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Every record of this agent and controller goes, whatever its count.
  size_t Before = Prot->Opens.size();
  Prot->Opens.remove_if([&](const OpenRecord &Open) {
    return Open.AgentHandle == AgentHandle && Open.ControllerHandle == ControllerHandle;
  });
  return Prot->Opens.size() == Before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::OpenProtocolInformation(EFI_HANDLE Value, EFI_GUID *Protocol,
                                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                                     UINTN *EntryCount)
{
  if (Protocol == nullptr || EntryBuffer == nullptr || EntryCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Interface *Prot = FindInterface(Value, *Protocol);
  if (Prot == nullptr) {
    return EFI_NOT_FOUND;
  }
  size_t Count = Prot->Opens.size();
  // A zero-sized pool buffer is still a buffer the caller frees.
  UINTN Size = std::max<size_t>(Count, 1) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY);
  VOID *Buffer = nullptr;
  if (!Services_.AllocatePool || EFI_ERROR(Services_.AllocatePool(Size, &Buffer)) || Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *Entries = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(Buffer);
  size_t Index = 0;
  for (const OpenRecord &Open : Prot->Opens) {
    Entries[Index++] = EFI_OPEN_PROTOCOL_INFORMATION_ENTRY{Open.AgentHandle, Open.ControllerHandle,
                                                           Open.Attributes, Open.OpenCount};
  }
  *EntryBuffer = Entries;
  *EntryCount = Count;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::ProtocolsPerHandle(EFI_HANDLE Value, EFI_GUID ***ProtocolBuffer,
                                                UINTN *ProtocolBufferCount)
{
  Handle *Owner = FindHandle(Value);
  if (Owner == nullptr || ProtocolBuffer == nullptr || ProtocolBufferCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  size_t Count = Owner->Interfaces.size();
  if (Count == 0) {
    return EFI_INVALID_PARAMETER;
  }
  VOID *Buffer = nullptr;
  if (!Services_.AllocatePool || EFI_ERROR(Services_.AllocatePool(Count * sizeof(EFI_GUID *), &Buffer)) ||
      Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto **Guids = static_cast<EFI_GUID **>(Buffer);
  for (size_t Index = 0; Index < Count; Index++) {
    // The GUIDs stay the database's, and stay valid after the interface is
    // uninstalled: a protocol's entry is never removed.  Only the array is
    // the caller's.
    Guids[Index] = const_cast<EFI_GUID *>(&Protocols_.find(Owner->Interfaces[Index]->Guid)->first);
  }
  *ProtocolBuffer = Guids;
  *ProtocolBufferCount = Count;
  return EFI_SUCCESS;
}

}  // namespace Dxe
