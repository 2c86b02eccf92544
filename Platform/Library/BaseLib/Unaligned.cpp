// Accesses to values that may sit at any byte address (fields of packed
// records, table entries).  They go byte by byte, so no misaligned pointer
// is ever dereferenced; values are little-endian as on the processor.
#include <Library/BaseLib.h>

namespace {

template <typename T, UINTN Bytes = sizeof(T)>
T Load(const void *Buffer)
{
  ASSERT(Buffer != nullptr);
  const auto *Byte = static_cast<const UINT8 *>(Buffer);
  T Value = 0;
  for (UINTN Index = 0; Index < Bytes; Index++) {
    Value = static_cast<T>(Value | (static_cast<T>(Byte[Index]) << (8 * Index)));
  }
  return Value;
}

template <typename T, UINTN Bytes = sizeof(T)>
T Store(void *Buffer, T Value)
{
  ASSERT(Buffer != nullptr);
  auto *Byte = static_cast<UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Bytes; Index++) {
    Byte[Index] = static_cast<UINT8>(Value >> (8 * Index));
  }
  return Value;
}

}  // namespace

extern "C" {

UINT16 EFIAPI ReadUnaligned16(const UINT16 *Buffer) { return Load<UINT16>(Buffer); }
UINT16 EFIAPI WriteUnaligned16(UINT16 *Buffer, UINT16 Value) { return Store<UINT16>(Buffer, Value); }
UINT32 EFIAPI ReadUnaligned24(const UINT32 *Buffer) { return Load<UINT32, 3>(Buffer); }
UINT32 EFIAPI WriteUnaligned24(UINT32 *Buffer, UINT32 Value)
{
  // Only three bytes are stored; the fourth byte at Buffer belongs to
  // whatever follows the field.
  Store<UINT32, 3>(Buffer, Value & 0xFFFFFF);
  return Value & 0xFFFFFF;
}
UINT32 EFIAPI ReadUnaligned32(const UINT32 *Buffer) { return Load<UINT32>(Buffer); }
UINT32 EFIAPI WriteUnaligned32(UINT32 *Buffer, UINT32 Value) { return Store<UINT32>(Buffer, Value); }
UINT64 EFIAPI ReadUnaligned64(const UINT64 *Buffer) { return Load<UINT64>(Buffer); }
UINT64 EFIAPI WriteUnaligned64(UINT64 *Buffer, UINT64 Value) { return Store<UINT64>(Buffer, Value); }

}  // extern "C"
