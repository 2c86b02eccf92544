// PrintLib: plain conversions against the C library's formatter (snprintf
// for ASCII output, swprintf for UCS-2 output), then the firmware-specific
// conversions, truncation and buffer-size edges.
#include <Library/PrintLib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// The C form of a firmware format: 'l' means 64 bits here, "ll" there.
std::string CFormat(const std::string &Format)
{
  std::string Out;
  // Each 'l' is doubled wherever it stands, so "%016lx" becomes "%016llx". A format with an 'l' in
  // its literal text would come out changed, so the 64-bit formats use that letter only as the
  // length modifier.
  for (char C : Format) {
    Out += C;
    if (C == 'l') {
      Out += 'l';
    }
  }
  return Out;
}

std::wstring Widen(const std::string &Text) { return std::wstring(Text.begin(), Text.end()); }
// wchar_t and CHAR16 may differ in width on the host, so the text is copied unit by unit up to the
// terminator. Surrogate pairs would not be joined; the test texts are plain ASCII.
std::wstring Widen(const CHAR16 *Text)
{
  std::wstring Out;
  for (; *Text; Text++) {
    Out += static_cast<wchar_t>(*Text);
  }
  return Out;
}

TEST(PrintLib, IntegersMatchTheCLibrary)
{
  const char *Formats32[] = {"%d",   "%i",  "%5d",  "%-5d|", "%05d",  "%+d",  "% d",  "%.3d", "%8.3d", "%-8.3d|",
                             "%.0d", "%u",  "%10u", "%x",    "%X",    "%08x", "%-8X|", "%.5x", "%+5d",  "%0d"};
  const char *Formats64[] = {"%ld", "%lu", "%lx", "%lX", "%016lx", "%-20ld|", "%+ld", "%.12lu", "%24lX"};
  // The 32-bit formats see these values cut to int: UINT32_MAX and INT64_MAX arrive as -1, and
  // INT64_MIN arrives as 0. The 64-bit formats get them whole.
  const INT64 Values[] = {0, 1, -1, 42, -42, 123456, INT32_MIN, INT32_MAX, static_cast<INT64>(UINT32_MAX),
                          INT64_MIN, INT64_MAX, 0x123456789ABCDEFLL};
  for (INT64 Value : Values) {
    for (const char *Format : Formats32) {
      SCOPED_TRACE(std::string(Format) + " of " + std::to_string(Value));
      char Expected[128];
      // Both formatters read the argument as a 32-bit int through variable arguments, so the cast
      // must be the same in each call. Passing the INT64 itself would not match "%d".
      snprintf(Expected, sizeof(Expected), Format, static_cast<int>(Value));
      CHAR8 Actual[128];
      UINTN Count = AsciiSPrint(Actual, sizeof(Actual), Format, static_cast<int>(Value));
      EXPECT_STREQ(Actual, Expected);
      EXPECT_EQ(Count, strlen(Expected));
      wchar_t WideExpected[128];
      // swprintf takes its limit in wide characters, while the UCS-2 print call below takes bytes,
      // hence 128 here and sizeof there.
      swprintf(WideExpected, 128, Widen(Format).c_str(), static_cast<int>(Value));
      CHAR16 Wide[128];
      UnicodeSPrintAsciiFormat(Wide, sizeof(Wide), Format, static_cast<int>(Value));
      EXPECT_EQ(Widen(Wide), std::wstring(WideExpected));
    }
    for (const char *Format : Formats64) {
      SCOPED_TRACE(std::string(Format) + " of " + std::to_string(Value));
      wchar_t WideExpected[128];
      swprintf(WideExpected, 128, Widen(CFormat(Format)).c_str(), static_cast<long long>(Value));
      CHAR16 Wide[128];
      std::u16string Format16(Format, Format + strlen(Format));
      // The firmware format keeps its single 'l' and takes the INT64 directly. The returned count
      // is in characters, not bytes, and leaves out the terminator.
      UINTN Count = UnicodeSPrint(Wide, sizeof(Wide), Format16.c_str(), Value);
      EXPECT_EQ(Widen(Wide), std::wstring(WideExpected));
      EXPECT_EQ(Count, wcslen(WideExpected));
    }
  }
}

TEST(PrintLib, StringsMatchTheCLibrary)
{
  const char *Formats[] = {"%a", "[%10a]", "[%-10a]", "%.3a", "[%5.2a]", "%.0a", "x%ay"};
  const char *Texts[] = {"", "PCI0", "hello world"};
  for (const char *Text : Texts) {
    for (const char *Format : Formats) {
      SCOPED_TRACE(std::string(Format) + " of " + Text);
      std::string CFmt(Format);
      // The search for 'a' starts at the percent sign, so only the conversion letter is replaced:
      // "[%5.2a]" becomes "[%5.2s]", and both sides turn "PCI0" into "[   PC]".
      CFmt.replace(CFmt.find('a', CFmt.find('%')), 1, "s");
      char Expected[64];
      snprintf(Expected, sizeof(Expected), CFmt.c_str(), Text);
      CHAR8 Actual[64];
      EXPECT_EQ(AsciiSPrint(Actual, sizeof(Actual), Format, Text), strlen(Expected));
      EXPECT_STREQ(Actual, Expected);
      // The same through %s with a UCS-2 argument into UCS-2 output.
      std::string SFmt(Format);
      SFmt.replace(SFmt.find('a', SFmt.find('%')), 1, "s");
      std::u16string Format16(SFmt.begin(), SFmt.end());
      std::u16string Text16(Text, Text + strlen(Text));
      CHAR16 Wide[64];
      UnicodeSPrint(Wide, sizeof(Wide), Format16.c_str(), Text16.c_str());
      EXPECT_EQ(Widen(Wide), Widen(Expected));
    }
  }
}

TEST(PrintLib, FirmwareConversions)
{
  const GUID Guid = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
  const EFI_TIME Time = {2026, 12, 1, 9, 5, 7, 0, 0, 0, 0, 0};
  CHAR8 Out[128];
  struct Case {
    std::string Got, Expected;
  };
  std::vector<Case> Cases;
  // Out is reused by each call, so the lambda returns a copy that the case list can keep until the
  // comparison loop. Arguments are taken by value, which turns string literals into the pointers
  // that %a and %s expect.
  auto Print = [&](const char *Format, auto... Args) {
    AsciiSPrint(Out, sizeof(Out), Format, Args...);
    return std::string(Out);
  };
  Cases.push_back({Print("%g", &Guid), "8be4df61-93ca-11d2-aa0d-00e098032b8c"});
  Cases.push_back({Print("[%40g]", &Guid), "[    8be4df61-93ca-11d2-aa0d-00e098032b8c]"});
  Cases.push_back({Print("%g", static_cast<GUID *>(nullptr)), "<null guid>"});
  // Seconds are not printed, and two spaces separate the date from the time.
  Cases.push_back({Print("%t", &Time), "12/01/2026  09:05"});
  Cases.push_back({Print("%t", static_cast<EFI_TIME *>(nullptr)), "<null time>"});
  Cases.push_back({Print("%r", EFI_SUCCESS), "Success"});
  Cases.push_back({Print("%r", EFI_INVALID_PARAMETER), "Invalid Parameter"});
  Cases.push_back({Print("%r", EFI_NOT_FOUND), "Not Found"});
  Cases.push_back({Print("%r", EFI_BUFFER_TOO_SMALL), "Buffer Too Small"});
  Cases.push_back({Print("%r", EFI_HTTP_ERROR), "HTTP Error"});
  Cases.push_back({Print("%r", EFI_WARN_BUFFER_TOO_SMALL), "Warning Buffer Too Small"});
  // A status without a text falls back to 16 hex digits: the error bit on top and 29, which is
  // 0x1D, at the bottom.
  Cases.push_back({Print("%r", ENCODE_ERROR(29)), "800000000000001D"});
  Cases.push_back({Print("%r", EFI_NOT_AVAILABLE_YET), "A000000000000002"});
  Cases.push_back({Print("%r", ENCODE_ERROR(200)), "80000000000000C8"});
  Cases.push_back({Print("[%-12r]", EFI_ABORTED), "[Aborted     ]"});
  // 0x263A has no place in ASCII output and is replaced by a question mark.
  Cases.push_back({Print("%c%c%c", 'O', u'K', 0x263A), "OK?"});
  Cases.push_back({Print("[%3c]", 'x'), "[  x]"});
  Cases.push_back({Print("%p", reinterpret_cast<VOID *>(0xFEE00000ULL)), "00000000FEE00000"});
  Cases.push_back({Print("%,d", 1234567), "1,234,567"});
  // Digits are grouped in threes from the right, and the sign stays in front without counting as a
  // digit. 999 below is the longest run that gets no comma.
  Cases.push_back({Print("%,ld", -1234567890123LL), "-1,234,567,890,123"});
  Cases.push_back({Print("%,d", 999), "999"});
  Cases.push_back({Print("%a|%s", static_cast<CHAR8 *>(nullptr), static_cast<CHAR16 *>(nullptr)),
                   "<null string>|<null string>"});
  Cases.push_back({Print("%s and %S", u"UCS-2", u"too"), "UCS-2 and too"});
  // An unknown conversion drops the percent sign and prints its letter. A lone percent sign at the
  // end of a format, tested further down, prints nothing.
  Cases.push_back({Print("100%% %q"), "100% q"});
  // A star takes the width or precision from the arguments, ahead of the value it applies to: 5
  // pads 42 on the left, 4 with the minus flag pads 7 on the right, and 2 cuts "abcdef" to "ab".
  Cases.push_back({Print("[%*d] [%-*d] [%.*a]", 5, 42, static_cast<UINTN>(4), 7, 2, "abcdef"), "[   42] [7   ] [ab]"});
  Cases.push_back({Print("t %ld: MceRestart\n", static_cast<INT64>(3)), "t 3: MceRestart\n"});
  Cases.push_back({Print("H[%d]R[%d](%a)BSH", 0, 1, "PCI0"), "H[0]R[1](PCI0)BSH"});
  Cases.push_back({Print("%x.%x.%x", 4, 0, 2), "4.0.2"});
  Cases.push_back({Print("%08x%c |  %08x%c", 0x50654, '*', 0x50657, ' '), "00050654* |  00050657 "});
  Cases.push_back({Print("ends with %"), "ends with "});
  for (const auto &C : Cases) {
    EXPECT_EQ(C.Got, C.Expected);
  }
}

TEST(PrintLib, TruncatesAndAlwaysTerminates)
{
  CHAR8 Small[6];
  memset(Small, 'Z', sizeof(Small));
  // The full text "abc-12345" needs nine characters, but six bytes hold five and the terminator.
  // The result is the count stored, not the count wanted as snprintf would return.
  EXPECT_EQ(AsciiSPrint(Small, sizeof(Small), "%a-%d", "abc", 12345), 5u);
  EXPECT_STREQ(Small, "abc-1");
  // A width far beyond the buffer stops at the buffer.
  EXPECT_EQ(AsciiSPrint(Small, sizeof(Small), "%*d", static_cast<UINTN>(0x7FFFFFFF), 1), 5u);
  EXPECT_STREQ(Small, "     ");
  // This width does not fit in 64 bits. It must still act as a very large one and fill the buffer,
  // not wrap to something small.
  EXPECT_EQ(AsciiSPrint(Small, sizeof(Small), "%999999999999999999999d", 1), 5u);

  CHAR8 One[1] = {'Z'};
  EXPECT_EQ(AsciiSPrint(One, 1, "abc"), 0u);
  EXPECT_EQ(One[0], 0);
  // A size of zero leaves no room even for the terminator, so nothing may be written. A null
  // buffer likewise gives zero whatever size is claimed.
  CHAR8 Untouched[2] = {'Z', 'Z'};
  EXPECT_EQ(AsciiSPrint(Untouched, 0, "abc"), 0u);
  EXPECT_EQ(Untouched[0], 'Z');
  EXPECT_EQ(AsciiSPrint(nullptr, 10, "abc"), 0u);

  // BufferSize is in bytes: 7 bytes of UCS-2 hold three characters.
  CHAR16 Wide[4];
  for (auto &W : Wide) W = u'Z';
  EXPECT_EQ(UnicodeSPrint(Wide, 7, u"%s", u"abcdef"), 2u);
  EXPECT_EQ(Widen(Wide), L"ab");
  EXPECT_EQ(Wide[3], u'Z');
  // One byte cannot hold a UCS-2 terminator, so the buffer stays as the previous call left it, and
  // the first character is still the 'a' of "ab".
  EXPECT_EQ(UnicodeSPrint(Wide, 1, u"abc"), 0u) << "less than one character of room";
  EXPECT_EQ(Wide[0], u'a');

  CHAR8 Ascii[16];
  EXPECT_EQ(AsciiSPrintUnicodeFormat(Ascii, sizeof(Ascii), u"%a=%u", "n", 7u), 3u);
  EXPECT_STREQ(Ascii, "n=7");
}

// Passes its own variable arguments on as a VA_LIST, the way a logging wrapper would. The list
// must stay open until the print call has read it, so VA_END follows the call.
UINTN EFIAPI ForwardUnicode(CHAR16 *Buffer, UINTN Size, const CHAR16 *Format, ...)
{
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Count = UnicodeVSPrint(Buffer, Size, Format, Marker);
  VA_END(Marker);
  return Count;
}

UINTN EFIAPI ForwardAscii(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, ...)
{
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Count = AsciiVSPrint(Buffer, Size, Format, Marker);
  VA_END(Marker);
  return Count;
}

TEST(PrintLib, VaListFormsForwardArguments)
{
  CHAR16 Wide[32];
  // A 32-bit value, a 64-bit value and a pointer follow each other, so reading one with the wrong
  // size would spoil those after it. The text has 2 + 1 + 9 + 1 + 2 = 15 characters.
  EXPECT_EQ(ForwardUnicode(Wide, sizeof(Wide), u"%d/%lx/%s", -1, 0xABCDEF012ULL, u"ok"), 15u);
  EXPECT_EQ(Widen(Wide), L"-1/abcdef012/ok");
  CHAR8 Ascii[32];
  EXPECT_EQ(ForwardAscii(Ascii, sizeof(Ascii), "%r %a", EFI_TIMEOUT, "x"), 10u);
  EXPECT_STREQ(Ascii, "Time out x");
}

}  // namespace
