// UCS-2 formatted print into a caller's buffer, status names and the number
// conversions behind it.
#include "SupportLibInternal.h"

namespace {

// Formatting runs in one pass over the format string, and all output goes through an Output record
// that tracks the write position, the room left and the characters written. Numbers are first
// turned into reversed digits, then padded and written forwards. GUIDs and status codes call the
// printer again on the remaining room, and the outer record is then advanced by what the nested
// call wrote. Truncation is silent: the text ends early, is still terminated, and the returned
// count covers only what was stored.
const CHAR8 *const WarningNames[] = {
    "EFI_WARN_UNKNOWN_GLYPH", "EFI_WARN_DELETE_FAILURE", "EFI_WARN_WRITE_FAILURE", "EFI_WARN_BUFFER_TOO_SMALL"};
const CHAR8 *const PiWarningNames[] = {"EFI_WARN_INTERRUPT_SOURCE_PENDING", "EFI_WARN_INTERRUPT_SOURCE_QUIESCED"};
const CHAR8 *const ErrorNames[] = {
    "EFI_LOAD_ERROR",        "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED",          "EFI_BAD_BUFFER_SIZE",
    "EFI_BUFFER_TOO_SMALL",  "EFI_NOT_READY",         "EFI_DEVICE_ERROR",         "EFI_WRITE_PROTECTED",
    "EFI_OUT_OF_RESOURCES",  "EFI_VOLUME_CORRUPTED",  "EFI_VOLUME_FULL",          "EFI_NO_MEDIA",
    "EFI_MEDIA_CHANGED",     "EFI_NOT_FOUND",         "EFI_ACCESS_DENIED",        "EFI_NO_RESPONSE",
    "EFI_NO_MAPPING",        "EFI_TIMEOUT",           "EFI_NOT_STARTED",          "EFI_ALREADY_STARTED",
    "EFI_ABORTED",           "EFI_ICMP_ERROR",        "EFI_TFTP_ERROR",           "EFI_PROTOCOL_ERROR",
    "EFI_INCOMPATIBLE_VERSION", "EFI_SECURITY_VIOLATION", "EFI_CRC_ERROR",        "EFI_END_OF_MEDIA",
    "EFI_UNDEFINED_29",      "EFI_UNDEFINED_30"};
const CHAR8 *const PiErrorNames[] = {"EFI_INTERRUPT_PENDING", "EFI_REQUEST_UNLOAD_IMAGE", "EFI_NOT_AVAILABLE_YET"};
const CHAR8 *const DbeErrorNames[] = {"EFI_DBE_EOF", "EFI_DBE_BOF"};
// A name's position is its error code minus one, so a dropped or added entry would shift the names
// after it.
static_assert(ARRAY_SIZE(ErrorNames) == 30);

constexpr EFI_STATUS STATUS_BIT63 = 1ULL << 63;
constexpr EFI_STATUS STATUS_BIT62 = 1ULL << 62;
constexpr EFI_STATUS STATUS_BIT61 = 1ULL << 61;
// Masking these bits off leaves the code number within its class, which indexes the name tables.
constexpr EFI_STATUS STATUS_CLASS_BITS = STATUS_BIT63 | STATUS_BIT62 | STATUS_BIT61;

// Scratch for one number: 20 decimal digits of a 64-bit value, a sign and
// the NUL fit with room to spare.
constexpr UINTN DIGIT_SCRATCH = 24;

// The output position and the room left in it.  Room counts characters with
// the NUL; 0 means unlimited.  Output ends once a written character leaves
// exactly one character of room, which is kept for the NUL.
struct Output {
  CHAR16 *Next;
  UINTN Room;
  UINTN Count;
  bool Full;

  // The result tells whether more will fit, not whether this character was stored: the last one
  // that fits is written and still returns false. With Room 5, four characters go in and the fifth
  // place is left for the NUL.
  bool Put(CHAR16 Character)
  {
    if (Full) {
      return false;
    }
    *Next++ = Character;
    Count++;
    if (Room != 0 && --Room == 1) {
      Full = true;
    }
    return !Full;
  }

  // Accounts for what a nested print wrote at Next (its NUL not counted).
  VOID Advance(UINTN Written)
  {
    Next += Written;
    Count += Written;
    if (Room != 0) {
      // A nested print stores at most Room - 1 characters, so Room stays at 1 or more here and
      // cannot drop to 0, which would mean unlimited.
      Room -= Written;
      if (Room <= 1) {
        Full = true;
      }
    }
  }
};

bool IsDigit(CHAR16 Character)
{
  return Character >= u'0' && Character <= u'9';
}

// ValueToDigits leaves the digits lowest first and returns the last character, so walking back
// from there gives reading order. A Width that is negative or no larger than the text adds no
// padding. For example, -12 with Width 5 and a space as Pad prints two spaces and then -12.
VOID PutNumber(Output &Out, UINT64 Value, UINTN Radix, BOOLEAN Is64, bool Upper, CHAR16 Pad, INT32 Width)
{
  CHAR8 Digits[DIGIT_SCRATCH];
  CHAR16 Text[DIGIT_SCRATCH];
  CHAR8 *Last = ValueToDigits(Value, Digits, Radix, Is64);
  INT32 Length = 0;
  for (CHAR8 *Digit = Last; Digit >= Digits; Digit--) {
    CHAR16 Character = static_cast<UINT8>(*Digit);
    if (Upper && Character >= u'a' && Character <= u'f') {
      Character = static_cast<CHAR16>(Character - u'a' + u'A');
    }
    Text[Length++] = Character;
  }
  // Padding goes in front of the whole text, sign included.
  for (INT32 Index = Length; Index < Width; Index++) {
    if (!Out.Put(Pad)) {
      return;
    }
  }
  for (INT32 Index = 0; Index < Length; Index++) {
    if (!Out.Put(Text[Index])) {
      return;
    }
  }
}

VOID PutGuid(Output &Out, const EFI_GUID *Guid, bool Upper)
{
  CHAR16 *Start = Out.Next;
  // The print loop enters a conversion only while Output is not full, so Room is either 0 or at
  // least 2 here and the nested call reads it the same way. The full text is 36 characters, or
  // fewer when room runs out.
  UINTN Written = StrPrintN(Start, Out.Room, u"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Guid->Data1,
                            Guid->Data2, Guid->Data3, Guid->Data4[0], Guid->Data4[1], Guid->Data4[2], Guid->Data4[3],
                            Guid->Data4[4], Guid->Data4[5], Guid->Data4[6], Guid->Data4[7]);
  if (Upper) {
    // Only the characters actually written are changed, which keeps a truncated GUID within the
    // buffer.
    for (UINTN Index = 0; Index < Written; Index++) {
      if (Start[Index] >= u'a' && Start[Index] <= u'z') {
        Start[Index] = static_cast<CHAR16>(Start[Index] - u'a' + u'A');
      }
    }
  }
  Out.Advance(Written);
}

VOID PutStatus(Output &Out, EFI_STATUS Status)
{
  const CHAR8 *Name = StatusToName(Status);
  // A status without a name prints its low 32 bits in hexadecimal: 0x8000000000000063 becomes
  // "Status Code(63)".
  UINTN Written = Name != NULL ? StrPrintN(Out.Next, Out.Room, u"%S", Name)
                               : StrPrintN(Out.Next, Out.Room, u"%S(%X)", "Status Code", static_cast<UINT32>(Status));
  Out.Advance(Written);
}

}  // namespace

// The top bits select the table and the rest select the entry. The PI tables count from 0, the
// others from 1. For example, 0x800000000000000E has Low 14 and takes ErrorNames[13],
// EFI_NOT_FOUND. Codes beyond a table give NULL, which callers must handle.
const CHAR8 *EFIAPI StatusToName(EFI_STATUS Status)
{
  const EFI_STATUS Low = Status & ~STATUS_CLASS_BITS;
  if (Status == EFI_SUCCESS) {
    return "EFI_SUCCESS";
  }
  if ((Status & STATUS_BIT63) == 0) {
    if ((Status & STATUS_BIT61) != 0) {
      return Low < ARRAY_SIZE(PiWarningNames) ? PiWarningNames[Low] : NULL;
    }
    // Bit 62 is not masked off in Status, so a value with that bit set is far above the table size
    // and yields NULL.
    return Status >= 1 && Status <= ARRAY_SIZE(WarningNames) ? WarningNames[Status - 1] : NULL;
  }
  // Bit 61 is tested before bit 62, so a status with both set is looked up among the PI errors.
  if ((Status & STATUS_BIT61) != 0) {
    return Low < ARRAY_SIZE(PiErrorNames) ? PiErrorNames[Low] : NULL;
  }
  if ((Status & STATUS_BIT62) != 0) {
    return Low >= 1 && Low <= ARRAY_SIZE(DbeErrorNames) ? DbeErrorNames[Low - 1] : NULL;
  }
  return Low >= 1 && Low <= ARRAY_SIZE(ErrorNames) ? ErrorNames[Low - 1] : NULL;
}

// Writes the digits in reverse, then the sign and a NUL, and returns the last character before the
// NUL. Decimal -12 is stored as "21-" with the result at the minus sign. Digits must hold the
// longest text for the radix, and Radix must be at least 2.
CHAR8 *EFIAPI ValueToDigits(UINT64 Value, CHAR8 *Digits, UINTN Radix, BOOLEAN Is64)
{
  const bool Negative = static_cast<INT64>(Value) < 0;
  UINT64 Magnitude = Value;
  if (Negative) {
    // Unsigned negation: the magnitude of INT64_MIN does not fit in INT64.
    Magnitude = Radix == 10 ? 0 - Value : (Is64 ? Value : (Value & 0xFFFFFFFFULL));
  }
  CHAR8 *Next = Digits;
  // The body runs once even for zero, so 0 yields "0" and not an empty text.
  do {
    UINT64 Digit = Magnitude % Radix;
    *Next++ = static_cast<CHAR8>(Digit < 10 ? '0' + Digit : 'a' + Digit - 10);
    Magnitude /= Radix;
  } while (Magnitude != 0);
  if (Radix == 10 && Negative) {
    *Next++ = '-';
  }
  *Next = '\0';
  return Next - 1;
}

// Leading blanks and a sign are accepted, and text without digits gives 0. End receives the first
// character not consumed, which lets the format parser continue from there. Results outside the
// INT32 range are clamped to its nearest end.
INT32 EFIAPI TextToInt(const CHAR16 *Text, const CHAR16 **End)
{
  while (*Text == u' ' || *Text == u'\t') {
    Text++;
  }
  bool Negative = false;
  if (*Text == u'-') {
    Negative = true;
    Text++;
  }
  if (*Text == u'+') {
    Text++;
  }
  // Accumulated as unsigned and held at the first value beyond the INT32
  // range, so a long run of digits cannot overflow.
  constexpr UINT64 Limit = 0x80000000ULL;
  UINT64 Value = 0;
  for (; IsDigit(*Text); Text++) {
    if (Value <= Limit) {
      Value = Value * 10 + static_cast<UINT64>(*Text - u'0');
    }
  }
  if (End != NULL) {
    *End = Text;
  }
  if (Negative) {
    // The most negative value is handled apart because its magnitude, 0x80000000, does not fit in
    // an INT32 before negation.
    return Value >= Limit ? static_cast<INT32>(-0x7FFFFFFF - 1) : -static_cast<INT32>(Value);
  }
  return Value > 0x7FFFFFFFULL ? 0x7FFFFFFF : static_cast<INT32>(Value);
}

UINTN EFIAPI StrPrintV(CHAR16 *Buffer, UINTN Size, const CHAR16 *Format, VA_LIST Arguments)
{
  if (Buffer == NULL || Format == NULL) {
    return MAX_UINTN;
  }
  // A Size of 1 starts out full, so just the NUL is stored; a Size of 0 starts with unlimited
  // room.
  Output Out{Buffer, Size, 0, Size == 1};

  for (const CHAR16 *Next = Format; *Next != u'\0' && !Out.Full; Next++) {
    if (*Next != u'%') {
      Out.Put(*Next);
      continue;
    }
    Next++;
    if (*Next == u'%') {
      Out.Put(u'%');
      continue;
    }
    CHAR16 Pad = u' ';
    if (*Next == u'0') {
      Pad = u'0';
      Next++;
    }
    INT32 Width;
    if (*Next == u'*') {
      // The width is taken from the arguments before the value, so the caller must pass it first.
      Width = static_cast<INT32>(VA_ARG(Arguments, UINT32));
      Next++;
    } else {
      // A missing width reads as 0, and Next moves past whatever was parsed.
      Width = TextToInt(Next, &Next);
    }
    bool Long = false;
    if (*Next == u'l') {
      Long = true;
      Next++;
    }

    switch (*Next) {
      case u'\0':
        Next--;  // a "%" at the very end is dropped; the loop stops at the NUL
        break;
      case u's': {
        auto *Text = VA_ARG(Arguments, const CHAR16 *);
        for (; *Text != u'\0' && Out.Put(*Text); Text++) {
        }
        break;
      }
      case u'S':
      case u'a': {
        auto *Text = VA_ARG(Arguments, const CHAR8 *);
        for (; *Text != '\0' && Out.Put(static_cast<UINT8>(*Text)); Text++) {
        }
        break;
      }
      case u'c':
        Out.Put(static_cast<CHAR16>(VA_ARG(Arguments, UINT32) & 0xFFFF));
        break;
      case u'g':
      case u'G':
        PutGuid(Out, VA_ARG(Arguments, const EFI_GUID *), *Next == u'G');
        break;
      case u'r':
        PutStatus(Out, VA_ARG(Arguments, EFI_STATUS));
        break;
      case u'd':
      case u'i': {
        // Without "l" a 32-bit argument is read and sign-extended, so that -1 stays negative in 64
        // bits. The "l" must match the argument the caller passed, or later arguments are read
        // from the wrong place.
        UINT64 Value = Long ? VA_ARG(Arguments, UINT64)
                            : static_cast<UINT64>(static_cast<INT64>(static_cast<INT32>(VA_ARG(Arguments, UINT32))));
        PutNumber(Out, Value, 10, Long, false, Pad, Width);
        break;
      }
      case u'x':
      case u'X': {
        UINT64 Value = Long ? VA_ARG(Arguments, UINT64)
                            : static_cast<UINT64>(static_cast<INT64>(static_cast<INT32>(VA_ARG(Arguments, UINT32))));
        // A 32-bit value with its top bit set was sign-extended above; passing Long as Is64 cuts
        // it back, so 0xFFFFFFFF prints eight digits and not sixteen.
        PutNumber(Out, Value, 16, Long, *Next == u'X', Pad, Width);
        break;
      }
      default:
        // An unknown conversion prints as its own character and takes no
        // argument; the flag, width and "l" before it are dropped.
        Out.Put(*Next);
        break;
    }
  }

  *Out.Next = u'\0';
  return Out.Count;
}

UINTN EFIAPI StrPrintN(CHAR16 *Buffer, UINTN Size, const CHAR16 *Format, ...)
{
  VA_LIST Arguments;
  VA_START(Arguments, Format);
  UINTN Count = StrPrintV(Buffer, Size, Format, Arguments);
  VA_END(Arguments);
  return Count;
}

// Passing 0 lifts the limit, so the caller must supply a buffer large enough for the whole text
// and its NUL.
UINTN EFIAPI StrPrint(CHAR16 *Buffer, const CHAR16 *Format, ...)
{
  VA_LIST Arguments;
  VA_START(Arguments, Format);
  UINTN Count = StrPrintV(Buffer, 0, Format, Arguments);
  VA_END(Arguments);
  return Count;
}
