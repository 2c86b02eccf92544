// PrintLib entry points: the four combinations of output and format width,
// each with a variadic and a VA_LIST form.
#include "PrintCore.h"

using PrintLibInternal::FormatAscii;
using PrintLibInternal::FormatUnicode;

extern "C" {

// Exposes the shared formatter under C names, for 16-bit or 8-bit output combined with a 16-bit or
// 8-bit format string. The overload is chosen by the type of the format pointer, so these
// functions only pass their arguments on. BufferSize counts bytes, not characters: 20 bytes hold
// nine CHAR16 characters and the NUL. The result is the number of characters written without the
// NUL, so cut-off output returns the shortened count.
UINTN EFIAPI UnicodeVSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString, VA_LIST Marker)
{
  return FormatUnicode(StartOfBuffer, BufferSize, FormatString, Marker);
}

UINTN EFIAPI UnicodeSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString, ...)
{
  VA_LIST Marker;
  // FormatString is the last named parameter, so the argument list starts right after it. VA_END
  // must follow in this same function, which is why the count is held in a local.
  VA_START(Marker, FormatString);
  UINTN Count = FormatUnicode(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Count;
}

UINTN EFIAPI UnicodeVSPrintAsciiFormat(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString,
                                       VA_LIST Marker)
{
  return FormatUnicode(StartOfBuffer, BufferSize, FormatString, Marker);
}

UINTN EFIAPI UnicodeSPrintAsciiFormat(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...)
{
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Count = FormatUnicode(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Count;
}

UINTN EFIAPI AsciiVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, VA_LIST Marker)
{
  return FormatAscii(StartOfBuffer, BufferSize, FormatString, Marker);
}

UINTN EFIAPI AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...)
{
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Count = FormatAscii(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Count;
}

// Characters above 0xFF taken from the wide format have no 8-bit form and come out as '?'.
UINTN EFIAPI AsciiVSPrintUnicodeFormat(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString,
                                       VA_LIST Marker)
{
  return FormatAscii(StartOfBuffer, BufferSize, FormatString, Marker);
}

UINTN EFIAPI AsciiSPrintUnicodeFormat(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString, ...)
{
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Count = FormatAscii(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Count;
}

}  // extern "C"
