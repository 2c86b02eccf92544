// Configuration headers ("GUID=...&NAME=...&PATH=...") of the setup stores:
// built for the driver's own requests, matched against the browser's.
#include "PlatformSetupDxe.h"

#include <Library/BaseLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

constexpr CHAR16 HexDigits[] = u"0123456789abcdef";

CHAR16 *AppendText(CHAR16 *Out, const CHAR16 *Text)
{
  while (*Text != 0) {
    *Out++ = *Text++;
  }
  return Out;
}

// Bytes in memory order, two lower-case digits each.
CHAR16 *AppendHexBytes(CHAR16 *Out, const UINT8 *Bytes, UINTN Size)
{
  for (UINTN Index = 0; Index < Size; Index++) {
    *Out++ = HexDigits[Bytes[Index] >> 4];
    *Out++ = HexDigits[Bytes[Index] & 0x0F];
  }
  return Out;
}

// Each character as four digits, most significant first.
CHAR16 *AppendHexName(CHAR16 *Out, const CHAR16 *Name)
{
  for (; *Name != 0; Name++) {
    for (int Shift = 12; Shift >= 0; Shift -= 4) {
      *Out++ = HexDigits[(*Name >> Shift) & 0x0F];
    }
  }
  return Out;
}

CHAR16 Lower(CHAR16 C)
{
  return (C >= u'A' && C <= u'Z') ? (CHAR16)(C + (u'a' - u'A')) : C;
}

// Compares Length characters of String with Expected, ignoring case; FALSE
// at a terminator in String.
BOOLEAN MatchesIgnoringCase(const CHAR16 *String, const CHAR16 *Expected, UINTN Length)
{
  for (UINTN Index = 0; Index < Length; Index++) {
    if (String[Index] == 0 || Lower(String[Index]) != Lower(Expected[Index])) {
      return FALSE;
    }
  }
  return TRUE;
}

// Longest store name the headers carry; the setup stores' names are short.
constexpr UINTN MAX_STORE_NAME_LENGTH = 64;

}  // namespace

EFI_STRING BuildConfigHeader(const EFI_GUID *Guid, const CHAR16 *Name, EFI_HANDLE DriverHandle)
{
  EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle(DriverHandle);
  if (Path == nullptr) {
    return nullptr;
  }
  UINTN PathSize = GetDevicePathSize(Path);
  UINTN NameLength = StrLen(Name);
  // "GUID=" + 32 + "&NAME=" + 4 per character + "&PATH=" + 2 per byte + NUL.
  UINTN Length = 5 + 32 + 6 + 4 * NameLength + 6 + 2 * PathSize + 1;
  CHAR16 *Header = (CHAR16 *)AllocatePool(Length * sizeof(CHAR16));
  if (Header == nullptr) {
    return nullptr;
  }
  CHAR16 *Out = AppendText(Header, u"GUID=");
  Out = AppendHexBytes(Out, (const UINT8 *)Guid, sizeof(*Guid));
  Out = AppendText(Out, u"&NAME=");
  Out = AppendHexName(Out, Name);
  Out = AppendText(Out, u"&PATH=");
  Out = AppendHexBytes(Out, (const UINT8 *)Path, PathSize);
  *Out = 0;
  return Header;
}

BOOLEAN ConfigHeaderMatches(const CHAR16 *String, const EFI_GUID *Guid, const CHAR16 *Name)
{
  if (String == nullptr) {
    return FALSE;
  }
  UINTN NameLength = StrLen(Name);
  if (NameLength > MAX_STORE_NAME_LENGTH) {
    return FALSE;
  }
  CHAR16 Expected[5 + 32 + 6 + 4 * MAX_STORE_NAME_LENGTH + 1];
  CHAR16 *Out = AppendText(Expected, u"GUID=");
  Out = AppendHexBytes(Out, (const UINT8 *)Guid, sizeof(*Guid));
  Out = AppendText(Out, u"&NAME=");
  Out = AppendHexName(Out, Name);
  UINTN Length = (UINTN)(Out - Expected);
  if (!MatchesIgnoringCase(String, Expected, Length)) {
    return FALSE;
  }
  // The name must end here, not be the start of a longer one.
  return String[Length] == 0 || String[Length] == u'&';
}

const CHAR16 *FindOffsetElement(const CHAR16 *String)
{
  static const CHAR16 Element[] = u"&OFFSET=";
  constexpr UINTN Length = ARRAY_SIZE(Element) - 1;
  for (const CHAR16 *At = String; *At != 0; At++) {
    if (MatchesIgnoringCase(At, Element, Length)) {
      return At;
    }
  }
  return nullptr;
}
