/*
 * Routes port, memory-mapped, legacy-memory and PCI configuration accesses to the device model,
 * memory or PCI function that answers them. The constructor builds the fixed chipset devices and
 * claims their ranges; a Super I/O chip and one LPC bridge can be added later. Most accesses run
 * under one recursive platform lock held by an Access object, while devices that declare
 * themselves unserialised are called without it. Side effects that devices hand to Defer wait in a
 * per-thread queue until the outermost access has released the lock.
 */
#include "SimulatedPlatform.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "PhysicalMemory.h"
#include "VirtualClock.h"

namespace Machine {

namespace {
// Counts the Access objects alive on this thread. It is per thread because the lock is recursive:
// a device model may start another access while one is in progress.
thread_local int tAccessDepth = 0;
thread_local std::vector<std::function<void()>> tDeferred;

bool ValidIoWidth(uint8_t Width) { return Width == 1 || Width == 2 || Width == 4; }
bool ValidMmioWidth(uint8_t Width) { return Width == 1 || Width == 2 || Width == 4 || Width == 8; }

std::string Hex(uint64_t Value)
{
  // Room for "0x", 16 digits and the terminator, 19 characters at most.
  char Text[24];
  snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}
}  // namespace

// Holds the platform lock for one access; deferred side effects run once
// the outermost access on this thread has let go of it.
class SimulatedPlatform::Access {
 public:
  explicit Access(SimulatedPlatform &Platform) : Platform_(Platform)
  {
    Platform_.Lock_.lock();
    // Changed only while the lock is held, so a depth above zero means this thread owns the lock.
    tAccessDepth++;
  }
  ~Access()
  {
    std::vector<std::function<void()>> Run;
    // A nested access, say depth 2 going to 1, leaves the queue alone because the lock is still
    // held further out. The queue is moved to a local first, so a side effect that makes accesses
    // of its own starts with an empty one.
    if (--tAccessDepth == 0) Run.swap(tDeferred);
    Platform_.Lock_.unlock();
    // Runs in the order of deferral and without this access's lock, so a side effect that waits
    // for another processor does not block that processor's accesses.
    for (auto &Fn : Run) Fn();
  }

 private:
  SimulatedPlatform &Platform_;
};

SimulatedPlatform::SimulatedPlatform(VirtualClock &Clock, PhysicalMemory &Memory, const PlatformOptions &Options)
    : Clock_(Clock), Memory_(Memory), Options_(Options), Pci_(&Clock), Csr_(&Clock)
{
  Csr_.SetSocketCount(Options.Sockets);
  // Captures this, so the devices that keep a copy must not outlive the platform.
  auto Deferrer = [this](std::function<void()> Fn) { Defer(std::move(Fn)); };

  Ecam_ = &Adopt(std::make_unique<PciEcam>(Pci_, 0, Options.EcamBase, Options.EcamBusCount));
  MapMmio(Ecam_->Base(), Ecam_->Size(), *Ecam_);

  ConfigPorts_ = &Adopt(std::make_unique<PciConfigPorts>(Pci_));
  // Only one port is claimed here. The standard address port is 0xCF8, which leaves 0xCF9 free for
  // the reset port below.
  MapIo(PciConfigPorts::AddressPort, 1, *ConfigPorts_);
  MapIo(PciConfigPorts::DataPort, 4, *ConfigPorts_);

  Reset_ = &Adopt(std::make_unique<ResetPort>(Clock));
  Reset_->Defer = Deferrer;
  MapIo(0xCF9, 1, *Reset_);

  Com1_ = &Adopt(std::make_unique<Uart16550>("com1", Options.Com1Base));
  MapIo(Options.Com1Base, 8, *Com1_);

  Pm_ = &Adopt(std::make_unique<AcpiPmBlock>(Clock));
  Pm_->Defer = Deferrer;
  Register(*Pm_);  // mapped by the LPC bridge's decode

  // Takes the Pm_ pointer, so the PM block has to be built first.
  Debug_ = &Adopt(std::make_unique<DebugPort>(Pm_));
  MapIo(0x402, 1, *Debug_);

  Rtc_ = &Adopt(std::make_unique<Rtc>(Clock, Options.WallClockBase));
  MapIo(0x70, 6, *Rtc_);

  Port61_ = &Adopt(std::make_unique<Port61>(Clock));
  MapIo(0x61, 1, *Port61_);

  Apm_ = &Adopt(std::make_unique<ApmPorts>());
  Apm_->Defer = Deferrer;
  MapIo(ApmPorts::Control, 2, *Apm_);

  Pic_ = &Adopt(std::make_unique<Pic8259Pair>());
  MapIo(0x20, 2, *Pic_);
  MapIo(0xA0, 2, *Pic_);

  Kbc_ = &Adopt(std::make_unique<Kbc8042>());
  // Reads Pic_ when the interrupt is raised, not when the callback is set.
  Kbc_->RaiseIrq = [this](uint8_t Irq) { Pic_->Request(Irq); };
  MapIo(Kbc8042::DataPort, 1, *Kbc_);
  MapIo(Kbc8042::CommandPort, 1, *Kbc_);
}

SimulatedPlatform::~SimulatedPlatform()
{
  // Leave no dangling backend behind.
  if (GetPlatformBackend() == this) SetPlatformBackend(nullptr);
}

void SimulatedPlatform::Register(BusDevice &Device)
{
  // A device with several ranges, such as the PIC pair, is registered once per mapping; without
  // this check AllCounts would list it repeatedly.
  for (BusDevice *Known : Devices_) {
    if (Known == &Device) return;
  }
  Devices_.push_back(&Device);
}

void SimulatedPlatform::MapIo(uint16_t Base, uint32_t Length, BusDevice &Device)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  // The sum is taken in 32 bits so that a range ending at the top is judged correctly: 0xFFF8 + 8
  // is 0x10000 and passes, 0xFFF9 + 8 does not.
  if (uint32_t{Base} + Length > 0x10000 || !Io_.Map(Base, Length, &Device)) {
    throw std::invalid_argument(Device.Name() + ": I/O range " + Hex(Base) + "+" + Hex(Length) + " is taken or invalid");
  }
  Register(Device);
}

void SimulatedPlatform::MapMmio(uint64_t Base, uint64_t Length, BusDevice &Device)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  if (!Mmio_.Map(Base, Length, &Device)) {
    throw std::invalid_argument(Device.Name() + ": MMIO range " + Hex(Base) + "+" + Hex(Length) + " is taken or invalid");
  }
  Register(Device);
}

SuperIo &SimulatedPlatform::AddSuperIo(const SuperIoDesc &Desc)
{
  SuperIo &Chip = Adopt(std::make_unique<SuperIo>(Desc));
  MapIo(Desc.Port, 2, Chip);
  SuperIo_.push_back(&Chip);
  return Chip;
}

LpcBridge &SimulatedPlatform::AddLpcBridge(PciBusSegment &Bus, uint8_t Device, uint8_t Function,
                                           const std::string &Name, const PciFunctionDesc &Desc)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  // Checked before the model is built, so a refused second bridge leaves the bus and the first
  // bridge unchanged.
  if (Lpc_ != nullptr) throw std::invalid_argument(Name + ": the platform has one LPC bridge already");
  auto Model = std::make_unique<LpcBridge>(Name, Desc, &Clock_, Io_, *Pm_);
  // The bus takes ownership; Lpc_ only points at the bridge. The bridge gets Io_ and the PM block
  // because its decode maps that block's ports.
  Lpc_ = static_cast<LpcBridge *>(Bus.Add(Device, Function, std::move(Model)));
  return *Lpc_;
}

uint32_t SimulatedPlatform::IoRead(uint16_t Port, uint8_t Width)
{
  if (!ValidIoWidth(Width)) return 0xFFFFFFFF;
  Access Scope(*this);
  // Fixed devices win over PCI I/O ranges. A read that nobody claims returns all ones for its
  // width, 0xFF for one byte.
  if (BusDevice *Device = Io_.Find(Port)) {
    Device->Counts.Reads++;
    return static_cast<uint32_t>(Device->Read(Port, Width) & AllOnes(Width));
  }
  if (PciFunction *Function = Pci_.DecodeIo(Port)) {
    Function->Counts.Reads++;
    return static_cast<uint32_t>(Function->ReadIo(Port, Width) & AllOnes(Width));
  }
  return static_cast<uint32_t>(AllOnes(Width));
}

void SimulatedPlatform::IoWrite(uint16_t Port, uint8_t Width, uint32_t Value)
{
  if (!ValidIoWidth(Width)) return;
  Access Scope(*this);
  // Drops bits beyond the access width, so a one-byte write of 0x1234 reaches the device as 0x34.
  Value &= static_cast<uint32_t>(AllOnes(Width));
  if (BusDevice *Device = Io_.Find(Port)) {
    Device->Counts.Writes++;
    Device->Write(Port, Width, Value);
    return;
  }
  if (PciFunction *Function = Pci_.DecodeIo(Port)) {
    Function->Counts.Writes++;
    Function->WriteIo(Port, Width, Value);
  }
}

// Returns the device at Address if it does without the platform lock, otherwise null, and then the
// caller takes the serialised path. The access is counted here because the counters still need the
// lock, which is released before the device is called.
BusDevice *SimulatedPlatform::FindUnserialised(uint64_t Address, bool Write)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  BusDevice *Device = Mmio_.Find(Address);
  if (Device == nullptr || Device->Serialised()) return nullptr;
  (Write ? Device->Counts.Writes : Device->Counts.Reads)++;
  return Device;
}

uint64_t SimulatedPlatform::MmioRead(uint64_t Address, uint8_t Width)
{
  if (!ValidMmioWidth(Width)) return ~0ULL;
  // No Access exists on this path, so the depth is not raised, and a side effect deferred by such
  // a device outside any other access runs at once.
  if (BusDevice *Device = FindUnserialised(Address, false)) {
    return Device->Read(Address, Width) & AllOnes(Width);
  }
  Access Scope(*this);
  if (BusDevice *Device = Mmio_.Find(Address)) {
    Device->Counts.Reads++;
    return Device->Read(Address, Width) & AllOnes(Width);
  }
  // Order of precedence: mapped devices, memory, the legacy range, then PCI memory ranges.
  if (Memory_.Contains(Address, Width)) {
    uint64_t Value = 0;
    // The simulated address is used directly as a host pointer, so Contains has to hold for the
    // full width first.
    memcpy(&Value, reinterpret_cast<const void *>(Address), Width);
    return Value;
  }
  if (Address + Width <= PhysicalMemory::LegacyLimit) {
    uint64_t Value = 0;
    Memory_.ReadLegacy(static_cast<uint32_t>(Address), &Value, Width);
    return Value;
  }
  if (PciFunction *Function = Pci_.DecodeMemory(Address)) {
    Function->Counts.Reads++;
    return Function->Read(Address, Width) & AllOnes(Width);
  }
  return AllOnes(Width);
}

void SimulatedPlatform::MmioWrite(uint64_t Address, uint8_t Width, uint64_t Value)
{
  if (!ValidMmioWidth(Width)) return;
  Value &= AllOnes(Width);
  if (BusDevice *Device = FindUnserialised(Address, true)) {
    Device->Write(Address, Width, Value);
    return;
  }
  Access Scope(*this);
  if (BusDevice *Device = Mmio_.Find(Address)) {
    Device->Counts.Writes++;
    Device->Write(Address, Width, Value);
    return;
  }
  if (Memory_.Contains(Address, Width)) {
    // Plain memory has no entry in the counters; only devices and PCI functions are counted.
    memcpy(reinterpret_cast<void *>(Address), &Value, Width);
    return;
  }
  if (Address + Width <= PhysicalMemory::LegacyLimit) {
    Memory_.WriteLegacy(static_cast<uint32_t>(Address), &Value, Width);
    return;
  }
  if (PciFunction *Function = Pci_.DecodeMemory(Address)) {
    Function->Counts.Writes++;
    Function->Write(Address, Width, Value);
  }
}

void SimulatedPlatform::LegacyRead(uint32_t Address, void *Buffer, uint32_t Length)
{
  Access Scope(*this);
  Memory_.ReadLegacy(Address, Buffer, Length);
}

void SimulatedPlatform::LegacyWrite(uint32_t Address, const void *Buffer, uint32_t Length)
{
  Access Scope(*this);
  Memory_.WriteLegacy(Address, Buffer, Length);
}

uint32_t SimulatedPlatform::PciRead(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t Register, uint8_t Width)
{
  // Enters through Access, not a bare lock guard, so side effects deferred during configuration
  // accesses also wait for the lock to be released.
  Access Scope(*this);
  return Pci_.ConfigRead(0, Bus, Device, Function, Register, Width);
}

void SimulatedPlatform::PciWrite(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t Register, uint8_t Width,
                                 uint32_t Value)
{
  Access Scope(*this);
  Pci_.ConfigWrite(0, Bus, Device, Function, Register, Width, Value);
}

void SimulatedPlatform::SetSmiTrigger(std::function<void(uint8_t)> Trigger)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  Apm_->Trigger = std::move(Trigger);
}

void SimulatedPlatform::SetResetHandler(std::function<void(const ResetPort::Reset &)> Handler)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  Reset_->SetHandler(std::move(Handler));
}

void SimulatedPlatform::SetSleepHandler(std::function<void(uint8_t)> Handler)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  Pm_->OnSleep = std::move(Handler);
}

void SimulatedPlatform::Defer(std::function<void()> Fn)
{
  // Outside any access on this thread there is nothing to wait for, so the function runs before
  // Defer returns.
  if (tAccessDepth == 0) {
    Fn();
  } else {
    tDeferred.push_back(std::move(Fn));
  }
}

// Looks through the registered devices first and then the PCI functions. An unknown name gives
// default counts, not an error.
AccessCounts SimulatedPlatform::Counts(std::string_view Name)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  for (BusDevice *Device : Devices_) {
    if (Device->Name() == Name) return Device->Counts;
  }
  AccessCounts Found;
  Pci_.ForEachFunction([&](PciFunction &Function) {
    // The walk does not stop at a match, so if two functions share a name the one visited last is
    // reported.
    if (Function.Name() == Name) Found = Function.Counts;
  });
  return Found;
}

std::vector<std::pair<std::string, AccessCounts>> SimulatedPlatform::AllCounts()
{
  // Held for the whole walk, so counts taken under the lock cannot change between two entries of
  // the result.
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  std::vector<std::pair<std::string, AccessCounts>> Out;
  for (BusDevice *Device : Devices_) Out.emplace_back(Device->Name(), Device->Counts);
  Pci_.ForEachFunction([&](PciFunction &Function) { Out.emplace_back(Function.Name(), Function.Counts); });
  return Out;
}

void SimulatedPlatform::ResetCounts()
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  for (BusDevice *Device : Devices_) Device->Counts = {};
  Pci_.ForEachFunction([](PciFunction &Function) { Function.Counts = {}; });
}

}  // namespace Machine
