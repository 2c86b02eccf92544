// Arithmetic, bit scans, bit fields, checksums, lists and unaligned accesses
// of BaseLib.
#include <Library/BaseLib.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks BaseLib's integer helpers, intrusive lists and unaligned accessors against values worked
// out by hand or by the compiler's own operators. The arithmetic tests favour the edges of the
// types, such as bit 63, full-width fields and sums that wrap. Caller errors are expected to end
// the process, so those calls run as death tests. The list test links Item nodes that live on its
// stack and reads them back through Walk, and the last test moves one buffer pointer through eight
// offsets.
TEST(BaseLibMath, ShiftsDivisionsAndScans)
{
  EXPECT_EQ(LShiftU64(1, 63), MAX_BIT);
  EXPECT_EQ(RShiftU64(MAX_BIT, 63), 1u);
  // An arithmetic shift copies the sign bit downwards, so a lone bit 63 fills the whole word.
  EXPECT_EQ(ARShiftU64(MAX_BIT, 63), MAX_UINT64);
  EXPECT_EQ(LRotU32(0x80000001U, 1), 3u);
  EXPECT_EQ(RRotU64(1, 1), MAX_BIT);
  EXPECT_EQ(MultU64x32(0x100000000ULL, 0x10), 0x1000000000ULL);
  EXPECT_EQ(MultS64x64(-3, 7), -21);

  struct DivCase {
    UINT64 Dividend, Divisor;
  } Divs[] = {{0, 1}, {MAX_UINT64, 1}, {MAX_UINT64, 0xFFFFFFFF}, {1000000007ULL * 3 + 2, 1000000007ULL},
              {5, 7}, {MAX_UINT64, MAX_UINT64}, {0x123456789ABCDEF0ULL, 0x100000001ULL}};
  for (const auto &D : Divs) {
    SCOPED_TRACE(D.Dividend);
    UINT64 Remainder = 0;
    EXPECT_EQ(DivU64x64Remainder(D.Dividend, D.Divisor, &Remainder), D.Dividend / D.Divisor);
    EXPECT_EQ(Remainder, D.Dividend % D.Divisor);
    // The 32-bit divisor variants run just for the rows whose divisor fits. MAX_UINT64 /
    // 0xFFFFFFFF is 0x100000001, which checks that the quotient keeps more than 32 bits.
    if (D.Divisor <= MAX_UINT32) {
      UINT32 R32 = 0;
      auto Divisor = static_cast<UINT32>(D.Divisor);
      EXPECT_EQ(DivU64x32Remainder(D.Dividend, Divisor, &R32), D.Dividend / Divisor);
      EXPECT_EQ(R32, D.Dividend % Divisor);
      EXPECT_EQ(DivU64x32(D.Dividend, Divisor), D.Dividend / Divisor);
      EXPECT_EQ(ModU64x32(D.Dividend, Divisor), D.Dividend % Divisor);
    }
  }
  INT64 SRem = 0;
  // Signed division truncates towards zero and the remainder takes the dividend's sign: -3 * 2 +
  // -1 is -7.
  EXPECT_EQ(DivS64x64Remainder(-7, 2, &SRem), -3);
  EXPECT_EQ(SRem, -1);

  // High and Low are bit indexes, with -1 for a value that has no bit set. Power keeps just the
  // highest bit: 0x60 has bits 6 and 5, so Power is 0x40.
  struct ScanCase {
    UINT64 Value;
    INTN High, Low;
    UINT64 Power;
  } Scans[] = {{0, -1, -1, 0}, {1, 0, 0, 1}, {0x80000000ULL, 31, 31, 0x80000000ULL}, {0x60, 6, 5, 0x40},
               {MAX_UINT32, 31, 0, 0x80000000ULL}, {MAX_BIT | 2, 63, 1, MAX_BIT}};
  for (const auto &S : Scans) {
    SCOPED_TRACE(S.Value);
    EXPECT_EQ(HighBitSet64(S.Value), S.High);
    EXPECT_EQ(LowBitSet64(S.Value), S.Low);
    EXPECT_EQ(GetPowerOfTwo64(S.Value), S.Power);
    if (S.Value <= MAX_UINT32) {
      EXPECT_EQ(HighBitSet32(static_cast<UINT32>(S.Value)), S.High);
      EXPECT_EQ(LowBitSet32(static_cast<UINT32>(S.Value)), S.Low);
      EXPECT_EQ(GetPowerOfTwo32(static_cast<UINT32>(S.Value)), S.Power);
    }
  }
  EXPECT_EQ(SwapBytes16(0x1234), 0x3412);
  EXPECT_EQ(SwapBytes32(0x12345678), 0x78563412u);
  EXPECT_EQ(SwapBytes64(0x0102030405060708ULL), 0x0807060504030201ULL);
}

// The second argument is a pattern for the assertion text, so renaming Divisor, Count, EndBit or
// Fits in the library's checks breaks this test. The last call fails because 0x10 needs five bits
// and the field 0 to 3 holds four.
TEST(BaseLibMath, ArithmeticAssertsOnCallerErrors)
{
  EXPECT_DEATH(DivU64x32(1, 0), "Divisor");
  EXPECT_DEATH(LShiftU64(1, 64), "Count");
  EXPECT_DEATH(BitFieldRead32(0, 4, 32), "EndBit");
  EXPECT_DEATH(BitFieldWrite8(0, 0, 3, 0x10), "Fits");
}

// Both bit bounds are inclusive, and field values are given and returned shifted down to bit 0.
// Fields that cover the whole type are included because a mask built as (1 << width) - 1 would
// shift by the full width there.
TEST(BaseLibMath, BitFields)
{
  EXPECT_EQ(BitFieldRead32(0x12345678, 8, 15), 0x56u);
  EXPECT_EQ(BitFieldRead32(0x80000000, 31, 31), 1u);
  EXPECT_EQ(BitFieldRead32(0xFFFFFFFF, 0, 31), 0xFFFFFFFFu);
  EXPECT_EQ(BitFieldRead64(0xF00000000ULL, 32, 35), 0xFu);
  EXPECT_EQ(BitFieldRead64(MAX_UINT64, 0, 63), MAX_UINT64);
  EXPECT_EQ(BitFieldWrite32(0xFFFFFFFF, 4, 7, 0), 0xFFFFFF0Fu);
  EXPECT_EQ(BitFieldWrite32(0, 28, 31, 0xA), 0xA0000000u);
  EXPECT_EQ(BitFieldWrite64(MAX_UINT64, 0, 63, 5), 5u);
  EXPECT_EQ(BitFieldOr32(0x100, 0, 3, 0x3), 0x103u);
  EXPECT_EQ(BitFieldAnd32(0xFF, 4, 7, 0x5), 0x5Fu);
  EXPECT_EQ(BitFieldAndThenOr32(0xFF, 4, 7, 0x0, 0x9), 0x9Fu);
  // The field holds 0xF; 0xF & 0x3 is 0x3, and 0x3 | 0x8 is 0xB, so the result is 0x0B0.
  EXPECT_EQ(BitFieldAndThenOr64(0x0F0ULL, 4, 7, 0x3, 0x8), 0x0B0u);
  EXPECT_EQ(BitFieldWrite8(0x81, 1, 6, 0x3F), 0xFFu);
  EXPECT_EQ(BitFieldAnd16(0xFFFF, 15, 15, 0), 0x7FFFu);
}

TEST(BaseLibMath, Checksums)
{
  std::vector<UINT8> Table = {0x41, 0x50, 0x49, 0x43, 0x10, 0x00};
  // The last byte is still 0 here and does not disturb the sum. The others add up to 0x12D, whose
  // low byte is 0x2D, so the correction is 0xD3.
  Table.back() = CalculateCheckSum8(Table.data(), Table.size());
  EXPECT_EQ(CalculateSum8(Table.data(), Table.size()), 0);
  EXPECT_EQ(CalculateCheckSum8(Table.data(), 0), 0) << "an empty buffer needs no correction";
  UINT16 Words[] = {0x1234, 0xFFFF, 0};
  // Lengths are in bytes, not elements. 0x1234 + 0xFFFF wraps to 0x1233, which makes the
  // correction 0xEDCD.
  Words[2] = CalculateCheckSum16(Words, sizeof(Words));
  EXPECT_EQ(CalculateSum16(Words, sizeof(Words)), 0);
  UINT32 Dwords[] = {0x80000000, 0x80000001, 0};
  Dwords[2] = CalculateCheckSum32(Dwords, sizeof(Dwords));
  EXPECT_EQ(CalculateSum32(Dwords, sizeof(Dwords)), 0u);
}

// Link is not the first member, so BASE_CR has to subtract its offset to get from a node back to
// its Item.
struct Item {
  UINT32 Value;
  LIST_ENTRY Link;
};

// The list is circular: the walk ends when it comes back to Head, which is not part of an Item and
// must not go through BASE_CR.
std::vector<UINT32> Walk(LIST_ENTRY *Head)
{
  std::vector<UINT32> Values;
  for (LIST_ENTRY *Node = GetFirstNode(Head); !IsNull(Head, Node); Node = GetNextNode(Head, Node)) {
    Values.push_back(BASE_CR(Node, Item, Link)->Value);
  }
  return Values;
}

TEST(BaseLibList, InsertRemoveAndWalk)
{
  LIST_ENTRY Head = INITIALIZE_LIST_HEAD_VARIABLE(Head);
  EXPECT_TRUE(IsListEmpty(&Head));
  EXPECT_TRUE(IsNull(&Head, GetFirstNode(&Head)));
  Item Items[4] = {{1, {}}, {2, {}}, {3, {}}, {4, {}}};
  InsertTailList(&Head, &Items[1].Link);
  InsertTailList(&Head, &Items[2].Link);
  InsertHeadList(&Head, &Items[0].Link);
  InsertTailList(&Head, &Items[3].Link);
  EXPECT_EQ(Walk(&Head), (std::vector<UINT32>{1, 2, 3, 4}));
  EXPECT_TRUE(IsNodeAtEnd(&Head, &Items[3].Link));
  EXPECT_FALSE(IsNodeAtEnd(&Head, &Items[2].Link));
  EXPECT_FALSE(IsNodeAtEnd(&Head, &Head));
  EXPECT_EQ(GetPreviousNode(&Head, &Items[0].Link), &Head);

  // Removal returns the node that followed the removed one; for the last node that is Head itself.
  EXPECT_EQ(RemoveEntryList(&Items[1].Link), &Items[2].Link);
  EXPECT_EQ(RemoveEntryList(&Items[3].Link), &Head);
  EXPECT_EQ(Walk(&Head), (std::vector<UINT32>{1, 3}));
  // Walking backwards sees the same links.
  EXPECT_EQ(BASE_CR(Head.BackLink, Item, Link)->Value, 3u);
  RemoveEntryList(&Items[0].Link);
  RemoveEntryList(&Items[2].Link);
  EXPECT_TRUE(IsListEmpty(&Head));
  EXPECT_DEATH(RemoveEntryList(&Head), "ForwardLink");
}

TEST(BaseLibUnaligned, ReadsAndWritesAtEveryOffset)
{
  // Runs under the undefined-behaviour sanitizer in the asan preset: a
  // misaligned dereference inside the helpers would stop the test.
  alignas(8) UINT8 Buffer[24];
  for (UINTN Offset = 0; Offset < 8; Offset++) {
    SCOPED_TRACE(Offset);
    // Refilling with a marker byte in each round lets the checks on At[8] and At[9] notice a write
    // that runs too far.
    for (UINTN Index = 0; Index < sizeof(Buffer); Index++) {
      Buffer[Index] = 0xEE;
    }
    UINT8 *At = Buffer + Offset;
    EXPECT_EQ(WriteUnaligned64(reinterpret_cast<UINT64 *>(At), 0x0807060504030201ULL), 0x0807060504030201ULL);
    EXPECT_EQ(At[0], 0x01);
    EXPECT_EQ(At[7], 0x08);
    EXPECT_EQ(At[8], 0xEE);
    EXPECT_EQ(ReadUnaligned64(reinterpret_cast<UINT64 *>(At)), 0x0807060504030201ULL);
    // The bytes from At are 01 to 08 in order, so four bytes from At + 1 read 02 03 04 05, least
    // significant first.
    EXPECT_EQ(ReadUnaligned32(reinterpret_cast<UINT32 *>(At + 1)), 0x05040302u);
    EXPECT_EQ(ReadUnaligned16(reinterpret_cast<UINT16 *>(At + 3)), 0x0504u);
    EXPECT_EQ(ReadUnaligned24(reinterpret_cast<UINT32 *>(At + 5)), 0x080706u);

    WriteUnaligned32(reinterpret_cast<UINT32 *>(At), 0xAABBCCDD);
    WriteUnaligned16(reinterpret_cast<UINT16 *>(At + 4), 0x1122);
    // The top byte 0xFF is dropped, both from the return value and from memory, where 55 44 33 is
    // stored.
    EXPECT_EQ(WriteUnaligned24(reinterpret_cast<UINT32 *>(At + 6), 0xFF334455), 0x334455u);
    EXPECT_EQ(At[9], 0xEE) << "a 24-bit write touches three bytes only";
    EXPECT_EQ(ReadUnaligned64(reinterpret_cast<UINT64 *>(At)), 0x44551122AABBCCDDULL);
    EXPECT_EQ(At[8], 0x33);
  }
}

}  // namespace
