// The support library's services in its DXE build, against a fake system
// table and the host platform's firmware-volume, status-code and DXE
// services stand-ins.
#include "FakeUefi.h"

#include <DxeServicesTable.h>
#include <FirmwareVolume.h>
#include <Guid/AcpiTableStorage.h>
#include <StatusCodeRecorder.h>
#include <SupportLib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using SupportLibTest::FakeUefi;

constexpr EFI_GUID FILE_A = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID FILE_B = {0x44444444, 0x5555, 0x6666, {8, 7, 6, 5, 4, 3, 2, 1}};
// SIG_X and SIG_Y differ in the last byte alone, so a comparison that stops short of all 16 bytes
// would confuse them.
constexpr EFI_GUID SIG_X = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xD, 0xE, 0xF, 0, 1, 2, 3, 4}};
constexpr EFI_GUID SIG_Y = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xD, 0xE, 0xF, 0, 1, 2, 3, 5}};

// Gives each test its own fake firmware and cleared library globals. Initialisation is left to the
// test body, so that a test can arrange state before or after calling Init().
class SupportLibServices : public ::testing::Test {
protected:
  SupportLibServices() { SupportLibTest::ResetSupportLib(); }
  // The destructor body runs before the members are destroyed, so the globals let go of Uefi while
  // it still exists.
  ~SupportLibServices() override { SupportLibTest::ResetSupportLib(); }

  void Init() { InitSupportLib(ImageHandle, Uefi.SystemTable()); }

  // Copies the data, so the result stays valid after the pool block behind it is freed.
  std::vector<uint8_t> Bytes(const VOID *Data, UINTN Size)
  {
    auto *First = static_cast<const uint8_t *>(Data);
    return std::vector<uint8_t>(First, First + Size);
  }

  FakeUefi Uefi;
  EFI_HANDLE ImageHandle = reinterpret_cast<EFI_HANDLE>(0x1000);
};

TEST_F(SupportLibServices, InitialisationIsSetOnce)
{
  Init();
  EXPECT_EQ(LibSystemTable, Uefi.SystemTable());
  EXPECT_EQ(LibBootServices, Uefi.BootServices());
  EXPECT_EQ(LibRuntimeServices, Uefi.RuntimeServices());
  EXPECT_EQ(LibImageHandle, ImageHandle);

  // A second, different table and handle: the globals must keep the values of the first call.
  EFI_SYSTEM_TABLE Other{};
  EFI_BOOT_SERVICES OtherBs{};
  Other.BootServices = &OtherBs;
  InitSupportLib(reinterpret_cast<EFI_HANDLE>(0x2000), &Other);
  EXPECT_EQ(LibSystemTable, Uefi.SystemTable());
  EXPECT_EQ(LibBootServices, Uefi.BootServices());
  EXPECT_EQ(LibImageHandle, ImageHandle);
}

TEST_F(SupportLibServices, ConfigurationTableAndDxeServicesAppearLater)
{
  Init();
  int First = 1, Second = 2;
  // Two entries under one GUID show that the search returns the earlier one.
  Uefi.AddConfigurationTable(FILE_A, &First);
  Uefi.AddConfigurationTable(FILE_A, &Second);
  EXPECT_EQ(FindConfigurationTable(&FILE_A), &First);
  EXPECT_EQ(FindConfigurationTable(&FILE_B), nullptr);

  // With no DXE services entry in the configuration table yet, the call must fail and leave the
  // global null, so that a later call can still succeed.
  DXE_SERVICES *Table = nullptr;
  EXPECT_EQ(GetDxeServicesTable(&Table), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(LibDxeServices, nullptr);

  Dxe::DxeServicesTable Services(Uefi.BootServices());
  Uefi.AddConfigurationTable(gEfiDxeServicesTableGuid, Services.Table());
  // The output pointer is optional: a null one still finds the table and stores it in
  // LibDxeServices.
  EXPECT_EQ(GetDxeServicesTable(nullptr), EFI_SUCCESS);
  EXPECT_EQ(GetDxeServicesTable(&Table), EFI_SUCCESS);
  EXPECT_EQ(Table, Services.Table());
  EXPECT_EQ(LibDxeServices, Services.Table());
}

TEST_F(SupportLibServices, VgaIoSpaceClaimedOnceThroughDxeServices)
{
  Init();
  Dxe::DxeServicesTable Services(Uefi.BootServices());
  Uefi.AddConfigurationTable(gEfiDxeServicesTableGuid, Services.Table());
  DXE_SERVICES *Dxe = nullptr;
  ASSERT_EQ(GetDxeServicesTable(&Dxe), EFI_SUCCESS);

  auto Bridge = reinterpret_cast<EFI_HANDLE>(0x3000);
  EFI_PHYSICAL_ADDRESS Base = 0x3C0;
  // Claims the 32 ports 0x3C0 to 0x3DF at exactly the address in Base.
  ASSERT_EQ(Dxe->AllocateIoSpace(EfiGcdAllocateAddress, EfiGcdIoTypeIo, 0, 0x20, &Base, ImageHandle, Bridge),
            EFI_SUCCESS);
  // The range 0x3D0 to 0x3EF shares 0x3D0 to 0x3DF with the claim above, so it must be refused.
  EFI_PHYSICAL_ADDRESS Overlap = 0x3D0;
  EXPECT_TRUE(EFI_ERROR(
      Dxe->AllocateIoSpace(EfiGcdAllocateAddress, EfiGcdIoTypeIo, 0, 0x20, &Overlap, ImageHandle, Bridge)));
  // Port 0x3C8 lies inside the claim, and the descriptor has to describe the whole range, not the
  // one port that was asked for.
  EFI_GCD_IO_SPACE_DESCRIPTOR Descriptor{};
  ASSERT_EQ(Dxe->GetIoSpaceDescriptor(0x3C8, &Descriptor), EFI_SUCCESS);
  EXPECT_EQ(Descriptor.BaseAddress, 0x3C0u);
  EXPECT_EQ(Descriptor.Length, 0x20u);
  EXPECT_EQ(Descriptor.DeviceHandle, Bridge);

  EXPECT_EQ(Dxe->FreeIoSpace(0x3C0, 0x20), EFI_SUCCESS);
  // The range went back with the first call, so there is nothing left to free, and the overlapping
  // request that failed earlier now succeeds.
  EXPECT_EQ(Dxe->FreeIoSpace(0x3C0, 0x20), EFI_NOT_FOUND);
  EXPECT_EQ(Dxe->AllocateIoSpace(EfiGcdAllocateAddress, EfiGcdIoTypeIo, 0, 0x20, &Overlap, ImageHandle, Bridge),
            EFI_SUCCESS);
}

TEST_F(SupportLibServices, ProgressCodesGoThroughTheStatusCodeProtocolFoundOnce)
{
  Init();
  // Not installed: the lookup's error, nothing reported, looked up again later.
  EXPECT_EQ(ReportProgressCode(0x02010000), EFI_NOT_FOUND);

  Dxe::StatusCodeRecorder Recorder;
  Uefi.InstallProtocol(reinterpret_cast<EFI_HANDLE>(0x4000), gEfiStatusCodeRuntimeProtocolGuid,
                       Recorder.Protocol());
  EXPECT_EQ(ReportProgressCode(0x02010000), EFI_SUCCESS);
  // Taken after the first successful report; an unchanged count after the second one proves the
  // protocol pointer was kept and not looked up again.
  uint64_t CallsAfterLookup = Uefi.BootServiceCalls();
  EXPECT_EQ(ReportProgressCode(0x02011000), EFI_SUCCESS);
  EXPECT_EQ(Uefi.BootServiceCalls(), CallsAfterLookup);

  ASSERT_EQ(Recorder.Reports().size(), 2u);
  // Index 1 is the second report. It must carry the plain form of a progress code: instance 0, no
  // caller GUID and no extra data.
  const auto &Report = Recorder.Reports()[1];
  EXPECT_EQ(Report.Type, EFI_PROGRESS_CODE);
  EXPECT_EQ(Report.Value, 0x02011000u);
  EXPECT_EQ(Report.Instance, 0u);
  EXPECT_FALSE(Report.CallerId.has_value());
  EXPECT_TRUE(Report.Data.empty());

  // An error from the protocol itself has to reach the caller unchanged.
  Recorder.FailWith(EFI_DEVICE_ERROR);
  EXPECT_EQ(ReportProgressCode(0x02010004), EFI_DEVICE_ERROR);
}

TEST_F(SupportLibServices, LockedStatusCodeLookupIsRefused)
{
  Init();
  // Locked before any lookup has succeeded, so no stored protocol can answer. The zero call count
  // shows that the refusal comes before boot services are asked.
  LibStatusCodeLocked = 1;
  EXPECT_EQ(LocateStatusCodeProtocol(), EFI_UNSUPPORTED);
  EXPECT_EQ(Uefi.BootServiceCalls(), 0u);
}

TEST_F(SupportLibServices, PoolsComeFromBootServices)
{
  Init();
  auto *Plain = static_cast<uint8_t *>(AllocateBsPool(32));
  auto *Zeroed = static_cast<uint8_t *>(AllocateZeroBsPool(32));
  ASSERT_NE(Plain, nullptr);
  ASSERT_NE(Zeroed, nullptr);
  // The fake fills new blocks with 0xA5, so these zeros can only come from the library's own
  // clearing.
  EXPECT_EQ(std::vector<uint8_t>(Zeroed, Zeroed + 32), std::vector<uint8_t>(32, 0));
  EXPECT_EQ(Uefi.LiveBlocks(), 2u);
  Uefi.BootServices()->FreePool(Plain);
  Uefi.BootServices()->FreePool(Zeroed);

  // The allocation fails before there is a block to clear, and the null result must be passed on
  // without being written to.
  Uefi.FailAllocation(1);
  EXPECT_EQ(AllocateZeroBsPool(8), nullptr);
  EXPECT_EQ(Uefi.LiveBlocks(), 0u);
}

// Device paths built from bytes: nodes of a given type and length.
struct PathBytes {
  std::vector<uint8_t> Data;
  // Writes the 4-byte header, with the length low byte first, then filler up to Length. Length 6
  // gives two filler bytes, 0x44 and 0x45. A Length below 4 still writes the full header, which is
  // how the malformed nodes are made. Returning *this lets calls be chained.
  PathBytes &Node(uint8_t Type, uint8_t SubType, uint16_t Length)
  {
    Data.push_back(Type);
    Data.push_back(SubType);
    Data.push_back(static_cast<uint8_t>(Length));
    Data.push_back(static_cast<uint8_t>(Length >> 8));
    for (uint16_t Index = 4; Index < Length; Index++) {
      Data.push_back(static_cast<uint8_t>(0x40 + Index));
    }
    return *this;
  }
  PathBytes &Pci() { return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, 6); }
  PathBytes &End() { return Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4); }
  // Points into Data, so a later Node() call may move the bytes and leave this pointer dangling.
  const EFI_DEVICE_PATH_PROTOCOL *Path() const
  {
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Data.data());
  }
};

TEST(SupportLibDevicePath, SizeOfWellFormedAndMalformedPaths)
{
  // Size is the number of bytes up to and including the end node, or up to the first malformed
  // node. A 6-byte node plus the end gives 10, and 6 + 4 + 6 + 4 gives 20 when an end-of-instance
  // node sits in the middle. A length of 0 would never advance the walk, so the path with a
  // 12-byte node before it counts as 12.
  struct Case {
    const char *Name;
    PathBytes Path;
    UINTN Size;
  } Cases[] = {
      {"end node alone", PathBytes().End(), 4},
      {"one node", PathBytes().Pci().End(), 10},
      {"end of instance counted and passed", PathBytes().Pci().Node(0x7F, 0x01, 4).Pci().End(), 20},
      {"type FF end node", PathBytes().Pci().Node(0xFF, 0xFF, 4), 10},
      {"second node of length 0", PathBytes().Node(ACPI_DEVICE_PATH, ACPI_DP, 12).Node(1, 1, 0), 12},
      {"node of type 0", PathBytes().Pci().Node(0, 1, 6).End(), 6},
      {"node shorter than its header", PathBytes().Pci().Node(1, 1, 2).Node(1, 1, 2).End(), 6},
  };
  EXPECT_EQ(DevPathSize(nullptr), 0u);
  for (const Case &Entry : Cases) {
    SCOPED_TRACE(Entry.Name);
    EXPECT_EQ(DevPathSize(Entry.Path.Path()), Entry.Size);
  }

  // Nodes without an end for longer than any real path: the walk stops at
  // its bound instead of reading on (AddressSanitizer watches the buffer).
  PathBytes Endless;
  // Makes 66 nodes of 0x400 bytes, 67584 in all, which is two nodes more than the 65536-byte bound
  // checked below.
  for (int Index = 0; Index < 0x10000 / 0x400 + 2; Index++) {
    Endless.Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 0x400);
  }
  EXPECT_EQ(DevPathSize(Endless.Path()), 0x10000u);
}

TEST_F(SupportLibServices, DevicePathDuplicateAndAppend)
{
  Init();
  PathBytes Root;
  Root.Node(ACPI_DEVICE_PATH, ACPI_DP, 12).End();
  PathBytes Node;
  Node.Pci();
  // Copies a returned path and frees it, so each expectation stays on one line. The size is
  // measured before the free, and a null path gives an empty vector, which equals none of the
  // expected paths.
  auto Take = [&](EFI_DEVICE_PATH_PROTOCOL *Path) {
    std::vector<uint8_t> Copy;
    if (Path != nullptr) {
      Copy = Bytes(Path, DevPathSize(Path));
      Uefi.BootServices()->FreePool(Path);
    }
    return Copy;
  };

  // With neither a path nor a node the result is still a valid path, a lone end node.
  EXPECT_EQ(Take(DevPathAppendNode(nullptr, nullptr)), PathBytes().End().Data);
  EXPECT_EQ(Take(DevPathAppendNode(nullptr, Node.Path())), PathBytes().Pci().End().Data);
  EXPECT_EQ(Take(DevPathAppendNode(Root.Path(), nullptr)), Root.Data);
  EXPECT_EQ(Take(DevPathDuplicate(Root.Path())), Root.Data);
  EXPECT_EQ(Take(DevPathAppendNode(Root.Path(), Node.Path())),
            PathBytes().Node(ACPI_DEVICE_PATH, ACPI_DP, 12).Pci().End().Data);

  // A path that ends at a malformed node has no end node to drop: its nodes
  // are kept whole and nothing wraps below zero.
  PathBytes Broken;
  // The walk counts 6 bytes and stops at the node of length 0. Appending keeps those 6, adds the
  // new 6 and closes with a 4-byte end node.
  Broken.Pci().Node(1, 1, 0);
  EXPECT_EQ(Take(DevPathAppendNode(Broken.Path(), Node.Path())), PathBytes().Pci().Pci().End().Data);
  PathBytes Empty;
  // The very first node is malformed, so the size is 0. Taking off an end node's 4 bytes without a
  // check would wrap around.
  Empty.Node(0, 0, 0);
  EXPECT_EQ(Take(DevPathAppendNode(Empty.Path(), Node.Path())), PathBytes().Pci().End().Data);
  PathBytes Tiny;
  // A node that claims 3 bytes is shorter than its own header and cannot be appended, so the
  // result is null.
  Tiny.Node(1, 1, 3);
  EXPECT_EQ(DevPathAppendNode(Root.Path(), Tiny.Path()), nullptr);

  // Armed again for each call, because a failure is used up by the one allocation it hits.
  Uefi.FailAllocation(1);
  EXPECT_EQ(DevPathAppendNode(Root.Path(), Node.Path()), nullptr);
  Uefi.FailAllocation(1);
  EXPECT_EQ(DevPathDuplicate(Root.Path()), nullptr);
  EXPECT_EQ(Uefi.LiveBlocks(), 0u);
  EXPECT_EQ(Uefi.BadFrees(), 0u);
}

constexpr EFI_GUID SETUP_GUID = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};

TEST_F(SupportLibServices, GetVariableReallocGrowsTheBuffer)
{
  Init();
  // At 300 bytes the size does not fit in one byte, and the changing pattern shows bytes that are
  // misplaced or missing.
  std::vector<uint8_t> Setup(300);
  for (size_t Index = 0; Index < Setup.size(); Index++) {
    Setup[Index] = static_cast<uint8_t>(Index * 7);
  }
  Uefi.SetVariable(u"Setup", SETUP_GUID, Setup);
  CHAR16 Name[] = u"Setup";
  EFI_GUID Guid = SETUP_GUID;

  // From nothing: two reads, the buffer left with the caller.
  VOID *Data = nullptr;
  UINTN Size = 12345;  // ignored while Data is NULL
  ASSERT_EQ(GetVariableRealloc(Name, &Guid, &Size, &Data), EFI_SUCCESS);
  // The first read fails with the needed size, 300, and the second fills the buffer allocated for
  // it.
  EXPECT_EQ(Uefi.GetVariableCalls(), 2u);
  ASSERT_EQ(Size, Setup.size());
  EXPECT_EQ(Bytes(Data, Size), Setup);
  EXPECT_EQ(Uefi.LiveBlocks(), 1u);

  // A buffer already large enough is used as it is.
  VOID *Same = Data;
  ASSERT_EQ(GetVariableRealloc(Name, &Guid, &Size, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, Same);
  // One more read than before: the 300-byte buffer was large enough at the first try.
  EXPECT_EQ(Uefi.GetVariableCalls(), 3u);

  // A small pool buffer is replaced, the old one freed.
  Uefi.BootServices()->FreePool(Data);
  // The function frees the buffer it replaces, so the one passed in must be a pool block. One live
  // block afterwards shows that the 4-byte one was released.
  Data = AllocateBsPool(4);
  Size = 4;
  ASSERT_EQ(GetVariableRealloc(Name, &Guid, &Size, &Data), EFI_SUCCESS);
  EXPECT_EQ(Bytes(Data, Size), Setup);
  EXPECT_EQ(Uefi.LiveBlocks(), 1u);

  // The new buffer cannot be had: the old one is gone all the same.
  Uefi.BootServices()->FreePool(Data);
  Data = AllocateBsPool(4);
  Size = 4;
  // Set after the 4-byte allocation above; any earlier and that call would fail instead of the one
  // inside GetVariableRealloc.
  Uefi.FailAllocation(1);
  EXPECT_EQ(GetVariableRealloc(Name, &Guid, &Size, &Data), EFI_OUT_OF_RESOURCES);
  // The pointer has to be cleared because its block is already freed; a caller that kept it would
  // free it twice.
  EXPECT_EQ(Data, nullptr);
  EXPECT_EQ(Uefi.LiveBlocks(), 0u);

  CHAR16 Missing[] = u"Check_Device";
  // Data is still null from the failed call, and a variable that does not exist must leave it so,
  // with nothing allocated.
  Size = 0;
  EXPECT_EQ(GetVariableRealloc(Missing, &Guid, &Size, &Data), EFI_NOT_FOUND);
  EXPECT_EQ(Data, nullptr);
  EXPECT_EQ(Uefi.BadFrees(), 0u);
}

// Checks the sign and size of the result as well as equality. The bytes 0x80 and 0x01 compare as
// -128 - 1 = -129 when signed; an unsigned comparison would give 127.
TEST(SupportLibCompareBytes, MatchesASignedByteReferenceAtEveryAlignment)
{
  // Buffers at every pair of offsets within a word, a difference at every
  // position, so both the byte prefix and the word loop are crossed.
  alignas(8) uint8_t Left[64];
  alignas(8) uint8_t Right[64];
  for (size_t OffsetA = 0; OffsetA < 8; OffsetA++) {
    for (size_t OffsetB = 0; OffsetB < 8; OffsetB++) {
      for (size_t Length = 0; Length <= 40; Length++) {
        // The last round, with Diff equal to Length, plants no difference and expects 0.
        for (size_t Diff = 0; Diff <= Length; Diff++) {
          // Refilled each round, which also wipes out the difference planted by the round before.
          // The highest index used is 7 + 47 = 54, inside the 64-byte arrays.
          for (size_t Index = 0; Index < 48; Index++) {
            Left[OffsetA + Index] = Right[OffsetB + Index] = static_cast<uint8_t>(Index * 13 + 1);
          }
          INTN Expected = 0;
          if (Diff < Length) {
            Left[OffsetA + Diff] = 0x80;
            Right[OffsetB + Diff] = 0x01;
            Expected = static_cast<INT8>(0x80) - 1;
          }
          ASSERT_EQ(CompareBytes(Left + OffsetA, Right + OffsetB, Length), Expected)
              << "offsets " << OffsetA << "/" << OffsetB << " length " << Length << " diff " << Diff;
          // Swapping the operands must flip the sign, so -129 becomes 129.
          ASSERT_EQ(CompareBytes(Right + OffsetB, Left + OffsetA, Length), -Expected);
        }
      }
    }
  }
  // With a length of 0 neither pointer may be read, so null is accepted.
  EXPECT_EQ(CompareBytes(nullptr, nullptr, 0), 0);
}

TEST_F(SupportLibServices, PointerVectorGrowsByTenAndMovesEntries)
{
  Init();
  PointerVector Vector{};
  int Items[25];
  for (int Index = 0; Index < 11; Index++) {
    // Room must be reserved before each direct store, as Items starts out null. The first ten
    // rounds fit a capacity of 10, and the eleventh, at Index 10, raises it to 20.
    ASSERT_EQ(VectorReserve(&Vector), EFI_SUCCESS);
    Vector.Items[Vector.Count++] = &Items[Index];
    EXPECT_EQ(Vector.Capacity, Index < 10 ? 10u : 20u);
  }

  // Inserting at 0 shifts the 11 entries up by one. Inserting at Count is an append and makes 13.
  // Count + 1 would leave a gap and is refused.
  EXPECT_EQ(VectorInsertAt(&Vector, &Items[20], 0), EFI_SUCCESS);
  EXPECT_EQ(VectorInsertAt(&Vector, &Items[21], Vector.Count), EFI_SUCCESS);
  EXPECT_EQ(VectorInsertAt(&Vector, &Items[22], Vector.Count + 1), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Vector.Count, 13u);
  EXPECT_EQ(Vector.Items[0], &Items[20]);
  EXPECT_EQ(Vector.Items[1], &Items[0]);
  EXPECT_EQ(Vector.Items[12], &Items[21]);

  // Removes &Items[0] from slot 1, and the entries behind it move down to close the gap.
  EXPECT_EQ(VectorDeleteAt(&Vector, 1), EFI_SUCCESS);
  EXPECT_EQ(Vector.Items[1], &Items[1]);
  // Count is a valid position for an insertion but not for a deletion, because no entry lives
  // there.
  EXPECT_EQ(VectorDeleteAt(&Vector, Vector.Count), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Vector.Count, 12u);

  // A full vector whose growth fails is left as it was.
  while (Vector.Count < Vector.Capacity) {
    Vector.Items[Vector.Count++] = nullptr;
  }
  VOID **Before = Vector.Items;
  // Count equals Capacity at this point, so the insertion has to allocate, and that allocation
  // fails before any entry has moved.
  Uefi.FailAllocation(1);
  EXPECT_EQ(VectorInsertAt(&Vector, &Items[23], 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Vector.Items, Before);
  EXPECT_EQ(Vector.Count, 20u);

  // FALSE frees the pointer array and leaves the entries alone. They point into a local array or
  // are null, so freeing them would be wrong.
  VectorClear(&Vector, FALSE);
  EXPECT_EQ(Vector.Items, nullptr);
  EXPECT_EQ(Vector.Capacity, 0u);
  EXPECT_EQ(Vector.Count, 0u);
  EXPECT_EQ(Uefi.LiveBlocks(), 0u);
}

TEST_F(SupportLibServices, PointerVectorPresetCapacityAndOwnedItems)
{
  Init();
  PointerVector Empty{};
  EXPECT_EQ(VectorInsertAt(&Empty, nullptr, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(VectorDeleteAt(&Empty, 0), EFI_INVALID_PARAMETER);

  // A capacity set beforehand with no array behind it is used for the first allocation in place of
  // the default 10.
  PointerVector Vector{48, 0, nullptr};
  ASSERT_EQ(VectorReserve(&Vector), EFI_SUCCESS);
  EXPECT_EQ(Vector.Capacity, 48u);
  Vector.Items[Vector.Count++] = AllocateBsPool(16);
  // The null between two owned blocks must be skipped: the fake counts FreePool of null as a bad
  // free, which the check below would catch.
  Vector.Items[Vector.Count++] = nullptr;
  Vector.Items[Vector.Count++] = AllocateBsPool(16);
  VectorClear(&Vector, TRUE);
  EXPECT_EQ(Uefi.LiveBlocks(), 0u);
  EXPECT_EQ(Uefi.BadFrees(), 0u);
}

// Adds two firmware volumes to the fake system. Volume is installed before Second, so handle
// searches list it first, and the tests rely on that order.
class SupportLibFvSection : public SupportLibServices {
protected:
  // The base class is built first, so Uefi is ready when the volumes take its boot services.
  SupportLibFvSection() : Volume(Uefi.BootServices()), Second(Uefi.BootServices())
  {
    Uefi.InstallProtocol(reinterpret_cast<EFI_HANDLE>(0x5000), gEfiFirmwareVolume2ProtocolGuid, Volume.Protocol());
    Uefi.InstallProtocol(reinterpret_cast<EFI_HANDLE>(0x5001), gEfiFirmwareVolume2ProtocolGuid, Second.Protocol());
    Init();
  }

  // Reads and frees; returns the data found.
  EFI_STATUS Read(const EFI_GUID &File, const EFI_GUID *Signature, std::vector<uint8_t> *Found)
  {
    VOID *Buffer = nullptr;
    UINTN Size = 0;
    EFI_STATUS Status = ReadFvSection(&File, Signature, &Buffer, &Size);
    if (!EFI_ERROR(Status)) {
      *Found = Bytes(Buffer, Size);
      // With a signature, Buffer points just past the 16-byte GUID at the start of the pool block.
      // Stepping back by that size recovers the address FreePool knows; without a signature the
      // two are the same.
      auto *Allocation = static_cast<uint8_t *>(Buffer) - (Signature != nullptr ? sizeof(EFI_GUID) : 0);
      EXPECT_EQ(Uefi.BootServices()->FreePool(Allocation), EFI_SUCCESS);
    }
    // Holds on success and on failure, so temporary blocks such as the handle buffer must be
    // released on both paths.
    EXPECT_EQ(Uefi.LiveBlocks(), 0u);
    EXPECT_EQ(Uefi.BadFrees(), 0u);
    return Status;
  }

  Dxe::FirmwareVolume Volume;
  Dxe::FirmwareVolume Second;
};

TEST_F(SupportLibFvSection, RawSectionThenPe32FromTheFirstVolumeThatHasTheFile)
{
  std::vector<uint8_t> Found;
  EXPECT_EQ(Read(FILE_A, nullptr, &Found), EFI_NOT_FOUND);

  // Only the second volume has the file, so the search has to go on past the first.
  Second.AddSection(FILE_A, EFI_SECTION_RAW, {1, 2, 3});
  ASSERT_EQ(Read(FILE_A, nullptr, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, (std::vector<uint8_t>{1, 2, 3}));

  // Now both volumes have the file. The PE32 section of the first volume wins over the raw section
  // of the second, so the preference for raw sections applies within one volume and not across
  // them.
  Volume.AddSection(FILE_A, EFI_SECTION_PE32, {'M', 'Z'});
  ASSERT_EQ(Read(FILE_A, nullptr, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, (std::vector<uint8_t>{'M', 'Z'}));
}

TEST_F(SupportLibFvSection, SignatureSelectsTheFirstMatchingSectionAndStaysInBounds)
{
  std::vector<uint8_t> Found;
  // Shorter than the naming GUID: never compared past its end, never a
  // size that wraps.  ASan sees any read past the pool block.
  Volume.AddSection(FILE_B, EFI_SECTION_FREEFORM_SUBTYPE_GUID, {0xAA, 0xAA, 0xAA, 0xAA, 0xBB, 0xBB});
  Volume.AddSection(FILE_B, EFI_SECTION_FREEFORM_SUBTYPE_GUID, {});
  Volume.AddFreeformSection(FILE_B, SIG_Y, {9, 9});
  EXPECT_EQ(Read(FILE_B, &SIG_X, &Found), EFI_NOT_FOUND);

  // The first match has no data after its GUID. It must be returned as an empty success, without
  // moving on to the section holding 5 and 6.
  Volume.AddFreeformSection(FILE_B, SIG_X, {});
  Volume.AddFreeformSection(FILE_B, SIG_X, {5, 6});
  ASSERT_EQ(Read(FILE_B, &SIG_X, &Found), EFI_SUCCESS);
  EXPECT_TRUE(Found.empty());
  ASSERT_EQ(Read(FILE_B, &SIG_Y, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, (std::vector<uint8_t>{9, 9}));

  // A signature read never falls back to raw or PE32 sections.
  Volume.AddSection(FILE_A, EFI_SECTION_RAW, {});
  EXPECT_EQ(Read(FILE_A, &SIG_X, &Found), EFI_NOT_FOUND);
}

TEST_F(SupportLibFvSection, AcpiTableStorageGivesItsDsdt)
{
  // Builds a table of 36 bytes, the length of an ACPI table header, with the four signature
  // characters first and filler after them.
  auto Table = [](const char *Signature) {
    std::vector<uint8_t> Data(Signature, Signature + 4);
    Data.resize(36, 0x11);
    return Data;
  };
  std::vector<uint8_t> Found;
  Volume.AddSection(gEfiAcpiTableStorageGuid, EFI_SECTION_RAW, Table("FACP"));
  // Two bytes cannot hold a 4-character signature, so this section must be passed over although it
  // starts like DSDT.
  Volume.AddSection(gEfiAcpiTableStorageGuid, EFI_SECTION_RAW, {'D', 'S'});
  EXPECT_EQ(Read(gEfiAcpiTableStorageGuid, nullptr, &Found), EFI_NOT_FOUND);

  Volume.AddSection(gEfiAcpiTableStorageGuid, EFI_SECTION_RAW, Table("DSDT"));
  ASSERT_EQ(Read(gEfiAcpiTableStorageGuid, nullptr, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, Table("DSDT"));
}

TEST_F(SupportLibFvSection, NoFirmwareVolumeOrNoMemory)
{
  std::vector<uint8_t> Found;
  Volume.AddSection(FILE_A, EFI_SECTION_RAW, {1});
  // Finding the volumes takes the first allocation and the section data the second. Either failure
  // ends as EFI_NOT_FOUND and not as an out-of-memory status.
  Uefi.FailAllocation(1);  // the handle buffer
  EXPECT_EQ(Read(FILE_A, nullptr, &Found), EFI_NOT_FOUND);
  Uefi.FailAllocation(2);  // the section
  EXPECT_EQ(Read(FILE_A, nullptr, &Found), EFI_NOT_FOUND);
}

// Does not use the fixture, which would install two volumes, so it resets the globals itself at
// both ends.
TEST(SupportLibFvSectionAlone, NoVolumesInstalled)
{
  SupportLibTest::ResetSupportLib();
  FakeUefi Uefi;
  InitSupportLib(nullptr, Uefi.SystemTable());
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  EXPECT_EQ(ReadFvSection(&FILE_A, nullptr, &Buffer, &Size), EFI_NOT_FOUND);
  EXPECT_EQ(Uefi.LiveBlocks(), 0u);
  // Runs while Uefi still exists, so no global is left pointing at a destroyed object.
  SupportLibTest::ResetSupportLib();
}

}  // namespace
