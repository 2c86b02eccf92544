// Memory copy, fill, compare and scan written without the C library, as a
// firmware image has none.  Copies go eight bytes at a time where both
// sides allow it, in the direction that keeps overlapping ranges intact.
#include <Library/BaseMemoryLib.h>

namespace {

// Moves, fills, compares and scans raw memory, with every length given in bytes. CopyMem and
// SetMem pick their access width from the alignment of the addresses, while the 16, 32 and 64-bit
// fills and scans work in elements of their own type and demand that alignment from the caller.
// The GUID helpers are thin layers over the copy, compare and zero test. A length of 0 is accepted
// throughout and touches no memory.
bool Aligned8(UINTN Value) { return (Value & 7) == 0; }

// Writes Length / sizeof(T) elements: a 32-bit fill with Length 16 stores four. The masks in the
// checks work because sizeof(T) is a power of two. The volatile store keeps the loop from being
// replaced by a library fill.
template <typename T>
VOID *Fill(VOID *Buffer, UINTN Length, T Value)
{
  ASSERT(Buffer != nullptr || Length == 0);
  ASSERT((reinterpret_cast<UINTN>(Buffer) & (sizeof(T) - 1)) == 0);
  ASSERT((Length & (sizeof(T) - 1)) == 0);
  auto *Element = static_cast<volatile T *>(Buffer);
  for (UINTN Index = 0; Index < Length / sizeof(T); Index++) {
    Element[Index] = Value;
  }
  return Buffer;
}

// Returns the address of the first matching element, or nullptr when there is none. Only whole
// elements are compared, so a value straddling two of them is not found.
template <typename T>
VOID *Scan(const VOID *Buffer, UINTN Length, T Value)
{
  ASSERT(Buffer != nullptr || Length == 0);
  ASSERT((reinterpret_cast<UINTN>(Buffer) & (sizeof(T) - 1)) == 0);
  ASSERT((Length & (sizeof(T) - 1)) == 0);
  const auto *Element = static_cast<const T *>(Buffer);
  for (UINTN Index = 0; Index < Length / sizeof(T); Index++) {
    if (Element[Index] == Value) {
      return const_cast<T *>(&Element[Index]);
    }
  }
  return nullptr;
}

}  // namespace

extern "C" {

VOID *EFIAPI CopyMem(VOID *DestinationBuffer, const VOID *SourceBuffer, UINTN Length)
{
  // Comes before the pointer checks, so null pointers are accepted when there is nothing to copy.
  if (Length == 0 || DestinationBuffer == SourceBuffer) {
    return DestinationBuffer;
  }
  ASSERT(DestinationBuffer != nullptr && SourceBuffer != nullptr);
  // Length - 1 is the offset of the last byte, so a range may end exactly at MAX_ADDRESS but not
  // wrap past it.
  ASSERT(Length - 1 <= MAX_ADDRESS - reinterpret_cast<UINTN>(DestinationBuffer));
  ASSERT(Length - 1 <= MAX_ADDRESS - reinterpret_cast<UINTN>(SourceBuffer));
  auto Dest = reinterpret_cast<UINTN>(DestinationBuffer);
  auto Source = reinterpret_cast<UINTN>(SourceBuffer);
  // The volatile accesses keep the compiler from turning these loops back
  // into a library call.
  bool Wide = Aligned8(Dest) && Aligned8(Source);
  // Going upward is right when the destination lies below the source, as each source byte is read
  // before it is overwritten, or when it starts at or after the source's end. Wide steps keep this
  // true: two different aligned addresses are at least 8 bytes apart.
  if (Dest < Source || Dest >= Source + Length) {
    UINTN Index = 0;
    if (Wide) {
      for (; Index + 8 <= Length; Index += 8) {
        *reinterpret_cast<volatile UINT64 *>(Dest + Index) = *reinterpret_cast<const volatile UINT64 *>(Source + Index);
      }
    }
    for (; Index < Length; Index++) {
      *reinterpret_cast<volatile UINT8 *>(Dest + Index) = *reinterpret_cast<const volatile UINT8 *>(Source + Index);
    }
  } else {
    // Destination above an overlapping source: copy from the end down.
    UINTN Index = Length;
    // Trims the end bytewise until Index is a multiple of 8, which puts the wide accesses back on
    // aligned addresses. For Length 21, bytes 20 to 16 go singly, then the words at offsets 8 and
    // 0.
    if (Wide) {
      for (; (Index & 7) != 0; Index--) {
        *reinterpret_cast<volatile UINT8 *>(Dest + Index - 1) =
            *reinterpret_cast<const volatile UINT8 *>(Source + Index - 1);
      }
      for (; Index >= 8; Index -= 8) {
        *reinterpret_cast<volatile UINT64 *>(Dest + Index - 8) =
            *reinterpret_cast<const volatile UINT64 *>(Source + Index - 8);
      }
    }
    // Does the entire copy when the addresses are not both aligned; after the wide path Index is
    // already 0.
    for (; Index > 0; Index--) {
      *reinterpret_cast<volatile UINT8 *>(Dest + Index - 1) =
          *reinterpret_cast<const volatile UINT8 *>(Source + Index - 1);
    }
  }
  return DestinationBuffer;
}

VOID *EFIAPI SetMem(VOID *Buffer, UINTN Length, UINT8 Value)
{
  ASSERT(Buffer != nullptr || Length == 0);
  auto Start = reinterpret_cast<UINTN>(Buffer);
  UINTN Index = 0;
  // Writes single bytes up to the first aligned address. A buffer starting 5 past a boundary with
  // Length 20 takes 3 bytes here, two 8-byte stores, then 1 byte at the end.
  for (; Index < Length && !Aligned8(Start + Index); Index++) {
    *reinterpret_cast<volatile UINT8 *>(Start + Index) = Value;
  }
  // The multiplication repeats the byte in all eight positions: 0xAB gives 0xABABABABABABABAB.
  UINT64 Pattern = 0x0101010101010101ULL * Value;
  for (; Index + 8 <= Length; Index += 8) {
    *reinterpret_cast<volatile UINT64 *>(Start + Index) = Pattern;
  }
  for (; Index < Length; Index++) {
    *reinterpret_cast<volatile UINT8 *>(Start + Index) = Value;
  }
  return Buffer;
}

VOID *EFIAPI SetMem16(VOID *Buffer, UINTN Length, UINT16 Value) { return Fill(Buffer, Length, Value); }
VOID *EFIAPI SetMem32(VOID *Buffer, UINTN Length, UINT32 Value) { return Fill(Buffer, Length, Value); }
VOID *EFIAPI SetMem64(VOID *Buffer, UINTN Length, UINT64 Value) { return Fill(Buffer, Length, Value); }
VOID *EFIAPI ZeroMem(VOID *Buffer, UINTN Length) { return SetMem(Buffer, Length, 0); }

INTN EFIAPI CompareMem(const VOID *DestinationBuffer, const VOID *SourceBuffer, UINTN Length)
{
  if (Length == 0 || DestinationBuffer == SourceBuffer) {
    return 0;
  }
  ASSERT(DestinationBuffer != nullptr && SourceBuffer != nullptr);
  const auto *A = static_cast<const UINT8 *>(DestinationBuffer);
  const auto *B = static_cast<const UINT8 *>(SourceBuffer);
  for (UINTN Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      // Bytes are compared as unsigned, so 0x80 ranks above 0x7F.
      return static_cast<INTN>(A[Index]) - static_cast<INTN>(B[Index]);
    }
  }
  return 0;
}

VOID *EFIAPI ScanMem8(const VOID *Buffer, UINTN Length, UINT8 Value) { return Scan(Buffer, Length, Value); }
VOID *EFIAPI ScanMem16(const VOID *Buffer, UINTN Length, UINT16 Value) { return Scan(Buffer, Length, Value); }
VOID *EFIAPI ScanMem32(const VOID *Buffer, UINTN Length, UINT32 Value) { return Scan(Buffer, Length, Value); }
VOID *EFIAPI ScanMem64(const VOID *Buffer, UINTN Length, UINT64 Value) { return Scan(Buffer, Length, Value); }

BOOLEAN EFIAPI IsZeroBuffer(const VOID *Buffer, UINTN Length)
{
  ASSERT(Buffer != nullptr || Length == 0);
  const auto *Byte = static_cast<const UINT8 *>(Buffer);
  // An empty buffer runs no iteration and counts as zero.
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Byte[Index] != 0) {
      return FALSE;
    }
  }
  return TRUE;
}

GUID *EFIAPI CopyGuid(GUID *DestinationGuid, const GUID *SourceGuid)
{
  ASSERT(DestinationGuid != nullptr && SourceGuid != nullptr);
  CopyMem(DestinationGuid, SourceGuid, sizeof(GUID));
  return DestinationGuid;
}

BOOLEAN EFIAPI CompareGuid(const GUID *Guid1, const GUID *Guid2)
{
  ASSERT(Guid1 != nullptr && Guid2 != nullptr);
  return CompareMem(Guid1, Guid2, sizeof(GUID)) == 0 ? TRUE : FALSE;
}

BOOLEAN EFIAPI IsZeroGuid(const GUID *Guid)
{
  ASSERT(Guid != nullptr);
  return IsZeroBuffer(Guid, sizeof(GUID));
}

}  // extern "C"
