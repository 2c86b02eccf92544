/*
 * Builds the surroundings of a legacy USB driver: one page allocation carved into global data,
 * pool, queue and controller records, plus small protocol objects that log the calls they receive.
 * The USB support routine reaches its object through the static Active_, which the constructor
 * sets last. The other routines start from the protocol pointer they are given, because each
 * Instance places the protocol first and an Owner pointer behind it. The installed interfaces lie
 * inside these objects, so an object must outlive the use of its protocol. Hand-off callbacks wait
 * in a list until Fire runs them.
 */
#include "UsbStandIns.h"

#include <Protocol/DevicePath.h>

#include <cstring>
#include <stdexcept>

namespace Board {

namespace {

// Rounds up to a multiple of To, which must be a power of two for the mask to work: 65 to 64 gives
// 128 & ~63 = 128, and 64 stays 64.
constexpr uint64_t Align(uint64_t Value, uint64_t To) { return (Value + To - 1) & ~(To - 1); }

// ACPI root bridge, PCI device/function, end.
struct ControllerPath {
  uint8_t Acpi[12];
  uint8_t Pci[6];
  uint8_t End[4];
};
// Byte arrays leave no padding, so 12 + 6 + 4 = 22. A reader steps from node to node by the stored
// lengths, so a gap would break the path.
static_assert(sizeof(ControllerPath) == 22);

ControllerPath MakePath(uint16_t PciLocation)
{
  ControllerPath P{};
  // 0x0A03 in the upper half and the compressed PNP vendor code in the lower half form PNP0A03,
  // the id of a PCI root bridge.
  const uint32_t Hid = PNP_EISA_ID_CONST | (0x0A03u << 16);
  P.Acpi[0] = ACPI_DEVICE_PATH;
  P.Acpi[1] = ACPI_DP;
  // Only the low length byte is written; the high byte, and the bridge's unique id in bytes 8-11,
  // stay zero from the initializer.
  P.Acpi[2] = 12;
  std::memcpy(&P.Acpi[4], &Hid, 4);
  P.Pci[0] = HARDWARE_DEVICE_PATH;
  P.Pci[1] = HW_PCI_DP;
  P.Pci[2] = 6;
  // A location of 0x00EA gives function 2 and device 29, since 0xEA is 29 * 8 + 2. The bus in the
  // upper byte is not part of the path.
  P.Pci[4] = PciLocation & 7;          // function
  P.Pci[5] = (PciLocation >> 3) & 31;  // device
  P.End[0] = END_DEVICE_PATH_TYPE;
  P.End[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  P.End[2] = 4;
  return P;
}

}  // namespace

UsbSupportStandIn *UsbSupportStandIn::Active_ = nullptr;

// Works out the offsets first, then allocates, clears and fills. If the allocation fails, the
// throw comes before Active_ is changed, so an earlier instance stays reachable.
UsbSupportStandIn::UsbSupportStandIn(EFI_BOOT_SERVICES *BootServices, const UsbStandInOptions &Options)
    : Bs_(BootServices)
{
  const size_t Count = Options.Controllers.size();
  // Layout of the one allocation.
  const uint64_t DataAt = 0;
  const uint64_t PoolAt = Align(sizeof(UsbGlobalData), EFI_PAGE_SIZE);
  // 1,024 units of 32 bytes take 32,768 bytes, eight whole pages, so the bitmap behind the pool
  // also starts on a page boundary.
  const uint64_t BitmapAt = PoolAt + uint64_t{PoolUnits} * 32;
  const uint64_t QueueAt = Align(BitmapAt + PoolUnits / 8, 64);
  // Each queue slot is an 8-byte pointer; the default 16 slots take 128 bytes.
  const uint64_t ListAt = Align(QueueAt + uint64_t{Options.NewDeviceQueueSize} * 8, 64);
  const uint64_t RecordsAt = Align(ListAt + Count * 8, 64);
  const uint64_t PathsAt = Align(RecordsAt + Count * sizeof(HcRecord), 64);
  const uint64_t SkipAt = Align(PathsAt + Count * sizeof(ControllerPath), 64);
  // The one extra entry leaves room for the end marker, even when the skip list is empty. Scratch
  // then starts on a page of its own.
  const uint64_t ScratchAt = Align(SkipAt + (Options.SkipList.size() + 1) * sizeof(SkipListEntry), EFI_PAGE_SIZE);
  const uint64_t Bytes = ScratchAt + ScratchBytes;
  Pages_ = Align(Bytes, EFI_PAGE_SIZE) / EFI_PAGE_SIZE;

  // AllocateMaxAddress reads this as the highest address allowed and overwrites it with the start
  // of the pages it chose.
  EFI_PHYSICAL_ADDRESS Address = 0xFFFFFFFF;
  if (Bs_->AllocatePages(AllocateMaxAddress, EfiRuntimeServicesData, Pages_, &Address) != EFI_SUCCESS) {
    throw std::runtime_error("no pages below 4 GB for the USB data");
  }
  Base_ = Address;
  auto *Raw = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(Base_));
  // Later steps depend on this clearing: the skip table's end marker, the empty queue and the
  // fields not assigned below are all zero because of it.
  std::memset(Raw, 0, Pages_ * EFI_PAGE_SIZE);

  Data_ = reinterpret_cast<UsbGlobalData *>(Raw + DataAt);
  Data_->Flags = Options.Flags;
  Data_->TransferTimeout = Options.TransferTimeout;
  Data_->UseBuiltInSinks = Options.UseBuiltInSinks;
  Data_->StopXhciAtHandOff = Options.StopXhciAtHandOff;
  Data_->StopEhciAtHandOff = Options.StopEhciAtHandOff;
  Data_->StopOhciAtHandOff = Options.StopOhciAtHandOff;
  // Bit 0 stays clear because USB keeps address 0 for a device that has not been given one yet.
  Data_->FreeAddresses = ~uint64_t{1};  // addresses 1-63 free
  Data_->MassStorageSupport = 1;
  // Equal read and write positions mean an empty ring, and an end pointer at the start of HeldKeys
  // means that no key is held.
  Data_->ScanRingWrite = Data_->ScanRingRead = Data_->ScanRing;
  Data_->MouseRingWrite = Data_->MouseRingRead = Data_->MouseRing;
  Data_->HeldKeysEnd = Data_->HeldKeys;

  Data_->PoolBase = Raw + PoolAt;
  Data_->PoolBitmap = reinterpret_cast<UINT32 *>(Raw + BitmapAt);
  Data_->PoolBitmapBytes = PoolUnits / 8;
  Data_->PoolBlockCount = PoolBlocks;
  // Sets one bit for each of the 1,024 units, 128 bytes in all, replacing the zeros from the
  // general clearing.
  std::memset(Raw + BitmapAt, 0xFF, PoolUnits / 8);

  Data_->NewDeviceQueue = reinterpret_cast<UsbDeviceRecord **>(Raw + QueueAt);
  Data_->NewDeviceQueueSize = Options.NewDeviceQueueSize;

  auto **List = reinterpret_cast<HcRecord **>(Raw + ListAt);
  for (size_t Index = 0; Index < Count; Index++) {
    const UsbControllerDesc &Desc = Options.Controllers[Index];
    auto *Hc = reinterpret_cast<HcRecord *>(Raw + RecordsAt + Index * sizeof(HcRecord));
    // Numbers start at 1 while the list starts at 0, so List[0] holds controller number 1.
    Hc->Number = static_cast<UINT8>(Index + 1);
    Hc->Type = Desc.Type;
    Hc->PortCount = Desc.PortCount;
    Hc->PciLocation = Desc.PciLocation;
    Hc->Flags = Desc.Flags;
    auto *Path = reinterpret_cast<ControllerPath *>(Raw + PathsAt + Index * sizeof(ControllerPath));
    *Path = MakePath(Desc.PciLocation);
    Hc->DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
    List[Index] = Hc;
    // The same pointers are kept here so that Controller() can look them up with a bounds check.
    Records_.push_back(Hc);
  }
  Data_->Controllers = List;
  Data_->ControllerCount = static_cast<UINT8>(Count);

  // Without entries SkipTable stays null from the clearing.
  if (!Options.SkipList.empty()) {
    auto *Skip = reinterpret_cast<SkipListEntry *>(Raw + SkipAt);
    std::memcpy(Skip, Options.SkipList.data(), Options.SkipList.size() * sizeof(SkipListEntry));
    Data_->SkipTable = Skip;  // the zeroed entry after them ends the table
  }
  Scratch_ = Raw + ScratchAt;

  Protocol_.GlobalData = Data_;
  Protocol_.GetReservedMemoryRange = GetReservedMemoryRange;
  Active_ = this;
}

UsbSupportStandIn::~UsbSupportStandIn()
{
  // Clears the pointer only if it is still this object's; destroying an older instance leaves a
  // newer one active.
  if (Active_ == this) {
    Active_ = nullptr;
  }
}

EFI_STATUS UsbSupportStandIn::Install()
{
  return Bs_->InstallProtocolInterface(&Handle_, &gUsbSupportProtocolGuid, EFI_NATIVE_INTERFACE, &Protocol_);
}

// The limit is the last byte, not one past it: a base of 0x7F000000 and a size of 0x10000 give
// 0x7F00FFFF. Null pointers get the same status as having no live instance.
EFI_STATUS EFIAPI UsbSupportStandIn::GetReservedMemoryRange(UINT64 *Base, UINT64 *Limit)
{
  if (Active_ == nullptr || Base == nullptr || Limit == nullptr) {
    return EFI_NOT_READY;
  }
  *Base = Active_->Base_;
  *Limit = Active_->Base_ + Active_->Size() - 1;
  return EFI_SUCCESS;
}

// ---- 8042 trap control ----

KbcTrapControlStandIn *KbcTrapControlStandIn::Of(KbcTrapControlProtocol *This)
{
  return reinterpret_cast<Instance *>(This)->Owner;
}

EFI_STATUS KbcTrapControlStandIn::Install(EFI_SMM_SYSTEM_TABLE2 *Smst)
{
  // Starts null so that the protocol gets a new handle; the handle value is not kept afterwards.
  EFI_HANDLE Handle = nullptr;
  return Smst->SmmInstallProtocolInterface(&Handle, &gKbcTrapControlProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &Protocol_.Protocol);
}

EFI_STATUS EFIAPI KbcTrapControlStandIn::Enable(KbcTrapControlProtocol *This)
{
  auto *Self = Of(This);
  // Counts calls, not changes: enabling twice in a row adds 2.
  Self->Enables++;
  Self->Enabled = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI KbcTrapControlStandIn::Disable(KbcTrapControlProtocol *This)
{
  auto *Self = Of(This);
  Self->Disables++;
  Self->Enabled = false;
  return EFI_SUCCESS;
}

UINT8 EFIAPI KbcTrapControlStandIn::Query(KbcTrapControlProtocol *This)
{
  auto *Self = Of(This);
  Self->Queries++;
  return Self->Enabled ? KBC_TRAP_ENABLED : 0;
}

// ---- Keyboard and mouse sinks ----

KeyboardSinkStandIn *KeyboardSinkStandIn::Of(KbcKeyboardSinkProtocol *This)
{
  return reinterpret_cast<Instance *>(This)->Owner;
}

EFI_STATUS KeyboardSinkStandIn::Install(EFI_SMM_SYSTEM_TABLE2 *Smst)
{
  EFI_HANDLE Handle = nullptr;
  return Smst->SmmInstallProtocolInterface(&Handle, &gKbcKeyboardSinkProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &Protocol_.Protocol);
}

EFI_STATUS EFIAPI KeyboardSinkStandIn::SendBytes(KbcKeyboardSinkProtocol *This, const UINT8 *Bytes, UINTN Count)
{
  auto *Self = Of(This);
  // Appends, so the bytes of successive calls form one stream with no mark between calls.
  Self->Bytes.insert(Self->Bytes.end(), Bytes, Bytes + Count);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI KeyboardSinkStandIn::Query(KbcKeyboardSinkProtocol *This, UINT32 *Translates)
{
  if (Translates == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Translates = Of(This)->Translates;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI KeyboardSinkStandIn::Other(KbcKeyboardSinkProtocol *This) { return EFI_SUCCESS; }

EFI_STATUS MouseSinkStandIn::Install(EFI_SMM_SYSTEM_TABLE2 *Smst)
{
  EFI_HANDLE Handle = nullptr;
  return Smst->SmmInstallProtocolInterface(&Handle, &gKbcMouseSinkProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &Protocol_.Protocol);
}

EFI_STATUS EFIAPI MouseSinkStandIn::SendPacket(KbcMouseSinkProtocol *This, const UINT8 *Packet)
{
  auto *Self = reinterpret_cast<Instance *>(This)->Owner;
  // Copies exactly three bytes, the standard PS/2 mouse packet, so the caller may reuse its
  // buffer. Each packet stays a separate entry.
  Self->Packets.emplace_back(Packet, Packet + 3);
  return EFI_SUCCESS;
}

// ---- Hand-off ----

EFI_STATUS HandOffNotifyStandIn::Install(EFI_SMM_SYSTEM_TABLE2 *Smst)
{
  EFI_HANDLE Handle = nullptr;
  return Smst->SmmInstallProtocolInterface(&Handle, &gHandOffNotifyProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &Protocol_.Protocol);
}

EFI_STATUS EFIAPI HandOffNotifyStandIn::Register(HandOffNotifyProtocol *This, HAND_OFF_CALLBACK Callback,
                                                 VOID *Context)
{
  // Refused here because Fire calls each stored routine without a null test.
  if (Callback == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Self = reinterpret_cast<Instance *>(This)->Owner;
  Self->Callbacks_.emplace_back(Callback, Context);
  return EFI_SUCCESS;
}

void HandOffNotifyStandIn::Fire()
{
  // The hand-off happens once.
  if (Fired_) {
    return;
  }
  // Set before the loop, so a callback that calls Fire again returns at once. Callbacks run in the
  // order they were registered; one registered after the firing is stored but not called.
  Fired_ = true;
  for (auto &[Callback, Context] : Callbacks_) {
    Callback(Context);
  }
}

}  // namespace Board
