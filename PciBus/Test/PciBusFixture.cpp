#include "PciBusFixture.h"

#include <Guid/HobList.h>

#include <cstring>

namespace PciBusTest {

using namespace Machine;

namespace {

PciFunctionDesc Endpoint(uint16_t DeviceId)
{
  PciFunctionDesc Desc;
  Desc.VendorId = 0x8086;
  Desc.DeviceId = DeviceId;
  Desc.ClassCode = 0x020000;
  Desc.InterruptPin = 1;
  Desc.Bars[0] = {PciBarKind::Memory32, false, 0x1000};
  return Desc;
}

// Searches depth first and returns null when nothing matches. Bridge itself is not compared, so a
// root bridge record is never the result of a search that starts at it.
PciDeviceRecord *FindBelow(PciBridgeRecord *Bridge, uint64_t Address)
{
  PointerVector Children = LoadVector(&Bridge->Children);
  for (UINTN I = 0; I < Children.Count; I++) {
    auto *Child = static_cast<PciDeviceRecord *>(Children.Items[I]);
    // The mask drops the register byte and leaves bus, device and function: 00:03.0 compares as
    // 0x00030000.
    if ((Child->Address & 0xFFFFFF00ULL) == Address) {
      return Child;
    }
    if (HasBridgeForm(Child)) {
      if (PciDeviceRecord *Found = FindBelow(AsBridge(Child), Address)) {
        return Found;
      }
    }
  }
  return nullptr;
}

}  // namespace

PciFunctionDesc Function(uint16_t DeviceId, uint32_t ClassCode)
{
  PciFunctionDesc Desc;
  Desc.VendorId = 0x8086;
  Desc.DeviceId = DeviceId;
  Desc.ClassCode = ClassCode;
  return Desc;
}

PciFunctionDesc BridgeFunction(uint16_t DeviceId, uint32_t ClassCode)
{
  PciFunctionDesc Desc = Function(DeviceId, ClassCode);
  Desc.Bridge = true;
  return Desc;
}

void PciBusFixture::Enumerate()
{
  Boot();
  ASSERT_EQ(Binding->Start(Binding, Host->RootHandle(0), nullptr), EFI_SUCCESS);
}

// Bus is the number held in the driver's records, so a function behind a bridge is found under the
// bus the enumeration gave it.
PciDeviceRecord *PciBusFixture::Find(uint8_t Bus, uint8_t Device, uint8_t Function)
{
  PointerVector Roots = LoadVector(&gPciBus.HostRecords[0].Roots);
  for (UINTN I = 0; I < Roots.Count; I++) {
    auto *Found = FindBelow(AsBridge(static_cast<PciDeviceRecord *>(Roots.Items[I])), EFI_PCI_ADDRESS(Bus, Device, Function, 0));
    if (Found != nullptr) {
      return Found;
    }
  }
  return nullptr;
}

void PciBusFixture::SetUp()
{
  // Tests share the driver's globals within one process, so state from an earlier run is cleared
  // before anything new is built.
  ResetDriver();
  std::string Error;
  ASSERT_TRUE(Ram.Map(RAM_BASE, RAM_SIZE, &Error)) << Error;
  Memory.AddFreeRange(RAM_BASE, RAM_SIZE);
  TheCore.emplace(Clock, Memory, Variables);
  Bs = TheCore->BootServices();

  Platform = std::make_unique<SimulatedPlatform>(Clock, Ram);
  SetPlatformBackend(Platform.get());
  PciHost &Pci = Platform->Pci();
  // The two roots get bus, I/O and memory ranges that do not overlap, so an address identifies the
  // root it belongs to.
  auto &Root0 = Pci.AddRootBridge("pci0", 0, 0x00, 0x3F, {{0x1000, 0x7FFF}}, {{0xC0000000, 0xCFFFFFFF}});
  auto &Root1 = Pci.AddRootBridge("pci1", 0, 0x40, 0x7F, {{0x8000, 0xFFFF}}, {{0xD0000000, 0xDFFFFFFF}});
  Pci.Attach(Root0.Bus, 2, 0, "nic", Endpoint(0x0001));
  PciFunctionDesc BridgeDesc;
  BridgeDesc.VendorId = 0x8086;
  BridgeDesc.DeviceId = 0x0002;
  BridgeDesc.ClassCode = 0x060400;
  BridgeDesc.Bridge = true;
  // The leaves attach to the bridge's secondary bus object, so no bus number has to be chosen for
  // them here.
  PciBridge *Bridge = Pci.Attach(Root0.Bus, 3, 0, "p2p", BridgeDesc)->AsBridge();
  Pci.Attach(Bridge->Secondary(), 0, 0, "leaf0", Endpoint(0x0010));
  Pci.Attach(Bridge->Secondary(), 1, 0, "leaf1", Endpoint(0x0011));
  Pci.Attach(Root1.Bus, 0, 0, "disk", Endpoint(0x0020));

  BuildHost(0x3F);

  uint32_t HostIndex = BoardData.AddHost("HB0");
  BoardData.AddRoot(HostIndex, 0x40, 0, 0, "PCI1");  // out of bus order: the driver sorts
  BoardData.AddRoot(HostIndex, 0x00, 0, 0, "PCI0");
}

void PciBusFixture::BuildHost(uint8_t Root0Limit)
{
  // emplace destroys any earlier host bridge. A test that wants another bus limit must therefore
  // call this before InstallStandIns publishes the host's protocols.
  Host.emplace(Bs, std::vector{RootDesc("pci0", 0x00, Root0Limit, 0), RootDesc("pci1", 0x40, 0x7F, 1)});
}

void PciBusFixture::TearDown()
{
  ResetDriver();
  // Platform is destroyed only after TearDown returns, so the backend pointer is withdrawn while
  // its target still exists.
  SetPlatformBackend(nullptr);
}

void PciBusFixture::Boot()
{
  InstallStandIns();
  ASSERT_EQ(PciBusEntry(TheCore->ImageHandle(), TheCore->SystemTable()), EFI_SUCCESS);
  // Binding points into gPciBus, so it is usable only until ResetDriver clears that structure.
  Binding = &gPciBus.DriverBinding;
  ASSERT_NE(Binding->DriverBindingHandle, nullptr);
}

void PciBusFixture::InstallStandIns()
{
  // A null handle makes InstallProtocolInterface create a new one for the status code protocol.
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&Handle, &gEfiStatusCodeRuntimeProtocolGuid, EFI_NATIVE_INTERFACE,
                                         Recorder.Protocol()),
            EFI_SUCCESS);
  ASSERT_EQ(Host->Install(), EFI_SUCCESS);
  if (InstallS3) {
    ASSERT_EQ(S3.Install(Bs), EFI_SUCCESS);
  }
  if (InstallBoardData) {
    ASSERT_EQ(BoardData.Install(Bs), EFI_SUCCESS);
  }
}

std::vector<EFI_HANDLE> PciBusFixture::PciIoHandles()
{
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  std::vector<EFI_HANDLE> Result;
  // The lookup fails when no handle carries the protocol, and the result is then an empty vector.
  // On success the buffer is pool owned by the caller, hence the copy and the FreePool.
  if (!EFI_ERROR(Bs->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr, &Count, &Handles))) {
    Result.assign(Handles, Handles + Count);
    Bs->FreePool(Handles);
  }
  return Result;
}

PciBridgeRecord *PciBusFixture::Root(size_t Index)
{
  PointerVector Roots = LoadVector(&gPciBus.HostRecords[0].Roots);
  return Index < Roots.Count ? AsBridge(static_cast<PciDeviceRecord *>(Roots.Items[Index])) : nullptr;
}

PciDeviceRecord *PciBusFixture::Child(PciBridgeRecord *Bridge, size_t Index)
{
  PointerVector Children = LoadVector(&Bridge->Children);
  return Index < Children.Count ? static_cast<PciDeviceRecord *>(Children.Items[Index]) : nullptr;
}

// Encodes a device path of 6-byte PCI nodes, function before device, closed by a 4-byte end node.
// {{3, 0}} gives 01 01 06 00 00 03 and then 7F FF 04 00.
EFI_DEVICE_PATH_PROTOCOL *PciBusFixture::PciNodes(std::initializer_list<std::pair<uint8_t, uint8_t>> DevFn)
{
  std::vector<uint8_t> Path;
  for (auto [Dev, Fn] : DevFn) {
    uint8_t Node[6] = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, Fn, Dev};
    Path.insert(Path.end(), Node, Node + 6);
  }
  uint8_t End[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  Path.insert(Path.end(), End, End + 4);
  // Paths owns the bytes, so the returned pointer stays valid for the life of the fixture. Growth
  // of the outer vector moves the inner vectors but not their heap buffers.
  Paths.push_back(std::move(Path));
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Paths.back().data());
}

PciBridgeRecord *NewRootRecord()
{
  UINT64 Address = 0;
  PciDeviceRecord *Root = NewDeviceRecord(TRUE, &Address);
  if (Root != nullptr) {
    Root->Kind = PCI_KIND_ROOT_BRIDGE;
  }
  return AsBridge(Root);
}

PciDeviceRecord *AddChildRecord(PciBridgeRecord *Parent, bool Bridge, uint8_t Device, uint8_t Function)
{
  // The parent's BusRange.Base must be set before children are added. With base 1, device 2 and
  // function 0 the address is 0x01020000.
  UINT64 Address = EFI_PCI_ADDRESS(static_cast<uint8_t>(Parent->BusRange.Base), Device, Function, 0);
  PciDeviceRecord *Child = NewDeviceRecord(Bridge, &Address);
  if (Child == nullptr) {
    return nullptr;
  }
  Child->Parent = &Parent->Device;
  Child->Host = Parent->Device.Host;
  Child->RootBridgeIo = Parent->Device.RootBridgeIo;
  PointerVector Children = LoadVector(&Parent->Children);
  // Room is reserved before the child is linked, so on failure the child can be freed with the
  // parent's list still not pointing to it.
  if (EFI_ERROR(VectorReserve(&Children))) {
    FreeRecord(Child);
    return nullptr;
  }
  Children.Items[Children.Count++] = Child;
  // Children is a local copy; without this store the parent would miss the new count and any
  // reallocated array.
  StoreVector(&Parent->Children, Children);
  return Child;
}

PciBarRecord *SetBar(PciBarRecord *Bar, uint32_t Type, uint64_t Length, uint8_t Offset)
{
  Bar->Type = Type;
  Bar->BarType = Type;
  Bar->Length = Length;
  // Alignment is a mask, so Length must be a nonzero power of two: 0x1000 gives 0xFFF.
  Bar->Alignment = Length - 1;
  Bar->Offset = Offset;
  return Bar;
}

void FreeRecordTree(PciBridgeRecord *Root)
{
  ClearTypeLists(Root);
  FreeRecord(&Root->Device);
}

ConfigSpaceIo *ConfigSpaceIo::Current = nullptr;

ConfigSpaceIo::ConfigSpaceIo()
{
  // The protocol's callbacks are captureless lambdas and cannot hold this, so Access finds the
  // instance through Current.
  Current = this;
  std::memset(&Protocol_, 0, sizeof(Protocol_));
  Protocol_.Pci.Read = [](EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address,
                          UINTN, VOID *Buffer) EFIAPI { return Access(Width, Address, Buffer, false); };
  Protocol_.Pci.Write = [](EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address,
                           UINTN, VOID *Buffer) EFIAPI { return Access(Width, Address, Buffer, true); };
}

ConfigSpaceIo::~ConfigSpaceIo() { Current = nullptr; }

EFI_STATUS ConfigSpaceIo::Access(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, VOID *Buffer, bool Write)
{
  // Root-bridge I/O addresses: the register byte, or the extended register
  // in the upper half when it is non-zero.
  auto &Function = Current->Space[Address & 0xFFFFFF00ULL];
  // Width is an enumeration value, not a byte count: 0, 1, 2 and 3 stand for 1, 2, 4 and 8 bytes.
  size_t Bytes = size_t{1} << Width;
  size_t Offset = (Address >> 32) != 0 ? (Address >> 32) : (Address & 0xFF);
  // A 4-byte access at 0xFFD would end at 0x1001, past the 4096-byte array, and is refused. A
  // function touched for the first time is created zero-filled, so an absent device reads as 0.
  if (Width > EfiPciWidthUint64 || Offset + Bytes > Function.size()) {
    return EFI_INVALID_PARAMETER;
  }
  if (Write) {
    std::memcpy(Function.data() + Offset, Buffer, Bytes);
  } else {
    std::memcpy(Buffer, Function.data() + Offset, Bytes);
  }
  return EFI_SUCCESS;
}

// Width is in bytes here, unlike in Access, and must be at most 4. The range is not checked, so
// the caller keeps Offset + Width within 4096.
uint32_t ConfigSpaceIo::Read(const PciDeviceRecord *Record, uint16_t Offset, uint8_t Width)
{
  uint32_t Value = 0;
  std::memcpy(&Value, Space[Record->Address & 0xFFFFFF00ULL].data() + Offset, Width);
  return Value;
}

void ConfigSpaceIo::Write(const PciDeviceRecord *Record, uint16_t Offset, uint8_t Width, uint32_t Value)
{
  // This goes straight to the array that Access uses, so a value set here is what the driver code
  // next reads through the protocol.
  std::memcpy(Space[Record->Address & 0xFFFFFF00ULL].data() + Offset, &Value, Width);
}

}  // namespace PciBusTest
