// DevicePathLib: building and measuring paths, and the validation that
// keeps malformed paths (from other drivers or variables) from being
// walked past their end.
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "FakeFirmware.h"

namespace {

// Raw bytes of a path: nodes given as (type, subtype, length, payload fill).
std::vector<UINT8> Path(std::initializer_list<std::vector<UINT8>> Nodes)
{
  std::vector<UINT8> Bytes;
  for (const auto &Node : Nodes) {
    Bytes.insert(Bytes.end(), Node.begin(), Node.end());
  }
  return Bytes;
}

// Storage lets the stored Length disagree with the bytes really present, which is how malformed
// nodes are made. It must be given when Length is below 4, because the four header bytes are
// written regardless: Length 0 with Storage 6 gives six bytes that claim to be none.
std::vector<UINT8> Node(UINT8 Type, UINT8 SubType, UINT16 Length, size_t Storage = 0)
{
  std::vector<UINT8> Bytes(Storage ? Storage : Length, 0x33);
  Bytes[0] = Type;
  Bytes[1] = SubType;
  Bytes[2] = static_cast<UINT8>(Length);
  Bytes[3] = static_cast<UINT8>(Length >> 8);
  return Bytes;
}

// Function comes before Device in the node, the reverse of the parameter order.
std::vector<UINT8> Pci(UINT8 Device, UINT8 Function)
{
  auto Bytes = Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, 6);
  Bytes[4] = Function;
  Bytes[5] = Device;
  return Bytes;
}

std::vector<UINT8> End() { return Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4); }

// Borrows the vector's storage without checking it, so the vector must outlive the pointer. A
// temporary passed inside a call lasts until that full expression ends.
const EFI_DEVICE_PATH_PROTOCOL *Dp(const std::vector<UINT8> &Bytes)
{
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data());
}

// Reads Size bytes whatever the nodes say, so callers pass a size they have worked out themselves.
std::vector<UINT8> BytesOf(const EFI_DEVICE_PATH_PROTOCOL *Path, size_t Size)
{
  auto *Raw = reinterpret_cast<const UINT8 *>(Path);
  return std::vector<UINT8>(Raw, Raw + Size);
}

TEST(DevicePathLib, MalformedPathsAreInvalid)
{
  struct Case {
    const char *Name;
    std::vector<UINT8> Bytes;
    // 0 means the caller sets no limit of its own; the library's maximum still applies.
    UINTN MaxSize;
    bool Valid;
  } Cases[] = {
      {"end node only", End(), 0, true},
      {"two nodes", Path({Pci(0x1F, 0), Pci(0, 3), End()}), 0, true},
      {"exactly at MaxSize", Path({Pci(2, 0), End()}), 10, true},
      {"one byte over MaxSize", Path({Pci(2, 0), End()}), 9, false},
      {"MaxSize shorter than a header", End(), 3, false},
      {"zero-length node", Path({Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, 0, 6), End()}), 0, false},
      {"node shorter than its header", Path({Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, 3, 6), End()}), 0, false},
      {"end node with a payload", Path({Pci(1, 0), Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 8)}),
       0, false},
      {"instance end is not the end", Path({Pci(1, 0), Node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4),
                                            Pci(2, 0), End()}),
       0, true},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(IsDevicePathValid(Dp(C.Bytes), C.MaxSize), C.Valid ? TRUE : FALSE);
    // GetDevicePathSize takes no limit, so its result can be compared just for the rows without
    // one. An invalid path measures 0.
    if (C.MaxSize == 0) {
      EXPECT_EQ(GetDevicePathSize(Dp(C.Bytes)), C.Valid ? C.Bytes.size() : 0u);
    }
  }
  EXPECT_FALSE(IsDevicePathValid(nullptr, 0));
  EXPECT_EQ(GetDevicePathSize(nullptr), 0u);

  // No end node within the limit: a long run of maximal nodes.
  std::vector<UINT8> Endless;
  // Grows past the library's maximum with nodes of the largest length the 16-bit field can hold.
  while (Endless.size() <= DEVICE_PATH_LIB_MAX_SIZE) {
    auto N = Node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 0xFFFF);
    Endless.insert(Endless.end(), N.begin(), N.end());
  }
  // The path does end properly, so it is the distance to the end node that makes it invalid.
  auto Tail = End();
  Endless.insert(Endless.end(), Tail.begin(), Tail.end());
  EXPECT_FALSE(IsDevicePathValid(Dp(Endless), 0));
  EXPECT_EQ(DuplicateDevicePath(Dp(Endless)), nullptr);
}

TEST(DevicePathLib, NodeAccessors)
{
  auto Bytes = Path({Pci(0x1C, 4), End()});
  const auto *First = Dp(Bytes);
  EXPECT_EQ(DevicePathType(First), HARDWARE_DEVICE_PATH);
  EXPECT_EQ(DevicePathSubType(First), HW_PCI_DP);
  EXPECT_EQ(DevicePathNodeLength(First), 6u);
  const auto *Second = NextDevicePathNode(First);
  // Stepping to the next node adds the stored length, here 6, to the current address.
  EXPECT_EQ(reinterpret_cast<const UINT8 *>(Second), Bytes.data() + 6);
  EXPECT_TRUE(IsDevicePathEnd(Second));
  EXPECT_TRUE(IsDevicePathEndType(Second));
  // Both end subtypes share the end type. Telling the end of an instance from the end of the whole
  // path takes the subtype as well.
  EXPECT_FALSE(IsDevicePathEndInstance(Second));
  EXPECT_FALSE(IsDevicePathEndType(First));

  // Lengths are stored little-endian at an odd offset without alignment.
  std::vector<UINT8> Raw(16, 0);
  EXPECT_EQ(SetDevicePathNodeLength(Raw.data() + 1, 0x1234), 0x1234);
  // The node starts at Raw[1] and its length field lies two bytes in, at Raw[3] and Raw[4].
  EXPECT_EQ(Raw[3], 0x34);
  EXPECT_EQ(Raw[4], 0x12);
  EXPECT_EQ(DevicePathNodeLength(Raw.data() + 1), 0x1234u);
  SetDevicePathEndNode(Raw.data() + 7);
  EXPECT_TRUE(IsDevicePathEnd(Raw.data() + 7));
  EXPECT_EQ(DevicePathNodeLength(Raw.data() + 7), 4u);
}

TEST(DevicePathLib, BuildsPaths)
{
  // Supplies the pool used by the library calls below; its Pool member shows what is still
  // allocated.
  FakeFirmware Firmware;
  auto Root = Path({Node(ACPI_DEVICE_PATH, ACPI_DP, 12), End()});
  auto Child = Path({Pci(3, 1), End()});

  EFI_DEVICE_PATH_PROTOCOL *Copy = DuplicateDevicePath(Dp(Root));
  ASSERT_NE(Copy, nullptr);
  EXPECT_EQ(BytesOf(Copy, Root.size()), Root);

  // The end node of the first path is dropped: 12 + 6 from the two nodes plus one 4-byte end node
  // make 22.
  EFI_DEVICE_PATH_PROTOCOL *Joined = AppendDevicePath(Dp(Root), Dp(Child));
  ASSERT_NE(Joined, nullptr);
  EXPECT_EQ(GetDevicePathSize(Joined), 12u + 6u + 4u);
  EXPECT_EQ(BytesOf(Joined, 22), Path({Node(ACPI_DEVICE_PATH, ACPI_DP, 12), Pci(3, 1), End()}));

  // Takes a bare node with no end node after it, and must give the same bytes as joining the
  // equivalent path.
  EFI_DEVICE_PATH_PROTOCOL *WithNode = AppendDevicePathNode(Dp(Root), Dp(Pci(3, 1)));
  ASSERT_NE(WithNode, nullptr);
  EXPECT_EQ(BytesOf(WithNode, 22), BytesOf(Joined, 22));

  // Here the first path's end node stays but becomes an instance end, so the total is 12 + 4 + 6 +
  // 4 = 26.
  EFI_DEVICE_PATH_PROTOCOL *Instances = AppendDevicePathInstance(Dp(Root), Dp(Child));
  ASSERT_NE(Instances, nullptr);
  EXPECT_EQ(BytesOf(Instances, 26), Path({Node(ACPI_DEVICE_PATH, ACPI_DP, 12),
                                         Node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4), Pci(3, 1),
                                         End()}));
  EXPECT_EQ(GetDevicePathSize(Instances), 26u);

  // NULL operands.
  EFI_DEVICE_PATH_PROTOCOL *JustEnd = AppendDevicePath(nullptr, nullptr);
  ASSERT_NE(JustEnd, nullptr);
  EXPECT_TRUE(IsDevicePathEnd(JustEnd));
  EFI_DEVICE_PATH_PROTOCOL *OnlySecond = AppendDevicePath(nullptr, Dp(Child));
  EXPECT_EQ(BytesOf(OnlySecond, Child.size()), Child);
  // Unlike AppendDevicePath, a missing second operand is refused and does not yield a copy of the
  // first.
  EXPECT_EQ(AppendDevicePathInstance(Dp(Root), nullptr), nullptr);

  // Malformed operands build nothing.
  auto Broken = Path({Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, 2, 6), End()});
  EXPECT_EQ(AppendDevicePath(Dp(Root), Dp(Broken)), nullptr);
  EXPECT_EQ(AppendDevicePath(Dp(Broken), Dp(Root)), nullptr);
  // A single node gets its length checked too: 1 is less than the 4-byte header.
  EXPECT_EQ(AppendDevicePathNode(Dp(Root), Dp(Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, 1, 6))), nullptr);
  EXPECT_EQ(AppendDevicePathInstance(Dp(Broken), Dp(Root)), nullptr);
  // Two halves that are valid alone but too long together.
  std::vector<UINT8> Half;
  // Five nodes of 8000 bytes and an end node make 40004 bytes, and two such paths joined would
  // need 80004.
  for (int Index = 0; Index < 5; Index++) {
    auto N = Node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 8000);
    Half.insert(Half.end(), N.begin(), N.end());
  }
  auto HalfEnd = End();
  Half.insert(Half.end(), HalfEnd.begin(), HalfEnd.end());
  // Without this the refusal below could come from a malformed half and not from the combined
  // length.
  ASSERT_TRUE(IsDevicePathValid(Dp(Half), 0));
  EXPECT_EQ(AppendDevicePath(Dp(Half), Dp(Half)), nullptr);

  EFI_DEVICE_PATH_PROTOCOL *Created = CreateDeviceNode(MESSAGING_DEVICE_PATH, MSG_USB_DP, 6);
  ASSERT_NE(Created, nullptr);
  // The length is filled in and the payload is zeroed, so callers need to set just the fields they
  // use.
  EXPECT_EQ(BytesOf(Created, 6), (std::vector<UINT8>{MESSAGING_DEVICE_PATH, MSG_USB_DP, 6, 0, 0, 0}));
  EXPECT_EQ(CreateDeviceNode(MESSAGING_DEVICE_PATH, MSG_USB_DP, 3), nullptr);

  // The returned paths belong to the caller. Once these are released, whatever is left in the pool
  // was a temporary the library kept.
  for (auto *P : {Copy, Joined, WithNode, Instances, JustEnd, OnlySecond, Created}) {
    FreePool(P);
  }
  EXPECT_TRUE(Firmware.Pool.empty()) << "temporary nodes are freed";

  // Out of pool: NULL, nothing leaked.
  Firmware.FailAllocationIn = 1;
  // With the allocation failing, the call must return nullptr and hold on to nothing.
  EXPECT_EQ(AppendDevicePathNode(Dp(Root), Dp(Pci(1, 1))), nullptr);
  EXPECT_TRUE(Firmware.Pool.empty());
}

TEST(DevicePathLib, FileDevicePathFollowsTheDevicesPath)
{
  FakeFirmware Firmware;
  auto DevicePath = Path({Pci(0x1F, 2), End()});
  auto Device = reinterpret_cast<EFI_HANDLE>(0x5000);
  Firmware.AddProtocol(Device, gEfiDevicePathProtocolGuid, const_cast<UINT8 *>(DevicePath.data()));

  EFI_DEVICE_PATH_PROTOCOL *File = FileDevicePath(Device, u"\\EFI\\x.efi");
  ASSERT_NE(File, nullptr);
  // sizeof includes the terminator, as the node does: 11 characters take 22 bytes, and the 4-byte
  // header makes 26. With the 6-byte device node and the end node the path measures 36.
  const UINTN NodeLength = 4 + sizeof(u"\\EFI\\x.efi");
  EXPECT_EQ(GetDevicePathSize(File), 6 + NodeLength + 4);
  const EFI_DEVICE_PATH_PROTOCOL *FileNode = NextDevicePathNode(File);
  EXPECT_EQ(DevicePathType(FileNode), MEDIA_DEVICE_PATH);
  EXPECT_EQ(DevicePathSubType(FileNode), MEDIA_FILEPATH_DP);
  EXPECT_EQ(DevicePathNodeLength(FileNode), NodeLength);
  EXPECT_EQ(memcmp(reinterpret_cast<const UINT8 *>(FileNode) + 4, u"\\EFI\\x.efi", sizeof(u"\\EFI\\x.efi")), 0);
  FreePool(File);

  // A handle without a device path gives the file node alone.
  EFI_DEVICE_PATH_PROTOCOL *Alone = FileDevicePath(reinterpret_cast<EFI_HANDLE>(0x6000), u"a");
  ASSERT_NE(Alone, nullptr);
  // Header 4, the letter and its terminator 4, end node 4.
  EXPECT_EQ(GetDevicePathSize(Alone), 4u + 4u + 4u);
  FreePool(Alone);

  // A name too long for a 16-bit node length makes no path.
  std::u16string Long(40000, u'n');
  // 40001 characters with the terminator take 80002 bytes, and the header makes 80006, beyond the
  // 65535 a node can record. Cutting the length to 16 bits would give a node that lies about its
  // size.
  EXPECT_EQ(FileDevicePath(nullptr, Long.c_str()), nullptr);
  EXPECT_EQ(FileDevicePath(nullptr, nullptr), nullptr);
  // Compares pointers, not contents: the handle's own path comes back and not a copy, so the
  // caller must not free it.
  EXPECT_EQ(DevicePathFromHandle(Device), Dp(DevicePath));
}

}  // namespace
