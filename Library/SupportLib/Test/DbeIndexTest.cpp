// The sorted pointer index against the standard library's stable sort and
// upper bound, plus its growth and positional edge cases.
#include "FakeUefi.h"

#include <SupportLib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using SupportLibTest::FakeUefi;

// Randomly filled records are inserted into an index that keeps one sorted pointer array per key
// order, and the arrays are compared with what the standard algorithms give for the same input.
// The fixture owns the key descriptors and the array block, while each test owns its records,
// which the index refers to by address. A test calls Create first, then inserts and searches.
// Small key ranges produce many ties, so the order of equal keys is tested as well.
struct Record {
  int A;
  int B;
  int C;
  int Serial;
};

// Three orders at once: A ascending, B descending, (C, A) ascending.
int CompareA(const Record &L, const Record &R)
{
  return (L.A > R.A) - (L.A < R.A);
}
// The operands are swapped against CompareA, so the larger B sorts first.
int CompareB(const Record &L, const Record &R)
{
  return (L.B < R.B) - (L.B > R.B);
}
int CompareCA(const Record &L, const Record &R)
{
  // A decides only when C is equal, which makes this a two-field key.
  return L.C != R.C ? (L.C > R.C) - (L.C < R.C) : CompareA(L, R);
}
using RecordOrder = int (*)(const Record &, const Record &);
const RecordOrder Orders[] = {CompareA, CompareB, CompareCA};

// KeyInfo points at a stored function pointer, not at the function itself, so the pointed-to
// element must outlive the index. The fixture keeps these in OrderInfo.
INTN EFIAPI RecordCompare(VOID *KeyInfo, VOID *Left, VOID *Right)
{
  auto Order = *static_cast<RecordOrder *>(KeyInfo);
  return Order(*static_cast<Record *>(Left), *static_cast<Record *>(Right));
}

// Counts the calls of KeyCompareA, so a test can prove that a search made none.
size_t Comparisons;
// Key searches take a bare A value for order 0.
INTN EFIAPI KeyCompareA(VOID *KeyInfo, VOID *Key, VOID *Right)
{
  Comparisons++;
  int Value = *static_cast<int *>(Key);
  int Other = static_cast<Record *>(Right)->A;
  return (Value > Other) - (Value < Other);
}

class SupportLibDbeIndex : public ::testing::Test {
protected:
  SupportLibDbeIndex()
  {
    // The reset must come first, because InitSupportLib ignores a call while a system table is
    // already recorded.
    SupportLibTest::ResetSupportLib();
    InitSupportLib(nullptr, Uefi.SystemTable());
    for (size_t Key = 0; Key < 3; Key++) {
      OrderInfo[Key] = Orders[Key];
      // The first comparator takes two records, the second a search key and a record. Order 0 is
      // searched by a plain int, while the others use a whole record as the key.
      Keys[Key] = {RecordCompare, Key == 0 ? KeyCompareA : RecordCompare, &OrderInfo[Key]};
    }
  }
  ~SupportLibDbeIndex() override
  {
    if (Index.Arrays != nullptr) {
      // Growth may have replaced the block that Create made, so the current pointer is the one to
      // free.
      Uefi.BootServices()->FreePool(Index.Arrays);
    }
    SupportLibTest::ResetSupportLib();
  }

  // One block holds KeyCount arrays of Capacity pointers, placed one after another. A block from
  // an earlier call is not freed here, so a test that calls this twice must free it first.
  void Create(UINTN Capacity, UINTN KeyCount)
  {
    VOID *Arrays = nullptr;
    ASSERT_EQ(Uefi.BootServices()->AllocatePool(EfiBootServicesData, Capacity * KeyCount * sizeof(VOID *), &Arrays),
              EFI_SUCCESS);
    Index = {EfiBootServicesData, Capacity, 0, KeyCount, Keys, static_cast<VOID **>(Arrays)};
  }

  std::vector<Record *> Order(UINTN Key) const
  {
    // The distance between orders is the current capacity, so it changes with growth: at 16 slots
    // order 1 starts at slot 16, at 32 slots it starts at slot 32.
    VOID **First = Index.Arrays + Key * Index.Capacity;
    std::vector<Record *> Out;
    for (UINTN Slot = 0; Slot < Index.Count; Slot++) {
      Out.push_back(static_cast<Record *>(First[Slot]));
    }
    return Out;
  }

  FakeUefi Uefi;
  RecordOrder OrderInfo[3];
  DbeKeyDescriptor Keys[3];
  DbeIndex Index{};
};

TEST_F(SupportLibDbeIndex, MatchesStableSortAndUpperBoundInEveryOrder)
{
  // A fixed seed makes a failing run repeatable.
  std::mt19937 Random(20261221);
  for (UINTN StartCapacity : {1u, 2u, 7u}) {
    SCOPED_TRACE(StartCapacity);
    if (Index.Arrays != nullptr) {
      Uefi.BootServices()->FreePool(Index.Arrays);
    }
    Create(StartCapacity, 3);
    // The vector has its full size from the start, because the index keeps addresses of its
    // elements and a reallocation would leave them dangling.
    std::vector<Record> Records(400);
    std::vector<Record *> Inserted;
    std::uniform_int_distribution<int> Small(0, 12);  // many equal keys
    for (size_t Serial = 0; Serial < Records.size(); Serial++) {
      Records[Serial] = {Small(Random), Small(Random), Small(Random) % 4, static_cast<int>(Serial)};
      ASSERT_EQ(DbeInsert(&Index, &Records[Serial]), EFI_SUCCESS);
      Inserted.push_back(&Records[Serial]);
      // At least one slot must stay free after an insert, also when starting from a capacity of 1.
      ASSERT_LT(Index.Count, Index.Capacity);

      // Full comparisons run after record 1, then after every 37th further record and after the
      // last, which keeps the test quick while covering several sizes.
      if (Serial % 37 != 0 && Serial + 1 != Records.size()) {
        continue;
      }
      for (UINTN Key = 0; Key < 3; Key++) {
        std::vector<Record *> Expected = Inserted;
        // Inserted is in insertion order and the sort is stable, so equal keys are expected in the
        // order they were added.
        std::stable_sort(Expected.begin(), Expected.end(),
                         [&](Record *L, Record *R) { return Orders[Key](*L, *R) < 0; });
        ASSERT_EQ(Order(Key), Expected) << "key order " << Key << " after " << Serial + 1 << " records";
      }
      // Every key from below the first record to beyond the last.
      std::vector<Record *> ByA = Order(0);
      for (int Value = -2; Value <= 14; Value++) {
        auto Upper = std::upper_bound(ByA.begin(), ByA.end(), Value, [](int V, Record *R) { return V < R->A; });
        // Bound is the number of records whose A is not above Value. With A values 1, 3, 3, 5 and
        // Value 3 it is 3.
        size_t Bound = static_cast<size_t>(Upper - ByA.begin());
        VOID **Slot = nullptr;
        // The outputs start with values that no correct search returns here, so one left unwritten
        // makes a check fail.
        INT8 Relation = 2;
        UINTN Position = 999;
        DbeLocate(&Index, 0, KeyCompareA, &Value, &Slot, &Relation, &Position);
        ASSERT_EQ(Slot, Index.Arrays + Position);
        // A Relation of 0 or more means the slot holds the last record not above the key, so the
        // bound lies one further. A negative one means the slot's record is above the key, and the
        // bound is the slot itself.
        ASSERT_EQ(Relation >= 0 ? Position + 1 : Position, Bound) << "key " << Value;
        bool Present = Bound > 0 && ByA[Bound - 1]->A == Value;
        ASSERT_EQ(Relation == 0, Present) << "key " << Value;
      }
    }
  }
}

TEST_F(SupportLibDbeIndex, EqualKeysKeepInsertionOrderAndLocateFindsTheLast)
{
  // Five records exceed the four slots, so the order of equal keys must also survive a growth.
  Create(4, 1);
  Record Records[5] = {{3, 0, 0, 0}, {1, 0, 0, 1}, {3, 0, 0, 2}, {3, 0, 0, 3}, {5, 0, 0, 4}};
  for (Record &Entry : Records) {
    ASSERT_EQ(DbeInsert(&Index, &Entry), EFI_SUCCESS);
  }
  EXPECT_EQ(Order(0), (std::vector<Record *>{&Records[1], &Records[0], &Records[2], &Records[3], &Records[4]}));
  int Three = 3;
  VOID **Slot;
  INT8 Relation;
  UINTN Position;
  DbeLocate(&Index, 0, KeyCompareA, &Three, &Slot, &Relation, &Position);
  EXPECT_EQ(Relation, 0);
  EXPECT_EQ(*Slot, &Records[3]);
  EXPECT_EQ(Position, 3u);

  // Below every record: the search ends at slot 0 without wrapping.
  int Zero = 0;
  // The position output is optional and is left out here.
  DbeLocate(&Index, 0, KeyCompareA, &Zero, &Slot, &Relation, nullptr);
  EXPECT_EQ(Relation, -1);
  EXPECT_EQ(Slot, Index.Arrays);
}

TEST_F(SupportLibDbeIndex, EmptyIndexLocatesWithoutComparing)
{
  Create(1, 1);
  int Key = 1;
  VOID **Slot = nullptr;
  INT8 Relation = 0;
  UINTN Position = 99;
  Comparisons = 0;
  DbeLocate(&Index, 0, KeyCompareA, &Key, &Slot, &Relation, &Position);
  EXPECT_EQ(Relation, -1);
  EXPECT_EQ(Position, 0u);
  EXPECT_EQ(Slot, Index.Arrays);
  EXPECT_EQ(Comparisons, 0u);

  // Found starts at a known record, so the last check shows that an empty index leaves it
  // untouched on both errors.
  Record Sentinel{};
  VOID *Found = &Sentinel;
  EXPECT_EQ(DbeGetAt(&Index, 0, &Found), EFI_DBE_EOF);
  EXPECT_EQ(DbeGetAt(&Index, -1, &Found), EFI_DBE_BOF);
  EXPECT_EQ(Found, &Sentinel);
}

TEST_F(SupportLibDbeIndex, GrowsBeforeTheLastSlotFills)
{
  Create(1, 2);
  Record First{1, 1, 0, 0};
  ASSERT_EQ(DbeInsert(&Index, &First), EFI_SUCCESS);
  // One record would fill the single slot, so the capacity doubles although the record would have
  // fitted.
  EXPECT_EQ(Index.Capacity, 2u);
  EXPECT_EQ(Index.Count, 1u);

  // Create overwrites the block pointer, so the old block has to be freed before it.
  Uefi.BootServices()->FreePool(Index.Arrays);
  Create(16, 2);
  std::vector<Record> Records(16);
  for (int Serial = 0; Serial < 15; Serial++) {
    Records[Serial] = {15 - Serial, Serial, 0, Serial};
    ASSERT_EQ(DbeInsert(&Index, &Records[Serial]), EFI_SUCCESS);
  }
  // Fifteen records leave one slot of 16 free, so no growth is due yet; the sixteenth insert
  // triggers it.
  EXPECT_EQ(Index.Capacity, 16u);
  // Both key orders survive the copy into the doubled block.
  ASSERT_EQ(DbeInsert(&Index, &Records[15]), EFI_SUCCESS);
  EXPECT_EQ(Index.Capacity, 32u);
  // Records[15] was left zeroed, so its A of 0 lies below the others, which run from 1 to 15.
  // Order 1 is descending in B and so begins with Records[14], whose B is 14.
  EXPECT_EQ(Order(0).front(), &Records[15]);
  EXPECT_EQ(Order(1).front(), &Records[14]);
  // A single live block shows that the old array was released after the copy.
  EXPECT_EQ(Uefi.LiveBlocks(), 1u);
}

TEST_F(SupportLibDbeIndex, FailedGrowthLeavesTheIndexAsItWas)
{
  Create(2, 1);
  Record Records[2] = {{1, 0, 0, 0}, {2, 0, 0, 1}};
  ASSERT_EQ(DbeInsert(&Index, &Records[0]), EFI_SUCCESS);
  VOID **Arrays = Index.Arrays;
  // The first insert fitted in two slots; the second needs a larger block, and that allocation is
  // made to fail.
  Uefi.FailAllocation(1);
  EXPECT_EQ(DbeInsert(&Index, &Records[1]), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Index.Arrays, Arrays);
  EXPECT_EQ(Index.Capacity, 2u);
  EXPECT_EQ(Order(0), (std::vector<Record *>{&Records[0]}));

  EXPECT_EQ(DbeInsert(nullptr, &Records[1]), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DbeInsert(&Index, nullptr), EFI_INVALID_PARAMETER);
  // The copy shares its array with Index, so the insert must be refused before anything is
  // written.
  DbeIndex NoKeys = Index;
  NoKeys.Keys = nullptr;
  EXPECT_EQ(DbeInsert(&NoKeys, &Records[1]), EFI_INVALID_PARAMETER);
}

TEST_F(SupportLibDbeIndex, GetAtReportsTheNearestRecordOutsideTheRange)
{
  Create(8, 1);
  Record Records[3] = {{1, 0, 0, 0}, {2, 0, 0, 1}, {3, 0, 0, 2}};
  for (Record &Entry : Records) {
    ASSERT_EQ(DbeInsert(&Index, &Entry), EFI_SUCCESS);
  }
  struct Case {
    INTN Position;
    EFI_STATUS Status;
    // Positions past the end give the last record and negative ones the first, together with an
    // error status. The extreme values check that the range test does not wrap.
    Record *Expected;
  } Cases[] = {{3, EFI_DBE_EOF, &Records[2]}, {100, EFI_DBE_EOF, &Records[2]}, {-1, EFI_DBE_BOF, &Records[0]},
               {MAX_INTN, EFI_DBE_EOF, &Records[2]}, {-MAX_INTN, EFI_DBE_BOF, &Records[0]},
               {0, EFI_SUCCESS, &Records[0]}, {1, EFI_SUCCESS, &Records[1]}};
  for (const Case &Entry : Cases) {
    SCOPED_TRACE(Entry.Position);
    VOID *Found = nullptr;
    EXPECT_EQ(DbeGetAt(&Index, Entry.Position, &Found), Entry.Status);
    EXPECT_EQ(Found, Entry.Expected);
  }
}

}  // namespace
