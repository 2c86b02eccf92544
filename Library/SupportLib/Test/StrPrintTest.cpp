// The print routine: conversions, widths, status names, room limits and the
// number helpers behind it.
#include <SupportLib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

// Prints through StrPrint and StrPrintN into buffers filled with a sentinel, then compares the
// text, the returned count and the part of the buffer that must stay untouched. The helpers
// StatusToName, ValueToDigits and TextToInt are then called directly, without a format string. The
// cases are mostly table rows, and each loop traces its row so that a failure says which one
// broke.
constexpr EFI_GUID DXE_GUID = {0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};

// Makes the CHAR16 output comparable with plain strings. Anything from 0x80 up becomes '?', so a
// sentinel left inside the text fails the comparison. Text must end in a NUL.
std::string Narrow(const CHAR16 *Text)
{
  std::string Out;
  for (; *Text != u'\0'; Text++) {
    Out.push_back(*Text < 0x80 ? static_cast<char>(*Text) : '?');
  }
  return Out;
}

struct PrintCase {
  const char *Name;
  std::function<UINTN(CHAR16 *)> Print;
  const char *Expected;
};

// Sentinel fill shows any write past the NUL the routine claims to end at.
constexpr CHAR16 FILL = 0xBEEF;

// Padding goes in front of the finished number, sign included: for %05d, -5 is two characters, so
// three zeros give 000-5. An unknown conversion prints its letter and leaves the arguments alone:
// with %q%d and the argument 3, q is printed and 3 is still there for %d, giving q3.
TEST(SupportLibPrint, Conversions)
{
  const PrintCase Cases[] = {
      {"root-bridge variable name",
       [](CHAR16 *B) { return StrPrint(B, u"H[%d]R[%d](%a)BSH", 0, 1, "PCI0"); }, "H[0]R[1](PCI0)BSH"},
      {"zero padded", [](CHAR16 *B) { return StrPrint(B, u"%08x", 0x1F); }, "0000001f"},
      {"upper hex", [](CHAR16 *B) { return StrPrint(B, u"%X", 0xABC); }, "ABC"},
      {"32-bit -1 in hex", [](CHAR16 *B) { return StrPrint(B, u"%x", -1); }, "ffffffff"},
      {"64-bit -1 in hex", [](CHAR16 *B) { return StrPrint(B, u"%lx", static_cast<UINT64>(-1)); },
       "ffffffffffffffff"},
      {"64-bit upper hex", [](CHAR16 *B) { return StrPrint(B, u"%lX", 0xDEADBEEFCAFEULL); }, "DEADBEEFCAFE"},
      {"negative decimal", [](CHAR16 *B) { return StrPrint(B, u"%d", -5); }, "-5"},
      {"space padded", [](CHAR16 *B) { return StrPrint(B, u"%5d", 42); }, "   42"},
      {"zero pad before the sign", [](CHAR16 *B) { return StrPrint(B, u"%05d", -5); }, "000-5"},
      {"width from an argument", [](CHAR16 *B) { return StrPrint(B, u"%*d|", 4, 7); }, "   7|"},
      {"negative width pads nothing", [](CHAR16 *B) { return StrPrint(B, u"%-4d|", 7); }, "7|"},
      {"width shorter than the text", [](CHAR16 *B) { return StrPrint(B, u"%2d", 12345); }, "12345"},
      {"32-bit minimum", [](CHAR16 *B) { return StrPrint(B, u"%i", INT32_MIN); }, "-2147483648"},
      {"64-bit minimum", [](CHAR16 *B) { return StrPrint(B, u"%ld", INT64_MIN); }, "-9223372036854775808"},
      {"64-bit maximum unsigned", [](CHAR16 *B) { return StrPrint(B, u"%ld", INT64_MAX); }, "9223372036854775807"},
      {"zero", [](CHAR16 *B) { return StrPrint(B, u"%d%x", 0, 0); }, "00"},
      {"ucs-2 and 8-bit strings", [](CHAR16 *B) { return StrPrint(B, u"%s-%S", u"wide", "narrow"); }, "wide-narrow"},
      {"strings are never padded", [](CHAR16 *B) { return StrPrint(B, u"%8s|%08a", u"ab", "cd"); }, "ab|cd"},
      {"character", [](CHAR16 *B) { return StrPrint(B, u"[%c]", u'Q'); }, "[Q]"},
      {"guid", [](CHAR16 *B) { return StrPrint(B, u"%g", &DXE_GUID); }, "05ad34ba-6f02-4214-952e-4da0398e2bb9"},
      {"guid upper", [](CHAR16 *B) { return StrPrint(B, u"%G", &DXE_GUID); },
       "05AD34BA-6F02-4214-952E-4DA0398E2BB9"},
      {"status name", [](CHAR16 *B) { return StrPrint(B, u"%r", EFI_NOT_FOUND); }, "EFI_NOT_FOUND"},
      {"library status", [](CHAR16 *B) { return StrPrint(B, u"%r", EFI_DBE_EOF); }, "EFI_DBE_EOF"},
      {"pi warning", [](CHAR16 *B) { return StrPrint(B, u"%r", EFI_WARN_INTERRUPT_SOURCE_QUIESCED); },
       "EFI_WARN_INTERRUPT_SOURCE_QUIESCED"},
      {"unnamed error", [](CHAR16 *B) { return StrPrint(B, u"%r", 0x8000000000000031ULL); }, "Status Code(31)"},
      {"error code 0", [](CHAR16 *B) { return StrPrint(B, u"%r", 0x8000000000000000ULL); }, "Status Code(0)"},
      {"status between text", [](CHAR16 *B) { return StrPrint(B, u"<%r>", EFI_SUCCESS); }, "<EFI_SUCCESS>"},
      {"unknown conversion takes no argument", [](CHAR16 *B) { return StrPrint(B, u"%q%d", 3); }, "q3"},
      {"flags dropped before unknown", [](CHAR16 *B) { return StrPrint(B, u"%07lq"); }, "q"},
      {"percent", [](CHAR16 *B) { return StrPrint(B, u"100%%"); }, "100%"},
      {"trailing percent dropped", [](CHAR16 *B) { return StrPrint(B, u"end%"); }, "end"},
      {"trailing flags dropped", [](CHAR16 *B) { return StrPrint(B, u"end%05l"); }, "end"},
  };
  for (const PrintCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    CHAR16 Buffer[96];
    std::fill(std::begin(Buffer), std::end(Buffer), FILL);
    UINTN Count = Case.Print(Buffer);
    EXPECT_EQ(Narrow(Buffer), Case.Expected);
    EXPECT_EQ(Count, std::string(Case.Expected).size());
    // The count leaves out the NUL, which sits at Buffer[Count]; [Q] returns 3, so index 4 is the
    // first that must still hold the sentinel.
    EXPECT_EQ(Buffer[Count + 1], FILL);
  }
}

// Size counts CHAR16 units including the NUL, so at most Size - 1 characters of text appear. With
// 12 units G=%g! yields G=05ad34ba-, which is 2 + 8 + 1 = 11. Padding uses room too: %8d of 5
// wants seven spaces, three fit in 4 units, and the digit is lost.
TEST(SupportLibPrint, RoomLimitsTheOutput)
{
  struct RoomCase {
    const char *Name;
    UINTN Size;
    std::function<UINTN(CHAR16 *, UINTN)> Print;
    const char *Expected;
  } Cases[] = {
      {"plain text", 5, [](CHAR16 *B, UINTN S) { return StrPrintN(B, S, u"abcdefg"); }, "abcd"},
      {"room for one: the NUL alone", 1, [](CHAR16 *B, UINTN S) { return StrPrintN(B, S, u"%d", 12); }, ""},
      {"string cut", 4, [](CHAR16 *B, UINTN S) { return StrPrintN(B, S, u"%s", u"abcdef"); }, "abc"},
      {"character counts", 3, [](CHAR16 *B, UINTN S) { return StrPrintN(B, S, u"a%cb", u'X'); }, "aX"},
      {"padding counts", 4, [](CHAR16 *B, UINTN S) { return StrPrintN(B, S, u"%8d", 5); }, "   "},
      {"number cut", 4, [](CHAR16 *B, UINTN S) { return StrPrintN(B, S, u"%d", 123456); }, "123"},
      {"exact fit", 4, [](CHAR16 *B, UINTN S) { return StrPrintN(B, S, u"abc"); }, "abc"},
      {"guid into the rest of the room", 12,
       [](CHAR16 *B, UINTN S) { return StrPrintN(B, S, u"G=%g!", &DXE_GUID); }, "G=05ad34ba-"},
      {"status name cut", 8, [](CHAR16 *B, UINTN S) { return StrPrintN(B, S, u"%r", EFI_NOT_FOUND); }, "EFI_NOT"},
      {"unnamed status cut", 14,
       [](CHAR16 *B, UINTN S) { return StrPrintN(B, S, u"%r", 0x8000000000000031ULL); }, "Status Code(3"},
      {"text after a nested conversion", 20,
       [](CHAR16 *B, UINTN S) { return StrPrintN(B, S, u"%r and more text", EFI_SUCCESS); }, "EFI_SUCCESS and mor"},
  };
  for (const RoomCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    CHAR16 Buffer[64];
    std::fill(std::begin(Buffer), std::end(Buffer), FILL);
    UINTN Count = Case.Print(Buffer, Case.Size);
    EXPECT_EQ(Narrow(Buffer), Case.Expected);
    // The count is what was written, unlike snprintf, which returns the untruncated length: plain
    // text with room for 5 gives 4, not 7.
    EXPECT_EQ(Count, std::string(Case.Expected).size());
    for (UINTN Index = Case.Size; Index < 64; Index++) {
      // ASSERT ends the whole test at the first stray write, instead of listing up to 63 of them.
      ASSERT_EQ(Buffer[Index], FILL) << "written past the room at " << Index;
    }
  }
}

// MAX_UINTN cannot be confused with 0, a valid count returned when the room holds just the NUL.
// With no format even the NUL is not written.
TEST(SupportLibPrint, NullBufferOrFormat)
{
  CHAR16 Buffer[4] = {FILL, FILL, FILL, FILL};
  EXPECT_EQ(StrPrintN(nullptr, 4, u"x"), MAX_UINTN);
  EXPECT_EQ(StrPrintN(Buffer, 4, nullptr), MAX_UINTN);
  EXPECT_EQ(Buffer[0], FILL);
}

// A code without a name must give nullptr and not a neighbour's string; %r then falls back to the
// Status Code(31) form seen in Conversions. The high bits count as part of the code, so
// 0x2000000000000002 must not be taken for warning 2.
TEST(SupportLibPrint, StatusNames)
{
  struct NameCase {
    EFI_STATUS Status;
    const char *Name;  // nullptr: no name
  } Cases[] = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH"},
      {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL"},
      {EFI_WARN_STALE_DATA, nullptr},
      {EFI_WARN_INTERRUPT_SOURCE_PENDING, "EFI_WARN_INTERRUPT_SOURCE_PENDING"},
      {0x2000000000000002ULL, nullptr},
      {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
      {EFI_END_OF_MEDIA, "EFI_END_OF_MEDIA"},
      {ENCODE_ERROR(29), "EFI_UNDEFINED_29"},
      {ENCODE_ERROR(30), "EFI_UNDEFINED_30"},
      {EFI_END_OF_FILE, nullptr},
      {EFI_INTERRUPT_PENDING, "EFI_INTERRUPT_PENDING"},
      {EFI_NOT_AVAILABLE_YET, "EFI_NOT_AVAILABLE_YET"},
      {0xA000000000000003ULL, nullptr},
      {0xC000000000000000ULL, nullptr},
      {EFI_DBE_EOF, "EFI_DBE_EOF"},
      {EFI_DBE_BOF, "EFI_DBE_BOF"},
      {0xC000000000000003ULL, nullptr},
  };
  for (const NameCase &Case : Cases) {
    SCOPED_TRACE(testing::Message() << std::hex << Case.Status);
    const CHAR8 *Name = StatusToName(Case.Status);
    if (Case.Name == nullptr) {
      EXPECT_EQ(Name, nullptr);
    } else {
      ASSERT_NE(Name, nullptr);
      EXPECT_STREQ(Name, Case.Name);
    }
  }
  EXPECT_TRUE(EFI_ERROR(EFI_DBE_EOF));
  EXPECT_TRUE(EFI_ERROR(EFI_DBE_BOF));
}

// The digits come out reversed with the sign last, and the returned pointer is the last character,
// so walking back from it to Digits reads the number forwards: 24- gives -42.
TEST(SupportLibPrint, ValueToDigitsIsLeastSignificantFirst)
{
  // Radix 10 is signed and 16 unsigned. With Is64 FALSE the value is cut to 32 bits, so -1 gives 8
  // hex digits rather than 16.
  struct DigitCase {
    UINT64 Value;
    UINTN Radix;
    BOOLEAN Is64;
    const char *Digits;
  } Cases[] = {
      {0, 10, FALSE, "0"},
      {1234, 10, FALSE, "4321"},
      {static_cast<UINT64>(-42), 10, FALSE, "24-"},
      {0x8000000000000000ULL, 10, TRUE, "8085774586302733229-"},
      {0xABC, 16, FALSE, "cba"},
      {static_cast<UINT64>(-1), 16, FALSE, "ffffffff"},
      {static_cast<UINT64>(-1), 16, TRUE, "ffffffffffffffff"},
  };
  for (const DigitCase &Case : Cases) {
    SCOPED_TRACE(Case.Digits);
    CHAR8 Digits[24];
    CHAR8 *Last = ValueToDigits(Case.Value, Digits, Case.Radix, Case.Is64);
    EXPECT_STREQ(Digits, Case.Digits);
    EXPECT_EQ(Last, Digits + std::string(Case.Digits).size() - 1);
  }
}

// Blanks come first, then signs, then digits; in -+7 the plus does not undo the minus. Values past
// the INT32 range clamp, so 2147483648 becomes 2147483647, yet the remaining digits are still
// consumed: twenty nines leave End on the z.
TEST(SupportLibPrint, TextToIntReadsAndClamps)
{
  struct IntCase {
    const CHAR16 *Text;
    INT32 Value;
    size_t Consumed;
  } Cases[] = {
      {u"42d", 42, 2},
      {u"  \t17x", 17, 5},
      {u"-+7", -7, 3},
      {u"+9", 9, 2},
      {u"d", 0, 0},
      {u"   ", 0, 3},
      {u"2147483647", 2147483647, 10},
      {u"2147483648", 2147483647, 10},
      {u"-2147483648", INT32_MIN, 11},
      {u"-99999999999999999999", INT32_MIN, 21},
      {u"99999999999999999999z", 2147483647, 20},
  };
  for (const IntCase &Case : Cases) {
    SCOPED_TRACE(Narrow(Case.Text));
    // Starts null so that the subtraction below exposes a call that does not set it; even for text
    // with no number, such as d, End must come back equal to Text.
    const CHAR16 *End = nullptr;
    EXPECT_EQ(TextToInt(Case.Text, &End), Case.Value);
    EXPECT_EQ(static_cast<size_t>(End - Case.Text), Case.Consumed);
  }
}

}  // namespace
