// String functions for UCS-2 and ASCII text.  Both character widths share one
// template each; the exported functions only pick the width.
//
// The safe copy and concatenation functions check every constraint before
// writing anything: on failure the destination is left as it was.
#include <Library/BaseLib.h>

namespace {

// Measures, compares, searches, copies and parses NUL-terminated strings without keeping any state
// between calls. Every plain copy and concatenation ends in Append; concatenation first measures
// the destination to learn where to start. Number parsing runs through Convert, and its two
// wrappers either drop the status or narrow the value. Copies between widths go through Widen,
// which needs its own size arithmetic. The length, compare, search and loose parsing forms without
// a bound or status ASSERT on a null pointer, while the copying and status-returning parsing forms
// report it as an error.
template <typename Char>
constexpr UINTN MaxLength()
{
  return sizeof(Char) == 1 ? MAX_ASCII_STRING_LENGTH : MAX_UNICODE_STRING_LENGTH;
}

// Counts characters, not bytes, and leaves the NUL out. There is no bound, so the caller must
// guarantee a terminator; LengthBounded is the form for buffers that may lack one.
template <typename Char>
UINTN Length(const Char *String)
{
  ASSERT(String != nullptr);
  UINTN Count = 0;
  while (String[Count] != 0) {
    Count++;
  }
  return Count;
}

// Length bounded by MaxSize characters; MaxSize when no NUL is found in them.
template <typename Char>
UINTN LengthBounded(const Char *String, UINTN MaxSize)
{
  if (String == nullptr || MaxSize == 0) {
    return 0;
  }
  UINTN Count = 0;
  // The count is tested before the character is read, so String[MaxSize] is never touched.
  while (Count < MaxSize && String[Count] != 0) {
    Count++;
  }
  return Count;
}

// Returns the difference of the first unequal pair, so only the sign and zero carry meaning for
// ordering. Limit counts characters; with Limit 0 the result is 0, though both pointers must still
// be non-null.
template <typename Char>
INTN Compare(const Char *First, const Char *Second, UINTN Limit)
{
  ASSERT(First != nullptr && Second != nullptr);
  for (UINTN Index = 0; Index < Limit; Index++) {
    // The test for NUL only matters when both characters are equal: both strings then end here and
    // the difference is 0. Without it the loop would run on past both terminators.
    if (First[Index] != Second[Index] || First[Index] == 0) {
      return static_cast<INTN>(First[Index]) - static_cast<INTN>(Second[Index]);
    }
  }
  return 0;
}

// Tries each start position in turn and returns a pointer into String itself, not a copy.
// Searching "aaab" for "aab" fails at position 0 on the third character, then matches at position
// 1.
template <typename Char>
Char *Find(const Char *String, const Char *Search)
{
  ASSERT(String != nullptr && Search != nullptr);
  // An empty Search matches at the start. This has to be settled before the loop, which would
  // never run for an empty String and would give nullptr instead.
  if (*Search == 0) {
    return const_cast<Char *>(String);
  }
  for (; *String != 0; String++) {
    UINTN Index = 0;
    // String needs no end test of its own: Search[Index] is nonzero here, so the NUL of String is
    // a mismatch and stops the loop.
    while (Search[Index] != 0 && String[Index] == Search[Index]) {
      Index++;
    }
    if (Search[Index] == 0) {
      return const_cast<Char *>(String);
    }
  }
  return nullptr;
}

// Two character ranges overlap.
template <typename Char>
bool Overlaps(const Char *A, UINTN ACount, const Char *B, UINTN BCount)
{
  // The ranges are half open and compared as byte addresses, so two buffers that merely touch do
  // not overlap.
  auto AStart = reinterpret_cast<UINTN>(A);
  auto BStart = reinterpret_cast<UINTN>(B);
  return AStart < BStart + BCount * sizeof(Char) && BStart < AStart + ACount * sizeof(Char);
}

// Copies at most Limit characters of Source to Destination + Offset, where
// Offset characters of the destination are already in use.
template <typename Char>
RETURN_STATUS Append(Char *Destination, UINTN DestMax, UINTN Offset, const Char *Source, UINTN Limit)
{
  if (Destination == nullptr || Source == nullptr || DestMax == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // The maximum length leaves out the terminator, hence the + 1 for a buffer size that includes
  // it.
  if (DestMax > MaxLength<Char>() + 1) {
    return EFI_INVALID_PARAMETER;
  }
  if (Offset >= DestMax) {
    // The destination holds no terminator within DestMax.
    return EFI_BAD_BUFFER_SIZE;
  }
  // Looking further than DestMax characters is pointless, since a source that long cannot fit
  // anyway. This also bounds the scan when Limit is MAX_UINTN, as the forms without a length pass
  // it.
  UINTN SourceLength = LengthBounded(Source, Limit < DestMax ? Limit : DestMax);
  // From here on Limit is the exact number of characters to copy, at most DestMax, so Limit + 1
  // below cannot wrap.
  if (Limit > SourceLength) {
    Limit = SourceLength;
  }
  // Equality is refused too, because the NUL needs a place. With DestMax 8 and Offset 5 there are
  // 3 characters of room: 2 fit with the terminator, 3 do not. The text is never cut short to fit;
  // only the caller's Limit shortens it.
  if (DestMax - Offset <= Limit) {
    return EFI_BUFFER_TOO_SMALL;
  }
  // The whole destination is tested, not just the part to be written, so appending a string to
  // itself is refused. The source range counts one character beyond those copied.
  if (Overlaps(Destination, DestMax, Source, Limit + 1)) {
    return EFI_ACCESS_DENIED;
  }
  for (UINTN Index = 0; Index < Limit; Index++) {
    Destination[Offset + Index] = Source[Index];
  }
  Destination[Offset + Limit] = 0;
  return EFI_SUCCESS;
}

// Finds the end of the existing text and appends there. If no NUL lies within DestMax, the bounded
// length equals DestMax and Append answers EFI_BAD_BUFFER_SIZE.
template <typename Char>
RETURN_STATUS Concatenate(Char *Destination, UINTN DestMax, const Char *Source, UINTN Limit)
{
  if (Destination == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return Append(Destination, DestMax, LengthBounded(Destination, DestMax), Source, Limit);
}

// Changes only the letters a to z; accented and other characters pass through unchanged.
template <typename Char>
Char ToUpper(Char C)
{
  return (C >= 'a' && C <= 'z') ? static_cast<Char>(C - ('a' - 'A')) : C;
}

// Gives -1 for anything that is not a digit in this radix, including the NUL, which is what ends
// the loops in Convert. For radix 16, 'f' becomes 'F' - 'A' + 10 = 15.
template <typename Char>
int DigitValue(Char C, UINTN Radix)
{
  int Value;
  if (C >= '0' && C <= '9') {
    Value = C - '0';
  } else if (Radix == 16 && ToUpper(C) >= 'A' && ToUpper(C) <= 'F') {
    Value = ToUpper(C) - 'A' + 10;
  } else {
    return -1;
  }
  return Value;
}

// Leading blanks and zeros are skipped; for hex an "x" or "X" after a leading
// zero is skipped as well.  A value that does not fit saturates at
// MAX_UINT64 and reports RETURN_UNSUPPORTED.
template <typename Char>
RETURN_STATUS Convert(const Char *String, Char **EndPointer, UINT64 *Data, UINTN Radix)
{
  // On this error neither Data nor EndPointer is written. EndPointer itself is optional.
  if (String == nullptr || Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  while (*String == ' ' || *String == '\t') {
    String++;
  }
  bool SawZero = false;
  while (*String == '0') {
    String++;
    SawZero = true;
  }
  // The zero is required: "0x1F" gives 31, while "x1F" gives 0 with the end pointer left on the
  // "x".
  if (Radix == 16 && SawZero && ToUpper(*String) == 'X') {
    String++;
  }
  UINT64 Value = 0;
  RETURN_STATUS Status = EFI_SUCCESS;
  for (int Digit; (Digit = DigitValue(*String, Radix)) >= 0; String++) {
    // Tests before multiplying, so the arithmetic cannot wrap. In decimal, with Value
    // 1844674407370955161, a next digit of 5 gives exactly MAX_UINT64 and passes; a 6 lowers the
    // quotient to 1844674407370955160 and saturates.
    if (Value > (MAX_UINT64 - static_cast<UINT64>(Digit)) / Radix) {
      Value = MAX_UINT64;
      Status = EFI_UNSUPPORTED;
      // Consume the rest of the number so the end pointer is past it.
      while (DigitValue(*String, Radix) >= 0) {
        String++;
      }
      // Leaving the outer loop here skips its String++, so String stays on the first character
      // after the number.
      break;
    }
    Value = Value * Radix + static_cast<UINT64>(Digit);
  }
  if (EndPointer != nullptr) {
    *EndPointer = const_cast<Char *>(String);
  }
  *Data = Value;
  return Status;
}

// Drops the status, so callers see an overflow only as MAX_UINT64 and text without digits as 0.
template <typename Char>
UINT64 ConvertLoose(const Char *String, UINTN Radix)
{
  ASSERT(String != nullptr);
  UINT64 Value = 0;
  // The cast is needed for template deduction: a bare nullptr would not let the compiler match the
  // Char ** parameter.
  Convert(String, static_cast<Char **>(nullptr), &Value, Radix);
  return Value;
}

// Parses into a 64-bit value and then stores it as UINTN. Unlike Convert, it writes Data even when
// String is null, and the value is then 0.
template <typename Char>
RETURN_STATUS ConvertN(const Char *String, Char **EndPointer, UINTN *Data, UINTN Radix)
{
  if (Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Value = 0;
  RETURN_STATUS Status = Convert(String, EndPointer, &Value, Radix);
  *Data = static_cast<UINTN>(Value);
  return Status;
}

// Copies a string into a destination of another character width.  Map
// gives the destination character for each source character.
template <typename To, typename From, typename MapFn>
RETURN_STATUS Widen(const From *Source, To *Destination, UINTN DestMax, MapFn Map)
{
  if (Source == nullptr || Destination == nullptr || DestMax == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (DestMax > MaxLength<To>() + 1) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN SourceLength = LengthBounded(Source, DestMax);
  // A source without a NUL in its first DestMax characters comes back as DestMax and is refused
  // here, so the loop below always leaves room for the terminator.
  if (SourceLength >= DestMax) {
    return EFI_BUFFER_TOO_SMALL;
  }
  auto DestStart = reinterpret_cast<UINTN>(Destination);
  auto SourceStart = reinterpret_cast<UINTN>(Source);
  // Overlaps takes one character type for both sides, so the byte ranges are worked out here. Ten
  // CHAR8 characters and their NUL span 11 bytes, while a CHAR16 destination of 20 spans 40.
  if (DestStart < SourceStart + (SourceLength + 1) * sizeof(From) &&
      SourceStart < DestStart + DestMax * sizeof(To)) {
    return EFI_ACCESS_DENIED;
  }
  for (UINTN Index = 0; Index < SourceLength; Index++) {
    Destination[Index] = Map(Source[Index]);
  }
  Destination[SourceLength] = 0;
  return EFI_SUCCESS;
}

}  // namespace

extern "C" {

UINTN EFIAPI StrLen(const CHAR16 *String) { return Length(String); }
// The size is in bytes and includes the terminator: "abc" gives 8.
UINTN EFIAPI StrSize(const CHAR16 *String) { return (Length(String) + 1) * sizeof(CHAR16); }
UINTN EFIAPI StrnLenS(const CHAR16 *String, UINTN MaxSize) { return LengthBounded(String, MaxSize); }
UINTN EFIAPI StrnSizeS(const CHAR16 *String, UINTN MaxSize)
{
  // A null string gives 0, but a string with no NUL in MaxSize characters still counts one more:
  // MaxSize 4 then gives 10 bytes.
  return String == nullptr ? 0 : (LengthBounded(String, MaxSize) + 1) * sizeof(CHAR16);
}
INTN EFIAPI StrCmp(const CHAR16 *FirstString, const CHAR16 *SecondString)
{
  return Compare(FirstString, SecondString, MAX_UINTN);
}
INTN EFIAPI StrnCmp(const CHAR16 *FirstString, const CHAR16 *SecondString, UINTN Length)
{
  return Compare(FirstString, SecondString, Length);
}
CHAR16 *EFIAPI StrStr(const CHAR16 *String, const CHAR16 *SearchString) { return Find(String, SearchString); }
RETURN_STATUS EFIAPI StrCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source)
{
  return Append(Destination, DestMax, 0, Source, MAX_UINTN);
}
RETURN_STATUS EFIAPI StrnCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length)
{
  return Append(Destination, DestMax, 0, Source, Length);
}
RETURN_STATUS EFIAPI StrCatS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source)
{
  return Concatenate(Destination, DestMax, Source, MAX_UINTN);
}
RETURN_STATUS EFIAPI StrnCatS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length)
{
  return Concatenate(Destination, DestMax, Source, Length);
}
UINTN EFIAPI StrDecimalToUintn(const CHAR16 *String) { return ConvertLoose(String, 10); }
UINT64 EFIAPI StrDecimalToUint64(const CHAR16 *String) { return ConvertLoose(String, 10); }
UINTN EFIAPI StrHexToUintn(const CHAR16 *String) { return ConvertLoose(String, 16); }
UINT64 EFIAPI StrHexToUint64(const CHAR16 *String) { return ConvertLoose(String, 16); }
RETURN_STATUS EFIAPI StrDecimalToUintnS(const CHAR16 *String, CHAR16 **EndPointer, UINTN *Data)
{
  return ConvertN(String, EndPointer, Data, 10);
}
RETURN_STATUS EFIAPI StrHexToUintnS(const CHAR16 *String, CHAR16 **EndPointer, UINTN *Data)
{
  return ConvertN(String, EndPointer, Data, 16);
}
RETURN_STATUS EFIAPI StrDecimalToUint64S(const CHAR16 *String, CHAR16 **EndPointer, UINT64 *Data)
{
  return Convert(String, EndPointer, Data, 10);
}
RETURN_STATUS EFIAPI StrHexToUint64S(const CHAR16 *String, CHAR16 **EndPointer, UINT64 *Data)
{
  return Convert(String, EndPointer, Data, 16);
}
CHAR16 EFIAPI CharToUpper(CHAR16 Char) { return ToUpper(Char); }

UINTN EFIAPI AsciiStrLen(const CHAR8 *String) { return Length(String); }
UINTN EFIAPI AsciiStrSize(const CHAR8 *String) { return Length(String) + 1; }
UINTN EFIAPI AsciiStrnLenS(const CHAR8 *String, UINTN MaxSize) { return LengthBounded(String, MaxSize); }
UINTN EFIAPI AsciiStrnSizeS(const CHAR8 *String, UINTN MaxSize)
{
  return String == nullptr ? 0 : LengthBounded(String, MaxSize) + 1;
}
INTN EFIAPI AsciiStrCmp(const CHAR8 *FirstString, const CHAR8 *SecondString)
{
  // Comparing as UINT8 makes bytes from 0x80 up sort after the ASCII letters even where CHAR8 is
  // signed.
  return Compare(reinterpret_cast<const UINT8 *>(FirstString), reinterpret_cast<const UINT8 *>(SecondString),
                 MAX_UINTN);
}
INTN EFIAPI AsciiStrnCmp(const CHAR8 *FirstString, const CHAR8 *SecondString, UINTN Length)
{
  return Compare(reinterpret_cast<const UINT8 *>(FirstString), reinterpret_cast<const UINT8 *>(SecondString),
                 Length);
}
CHAR8 *EFIAPI AsciiStrStr(const CHAR8 *String, const CHAR8 *SearchString) { return Find(String, SearchString); }
RETURN_STATUS EFIAPI AsciiStrCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source)
{
  return Append(Destination, DestMax, 0, Source, MAX_UINTN);
}
RETURN_STATUS EFIAPI AsciiStrnCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source, UINTN Length)
{
  return Append(Destination, DestMax, 0, Source, Length);
}
RETURN_STATUS EFIAPI AsciiStrCatS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source)
{
  return Concatenate(Destination, DestMax, Source, MAX_UINTN);
}
RETURN_STATUS EFIAPI AsciiStrnCatS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source, UINTN Length)
{
  return Concatenate(Destination, DestMax, Source, Length);
}
UINTN EFIAPI AsciiStrDecimalToUintn(const CHAR8 *String) { return ConvertLoose(String, 10); }
UINT64 EFIAPI AsciiStrDecimalToUint64(const CHAR8 *String) { return ConvertLoose(String, 10); }
UINTN EFIAPI AsciiStrHexToUintn(const CHAR8 *String) { return ConvertLoose(String, 16); }
UINT64 EFIAPI AsciiStrHexToUint64(const CHAR8 *String) { return ConvertLoose(String, 16); }
RETURN_STATUS EFIAPI AsciiStrDecimalToUintnS(const CHAR8 *String, CHAR8 **EndPointer, UINTN *Data)
{
  return ConvertN(String, EndPointer, Data, 10);
}
RETURN_STATUS EFIAPI AsciiStrHexToUintnS(const CHAR8 *String, CHAR8 **EndPointer, UINTN *Data)
{
  return ConvertN(String, EndPointer, Data, 16);
}
RETURN_STATUS EFIAPI AsciiStrDecimalToUint64S(const CHAR8 *String, CHAR8 **EndPointer, UINT64 *Data)
{
  return Convert(String, EndPointer, Data, 10);
}
RETURN_STATUS EFIAPI AsciiStrHexToUint64S(const CHAR8 *String, CHAR8 **EndPointer, UINT64 *Data)
{
  return Convert(String, EndPointer, Data, 16);
}
CHAR8 EFIAPI AsciiCharToUpper(CHAR8 Char) { return ToUpper(Char); }

RETURN_STATUS EFIAPI AsciiStrToUnicodeStrS(const CHAR8 *Source, CHAR16 *Destination, UINTN DestMax)
{
  // Going through UINT8 prevents sign extension: byte 0xE9 becomes 0x00E9 and not 0xFFE9.
  return Widen(Source, Destination, DestMax, [](CHAR8 C) { return static_cast<CHAR16>(static_cast<UINT8>(C)); });
}

RETURN_STATUS EFIAPI UnicodeStrToAsciiStrS(const CHAR16 *Source, CHAR8 *Destination, UINTN DestMax)
{
  // Characters up to 0xFF keep their low byte, so the output may hold bytes above 0x7F. Larger
  // ones become '?', and the status does not report the replacement.
  return Widen(Source, Destination, DestMax,
               [](CHAR16 C) { return C > 0xFF ? '?' : static_cast<CHAR8>(C); });
}

}  // extern "C"
