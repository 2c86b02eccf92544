// Device-path size, duplicate and append.  Nodes are the standard UEFI ones:
// type, subtype and a 16-bit little-endian length that includes the 4-byte
// header.
#include "SupportLibInternal.h"

using namespace SupportLibInternal;

static UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node)
{
  return static_cast<UINTN>(Node->Length[0]) | (static_cast<UINTN>(Node->Length[1]) << 8);
}

static bool IsEndOfPath(const EFI_DEVICE_PATH_PROTOCOL *Node)
{
  return (Node->Type == END_DEVICE_PATH_TYPE || Node->Type == 0xFF) &&
         Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// Walks Path up to its end node.  Returns the bytes of the nodes before the
// end node and tells whether the walk reached one.  A node of type 0 or one
// shorter than its own header ends the walk without an end node: moving on
// by such a length would loop in place or read a header inside a header.
// Larger than any device path the platform builds.
static constexpr UINTN MaxDevicePathSize = 0x10000;

static UINTN PathBodySize(const EFI_DEVICE_PATH_PROTOCOL *Path, bool *Terminated)
{
  *Terminated = false;
  UINTN Size = 0;
  auto *Bytes = reinterpret_cast<const UINT8 *>(Path);
  for (;;) {
    auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes + Size);
    if (IsEndOfPath(Node)) {
      *Terminated = true;
      return Size;
    }
    UINTN Length = NodeLength(Node);
    if (Node->Type == 0 || Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return Size;
    }
    // A path without an end node is not followed through memory for ever.
    if (Size + Length > MaxDevicePathSize) {
      return Size;
    }
    Size += Length;
  }
}

UINTN EFIAPI DevPathSize(const EFI_DEVICE_PATH_PROTOCOL *Path)
{
  if (Path == NULL) {
    return 0;
  }
  bool Terminated;
  UINTN Size = PathBodySize(Path, &Terminated);
  return Terminated ? Size + END_DEVICE_PATH_LENGTH : Size;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI DevPathDuplicate(const EFI_DEVICE_PATH_PROTOCOL *Path)
{
  UINTN Size = DevPathSize(Path);
  auto *Copy = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateBsPool(Size));
  if (Copy != NULL) {
    CopyBytes(Copy, Path, Size);
  }
  return Copy;
}

static VOID SetEndNode(UINT8 *Where)
{
  Where[0] = END_DEVICE_PATH_TYPE;
  Where[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  Where[2] = END_DEVICE_PATH_LENGTH;
  Where[3] = 0;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI DevPathAppendNode(const EFI_DEVICE_PATH_PROTOCOL *Path,
                                                   const EFI_DEVICE_PATH_PROTOCOL *Node)
{
  if (Node == NULL) {
    if (Path != NULL) {
      return DevPathDuplicate(Path);
    }
    auto *End = static_cast<UINT8 *>(AllocateBsPool(END_DEVICE_PATH_LENGTH));
    if (End != NULL) {
      SetEndNode(End);
    }
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(End);
  }

  // The nodes of Path without its end node.  Taken from the walk itself
  // rather than as DevPathSize - 4: a path that ends at a malformed node has
  // no end node to drop, and a size below 4 would wrap.
  UINTN Body = 0;
  if (Path != NULL) {
    bool Terminated;
    Body = PathBodySize(Path, &Terminated);
  }
  UINTN Length = NodeLength(Node);
  if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    return NULL;  // not a node: its length does not even cover its header
  }

  auto *NewPath = static_cast<UINT8 *>(AllocateBsPool(Body + Length + END_DEVICE_PATH_LENGTH));
  if (NewPath == NULL) {
    return NULL;
  }
  if (Body != 0) {
    CopyBytes(NewPath, Path, Body);
  }
  CopyBytes(NewPath + Body, Node, Length);
  SetEndNode(NewPath + Body + Length);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(NewPath);
}
