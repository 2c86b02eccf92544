// Device-path helpers.  Node lengths are two unaligned bytes; they are read
// and written byte by byte.
#include <Library/DevicePathLib.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// Source for SetDevicePathEndNode, and also the empty path that the append functions copy when
// they are given nothing to append to. The length is stored low byte first, hence 4 and then 0.
const EFI_DEVICE_PATH_PROTOCOL EndNode = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE,
                                          {END_DEVICE_PATH_LENGTH, 0}};

const EFI_DEVICE_PATH_PROTOCOL *AsNode(const VOID *Node) { return static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node); }

// A new path: First without its end node, then Second whole.  With
// AsInstance, First's end node is kept as the end of its instance.  Both
// paths have been validated.
EFI_DEVICE_PATH_PROTOCOL *Join(const EFI_DEVICE_PATH_PROTOCOL *First, const EFI_DEVICE_PATH_PROTOCOL *Second,
                               bool AsInstance)
{
  // GetDevicePathSize counts the end node, so a plain join takes those 4 bytes off and an instance
  // join keeps them. A 20-byte First and a 12-byte Second give 16 + 12 = 28 bytes plain, or 20 +
  // 12 = 32 with AsInstance. An invalid First would have size 0 and make the plain subtraction
  // wrap, which is why callers validate first.
  UINTN FirstSize = GetDevicePathSize(First) - (AsInstance ? 0 : END_DEVICE_PATH_LENGTH);
  UINTN SecondSize = GetDevicePathSize(Second);
  // No path is built that the library itself would reject as too long.
  if (FirstSize + SecondSize > DEVICE_PATH_LIB_MAX_SIZE) {
    return nullptr;
  }
  auto *Path = static_cast<UINT8 *>(AllocatePool(FirstSize + SecondSize));
  if (Path == nullptr) {
    return nullptr;
  }
  CopyMem(Path, First, FirstSize);
  if (AsInstance) {
    // The subtype is the second byte of the copied end node, byte 17 for a 20-byte First. Left as
    // an entire-path end, it would stop every walk here and hide Second.
    Path[FirstSize - END_DEVICE_PATH_LENGTH + 1] = END_INSTANCE_DEVICE_PATH_SUBTYPE;
  }
  CopyMem(Path + FirstSize, Second, SecondSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
}

}  // namespace

extern "C" {

UINT8 EFIAPI DevicePathType(const VOID *Node)
{
  ASSERT(Node != nullptr);
  return AsNode(Node)->Type;
}

UINT8 EFIAPI DevicePathSubType(const VOID *Node)
{
  ASSERT(Node != nullptr);
  return AsNode(Node)->SubType;
}

// The low byte comes first: 0x2C, 0x01 gives 0x2C | (0x01 << 8) = 0x12C, or 300. The length counts
// the header too and is returned unchecked, so a corrupt node can yield less than 4.
UINTN EFIAPI DevicePathNodeLength(const VOID *Node)
{
  ASSERT(Node != nullptr);
  return AsNode(Node)->Length[0] | (static_cast<UINTN>(AsNode(Node)->Length[1]) << 8);
}

// Trusts the stored length: a length of 0 returns the same node, so a walk over an unvalidated
// path might not advance.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI NextDevicePathNode(const VOID *Node)
{
  ASSERT(Node != nullptr);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(static_cast<const UINT8 *>(Node)) +
                                                      DevicePathNodeLength(Node));
}

BOOLEAN EFIAPI IsDevicePathEndType(const VOID *Node) { return DevicePathType(Node) == END_DEVICE_PATH_TYPE; }

BOOLEAN EFIAPI IsDevicePathEnd(const VOID *Node)
{
  return IsDevicePathEndType(Node) && DevicePathSubType(Node) == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

BOOLEAN EFIAPI IsDevicePathEndInstance(const VOID *Node)
{
  return IsDevicePathEndType(Node) && DevicePathSubType(Node) == END_INSTANCE_DEVICE_PATH_SUBTYPE;
}

UINT16 EFIAPI SetDevicePathNodeLength(VOID *Node, UINTN Length)
{
  ASSERT(Node != nullptr);
  ASSERT(Length >= sizeof(EFI_DEVICE_PATH_PROTOCOL) && Length <= MAX_UINT16);
  auto *Header = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node);
  // The casts keep 8 bits each, so 0x12C is stored as 0x2C, 0x01, the order DevicePathNodeLength
  // reads.
  Header->Length[0] = static_cast<UINT8>(Length);
  Header->Length[1] = static_cast<UINT8>(Length >> 8);
  return static_cast<UINT16>(Length);
}

void EFIAPI SetDevicePathEndNode(VOID *Node)
{
  ASSERT(Node != nullptr);
  CopyMem(Node, &EndNode, sizeof(EndNode));
}

BOOLEAN EFIAPI IsDevicePathValid(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize)
{
  if (DevicePath == nullptr) {
    return FALSE;
  }
  // Zero selects the library's own limit and a larger value is cut down to it, so the walk stays
  // bounded even when the caller does not know the size.
  if (MaxSize == 0 || MaxSize > DEVICE_PATH_LIB_MAX_SIZE) {
    MaxSize = DEVICE_PATH_LIB_MAX_SIZE;
  }
  // Every node header is checked to lie inside MaxSize before it is read;
  // every node is at least a header long, so the walk always advances.
  UINTN Size = 0;
  for (const auto *Node = DevicePath;; Node = NextDevicePathNode(Node)) {
    if (MaxSize - Size < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return FALSE;
    }
    UINTN Length = DevicePathNodeLength(Node);
    // This also keeps Size from passing MaxSize, so MaxSize - Size cannot wrap on the next turn.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > MaxSize - Size) {
      return FALSE;
    }
    Size += Length;
    // An end-of-instance node does not stop the walk; a path with several instances is checked
    // through to its final end.
    if (IsDevicePathEnd(Node)) {
      return Length == END_DEVICE_PATH_LENGTH ? TRUE : FALSE;
    }
  }
}

// Zero means null or malformed, never an empty path: a lone end node has size 4.
UINTN EFIAPI GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath)
{
  if (!IsDevicePathValid(DevicePath, 0)) {
    return 0;
  }
  const auto *Node = DevicePath;
  // This second walk has no bounds of its own and relies on the validation just done.
  while (!IsDevicePathEnd(Node)) {
    Node = NextDevicePathNode(Node);
  }
  return reinterpret_cast<UINTN>(Node) - reinterpret_cast<UINTN>(DevicePath) + END_DEVICE_PATH_LENGTH;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath)
{
  UINTN Size = GetDevicePathSize(DevicePath);
  if (Size == 0) {
    return nullptr;
  }
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateCopyPool(Size, DevicePath));
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *FirstDevicePath,
                                                 const EFI_DEVICE_PATH_PROTOCOL *SecondDevicePath)
{
  // A missing path counts as empty, so two nulls give a newly allocated lone end node. The result
  // is a fresh pool copy in each successful case, and the caller frees it.
  if (FirstDevicePath == nullptr) {
    return DuplicateDevicePath(SecondDevicePath != nullptr ? SecondDevicePath : &EndNode);
  }
  if (SecondDevicePath == nullptr) {
    return DuplicateDevicePath(FirstDevicePath);
  }
  if (!IsDevicePathValid(FirstDevicePath, 0) || !IsDevicePathValid(SecondDevicePath, 0)) {
    return nullptr;
  }
  return Join(FirstDevicePath, SecondDevicePath, false);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                     const EFI_DEVICE_PATH_PROTOCOL *DevicePathNode)
{
  if (DevicePathNode == nullptr) {
    return DuplicateDevicePath(DevicePath != nullptr ? DevicePath : &EndNode);
  }
  // The node is not bounded by a size argument, so the caller must make sure that as many bytes as
  // its header states can be read.
  UINTN NodeLength = DevicePathNodeLength(DevicePathNode);
  if (NodeLength < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    return nullptr;
  }
  // The node alone, closed by an end node, then appended as a path.
  auto *Single = static_cast<UINT8 *>(AllocatePool(NodeLength + END_DEVICE_PATH_LENGTH));
  if (Single == nullptr) {
    return nullptr;
  }
  CopyMem(Single, DevicePathNode, NodeLength);
  SetDevicePathEndNode(Single + NodeLength);
  // A null DevicePath yields just the node and its end. The result is a separate copy, so Single
  // is freed whether or not the append succeeded.
  EFI_DEVICE_PATH_PROTOCOL *Path =
      AppendDevicePath(DevicePath, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Single));
  FreePool(Single);
  return Path;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePathInstance(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                         const EFI_DEVICE_PATH_PROTOCOL *DevicePathInstance)
{
  // Here a null DevicePath makes the instance the whole path, while a null DevicePathInstance
  // always fails, unlike the null second path of AppendDevicePath.
  if (DevicePath == nullptr) {
    return DuplicateDevicePath(DevicePathInstance);
  }
  if (DevicePathInstance == nullptr || !IsDevicePathValid(DevicePath, 0) ||
      !IsDevicePathValid(DevicePathInstance, 0)) {
    return nullptr;
  }
  return Join(DevicePath, DevicePathInstance, true);
}

// The data after the header is zeroed for the caller to fill in. No end node is added, so the
// result is a node and not yet a path.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI CreateDeviceNode(UINT8 NodeType, UINT8 NodeSubType, UINT16 NodeLength)
{
  if (NodeLength < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    return nullptr;
  }
  auto *Node = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateZeroPool(NodeLength));
  if (Node != nullptr) {
    Node->Type = NodeType;
    Node->SubType = NodeSubType;
    SetDevicePathNodeLength(Node, NodeLength);
  }
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI FileDevicePath(EFI_HANDLE Device, const CHAR16 *FileName)
{
  if (FileName == nullptr) {
    return nullptr;
  }
  // A node length is 16 bits: a name that does not fit makes no node.
  UINTN NameSize = StrnSizeS(FileName, MAX_UINT16);
  // The limit is 65535 - 4 = 65531 bytes, terminator included. A five-character name takes 12
  // bytes and makes a 16-byte node.
  if (NameSize > MAX_UINT16 - sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    return nullptr;
  }
  auto NodeLength = static_cast<UINT16>(sizeof(EFI_DEVICE_PATH_PROTOCOL) + NameSize);
  EFI_DEVICE_PATH_PROTOCOL *Node = CreateDeviceNode(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, NodeLength);
  if (Node == nullptr) {
    return nullptr;
  }
  CopyMem(reinterpret_cast<UINT8 *>(Node) + sizeof(EFI_DEVICE_PATH_PROTOCOL), FileName, NameSize);
  // Without a device, or when the handle carries no device path, the result holds the file node
  // alone.
  EFI_DEVICE_PATH_PROTOCOL *Path = AppendDevicePathNode(Device != nullptr ? DevicePathFromHandle(Device) : nullptr, Node);
  FreePool(Node);
  return Path;
}

// Returns the interface installed on the handle, not a copy, so callers must not free or change
// it.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI DevicePathFromHandle(EFI_HANDLE Handle)
{
  VOID *Interface = nullptr;
  if (Handle == nullptr || EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Interface))) {
    return nullptr;
  }
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface);
}

}  // extern "C"
