/*
 * Models a PCI function as bytes of configuration space with two parallel mask arrays, one for
 * read-write and one for write-1-to-clear bits. BuildHeader fills all three from the description,
 * at construction and again on every reset. Config accesses obey the masks and run the link and
 * reset logic around them, while Peek and Poke go straight to the bytes. Memory and I/O accesses
 * are decoded against the current BAR and command registers, then served by a handler, the ROM
 * image or pages allocated on first write. Link state depends on the clock and is worked out when
 * it is asked for.
 */
#include "Pci/PciFunction.h"

#include <stdexcept>

#include "Pci/PciCapabilities.h"
#include "VirtualClock.h"

namespace Machine {

using namespace Pci;

namespace {

bool IsPowerOfTwo(uint64_t Value) { return Value != 0 && (Value & (Value - 1)) == 0; }

// Natural alignment is required, so a 2-byte access at offset 3 is refused and no access crosses a
// dword.
bool ValidAccess(uint16_t Offset, uint8_t Width)
{
  return (Width == 1 || Width == 2 || Width == 4) && (Offset % Width) == 0 && Offset + Width <= PciFunction::ConfigSize;
}

// The limits keep at least one writable address bit: 2 GiB leaves mask 80000000h in a 32-bit BAR,
// while 4 GiB would leave none and the BAR could not be placed.
void CheckBar(const std::string &Name, int Index, const PciBarDesc &Bar)
{
  auto fail = [&](const char *Why) {
    throw std::invalid_argument(Name + ": BAR " + std::to_string(Index) + ": " + Why);
  };
  switch (Bar.Kind) {
    case PciBarKind::None:
      return;
    case PciBarKind::Io:
      if (!IsPowerOfTwo(Bar.Size) || Bar.Size < 4 || Bar.Size > 256) fail("I/O size must be a power of two from 4 to 256");
      if (Bar.Prefetchable) fail("an I/O BAR is not prefetchable");
      return;
    case PciBarKind::Memory32:
      if (!IsPowerOfTwo(Bar.Size) || Bar.Size < 16 || Bar.Size > 0x80000000ULL)
        fail("32-bit memory size must be a power of two from 16 bytes to 2 GiB");
      return;
    case PciBarKind::Memory64:
      if (!IsPowerOfTwo(Bar.Size) || Bar.Size < 16) fail("64-bit memory size must be a power of two of at least 16");
      return;
  }
}

}  // namespace

PciFunction::PciFunction(std::string Name, const PciFunctionDesc &Desc, const VirtualClock *Clock)
    : BusDevice(std::move(Name)), Desc_(Desc), Clock_(Clock)
{
  BuildHeader();
}

// Everything is zeroed first because BuildHeader writes only the registers it needs and would
// leave old values in the rest. BAR contents are lost too; handlers, the write hook and the
// training time are kept.
void PciFunction::Reset()
{
  Data_.fill(0);
  Rw_.fill(0);
  W1c_.fill(0);
  BarPages_.clear();
  Link_ = PcieLinkState{};
  LinkWasDisabled_ = false;
  BuildHeader();
}

// Without a clock the time stands at 0, so link training of nonzero length does not run out by
// itself.
uint64_t PciFunction::Now() const { return Clock_ ? Clock_->Now() : 0; }

// Assembles little-endian, so bytes 34h 12h give 1234h; bytes past the end of the space count as
// 0. Nothing is counted or refreshed, so link status may be older than what ConfigRead returns.
uint32_t PciFunction::Peek(uint16_t Offset, uint8_t Width) const
{
  uint32_t Value = 0;
  for (uint8_t Index = 0; Index < Width && Offset + Index < ConfigSize; Index++) {
    Value |= uint32_t{Data_[Offset + Index]} << (8 * Index);
  }
  return Value;
}

// Ignores the masks, which is how read-only fields get their values.
void PciFunction::Poke(uint16_t Offset, uint8_t Width, uint32_t Value)
{
  for (uint8_t Index = 0; Index < Width && Offset + Index < ConfigSize; Index++) {
    Data_[Offset + Index] = static_cast<uint8_t>(Value >> (8 * Index));
  }
}

// Replaces the masks of these bytes and does not add to them, so the last call for a byte wins. A
// bit in neither mask is read-only.
void PciFunction::SetMasks(uint16_t Offset, uint8_t Width, uint32_t RwMask, uint32_t W1cMask)
{
  for (uint8_t Index = 0; Index < Width && Offset + Index < ConfigSize; Index++) {
    Rw_[Offset + Index] = static_cast<uint8_t>(RwMask >> (8 * Index));
    W1c_[Offset + Index] = static_cast<uint8_t>(W1cMask >> (8 * Index));
  }
}

uint32_t PciFunction::RwMask(uint16_t Offset, uint8_t Width) const
{
  uint32_t Value = 0;
  for (uint8_t Index = 0; Index < Width && Offset + Index < ConfigSize; Index++) {
    Value |= uint32_t{Rw_[Offset + Index]} << (8 * Index);
  }
  return Value;
}

uint32_t PciFunction::W1cMask(uint16_t Offset, uint8_t Width) const
{
  uint32_t Value = 0;
  for (uint8_t Index = 0; Index < Width && Offset + Index < ConfigSize; Index++) {
    Value |= uint32_t{W1c_[Offset + Index]} << (8 * Index);
  }
  return Value;
}

uint32_t PciFunction::ConfigRead(uint16_t Offset, uint8_t Width)
{
  Counts.ConfigReads++;
  // Refused reads return all ones, as if no device had answered, and are still counted.
  if (!ValidAccess(Offset, Width)) {
    return static_cast<uint32_t>(AllOnes(Width));
  }
  BeforeConfigRead(Offset, Width);
  return Peek(Offset, Width);
}

void PciFunction::ConfigWrite(uint16_t Offset, uint8_t Width, uint32_t Value)
{
  Counts.ConfigWrites++;
  if (!ValidAccess(Offset, Width)) {
    return;
  }
  for (uint8_t Index = 0; Index < Width; Index++) {
    uint16_t At = Offset + Index;
    uint8_t Byte = static_cast<uint8_t>(Value >> (8 * Index));
    // Bits outside the read-write mask keep their value, then written ones clear W1C bits. With
    // 85h stored, read-write mask 03h and W1C mask 80h, writing 82h gives 86h and then 06h.
    uint8_t Stored = static_cast<uint8_t>((Data_[At] & ~Rw_[At]) | (Byte & Rw_[At]));
    Data_[At] = static_cast<uint8_t>(Stored & ~(Byte & W1c_[At]));
  }
  // Runs before the hook, so the hook sees the registers after a reset or the start of a retrain.
  // The hook gets the value as written, not as stored.
  AfterConfigWrite(Offset, Width, Value);
  if (WriteHook_) {
    WriteHook_(*this, Offset, Width, Value);
  }
}

void PciFunction::BuildHeader()
{
  // All descriptions are checked before the first register is written.
  for (int Index = 0; Index < BarCount(); Index++) {
    CheckBar(Name(), Index, Desc_.Bars[Index]);
    if (Desc_.Bars[Index].Kind == PciBarKind::Memory64 && Index + 1 >= BarCount()) {
      throw std::invalid_argument(Name() + ": BAR " + std::to_string(Index) + ": a 64-bit BAR needs the next slot");
    }
  }
  if (Desc_.RomSize != 0 && (!IsPowerOfTwo(Desc_.RomSize) || Desc_.RomSize < 2048)) {
    throw std::invalid_argument(Name() + ": ROM size must be a power of two of at least 2 KiB");
  }
  // A smaller image is fine, as the rest of the ROM reads FFh; with no ROM BAR the image must be
  // empty.
  if (Desc_.RomImage.size() > Desc_.RomSize) {
    throw std::invalid_argument(Name() + ": ROM image larger than the ROM BAR");
  }

  Poke(PCI_VENDOR_ID, 2, Desc_.VendorId);
  Poke(PCI_DEVICE_ID, 2, Desc_.DeviceId);
  // Command: I/O, memory, bus master, parity, SERR, INTx disable.
  SetMasks(PCI_COMMAND, 2, 0x0547, 0);
  SetMasks(PCI_STATUS, 2, 0, PCI_STATUS_ERROR_BITS);
  Poke(PCI_REVISION_ID, 1, Desc_.RevisionId);
  // The 24-bit class code is split over three bytes, lowest first: 010802h stores 02h as
  // programming interface, 08h as subclass and 01h as base class.
  Poke(PCI_CLASS_PROG, 1, Desc_.ClassCode & 0xFF);
  Poke(PCI_CLASS_PROG + 1, 2, (Desc_.ClassCode >> 8) & 0xFFFF);
  SetMasks(PCI_CACHE_LINE_SIZE, 2, 0xFFFF, 0);
  uint8_t HeaderType = Desc_.Bridge ? PCI_HEADER_TYPE_BRIDGE : PCI_HEADER_TYPE_NORMAL;
  Poke(PCI_HEADER_TYPE, 1, HeaderType | (Desc_.MultiFunction ? PCI_HEADER_TYPE_MULTI_FUNCTION : 0));
  for (int Index = 0; Index < BarCount(); Index++) {
    if (Index > 0 && Desc_.Bars[Index - 1].Kind == PciBarKind::Memory64) {
      continue;  // upper half, defined with the lower one
    }
    DefinePciBar(*this, static_cast<uint16_t>(PCI_BASE_ADDRESS_0 + 4 * Index), Desc_.Bars[Index]);
  }
  SetMasks(PCI_INTERRUPT_LINE, 1, 0xFF, 0);
  Poke(PCI_INTERRUPT_PIN, 1, Desc_.InterruptPin);

  if (Desc_.Bridge) {
    SetMasks(PCI_PRIMARY_BUS, 4, 0xFFFFFFFF, 0);
    // I/O base and limit: bits 7:4 programmable, 1 in bits 3:0 = 32-bit I/O.
    Poke(PCI_IO_BASE, 2, 0x0101);
    SetMasks(PCI_IO_BASE, 2, 0xF0F0, 0);
    SetMasks(PCI_SEC_STATUS, 2, 0, PCI_STATUS_ERROR_BITS);
    // Covers base and limit in one go. The low four bits of each are fixed, so the window moves in
    // steps of 1 MiB.
    SetMasks(PCI_MEMORY_BASE, 4, 0xFFF0FFF0, 0);
    // Prefetchable window: 1 in bits 3:0 = 64-bit addressing.
    Poke(PCI_PREF_MEMORY_BASE, 4, 0x00010001);
    SetMasks(PCI_PREF_MEMORY_BASE, 4, 0xFFF0FFF0, 0);
    SetMasks(PCI_PREF_BASE_UPPER32, 4, 0xFFFFFFFF, 0);
    SetMasks(PCI_PREF_LIMIT_UPPER32, 4, 0xFFFFFFFF, 0);
    SetMasks(PCI_IO_BASE_UPPER16, 4, 0xFFFFFFFF, 0);
    if (Desc_.RomSize) DefineRom(PCI_ROM_ADDRESS1);
    // Bridge control bits 0-9 and 11 programmable; discard timer status (10) is W1C.
    SetMasks(PCI_BRIDGE_CONTROL, 2, 0x0BFF, 0x0400);
  } else {
    Poke(PCI_SUBSYSTEM_VENDOR_ID, 2, Desc_.SubsystemVendorId);
    Poke(PCI_SUBSYSTEM_ID, 2, Desc_.SubsystemId);
    if (Desc_.RomSize) DefineRom(PCI_ROM_ADDRESS);
  }

  // The offset and port type are kept because the link and reset logic needs them on config
  // accesses; an offset of 0 turns that logic off.
  CapabilityLayout Layout = BuildCapabilities(*this, Desc_.Capabilities);
  PcieCap_ = Layout.PciExpress;
  PortType_ = Layout.PortType;
  if (PcieCap_) {
    uint32_t LinkCap = Peek(PcieCap_ + PCI_EXP_LNKCAP, 4);
    uint8_t MaxSpeed = LinkCap & 0xF;
    uint8_t MaxWidth = (LinkCap >> 4) & 0x3F;
    Link_.PartnerPresent = Desc_.LinkUp;
    // A speed or width of 0, or one above the port's maximum, falls back to the maximum: with
    // maximum 3, a requested 1 stays 1 and a requested 4 becomes 3.
    Link_.Speed = (Desc_.LinkSpeed && Desc_.LinkSpeed <= MaxSpeed) ? Desc_.LinkSpeed : MaxSpeed;
    Link_.Width = (Desc_.LinkWidth && Desc_.LinkWidth <= MaxWidth) ? Desc_.LinkWidth : MaxWidth;
  }
}

void PciFunction::DefineRom(uint16_t Offset)
{
  // The enable bit shares the register with the address: a 64 KiB ROM gets the mask FFFF0001h.
  SetMasks(Offset, 4, (static_cast<uint32_t>(~(Desc_.RomSize - 1)) & 0xFFFFF800) | PCI_ROM_ADDRESS_ENABLE, 0);
}

// Reads the registers on each call, so a reprogrammed BAR takes effect at once. The type bits are
// masked off, and an unused or out-of-range index gives 0.
uint64_t PciFunction::BarBase(int Index) const
{
  if (Index < 0 || Index >= BarCount()) return 0;
  const PciBarDesc &Bar = Desc_.Bars[Index];
  uint16_t Offset = static_cast<uint16_t>(PCI_BASE_ADDRESS_0 + 4 * Index);
  switch (Bar.Kind) {
    case PciBarKind::None:
      return 0;
    case PciBarKind::Io:
      return Peek(Offset, 4) & ~0x3ULL;
    case PciBarKind::Memory32:
      return Peek(Offset, 4) & ~0xFULL;
    case PciBarKind::Memory64:
      return (Peek(Offset, 4) & ~0xFULL) | (uint64_t{Peek(Offset + 4, 4)} << 32);
  }
  return 0;
}

uint64_t PciFunction::RomBase() const
{
  // Bridges keep the ROM register at another offset than normal functions.
  return Desc_.RomSize ? (Peek(IsBridge() ? PCI_ROM_ADDRESS1 : PCI_ROM_ADDRESS, 4) & 0xFFFFF800) : 0;
}

bool PciFunction::RomEnabled() const
{
  return Desc_.RomSize && (Peek(IsBridge() ? PCI_ROM_ADDRESS1 : PCI_ROM_ADDRESS, 4) & PCI_ROM_ADDRESS_ENABLE);
}

bool PciFunction::ClaimsIn(uint64_t Address, bool Io, int *Bar, uint64_t *Offset) const
{
  uint16_t Enable = Io ? PCI_COMMAND_IO : PCI_COMMAND_MEMORY;
  // With the command bit off nothing is claimed, whatever the BARs hold.
  if ((Command() & Enable) == 0) {
    return false;
  }
  // The lowest matching index wins, and the BARs come before the ROM. Bar and Offset are written
  // only on a match.
  for (int Index = 0; Index < BarCount(); Index++) {
    const PciBarDesc &Desc = Desc_.Bars[Index];
    if (Desc.Kind == PciBarKind::None || (Desc.Kind == PciBarKind::Io) != Io) continue;
    // A BAR left at 0 is taken as unassigned: address 0 belongs to RAM.
    uint64_t Base = BarBase(Index);
    // Comparing the difference avoids Base + Size, which could wrap for a BAR at the top of the
    // address space; the test before it keeps the subtraction from going negative.
    if (Base != 0 && Address >= Base && Address - Base < Desc.Size) {
      *Bar = Index;
      *Offset = Address - Base;
      return true;
    }
  }
  // The ROM decodes only while both the ROM enable bit and memory space are on.
  if (!Io && RomEnabled()) {
    uint64_t Base = RomBase();
    if (Base != 0 && Address >= Base && Address - Base < Desc_.RomSize) {
      *Bar = RomBar;
      *Offset = Address - Base;
      return true;
    }
  }
  return false;
}

bool PciFunction::ClaimsMemory(uint64_t Address, int *Bar, uint64_t *Offset) const
{
  return ClaimsIn(Address, false, Bar, Offset);
}

bool PciFunction::ClaimsIo(uint64_t Address, int *Bar, uint64_t *Offset) const
{
  return ClaimsIn(Address, true, Bar, Offset);
}

void PciFunction::SetBarHandler(int Bar, BarHandler Handler)
{
  // Other indexes are ignored without an error, so the ROM cannot be given a handler this way.
  if (Bar >= 0 && Bar < 6) BarHandlers_[Bar] = std::move(Handler);
}

// Bar must come from a successful decode: it indexes the handler array without a check once the
// ROM is ruled out.
uint64_t PciFunction::BarStorageRead(int Bar, uint64_t Offset, uint8_t Width)
{
  if (Bar == RomBar) {
    uint64_t Value = 0;
    for (uint8_t Index = 0; Index < Width; Index++) {
      uint64_t At = Offset + Index;
      // Past the image the ROM reads as erased flash.
      uint8_t Byte = At < Desc_.RomImage.size() ? Desc_.RomImage[At] : 0xFF;
      Value |= uint64_t{Byte} << (8 * Index);
    }
    return Value;
  }
  if (BarHandlers_[Bar].Read) {
    return BarHandlers_[Bar].Read(Offset, Width);
  }
  uint64_t Value = 0;
  for (uint8_t Index = 0; Index < Width; Index++) {
    uint64_t At = Offset + Index;
    // The key has the BAR in its top byte and the page number below: BAR 2, offset 1234h is page
    // 1, byte 234h. Looking up each byte lets an access cross a page, and a page never written
    // reads 0 without being allocated.
    auto It = BarPages_.find((uint64_t{static_cast<uint8_t>(Bar)} << 56) | (At >> 12));
    uint8_t Byte = It == BarPages_.end() ? 0 : (*It->second)[At & 0xFFF];
    Value |= uint64_t{Byte} << (8 * Index);
  }
  return Value;
}

void PciFunction::BarStorageWrite(int Bar, uint64_t Offset, uint8_t Width, uint64_t Value)
{
  if (Bar == RomBar) {
    return;  // read-only
  }
  // Read and write handlers are looked up separately: a BAR with only a write handler still reads
  // from the pages.
  if (BarHandlers_[Bar].Write) {
    BarHandlers_[Bar].Write(Offset, Width, Value);
    return;
  }
  for (uint8_t Index = 0; Index < Width; Index++) {
    uint64_t At = Offset + Index;
    auto &Page = BarPages_[(uint64_t{static_cast<uint8_t>(Bar)} << 56) | (At >> 12)];
    // The new page starts zeroed, so bytes around the written ones still read 0.
    if (!Page) Page = std::make_unique<std::array<uint8_t, 4096>>();
    (*Page)[At & 0xFFF] = static_cast<uint8_t>(Value >> (8 * Index));
  }
}

uint64_t PciFunction::DecodedRead(bool Io, uint64_t Address, uint8_t Width)
{
  int Bar;
  uint64_t Offset;
  // An unclaimed read gives all ones. Bar and Offset have no value until the decode succeeds, so
  // they are used only after it.
  if (!ClaimsIn(Address, Io, &Bar, &Offset)) return AllOnes(Width);
  return BarStorageRead(Bar, Offset, Width);
}

void PciFunction::DecodedWrite(bool Io, uint64_t Address, uint8_t Width, uint64_t Value)
{
  int Bar;
  uint64_t Offset;
  if (ClaimsIn(Address, Io, &Bar, &Offset)) BarStorageWrite(Bar, Offset, Width, Value);
}

// The plain pair serves memory space and the Io pair I/O space; the flag selects both the command
// bit and the kind of BAR.
uint64_t PciFunction::Read(uint64_t Address, uint8_t Width) { return DecodedRead(false, Address, Width); }
void PciFunction::Write(uint64_t Address, uint8_t Width, uint64_t Value) { DecodedWrite(false, Address, Width, Value); }
uint64_t PciFunction::ReadIo(uint64_t Address, uint8_t Width) { return DecodedRead(true, Address, Width); }
void PciFunction::WriteIo(uint64_t Address, uint8_t Width, uint64_t Value) { DecodedWrite(true, Address, Width, Value); }

// Walks the list in the registers as software would, not the description. The two low pointer bits
// are ignored, and the step limit ends a list that loops.
uint16_t PciFunction::FindCapability(uint8_t Id) const
{
  if ((Peek(PCI_STATUS, 2) & PCI_STATUS_CAP_LIST) == 0) return 0;
  uint8_t Offset = static_cast<uint8_t>(Peek(PCI_CAPABILITY_LIST, 1) & 0xFC);
  // 48 is the most capabilities that fit in the 192 bytes after the header.
  for (int Guard = 0; Offset != 0 && Guard < 48; Guard++) {
    if (Peek(Offset, 1) == Id) return Offset;
    Offset = static_cast<uint8_t>(Peek(Offset + 1, 1) & 0xFC);
  }
  return 0;
}

uint16_t PciFunction::FindExtendedCapability(uint16_t Id) const
{
  uint16_t Offset = PCI_EXT_CAP_START;
  // 960 is the number of dwords between 100h and 1000h, which bounds a looping list. A next offset
  // of 0 falls below the start and ends the walk.
  for (int Guard = 0; Offset >= PCI_EXT_CAP_START && Guard < 960; Guard++) {
    uint32_t Header = Peek(Offset, 4);
    if (Header == 0) return 0;
    if ((Header & 0xFFFF) == Id) return Offset;
    Offset = static_cast<uint16_t>((Header >> 20) & 0xFFC);
  }
  return 0;
}

bool PciFunction::IsDownstreamPort() const
{
  return PcieCap_ != 0 && (PortType_ == PciePortType::RootPort || PortType_ == PciePortType::DownstreamPort);
}

bool PciFunction::LinkActive() const
{
  // A function without a PCI Express capability has no link to lose and counts as active.
  if (!PcieCap_) return true;
  bool Disabled = (Peek(PcieCap_ + PCI_EXP_LNKCTL, 2) & PCI_EXP_LNKCTL_LD) != 0;
  return Link_.PartnerPresent && !Disabled && Now() >= Link_.TrainingUntil;
}

void PciFunction::StartLinkTraining(uint64_t Nanoseconds)
{
  // A second call during training moves the end to the new time. The pending mark waits for
  // RefreshLinkStatus to report it once training is over.
  Link_.TrainingUntil = Now() + Nanoseconds;
  Link_.BandwidthChangePending = true;
}

// Training ends by the clock alone, with no event, so the status has to be worked out anew before
// it is read.
void PciFunction::RefreshLinkStatus()
{
  uint16_t At = PcieCap_ + PCI_EXP_LNKSTA;
  uint16_t Status = static_cast<uint16_t>(Peek(At, 2));
  bool Disabled = (Peek(PcieCap_ + PCI_EXP_LNKCTL, 2) & PCI_EXP_LNKCTL_LD) != 0;
  bool Training = Now() < Link_.TrainingUntil;
  if (!Training && Link_.BandwidthChangePending && Link_.PartnerPresent && !Disabled) {
    // A retrain that finished reports a bandwidth-management event.
    Link_.BandwidthChangePending = false;
    Status |= PCI_EXP_LNKSTA_LBMS;
  }
  // Keeps only the slot-clock bit and the two bandwidth events that wait for software; speed,
  // width and training bits are stale and set again below.
  Status &= PCI_EXP_LNKSTA_SLC | PCI_EXP_LNKSTA_LBMS | PCI_EXP_LNKSTA_LABS;
  bool Up = Link_.PartnerPresent && !Disabled;
  // Speed 3 and width 8 give 83h. They show during training too, while the data-link-active bit
  // waits for its end.
  if (Up) Status |= Link_.Speed | (Link_.Width << 4);
  if (Training && !Disabled) Status |= PCI_EXP_LNKSTA_LT;
  if (Up && !Training) Status |= PCI_EXP_LNKSTA_DLLLA;
  Poke(At, 2, Status);

  if (Peek(PcieCap_ + PCI_EXP_FLAGS, 2) & PCI_EXP_FLAGS_SLOT) {
    uint16_t Slot = static_cast<uint16_t>(Peek(PcieCap_ + PCI_EXP_SLTSTA, 2));
    Slot = static_cast<uint16_t>(Link_.PartnerPresent ? (Slot | PCI_EXP_SLTSTA_PDS) : (Slot & ~PCI_EXP_SLTSTA_PDS));
    Poke(PcieCap_ + PCI_EXP_SLTSTA, 2, Slot);
  }
}

void PciFunction::BeforeConfigRead(uint16_t Offset, uint8_t Width)
{
  // Overlap with the range from Link Status to the end of Slot Status. A dword read at Link
  // Control counts as well, since its upper half is Link Status.
  if (PcieCap_ && Offset < PcieCap_ + PCI_EXP_SLTSTA + 2 && Offset + Width > PcieCap_ + PCI_EXP_LNKSTA) {
    RefreshLinkStatus();
  }
}

void PciFunction::AfterConfigWrite(uint16_t Offset, uint8_t Width, uint32_t Value)
{
  if (!PcieCap_) return;
  uint16_t DeviceControl = PcieCap_ + PCI_EXP_DEVCTL;
  // The reset bit is bit 15, so only writes that reach the upper byte matter. On bridges that bit
  // has another meaning and stays as written.
  if (!IsBridge() && Offset <= DeviceControl + 1 && Offset + Width > DeviceControl + 1 &&
      (Peek(DeviceControl, 2) & PCI_EXP_DEVCTL_BCR_FLR)) {
    // Initiate Function Level Reset: the function starts over; the bit
    // itself reads 0 afterwards.
    Reset();
    return;
  }
  // Link Disable and Retrain Link sit in the low byte of Link Control.
  uint16_t Control = PcieCap_ + PCI_EXP_LNKCTL;
  if (Offset > Control || Offset + Width <= Control) return;
  uint16_t Stored = static_cast<uint16_t>(Peek(Control, 2));
  // Disable comes before Retrain when both are written: it cancels a running training and its
  // pending event.
  if (Stored & PCI_EXP_LNKCTL_LD) {
    Link_.TrainingUntil = 0;
    Link_.BandwidthChangePending = false;
    LinkWasDisabled_ = true;
  } else if (LinkWasDisabled_) {
    // Clearing Link Disable brings the link back up through training.
    LinkWasDisabled_ = false;
    // Runs once for each time the link was disabled; a Retrain bit in the same write starts no
    // second training.
    StartLinkTraining(TrainingTime_);
  } else if (Stored & PCI_EXP_LNKCTL_RL) {
    StartLinkTraining(TrainingTime_);
  }
  // Retrain Link always reads 0.
  Poke(Control, 2, Stored & ~PCI_EXP_LNKCTL_RL);
}

}  // namespace Machine
