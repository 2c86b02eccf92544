// DevicePathLib: walking, measuring, validating and building device paths.
//
// Device paths come from other drivers and from variables, so every
// function that walks a whole path validates it first: a node shorter than
// its header, a node running past the size limit, or a path without an end
// node within DEVICE_PATH_LIB_MAX_SIZE bytes is invalid, and such a path is
// measured as 0 bytes and is not copied.  New paths come from the
// boot-services pool; the caller frees them with FreePool.
#pragma once
#include <Uefi/Uefi.h>

// Longest device path accepted when the caller gives no limit.
#define DEVICE_PATH_LIB_MAX_SIZE SIZE_64KB

extern "C" {

UINT8 EFIAPI DevicePathType(const VOID *Node);
UINT8 EFIAPI DevicePathSubType(const VOID *Node);
UINTN EFIAPI DevicePathNodeLength(const VOID *Node);
EFI_DEVICE_PATH_PROTOCOL *EFIAPI NextDevicePathNode(const VOID *Node);
// Any end node (of an instance or of the whole path).
BOOLEAN EFIAPI IsDevicePathEndType(const VOID *Node);
// The end of the entire path.
BOOLEAN EFIAPI IsDevicePathEnd(const VOID *Node);
BOOLEAN EFIAPI IsDevicePathEndInstance(const VOID *Node);
UINT16 EFIAPI SetDevicePathNodeLength(VOID *Node, UINTN Length);
void EFIAPI SetDevicePathEndNode(VOID *Node);

// MaxSize 0 means DEVICE_PATH_LIB_MAX_SIZE.
BOOLEAN EFIAPI IsDevicePathValid(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize);
// Size in bytes including the end node; 0 for NULL or an invalid path.
UINTN EFIAPI GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
EFI_DEVICE_PATH_PROTOCOL *EFIAPI DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// First's nodes followed by Second's; either may be NULL (both NULL gives
// a path of just the end node).
EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *FirstDevicePath,
                                                 const EFI_DEVICE_PATH_PROTOCOL *SecondDevicePath);
EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                     const EFI_DEVICE_PATH_PROTOCOL *DevicePathNode);
// DevicePath, an end-of-instance node, then Instance.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePathInstance(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                         const EFI_DEVICE_PATH_PROTOCOL *DevicePathInstance);
// A zeroed node of NodeLength bytes (at least the 4-byte header).
EFI_DEVICE_PATH_PROTOCOL *EFIAPI CreateDeviceNode(UINT8 NodeType, UINT8 NodeSubType, UINT16 NodeLength);
// The device path of Device (NULL for none) followed by a file-path node.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI FileDevicePath(EFI_HANDLE Device, const CHAR16 *FileName);
// The device path installed on Handle, or NULL.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI DevicePathFromHandle(EFI_HANDLE Handle);

}  // extern "C"
