// Port and memory-mapped register access.  Each width's functions are
// generated from one template so that every form does exactly one read
// and/or one write of the register.
#include <Library/IoLib.h>
#include <Library/BaseLib.h>
#include <Hw/HwInterface.h>

namespace {

// The two buses as one interface: Read and Write of a T at an address.
struct IoBus {
  template <typename T>
  static T Read(UINTN Port)
  {
    // The mask works because widths are powers of two: for a 4-byte read, port 0x3F6 & 3 = 2
    // fails, while 0x3F4 passes.
    ASSERT((Port & (sizeof(T) - 1)) == 0);
    // Checked before the cast below, which would otherwise turn 0x10080 into port 0x80 without
    // notice.
    ASSERT(Port <= MAX_UINT16);
    return static_cast<T>(HwIoRead(static_cast<UINT16>(Port), sizeof(T)));
  }
  template <typename T>
  static void Write(UINTN Port, T Value)
  {
    ASSERT((Port & (sizeof(T) - 1)) == 0);
    ASSERT(Port <= MAX_UINT16);
    // The value is passed as 32 bits, so this bus serves widths up to UINT32 only.
    HwIoWrite(static_cast<UINT16>(Port), sizeof(T), static_cast<UINT32>(Value));
  }
};

// Has the same shape as IoBus, so the templates below can take either one. Addresses use the full
// UINTN range and values may be 64 bits wide, so only alignment is checked.
struct MmioBus {
  template <typename T>
  static T Read(UINTN Address)
  {
    ASSERT((Address & (sizeof(T) - 1)) == 0);
    return static_cast<T>(HwMmioRead(Address, sizeof(T)));
  }
  template <typename T>
  static void Write(UINTN Address, T Value)
  {
    ASSERT((Address & (sizeof(T) - 1)) == 0);
    HwMmioWrite(Address, sizeof(T), Value);
  }
};

// Returns the value handed in and does not read the register back. A read-back would be a second
// access, and a device register may answer with something else or react to being read.
template <typename Bus, typename T>
T WriteThrough(UINTN Address, T Value)
{
  Bus::template Write<T>(Address, Value);
  return Value;
}

// Clears first, then sets, so a bit in OrData ends up set even if AndData clears it. A register
// holding 0xF3 with AndData 0x0F and OrData 0x20 gets 0x03 | 0x20 = 0x23. The read and the write
// are two bus accesses, so the update is not atomic. The cast is needed because 8- and 16-bit
// operands are promoted to int.
template <typename Bus, typename T>
T AndThenOr(UINTN Address, T AndData, T OrData)
{
  return WriteThrough<Bus, T>(Address, static_cast<T>((Bus::template Read<T>(Address) & AndData) | OrData));
}

// Bit-field helpers of BaseLib by width.
template <typename T> struct Field;
// Token pasting binds each width to its BaseLib functions, letting templates pick them by type. S
// and E are inclusive bit positions: writing 2 to bits 4 to 6 of 0xFF clears them to give 0x8F,
// then sets 0x20, giving 0xAF. These work on values only and never touch a register.
#define IO_LIB_FIELD(W)                                                                          \
  template <> struct Field<UINT##W> {                                                            \
    static UINT##W Read(UINT##W V, UINTN S, UINTN E) { return BitFieldRead##W(V, S, E); }       \
    static UINT##W Write(UINT##W V, UINTN S, UINTN E, UINT##W D) { return BitFieldWrite##W(V, S, E, D); } \
    static UINT##W Or(UINT##W V, UINTN S, UINTN E, UINT##W D) { return BitFieldOr##W(V, S, E, D); }       \
    static UINT##W And(UINT##W V, UINTN S, UINTN E, UINT##W D) { return BitFieldAnd##W(V, S, E, D); }     \
    static UINT##W AndThenOr(UINT##W V, UINTN S, UINTN E, UINT##W A, UINT##W O)                  \
    {                                                                                            \
      return BitFieldAndThenOr##W(V, S, E, A, O);                                                \
    }                                                                                            \
  };
// The primary template has no body, so using a width not listed here fails to compile. The 64-bit
// one serves the MMIO forms alone.
IO_LIB_FIELD(8)
IO_LIB_FIELD(16)
IO_LIB_FIELD(32)
IO_LIB_FIELD(64)
#undef IO_LIB_FIELD

template <typename T>
void ReadFifo(UINTN Port, UINTN Count, VOID *Buffer)
{
  // Count is in items of T, not bytes, so Buffer must hold Count * sizeof(T) bytes. It may be null
  // only when nothing is transferred.
  ASSERT(Buffer != nullptr || Count == 0);
  auto *Byte = static_cast<UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Count; Index++) {
    // The port stays the same on each turn, since the device supplies the next item at each read.
    // The value is held in a local because reading again for each byte would consume further
    // items.
    T Value = IoBus::Read<T>(Port);
    // The buffer need not be aligned to the width.
    for (UINTN B = 0; B < sizeof(T); B++) {
      // The low byte is stored first: a 16-bit read of 0x1234 stores 0x34, then 0x12.
      Byte[Index * sizeof(T) + B] = static_cast<UINT8>(Value >> (8 * B));
    }
  }
}

// Mirror of ReadFifo: gathers each item from bytes, low byte first, so data read with one and
// written with the other keeps its byte order.
template <typename T>
void WriteFifo(UINTN Port, UINTN Count, const VOID *Buffer)
{
  ASSERT(Buffer != nullptr || Count == 0);
  const auto *Byte = static_cast<const UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Count; Index++) {
    T Value = 0;
    for (UINTN B = 0; B < sizeof(T); B++) {
      // The byte is widened to T before the shift; for 32-bit items this keeps the arithmetic
      // unsigned when a top byte of 0x80 or more moves up by 24.
      Value = static_cast<T>(Value | (static_cast<T>(Byte[Index * sizeof(T) + B]) << (8 * B)));
    }
    // Written once per item, after all its bytes are gathered, because each write to the port
    // hands the device one item.
    IoBus::Write<T>(Port, Value);
  }
}

// Length is in bytes here, and the address moves on with each item, unlike in the FIFO functions.
// Length 16 with UINT32 makes four reads, at offsets 0, 4, 8 and 12.
template <typename T>
T *ReadBuffer(UINTN StartAddress, UINTN Length, T *Buffer)
{
  ASSERT(Buffer != nullptr || Length == 0);
  // The division in the loop rounds down, so a Length of 10 with UINT32 would leave the last 2
  // bytes untransferred.
  ASSERT((Length & (sizeof(T) - 1)) == 0);
  // Buffer is accessed as whole T items, so it must be aligned, which the FIFO functions do not
  // ask for. StartAddress is checked by the bus on each access.
  ASSERT((reinterpret_cast<UINTN>(Buffer) & (sizeof(T) - 1)) == 0);
  for (UINTN Index = 0; Index < Length / sizeof(T); Index++) {
    Buffer[Index] = MmioBus::Read<T>(StartAddress + Index * sizeof(T));
  }
  return Buffer;
}

// Follows the same length and alignment rules as ReadBuffer, with the items written in rising
// address order.
template <typename T>
T *WriteBuffer(UINTN StartAddress, UINTN Length, const T *Buffer)
{
  ASSERT(Buffer != nullptr || Length == 0);
  ASSERT((Length & (sizeof(T) - 1)) == 0);
  ASSERT((reinterpret_cast<UINTN>(Buffer) & (sizeof(T) - 1)) == 0);
  for (UINTN Index = 0; Index < Length / sizeof(T); Index++) {
    MmioBus::Write<T>(StartAddress + Index * sizeof(T), Buffer[Index]);
  }
  // The const is dropped only to fit the return type; the buffer itself is not modified here.
  return const_cast<T *>(Buffer);
}

}  // namespace

// Generates the ten public functions for one bus and width. Or passes an all-ones AND mask and And
// passes zero as OrData, so both reduce to AndThenOr. The mask is cast back because ~ promotes
// narrow types to int. The modifying forms return the value written, while BitFieldRead returns
// the field shifted down to bit 0.
#define IO_LIB_DEFINE_REGISTER_FORMS(Prefix, Bus, W)                                                           \
  UINT##W EFIAPI Prefix##Read##W(UINTN Address) { return Bus::Read<UINT##W>(Address); }                        \
  UINT##W EFIAPI Prefix##Write##W(UINTN Address, UINT##W Value) { return WriteThrough<Bus>(Address, Value); }  \
  UINT##W EFIAPI Prefix##Or##W(UINTN Address, UINT##W OrData)                                                  \
  {                                                                                                            \
    return AndThenOr<Bus, UINT##W>(Address, static_cast<UINT##W>(~UINT##W(0)), OrData);                        \
  }                                                                                                            \
  UINT##W EFIAPI Prefix##And##W(UINTN Address, UINT##W AndData)                                                \
  {                                                                                                            \
    return AndThenOr<Bus, UINT##W>(Address, AndData, 0);                                                       \
  }                                                                                                            \
  UINT##W EFIAPI Prefix##AndThenOr##W(UINTN Address, UINT##W AndData, UINT##W OrData)                          \
  {                                                                                                            \
    return AndThenOr<Bus, UINT##W>(Address, AndData, OrData);                                                  \
  }                                                                                                            \
  UINT##W EFIAPI Prefix##BitFieldRead##W(UINTN Address, UINTN StartBit, UINTN EndBit)                          \
  {                                                                                                            \
    return Field<UINT##W>::Read(Bus::Read<UINT##W>(Address), StartBit, EndBit);                                \
  }                                                                                                            \
  UINT##W EFIAPI Prefix##BitFieldWrite##W(UINTN Address, UINTN StartBit, UINTN EndBit, UINT##W Value)          \
  {                                                                                                            \
    return WriteThrough<Bus>(Address, Field<UINT##W>::Write(Bus::Read<UINT##W>(Address), StartBit, EndBit, Value)); \
  }                                                                                                            \
  UINT##W EFIAPI Prefix##BitFieldOr##W(UINTN Address, UINTN StartBit, UINTN EndBit, UINT##W OrData)            \
  {                                                                                                            \
    return WriteThrough<Bus>(Address, Field<UINT##W>::Or(Bus::Read<UINT##W>(Address), StartBit, EndBit, OrData)); \
  }                                                                                                            \
  UINT##W EFIAPI Prefix##BitFieldAnd##W(UINTN Address, UINTN StartBit, UINTN EndBit, UINT##W AndData)          \
  {                                                                                                            \
    return WriteThrough<Bus>(Address, Field<UINT##W>::And(Bus::Read<UINT##W>(Address), StartBit, EndBit, AndData)); \
  }                                                                                                            \
  UINT##W EFIAPI Prefix##BitFieldAndThenOr##W(UINTN Address, UINTN StartBit, UINTN EndBit, UINT##W AndData,    \
                                              UINT##W OrData)                                                  \
  {                                                                                                            \
    return WriteThrough<Bus>(                                                                                  \
        Address, Field<UINT##W>::AndThenOr(Bus::Read<UINT##W>(Address), StartBit, EndBit, AndData, OrData));   \
  }

extern "C" {

// Port access stops at 32 bits and only MMIO gets a 64-bit set. Adding a width needs a matching
// Field specialization as well as a line here.
IO_LIB_DEFINE_REGISTER_FORMS(Io, IoBus, 8)
IO_LIB_DEFINE_REGISTER_FORMS(Io, IoBus, 16)
IO_LIB_DEFINE_REGISTER_FORMS(Io, IoBus, 32)
IO_LIB_DEFINE_REGISTER_FORMS(Mmio, MmioBus, 8)
IO_LIB_DEFINE_REGISTER_FORMS(Mmio, MmioBus, 16)
IO_LIB_DEFINE_REGISTER_FORMS(Mmio, MmioBus, 32)
IO_LIB_DEFINE_REGISTER_FORMS(Mmio, MmioBus, 64)

void EFIAPI IoReadFifo8(UINTN Port, UINTN Count, VOID *Buffer) { ReadFifo<UINT8>(Port, Count, Buffer); }
// Count is in 16-bit items: a Count of 256 fills 512 bytes.
void EFIAPI IoReadFifo16(UINTN Port, UINTN Count, VOID *Buffer) { ReadFifo<UINT16>(Port, Count, Buffer); }
void EFIAPI IoReadFifo32(UINTN Port, UINTN Count, VOID *Buffer) { ReadFifo<UINT32>(Port, Count, Buffer); }
// Each FIFO write sends exactly Count items without checking device status, so the caller must
// know that the device can take them.
void EFIAPI IoWriteFifo8(UINTN Port, UINTN Count, const VOID *Buffer) { WriteFifo<UINT8>(Port, Count, Buffer); }
void EFIAPI IoWriteFifo16(UINTN Port, UINTN Count, const VOID *Buffer) { WriteFifo<UINT16>(Port, Count, Buffer); }
void EFIAPI IoWriteFifo32(UINTN Port, UINTN Count, const VOID *Buffer) { WriteFifo<UINT32>(Port, Count, Buffer); }

// The access width follows from the type of Buffer, so changing that parameter type would change
// the bus accesses made.
UINT8 *EFIAPI MmioReadBuffer8(UINTN StartAddress, UINTN Length, UINT8 *Buffer)
{
  return ReadBuffer(StartAddress, Length, Buffer);
}
UINT16 *EFIAPI MmioReadBuffer16(UINTN StartAddress, UINTN Length, UINT16 *Buffer)
{
  return ReadBuffer(StartAddress, Length, Buffer);
}
UINT32 *EFIAPI MmioReadBuffer32(UINTN StartAddress, UINTN Length, UINT32 *Buffer)
{
  return ReadBuffer(StartAddress, Length, Buffer);
}
// Both StartAddress and Buffer must be 8-byte aligned, and Length a multiple of 8.
UINT64 *EFIAPI MmioReadBuffer64(UINTN StartAddress, UINTN Length, UINT64 *Buffer)
{
  return ReadBuffer(StartAddress, Length, Buffer);
}
UINT8 *EFIAPI MmioWriteBuffer8(UINTN StartAddress, UINTN Length, const UINT8 *Buffer)
{
  return WriteBuffer(StartAddress, Length, Buffer);
}
UINT16 *EFIAPI MmioWriteBuffer16(UINTN StartAddress, UINTN Length, const UINT16 *Buffer)
{
  return WriteBuffer(StartAddress, Length, Buffer);
}
UINT32 *EFIAPI MmioWriteBuffer32(UINTN StartAddress, UINTN Length, const UINT32 *Buffer)
{
  return WriteBuffer(StartAddress, Length, Buffer);
}
// Each item goes to the hardware interface as one 8-byte write, not as two 4-byte halves.
UINT64 *EFIAPI MmioWriteBuffer64(UINTN StartAddress, UINTN Length, const UINT64 *Buffer)
{
  return WriteBuffer(StartAddress, Length, Buffer);
}

}  // extern "C"
