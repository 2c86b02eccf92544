// The host platform's PCI host bridge and root bridges (see PciHostBridge.h).
#include "PciHostBridge.h"

#include "HwBackend.h"

#include <Acpi/AddressSpaceDescriptor.h>

#include <cstring>

namespace Dxe {

namespace {

#pragma pack(push, 1)
// Packed so the end node starts right after the ACPI node: code that walks a device path steps
// from node to node by each node's length, so padding between them would break the walk.
struct RootDevicePath {
  ACPI_HID_DEVICE_PATH Acpi;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

// Both tags are the first byte of an item in a resource list. A list here is a run of QWORD
// descriptors closed by END_TAG and one more byte, which this code writes as 0.
constexpr UINT8 QWORD_DESCRIPTOR = 0x8A;
constexpr UINT8 END_TAG = 0x79;
constexpr UINT8 RES_MEM = 0;
constexpr UINT8 RES_IO = 1;
constexpr UINT8 RES_BUS = 2;
constexpr UINT32 PNP0A03 = 0x0A0341D0;  // EISA id of a PCI root bridge

// Builds the one descriptor form used for buses, submissions, proposals and placements. The
// meaning of Max depends on the caller: the last address of a placed range, or the alignment mask
// of an unplaced window.
EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR MakeDescriptor(UINT8 Type, UINT8 Flags, UINT64 Granularity, UINT64 Min, UINT64 Max, UINT64 Length)
{
  // Zeroing first leaves the fields without a parameter at 0, among them GenFlag, which
  // WriteOutOfRes fills in afterwards.
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D{};
  D.Desc = QWORD_DESCRIPTOR;
  // The length field does not count the tag byte and the two length bytes themselves: a 46-byte
  // descriptor says 43.
  D.Len = sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR) - 3;
  D.ResType = Type;
  D.SpecificFlag = Flags;
  D.AddrSpaceGranularity = Granularity;
  D.AddrRangeMin = Min;
  D.AddrRangeMax = Max;
  D.AddrLen = Length;
  return D;
}

// The plain, Fifo and Fill widths are three groups of four in the same size order, so the low two
// bits give the size. EfiPciWidthFifoUint16 is 5, 5 & 3 is 1, and the result is 2 bytes.
unsigned WidthBytes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width) { return 1u << (Width & 3); }

}  // namespace

// State of one root bridge. Io must stay the first member, because RootOf casts the protocol
// pointer straight back to Root.
struct PciHostBridge::Root {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL Io;  // first: the protocol pointer leads to the root
  PciHostBridge *Owner;
  size_t Index;
  RootBridgeDesc Desc;
  EFI_HANDLE Handle = nullptr;
  RootDevicePath Path{};
  uint64_t Attributes = 0;
  // First bus and count, not first and last; empty until SetBusNumbers accepts a range.
  std::optional<std::pair<uint64_t, uint64_t>> Buses;
  // Last accepted list with its bases still 0. A refused submission leaves it alone, so Allocate
  // works from the last list that fitted.
  std::vector<Resource> Submitted;
  std::vector<std::vector<Resource>> Submissions;
  std::vector<Resource> Proposal;  // the last submission, placed as far as it fits
  std::vector<Resource> Placed;
  // Descriptor bytes rebuilt by Allocate. Configuration hands out a pointer into this vector, so a
  // later allocation phase can invalidate what a caller still holds.
  std::vector<uint8_t> ConfigurationBuffer;
  // Status that Configuration returns while ConfigurationFailures is above 0; each such answer
  // takes one off the count.
  EFI_STATUS ConfigurationFailure = EFI_SUCCESS;
  unsigned ConfigurationFailures = 0;
};

// Fills in the protocol tables and device paths but calls no boot service; handles come into being
// in Install.
PciHostBridge::PciHostBridge(EFI_BOOT_SERVICES *Bs, std::vector<RootBridgeDesc> Roots, ConfigMechanism Mechanism,
                             uint64_t EcamBase)
    : Bs_(Bs), Mechanism_(Mechanism), EcamBase_(EcamBase)
{
  // OwnerOf casts the protocol pointer to ProtocolInstance and reads this field, which is how the
  // static protocol functions find their object.
  Instance_.Owner = this;
  // Filled by position, so the order must follow the members of the protocol structure.
  Protocol_ = {NotifyPhase,   GetNextRootBridge, GetAllocAttributes,   StartBusEnumeration,
               SetBusNumbers, SubmitResources,   GetProposedResources, PreprocessController};
  for (size_t I = 0; I < Roots.size(); I++) {
    // Each root has its own heap allocation, so its address stays the same when Roots_ grows or is
    // moved. Installed interfaces and RootOf depend on that address.
    auto R = std::make_unique<Root>();
    R->Owner = this;
    R->Index = I;
    R->Desc = Roots[I];
    // Also filled by position. The leading null is ParentHandle, which Install sets once the host
    // handle exists.
    R->Io = {nullptr,        PollMem,     PollIo,          {MemRead, MemWrite},
             {IoRead, IoWrite}, {PciRead, PciWrite}, CopyMem, Map,
             Unmap,          AllocateBuffer, FreeBuffer,   Flush,
             GetAttributes,  SetAttributes, Configuration, R->Desc.Segment};
    // The node length is stored as two bytes, low byte first; both node sizes fit in the low byte,
    // so the high byte is 0.
    R->Path.Acpi.Header = {ACPI_DEVICE_PATH, ACPI_DP, {sizeof(ACPI_HID_DEVICE_PATH), 0}};
    R->Path.Acpi.HID = PNP0A03;
    R->Path.Acpi.UID = R->Desc.AcpiUid;
    R->Path.End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {END_DEVICE_PATH_LENGTH, 0}};
    Roots_.push_back(std::move(R));
  }
}

// Defined here because Root is incomplete in the header, and destroying the unique_ptr elements
// needs the full type.
PciHostBridge::~PciHostBridge() = default;

// Publishes the host handle, then one handle per root. The installed interfaces point into this
// object, so it has to stay alive as long as they are in use. The first error ends the work and is
// returned.
EFI_STATUS PciHostBridge::Install()
{
  EFI_STATUS Status = Bs_->InstallProtocolInterface(&HostHandle_, &gEfiPciHostBridgeResourceAllocationProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, &Protocol_);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (auto &R : Roots_) {
    // Set before the root's protocol is installed, so whoever finds the protocol already sees its
    // parent.
    R->Io.ParentHandle = HostHandle_;
    // A null handle asks boot services to create a new one and store it in R->Handle, which
    // FindRoot later compares against. The final nullptr ends the variable argument list.
    Status = Bs_->InstallMultipleProtocolInterfaces(&R->Handle, &gEfiPciRootBridgeIoProtocolGuid, &R->Io,
                                                    &gEfiDevicePathProtocolGuid, &R->Path, nullptr);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// An index out of range throws std::out_of_range, as in the other accessors by index. The handle
// is null until Install has run.
EFI_HANDLE PciHostBridge::RootHandle(size_t Index) const { return Roots_.at(Index)->Handle; }
EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *PciHostBridge::RootBridgeIo(size_t Index) { return &Roots_.at(Index)->Io; }

std::optional<std::pair<uint64_t, uint64_t>> PciHostBridge::BusNumbers(size_t Root) const
{
  return Roots_.at(Root)->Buses;
}
const std::vector<PciHostBridge::Resource> &PciHostBridge::Submitted(size_t Root) const
{
  return Roots_.at(Root)->Submitted;
}
const std::vector<std::vector<PciHostBridge::Resource>> &PciHostBridge::Submissions(size_t Root) const
{
  return Roots_.at(Root)->Submissions;
}
const std::vector<PciHostBridge::Resource> &PciHostBridge::Placed(size_t Root) const { return Roots_.at(Root)->Placed; }

// The next Times calls of Configuration on this root return Status, even before allocation; after
// that it answers normally. A new call replaces what is left of the old count.
void PciHostBridge::FailConfiguration(size_t Root, EFI_STATUS Status, unsigned Times)
{
  Roots_.at(Root)->ConfigurationFailure = Status;
  Roots_.at(Root)->ConfigurationFailures = Times;
}

// Keeps one edit per root, a later one replacing the earlier. It runs inside Allocate, so it must
// be set before the allocation phase, and it runs again at each further one.
void PciHostBridge::TamperPlacement(size_t Root, std::function<void(std::vector<Resource> &)> Edit)
{
  Tamper_[Root] = std::move(Edit);
}

// Lets After configuration calls through, then fails the next Times. With After 2 and Times 1 the
// third call fails and the fourth works. The counters are shared by all roots, and a call with a
// large Count is still one call.
void PciHostBridge::FailPciAccess(EFI_STATUS Status, unsigned After, unsigned Times)
{
  PciFailStatus_ = Status;
  PciFailAfter_ = After;
  PciFailTimes_ = Times;
}

// Maps a caller's handle to its root, or nullptr when it belongs to none; the resource-allocation
// calls turn that into EFI_INVALID_PARAMETER.
PciHostBridge::Root *PciHostBridge::FindRoot(EFI_HANDLE Handle)
{
  for (auto &R : Roots_) {
    if (R->Handle == Handle) {
      return R.get();
    }
  }
  return nullptr;
}

// Valid only for the Io member of a Root, since the cast relies on Io being at offset 0. A copy of
// the protocol structure would not lead back to a root.
PciHostBridge::Root *PciHostBridge::RootOf(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This)
{
  return reinterpret_cast<Root *>(This);
}

// Relies on Protocol being the first member of ProtocolInstance, in the same way as RootOf.
PciHostBridge *PciHostBridge::OwnerOf(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *This)
{
  return reinterpret_cast<ProtocolInstance *>(This)->Owner;
}

// Writes the chosen bases into List. It keeps nothing between calls, so each call starts with
// empty apertures. At the first misfit it stops, and that window and all later ones keep the base
// they came with, which is 0 for submitted lists.
size_t PciHostBridge::Place(const RootBridgeDesc &Desc, std::vector<Resource> &List)
{
  // Address 0 is never handed out: it means "not assigned" to the bus driver.
  uint64_t NextIo = Desc.Io.Base ? Desc.Io.Base : 0x1000;
  uint64_t NextMem32 = Desc.Mem32.Base;
  uint64_t NextMem64 = Desc.Mem64.Base;
  for (size_t I = 0; I < List.size(); I++) {
    Resource &S = List[I];
    bool Io = S.ResType == RES_IO;
    // Memory goes to the 64-bit aperture only when its granularity is 64; any other value uses
    // Mem32. The prefetch flags play no part.
    bool Above4G = !Io && S.Granularity == 64;
    const Window &Aperture = Io ? Desc.Io : (Above4G ? Desc.Mem64 : Desc.Mem32);
    // A reference, so that advancing it at the end of the loop moves the cursor of the chosen
    // aperture only.
    uint64_t &Next = Io ? NextIo : (Above4G ? NextMem64 : NextMem32);
    // Alignment is a mask: 0xFFF means 4 KB and 0 means any address. A mask of all ones wraps to 0
    // here, which the next check refuses.
    uint64_t Align = S.Alignment + 1;
    // An alignment that is not a power of two, or a window that wraps or
    // ends beyond the aperture, does not fit.
    if (Align == 0 || (Align & (Align - 1)) != 0 || Aperture.Limit < Aperture.Base) {
      return I;
    }
    // Starting from 1 makes the rounding below skip address 0 in an aperture that begins there:
    // with 4 KB alignment the first base is 0x1000.
    uint64_t From = Next != 0 ? Next : 1;
    // Rounds up to the alignment. After a 4 KB window at 0xC0000000 the cursor is 0xC0001000, so a
    // 1 MB window lands at 0xC0100000 and the gap is not used again.
    uint64_t Base = (From + Align - 1) & ~(Align - 1);
    // Base < From catches rounding that wrapped. The length is compared with the room left,
    // because Base + Length could overflow: with limit 0xFFFF and base 0xF000 the room is 0x1000,
    // so 0x1000 fits and 0x1001 does not.
    if (Base < From || Base > Aperture.Limit || S.Length > Aperture.Limit - Base + 1) {
      return I;
    }
    S.Base = Base;
    Next = Base + S.Length;
  }
  return List.size();
}

// Places every accepted submission of every root bridge in its apertures.
void PciHostBridge::Allocate()
{
  for (auto &R : Roots_) {
    // Works on a copy, so Submitted keeps showing the list as the bus driver sent it.
    R->Placed = R->Submitted;
    // The result needs no check: SubmitResources stores a list only after Place fitted all of it
    // into the same apertures.
    Place(R->Desc, R->Placed);
    // The edit comes before the descriptors are built, so Placed and Configuration both show it.
    auto Edit = Tamper_.find(R->Index);
    if (Edit != Tamper_.end()) {
      Edit->second(R->Placed);
    }
    R->ConfigurationBuffer.clear();
    for (const Resource &P : R->Placed) {
      // Here the range maximum is the last address of the window, unlike in a submission, where
      // the same field carries the alignment mask.
      EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D = MakeDescriptor(P.ResType, P.SpecificFlags, P.Granularity, P.Base, P.Base + P.Length - 1,
                                         P.Length);
      auto *Bytes = reinterpret_cast<const uint8_t *>(&D);
      R->ConfigurationBuffer.insert(R->ConfigurationBuffer.end(), Bytes, Bytes + sizeof(D));
    }
    R->ConfigurationBuffer.push_back(END_TAG);
    R->ConfigurationBuffer.push_back(0);
  }
  // One flag for the whole host bridge: from now on Configuration answers for every root, with a
  // bare end tag for a root that has no accepted windows.
  Allocated_ = true;
}

// Records the refused window for the board. Without runtime services nothing is written, and the
// refusal itself is unaffected.
void PciHostBridge::WriteOutOfRes(const Resource &Window)
{
  if (Rt_ == nullptr) {
    return;
  }
  // Describes the window as it was submitted, with minimum 0 and the alignment mask as maximum,
  // because it has no address.
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D =
      MakeDescriptor(Window.ResType, Window.SpecificFlags, Window.Granularity, 0, Window.Alignment, Window.Length);
  D.GenFlag = 0x0C;
  // 46 descriptor bytes and 8 hook bytes make the 54-byte record, with no gap between them.
  uint8_t Record[sizeof(D) + sizeof(HookData_)];
  std::memcpy(Record, &D, sizeof(D));
  std::memcpy(Record + sizeof(D), &HookData_, sizeof(HookData_));
  static EFI_GUID Guid = {0xF26DEC72, 0x19CF, 0x4E26, {0xB1, 0xAD, 0x0F, 0x6A, 0xEF, 0x4F, 0x1D, 0x47}};
  // Without the non-volatile attribute the variable lasts for this boot only. Name and GUID are
  // fixed, so a later refusal overwrites the earlier one. The status is ignored because the caller
  // refuses either way.
  Rt_->SetVariable(const_cast<CHAR16 *>(u"QelOutOfRes"), &Guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(Record),
                   Record);
}

EFI_STATUS EFIAPI PciHostBridge::NotifyPhase(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *This,
                                             EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PHASE Phase)
{
  PciHostBridge *Self = OwnerOf(This);
  Self->Log("NotifyPhase " + std::to_string(Phase));
  // Allocation is the one phase with an effect here; the others are logged and answered.
  if (Phase == EfiPciHostBridgeAllocateResources) {
    Self->Allocate();
  }
  // Looked up after the work, so an injected status changes the answer only. It is not counted
  // down and applies each time the phase is notified.
  auto Failure = Self->PhaseFailures_.find(Phase);
  return Failure != Self->PhaseFailures_.end() ? Failure->second : EFI_SUCCESS;
}

// Walks the roots in construction order: a null handle gives the first, a root's handle gives the
// next, and EFI_NOT_FOUND ends the walk with the caller's handle unchanged. These calls are not
// logged.
EFI_STATUS EFIAPI PciHostBridge::GetNextRootBridge(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *This,
                                                   EFI_HANDLE *RootBridgeHandle)
{
  PciHostBridge *Self = OwnerOf(This);
  if (RootBridgeHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (*RootBridgeHandle == nullptr) {
    if (Self->Roots_.empty()) {
      return EFI_NOT_FOUND;
    }
    *RootBridgeHandle = Self->Roots_[0]->Handle;
    return EFI_SUCCESS;
  }
  Root *R = Self->FindRoot(*RootBridgeHandle);
  if (R == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (R->Index + 1 >= Self->Roots_.size()) {
    return EFI_NOT_FOUND;
  }
  *RootBridgeHandle = Self->Roots_[R->Index + 1]->Handle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciHostBridge::GetAllocAttributes(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *This,
                                                    EFI_HANDLE RootBridgeHandle, UINT64 *Attributes)
{
  PciHostBridge *Self = OwnerOf(This);
  Root *R = Self->FindRoot(RootBridgeHandle);
  // Checked before logging, since the log line needs the root's index; calls with an unknown
  // handle therefore leave no trace in Calls.
  if (R == nullptr || Attributes == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Self->Log("GetAllocAttributes " + std::to_string(R->Index));
  *Attributes = R->Desc.AllocAttributes;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciHostBridge::StartBusEnumeration(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *This,
                                                     EFI_HANDLE RootBridgeHandle, VOID **Configuration)
{
  PciHostBridge *Self = OwnerOf(This);
  Root *R = Self->FindRoot(RootBridgeHandle);
  if (R == nullptr || Configuration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Self->Log("StartBusEnumeration " + std::to_string(R->Index));
  // Pool the caller frees.
  VOID *Buffer = nullptr;
  // Room for one bus descriptor plus the two bytes of the end tag.
  EFI_STATUS Status = Self->Bs_->AllocatePool(EfiBootServicesData, sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR) + 2, &Buffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Both limits are inclusive, so buses 0 to 0xFF give 256.
  uint64_t Count = uint64_t{R->Desc.BusLimit} - R->Desc.BusBase + 1;
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D = MakeDescriptor(RES_BUS, 0, 0, R->Desc.BusBase, R->Desc.BusLimit, Count);
  std::memcpy(Buffer, &D, sizeof(D));
  static_cast<uint8_t *>(Buffer)[sizeof(D)] = END_TAG;
  static_cast<uint8_t *>(Buffer)[sizeof(D) + 1] = 0;
  *Configuration = Buffer;
  return EFI_SUCCESS;
}

// Takes back the bus range the bus driver really used. Only the first descriptor in the buffer is
// read.
EFI_STATUS EFIAPI PciHostBridge::SetBusNumbers(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *This,
                                               EFI_HANDLE RootBridgeHandle, VOID *Configuration)
{
  PciHostBridge *Self = OwnerOf(This);
  Root *R = Self->FindRoot(RootBridgeHandle);
  if (R == nullptr || Configuration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D;
  // Copied out because the caller's buffer need not be aligned for the structure.
  std::memcpy(&D, Configuration, sizeof(D));
  // Logged before the range is checked, so a refused range still shows up in Calls.
  Self->Log("SetBusNumbers " + std::to_string(R->Index));
  // The range must lie within the root's buses, and its maximum must agree with start and length:
  // start 0 and length 5 require maximum 4.
  if (D.Desc != QWORD_DESCRIPTOR || D.ResType != RES_BUS || D.AddrRangeMin < R->Desc.BusBase ||
      D.AddrRangeMin + D.AddrLen - 1 > R->Desc.BusLimit || D.AddrRangeMax != D.AddrRangeMin + D.AddrLen - 1) {
    return EFI_INVALID_PARAMETER;
  }
  R->Buses = std::pair<uint64_t, uint64_t>(uint64_t{D.AddrRangeMin}, uint64_t{D.AddrLen});
  return EFI_SUCCESS;
}

// Parses the list, records it, tries it against the apertures and then accepts or refuses it. A
// malformed list returns from the loop before anything is stored, so the earlier submission and
// proposal stay in force.
EFI_STATUS EFIAPI PciHostBridge::SubmitResources(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *This,
                                                 EFI_HANDLE RootBridgeHandle, VOID *Configuration)
{
  PciHostBridge *Self = OwnerOf(This);
  Root *R = Self->FindRoot(RootBridgeHandle);
  if (R == nullptr || Configuration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Self->Log("SubmitResources " + std::to_string(R->Index));
  std::vector<Resource> List;
  const auto *Cursor = static_cast<const uint8_t *>(Configuration);
  while (*Cursor != END_TAG) {
    EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D;
    std::memcpy(&D, Cursor, sizeof(D));
    // Only memory and I/O windows can be submitted; bus ranges go through SetBusNumbers.
    if (D.Desc != QWORD_DESCRIPTOR || (D.ResType != RES_MEM && D.ResType != RES_IO)) {
      return EFI_INVALID_PARAMETER;
    }
    // The range maximum becomes the alignment mask and the base starts at 0, which means not
    // placed. The submitted range minimum is not used.
    List.push_back({D.ResType, D.SpecificFlag, D.AddrSpaceGranularity, 0, D.AddrRangeMax, D.AddrLen});
    Cursor += sizeof(D);
    // Bounds the walk when no end tag turns up: 64 windows are accepted, the 65th is refused.
    if (List.size() > 64) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // Recorded before the verdict, so Submissions also holds the refused lists.
  R->Submissions.push_back(List);
  // Place writes bases into this copy; List keeps base 0 for Submitted and for the refusal record.
  R->Proposal = List;
  size_t Misfit = Place(R->Desc, R->Proposal);
  bool Injected = Self->RefuseSubmissions_ != 0;
  if (Injected || Misfit != List.size()) {
    // An injected refusal is used up even when the list would not have fitted anyway.
    if (Injected) {
      Self->RefuseSubmissions_--;
    }
    Self->Refusals_++;
    // An injected refusal names the first window (or an empty memory one).
    Resource Named = Misfit != List.size() ? List[Misfit] : (List.empty() ? Resource{} : List.front());
    Self->WriteOutOfRes(Named);
    return EFI_OUT_OF_RESOURCES;
  }
  // Reached only when every window fits; an empty list counts as fitting and clears the earlier
  // windows.
  R->Submitted = std::move(List);
  return EFI_SUCCESS;
}

// Lets a bus driver see after a refusal which windows would get an address. The answer is a fresh
// pool buffer; before any submission it holds just the end tag.
EFI_STATUS EFIAPI PciHostBridge::GetProposedResources(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *This,
                                                      EFI_HANDLE RootBridgeHandle, VOID **Configuration)
{
  PciHostBridge *Self = OwnerOf(This);
  Root *R = Self->FindRoot(RootBridgeHandle);
  if (R == nullptr || Configuration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Self->Log("GetProposedResources " + std::to_string(R->Index));
  // The last submission with the bases it would get; a window that does
  // not fit is proposed with base 0 and length 0.
  std::vector<uint8_t> Bytes;
  for (const Resource &P : R->Proposal) {
    // Place does not hand out base 0, so 0 marks a window it did not reach. Windows after the
    // first misfit are therefore proposed as empty too, even if they would fit by themselves.
    bool Fits = P.Base != 0;
    EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D = MakeDescriptor(P.ResType, P.SpecificFlags, P.Granularity, P.Base,
                                                         Fits ? P.Base + P.Length - 1 : 0, Fits ? P.Length : 0);
    auto *At = reinterpret_cast<const uint8_t *>(&D);
    Bytes.insert(Bytes.end(), At, At + sizeof(D));
  }
  Bytes.push_back(END_TAG);
  Bytes.push_back(0);
  VOID *Buffer = nullptr;
  EFI_STATUS Status = Self->Bs_->AllocatePool(EfiBootServicesData, Bytes.size(), &Buffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  std::memcpy(Buffer, Bytes.data(), Bytes.size());
  *Configuration = Buffer;
  return EFI_SUCCESS;
}

// Has no effect but the log line, for example "PreprocessController 0 00:1f.3 0" for root 0, bus
// 0, device 1Fh, function 3, phase 0.
EFI_STATUS EFIAPI PciHostBridge::PreprocessController(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *This,
                                                      EFI_HANDLE RootBridgeHandle,
                                                      EFI_PCI_CONFIGURATION_ADDRESS PciAddress,
                                                      EFI_PCI_CONTROLLER_RESOURCE_ALLOCATION_PHASE Phase)
{
  PciHostBridge *Self = OwnerOf(This);
  Root *R = Self->FindRoot(RootBridgeHandle);
  if (R == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  char Text[64];
  std::snprintf(Text, sizeof(Text), "PreprocessController %zu %02x:%02x.%x %d", R->Index, PciAddress.Bus,
                PciAddress.Device, PciAddress.Function, static_cast<int>(Phase));
  Self->Log(Text);
  return EFI_SUCCESS;
}

// Performs one configuration read of at most a dword; Access splits qwords before calling it.
uint64_t PciHostBridge::ConfigRead(uint64_t Address, unsigned Bytes)
{
  Machine::PlatformBackend *Backend = Machine::GetPlatformBackend();
  uint64_t Bus = (Address >> 24) & 0xFF, Dev = (Address >> 16) & 0x1F, Fn = (Address >> 8) & 7;
  // A nonzero upper half of the address holds the extended register and replaces the low byte.
  // 0x0000010001020000 means bus 1, device 2, function 0, register 0x100, which by ECAM is offset
  // 0x110100.
  uint64_t Reg = (Address >> 32) != 0 ? (Address >> 32) & 0xFFF : Address & 0xFF;
  // Counts single cycles, with or without a backend, so a qword access adds two.
  ConfigAccesses_++;
  if (Backend == nullptr) {
    return ~uint64_t{0};
  }
  if (Mechanism_ == ConfigMechanism::Ecam) {
    return Backend->MmioRead(EcamBase_ + (Bus << 20 | Dev << 15 | Fn << 12 | Reg), static_cast<uint8_t>(Bytes));
  }
  // The port mechanism has only eight register bits. Extended registers read as all ones cut to
  // the access size: 2 bytes give 0xFFFF.
  if (Reg >= 0x100) {
    return ~uint64_t{0} >> (64 - 8 * Bytes);
  }
  // The address port must be written first, because it selects the dword that the data port then
  // reaches. Register 0x0E selects 0x0C here and is read at port 0xCFE.
  Backend->IoWrite(0xCF8, 4, static_cast<uint32_t>(0x80000000 | Bus << 16 | Dev << 11 | Fn << 8 | (Reg & 0xFC)));
  return Backend->IoRead(static_cast<uint16_t>(0xCFC + (Reg & 3)), static_cast<uint8_t>(Bytes));
}

// Decodes the address just as ConfigRead does, so a change to one must be made in the other. Where
// a read would give all ones, the write is dropped, though still counted.
void PciHostBridge::ConfigWrite(uint64_t Address, unsigned Bytes, uint64_t Value)
{
  Machine::PlatformBackend *Backend = Machine::GetPlatformBackend();
  uint64_t Bus = (Address >> 24) & 0xFF, Dev = (Address >> 16) & 0x1F, Fn = (Address >> 8) & 7;
  uint64_t Reg = (Address >> 32) != 0 ? (Address >> 32) & 0xFFF : Address & 0xFF;
  ConfigAccesses_++;
  if (Backend == nullptr) {
    return;
  }
  if (Mechanism_ == ConfigMechanism::Ecam) {
    Backend->MmioWrite(EcamBase_ + (Bus << 20 | Dev << 15 | Fn << 12 | Reg), static_cast<uint8_t>(Bytes), Value);
    return;
  }
  if (Reg >= 0x100) {
    return;
  }
  Backend->IoWrite(0xCF8, 4, static_cast<uint32_t>(0x80000000 | Bus << 16 | Dev << 11 | Fn << 8 | (Reg & 0xFC)));
  Backend->IoWrite(static_cast<uint16_t>(0xCFC + (Reg & 3)), static_cast<uint8_t>(Bytes), static_cast<uint32_t>(Value));
}

// Every access form: Space 'M' memory, 'I' I/O, 'P' configuration.  Fifo
// widths keep the address, fill widths keep the buffer element.
EFI_STATUS PciHostBridge::Access(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, char Space, bool Write,
                                 EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                                 VOID *Buffer)
{
  // This is checked before RootOf, which would otherwise lead to a read through a null pointer.
  if (This == nullptr || Buffer == nullptr || Width < 0 || Width >= EfiPciWidthMaximum) {
    return EFI_INVALID_PARAMETER;
  }
  Root *R = RootOf(This);
  PciHostBridge *Self = R->Owner;
  unsigned Bytes = WidthBytes(Width);
  if (Space == 'P') {
    // Compares the element size only, so refusing EfiPciWidthUint16 also refuses the Fifo and Fill
    // forms of 16 bits.
    if (Self->RefusedWidths_.count(Width & 3) != 0) {
      return EFI_INVALID_PARAMETER;
    }
    // A root answers only for its own bus range, taken from its description and not from what
    // SetBusNumbers stored.
    uint64_t Bus = (Address >> 24) & 0xFF;
    if (Bus < R->Desc.BusBase || Bus > R->Desc.BusLimit) {
      return EFI_INVALID_PARAMETER;
    }
    // Comes after the width and bus checks, so calls refused there do not use up the countdown.
    if (Self->PciFailTimes_ != 0) {
      if (Self->PciFailAfter_ == 0) {
        Self->PciFailTimes_--;
        return Self->PciFailStatus_;
      }
      Self->PciFailAfter_--;
    }
  }
  // The last byte must stay within the 64 KB port space: a word at 0xFFFE ends at 0x10000 and
  // passes, two words do not. A count of 0 is checked as one element.
  if (Space == 'I' && Address + uint64_t{Bytes} * (Count ? Count : 1) > 0x10000) {
    return EFI_INVALID_PARAMETER;
  }
  Machine::PlatformBackend *Backend = Machine::GetPlatformBackend();
  // Plain widths are 0 to 3, Fifo 4 to 7 and Fill 8 to 11. Width 5 keeps the address and moves
  // through the buffer; width 9 moves the address and repeats one element; plain widths move both.
  bool AdvanceAddress = Width < EfiPciWidthFifoUint8 || Width >= EfiPciWidthFillUint8;
  bool AdvanceBuffer = Width < EfiPciWidthFillUint8;
  auto *Data = static_cast<uint8_t *>(Buffer);
  for (UINTN I = 0; I < Count; I++) {
    uint64_t At = AdvanceAddress ? Address + uint64_t{I} * Bytes : Address;
    if (Space == 'P' && AdvanceAddress) {
      // Configuration addresses advance in the register byte (or the
      // extended register).
      At = (Address >> 32) != 0 ? Address + ((uint64_t{I} * Bytes) << 32) : Address + uint64_t{I} * Bytes;
    }
    uint8_t *Element = AdvanceBuffer ? Data + I * Bytes : Data;
    // Does one cycle of PartBytes in the chosen space. Value starts at 0, so a narrow write
    // carries no stray high bytes. Without a backend, writes vanish and reads give all ones.
    auto Part = [&](uint64_t PartAt, unsigned PartBytes, uint8_t *Into) {
      uint64_t Value = 0;
      if (Write) {
        std::memcpy(&Value, Into, PartBytes);
        if (Space == 'P') {
          Self->ConfigWrite(PartAt, PartBytes, Value);
        } else if (Space == 'M') {
          if (Backend) Backend->MmioWrite(PartAt, static_cast<uint8_t>(PartBytes), Value);
        } else if (Backend) {
          Backend->IoWrite(static_cast<uint16_t>(PartAt), static_cast<uint8_t>(PartBytes), static_cast<uint32_t>(Value));
        }
      } else {
        if (Space == 'P') {
          Value = Self->ConfigRead(PartAt, PartBytes);
        } else if (Space == 'M') {
          Value = Backend ? Backend->MmioRead(PartAt, static_cast<uint8_t>(PartBytes)) : ~uint64_t{0};
        } else {
          Value = Backend ? Backend->IoRead(static_cast<uint16_t>(PartAt), static_cast<uint8_t>(PartBytes))
                          : ~uint64_t{0};
        }
        std::memcpy(Into, &Value, PartBytes);
      }
    };
    // Configuration space and I/O ports take at most dwords: a qword is two.
    if (Bytes == 8 && Space != 'M') {
      Part(At, 4, Element);
      // The second dword is 4 registers on. For an extended address that step belongs in the upper
      // half, so register 0x100 is followed by 0x104.
      uint64_t Next = (Space == 'P' && (At >> 32) != 0) ? At + (uint64_t{4} << 32) : At + 4;
      Part(Next, 4, Element + 4);
    } else {
      Part(At, Bytes, Element);
    }
  }
  return EFI_SUCCESS;
}

// This and the five functions after it are the entries of the protocol table; they differ only in
// the space and direction they pass to Access.
EFI_STATUS EFIAPI PciHostBridge::MemRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                         EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                                         VOID *Buffer)
{
  return Access(This, 'M', false, Width, Address, Count, Buffer);
}
EFI_STATUS EFIAPI PciHostBridge::MemWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                          EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                                          VOID *Buffer)
{
  return Access(This, 'M', true, Width, Address, Count, Buffer);
}
EFI_STATUS EFIAPI PciHostBridge::IoRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                        EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                                        VOID *Buffer)
{
  return Access(This, 'I', false, Width, Address, Count, Buffer);
}
EFI_STATUS EFIAPI PciHostBridge::IoWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                         EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                                         VOID *Buffer)
{
  return Access(This, 'I', true, Width, Address, Count, Buffer);
}
EFI_STATUS EFIAPI PciHostBridge::PciRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                         EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                                         VOID *Buffer)
{
  return Access(This, 'P', false, Width, Address, Count, Buffer);
}
EFI_STATUS EFIAPI PciHostBridge::PciWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                          EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                                          VOID *Buffer)
{
  return Access(This, 'P', true, Width, Address, Count, Buffer);
}

// Polls until (value & Mask) == Value; Delay is in 100 ns units, and the
// wait is bounded by it (one read per microsecond of the virtual clock).
static EFI_STATUS Poll(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, bool Memory, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                       UINT64 Address, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64 *Result, EFI_BOOT_SERVICES *Bs)
{
  // Fifo and Fill widths are refused, since a poll reads a single element.
  if (Result == nullptr || Width > EfiPciWidthUint64) {
    return EFI_INVALID_PARAMETER;
  }
  // The first read comes before any waiting, so a delay of 0 still tests once. With a delay of 25
  // it reads at 0, 10, 20 and 30 and then times out. Result is cleared before each read because a
  // narrow read fills only its low bytes.
  for (uint64_t Waited = 0;; Waited += 10) {
    *Result = 0;
    // Goes through the protocol's own table, so the checks in Access apply; an error there ends
    // the poll at once.
    EFI_STATUS Status = Memory ? This->Mem.Read(This, Width, Address, 1, Result)
                               : This->Io.Read(This, Width, Address, 1, Result);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if ((*Result & Mask) == Value) {
      return EFI_SUCCESS;
    }
    // On a timeout Result still holds the last value read.
    if (Waited >= Delay) {
      return EFI_TIMEOUT;
    }
    // One microsecond is ten units of 100 ns, which is why Waited grows by 10.
    Bs->Stall(1);
  }
}

EFI_STATUS EFIAPI PciHostBridge::PollMem(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                         EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINT64 Mask,
                                         UINT64 Value, UINT64 Delay, UINT64 *Result)
{
  return Poll(This, true, Width, Address, Mask, Value, Delay, Result, RootOf(This)->Owner->Bs_);
}
EFI_STATUS EFIAPI PciHostBridge::PollIo(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                        EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINT64 Mask,
                                        UINT64 Value, UINT64 Delay, UINT64 *Result)
{
  return Poll(This, false, Width, Address, Mask, Value, Delay, Result, RootOf(This)->Owner->Bs_);
}

// Copies element by element through the protocol's own memory calls. A failure stops the copy, and
// the elements already written stay written.
EFI_STATUS EFIAPI PciHostBridge::CopyMem(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                         EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 DestAddress,
                                         UINT64 SrcAddress, UINTN Count)
{
  if (Width > EfiPciWidthUint64) {
    return EFI_INVALID_PARAMETER;
  }
  unsigned Bytes = WidthBytes(Width);
  // Overlapping ranges copy from the end when the destination is above.
  bool Backward = DestAddress > SrcAddress && DestAddress < SrcAddress + uint64_t{Count} * Bytes;
  for (UINTN I = 0; I < Count; I++) {
    UINTN K = Backward ? Count - 1 - I : I;
    uint64_t Value = 0;
    EFI_STATUS Status = This->Mem.Read(This, Width, SrcAddress + uint64_t{K} * Bytes, 1, &Value);
    if (!EFI_ERROR(Status)) {
      Status = This->Mem.Write(This, Width, DestAddress + uint64_t{K} * Bytes, 1, &Value);
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// Simulated RAM is identity-mapped and every device reaches all of it.
EFI_STATUS EFIAPI PciHostBridge::Map(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                     EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION Operation, VOID *HostAddress,
                                     UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress, VOID **Mapping)
{
  // NumberOfBytes is left as it is, which tells the caller that the whole range was mapped.
  if (HostAddress == nullptr || NumberOfBytes == nullptr || DeviceAddress == nullptr || Mapping == nullptr ||
      Operation >= EfiPciOperationMaximum) {
    return EFI_INVALID_PARAMETER;
  }
  *DeviceAddress = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(HostAddress);
  *Mapping = HostAddress;
  return EFI_SUCCESS;
}
// Map allocates nothing, so there is nothing to release.
EFI_STATUS EFIAPI PciHostBridge::Unmap(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, VOID *) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI PciHostBridge::AllocateBuffer(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type,
                                                EFI_MEMORY_TYPE MemoryType, UINTN Pages, VOID **HostAddress,
                                                UINT64 Attributes)
{
  // Only the boot-services and runtime-services data types are accepted; Type and Attributes have
  // no influence on the result.
  if (HostAddress == nullptr || (MemoryType != EfiBootServicesData && MemoryType != EfiRuntimeServicesData)) {
    return EFI_INVALID_PARAMETER;
  }
  // Common buffers stay below 4 GB, where every device can reach them.
  EFI_PHYSICAL_ADDRESS Address = 0xFFFFFFFF;
  // Address goes in as the highest address allowed and comes back as the start of the pages.
  // HostAddress is written only on success.
  EFI_STATUS Status = RootOf(This)->Owner->Bs_->AllocatePages(AllocateMaxAddress, MemoryType, Pages, &Address);
  if (!EFI_ERROR(Status)) {
    *HostAddress = reinterpret_cast<VOID *>(Address);
  }
  return Status;
}
EFI_STATUS EFIAPI PciHostBridge::FreeBuffer(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, UINTN Pages, VOID *HostAddress)
{
  return RootOf(This)->Owner->Bs_->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(HostAddress), Pages);
}
// Access passes each write straight to the backend, so no writes are held back here.
EFI_STATUS EFIAPI PciHostBridge::Flush(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI PciHostBridge::GetAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, UINT64 *Supports,
                                               UINT64 *Attributes)
{
  // Either pointer may be null when the caller wants just the other value, but not both.
  if (Supports == nullptr && Attributes == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Root *R = RootOf(This);
  if (Supports != nullptr) {
    *Supports = R->Desc.Supports;
  }
  if (Attributes != nullptr) {
    *Attributes = R->Attributes;
  }
  return EFI_SUCCESS;
}

// One unsupported bit refuses the whole request and leaves the old attributes. Otherwise the new
// value replaces the old one instead of adding to it. ResourceBase and ResourceLength are neither
// read nor written.
EFI_STATUS EFIAPI PciHostBridge::SetAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, UINT64 Attributes,
                                               UINT64 *ResourceBase, UINT64 *ResourceLength)
{
  Root *R = RootOf(This);
  if ((Attributes & ~R->Desc.Supports) != 0) {
    return EFI_UNSUPPORTED;
  }
  R->Attributes = Attributes;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciHostBridge::Configuration(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, VOID **Resources)
{
  if (Resources == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Root *R = RootOf(This);
  R->Owner->Log("Configuration " + std::to_string(R->Index));
  // Checked before Allocated_, so an injected failure is returned and used up even before the
  // allocation phase.
  if (R->ConfigurationFailures != 0) {
    R->ConfigurationFailures--;
    return R->ConfigurationFailure;
  }
  // Until NotifyPhase has run the allocation there is no list to give. Afterwards the caller gets
  // a pointer into the root's own buffer, which it must not free, unlike the pool copy from
  // GetProposedResources.
  if (!R->Owner->Allocated_) {
    return EFI_NOT_AVAILABLE_YET;
  }
  *Resources = R->ConfigurationBuffer.data();
  return EFI_SUCCESS;
}

}  // namespace Dxe
