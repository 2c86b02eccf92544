// Resource aggregation on record trees built by hand: window sizes and
// alignments, the order and fillers of the allocation lists, type lowering,
// dropped devices, the drop step of a retry pass, and a property test that
// places random trees and checks every record's address.
#include "PciBusFixture.h"
#include "PcieCap.h"

#include <cinttypes>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace PciBusTest {
namespace {

constexpr uint64_t KB = 0x400;
constexpr uint64_t MB = 0x100000;

// Each test builds its tree by hand, calls the code directly and reads the records back. NewTree
// and BridgeWithBars give the common shapes. Io backs the config registers of the whole tree, so a
// test can compare what was written with what the records say.
class AggregationTest : public PciBusFixture {
 protected:
  void SetUp() override
  {
    PciBusFixture::SetUp();
    InitSupportLib(TheCore->ImageHandle(), TheCore->SystemTable());
  }
  void TearDown() override
  {
    // Each root handed out by NewTree is freed here, before the base TearDown. A test that frees
    // its own tree has to take its root from NewRootRecord instead, or the tree would be freed
    // twice.
    for (PciBridgeRecord *Root : Trees) {
      FreeRecordTree(Root);
    }
    PciBusFixture::TearDown();
  }
  PciBridgeRecord *NewTree()
  {
    PciBridgeRecord *Root = NewRootRecord();
    Root->Device.RootBridgeIo = Io.Protocol();
    Trees.push_back(Root);
    return Root;
  }
  // A bridge whose only child is one endpoint with the given memory BARs.
  PciBridgeRecord *BridgeWithBars(PciBridgeRecord *Parent, uint8_t Device, std::initializer_list<uint64_t> Lengths,
                                  uint32_t Type = PCI_BAR_MEM32)
  {
    // The leaf is created even for an empty length list. Tests use that to get a bare bridge and
    // endpoint, fetch the leaf with Child(Bridge, 0) and set its BARs themselves. Registers
    // advance by 4 for each BAR, so 64-bit BARs, which take 8 bytes, are set by the tests and not
    // through Lengths.
    PciBridgeRecord *Bridge = AsBridge(AddChildRecord(Parent, true, Device));
    Bridge->BusRange.Base = ++LastBus;
    PciDeviceRecord *Leaf = AddChildRecord(Bridge, false, 0);
    uint8_t Bar = 0;
    for (uint64_t Length : Lengths) {
      SetBar(&Leaf->Bar[Bar], Type, Length, static_cast<uint8_t>(0x10 + 4 * Bar));
      Bar++;
    }
    return Bridge;
  }
  std::vector<PciBridgeRecord *> Trees;
  ConfigSpaceIo Io;
  uint8_t LastBus = 0;  // every bridge its own secondary bus, so registers do not collide
};

// One index names a resource type throughout these tests, with three offsets. TypeList and Pad are
// indexed by it directly, Window by the index minus one, and the type value is the index plus one.
// For 32-bit memory that is TypeList[3], Pad[3], Window[2] and type 4; valid indexes are 1 to 6.
std::vector<PciBarRecord *> ListOf(PciBridgeRecord *Bridge, UINTN TypeIndex)
{
  PointerVector List = LoadVector(&Bridge->TypeList[TypeIndex]);
  std::vector<PciBarRecord *> Records;
  for (UINTN I = 0; I < List.Count; I++) {
    Records.push_back(static_cast<PciBarRecord *>(List.Items[I]));
  }
  return Records;
}

// Fillers sit in the same lists as BARs and windows, and this marker in Offset is what tells them
// apart. They have no register and no alignment to keep, so the checks for both leave them out.
bool IsFiller(const PciBarRecord *Record) { return Record->Offset == PCI_BAR_FILLER_OFFSET; }

// Checks the addresses the programming gave a bridge's list of one type,
// and the lists of the child windows in it: every record on a multiple of
// its alignment, inside its window, after the record before it, of the
// list's type, placed once; with Io, every BAR's register holds its base.
void CheckPlacement(PciBridgeRecord *Bridge, UINTN TypeIndex, std::vector<std::string> &Errors,
                    std::set<PciBarRecord *> &Placed, ConfigSpaceIo *Io)
{
  const PciBarRecord &Window = Bridge->Window[TypeIndex - 1];
  uint64_t End = Window.Base + Window.Length;
  uint64_t At = Window.Base;
  for (PciBarRecord *Record : ListOf(Bridge, TypeIndex)) {
    std::ostringstream Where;
    Where << "bridge " << std::hex << Bridge->Device.Address << " type " << TypeIndex + 1 << " record at "
          << Record->Base << " length " << Record->Length << " alignment " << Record->Alignment << ": ";
    // At starts at the window's base and then follows the end of the last record. Only a record
    // that starts too early is an error, so a gap between two records is accepted.
    if (Record->Base < At) {
      Errors.push_back(Where.str() + "overlaps the record before it");
    }
    // Alignment is a mask, one less than the boundary. With mask 0x1FFFFF, a base of 0x80300000
    // leaves 0x100000 and is reported, while 0x80400000 leaves 0 and passes.
    if (!IsFiller(Record) && (Record->Base & Record->Alignment) != 0) {
      Errors.push_back(Where.str() + "misaligned");
    }
    // The last term catches a record whose end wraps past 2^64. Its end would then be a small
    // number and pass the comparison with End.
    if (Record->Base < Window.Base || Record->Base + Record->Length > End || Record->Base + Record->Length < Record->Base) {
      Errors.push_back(Where.str() + "outside its window");
    }
    if (Record->Type != TypeIndex + 1) {
      Errors.push_back(Where.str() + "wrong type");
    }
    // The set is shared by the whole recursion, and by all types in the random tree test, so a
    // record that turns up in two lists is found too.
    if (!Placed.insert(Record).second) {
      Errors.push_back(Where.str() + "placed twice");
    }
    At = Record->Base + Record->Length;
    PciDeviceRecord *Owner = Record->Owner;
    if (IsFiller(Record)) {
      continue;
    }
    // A bridge owns BARs of its own as well as windows, so the owner's form is not enough to tell
    // them apart. Only when the record is the window of this type does the check go down into the
    // bridge's list; a bridge BAR falls through to the register check.
    if (HasBridgeForm(Owner) && Record == &AsBridge(Owner)->Window[TypeIndex - 1]) {
      CheckPlacement(AsBridge(Owner), TypeIndex, Errors, Placed, Io);
    } else if (Io != nullptr) {
      // Virtual function BARs are set up with Offset 0 and their register in ExtOffset, so a
      // nonzero ExtOffset takes precedence.
      uint16_t Register = Record->ExtOffset != 0 ? Record->ExtOffset : Record->Offset;
      // The register's width follows BarType, which lowering leaves alone, and not Type. A 64-bit
      // BAR lowered to 32-bit memory still has an upper half, and reading it proves that it was
      // written as 0 for an address below 4 GB.
      bool Wide = Record->BarType == PCI_BAR_MEM64 || Record->BarType == PCI_BAR_PMEM64;
      uint64_t Value = Io->Read(Owner, Register, 4);
      if (Wide) {
        Value |= static_cast<uint64_t>(Io->Read(Owner, Register + 4, 4)) << 32;
      }
      if (Value != (Wide ? Record->Base : (Record->Base & 0xFFFFFFFF))) {
        Errors.push_back(Where.str() + "register holds another address");
      }
    }
  }
}

// Offsets of a list's records from a base of 0 (no recursion).
std::vector<uint64_t> Offsets(PciBridgeRecord *Bridge, UINTN TypeIndex)
{
  // Only lengths are added up and no Base is read, so this works straight after aggregation,
  // before anything is programmed. It is correct only because gaps are records in the list
  // themselves.
  std::vector<uint64_t> Result;
  uint64_t At = 0;
  for (PciBarRecord *Record : ListOf(Bridge, TypeIndex)) {
    Result.push_back(At);
    At += Record->Length;
  }
  return Result;
}

TEST_F(AggregationTest, OneSmallBarGetsTheBridgeGranule)
{
  PciBridgeRecord *Root = NewTree();
  PciBridgeRecord *Bridge = BridgeWithBars(Root, 1, {4 * KB});
  AggregateBridgeResources(Root);
  // The unary plus turns a record's field into a plain value, here and in the checks below. The
  // macros then take a temporary instead of a reference to the field, and a byte-wide field prints
  // as a number, not as a character.
  EXPECT_EQ(+Bridge->Window[2].Type, static_cast<UINT32>(PCI_BAR_MEM32));
  EXPECT_EQ(+Bridge->Window[2].Length, MB);
  EXPECT_EQ(+Bridge->Window[2].Alignment, 0xFFFFFULL);
  // 0x20 is the memory base register in a PCI-to-PCI bridge header, so the window record carries
  // the register it will be programmed into.
  EXPECT_EQ(+Bridge->Window[2].Offset, 0x20);
  EXPECT_EQ(+Bridge->Pad[3].SizeMask, 0xFFFFFULL);
  // The root has no granule: it passes the bridge's window on as it is.
  EXPECT_EQ(+Root->Window[2].Length, MB);
  EXPECT_EQ(+Root->Window[2].Offset, 0) << "a root bridge has no window registers";
  // Windows of unused types keep their defaults and no length.
  EXPECT_EQ(+Bridge->Window[0].Alignment, 0xFFFULL);
  EXPECT_EQ(+Bridge->Window[0].Length, 0u);
  EXPECT_EQ(+Bridge->Window[0].Type, 0u);
}

TEST_F(AggregationTest, GapAfterAWindowIsPackedWithSmallBarsThenFilled)
{
  PciBridgeRecord *Root = NewTree();
  PciBridgeRecord *X = BridgeWithBars(Root, 1, {2 * MB, 1 * MB});
  PciBridgeRecord *Y = BridgeWithBars(Root, 2, {2 * MB});
  PciDeviceRecord *Small = AddChildRecord(Root, false, 3);
  PciBarRecord *Half = SetBar(&Small->Bar[0], PCI_BAR_MEM32, 512 * KB, 0x10);
  PciBarRecord *Quarter = SetBar(&Small->Bar[1], PCI_BAR_MEM32, 256 * KB, 0x14);
  AggregateBridgeResources(Root);

  EXPECT_EQ(+X->Window[2].Length, 3 * MB);
  EXPECT_EQ(+X->Window[2].Alignment, 0x1FFFFFULL);
  // Laid out from 0, X's window covers 0 to 3 MB and Y's needs a 2 MB boundary, so it starts at 4
  // MB. Of the 1 MB between them the small BARs take 512 KB and 256 KB, and the last 256 KB become
  // a filler. Y ends at 6 MB, which is the root window's length.
  std::vector<PciBarRecord *> List = ListOf(Root, 3);
  ASSERT_EQ(List.size(), 5u);
  EXPECT_EQ(List[0], &X->Window[2]);
  EXPECT_EQ(List[1], Half);
  EXPECT_EQ(List[2], Quarter);
  // The filler comes from the Pad of the bridge whose window stands before the gap, not from the
  // root. With one Pad for each type in each bridge, every window in a list can have a gap of its
  // own.
  EXPECT_EQ(List[3], &X->Pad[3].Filler);
  EXPECT_EQ(+List[3]->Length, 256 * KB);
  EXPECT_EQ(+List[3]->Offset, PCI_BAR_FILLER_OFFSET);
  EXPECT_EQ(+List[3]->Type, static_cast<UINT32>(PCI_BAR_MEM32));
  EXPECT_EQ(+List[3]->BarType, static_cast<UINT32>(PCI_BAR_MEM32));
  EXPECT_EQ(List[4], &Y->Window[2]);
  EXPECT_EQ(Offsets(Root, 3), (std::vector<uint64_t>{0, 3 * MB, 3 * MB + 512 * KB, 3 * MB + 768 * KB, 4 * MB}));
  EXPECT_EQ(+Root->Window[2].Length, 6 * MB);
  EXPECT_EQ(+Root->Window[2].Alignment, 0x1FFFFFULL);
}

// Windows that follow one another: every window gets its own gap check, and
// a filler only where the next record would not already be aligned.
TEST_F(AggregationTest, EveryWindowStaysAlignedAfterAnOddLengthWindow)
{
  struct Case {
    const char *Name;
    std::vector<std::vector<uint64_t>> Bridges;  // BAR lengths of each child bridge's endpoint
    std::vector<uint64_t> RootBars;
    uint64_t RootLength;
  };
  const Case Cases[] = {
      // 6 MB (4 MB aligned), 3 MB (2 MB aligned), 2 MB (2 MB aligned) and a
      // 1 MB BAR: the 3 MB window needs its own 1 MB gap, which the BAR takes.
      {"three windows and a BAR", {{4 * MB, 2 * MB}, {2 * MB, 1 * MB}, {2 * MB}}, {1 * MB}, 12 * MB},
      {"three windows, filler for the gap", {{4 * MB, 2 * MB}, {2 * MB, 1 * MB}, {2 * MB}}, {}, 12 * MB},
      // A 6 MB window ends on a 2 MB boundary: the 2 MB-aligned one follows
      // without a filler.
      {"windows only, no filler needed", {{4 * MB, 2 * MB}, {2 * MB}}, {}, 8 * MB},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    PciBridgeRecord *Root = NewTree();
    uint8_t Device = 1;
    for (const auto &Bars : C.Bridges) {
      // BridgeWithBars takes an initializer list, which a vector does not convert to. The bridge
      // is therefore made without BARs and its leaf is filled from the case's vector.
      PciBridgeRecord *Bridge = BridgeWithBars(Root, Device++, {});
      PciDeviceRecord *Leaf = Child(Bridge, 0);
      for (size_t I = 0; I < Bars.size(); I++) {
        SetBar(&Leaf->Bar[I], PCI_BAR_MEM32, Bars[I], static_cast<uint8_t>(0x10 + 4 * I));
      }
    }
    if (!C.RootBars.empty()) {
      PciDeviceRecord *Leaf = AddChildRecord(Root, false, Device);
      for (size_t I = 0; I < C.RootBars.size(); I++) {
        SetBar(&Leaf->Bar[I], PCI_BAR_MEM32, C.RootBars[I], static_cast<uint8_t>(0x10 + 4 * I));
      }
    }
    AggregateBridgeResources(Root);
    // 0x80000000 is a multiple of 4 MB, the largest alignment in the cases. A misaligned record
    // therefore points to the order or the fillers of the list and not to the base chosen here.
    Root->Window[2].Base = 0x80000000;
    ASSERT_EQ(ProgramAllResources(Root), EFI_SUCCESS);
    std::vector<std::string> Errors;
    std::set<PciBarRecord *> Placed;
    CheckPlacement(Root, 3, Errors, Placed, &Io);
    for (const std::string &E : Errors) {
      ADD_FAILURE() << E;
    }
    // In the three-window cases the 6 MB window covers 0 to 6 MB and the 3 MB window 6 to 9 MB.
    // The BAR or the filler takes 9 to 10 MB, and the 2 MB window ends at 12 MB.
    EXPECT_EQ(+Root->Window[2].Length, C.RootLength);
    size_t Fillers = 0;
    for (PciBarRecord *R : ListOf(Root, 3)) {
      Fillers += IsFiller(R);
    }
    // Only the second case expects a filler: it has three windows and no root BAR. In the first
    // the BAR fills the gap exactly, and in the third there is no gap.
    EXPECT_EQ(Fillers, C.RootBars.empty() && C.Bridges.size() == 3 ? 1u : 0u);
  }
}

// The host's attributes as the allocation applies them: 32-bit I/O always
// goes to 16-bit I/O; with the combine attribute no prefetchable type is
// left; without 64-bit decode no 64-bit type is left.
TEST_F(AggregationTest, LoweringFollowsTheHostAttributes)
{
  struct Case {
    const char *Name;
    bool Combine;
    bool Mem64;
    // Types that no BAR and no used window may have after lowering. Without the combine attribute,
    // 32-bit prefetchable memory is missing from the set because it is a legal result there.
    std::set<UINT32> Forbidden;
  };
  const Case Cases[] = {
      {"combine, 64-bit decode", true, true, {PCI_BAR_IO32, PCI_BAR_PMEM32, PCI_BAR_PMEM64}},
      {"combine, no 64-bit decode", true, false, {PCI_BAR_IO32, PCI_BAR_PMEM32, PCI_BAR_PMEM64, PCI_BAR_MEM64}},
      {"no combine, no 64-bit decode", false, false, {PCI_BAR_IO32, PCI_BAR_MEM64, PCI_BAR_PMEM64}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    PciBridgeRecord *Root = NewTree();
    PciBridgeRecord *Bridge = BridgeWithBars(Root, 1, {});
    PciDeviceRecord *Deep = Child(Bridge, 0);
    // A 64-bit BAR takes two registers, so the slot after it stays empty and slot N keeps register
    // 0x10 + 4 * N. The next BAR is slot 2 at 0x18.
    SetBar(&Deep->Bar[0], PCI_BAR_PMEM64, 8 * MB, 0x10);
    SetBar(&Deep->Bar[2], PCI_BAR_PMEM32, 1 * MB, 0x18);
    SetBar(&Deep->Bar[3], PCI_BAR_IO32, 0x100, 0x1C);
    SetBar(&Deep->Bar[4], PCI_BAR_MEM64, 4 * MB, 0x20);
    PciDeviceRecord *Top = AddChildRecord(Root, false, 2);
    SetBar(&Top->Bar[0], PCI_BAR_PMEM64, 2 * MB, 0x10);
    SetBar(&Top->Bar[2], PCI_BAR_MEM64, 2 * MB, 0x18);

    // Mode 3 leaves 64-bit memory on the root bus where it is; mode 2 brings it below 4 GB. Top's
    // BAR 2 shows the difference at the end of the loop.
    UINT8 Mode = C.Mem64 ? 3 : 2;
    DegradeResourceTypes(Root, PCI_DEGRADE_IO32, 2, C.Combine);
    DegradeResourceTypes(Root, PCI_DEGRADE_MEM64, Mode, C.Combine);
    DegradeResourceTypes(Root, PCI_DEGRADE_PMEM64, Mode, C.Combine);
    AggregateBridgeResources(Root);

    for (PciDeviceRecord *R : {Deep, Top}) {
      for (const PciBarRecord &Bar : R->Bar) {
        EXPECT_EQ(C.Forbidden.count(+Bar.Type), 0u) << "type " << Bar.Type << " left at " << +Bar.Offset;
      }
    }
    for (PciBridgeRecord *B : {Root, Bridge}) {
      for (const PciBarRecord &Window : B->Window) {
        // A window without a length was not used, so its type says nothing about lowering and is
        // not checked.
        EXPECT_TRUE(Window.Length == 0 || C.Forbidden.count(+Window.Type) == 0) << "window type " << Window.Type;
      }
    }
    // Behind a PCI-to-PCI bridge a non-prefetchable 64-bit BAR goes below
    // 4 GB even with 64-bit decode; on the root bus it stays.
    EXPECT_EQ(+Deep->Bar[4].Type, static_cast<UINT32>(PCI_BAR_MEM32));
    EXPECT_EQ(+Top->Bar[2].Type, static_cast<UINT32>(C.Mem64 ? PCI_BAR_MEM64 : PCI_BAR_MEM32));
    EXPECT_EQ(+Deep->Bar[4].BarType, static_cast<UINT32>(PCI_BAR_MEM64)) << "the register keeps its width";
  }
}

TEST_F(AggregationTest, APrefetchable32BitBarTakesTheSubtreeBelow4GB)
{
  PciBridgeRecord *Root = NewTree();
  PciBridgeRecord *Bridge = BridgeWithBars(Root, 1, {});
  PciDeviceRecord *Leaf = Child(Bridge, 0);
  SetBar(&Leaf->Bar[0], PCI_BAR_PMEM64, 16 * MB, 0x10);
  PciDeviceRecord *Other = AddChildRecord(Bridge, false, 1);
  SetBar(&Other->Bar[0], PCI_BAR_PMEM32, 1 * MB, 0x10);
  // The second bridge is the control. Its subtree has no 32-bit prefetchable BAR, so its 64-bit
  // one must keep its type in the same call.
  PciBridgeRecord *Clean = BridgeWithBars(Root, 2, {}, PCI_BAR_PMEM64);
  SetBar(&Child(Clean, 0)->Bar[0], PCI_BAR_PMEM64, 16 * MB, 0x10);
  // Mode 3 would allow 64-bit prefetchable memory. Leaf still has to follow Other, because a
  // PCI-to-PCI bridge has a single prefetchable window, and that window must lie below 4 GB for
  // the 32-bit BAR.
  DegradeResourceTypes(Root, PCI_DEGRADE_PMEM64, 3, FALSE);
  EXPECT_EQ(+Leaf->Bar[0].Type, static_cast<UINT32>(PCI_BAR_PMEM32));
  EXPECT_EQ(+Child(Clean, 0)->Bar[0].Type, static_cast<UINT32>(PCI_BAR_PMEM64));
}

TEST_F(AggregationTest, SrIovBarsAreLoweredAndPlacedWithTheDeviceBars)
{
  PciBridgeRecord *Root = NewTree();
  PciBridgeRecord *Bridge = BridgeWithBars(Root, 1, {64 * KB});
  PciDeviceRecord *Leaf = Child(Bridge, 0);
  PcieCapRecord Cap{};
  PcieSriovRecord Sriov{};
  Cap.Sriov = &Sriov;
  Leaf->PcieCap = &Cap;
  // Six functions of 16 KB each: one record of 96 KB aligned to 16 KB.
  PciBarRecord *Vf = SetBar(&Sriov.VfBar[0], PCI_BAR_MEM64, 96 * KB, 0);
  // The mask is replaced because 96 KB is not a power of two, so length minus one would not be a
  // mask at all. Each function needs only its own 16 KB boundary, which gives 0x3FFF.
  Vf->Alignment = 16 * KB - 1;
  Vf->Owner = Leaf;
  Vf->ExtOffset = 0x124;
  DegradeResourceTypes(Root, PCI_DEGRADE_MEM64, 3, FALSE);
  // The type is lowered even in mode 3, since the device is behind a bridge and the BAR is not
  // prefetchable.
  EXPECT_EQ(+Vf->Type, static_cast<UINT32>(PCI_BAR_MEM32));
  AggregateBridgeResources(Root);
  std::vector<PciBarRecord *> List = ListOf(Bridge, 3);
  ASSERT_EQ(List.size(), 2u);
  // The 64 KB BAR comes before the 96 KB record, so the list is ordered by alignment first and not
  // by length.
  EXPECT_EQ(List[0], &Leaf->Bar[0]);
  EXPECT_EQ(List[1], Vf);

  // A skipped PCI Express function has no VF BARs to place.
  ClearTypeLists(Root);
  Leaf->Settings.PcieSkipped = 1;
  AggregateBridgeResources(Root);
  EXPECT_EQ(ListOf(Bridge, 3).size(), 1u);
  // Cap and Sriov live on this function's stack, while the tree is freed later in TearDown. The
  // pointer must be gone before they are.
  Leaf->PcieCap = nullptr;
}

TEST_F(AggregationTest, DroppedRecordsContributeNothing)
{
  PciBridgeRecord *Root = NewTree();
  PciDeviceRecord *Kept = AddChildRecord(Root, false, 1);
  SetBar(&Kept->Bar[0], PCI_BAR_MEM32, 1 * MB, 0x10);
  PciDeviceRecord *Gone = AddChildRecord(Root, false, 2);
  SetBar(&Gone->Bar[0], PCI_BAR_MEM32, 8 * MB, 0x10);
  SetBar(&Gone->Bar[1], PCI_BAR_IO16, 0x100, 0x14);
  Gone->Dropped = 1;
  PciBridgeRecord *GoneBridge = BridgeWithBars(Root, 3, {4 * MB});
  // Only the bridge is marked, not the endpoint below it. The endpoint's 4 MB must still be
  // missing from the root window, because nothing below a dropped bridge is counted.
  GoneBridge->Device.Dropped = 1;
  AggregateBridgeResources(Root);
  std::vector<PciBarRecord *> List = ListOf(Root, 3);
  ASSERT_EQ(List.size(), 1u);
  EXPECT_EQ(List[0], &Kept->Bar[0]);
  EXPECT_EQ(+Root->Window[2].Length, 1 * MB);
  EXPECT_EQ(+Root->Window[0].Length, 0u);
  EXPECT_EQ(+GoneBridge->Window[2].Length, 0u) << "a dropped bridge is not aggregated";
}

// BAR sizes come from the devices: lengths that add up beyond the address
// space give up that type's list instead of wrapping into a small window.
TEST_F(AggregationTest, LengthsThatWrapGiveUpTheList)
{
  struct Case {
    const char *Name;
    bool BehindBridge;
    std::vector<std::pair<uint64_t, uint64_t>> Bars;  // length, alignment
  };
  const Case Cases[] = {
      {"sum wraps", false, {{1ULL << 63, (1ULL << 63) - 1}, {1ULL << 63, (1ULL << 63) - 1}}},
      // 2^64 - 4 KB fits, but the bridge's 1 MB granule would round it to 0.
      {"granule rounding wraps", true, {{0xFFFFFFFFFFFFF000ULL, 0xFFF}}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    PciBridgeRecord *Root = NewTree();
    // Owner is the record whose own list overflows: the root itself when two BARs are added up, or
    // the bridge when a length is rounded up to its granule.
    PciBridgeRecord *Owner = C.BehindBridge ? AsBridge(AddChildRecord(Root, true, 1)) : Root;
    PciDeviceRecord *Leaf = AddChildRecord(Owner, false, 2);
    for (size_t I = 0; I < C.Bars.size(); I++) {
      PciBarRecord *Bar = SetBar(&Leaf->Bar[2 * I], PCI_BAR_PMEM64, C.Bars[I].first, static_cast<uint8_t>(0x10 + 8 * I));
      // The alignment is given by hand because a length such as 2^64 - 4 KB is no power of two,
      // and its mask cannot be length minus one.
      Bar->Alignment = C.Bars[I].second;
    }
    PciDeviceRecord *Other = AddChildRecord(Root, false, 9);
    SetBar(&Other->Bar[0], PCI_BAR_MEM32, MB, 0x10);
    AggregateBridgeResources(Root);
    // In the first case 2^63 + 2^63 is 2^64, which a 64-bit sum stores as 0. In the second,
    // 0xFFFFFFFFFFFFF000 + 0xFFFFF wraps to 0xFEFFF, and cutting that to a multiple of 1 MB gives
    // 0. Either way the type must end with no window and an empty list.
    EXPECT_EQ(+Owner->Window[5].Length, 0u);
    EXPECT_EQ(+Owner->Window[5].Type, 0u);
    EXPECT_TRUE(ListOf(Owner, 6).empty());
    EXPECT_EQ(+Root->Window[5].Length, 0u);
    EXPECT_EQ(+Root->Window[2].Length, MB) << "other types are unaffected";
  }
}

TEST_F(AggregationTest, ClearingEmptiesListsAndKeepsOwners)
{
  PciBridgeRecord *Root = NewTree();
  PciBridgeRecord *X = BridgeWithBars(Root, 1, {2 * MB, 1 * MB});
  BridgeWithBars(Root, 2, {2 * MB});
  AggregateBridgeResources(Root);
  // X's 3 MB window is followed by a 1 MB gap before the next 2 MB boundary. Checking the filler
  // first makes sure the clear below has something to remove.
  ASSERT_EQ(+X->Pad[3].Filler.Length, MB);
  ClearTypeLists(Root);
  for (PciBridgeRecord *B : {Root, X}) {
    for (UINTN T = 1; T <= 6; T++) {
      EXPECT_EQ(LoadVector(&B->TypeList[T]).Count, 0u);
      EXPECT_EQ(+B->Window[T - 1].Length, 0u);
      EXPECT_EQ(+B->Window[T - 1].Alignment, 0u);
      // Owner has to survive the clear. Windows and fillers are placed in the parent's list, and
      // from there Owner is the way back to the bridge they belong to.
      EXPECT_EQ(+B->Window[T - 1].Owner, &B->Device);
      EXPECT_EQ(+B->Pad[T].Filler.Length, 0u);
      EXPECT_EQ(+B->Pad[T].Filler.Owner, &B->Device);
    }
  }
  // A second pass gives the same result as the first.
  AggregateBridgeResources(Root);
  EXPECT_EQ(+Root->Window[2].Length, 6 * MB);
}

TEST_F(AggregationTest, FreeingAnAggregatedTreeGivesBackItsLists)
{
  // The count is taken before the root exists, so the final comparison covers the root, its
  // children and their lists alike.
  uint64_t Before = Memory.TotalStats().PoolBlocks;
  PciBridgeRecord *Root = NewRootRecord();  // freed here, not by the fixture
  Root->Device.RootBridgeIo = Io.Protocol();
  BridgeWithBars(Root, 1, {2 * MB, 1 * MB});
  AggregateBridgeResources(Root);
  ASSERT_GT(Memory.TotalStats().PoolBlocks, Before);
  FreeRecord(&Root->Device);
  EXPECT_EQ(Memory.TotalStats().PoolBlocks, Before) << "no allocation list outlives its bridge";
}

TEST_F(AggregationTest, MoveToListRefusesRecordsTheIndexDoesNotHold)
{
  PciBridgeRecord *Root = NewTree();
  PciDeviceRecord *Leaf = AddChildRecord(Root, false, 1);
  SetBar(&Leaf->Bar[0], PCI_BAR_MEM32, 1 * MB, 0x10);
  SetBar(&Leaf->Bar[1], PCI_BAR_MEM32, 1 * MB, 0x14);
  SetBar(&Leaf->Bar[2], PCI_BAR_MEM32, 2 * MB, 0x18);
  PciBarRecord Stranger{};
  SetBar(&Stranger, PCI_BAR_MEM32, 1 * MB, 0x10);
  DbeIndex Index{};
  // The index holds the leaf's three BARs with the smaller ones first: BAR 0 and BAR 1 with 1 MB
  // each and equal keys, then BAR 2 with 2 MB.
  ASSERT_EQ(CollectTypeBars(&Index, Root, 3, TRUE), EFI_SUCCESS);
  ASSERT_EQ(Index.Count, 3u);
  PointerVector List{};
  // Stranger has the key of a 1 MB BAR but is not in the index. Finding an equal key is therefore
  // not enough; the record itself must match, and a refusal must leave the list as it was.
  EXPECT_EQ(MoveToList(&Index, &List, &Stranger), EFI_INVALID_PARAMETER) << "same key, other record";
  EXPECT_EQ(List.Count, 0u);
  // Equal keys: the first of the two equal records is the one removed.
  EXPECT_EQ(MoveToList(&Index, &List, &Leaf->Bar[0]), EFI_SUCCESS);
  EXPECT_EQ(Index.Count, 2u);
  EXPECT_EQ(Index.Arrays[0], &Leaf->Bar[1]);
  EXPECT_EQ(Index.Arrays[1], &Leaf->Bar[2]);
  EXPECT_EQ(MoveToList(&Index, &List, &Leaf->Bar[0]), EFI_INVALID_PARAMETER) << "already moved";
  EXPECT_EQ(MoveToList(&Index, &List, &Leaf->Bar[2]), EFI_SUCCESS);
  EXPECT_EQ(MoveToList(&Index, &List, &Leaf->Bar[1]), EFI_SUCCESS);
  EXPECT_EQ(MoveToList(&Index, &List, &Leaf->Bar[1]), EFI_INVALID_PARAMETER) << "empty index";
  ASSERT_EQ(List.Count, 3u);
  // The list's items are fields of Leaf, so they must not be freed along with the list. The
  // index's array is a pool block that the test gives back itself.
  VectorClear(&List, FALSE);
  Bs->FreePool(Index.Arrays);
}

TEST_F(AggregationTest, NaturalMaskIsTheLargestPowerOfTwoDividingTheLength)
{
  const std::pair<uint64_t, uint64_t> Cases[] = {
      {0x1000, 0xFFF}, {3 * MB, MB - 1}, {6 * MB, 2 * MB - 1}, {0x300, 0xFF}, {1ULL << 63, (1ULL << 63) - 1}};
  // The mask comes from the lowest set bit of the length. 6 MB is 0x600000, whose lowest set bit
  // is 0x200000, so the mask is 0x1FFFFF.
  for (auto [Length, Mask] : Cases) {
    EXPECT_EQ(NaturalMask(Length), Mask) << std::hex << Length;
  }
}

// ---- Drop step of a retry pass ----

EFI_GUID gOutOfResGuid = PCI_OUT_OF_RES_VARIABLE_GUID;

// A board init routine that accepts the drop of one chosen record and keeps
// what it was given.
struct DropBoard {
  BoardPciInitRoutinesProtocol *Interface() { return reinterpret_cast<BoardPciInitRoutinesProtocol *>(Table); }
  static EFI_STATUS EFIAPI Routine(BoardPciInitRoutinesProtocol *, PciInitParams *Params, VOID *)
  {
    // The routine gets no pointer to its board, so it finds the object through Current. That has
    // to be set before any aggregation in a retry pass, and only one board can be active at a
    // time.
    DropBoard *Self = Current;
    if (Params->Step != PCI_HOOK_OUT_OF_RESOURCES) {
      return EFI_UNSUPPORTED;
    }
    auto *Record = reinterpret_cast<PciDeviceRecord *>(Params->Arg1);
    // The record is noted before the answer is chosen, so Asked holds refused records too and
    // shows the exact order of the questions.
    Self->Asked.push_back(Record);
    Self->HookData = *reinterpret_cast<UINT64 *>(Params->Arg2);
    Self->Class = *reinterpret_cast<UINT64 *>(Params->Arg3);
    return Record == Self->Accept ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
  static inline DropBoard *Current = nullptr;
  UINT64 Table[4] = {0, 1, 0, 0};  // RoutineCount at 8, routine n at 16 + 8 n
  PciDeviceRecord *Accept = nullptr;
  std::vector<PciDeviceRecord *> Asked;
  UINT64 HookData = 0;
  UINT64 Class = 0;
};

class DropStepTest : public AggregationTest {
 protected:
  void SetUp() override
  {
    AggregationTest::SetUp();
    // Slot 3 is at byte 24, which is 16 + 8 * 1 and so routine 1, the one InitRoutineIndex selects
    // below. Routine 0 stays null and must not be selected.
    Board.Table[3] = reinterpret_cast<UINT64>(&DropBoard::Routine);
    DropBoard::Current = &Board;
    BoardRecord.InitRoutineIndex = 1;
  }
  // Every record of the tree is handed to the board's routine.
  PciDeviceRecord *Add(PciBridgeRecord *Parent, bool Bridge, uint8_t Device, uint8_t Function = 0)
  {
    PciDeviceRecord *R = AddChildRecord(Parent, Bridge, Device, Function);
    R->RootBridgeIo = Io.Protocol();
    R->BoardRecord = &BoardRecord;
    R->InitRoutines = Board.Interface();
    // A nonzero command register lets a test tell a dropped function, which reads 0 afterwards,
    // from one that was left alone.
    Io.Write16(R, 0x04, 0x0007);  // decoding on
    if (Bridge) {
      AsBridge(R)->BusRange.Base = ++LastBus;
    }
    return R;
  }
  void WriteRecord(uint8_t ResourceType, uint8_t Flags, uint64_t Granularity, uint64_t HookData)
  {
    // The resource type goes to byte 3, the flags to byte 5 and the granularity to bytes 6 to 13;
    // bytes not set here are 0. The 8-byte values are copied with memcpy because byte 6 is not
    // aligned for them.
    uint8_t Record[PCI_OUT_OF_RES_RECORD_SIZE] = {0x8A, 0x2B, 0x00, ResourceType, 0x0C, Flags};
    std::memcpy(Record + 6, &Granularity, 8);
    std::memcpy(Record + PCI_OUT_OF_RES_HOOK_DATA_OFFSET, &HookData, 8);
    ASSERT_EQ(Variables.SetVariable(PCI_OUT_OF_RES_VARIABLE_NAME, &gOutOfResGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                    sizeof(Record), Record),
              EFI_SUCCESS);
  }
  DropBoard Board;
  BoardPciRecord BoardRecord{};
};

TEST_F(DropStepTest, FirstAcceptedRecordInPreOrderIsDroppedWithItsFunctions)
{
  PciBridgeRecord *Root = NewTree();
  PciDeviceRecord *First = Add(Root, false, 1);
  SetBar(&First->Bar[0], PCI_BAR_MEM32, 1 * MB, 0x10);
  PciBridgeRecord *Bridge = AsBridge(Add(Root, true, 2));
  PciDeviceRecord *F0 = Add(Bridge, false, 0, 0);
  PciDeviceRecord *F1 = Add(Bridge, false, 0, 1);
  // Function 0 lists the other functions of its device, and each function points back to function
  // 0. These links are what lets the drop of F0 take F1 along.
  F0->Function0 = F0;
  F1->Function0 = F0;
  PointerVector Functions{};
  ASSERT_EQ(VectorReserve(&Functions), EFI_SUCCESS);
  Functions.Items[Functions.Count++] = F1;
  StoreVector(&F0->Functions, Functions);
  SetBar(&F0->Bar[0], PCI_BAR_MEM32, 2 * MB, 0x10);
  SetBar(&F1->Bar[0], PCI_BAR_MEM32, 2 * MB, 0x10);
  PciDeviceRecord *Last = Add(Root, false, 3);
  SetBar(&Last->Bar[0], PCI_BAR_MEM32, 1 * MB, 0x10);
  Board.Accept = F0;

  // 32-bit prefetchable memory refused: class 4.
  WriteRecord(0, 0x06, 32, 0x1122334455667788ULL);
  // RetryPass turns on the drop step inside the aggregation. DroppedThisPass is cleared by hand
  // before the call, so that its value afterwards belongs to this pass.
  gPciBus.RetryPass = 1;
  gPciBus.DroppedThisPass = 0;
  AggregateBridgeResources(Root);

  EXPECT_EQ(Board.Asked, (std::vector<PciDeviceRecord *>{First, &Bridge->Device, F0}))
      << "asked in pre-order until one is accepted";
  EXPECT_EQ(Board.HookData, 0x1122334455667788ULL);
  EXPECT_EQ(Board.Class, 4u);
  EXPECT_TRUE(gPciBus.DroppedThisPass);
  EXPECT_TRUE(F0->Dropped);
  EXPECT_TRUE(F1->Dropped) << "the other function of the device goes with it";
  EXPECT_FALSE(First->Dropped);
  EXPECT_FALSE(Last->Dropped);
  EXPECT_EQ(Io.Read16(F0, 0x04), 0) << "decoding off";
  EXPECT_EQ(Io.Read16(F1, 0x04), 0);
  EXPECT_EQ(Io.Read16(First, 0x04), 7);
  EXPECT_EQ(+Bridge->Window[2].Length, 0u) << "nothing left below the bridge";
  // First and Last remain with 1 MB each. The 2 MB BARs of F0 and F1 are already missing, so the
  // drop takes effect before the lists of the same pass are built.
  EXPECT_EQ(+Root->Window[2].Length, 2 * MB);
  // The record is written back after the drop.
  uint8_t Stored[PCI_OUT_OF_RES_RECORD_SIZE] = {};
  EXPECT_EQ(ReadOutOfResVar(Stored), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Stored, gPciBus.OutOfResCopy, sizeof(Stored)), 0);

  // The next pass asks again from the start, skipping what is dropped.
  Board.Asked.clear();
  // With nothing to accept, the board refuses every record, so the walk runs to its end. F0 and F1
  // are not asked again, and DroppedThisPass stays 0 for the step after this one.
  Board.Accept = nullptr;
  gPciBus.DroppedThisPass = 0;
  ClearTypeLists(Root);
  AggregateBridgeResources(Root);
  EXPECT_EQ(Board.Asked, (std::vector<PciDeviceRecord *>{First, &Bridge->Device, Last}));
  EXPECT_FALSE(gPciBus.DroppedThisPass);

  // A dropped bridge closes its windows; nothing after it is asked.
  Board.Asked.clear();
  Board.Accept = &Bridge->Device;
  ClearTypeLists(Root);
  AggregateBridgeResources(Root);
  EXPECT_EQ(Board.Asked, (std::vector<PciDeviceRecord *>{First, &Bridge->Device}));
  EXPECT_TRUE(Bridge->Device.Dropped);
  EXPECT_EQ(Io.Read16(&Bridge->Device, 0x04), 0);
  // A bridge forwards nothing through a window whose base is above its limit, so 0xFFFF over 0
  // closes it.
  EXPECT_EQ(Io.Read16(&Bridge->Device, 0x20), 0xFFFF) << "memory base above its limit";
  EXPECT_EQ(Io.Read16(&Bridge->Device, 0x22), 0);
  // gPciBus is global. Left at 1, RetryPass would make later aggregations run the drop step as
  // well.
  gPciBus.RetryPass = 0;
  VectorClear(&Functions, FALSE);
  // The vector's storage is released just above, so the record must stop referring to it before
  // TearDown frees the tree.
  StoreVector(&F0->Functions, PointerVector{});
}

TEST_F(DropStepTest, DropClassComesFromTheRefusedDescriptor)
{
  struct Case {
    uint8_t ResourceType;
    uint8_t Flags;
    uint64_t Granularity;
    uint64_t Class;
  };
  // Only both attribute bits (2:1 = 11b) make a memory range prefetchable.
  const Case Cases[] = {{1, 0, 16, 1}, {0, 1, 32, 3}, {0, 7, 32, 4}, {0, 6, 32, 4}, {0, 3, 32, 3}, {0, 5, 32, 3},
                        {0, 1, 64, 5}, {0, 7, 64, 6}, {0, 3, 64, 5},  {0, 5, 64, 5}, {2, 0, 0, 7}, {0, 7, 16, 7}};
  // Flags 6 is 110b, so bits 2:1 are 11b and 32-bit memory gives class 4. Flags 3 and 5 have only
  // one of the two bits and give class 3. A granularity of 64 moves these to 6 and 5, I/O gives 1,
  // and a descriptor that fits none of these gives 7.
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "type " << +C.ResourceType << " flags " << +C.Flags << " granularity "
                                    << C.Granularity);
    PciBridgeRecord *Root = NewTree();
    // One device, and a board that accepts nothing: it is asked exactly once per case, and the
    // class it was given can be read from Board.
    Add(Root, false, 1);
    WriteRecord(C.ResourceType, C.Flags, C.Granularity, 0);
    gPciBus.RetryPass = 1;
    gPciBus.DroppedThisPass = 0;
    Board.Asked.clear();
    AggregateBridgeResources(Root);
    ASSERT_EQ(Board.Asked.size(), 1u);
    EXPECT_EQ(Board.Class, C.Class);
  }
  gPciBus.RetryPass = 0;
}

TEST_F(DropStepTest, OutOfResourcesRecordRoundTrips)
{
  EXPECT_EQ(ReadOutOfResVar(nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(WriteOutOfResVar(nullptr), EFI_INVALID_PARAMETER);
  uint8_t Record[PCI_OUT_OF_RES_RECORD_SIZE];
  for (size_t I = 0; I < sizeof(Record); I++) {
    // Since 7 is odd, the low bytes do not repeat within 256 entries, so a shifted or shortened
    // copy would show in the comparison.
    Record[I] = static_cast<uint8_t>(I * 7);
  }
  ASSERT_EQ(WriteOutOfResVar(Record), EFI_SUCCESS);
  uint8_t Back[PCI_OUT_OF_RES_RECORD_SIZE] = {};
  EXPECT_EQ(ReadOutOfResVar(Back), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Record, Back, sizeof(Record)), 0);
  UINT32 Attributes = 0;
  UINTN Size = sizeof(Back);
  // Reading through the variable service itself checks the name, the GUID and the attributes,
  // which a round trip through the two helpers alone would not. Boot-service access as the only
  // attribute means the record does not survive a reset.
  EXPECT_EQ(Variables.GetVariable(PCI_OUT_OF_RES_VARIABLE_NAME, &gOutOfResGuid, &Attributes, &Size, Back),
            EFI_SUCCESS);
  EXPECT_EQ(Attributes, static_cast<UINT32>(EFI_VARIABLE_BOOTSERVICE_ACCESS));
}

// ---- Property test over random trees ----

struct RandomTree {
  // Every random choice is drawn from this generator, so a seed stands for a whole tree and its
  // settings. Adding, removing or reordering a Pick changes everything drawn after it. The
  // standard leaves the distribution's algorithm open, so a seed may give another tree with
  // another standard library.
  std::mt19937_64 Rng;
  // The capability records are owned here while the tree holds plain pointers to them. Release
  // must therefore run before the tree is freed, and this object must outlive all use of the tree.
  std::vector<std::unique_ptr<PcieCapRecord>> Caps;
  std::vector<std::unique_ptr<PcieSriovRecord>> Sriovs;
  std::vector<PciDeviceRecord *> WithCap;
  unsigned LastBus = 0;

  uint64_t Pick(uint64_t Low, uint64_t High) { return std::uniform_int_distribution<uint64_t>(Low, High)(Rng); }
  uint64_t PowerOfTwo(unsigned LowBit, unsigned HighBit) { return 1ULL << Pick(LowBit, HighBit); }

  void SizedBar(PciBarRecord *Bar, uint8_t Offset)
  {
    static const uint32_t Types[] = {PCI_BAR_IO16, PCI_BAR_IO32, PCI_BAR_MEM32, PCI_BAR_PMEM32, PCI_BAR_MEM64,
                                     PCI_BAR_PMEM64};
    uint32_t Type = Types[Pick(0, 5)];
    // The comparisons rely on the order of the type constants: I/O first, then 32-bit memory, then
    // 64-bit. I/O lengths run from 16 bytes to 1 KB, 32-bit memory from 4 KB to 16 MB and 64-bit
    // memory from 4 KB to 256 MB.
    uint64_t Length = Type <= PCI_BAR_IO32 ? PowerOfTwo(4, 10) : PowerOfTwo(12, Type >= PCI_BAR_MEM64 ? 28 : 24);
    SetBar(Bar, Type, Length, Offset);
  }

  void Fill(PciBridgeRecord *Bridge, unsigned Depth)
  {
    unsigned Count = static_cast<unsigned>(Pick(0, 5));
    for (unsigned I = 0; I < Count; I++) {
      // The limit keeps secondary bus numbers at 255 or below, so each bridge has its own bus and
      // no two records share registers in Io.
      bool IsBridge = Depth > 0 && Pick(0, 9) < 3 && LastBus < 255;
      PciDeviceRecord *Child = AddChildRecord(Bridge, IsBridge, static_cast<uint8_t>(I));
      ASSERT_NE(Child, nullptr);
      if (IsBridge) {
        AsBridge(Child)->BusRange.Base = ++LastBus;
      }
      // BAR registers one after another; a 64-bit BAR takes two.
      unsigned Bars = static_cast<unsigned>(Pick(0, IsBridge ? 2 : 6));
      uint8_t Register = 0x10;
      // A bridge header has two BAR registers, 0x10 and 0x14, and an endpoint has six, so the
      // first byte past them is 0x18 or 0x28.
      uint8_t RegisterEnd = IsBridge ? 0x18 : 0x28;
      for (unsigned B = 0; B < Bars && Register < RegisterEnd; B++) {
        SizedBar(&Child->Bar[B], Register);
        Register += Child->Bar[B].BarType >= PCI_BAR_MEM64 ? 8 : 4;
        // A 64-bit BAR that starts in the last register would run past the end: on a bridge, 0x14
        // + 8 is 0x1C, above 0x18. It is taken back, and Owner is restored because the reset
        // clears that too.
        if (Register > RegisterEnd) {
          Child->Bar[B] = PciBarRecord{};
          Child->Bar[B].Owner = Child;
        }
      }
      if (Pick(0, 9) == 0) {
        SetBar(&Child->RomBar, PCI_BAR_MEM32, PowerOfTwo(11, 17), IsBridge ? 0x38 : 0x30);
        // A ROM may be drawn as small as 2 KB but is placed in units of at least 4 KB, so 0x800
        // becomes 0x1000 with mask 0xFFF.
        Child->RomBar.Length = std::max<uint64_t>(+Child->RomBar.Length, 0x1000);
        Child->RomBar.Alignment = Child->RomBar.Length - 1;
      }
      if (!IsBridge && Pick(0, 7) == 0) {
        // Virtual functions: one record covers them all, aligned to one
        // function's size, so it is longer than its alignment.
        auto Cap = std::make_unique<PcieCapRecord>();
        auto Sriov = std::make_unique<PcieSriovRecord>();
        std::memset(Cap.get(), 0, sizeof(*Cap));
        std::memset(Sriov.get(), 0, sizeof(*Sriov));
        unsigned VfBars = static_cast<unsigned>(Pick(1, 3));
        uint16_t Register = 0x124;
        for (unsigned B = 0; B < VfBars; B++) {
          uint64_t Size = PowerOfTwo(12, 20);
          PciBarRecord *Vf = SetBar(&Sriov->VfBar[B], Pick(0, 1) ? PCI_BAR_MEM64 : PCI_BAR_MEM32, Size * Pick(1, 7), 0);
          Vf->Alignment = Size - 1;
          Vf->Owner = Child;
          Vf->ExtOffset = Register;
          Register += Vf->BarType == PCI_BAR_MEM64 ? 8 : 4;
        }
        Cap->Sriov = Sriov.get();
        Child->PcieCap = Cap.get();
        WithCap.push_back(Child);
        Caps.push_back(std::move(Cap));
        Sriovs.push_back(std::move(Sriov));
      }
      Child->Dropped = Pick(0, 19) == 0;
      if (IsBridge) {
        // The subtree is filled even when the bridge was just marked as dropped. That gives the
        // test BARs that must not be placed although their own records are not marked.
        Fill(AsBridge(Child), Depth - 1);
      }
    }
  }

  void Release()
  {
    for (PciDeviceRecord *R : WithCap) {
      R->PcieCap = nullptr;
    }
  }
};

void Describe(std::ostream &Out, PciBridgeRecord *Bridge, int Indent)
{
  PointerVector Children = LoadVector(&Bridge->Children);
  for (UINTN I = 0; I < Children.Count; I++) {
    auto *Child = static_cast<PciDeviceRecord *>(Children.Items[I]);
    Out << std::string(Indent, ' ') << (HasBridgeForm(Child) ? "bridge" : "device") << " " << +RecordDevice(Child)
        << (Child->Dropped ? " dropped" : "") << ":";
    auto Bar = [&](const PciBarRecord &B, const char *Tag) {
      if (B.Type != PCI_BAR_NONE) {
        Out << " " << Tag << "t" << B.Type << "/" << B.BarType << " len " << std::hex << B.Length << " al "
            << B.Alignment << std::dec;
      }
    };
    for (const PciBarRecord &B : Child->Bar) {
      Bar(B, "");
    }
    Bar(Child->RomBar, "rom ");
    if (Child->PcieCap != nullptr) {
      // Sriov is used without a null check because Fill sets it in every capability record it
      // attaches to a tree.
      auto *Sriov = static_cast<PcieSriovRecord *>(static_cast<PcieCapRecord *>(Child->PcieCap)->Sriov);
      for (const PciBarRecord &B : Sriov->VfBar) {
        Bar(B, "vf ");
      }
    }
    Out << "\n";
    if (HasBridgeForm(Child)) {
      Describe(Out, AsBridge(Child), Indent + 2);
    }
  }
}

// The BARs a tree must have placed: every sized BAR of a record that is not
// dropped and not below a dropped bridge.
void ExpectedBars(PciBridgeRecord *Bridge, std::set<PciBarRecord *> &Out)
{
  PointerVector Children = LoadVector(&Bridge->Children);
  for (UINTN I = 0; I < Children.Count; I++) {
    auto *Child = static_cast<PciDeviceRecord *>(Children.Items[I]);
    // Skipping the record here also skips the recursion at the end of the loop, so everything
    // below a dropped bridge is left out.
    if (Child->Dropped) {
      continue;
    }
    auto Add = [&](PciBarRecord &B) {
      if (B.Type >= PCI_BAR_IO16 && B.Type <= PCI_BAR_PMEM64 && B.Length != 0) {
        Out.insert(&B);
      }
    };
    for (PciBarRecord &B : Child->Bar) {
      Add(B);
    }
    Add(Child->RomBar);
    if (Child->PcieCap != nullptr) {
      for (PciBarRecord &B : static_cast<PcieSriovRecord *>(static_cast<PcieCapRecord *>(Child->PcieCap)->Sriov)->VfBar) {
        Add(B);
      }
    }
    if (HasBridgeForm(Child)) {
      ExpectedBars(AsBridge(Child), Out);
    }
  }
}

TEST_F(AggregationTest, RandomTreesPlaceEveryBarAlignedInsideItsWindow)
{
  constexpr uint64_t FIRST_SEED = 0x5EED0000;
  constexpr unsigned TREES = 300;
  for (unsigned N = 0; N < TREES; N++) {
    uint64_t Seed = FIRST_SEED + N;
    RandomTree Gen{std::mt19937_64(Seed), {}, {}, {}, 0};
    // The root does not come from NewTree, because each tree has to be freed within its own round,
    // while the capability records in Gen still exist.
    PciBridgeRecord *Root = NewRootRecord();
    ASSERT_NE(Root, nullptr);
    Root->Device.RootBridgeIo = Io.Protocol();
    Gen.Fill(Root, static_cast<unsigned>(Gen.Pick(1, 4)));
    std::ostringstream Tree;
    // The text is made before lowering and aggregation, so a failure shows the tree as it was
    // generated, with the original types.
    Describe(Tree, Root, 2);

    bool Combine = Gen.Pick(0, 1) != 0;
    UINT8 Mode = Gen.Pick(0, 1) ? 3 : 2;
    DegradeResourceTypes(Root, PCI_DEGRADE_IO32, 2, Combine);
    DegradeResourceTypes(Root, PCI_DEGRADE_MEM64, Mode, Combine);
    DegradeResourceTypes(Root, PCI_DEGRADE_PMEM64, Mode, Combine);
    AggregateBridgeResources(Root);

    for (UINTN T = 1; T <= 6; T++) {
      // The factor is 1, 3 or 5. With mask 0x1FFFFF the base is 2, 6 or 10 MB, never a multiple of
      // 4 MB, so a record that needs more than its window's alignment is caught. Each type is
      // checked on its own, so windows of different types may overlap.
      PciBarRecord &Window = Root->Window[T - 1];
      // A base aligned to the window's alignment and no more.
      Window.Base = (Window.Alignment + 1) * (2 * Gen.Pick(0, 2) + 1);
    }
    EFI_STATUS Status = ProgramAllResources(Root);
    std::vector<std::string> Errors;
    if (Status != EFI_SUCCESS) {
      Errors.push_back("programming failed");
    }
    std::set<PciBarRecord *> Placed;
    for (UINTN T = 1; T <= 6; T++) {
      // Types without a window are skipped. If a BAR of such a type was lost, the comparison with
      // Expected below reports it.
      if (Root->Window[T - 1].Length != 0) {
        CheckPlacement(Root, T, Errors, Placed, &Io);
      }
    }
    std::set<PciBarRecord *> Expected;
    ExpectedBars(Root, Expected);
    for (PciBarRecord *Bar : Expected) {
      if (Placed.count(Bar) == 0) {
        std::ostringstream M;
        M << "BAR of type " << Bar->Type << " length " << std::hex << Bar->Length << " of device "
          << Bar->Owner->Address << " not placed";
        Errors.push_back(M.str());
      }
    }
    for (PciBarRecord *Record : Placed) {
      // A window is recognised by its address inside the owner's Window array. A bridge's own BAR
      // lies outside that array and has to be in Expected like any other BAR.
      bool Window = HasBridgeForm(Record->Owner) && Record >= AsBridge(Record->Owner)->Window &&
                    Record < AsBridge(Record->Owner)->Window + 6;
      if (!IsFiller(Record) && !Window && Expected.count(Record) == 0) {
        Errors.push_back("a BAR of a dropped record was placed");
      }
    }
    if (!Errors.empty()) {
      ADD_FAILURE() << "seed " << std::hex << Seed << " (combine " << Combine << ", mode " << +Mode << ")\n"
                    << Tree.str() << Errors.front() << " (" << std::dec << Errors.size() << " errors)";
    }
    // The pointers into Gen are cleared before the tree is freed. Both steps come before the
    // break, so a failing tree is released as well.
    Gen.Release();
    FreeRecordTree(Root);
    if (!Errors.empty()) {
      break;
    }
  }
}

}  // namespace
}  // namespace PciBusTest
