// Searches of the database: LocateHandle(Buffer), LocateProtocol and
// LocateDevicePath.
#include "ProtocolDatabase.h"

#include <cstring>

namespace Dxe {

// The handles a search finds, in the order LocateHandle returns them.  For
// ByRegisterNotify that is at most the one next instance the registration
// has not handed out; NotifyPosition receives its place so that the caller
// moves the registration on only once the handle was really returned.
std::vector<EFI_HANDLE> ProtocolDatabase::SearchHandles(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol,
                                                        VOID *SearchKey, EFI_STATUS *Status,
                                                        uint64_t *NotifyPosition) const
{
  std::vector<EFI_HANDLE> Found;
  *Status = EFI_SUCCESS;
  switch (SearchType) {
    // Handles come in creation order, since HandleOrder_ is keyed by a counter; Protocol and
    // SearchKey are ignored.
    case AllHandles:
      Found = Handles();
      break;
    case ByProtocol: {
      if (Protocol == nullptr) {
        *Status = EFI_INVALID_PARAMETER;
        return Found;
      }
      auto It = Protocols_.find(*Protocol);
      if (It != Protocols_.end()) {
        // Installing and reinstalling both append, so this list runs by rising Sequence and a
        // reinstalled interface moves its handle to the end.
        for (Interface *Prot : It->second.Instances) {
          Found.push_back(Prot->Owner);
        }
      }
      break;
    }
    case ByRegisterNotify: {
      // The registration's own GUID picks the protocol; the Protocol argument is not looked at.
      Notify *Registered = FindRegistration(SearchKey);
      if (Registered == nullptr) {
        *Status = EFI_INVALID_PARAMETER;
        return Found;
      }
      auto It = Protocols_.find(Registered->Guid);
      if (It != Protocols_.end()) {
        for (Interface *Prot : It->second.Instances) {
          // Sequences rise along the list, so the first one above Position is the oldest instance
          // not yet handed out. With Position 5 and sequences 3, 5 and 8, the handle of 8 is found
          // and 8 becomes the new position.
          if (Prot->Sequence > Registered->Position) {
            Found.push_back(Prot->Owner);
            *NotifyPosition = Prot->Sequence;
            break;
          }
        }
      }
      break;
    }
    default:
      *Status = EFI_INVALID_PARAMETER;
      return Found;
  }
  // An empty result is an error, so callers that get past the status check have at least one
  // handle to copy.
  if (Found.empty()) {
    *Status = EFI_NOT_FOUND;
  }
  return Found;
}

EFI_STATUS ProtocolDatabase::LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                          UINTN *BufferSize, EFI_HANDLE *Buffer)
{
  // A null Buffer is accepted with a size of 0, which lets a caller ask for the needed size first.
  if (BufferSize == nullptr || (*BufferSize > 0 && Buffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status;
  uint64_t Position = 0;
  std::vector<EFI_HANDLE> Found = SearchHandles(SearchType, Protocol, SearchKey, &Status, &Position);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
  // This returns before the registration moves on, so a retry with a larger buffer finds the same
  // handle again.
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, Found.data(), Needed);
  *BufferSize = Needed;
  if (SearchType == ByRegisterNotify) {
    FindRegistration(SearchKey)->Position = Position;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol,
                                                VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer)
{
  if (NoHandles == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *NoHandles = 0;
  *Buffer = nullptr;
  EFI_STATUS Status;
  uint64_t Position = 0;
  std::vector<EFI_HANDLE> Found = SearchHandles(SearchType, Protocol, SearchKey, &Status, &Position);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
  VOID *Pool = nullptr;
  // On failure the caller keeps the zero count and null buffer set above, and the registration
  // stays where it was.
  if (!Services_.AllocatePool || EFI_ERROR(Services_.AllocatePool(Needed, &Pool)) || Pool == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memcpy(Pool, Found.data(), Needed);
  *Buffer = static_cast<EFI_HANDLE *>(Pool);
  *NoHandles = Found.size();
  if (SearchType == ByRegisterNotify) {
    FindRegistration(SearchKey)->Position = Position;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::LocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Pointer)
{
  if (Protocol == nullptr || Pointer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Pointer = nullptr;
  if (Registration == nullptr) {
    auto It = Protocols_.find(*Protocol);
    // A protocol's entry outlives its last instance, so the list can be empty here and front()
    // would be undefined.
    if (It == Protocols_.end() || It->second.Instances.empty()) {
      return EFI_NOT_FOUND;
    }
    *Pointer = It->second.Instances.front()->Pointer;
    return EFI_SUCCESS;
  }
  // With a registration: the next instance installed (or reinstalled)
  // that this registration has not handed out yet.
  Notify *Registered = FindRegistration(Registration);
  if (Registered == nullptr) {
    return EFI_NOT_FOUND;
  }
  auto It = Protocols_.find(Registered->Guid);
  if (It == Protocols_.end()) {
    return EFI_NOT_FOUND;
  }
  for (Interface *Prot : It->second.Instances) {
    if (Prot->Sequence > Registered->Position) {
      // LocateHandle and LocateHandleBuffer move the same Position, so an instance handed out here
      // is not returned by them for this registration.
      Registered->Position = Prot->Sequence;
      *Pointer = Prot->Pointer;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS ProtocolDatabase::LocateDevicePath(EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                              EFI_HANDLE *Device)
{
  if (Protocol == nullptr || DevicePath == nullptr || *DevicePath == nullptr || Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const auto *Source = reinterpret_cast<const UINT8 *>(*DevicePath);
  // This check must precede the loop below, which has no bound of its own: it proves that an end
  // node exists and that each node up to it is at least a header long.
  if (DevicePathLength(*DevicePath) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Only the first instance of a multi-instance path is matched.
  size_t SourceSize = 0;
  for (;;) {
    const UINT8 *Node = Source + SourceSize;
    if (Node[0] == END_DEVICE_PATH_TYPE) {
      break;
    }
    // The node length is stored low byte first. Nodes of 12 and 6 bytes before the end node give a
    // SourceSize of 18.
    SourceSize += static_cast<UINT16>(Node[2] | (Node[3] << 8));
  }

  auto It = Protocols_.find(*Protocol);
  if (It == Protocols_.end()) {
    return EFI_NOT_FOUND;
  }
  EFI_HANDLE Best = nullptr;
  size_t BestSize = 0;
  // Kept apart from BestSize because a path holding just an end node has size 0 and still matches.
  bool Matched = false;
  for (Interface *Prot : It->second.Instances) {
    Interface *PathProt = FindInterface(Prot->Owner, gEfiDevicePathProtocolGuid);
    if (PathProt == nullptr || PathProt->Pointer == nullptr) {
      continue;
    }
    size_t Length = DevicePathLength(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PathProt->Pointer));
    if (Length == 0) {
      continue;
    }
    // The handle's path without its end node must be a prefix of the
    // source; the longest prefix is the closest device.
    size_t Size = Length - END_DEVICE_PATH_LENGTH;
    // The size test comes first so that memcmp stays within the source's nodes. For an 18-byte
    // source, matching prefixes of 12 and 18 bytes leave 18 as the best; on equal sizes the
    // earlier instance stays.
    if (Size <= SourceSize && std::memcmp(Source, PathProt->Pointer, Size) == 0 &&
        (!Matched || Size > BestSize)) {
      Matched = true;
      BestSize = Size;
      Best = Prot->Owner;
    }
  }
  // Without a match, the caller's DevicePath and Device are left unchanged.
  if (!Matched) {
    return EFI_NOT_FOUND;
  }
  *Device = Best;
  *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(Source) + BestSize);
  // DevicePath now points into the caller's own path at the first unmatched node. After a full
  // match that is the end node, which InstallMultipleProtocolInterfaces uses to detect a duplicate
  // path.
  return EFI_SUCCESS;
}

}  // namespace Dxe
