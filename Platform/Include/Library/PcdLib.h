// PcdLib: platform configuration values by token number.  Dynamic tokens
// go to the PCD protocol, located on first use (and again on each call
// until it is there: a driver may run before the PCD driver).  Without the
// protocol reads give 0 (NULL, FALSE) and writes EFI_NOT_FOUND.
//
// Fixed values (set when the firmware is built) come from
// PlatformFixedPcds.h: FixedPcdGet64(PCI_EXPRESS_BASE_ADDRESS) is
// FIXED_PCD_PCI_EXPRESS_BASE_ADDRESS.
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Protocol/Pcd.h>
#include <Library/PlatformFixedPcds.h>

extern "C" {

UINT8 EFIAPI LibPcdGet8(UINTN TokenNumber);
UINT16 EFIAPI LibPcdGet16(UINTN TokenNumber);
UINT32 EFIAPI LibPcdGet32(UINTN TokenNumber);
UINT64 EFIAPI LibPcdGet64(UINTN TokenNumber);
VOID *EFIAPI LibPcdGetPtr(UINTN TokenNumber);
BOOLEAN EFIAPI LibPcdGetBool(UINTN TokenNumber);
UINTN EFIAPI LibPcdGetSize(UINTN TokenNumber);
RETURN_STATUS EFIAPI LibPcdSet8S(UINTN TokenNumber, UINT8 Value);
RETURN_STATUS EFIAPI LibPcdSet16S(UINTN TokenNumber, UINT16 Value);
RETURN_STATUS EFIAPI LibPcdSet32S(UINTN TokenNumber, UINT32 Value);
RETURN_STATUS EFIAPI LibPcdSet64S(UINTN TokenNumber, UINT64 Value);
// *SizeOfBuffer bytes of Buffer; when the token is smaller the protocol
// refuses with EFI_INVALID_PARAMETER and sets *SizeOfBuffer to its size.
RETURN_STATUS EFIAPI LibPcdSetPtrS(UINTN TokenNumber, UINTN *SizeOfBuffer, const VOID *Buffer);
RETURN_STATUS EFIAPI LibPcdSetBoolS(UINTN TokenNumber, BOOLEAN Value);

}  // extern "C"

#define PcdGet8(TokenNumber) LibPcdGet8(TokenNumber)
#define PcdGet16(TokenNumber) LibPcdGet16(TokenNumber)
#define PcdGet32(TokenNumber) LibPcdGet32(TokenNumber)
#define PcdGet64(TokenNumber) LibPcdGet64(TokenNumber)
#define PcdGetPtr(TokenNumber) LibPcdGetPtr(TokenNumber)
#define PcdGetBool(TokenNumber) LibPcdGetBool(TokenNumber)
#define PcdGetSize(TokenNumber) LibPcdGetSize(TokenNumber)
#define PcdSet8S(TokenNumber, Value) LibPcdSet8S((TokenNumber), (Value))
#define PcdSet16S(TokenNumber, Value) LibPcdSet16S((TokenNumber), (Value))
#define PcdSet32S(TokenNumber, Value) LibPcdSet32S((TokenNumber), (Value))
#define PcdSet64S(TokenNumber, Value) LibPcdSet64S((TokenNumber), (Value))
#define PcdSetPtrS(TokenNumber, SizeOfBuffer, Buffer) LibPcdSetPtrS((TokenNumber), (SizeOfBuffer), (Buffer))
#define PcdSetBoolS(TokenNumber, Value) LibPcdSetBoolS((TokenNumber), (Value))

#define FixedPcdGet8(TokenName) ((UINT8)(FIXED_PCD_##TokenName))
#define FixedPcdGet16(TokenName) ((UINT16)(FIXED_PCD_##TokenName))
#define FixedPcdGet32(TokenName) ((UINT32)(FIXED_PCD_##TokenName))
#define FixedPcdGet64(TokenName) ((UINT64)(FIXED_PCD_##TokenName))
#define FixedPcdGetBool(TokenName) ((BOOLEAN)(FIXED_PCD_##TokenName))
