// 64-bit arithmetic, bit scans, byte swaps, bit fields and checksums.
//
// Shift counts and bit positions outside the operand are caller errors and
// assert: in C++ they would be undefined behaviour, on the processor they
// wrap silently.
#include <Library/BaseLib.h>

namespace {

// Implements the BaseLib integer helpers. The templates in this namespace do the bit field and
// summing work once for each operand width, and the extern "C" functions below are thin wrappers
// that give them fixed-width names. Each field operation goes through FieldMask, which holds the
// range checks. The rest stands alone: shifts, rotates, multiplication, division, bit scans and
// byte swaps. Nothing is shared between calls.
template <typename T>
constexpr UINTN Bits = sizeof(T) * 8;

// Builds ones from StartBit to EndBit inclusive: bits 4 to 6 give (1 << 3) - 1 = 7, shifted to
// 0x70.
template <typename T>
T FieldMask(UINTN StartBit, UINTN EndBit)
{
  ASSERT(EndBit < Bits<T>);
  ASSERT(StartBit <= EndBit);
  // A full 64-bit field is handled apart because 1ULL << 64 is undefined.
  UINT64 Ones = (EndBit - StartBit + 1 >= 64) ? MAX_UINT64 : ((1ULL << (EndBit - StartBit + 1)) - 1);
  return static_cast<T>(Ones << StartBit);
}

// Masks before shifting, so the field ends up at bit 0: 0xAF with bits 4 to 6 gives 0x20 >> 4 = 2.
template <typename T>
T FieldRead(T Operand, UINTN StartBit, UINTN EndBit)
{
  return static_cast<T>((Operand & FieldMask<T>(StartBit, EndBit)) >> StartBit);
}

// Values wider than the field are caller errors.
template <typename T>
bool FitsField(T Value, UINTN StartBit, UINTN EndBit)
{
  // Moves the mask down to bit 0 and looks for value bits beyond it. For bits 4 to 6 the limit is
  // 7, so 8 fails.
  return (Value & ~static_cast<T>(FieldMask<T>(StartBit, EndBit) >> StartBit)) == 0;
}

template <typename T>
T FieldWrite(T Operand, UINTN StartBit, UINTN EndBit, T Value)
{
  ASSERT(FitsField(Value, StartBit, EndBit));
  T Mask = FieldMask<T>(StartBit, EndBit);
  // Clears the field, then inserts the value: 0xFF with 2 in bits 4 to 6 gives 0x8F | 0x20 = 0xAF.
  // The casts return narrow types to T after integer promotion.
  return static_cast<T>((Operand & ~Mask) | (static_cast<T>(Value << StartBit) & Mask));
}

// Can only set bits; field bits that are already one stay one even where OrData has zero.
template <typename T>
T FieldOr(T Operand, UINTN StartBit, UINTN EndBit, T OrData)
{
  ASSERT(FitsField(OrData, StartBit, EndBit));
  T Mask = FieldMask<T>(StartBit, EndBit);
  return static_cast<T>(Operand | (static_cast<T>(OrData << StartBit) & Mask));
}

template <typename T>
T FieldAnd(T Operand, UINTN StartBit, UINTN EndBit, T AndData)
{
  ASSERT(FitsField(AndData, StartBit, EndBit));
  T Mask = FieldMask<T>(StartBit, EndBit);
  // Ones outside the field preserve the rest of Operand. For bits 4 to 6 and AndData 2 the mask is
  // 0x8F | 0x20 = 0xAF, so 0x5A becomes 0x0A.
  return static_cast<T>(Operand & (static_cast<T>(~Mask) | static_cast<T>(AndData << StartBit)));
}

// Length counts bytes, not elements, and must be a multiple of the element size. A length of zero
// returns 0, and then Buffer may be null.
template <typename T>
T Sum(const T *Buffer, UINTN Length)
{
  ASSERT(Buffer != nullptr || Length == 0);
  ASSERT(Length % sizeof(T) == 0);
  T Total = 0;
  for (UINTN Index = 0; Index < Length / sizeof(T); Index++) {
    // The cast drops the carry, so the total wraps at the width of T.
    Total = static_cast<T>(Total + Buffer[Index]);
  }
  return Total;
}

}  // namespace

extern "C" {

UINT64 EFIAPI LShiftU64(UINT64 Operand, UINTN Count)
{
  ASSERT(Count < 64);
  return Operand << Count;
}

UINT64 EFIAPI RShiftU64(UINT64 Operand, UINTN Count)
{
  ASSERT(Count < 64);
  return Operand >> Count;
}

UINT64 EFIAPI ARShiftU64(UINT64 Operand, UINTN Count)
{
  ASSERT(Count < 64);
  // The signed cast makes the shift copy the top bit down: 0x8000000000000000 by 4 gives
  // 0xF800000000000000.
  return static_cast<UINT64>(static_cast<INT64>(Operand) >> Count);
}

UINT32 EFIAPI LRotU32(UINT32 Operand, UINTN Count)
{
  ASSERT(Count < 32);
  // Count 0 returns early because the opposite shift would then be by 32, which is undefined.
  // Example: 0x80000001 rotated by 4 is 0x10 | 0x8 = 0x18.
  return Count == 0 ? Operand : (Operand << Count) | (Operand >> (32 - Count));
}

UINT32 EFIAPI RRotU32(UINT32 Operand, UINTN Count)
{
  ASSERT(Count < 32);
  return Count == 0 ? Operand : (Operand >> Count) | (Operand << (32 - Count));
}

UINT64 EFIAPI LRotU64(UINT64 Operand, UINTN Count)
{
  ASSERT(Count < 64);
  return Count == 0 ? Operand : (Operand << Count) | (Operand >> (64 - Count));
}

UINT64 EFIAPI RRotU64(UINT64 Operand, UINTN Count)
{
  ASSERT(Count < 64);
  return Count == 0 ? Operand : (Operand >> Count) | (Operand << (64 - Count));
}

// A product beyond 64 bits keeps only its low 64 bits.
UINT64 EFIAPI MultU64x32(UINT64 Multiplicand, UINT32 Multiplier) { return Multiplicand * Multiplier; }
UINT64 EFIAPI MultU64x64(UINT64 Multiplicand, UINT64 Multiplier) { return Multiplicand * Multiplier; }
INT64 EFIAPI MultS64x64(INT64 Multiplicand, INT64 Multiplier)
{
  // Multiplying as unsigned gives the same low 64 bits but wraps, where signed overflow would be
  // undefined.
  return static_cast<INT64>(static_cast<UINT64>(Multiplicand) * static_cast<UINT64>(Multiplier));
}

UINT64 EFIAPI DivU64x32(UINT64 Dividend, UINT32 Divisor)
{
  ASSERT(Divisor != 0);
  return Dividend / Divisor;
}

UINT32 EFIAPI ModU64x32(UINT64 Dividend, UINT32 Divisor)
{
  ASSERT(Divisor != 0);
  // The remainder is below a 32-bit divisor, so the narrowing loses nothing.
  return static_cast<UINT32>(Dividend % Divisor);
}

UINT64 EFIAPI DivU64x32Remainder(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder)
{
  ASSERT(Divisor != 0);
  if (Remainder != nullptr) {
    *Remainder = static_cast<UINT32>(Dividend % Divisor);
  }
  return Dividend / Divisor;
}

UINT64 EFIAPI DivU64x64Remainder(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder)
{
  ASSERT(Divisor != 0);
  if (Remainder != nullptr) {
    *Remainder = Dividend % Divisor;
  }
  return Dividend / Divisor;
}

// Division truncates toward zero and the remainder takes the dividend's sign: -7 by 2 gives -3
// with remainder -1.
INT64 EFIAPI DivS64x64Remainder(INT64 Dividend, INT64 Divisor, INT64 *Remainder)
{
  ASSERT(Divisor != 0);
  // The one quotient that does not fit.
  ASSERT(!(Dividend == static_cast<INT64>(MAX_BIT) && Divisor == -1));
  if (Remainder != nullptr) {
    *Remainder = Dividend % Divisor;
  }
  return Dividend / Divisor;
}

// Zero returns -1 and must be tested first, since __builtin_clz(0) is undefined. For 0x50 there
// are 25 leading zeros, so the result is 31 - 25 = 6.
INTN EFIAPI HighBitSet32(UINT32 Operand) { return Operand == 0 ? -1 : 31 - __builtin_clz(Operand); }
INTN EFIAPI HighBitSet64(UINT64 Operand) { return Operand == 0 ? -1 : 63 - __builtin_clzll(Operand); }
INTN EFIAPI LowBitSet32(UINT32 Operand) { return Operand == 0 ? -1 : __builtin_ctz(Operand); }
INTN EFIAPI LowBitSet64(UINT64 Operand) { return Operand == 0 ? -1 : __builtin_ctzll(Operand); }
// Rounds down to a power of two: 0x50 has high bit 6 and gives 0x40. Zero gives 0, which also
// avoids a shift by -1.
UINT32 EFIAPI GetPowerOfTwo32(UINT32 Operand) { return Operand == 0 ? 0 : 1U << HighBitSet32(Operand); }
UINT64 EFIAPI GetPowerOfTwo64(UINT64 Operand) { return Operand == 0 ? 0 : 1ULL << HighBitSet64(Operand); }
UINT16 EFIAPI SwapBytes16(UINT16 Value) { return __builtin_bswap16(Value); }
UINT32 EFIAPI SwapBytes32(UINT32 Value) { return __builtin_bswap32(Value); }
UINT64 EFIAPI SwapBytes64(UINT64 Value) { return __builtin_bswap64(Value); }

// W is pasted into the type and function names, so one expansion yields the five functions of one
// width. In AndThenOr the AND result becomes the operand of the OR, and both data values must fit
// the field.
#define FW_BIT_FIELD_FUNCTIONS(W)                                                                            \
  UINT##W EFIAPI BitFieldRead##W(UINT##W Operand, UINTN StartBit, UINTN EndBit)                              \
  {                                                                                                          \
    return FieldRead<UINT##W>(Operand, StartBit, EndBit);                                                   \
  }                                                                                                          \
  UINT##W EFIAPI BitFieldWrite##W(UINT##W Operand, UINTN StartBit, UINTN EndBit, UINT##W Value)              \
  {                                                                                                          \
    return FieldWrite<UINT##W>(Operand, StartBit, EndBit, Value);                                           \
  }                                                                                                          \
  UINT##W EFIAPI BitFieldOr##W(UINT##W Operand, UINTN StartBit, UINTN EndBit, UINT##W OrData)                \
  {                                                                                                          \
    return FieldOr<UINT##W>(Operand, StartBit, EndBit, OrData);                                             \
  }                                                                                                          \
  UINT##W EFIAPI BitFieldAnd##W(UINT##W Operand, UINTN StartBit, UINTN EndBit, UINT##W AndData)              \
  {                                                                                                          \
    return FieldAnd<UINT##W>(Operand, StartBit, EndBit, AndData);                                           \
  }                                                                                                          \
  UINT##W EFIAPI BitFieldAndThenOr##W(UINT##W Operand, UINTN StartBit, UINTN EndBit, UINT##W AndData,        \
                                      UINT##W OrData)                                                        \
  {                                                                                                          \
    return FieldOr<UINT##W>(FieldAnd<UINT##W>(Operand, StartBit, EndBit, AndData), StartBit, EndBit, OrData); \
  }

FW_BIT_FIELD_FUNCTIONS(8)
FW_BIT_FIELD_FUNCTIONS(16)
FW_BIT_FIELD_FUNCTIONS(32)
FW_BIT_FIELD_FUNCTIONS(64)
#undef FW_BIT_FIELD_FUNCTIONS

UINT8 EFIAPI CalculateSum8(const UINT8 *Buffer, UINTN Length) { return Sum(Buffer, Length); }
UINT8 EFIAPI CalculateCheckSum8(const UINT8 *Buffer, UINTN Length)
{
  // Gives the byte that brings the total to zero: 0x10 and 0x20 sum to 0x30, and 0x100 - 0x30 =
  // 0xD0. A sum of 0 gives 0x100, which the cast turns into 0.
  return static_cast<UINT8>(0x100 - Sum(Buffer, Length));
}
UINT16 EFIAPI CalculateSum16(const UINT16 *Buffer, UINTN Length) { return Sum(Buffer, Length); }
UINT16 EFIAPI CalculateCheckSum16(const UINT16 *Buffer, UINTN Length)
{
  // Length is still in bytes and must be even. Words 0x1234 and 0x0001 sum to 0x1235, giving
  // 0xEDCB.
  return static_cast<UINT16>(0x10000 - Sum(Buffer, Length));
}
UINT32 EFIAPI CalculateSum32(const UINT32 *Buffer, UINTN Length) { return Sum(Buffer, Length); }
// Subtracting from 0U relies on unsigned wrap-around, so a sum of 1 gives 0xFFFFFFFF.
UINT32 EFIAPI CalculateCheckSum32(const UINT32 *Buffer, UINTN Length) { return 0U - Sum(Buffer, Length); }

}  // extern "C"
