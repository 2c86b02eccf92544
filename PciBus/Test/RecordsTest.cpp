// The records' layout beyond the compile-time checks, and the cache-line
// HOB walk over well-formed and malformed HOB lists.
#include "PciBusFixture.h"

#include <Pi/PiHob.h>

#include <cstring>

namespace PciBusTest {
namespace {

TEST(Records, NewRecordsCarryTheirMarks)
{
  ResetDriver();
  static PciSetupSettings Settings{};
  Settings.Record.LatencyTimer = 0x20;
  gPciBus.Settings = &Settings;
  // Records are pool in the driver; here host memory holds them.
  alignas(16) static uint8_t Pool[PCI_BRIDGE_RECORD_SIZE];
  static EFI_BOOT_SERVICES Bs{};
  Bs.AllocatePool = [](EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) EFIAPI -> EFI_STATUS {
    if (Size > sizeof(Pool)) {
      return EFI_OUT_OF_RESOURCES;
    }
    *Buffer = Pool;
    return EFI_SUCCESS;
  };
  Bs.SetMem = [](VOID *Buffer, UINTN Size, UINT8 Value) EFIAPI { std::memset(Buffer, Value, Size); };
  LibBootServices = &Bs;
  UINT64 Address = EFI_PCI_ADDRESS(2, 3, 1, 0x10);
  PciDeviceRecord *Record = NewDeviceRecord(TRUE, &Address);
  ASSERT_NE(Record, nullptr);
  const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(Record);
  EXPECT_EQ(std::memcmp(Bytes + 0x2BB, "$QELPCI$", 8), 0);
  EXPECT_EQ(Bytes[0x2C3], 0xA5);
  EXPECT_EQ(Bytes[0x2C4], 0x01);
  EXPECT_EQ(Bytes[0x2C5], 0x05);
  EXPECT_EQ(Bytes[0x357], 0x20) << "settings copied";
  EXPECT_EQ(Record->Kind, static_cast<UINT32>(PCI_KIND_P2P_BRIDGE));
  EXPECT_EQ(Record->Address, EFI_PCI_ADDRESS(2, 3, 1, 0)) << "register byte cleared";
  EXPECT_EQ(Record->OverrideSelf, Record);
  EXPECT_EQ(+Record->LoadFile2Self, Record);  // unary +: a copy, not a reference into the packed record
  EXPECT_EQ(+AsBridge(Record)->Window[5].Owner, Record);
  EXPECT_EQ(+AsBridge(Record)->Pad[6].Filler.Owner, Record);
  EXPECT_EQ(+Record->RomBar.Owner, Record);
  ResetDriver();
}

// A HOB list: the hand-off HOB, then the given HOBs, then the end HOB.
std::vector<uint8_t> HobList(const std::vector<std::vector<uint8_t>> &Hobs)
{
  auto Header = [](uint16_t Type, uint16_t Length) {
    std::vector<uint8_t> H(8, 0);
    H[0] = static_cast<uint8_t>(Type);
    H[1] = static_cast<uint8_t>(Type >> 8);
    H[2] = static_cast<uint8_t>(Length);
    H[3] = static_cast<uint8_t>(Length >> 8);
    return H;
  };
  std::vector<uint8_t> List = Header(EFI_HOB_TYPE_HANDOFF, 56);
  List.resize(56, 0);
  for (const auto &Hob : Hobs) {
    List.insert(List.end(), Hob.begin(), Hob.end());
  }
  auto End = Header(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  List.insert(List.end(), End.begin(), End.end());
  List.resize(List.size() + 64, 0);  // what follows the list is never read as a HOB
  return List;
}

std::vector<uint8_t> GuidHob(const EFI_GUID &Guid, uint16_t Length, uint8_t CacheLine)
{
  std::vector<uint8_t> Hob(Length < 24 ? 24 : Length, 0);
  Hob[0] = EFI_HOB_TYPE_GUID_EXTENSION;
  Hob[2] = static_cast<uint8_t>(Length);
  Hob[3] = static_cast<uint8_t>(Length >> 8);
  std::memcpy(Hob.data() + 8, &Guid, sizeof(Guid));
  if (Hob.size() > 43) {
    Hob[43] = CacheLine;
  }
  return Hob;
}

TEST(CacheLineHob, Walk)
{
  const EFI_GUID CacheLineGuid = PCI_CACHE_LINE_HOB_GUID;
  const EFI_GUID OtherGuid = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  std::vector<uint8_t> ZeroLength(8, 0);
  ZeroLength[0] = EFI_HOB_TYPE_MEMORY_ALLOCATION;
  struct Case {
    const char *Name;
    std::vector<std::vector<uint8_t>> Hobs;
    UINT8 Expected;
  };
  const Case Cases[] = {
      {"found", {GuidHob(OtherGuid, 48, 0x80), GuidHob(CacheLineGuid, 48, 64)}, 16},
      {"absent", {GuidHob(OtherGuid, 48, 64)}, 0},
      {"too short for its byte", {GuidHob(CacheLineGuid, 40, 64)}, 0},
      {"short one passed over", {GuidHob(CacheLineGuid, 40, 64), GuidHob(CacheLineGuid, 44, 128)}, 32},
      {"zero-length HOB ends the walk", {ZeroLength, GuidHob(CacheLineGuid, 48, 64)}, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<uint8_t> List = HobList(C.Hobs);
    EXPECT_EQ(FindCacheLineDwords(List.data()), C.Expected);
  }
  EXPECT_EQ(FindCacheLineDwords(nullptr), 0);
}

}  // namespace
}  // namespace PciBusTest
