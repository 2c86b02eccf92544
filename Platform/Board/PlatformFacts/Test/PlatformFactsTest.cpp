// Platform information HOB, platform data and IIO facts built from boards of
// one and two sockets, a board with a socket missing, the GUID HOB payloads
// and the protocol instances.
#include "PlatformFactsBuilder.h"

#include "HobListBuilder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

using namespace PlatformFacts;

namespace {

// Packed fields are copied out before gtest binds them to a reference.
template <typename T>
T Val(T Value)
{
  return Value;
}

// Copies the value out with memcpy because offsets such as 0x63 are not aligned for the types
// read. There is no bounds check, so callers assert the size of the payload first.
template <typename T>
T ReadAt(const std::vector<uint8_t> &Bytes, std::size_t Offset)
{
  T Value;
  std::memcpy(&Value, Bytes.data() + Offset, sizeof(T));
  return Value;
}

// Name becomes the suffix of the generated test name, so it has to be unique in the suite and hold
// only characters gtest accepts there.
struct BoardCase {
  std::string Name;
  BoardDescription Board;
};

// Leaves a gap in the middle and turns off the last socket's I/O APIC, so counts, bit masks and
// highest indices all differ: three processors, socket bitmap 0x0D, four IIO units and I/O APIC
// flags 0x02 | 0x08 = 0x0A.
BoardDescription BoardWithoutSocket1()
{
  BoardDescription Board = MakeReferenceBoard(4);
  Board.Sockets[1].Present = false;
  Board.Sockets[3].Iio.IoApic = false;
  Board.X2ApicMode = true;
  Board.BoardType = 0x32;
  return Board;
}

class PlatformRecordsTest : public ::testing::TestWithParam<BoardCase> {};

// Walks all socket slots of the tables, comparing each present socket with its description and
// gathering the masks and counts that are checked after the loop.
TEST_P(PlatformRecordsTest, RecordsMatchTheBoard)
{
  const BoardDescription &Board = GetParam().Board;
  PlatformInfoHob Info = BuildPlatformInfoHob(Board);
  PlatformData Data = BuildPlatformData(Board);
  IioSystemData Iio = BuildIioSystemData(Board);

  EXPECT_EQ(Info.BoardType, Board.BoardType);
  EXPECT_EQ(Val(Info.MmcfgBase), 0x80000000u);
  EXPECT_EQ(Val(Info.MmcfgSize), 0x10000000u);
  EXPECT_EQ(Val(Info.Tolm), Board.Tolm);
  // The flag is stored as 1 for off and 2 for on, so a 0 in the record would match neither
  // setting.
  EXPECT_EQ(Info.X2ApicMode, Board.X2ApicMode ? 2 : 1);
  EXPECT_EQ(Val(Data.MmcfgBase), 0x80000000u);
  EXPECT_EQ(Val(Data.MmcfgSize), 0x10000000u);

  UINT8 IoApicFlags = 0;
  UINT32 Bitmap = 0;
  UINT8 Count = 0;
  UINT8 UnitCount = 0;
  for (std::size_t S = 0; S < PLATFORM_MAX_SOCKETS; S++) {
    SCOPED_TRACE(testing::Message() << "socket " << S);
    // A slot past the end of the board's list is treated like a socket marked absent; the bounds
    // test has to come first.
    bool Present = S < Board.Sockets.size() && Board.Sockets[S].Present;
    if (!Present) {
      EXPECT_EQ(Data.Socket[S].Valid, 0);
      EXPECT_EQ(Data.SocketIio[S].Enabled, 0);
      EXPECT_EQ(Data.IioUnit[S].Valid, 0);
      for (std::size_t Port = 0; Port < IIO_PORTS_PER_SOCKET; Port++) {
        EXPECT_EQ(Iio.PortEnabled[IIO_PORT_INDEX(S, Port)], 0);
      }
      continue;
    }
    const SocketDescription &Socket = Board.Sockets[S];
    Bitmap |= 1U << S;
    Count++;
    // This ends as the index of the last present socket plus one, not as a number of sockets: with
    // socket 1 missing out of four it is 4, while Count is 3. Units keep their socket's index, so
    // a reader has to skip invalid ones.
    UnitCount = static_cast<UINT8>(S + 1);
    if (Socket.Iio.IoApic) {
      // Bit 0 belongs to no socket; socket 0 starts at bit 1.
      IoApicFlags |= static_cast<UINT8>(1U << (S + 1));
    }
    EXPECT_EQ(Data.Socket[S].Valid, 1);
    EXPECT_EQ(Data.Socket[S].UncoreBus, Socket.UncoreBus);
    EXPECT_EQ(Val(Data.Socket[S].ProximityDomain), Val(Socket.ProximityDomain));
    EXPECT_EQ(Data.SocketIio[S].Enabled, 1);
    EXPECT_EQ(Data.SocketIio[S].IioBus, Socket.Iio.BusBase);
    EXPECT_EQ(Data.MaxRatio[S], Socket.MaxRatio);
    EXPECT_EQ(Data.MinRatio[S], Socket.MinRatio);

    const PlatformIioUnit &Unit = Data.IioUnit[S];
    EXPECT_EQ(Unit.Valid, 1);
    EXPECT_EQ(Unit.SocketId, S);
    EXPECT_EQ(Unit.BusBase, Socket.Iio.BusBase);
    EXPECT_EQ(Unit.BusLimit, Socket.Iio.BusLimit);
    EXPECT_EQ(Val(Unit.IoBase), Socket.Iio.IoBase);
    EXPECT_EQ(Val(Unit.IoLimit), Socket.Iio.IoLimit);
    EXPECT_EQ(Val(Unit.MmiolBase), Socket.Iio.MmiolBase);
    EXPECT_EQ(Val(Unit.MmiolLimit), Socket.Iio.MmiolLimit);
    EXPECT_EQ(Val(Unit.MmiohBase), Socket.Iio.MmiohBase);
    EXPECT_EQ(Val(Unit.MmiohLimit), Socket.Iio.MmiohLimit);
    EXPECT_EQ(Val(Unit.VtdBase), Socket.Iio.VtdBase);
    // The board-wide low and high windows have to enclose the window of every present socket, so
    // these four checks hold for each unit in turn.
    EXPECT_LE(Val(Data.MmiolBase), Val(Unit.MmiolBase));
    EXPECT_GE(Val(Data.MmiolLimit), Val(Unit.MmiolLimit));
    EXPECT_LE(Val(Data.MmiohBase), Val(Unit.MmiohBase));
    EXPECT_GE(Val(Data.MmiohLimit), Val(Unit.MmiohLimit));

    for (std::size_t Port = 0; Port < IIO_PORTS_PER_SOCKET; Port++) {
      const IioPortDescription &P = Socket.Iio.Ports[Port];
      // Written out with 11 instead of the index macro, so a change of the table's stride is
      // caught here. Port 3 of socket 2, for example, is entry 25.
      std::size_t Index = S * 11 + Port;
      EXPECT_EQ(Iio.PortEnabled[Index], P.Enabled);
      EXPECT_EQ(Iio.PortMaxWidth[Index], P.MaxWidth);
      EXPECT_EQ(Iio.PortLinkWidth[Index], P.LinkWidth);
      EXPECT_EQ(Iio.PortLinkSpeed[Index], P.LinkSpeed);
    }
  }
  EXPECT_EQ(Info.IoApicFlags, IoApicFlags);
  EXPECT_EQ(Val(Data.SocketBitmap), Bitmap);
  EXPECT_EQ(Data.CpuCount, Count);
  EXPECT_EQ(Data.IioUnitCount, UnitCount);
  EXPECT_EQ(Data.MmiohEnabled, 1);
  EXPECT_EQ(Val(Data.TopOfMemory), TopOfMemoryUnits(Board));
  EXPECT_EQ(Iio.DmaEnginePresent, 1);
}

INSTANTIATE_TEST_SUITE_P(Boards, PlatformRecordsTest,
                         ::testing::Values(BoardCase{"OneSocket", MakeReferenceBoard(1)},
                                           BoardCase{"TwoSockets", MakeReferenceBoard(2, 2)},
                                           BoardCase{"FourSocketsSocket1Missing", BoardWithoutSocket1()}),
                         [](const auto &Info) { return Info.param.Name; });

// Literal values for the two-socket board, so an error shared by the description and the builders
// cannot cancel out. Each socket gets 128 buses, with the uncore on the last of them.
TEST(PlatformRecords, TwoSocketLayoutInNumbers)
{
  PlatformData Data = BuildPlatformData(MakeReferenceBoard(2));
  EXPECT_EQ(Data.IioUnit[1].BusBase, 0x80);
  EXPECT_EQ(Data.IioUnit[1].BusLimit, 0xFF);
  EXPECT_EQ(Data.Socket[1].UncoreBus, 0xFF);
  EXPECT_EQ(Data.Socket[0].UncoreBus, 0x7F);
  EXPECT_EQ(Val(Data.IioUnit[0].IoBase), 0x1000);
  // The configuration window of 256 MB at 0x80000000 ends at 0x90000000, where low MMIO starts. It
  // runs up to the last byte below 0xFC000000.
  EXPECT_EQ(Val(Data.MmiolBase), 0x90000000u);
  EXPECT_EQ(Val(Data.MmiolLimit), 0xFBFFFFFFu);
  // 2 sockets x 2 controllers x 2 channels x 8 GB = 64 GB, plus the 2 GB
  // hole below 4 GB.
  EXPECT_EQ(Val(Data.TopOfMemory), (64u + 2u) * 16u);
}

// Raw offsets, as a driver reading the producer's bytes sees them.
TEST(PlatformRecords, GuidHobPayloadsAtTheirOffsets)
{
  BoardDescription Board = MakeReferenceBoard(2);
  // Any non-zero type will do; it makes the byte at offset 0x46 tell the field from cleared
  // memory.
  Board.BoardType = 6;
  std::vector<GuidHobData> Hobs = BuildPlatformFactsHobs(Board);
  ASSERT_EQ(Hobs.size(), 2u);

  EXPECT_EQ(std::memcmp(&Hobs[0].Name, &gPlatformInfoHobGuid, sizeof(EFI_GUID)), 0);
  const std::vector<uint8_t> &Info = Hobs[0].Data;
  // The size is asserted before any raw read. The highest offset used below, 0xC4, is the last
  // byte of the record.
  ASSERT_EQ(Info.size(), 0xC5u);
  EXPECT_EQ(Info[0x46], 6);
  EXPECT_EQ(ReadAt<uint64_t>(Info, 0x63), 0x80000000u);
  EXPECT_EQ(ReadAt<uint32_t>(Info, 0x6B), 0x10000000u);
  EXPECT_EQ(ReadAt<uint32_t>(Info, 0x7D), 0x80000000u);
  EXPECT_EQ(Info[0xB9], 0x06);  // sockets 0 and 1 in bits 1 and 2
  EXPECT_EQ(Info[0xC4], 1);

  EXPECT_EQ(std::memcmp(&Hobs[1].Name, &gMemoryMapHobGuid, sizeof(EFI_GUID)), 0);
  const std::vector<uint8_t> &Map = Hobs[1].Data;
  ASSERT_EQ(Map.size(), 17067u);
  EXPECT_EQ(Map[0x0001], 4);                         // one element per node
  // Elements take 9 bytes each and start at offset 2, so element 3 begins at 2 + 27 = 29 with its
  // node number.
  EXPECT_EQ(Map[0x0002 + 9 * 3], 3);                 // element 3 is node 3's
  // Nodes start at 0x122 and take 1941 bytes each, which puts node 3 at 290 + 5823 = 6113.
  const std::size_t Node3 = 0x0122 + 3 * 1941;
  EXPECT_EQ(Map[Node3 + 0x000], 1);
  EXPECT_EQ(Map[Node3 + 0x001], 2);                  // two controllers
  EXPECT_EQ(ReadAt<uint16_t>(Map, Node3 + 0x004), 12);  // DDR4
  // Channel records begin 0x19 bytes into the node and take 359 bytes each, so one step of 359
  // reaches channel 1.
  const std::size_t Channel1 = Node3 + 0x019 + 359;
  EXPECT_EQ(Map[Channel1], 1);
  EXPECT_EQ(ReadAt<uint32_t>(Map, Channel1 + 0xE9 + 0x08), 128u);  // 8 GB
  EXPECT_EQ(ReadAt<uint16_t>(Map, Channel1 + 0xE9 + 0x0C), 0xCE00);
  EXPECT_EQ(Map[Node3 + 0x5E5 + 4], 3);              // SAD rule 1: socket channel 3
}

// A reader reaches a HOB's record only when the HOB's own length covers it.
TEST(PlatformRecords, GuidHobRecordNeedsTheWholeRecord)
{
  // The returned vector is a temporary that the range-based for keeps alive until the loop ends,
  // so Hob can refer into it.
  for (const GuidHobData &Hob : BuildPlatformFactsHobs(MakeReferenceBoard(1))) {
    // Lays out a HOB by hand, with the header and then the record, so that its length can be
    // changed freely below.
    std::vector<uint8_t> Bytes(sizeof(EFI_HOB_GUID_TYPE) + Hob.Data.size());
    EFI_HOB_GUID_TYPE Header{};
    Header.Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
    // The HOB length field has 16 bits. The larger payload, the map's 17067 bytes, still fits
    // together with the header.
    Header.Header.HobLength = static_cast<UINT16>(Bytes.size());
    Header.Name = Hob.Name;
    std::memcpy(Bytes.data(), &Header, sizeof(Header));
    std::memcpy(Bytes.data() + sizeof(Header), Hob.Data.data(), Hob.Data.size());
    auto *GuidHob = reinterpret_cast<EFI_HOB_GUID_TYPE *>(Bytes.data());
    const void *Data = Bytes.data() + sizeof(Header);

    bool IsMap = std::memcmp(&Hob.Name, &gMemoryMapHobGuid, sizeof(EFI_GUID)) == 0;
    // A lambda, so that the length is read anew after each change to the header. Both branches are
    // cast to one pointer type because the conditional needs a common type.
    auto Record = [&]() -> const void * {
      return IsMap ? static_cast<const void *>(GuidHobRecord<MemoryMapHob>(GuidHob))
                   : static_cast<const void *>(GuidHobRecord<PlatformInfoHob>(GuidHob));
    };
    EXPECT_EQ(Record(), Data);
    // One byte short of the full record is already enough to get null, and so is a HOB that
    // consists of a header alone.
    GuidHob->Header.HobLength--;
    EXPECT_EQ(Record(), nullptr);
    GuidHob->Header.HobLength = sizeof(EFI_HOB_GUID_TYPE);
    EXPECT_EQ(Record(), nullptr);
  }
  EXPECT_EQ(GuidHobRecord<MemoryMapHob>(nullptr), nullptr);
}

// In a HOB list: each record in a GUID HOB of its own name, found by a
// walk of the list and whole by the HOB's length.
TEST(PlatformRecords, HobListCarriesBothRecords)
{
  // The 32 KB hold both records and their headers. The alignment suits the 8-byte grid of HOBs,
  // and static storage keeps the block off the stack.
  alignas(8) static uint8_t Buffer[0x8000];
  Dxe::HobListBuilder Hobs(Buffer, sizeof(Buffer));
  BoardDescription Board = MakeReferenceBoard(2);
  PlacedPlatformFactsHobs Placed = AddPlatformFactsHobs(Hobs, Board);

  const PlatformInfoHob *Info = nullptr;
  const MemoryMapHob *Map = nullptr;
  auto *Hob = static_cast<const EFI_HOB_GENERIC_HEADER *>(Hobs.List());
  // The end marker is the only stop of the walk, so the list has to be terminated properly before
  // it is read.
  while (Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST) {
    if (Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      auto *GuidHob = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hob);
      if (std::memcmp(&GuidHob->Name, &gPlatformInfoHobGuid, sizeof(EFI_GUID)) == 0) {
        Info = GuidHobRecord<PlatformInfoHob>(GuidHob);
      } else if (std::memcmp(&GuidHob->Name, &gMemoryMapHobGuid, sizeof(EFI_GUID)) == 0) {
        Map = GuidHobRecord<MemoryMapHob>(GuidHob);
      }
    }
    // HobLength counts bytes from the start of the header, so the step is made on a byte pointer.
    Hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<const uint8_t *>(Hob) + Hob->HobLength);
  }
  ASSERT_NE(Info, nullptr);
  ASSERT_NE(Map, nullptr);
  // The returned pointers have to lead into the list itself, since the vectors the records were
  // copied from are gone once the call returns.
  EXPECT_EQ(Info, Placed.Info);
  EXPECT_EQ(Map, Placed.MemoryMap);
  PlatformInfoHob ExpectedInfo = BuildPlatformInfoHob(Board);
  // Compares every byte of the record, so bytes the builder leaves at their default have to be the
  // same in both builds.
  EXPECT_EQ(std::memcmp(Info, &ExpectedInfo, sizeof(ExpectedInfo)), 0);
  auto ExpectedMap = std::make_unique<MemoryMapHob>(BuildMemoryMapHob(Board));
  EXPECT_EQ(std::memcmp(Map, ExpectedMap.get(), sizeof(MemoryMapHob)), 0);
}

TEST(PlatformRecords, ProtocolInstancesCarryTheRecords)
{
  BoardDescription Board = MakeReferenceBoard(2);
  PlatformData Expected = BuildPlatformData(Board);
  IioSystemData ExpectedIio = BuildIioSystemData(Board);

  // Without an allocator, the object holds all four blocks itself, so the pointers checked here
  // are good only while Heap lives.
  PlatformFactsProtocols Heap(Board);
  ASSERT_NE(Heap.PlatformDataInterface(), nullptr);
  EXPECT_EQ(Heap.PlatformDataInterface()->Data, Heap.Data());
  EXPECT_EQ(std::memcmp(Heap.Data(), &Expected, sizeof(Expected)), 0);
  EXPECT_EQ(Heap.IioSystemInterface()->Data, Heap.Iio());
  EXPECT_EQ(std::memcmp(Heap.Iio(), &ExpectedIio, sizeof(ExpectedIio)), 0);

  // Placed in memory the caller hands out (the machine's pool, say).
  alignas(16) static uint8_t Arena[0x4000];
  // Shared by reference with the allocator and the range check below: it grows with each block and
  // marks the end of the used part.
  std::size_t Used = 0;
  PlatformFactsProtocols Placed(Board, [&](std::size_t Size) -> void * {
    void *Block = Arena + Used;
    // Rounds each block up to 16 bytes so the next one stays aligned; a request for 20 bytes, for
    // example, advances by 32. If the arena runs out, the null result makes the constructor throw.
    Used += (Size + 15) & ~std::size_t{15};
    return Used <= sizeof(Arena) ? Block : nullptr;
  });
  // Only the part handed out so far counts as inside, so this is used after the constructor has
  // made its requests.
  auto InArena = [&](const void *P) {
    return P >= static_cast<void *>(Arena) && P < static_cast<void *>(Arena + Used);
  };
  EXPECT_TRUE(InArena(Placed.PlatformDataInterface()));
  EXPECT_TRUE(InArena(Placed.Data()));
  EXPECT_TRUE(InArena(Placed.IioSystemInterface()));
  EXPECT_TRUE(InArena(Placed.Iio()));
  EXPECT_EQ(std::memcmp(Placed.Data(), &Expected, sizeof(Expected)), 0);

  // A null block has to end in an exception before anything is copied into it.
  EXPECT_THROW(PlatformFactsProtocols(Board, [](std::size_t) -> void * { return nullptr; }), std::bad_alloc);
}

// The count is stored data that could exceed the table, so readers take it through a helper that
// limits it. A valid 2 passes unchanged, 200 is cut to the table size, and a null record counts as
// having no units.
TEST(PlatformRecords, IioUnitCountIsCutToTheTable)
{
  PlatformData Data = BuildPlatformData(MakeReferenceBoard(2));
  EXPECT_EQ(PlatformDataIioUnitCount(&Data), 2);
  Data.IioUnitCount = 200;
  EXPECT_EQ(PlatformDataIioUnitCount(&Data), PLATFORM_MAX_IIO_UNITS);
  EXPECT_EQ(PlatformDataIioUnitCount(nullptr), 0);
}

}  // namespace
