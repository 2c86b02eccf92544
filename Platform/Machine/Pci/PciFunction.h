// One PCI function: its 4 KiB configuration space and the memory and I/O
// ranges its BARs decode.
//
// Every configuration byte has a read-write mask and a write-1-to-clear
// mask; bits in neither are read-only.  A configuration write stores the
// read-write bits of the value and clears the write-1-to-clear bits written
// with 1.  BARs are built from those masks, so sizing works as on hardware:
// writing all ones and reading back gives the size mask with the type bits.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Bus/AddressBus.h"
#include "Pci/PciRegisters.h"

namespace Machine {

class VirtualClock;
class PciBridge;

enum class PciBarKind : uint8_t { None, Memory32, Memory64, Io };

struct PciBarDesc {
  PciBarKind Kind = PciBarKind::None;
  bool Prefetchable = false;
  uint64_t Size = 0;  // a power of two: memory at least 16 bytes, I/O 4 to 256 bytes
};

struct PciCapabilityDesc {
  enum class Kind : uint8_t { PowerManagement, Msi, MsiX, PciExpress, Aer, Acs, Ari, SrIov };
  Kind Type = Kind::PowerManagement;
  // PCI Express capability.
  Pci::PciePortType PortType = Pci::PciePortType::Endpoint;
  uint8_t MaxLinkSpeed = 3;   // 1 = 2.5 GT/s, 2 = 5 GT/s, 3 = 8 GT/s
  uint8_t MaxLinkWidth = 16;
  uint8_t PortNumber = 0;
  uint8_t MaxPayloadSupported = 1;  // encoded: 0 = 128 bytes, 1 = 256, ...
  bool SlotImplemented = false;
  uint16_t SlotNumber = 0;
  bool HotPlugCapable = false;
  // MSI.
  uint8_t MsiVectors = 1;  // 1, 2, 4, ... 32
  bool Msi64Bit = true;
  // MSI-X.
  uint16_t MsixTableSize = 1;
  uint8_t MsixTableBar = 0;
  uint32_t MsixTableOffset = 0;
  uint8_t MsixPbaBar = 0;
  uint32_t MsixPbaOffset = 0x800;
  // ACS: the capability bits (source validation, translation blocking,
  // request and completion redirect, upstream forwarding, ...).
  uint16_t AcsCapabilities = 0x001F;
  // ARI: the next function number of the device.
  uint8_t AriNextFunction = 0;
  // SR-IOV.
  uint16_t TotalVfs = 0;
  uint16_t VfDeviceId = 0;
  uint16_t VfOffset = 1;
  uint16_t VfStride = 1;
  std::array<PciBarDesc, 6> VfBars{};
};

struct PciFunctionDesc {
  uint16_t VendorId = 0xFFFF;
  uint16_t DeviceId = 0xFFFF;
  uint8_t RevisionId = 0;
  uint32_t ClassCode = 0;  // base class << 16 | sub-class << 8 | programming interface
  uint16_t SubsystemVendorId = 0;
  uint16_t SubsystemId = 0;
  uint8_t InterruptPin = 0;
  bool Bridge = false;          // type-1 header
  bool MultiFunction = false;   // header type bit 7 (set on function 0 of a multi-function device)
  std::array<PciBarDesc, 6> Bars{};  // a bridge has two
  uint32_t RomSize = 0;              // expansion-ROM BAR size (0 = none)
  std::vector<uint8_t> RomImage;     // what the ROM BAR reads
  std::vector<PciCapabilityDesc> Capabilities;
  // Link of a PCI Express function: is a partner attached, and how it trained.
  bool LinkUp = true;
  uint8_t LinkSpeed = 0;  // 0 = the maximum
  uint8_t LinkWidth = 0;
};

// The state of the PCI Express link below (or above) a port.
struct PcieLinkState {
  bool PartnerPresent = true;
  uint8_t Speed = 1;
  uint8_t Width = 1;
  uint64_t TrainingUntil = 0;      // virtual ns; Link Training reads 1 until then
  bool BandwidthChangePending = false;
};

class PciFunction : public BusDevice {
 public:
  static constexpr uint16_t ConfigSize = 4096;
  static constexpr int RomBar = -1;

  PciFunction(std::string Name, const PciFunctionDesc &Desc, const VirtualClock *Clock = nullptr);

  // Configuration cycles.  Width 1, 2 or 4, naturally aligned; a misaligned
  // or out-of-range access reads all ones and writes nothing.
  uint32_t ConfigRead(uint16_t Offset, uint8_t Width);
  void ConfigWrite(uint16_t Offset, uint8_t Width, uint32_t Value);

  // The stored value, with no masks and no counting (models and tests).
  uint32_t Peek(uint16_t Offset, uint8_t Width) const;
  void Poke(uint16_t Offset, uint8_t Width, uint32_t Value);
  void SetMasks(uint16_t Offset, uint8_t Width, uint32_t RwMask, uint32_t W1cMask);
  uint32_t RwMask(uint16_t Offset, uint8_t Width) const;
  uint32_t W1cMask(uint16_t Offset, uint8_t Width) const;

  const PciFunctionDesc &Desc() const { return Desc_; }
  bool IsBridge() const { return Desc_.Bridge; }
  virtual PciBridge *AsBridge() { return nullptr; }
  uint16_t Command() const { return static_cast<uint16_t>(Peek(Pci::PCI_COMMAND, 2)); }

  // BARs: the base programmed (0 = unassigned) and the size.
  int BarCount() const { return IsBridge() ? 2 : 6; }
  const PciBarDesc &Bar(int Index) const { return Desc_.Bars[Index]; }
  uint64_t BarBase(int Index) const;
  uint64_t RomBase() const;
  bool RomEnabled() const;

  // Which BAR (or RomBar) of this function decodes Address, with the offset
  // into it.  Only while the command register enables that space.
  bool ClaimsMemory(uint64_t Address, int *Bar, uint64_t *Offset) const;
  bool ClaimsIo(uint64_t Address, int *Bar, uint64_t *Offset) const;

  // Accesses to what the BARs decode (the bus calls these after a claim).
  uint64_t Read(uint64_t Address, uint8_t Width) override;
  void Write(uint64_t Address, uint8_t Width, uint64_t Value) override;
  uint64_t ReadIo(uint64_t Address, uint8_t Width);
  void WriteIo(uint64_t Address, uint8_t Width, uint64_t Value);

  // Offset of a capability, 0 when absent.
  uint16_t FindCapability(uint8_t Id) const;
  uint16_t FindExtendedCapability(uint16_t Id) const;

  // A model that wants to react to configuration writes or answer BAR
  // accesses itself installs these.  Without a BAR handler a memory BAR is
  // plain register storage (reads of never-written bytes give 0).
  using ConfigWriteHook = std::function<void(PciFunction &Function, uint16_t Offset, uint8_t Width, uint32_t Value)>;
  void SetConfigWriteHook(ConfigWriteHook Hook) { WriteHook_ = std::move(Hook); }
  struct BarHandler {
    std::function<uint64_t(uint64_t Offset, uint8_t Width)> Read;
    std::function<void(uint64_t Offset, uint8_t Width, uint64_t Value)> Write;
  };
  void SetBarHandler(int Bar, BarHandler Handler);

  // Back to the power-on state (secondary bus reset of the bridge above,
  // function-level reset): registers, BAR contents and link state.  Hooks
  // and BAR handlers stay: they are the model, not its state.
  virtual void Reset();

  // PCI Express link (nullptr without a PCI Express capability).
  PcieLinkState *Link() { return PcieCap_ ? &Link_ : nullptr; }
  uint16_t PcieCapability() const { return PcieCap_; }
  Pci::PciePortType PortType() const { return PortType_; }
  // Data Link Layer Link Active: a partner, not disabled, not training.
  bool LinkActive() const;
  // Starts link training that lasts Nanoseconds on the virtual clock.
  void StartLinkTraining(uint64_t Nanoseconds);
  void SetLinkTrainingTime(uint64_t Nanoseconds) { TrainingTime_ = Nanoseconds; }
  // A root or downstream port forwards to its secondary bus only while its
  // link is active.
  bool IsDownstreamPort() const;

 protected:
  virtual void BeforeConfigRead(uint16_t Offset, uint8_t Width);
  virtual void AfterConfigWrite(uint16_t Offset, uint8_t Width, uint32_t Value);
  uint64_t Now() const;

 private:
  void BuildHeader();
  void DefineRom(uint16_t Offset);
  void RefreshLinkStatus();
  bool ClaimsIn(uint64_t Address, bool Io, int *Bar, uint64_t *Offset) const;
  uint64_t DecodedRead(bool Io, uint64_t Address, uint8_t Width);
  void DecodedWrite(bool Io, uint64_t Address, uint8_t Width, uint64_t Value);
  uint64_t BarStorageRead(int Bar, uint64_t Offset, uint8_t Width);
  void BarStorageWrite(int Bar, uint64_t Offset, uint8_t Width, uint64_t Value);

  PciFunctionDesc Desc_;
  const VirtualClock *Clock_;
  std::array<uint8_t, ConfigSize> Data_{};
  std::array<uint8_t, ConfigSize> Rw_{};
  std::array<uint8_t, ConfigSize> W1c_{};
  ConfigWriteHook WriteHook_;
  std::array<BarHandler, 6> BarHandlers_{};
  // Sparse backing of memory and I/O BARs: (bar, page) -> 4 KiB.
  std::unordered_map<uint64_t, std::unique_ptr<std::array<uint8_t, 4096>>> BarPages_;
  uint16_t PcieCap_ = 0;
  Pci::PciePortType PortType_ = Pci::PciePortType::Endpoint;
  PcieLinkState Link_;
  uint64_t TrainingTime_ = 1000000;  // 1 ms
  bool LinkWasDisabled_ = false;
};

}  // namespace Machine
