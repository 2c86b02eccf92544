// The formatter behind every PrintLib entry point: one template over the
// output character width and the format character width.
//
// Output goes through a sink that never writes past the buffer and always
// leaves room for the NUL.  Widths and precisions come from the caller (or
// its arguments), so padding stops as soon as the buffer is full instead of
// counting out a huge width.
#include "PrintCore.h"

#include <Library/BaseMemoryLib.h>

namespace {

// Characters as unsigned code units (CHAR8 may be signed).
inline UINT32 CodeUnit(CHAR8 Char) { return static_cast<UINT8>(Char); }
inline UINT32 CodeUnit(CHAR16 Char) { return Char; }

template <typename OutChar>
class Sink {
 public:
  Sink(OutChar *Buffer, UINTN Capacity) : Buffer(Buffer), Capacity(Capacity) {}

  bool Full() const { return Count + 1 >= Capacity; }

  void Put(UINT32 Char)
  {
    if (Full()) {
      return;
    }
    if (sizeof(OutChar) == 1 && Char > 0xFF) {
      // No 8-bit form.
      Char = '?';
    }
    Buffer[Count++] = static_cast<OutChar>(Char);
  }

  void Repeat(UINT32 Char, UINTN Times)
  {
    for (; Times > 0 && !Full(); Times--) {
      Put(Char);
    }
  }

  UINTN Finish()
  {
    Buffer[Count] = 0;
    return Count;
  }

 private:
  OutChar *Buffer;
  UINTN Capacity;  // characters, NUL included
  UINTN Count = 0;
};

enum : UINT32 {
  LEFT_JUSTIFY = 1 << 0,
  PREFIX_ZERO = 1 << 1,
  PREFIX_SIGN = 1 << 2,
  PREFIX_BLANK = 1 << 3,
  COMMA_TYPE = 1 << 4,
  LONG_TYPE = 1 << 5,
  HAS_PRECISION = 1 << 6,
};

struct Spec {
  UINT32 Flags = 0;
  UINTN Width = 0;
  UINTN Precision = 0;
};

template <typename OutChar>
void PadBefore(Sink<OutChar> &Out, const Spec &S, UINTN Length)
{
  if ((S.Flags & LEFT_JUSTIFY) == 0 && S.Width > Length) {
    Out.Repeat(' ', S.Width - Length);
  }
}

template <typename OutChar>
void PadAfter(Sink<OutChar> &Out, const Spec &S, UINTN Length)
{
  if ((S.Flags & LEFT_JUSTIFY) != 0 && S.Width > Length) {
    Out.Repeat(' ', S.Width - Length);
  }
}

// A string of either width, cut at the precision, padded to the width.
template <typename OutChar, typename ArgChar>
void EmitText(Sink<OutChar> &Out, const ArgChar *Text, const Spec &S)
{
  UINTN Limit = (S.Flags & HAS_PRECISION) ? S.Precision : MAX_UINTN;
  UINTN Length = 0;
  while (Length < Limit && Text[Length] != 0) {
    Length++;
  }
  PadBefore(Out, S, Length);
  for (UINTN Index = 0; Index < Length && !Out.Full(); Index++) {
    Out.Put(CodeUnit(Text[Index]));
  }
  PadAfter(Out, S, Length);
}

// Integers: sign or blank prefix, zeros from the precision or from '0'
// padding, then the digits (with thousands separators for ',').
template <typename OutChar>
void EmitNumber(Sink<OutChar> &Out, Spec S, UINT64 Magnitude, bool Negative, bool Signed, UINT32 Radix,
                bool Upper)
{
  const CHAR8 *DigitSet = Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  CHAR8 Digits[32];
  UINTN Count = 0;
  bool Commas = (S.Flags & COMMA_TYPE) != 0 && Radix == 10;
  // A zero precision prints nothing for the value zero, as in C.
  if (!(Magnitude == 0 && (S.Flags & HAS_PRECISION) && S.Precision == 0)) {
    UINTN Grouped = 0;
    do {
      if (Commas && Grouped == 3) {
        Digits[Count++] = ',';
        Grouped = 0;
      }
      Digits[Count++] = DigitSet[Magnitude % Radix];
      Magnitude /= Radix;
      Grouped++;
    } while (Magnitude != 0);
  }

  CHAR8 Prefix = 0;
  if (Signed) {
    if (Negative) {
      Prefix = '-';
    } else if (S.Flags & PREFIX_SIGN) {
      Prefix = '+';
    } else if (S.Flags & PREFIX_BLANK) {
      Prefix = ' ';
    }
  }
  UINTN PrefixLength = Prefix ? 1 : 0;
  UINTN Zeros = 0;
  if (S.Flags & HAS_PRECISION) {
    Zeros = S.Precision > Count ? S.Precision - Count : 0;
  } else if ((S.Flags & PREFIX_ZERO) && !(S.Flags & LEFT_JUSTIFY) && S.Width > Count + PrefixLength) {
    Zeros = S.Width - Count - PrefixLength;
  }
  UINTN Length = PrefixLength + Zeros + Count;
  PadBefore(Out, S, Length);
  if (Prefix) {
    Out.Put(static_cast<UINT8>(Prefix));
  }
  Out.Repeat('0', Zeros);
  while (Count > 0 && !Out.Full()) {
    Out.Put(static_cast<UINT8>(Digits[--Count]));
  }
  PadAfter(Out, S, Length);
}

// Formats into a small ASCII buffer with the same engine (GUIDs, times,
// unknown status codes), then emits that as a string.
UINTN EFIAPI FormatInto(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, ...);

template <typename OutChar>
void EmitGuid(Sink<OutChar> &Out, const GUID *Guid, const Spec &S)
{
  if (Guid == nullptr) {
    EmitText(Out, "<null guid>", S);
    return;
  }
  GUID Copy;
  // The GUID may sit unaligned inside a packed record.
  CopyMem(&Copy, Guid, sizeof(Copy));
  CHAR8 Text[40];
  FormatInto(Text, sizeof(Text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Copy.Data1, Copy.Data2,
             Copy.Data3, Copy.Data4[0], Copy.Data4[1], Copy.Data4[2], Copy.Data4[3], Copy.Data4[4], Copy.Data4[5],
             Copy.Data4[6], Copy.Data4[7]);
  EmitText(Out, static_cast<const CHAR8 *>(Text), S);
}

template <typename OutChar>
void EmitTime(Sink<OutChar> &Out, const EFI_TIME *Time, const Spec &S)
{
  if (Time == nullptr) {
    EmitText(Out, "<null time>", S);
    return;
  }
  EFI_TIME Copy;
  CopyMem(&Copy, Time, sizeof(Copy));
  CHAR8 Text[40];
  FormatInto(Text, sizeof(Text), "%02d/%02d/%04d  %02d:%02d", Copy.Month, Copy.Day, Copy.Year, Copy.Hour,
             Copy.Minute);
  EmitText(Out, static_cast<const CHAR8 *>(Text), S);
}

template <typename OutChar>
void EmitStatus(Sink<OutChar> &Out, EFI_STATUS Status, const Spec &S)
{
  if (const CHAR8 *Name = PrintLibStatusName(Status)) {
    EmitText(Out, Name, S);
    return;
  }
  CHAR8 Text[24];
  FormatInto(Text, sizeof(Text), "%016lX", Status);
  EmitText(Out, static_cast<const CHAR8 *>(Text), S);
}

bool IsDigit(UINT32 Char) { return Char >= '0' && Char <= '9'; }

template <typename OutChar, typename FormatChar>
UINTN Format(OutChar *Buffer, UINTN BufferSize, const FormatChar *FormatString, VA_LIST &Marker)
{
  UINTN Capacity = BufferSize / sizeof(OutChar);
  if (Buffer == nullptr || Capacity == 0) {
    return 0;
  }
  Sink<OutChar> Out(Buffer, Capacity);
  if (FormatString == nullptr) {
    return Out.Finish();
  }

  for (const FormatChar *F = FormatString; *F != 0 && !Out.Full(); F++) {
    if (CodeUnit(*F) != '%') {
      Out.Put(CodeUnit(*F));
      continue;
    }

    Spec S;
    bool InPrecision = false;
    UINT32 Type = 0;
    for (F++; *F != 0; F++) {
      UINT32 C = CodeUnit(*F);
      if (C == '-') {
        S.Flags |= LEFT_JUSTIFY;
      } else if (C == '+') {
        S.Flags |= PREFIX_SIGN;
      } else if (C == ' ') {
        S.Flags |= PREFIX_BLANK;
      } else if (C == ',') {
        S.Flags |= COMMA_TYPE;
      } else if (C == 'l' || C == 'L') {
        S.Flags |= LONG_TYPE;
      } else if (C == '.') {
        InPrecision = true;
        S.Flags |= HAS_PRECISION;
        S.Precision = 0;
      } else if (C == '*') {
        // Only the low 32 bits are trusted: callers pass int or UINTN.
        UINTN Value = static_cast<UINT32>(VA_ARG(Marker, UINTN));
        if (InPrecision) {
          S.Precision = Value;
        } else {
          S.Width = Value;
        }
      } else if (C == '0' && !InPrecision && S.Width == 0) {
        S.Flags |= PREFIX_ZERO;
      } else if (IsDigit(C)) {
        UINTN &Target = InPrecision ? S.Precision : S.Width;
        UINTN Value = 0;
        for (; IsDigit(CodeUnit(*F)); F++) {
          // Saturate instead of wrapping on an absurd number of digits.
          Value = Value > 100000000 ? Value : Value * 10 + (CodeUnit(*F) - '0');
        }
        Target = Value;
        F--;
      } else {
        Type = C;
        break;
      }
    }
    if (Type == 0) {
      // The format ended inside a conversion.
      break;
    }

    bool Long = (S.Flags & LONG_TYPE) != 0;
    switch (Type) {
      case 'd':
      case 'i': {
        INT64 Value = Long ? VA_ARG(Marker, INT64) : static_cast<INT64>(VA_ARG(Marker, int));
        bool Negative = Value < 0;
        UINT64 Magnitude = Negative ? 0 - static_cast<UINT64>(Value) : static_cast<UINT64>(Value);
        EmitNumber(Out, S, Magnitude, Negative, true, 10, false);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        UINT64 Value = Long ? VA_ARG(Marker, UINT64) : static_cast<UINT64>(VA_ARG(Marker, unsigned int));
        EmitNumber(Out, S, Value, false, false, Type == 'u' ? 10 : 16, Type == 'X');
        break;
      }
      case 'p': {
        Spec Pointer = S;
        Pointer.Flags = (S.Flags & LEFT_JUSTIFY) | HAS_PRECISION;
        Pointer.Precision = 16;
        EmitNumber(Out, Pointer, reinterpret_cast<UINTN>(VA_ARG(Marker, VOID *)), false, false, 16, true);
        break;
      }
      case 'c': {
        CHAR16 Text[2] = {static_cast<CHAR16>(VA_ARG(Marker, unsigned int) & 0xFFFF), 0};
        Spec Char = S;
        Char.Flags &= ~HAS_PRECISION;
        // A NUL character is still one character of output.
        UINTN Length = 1;
        PadBefore(Out, Char, Length);
        Out.Put(Text[0]);
        PadAfter(Out, Char, Length);
        break;
      }
      case 'a': {
        const CHAR8 *Text = VA_ARG(Marker, const CHAR8 *);
        EmitText(Out, Text != nullptr ? Text : "<null string>", S);
        break;
      }
      case 's':
      case 'S': {
        const CHAR16 *Text = VA_ARG(Marker, const CHAR16 *);
        if (Text != nullptr) {
          EmitText(Out, Text, S);
        } else {
          EmitText(Out, "<null string>", S);
        }
        break;
      }
      case 'g':
        EmitGuid(Out, VA_ARG(Marker, const GUID *), S);
        break;
      case 't':
        EmitTime(Out, VA_ARG(Marker, const EFI_TIME *), S);
        break;
      case 'r':
        EmitStatus(Out, VA_ARG(Marker, EFI_STATUS), S);
        break;
      default:
        // '%%' and unknown conversions print the character itself.
        Out.Put(Type);
        break;
    }
  }
  return Out.Finish();
}

UINTN EFIAPI FormatInto(CHAR8 *Buffer, UINTN Size, const CHAR8 *FormatString, ...)
{
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Count = Format(Buffer, Size, FormatString, Marker);
  VA_END(Marker);
  return Count;
}

}  // namespace

namespace PrintLibInternal {

UINTN FormatUnicode(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *FormatString, VA_LIST Marker)
{
  return Format(Buffer, BufferSize, FormatString, Marker);
}
UINTN FormatUnicode(CHAR16 *Buffer, UINTN BufferSize, const CHAR8 *FormatString, VA_LIST Marker)
{
  return Format(Buffer, BufferSize, FormatString, Marker);
}
UINTN FormatAscii(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *FormatString, VA_LIST Marker)
{
  return Format(Buffer, BufferSize, FormatString, Marker);
}
UINTN FormatAscii(CHAR8 *Buffer, UINTN BufferSize, const CHAR16 *FormatString, VA_LIST Marker)
{
  return Format(Buffer, BufferSize, FormatString, Marker);
}

}  // namespace PrintLibInternal
