// The access forms shared by the PCI configuration libraries (CF8/CFC and
// ECAM).  An Access class supplies the mechanism:
//   static bool Valid(UINTN Address, UINTN Width)  -- address in range and
//                                                     aligned to Width
//   template <typename T> static T Read(UINTN Address)
//   template <typename T> static void Write(UINTN Address, T Value)
//   static constexpr UINTN FunctionSpace           -- bytes of one function
// Refused accesses read all ones (what an absent function answers) and
// write nothing.
#pragma once
#include <Library/BaseLib.h>

namespace PciLibForms {

// Turns one PCI access mechanism into a family of read, write, read-modify-write, bit-field and
// buffer functions. The macros at the end generate the exported functions, which fix the width and
// supply neutral masks, all ones for And and zero for Or, before calling a template here. The
// single-register forms ask Access::Valid about the exact width before touching the device;
// Transfer checks its range once and then calls Access directly. A read-modify-write is two
// separate accesses with no locking here, so callers sharing a register must serialise them.
template <typename Access, typename T>
T Read(UINTN Address)
{
  // The check uses sizeof(T), so the same address can be accepted for a byte and refused for a
  // wider access that is misaligned there.
  if (!Access::Valid(Address, sizeof(T))) {
    // The complement is computed as int for the narrow types, so it is cast back to the register's
    // width.
    return static_cast<T>(~T(0));
  }
  return Access::template Read<T>(Address);
}

// Returns the value passed in, not one read back from the device. A refused write therefore looks
// the same to the caller as a completed one.
template <typename Access, typename T>
T Write(UINTN Address, T Value)
{
  if (Access::Valid(Address, sizeof(T))) {
    Access::template Write<T>(Address, Value);
  }
  return Value;
}

// Clears the bits that are zero in AndData, then sets those in OrData, and returns the value
// written. A register holding 0x12 with AndData 0xF0 and OrData 0x05 ends up as 0x15. The write
// takes place even if the value has not changed.
template <typename Access, typename T>
T AndThenOr(UINTN Address, T AndData, T OrData)
{
  // Checked here although Write checks again, because the read below goes straight to Access and
  // has no check of its own.
  if (!Access::Valid(Address, sizeof(T))) {
    return static_cast<T>(~T(0));
  }
  return Write<Access, T>(Address, static_cast<T>((Access::template Read<T>(Address) & AndData) | OrData));
}

// Applies the masks to one field and writes the whole register, with the bits outside the field as
// they were read. AndData and OrData are given relative to the field, with bit 0 standing for
// StartBit. Writing a field is the case AndData 0: bits 4 to 7 of 0xA5 with OrData 3 give 0x35.
template <typename Access, typename T>
T BitFieldAndThenOr(UINTN Address, UINTN StartBit, UINTN EndBit, T AndData, T OrData)
{
  if (!Access::Valid(Address, sizeof(T))) {
    return static_cast<T>(~T(0));
  }
  // Bit positions are only checked for an accepted address; a refused one has already returned all
  // ones.
  ASSERT(EndBit < sizeof(T) * 8 && StartBit <= EndBit);
  UINT64 Value = Access::template Read<T>(Address);
  // The And forms pass all ones: only the field's width of them counts.
  UINT64 Width = (EndBit - StartBit + 1 >= 64) ? MAX_UINT64 : ((1ULL << (EndBit - StartBit + 1)) - 1);
  // The 64-bit helper serves all widths. For bits 4 to 7 Width is 0xF, so an all-ones mask of 0xFF
  // is passed as 0xF. A field of 64 bits gets its mask separately above, since shifting a 64-bit
  // value by 64 is undefined.
  Value = BitFieldAndThenOr64(Value, StartBit, EndBit, AndData & Width, OrData);
  return Write<Access, T>(Address, static_cast<T>(Value));
}

// Reads the full register and extracts the field, shifted down to bit 0. A refused address yields
// a field of all ones, so bits 4 to 7 read as 0xF.
template <typename Access, typename T>
T BitFieldRead(UINTN Address, UINTN StartBit, UINTN EndBit)
{
  ASSERT(EndBit < sizeof(T) * 8);
  return static_cast<T>(BitFieldRead64(Read<Access, T>(Address), StartBit, EndBit));
}

// Copies Size bytes between a function's configuration space and Buffer,
// in the widest aligned accesses.  A range beyond the function is refused
// whole (returns 0).
template <typename Access, bool ToDevice>
UINTN Transfer(UINTN StartAddress, UINTN Size, UINT8 *Buffer)
{
  // The mask gives the offset within the function only if FunctionSpace is a power of two, which
  // every Access class must keep to.
  UINTN Offset = StartAddress & (Access::FunctionSpace - 1);
  if (Size == 0) {
    return 0;
  }
  // Subtracting keeps the range test from wrapping for a huge Size, as Offset + Size could. With a
  // FunctionSpace of 256, an offset of 0xFE leaves 2 bytes, so Size 3 is refused before anything
  // moves.
  if (Buffer == nullptr || Size > Access::FunctionSpace - Offset || !Access::Valid(StartAddress, 1)) {
    return 0;
  }
  UINTN Done = 0;
  while (Done < Size) {
    UINTN Address = StartAddress + Done;
    UINTN Left = Size - Done;
    // The width is chosen anew at each step from the device address and the bytes left, so every
    // access is naturally aligned. Eight bytes from offset 1 go as a byte at 1, a word at 2, a
    // doubleword at 4 and a byte at 8.
    if ((Address & 3) == 0 && Left >= 4) {
      if (ToDevice) {
        // Only the device address is aligned; Buffer + Done may be at any byte, so the buffer side
        // goes through the unaligned helpers.
        Access::template Write<UINT32>(Address, ReadUnaligned32(reinterpret_cast<UINT32 *>(Buffer + Done)));
      } else {
        WriteUnaligned32(reinterpret_cast<UINT32 *>(Buffer + Done), Access::template Read<UINT32>(Address));
      }
      Done += 4;
    } else if ((Address & 1) == 0 && Left >= 2) {
      // Reached at an even address that is not a multiple of 4, or when only 2 or 3 bytes are
      // left.
      if (ToDevice) {
        Access::template Write<UINT16>(Address, ReadUnaligned16(reinterpret_cast<UINT16 *>(Buffer + Done)));
      } else {
        WriteUnaligned16(reinterpret_cast<UINT16 *>(Buffer + Done), Access::template Read<UINT16>(Address));
      }
      Done += 2;
    } else {
      // Covers an odd address or a single last byte, so each pass moves at least one byte and the
      // loop ends.
      if (ToDevice) {
        Access::template Write<UINT8>(Address, Buffer[Done]);
      } else {
        Buffer[Done] = Access::template Read<UINT8>(Address);
      }
      Done += 1;
    }
  }
  // The result is either the full Size or 0, never a partial count; a Size of 0 also gives 0, just
  // like a refusal.
  return Size;
}

}  // namespace PciLibForms

// The exported functions of one library for one width.
#define PCI_LIB_DEFINE_FORMS(Prefix, Access, W)                                                                \
  UINT##W EFIAPI Prefix##Read##W(UINTN Address) { return PciLibForms::Read<Access, UINT##W>(Address); }        \
  UINT##W EFIAPI Prefix##Write##W(UINTN Address, UINT##W Value)                                                \
  {                                                                                                            \
    return PciLibForms::Write<Access, UINT##W>(Address, Value);                                                \
  }                                                                                                            \
  UINT##W EFIAPI Prefix##Or##W(UINTN Address, UINT##W OrData)                                                  \
  {                                                                                                            \
    return PciLibForms::AndThenOr<Access, UINT##W>(Address, static_cast<UINT##W>(~UINT##W(0)), OrData);        \
  }                                                                                                            \
  UINT##W EFIAPI Prefix##And##W(UINTN Address, UINT##W AndData)                                                \
  {                                                                                                            \
    return PciLibForms::AndThenOr<Access, UINT##W>(Address, AndData, 0);                                       \
  }                                                                                                            \
  UINT##W EFIAPI Prefix##AndThenOr##W(UINTN Address, UINT##W AndData, UINT##W OrData)                          \
  {                                                                                                            \
    return PciLibForms::AndThenOr<Access, UINT##W>(Address, AndData, OrData);                                  \
  }                                                                                                            \
  UINT##W EFIAPI Prefix##BitFieldRead##W(UINTN Address, UINTN StartBit, UINTN EndBit)                          \
  {                                                                                                            \
    return PciLibForms::BitFieldRead<Access, UINT##W>(Address, StartBit, EndBit);                              \
  }                                                                                                            \
  UINT##W EFIAPI Prefix##BitFieldWrite##W(UINTN Address, UINTN StartBit, UINTN EndBit, UINT##W Value)          \
  {                                                                                                            \
    return PciLibForms::BitFieldAndThenOr<Access, UINT##W>(Address, StartBit, EndBit, 0, Value);               \
  }                                                                                                            \
  UINT##W EFIAPI Prefix##BitFieldOr##W(UINTN Address, UINTN StartBit, UINTN EndBit, UINT##W OrData)            \
  {                                                                                                            \
    return PciLibForms::BitFieldAndThenOr<Access, UINT##W>(Address, StartBit, EndBit,                          \
                                                           static_cast<UINT##W>(~UINT##W(0)), OrData);         \
  }                                                                                                            \
  UINT##W EFIAPI Prefix##BitFieldAnd##W(UINTN Address, UINTN StartBit, UINTN EndBit, UINT##W AndData)          \
  {                                                                                                            \
    return PciLibForms::BitFieldAndThenOr<Access, UINT##W>(Address, StartBit, EndBit, AndData, 0);             \
  }                                                                                                            \
  UINT##W EFIAPI Prefix##BitFieldAndThenOr##W(UINTN Address, UINTN StartBit, UINTN EndBit, UINT##W AndData,    \
                                              UINT##W OrData)                                                  \
  {                                                                                                            \
    return PciLibForms::BitFieldAndThenOr<Access, UINT##W>(Address, StartBit, EndBit, AndData, OrData);        \
  }

// The buffer transfers of one library.
#define PCI_LIB_DEFINE_BUFFERS(Prefix, Access)                                                    \
  UINTN EFIAPI Prefix##ReadBuffer(UINTN StartAddress, UINTN Size, VOID *Buffer)                   \
  {                                                                                               \
    return PciLibForms::Transfer<Access, false>(StartAddress, Size, static_cast<UINT8 *>(Buffer)); \
  }                                                                                               \
  UINTN EFIAPI Prefix##WriteBuffer(UINTN StartAddress, UINTN Size, VOID *Buffer)                  \
  {                                                                                               \
    return PciLibForms::Transfer<Access, true>(StartAddress, Size, static_cast<UINT8 *>(Buffer));  \
  }
