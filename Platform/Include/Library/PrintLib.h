// PrintLib: formatted text into a caller's buffer, UCS-2 or ASCII, from a
// UCS-2 or ASCII format string.
//
// BufferSize is the buffer's size in bytes.  The output is always
// NUL-terminated when BufferSize holds at least one character; text that
// does not fit is cut off.  The result is the number of characters written,
// the NUL not counted.
//
// Format: %[flags][width][.precision][l|L]type
//   flags      '-' left-justify, '0' pad with zeros, '+' sign always,
//              ' ' blank before positive numbers, ',' thousands separators
//   width, precision   decimal digits or '*' (taken from the arguments as
//              UINTN); for strings precision is the most characters printed,
//              for numbers the fewest digits
//   'l' / 'L'  the argument is 64 bits wide (default: 32 bits, int)
//   types      d i signed decimal; u unsigned decimal; x X hexadecimal in
//              lower / upper case; p pointer (16 upper-case hex digits);
//              c character; a ASCII string; s S UCS-2 string; g pointer to a
//              GUID; t pointer to an EFI_TIME (mm/dd/yyyy  hh:mm);
//              r EFI_STATUS by name ("Success", "Invalid Parameter", ...);
//              %% a percent sign
//   NULL string, GUID and time pointers print as "<null string>",
//   "<null guid>" and "<null time>".  Newlines are copied as they are.
#pragma once
#include <Uefi/UefiBaseType.h>

extern "C" {

UINTN EFIAPI UnicodeVSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString, VA_LIST Marker);
UINTN EFIAPI UnicodeSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString, ...);
UINTN EFIAPI UnicodeVSPrintAsciiFormat(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString,
                                       VA_LIST Marker);
UINTN EFIAPI UnicodeSPrintAsciiFormat(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...);
UINTN EFIAPI AsciiVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, VA_LIST Marker);
UINTN EFIAPI AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...);
UINTN EFIAPI AsciiVSPrintUnicodeFormat(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString,
                                       VA_LIST Marker);
UINTN EFIAPI AsciiSPrintUnicodeFormat(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString, ...);

// The name %r prints for Status, or NULL when it has none.
const CHAR8 *EFIAPI PrintLibStatusName(EFI_STATUS Status);

}  // extern "C"
