// BaseMemoryLib: overlapping copies in both directions at every alignment,
// fills, compares, scans and GUID helpers.
#include <Library/BaseMemoryLib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace {

// Compares BaseMemoryLib with memmove and with hand-worked bytes. The copy test runs both
// implementations on identical windows and compares the whole windows, so stray writes outside the
// target show up too. The fill test builds up one buffer step by step, and its later checks rely
// on what earlier fills left behind. The remaining tests cover the sign of comparisons, the reach
// of scans and GUID equality.
TEST(BaseMemoryLib, CopyMatchesMemmoveForOverlapsAndAlignments)
{
  // Every combination of source offset, destination offset and length in a
  // small window, checked against memmove: covers forward and backward
  // overlap and the wide and narrow paths.
  constexpr size_t Window = 48;
  alignas(8) UINT8 Reference[Window], Actual[Window];
  // The furthest byte touched is 19 + 28 - 1 = 46, which stays inside the 48-byte window.
  for (size_t Source = 0; Source < 20; Source++) {
    for (size_t Dest = 0; Dest < 20; Dest++) {
      for (size_t Length = 0; Length <= 28; Length++) {
        // Both windows are reset to the distinct values 1 to 48, so a misplaced byte cannot match
        // by chance.
        std::iota(Reference, Reference + Window, 1);
        std::iota(Actual, Actual + Window, 1);
        memmove(Reference + Dest, Reference + Source, Length);
        EXPECT_EQ(CopyMem(Actual + Dest, Actual + Source, Length), Actual + Dest);
        ASSERT_EQ(memcmp(Reference, Actual, Window), 0) << Source << " -> " << Dest << " length " << Length;
      }
    }
  }
}

TEST(BaseMemoryLib, FillsAndZero)
{
  alignas(8) UINT8 Buffer[40];
  memset(Buffer, 0xAA, sizeof(Buffer));
  // Fills bytes 3 to 32; the bytes at 2 and 33 must keep 0xAA.
  SetMem(Buffer + 3, 30, 0x5C);
  EXPECT_EQ(Buffer[2], 0xAA);
  EXPECT_EQ(Buffer[3], 0x5C);
  EXPECT_EQ(Buffer[32], 0x5C);
  EXPECT_EQ(Buffer[33], 0xAA);
  ZeroMem(Buffer, 5);
  EXPECT_TRUE(IsZeroBuffer(Buffer, 5));
  // Byte 5 still holds 0x5C from the earlier fill.
  EXPECT_FALSE(IsZeroBuffer(Buffer, 6));
  EXPECT_TRUE(IsZeroBuffer(Buffer, 0));
  // The length is in bytes, so 8 gives four words, each stored low byte first.
  SetMem16(Buffer, 8, 0x1234);
  EXPECT_EQ(Buffer[0], 0x34);
  EXPECT_EQ(Buffer[7], 0x12);
  SetMem32(Buffer + 8, 8, 0xDEADBEEF);
  SetMem64(Buffer + 16, 16, 0x0102030405060708ULL);
  UINT32 Dword;
  memcpy(&Dword, Buffer + 12, 4);
  EXPECT_EQ(Dword, 0xDEADBEEFu);
  EXPECT_EQ(Buffer[31], 0x01);
  EXPECT_EQ(Buffer[32], 0x5C);
  // A 16-bit fill needs an even address, and Buffer + 1 is odd.
  EXPECT_DEATH(SetMem16(Buffer + 1, 2, 0), "");
}

TEST(BaseMemoryLib, CompareAndScan)
{
  const UINT8 A[] = {1, 2, 3, 4, 0x80};
  const UINT8 B[] = {1, 2, 3, 5, 0x01};
  EXPECT_EQ(CompareMem(A, B, 3), 0);
  EXPECT_LT(CompareMem(A, B, 4), 0);
  EXPECT_GT(CompareMem(B, A, 4), 0);
  UINT8 C[] = {1, 2, 3, 4, 0x01};
  EXPECT_GT(CompareMem(A, C, 5), 0) << "bytes compare unsigned";
  EXPECT_EQ(CompareMem(A, B, 0), 0);

  alignas(8) const UINT16 Words[] = {7, 8, 9, 8};
  EXPECT_EQ(ScanMem16(Words, sizeof(Words), 8), &Words[1]);
  EXPECT_EQ(ScanMem16(Words, 2, 8), nullptr) << "the length bounds the scan";
  EXPECT_EQ(ScanMem8(A, sizeof(A), 0x80), &A[4]);
  EXPECT_EQ(ScanMem8(A, sizeof(A), 9), nullptr);
  alignas(8) const UINT32 Dwords[] = {1, 2};
  EXPECT_EQ(ScanMem32(Dwords, sizeof(Dwords), 2), &Dwords[1]);
  alignas(8) const UINT64 Qwords[] = {1, MAX_UINT64};
  EXPECT_EQ(ScanMem64(Qwords, sizeof(Qwords), MAX_UINT64), &Qwords[1]);
}

TEST(BaseMemoryLib, Guids)
{
  const GUID Hob = {0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
  GUID Copy = {};
  EXPECT_TRUE(IsZeroGuid(&Copy));
  EXPECT_EQ(CopyGuid(&Copy, &Hob), &Copy);
  EXPECT_TRUE(CompareGuid(&Copy, &Hob));
  EXPECT_FALSE(IsZeroGuid(&Copy));
  // Flipping one bit in the last byte shows that the comparison reaches the end of the GUID.
  Copy.Data4[7] ^= 1;
  EXPECT_FALSE(CompareGuid(&Copy, &Hob));
}

}  // namespace
