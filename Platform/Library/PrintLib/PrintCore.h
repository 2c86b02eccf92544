// The formatter shared by the PrintLib entry points.
#pragma once
#include <Library/PrintLib.h>

namespace PrintLibInternal {
UINTN FormatUnicode(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *FormatString, VA_LIST Marker);
UINTN FormatUnicode(CHAR16 *Buffer, UINTN BufferSize, const CHAR8 *FormatString, VA_LIST Marker);
UINTN FormatAscii(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *FormatString, VA_LIST Marker);
UINTN FormatAscii(CHAR8 *Buffer, UINTN BufferSize, const CHAR16 *FormatString, VA_LIST Marker);
}  // namespace PrintLibInternal
