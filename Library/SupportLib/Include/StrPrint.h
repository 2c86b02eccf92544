// The support library's UCS-2 formatted print into a caller's buffer.
// Conversions: %s (UCS-2), %S and %a (8-bit), %c, %g/%G (GUID), %r (status
// name), %d %i %x %X with optional "l" (64-bit), "0" padding and a width
// (number or "*").  Size counts characters including the NUL; 0 means the
// caller guarantees room.
#pragma once
#include <Uefi/UefiBaseType.h>

UINTN EFIAPI StrPrintV(CHAR16 *Buffer, UINTN Size, const CHAR16 *Format, VA_LIST Arguments);
UINTN EFIAPI StrPrintN(CHAR16 *Buffer, UINTN Size, const CHAR16 *Format, ...);
UINTN EFIAPI StrPrint(CHAR16 *Buffer, const CHAR16 *Format, ...);

// 8-bit name of a status, or NULL when it has none.
const CHAR8 *EFIAPI StatusToName(EFI_STATUS Status);
// Writes the digits of Value (radix 10 or 16) least significant first, then
// a NUL; returns a pointer to the last character before the NUL.  Digits
// needs room for 22 characters.
CHAR8 *EFIAPI ValueToDigits(UINT64 Value, CHAR8 *Digits, UINTN Radix, BOOLEAN Is64);
// Reads a decimal number, clamped to the INT32 range; *End (optional) gets
// the position after it.
INT32 EFIAPI TextToInt(const CHAR16 *Text, const CHAR16 **End);
