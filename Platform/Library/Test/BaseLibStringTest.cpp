// String functions of BaseLib: lengths, comparisons, the safe copies and
// their constraint errors, number parsing and width conversions.
#include <Library/BaseLib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Pins down how BaseLib's wide and narrow string functions measure, compare, copy, parse and
// convert text. Most checks pair an input with an exact result or status, and the comparison and
// parsing tables put the same text through the narrow and the wide functions. Destination sizes
// count characters including the terminator, so the tests sit right at the last size that fits and
// the first that does not. The copy test reuses one buffer, which makes its calls depend on the
// order they run in.
TEST(BaseLibString, LengthsAndSizes)
{
  EXPECT_EQ(StrLen(u""), 0u);
  EXPECT_EQ(StrLen(u"Setup"), 5u);
  // Sizes are in bytes and include the terminator: (5 + 1) * 2 is 12.
  EXPECT_EQ(StrSize(u"Setup"), 12u);
  EXPECT_EQ(AsciiStrLen("PCI0"), 4u);
  EXPECT_EQ(AsciiStrSize("PCI0"), 5u);
  // There is no terminator here, so the limit of 3 is what keeps StrnLenS from reading past the
  // array.
  const CHAR16 Unterminated[3] = {u'a', u'b', u'c'};
  EXPECT_EQ(StrnLenS(Unterminated, 3), 3u);
  EXPECT_EQ(StrnLenS(u"ab", 10), 2u);
  EXPECT_EQ(StrnLenS(nullptr, 10), 0u);
  EXPECT_EQ(AsciiStrnLenS("abc", 0), 0u);
}

TEST(BaseLibString, Comparisons)
{
  struct Case {
    const char *A, *B;
    UINTN N;
    int Sign;  // of StrnCmp(A, B, N); N == 0 means StrCmp
  } Cases[] = {
      {"abc", "abc", 0, 0}, {"abc", "abd", 0, -1}, {"abd", "abc", 0, 1}, {"ab", "abc", 0, -1},
      {"abc", "ab", 0, 1},  {"", "", 0, 0},        {"abc", "abd", 2, 0}, {"abc", "abd", 3, -1},
      {"a", "a", 5, 0},     {"\xFF", "a", 0, 1},  // high bytes compare unsigned
  };
  // Reduces a result to its sign, so the table does not depend on the size of the difference
  // returned.
  auto SignOf = [](INTN V) { return V < 0 ? -1 : (V > 0 ? 1 : 0); };
  for (const auto &C : Cases) {
    SCOPED_TRACE(std::string(C.A) + " vs " + C.B);
    std::u16string A(C.A, C.A + strlen(C.A)), B(C.B, C.B + strlen(C.B));
    // Where char is signed, "\xFF" widens to 0xFFFF. The cast brings it back to 0xFF so that both
    // widths compare the same character values.
    for (auto &Ch : A) Ch = static_cast<unsigned char>(Ch);
    for (auto &Ch : B) Ch = static_cast<unsigned char>(Ch);
    if (C.N == 0) {
      EXPECT_EQ(SignOf(AsciiStrCmp(C.A, C.B)), C.Sign);
      EXPECT_EQ(SignOf(StrCmp(A.c_str(), B.c_str())), C.Sign);
    } else {
      EXPECT_EQ(SignOf(AsciiStrnCmp(C.A, C.B, C.N)), C.Sign);
      EXPECT_EQ(SignOf(StrnCmp(A.c_str(), B.c_str(), C.N)), C.Sign);
    }
  }
  // Needs its own check because N == 0 in the table selects the unbounded functions. Comparing
  // zero characters finds even different strings equal.
  EXPECT_EQ(StrnCmp(u"x", u"y", 0), 0);
  EXPECT_STREQ(AsciiStrStr("H[0]R[1]BSH", "R["), "R[1]BSH");
  EXPECT_EQ(AsciiStrStr("abc", "abd"), nullptr);
  const CHAR16 *Text = u"abcabd";
  EXPECT_EQ(StrStr(Text, u""), Text);
  // The first three characters match "ab" and then fail on 'c', so the search has to start again
  // further on to find the match at index 3.
  EXPECT_EQ(StrStr(Text, u"abd"), Text + 3);
}

TEST(BaseLibString, SafeCopyAndConcatenate)
{
  // Eight slots hold seven characters and the terminator, which "Boot000" fills exactly.
  CHAR16 Buffer[8];
  EXPECT_EQ(StrCpyS(Buffer, 8, u"Boot"), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Buffer), u"Boot");
  EXPECT_EQ(StrCatS(Buffer, 8, u"000"), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Buffer), u"Boot000");
  // One more character would need the eighth slot for the NUL plus one.
  EXPECT_EQ(StrCatS(Buffer, 8, u"1"), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::u16string(Buffer), u"Boot000") << "a refused copy leaves the destination alone";
  EXPECT_EQ(StrCpyS(Buffer, 8, u"12345678"), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(StrCpyS(Buffer, 8, u"1234567"), EFI_SUCCESS);
  EXPECT_EQ(StrnCpyS(Buffer, 8, u"abcdefghijk", 3), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Buffer), u"abc");
  // The count limits what is taken from the source: "abc" plus four characters makes seven, which
  // just fits.
  EXPECT_EQ(StrnCatS(Buffer, 8, u"defghijk", 4), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Buffer), u"abcdefg");

  // A null pointer, a zero size and a size above the library's limit are argument errors, reported
  // differently from a destination that is merely too small.
  EXPECT_EQ(StrCpyS(nullptr, 8, u"a"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StrCpyS(Buffer, 8, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StrCpyS(Buffer, 0, u"a"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StrCpyS(Buffer, MAX_UNICODE_STRING_LENGTH + 2, u"a"), EFI_INVALID_PARAMETER);
  // Source inside the destination.
  EXPECT_EQ(StrCpyS(Buffer, 8, Buffer + 2), EFI_ACCESS_DENIED);
  // A destination with no NUL within DestMax cannot be appended to.
  CHAR16 Full[3] = {u'a', u'b', u'c'};
  EXPECT_EQ(StrCatS(Full, 3, u""), EFI_BAD_BUFFER_SIZE);

  CHAR8 Ascii[6];
  EXPECT_EQ(AsciiStrCpyS(Ascii, sizeof(Ascii), "PCI0"), EFI_SUCCESS);
  EXPECT_EQ(AsciiStrCatS(Ascii, sizeof(Ascii), "1"), EFI_SUCCESS);
  EXPECT_STREQ(Ascii, "PCI01");
  EXPECT_EQ(AsciiStrCatS(Ascii, sizeof(Ascii), "2"), EFI_BUFFER_TOO_SMALL);
  // Copying zero characters still writes the terminator, so the old text is gone.
  EXPECT_EQ(AsciiStrnCpyS(Ascii, sizeof(Ascii), "xyz", 0), EFI_SUCCESS);
  EXPECT_STREQ(Ascii, "");
}

TEST(BaseLibString, NumberParsing)
{
  // Overflow gives MAX_UINT64 with EFI_UNSUPPORTED, and the end still moves past the remaining
  // digits: seventeen hex digits consume 17. Text without a leading digit gives 0 with success and
  // consumes nothing, so a caller must look at the end position to tell it from a real zero.
  // Skipped blanks count as consumed, which is why "  \t42" ends at 5.
  struct Case {
    const char *Text;
    UINT64 Decimal, Hex;
    RETURN_STATUS DecimalStatus, HexStatus;
    size_t DecimalEnd, HexEnd;  // characters consumed
  } Cases[] = {
      {"0", 0, 0, EFI_SUCCESS, EFI_SUCCESS, 1, 1},
      {"  \t42", 42, 0x42, EFI_SUCCESS, EFI_SUCCESS, 5, 5},
      {"007", 7, 7, EFI_SUCCESS, EFI_SUCCESS, 3, 3},
      {"0x1F", 0, 0x1F, EFI_SUCCESS, EFI_SUCCESS, 1, 4},
      {"0XaBc", 0, 0xABC, EFI_SUCCESS, EFI_SUCCESS, 1, 5},
      {"12abc", 12, 0x12ABC, EFI_SUCCESS, EFI_SUCCESS, 2, 5},
      {"x1", 0, 0, EFI_SUCCESS, EFI_SUCCESS, 0, 0},
      {"", 0, 0, EFI_SUCCESS, EFI_SUCCESS, 0, 0},
      {"18446744073709551615", MAX_UINT64, MAX_UINT64, EFI_SUCCESS, EFI_UNSUPPORTED, 20, 20},
      {"18446744073709551616", MAX_UINT64, MAX_UINT64, EFI_UNSUPPORTED, EFI_UNSUPPORTED, 20, 20},
      {"FFFFFFFFFFFFFFFF", 0, MAX_UINT64, EFI_SUCCESS, EFI_SUCCESS, 0, 16},
      {"1FFFFFFFFFFFFFFFF", 1, MAX_UINT64, EFI_SUCCESS, EFI_UNSUPPORTED, 1, 17},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Text);
    std::u16string Wide(C.Text, C.Text + strlen(C.Text));
    EXPECT_EQ(AsciiStrDecimalToUintn(C.Text), C.Decimal);
    EXPECT_EQ(AsciiStrHexToUintn(C.Text), C.Hex);
    EXPECT_EQ(StrDecimalToUintn(Wide.c_str()), C.Decimal);
    EXPECT_EQ(StrHexToUint64(Wide.c_str()), C.Hex);
    // Starts at 1 so that an expected result of 0 proves the function wrote it.
    UINTN Value = 1;
    CHAR8 *End = nullptr;
    EXPECT_EQ(AsciiStrDecimalToUintnS(C.Text, &End, &Value), C.DecimalStatus);
    EXPECT_EQ(Value, C.Decimal);
    EXPECT_EQ(static_cast<size_t>(End - C.Text), C.DecimalEnd);
    CHAR16 *WideEnd = nullptr;
    EXPECT_EQ(StrHexToUintnS(Wide.c_str(), &WideEnd, &Value), C.HexStatus);
    EXPECT_EQ(Value, C.Hex);
    EXPECT_EQ(static_cast<size_t>(WideEnd - Wide.c_str()), C.HexEnd);
    UINT64 Value64 = 1;
    // The end pointer is optional, but line by line the status and value must agree with the calls
    // that ask for it.
    EXPECT_EQ(AsciiStrHexToUint64S(C.Text, nullptr, &Value64), C.HexStatus);
    EXPECT_EQ(Value64, C.Hex);
    EXPECT_EQ(StrDecimalToUint64S(Wide.c_str(), nullptr, &Value64), C.DecimalStatus);
    EXPECT_EQ(Value64, C.Decimal);
  }
  UINTN Value;
  EXPECT_EQ(StrDecimalToUintnS(nullptr, nullptr, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiStrHexToUintnS("1", nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST(BaseLibString, WidthConversions)
{
  CHAR16 Wide[6];
  // The byte 0xE9 must become U+00E9 and not be sign-extended. Five characters and the terminator
  // fill all six slots.
  EXPECT_EQ(AsciiStrToUnicodeStrS("PCI0\xE9", Wide, 6), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Wide), u"PCI0\u00E9");
  EXPECT_EQ(AsciiStrToUnicodeStrS("PCI01x", Wide, 6), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(AsciiStrToUnicodeStrS("a", Wide, 0), EFI_INVALID_PARAMETER);

  CHAR8 Narrow[5];
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"ab\u00FF\u20AC", Narrow, 5), EFI_SUCCESS);
  // U+00FF fits in one byte and is kept, while U+20AC does not and turns into a question mark.
  EXPECT_STREQ(Narrow, "ab\xFF?");
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"abcde", Narrow, 5), EFI_BUFFER_TOO_SMALL);
  // The destination may not cover the source.
  alignas(2) CHAR8 Shared[16] = {};
  auto *AsWide = reinterpret_cast<CHAR16 *>(Shared);
  AsWide[0] = u'a';
  AsWide[1] = 0;
  // The source takes up the first four bytes of Shared, so a destination starting at byte 1 would
  // overwrite text not yet read.
  EXPECT_EQ(UnicodeStrToAsciiStrS(AsWide, Shared + 1, 8), EFI_ACCESS_DENIED);
  EXPECT_EQ(CharToUpper(u'q'), u'Q');
  EXPECT_EQ(AsciiCharToUpper('1'), '1');
}

}  // namespace
