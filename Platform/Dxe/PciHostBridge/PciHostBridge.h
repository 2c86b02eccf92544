// The host platform's PCI host bridge: one host-bridge handle with the
// resource-allocation protocol and, per root bridge, a handle with the
// root-bridge I/O protocol and an ACPI device path.  Configuration cycles
// go through the installed platform backend, by ECAM (memory-mapped) or by
// ports CF8h/CFCh; memory and I/O cycles through its MMIO and port
// accessors.  Every protocol call is recorded in order, and faults can be
// injected (a refused width, refused submissions, a failing Configuration,
// a failing phase), so tests can check what a bus driver asked and how it
// copes.
//
// A submission whose windows do not fit the root bridge's apertures is
// refused with EFI_OUT_OF_RESOURCES.  Before answering, the host bridge does
// what the platform around the bus driver does on such a refusal: it writes
// the variable QelOutOfRes (54 bytes: the QWORD descriptor of the window that
// did not fit, then 8 bytes of hook data for the board), once runtime
// services are given with UseVariables.
#pragma once
#include <Protocol/DevicePath.h>
#include <Protocol/PciHostBridgeResourceAllocation.h>
#include <Protocol/PciRootBridgeIo.h>
#include <Uefi/UefiSpec.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Dxe {

class PciHostBridge {
 public:
  enum class ConfigMechanism { Ecam, Ports };

  struct Window {
    uint64_t Base = 0;
    uint64_t Limit = 0;  // inclusive
  };
  struct RootBridgeDesc {
    std::string Name;
    uint16_t Segment = 0;
    uint8_t BusBase = 0;
    uint8_t BusLimit = 0xFF;
    uint32_t AcpiUid = 0;
    Window Io{0x1000, 0xFFFF};
    Window Mem32{0xC0000000, 0xDFFFFFFF};
    Window Mem64{0x8000000000ULL, 0xFFFFFFFFFFULL};
    uint64_t Supports = 0;  // GetAttributes
    uint64_t AllocAttributes = 0;  // GetAllocAttributes
  };
  // One placed (or submitted) window, as a QWORD descriptor says it.
  struct Resource {
    uint8_t ResType = 0;
    uint8_t SpecificFlags = 0;
    uint64_t Granularity = 0;
    uint64_t Base = 0;
    uint64_t Alignment = 0;  // range maximum of the submission
    uint64_t Length = 0;
    bool operator==(const Resource &) const = default;
  };

  PciHostBridge(EFI_BOOT_SERVICES *Bs, std::vector<RootBridgeDesc> Roots,
                ConfigMechanism Mechanism = ConfigMechanism::Ecam, uint64_t EcamBase = 0x80000000ULL);
  ~PciHostBridge();
  PciHostBridge(const PciHostBridge &) = delete;
  PciHostBridge &operator=(const PciHostBridge &) = delete;

  // Installs the handles (host bridge first, then the root bridges).
  EFI_STATUS Install();

  EFI_HANDLE HostHandle() const { return HostHandle_; }
  EFI_HANDLE RootHandle(size_t Index) const;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridgeIo(size_t Index);
  EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *ResourceAllocation() { return &Protocol_; }

  // The calls made so far, in order ("NotifyPhase 0", "StartBusEnumeration 1", ...).
  const std::vector<std::string> &Calls() const { return Calls_; }
  void ClearCalls() { Calls_.clear(); }
  // Bus range given back by SetBusNumbers, per root (first, count).
  std::optional<std::pair<uint64_t, uint64_t>> BusNumbers(size_t Root) const;
  // The last accepted submission, every submission made (accepted or not)
  // in order, and the placement of the accepted one.
  const std::vector<Resource> &Submitted(size_t Root) const;
  const std::vector<std::vector<Resource>> &Submissions(size_t Root) const;
  const std::vector<Resource> &Placed(size_t Root) const;
  unsigned Refusals() const { return Refusals_; }

  // Where refusals are recorded for the board (QelOutOfRes), and the hook
  // data written with them.
  void UseVariables(EFI_RUNTIME_SERVICES *Rt) { Rt_ = Rt; }
  void SetOutOfResHookData(uint64_t Data) { HookData_ = Data; }

  // Fault injection.
  void RefuseWidth(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width) { RefusedWidths_.insert(Width); }
  void RefuseSubmissions(unsigned Count) { RefuseSubmissions_ = Count; }
  // Edits what Configuration reports for a root after the placement (a
  // window left out, or reported shorter than submitted).
  void TamperPlacement(size_t Root, std::function<void(std::vector<Resource> &)> Edit);
  // NotifyPhase(Phase) answers Status (its effect still takes place).
  void FailPhase(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PHASE Phase, EFI_STATUS Status) { PhaseFailures_[Phase] = Status; }
  void FailConfiguration(size_t Root, EFI_STATUS Status, unsigned Times = 1);
  void FailPciAccess(EFI_STATUS Status, unsigned After, unsigned Times = 1);
  // Config accesses by width.
  uint64_t ConfigAccesses() const { return ConfigAccesses_; }

 private:
  struct Root;
  struct ProtocolInstance {
    EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL Protocol;
    PciHostBridge *Owner;
  };

  Root *FindRoot(EFI_HANDLE Handle);
  static Root *RootOf(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This);
  static PciHostBridge *OwnerOf(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *This);
  void Log(std::string Call) { Calls_.push_back(std::move(Call)); }
  void Allocate();
  // Places List in the root's apertures, each window aligned to its range
  // maximum + 1, in list order; the index of the first that does not fit,
  // or List.size().
  static size_t Place(const RootBridgeDesc &Desc, std::vector<Resource> &List);
  void WriteOutOfRes(const Resource &Window);
  uint64_t ConfigRead(uint64_t Address, unsigned Bytes);
  void ConfigWrite(uint64_t Address, unsigned Bytes, uint64_t Value);

  // Resource allocation.
  static EFI_STATUS EFIAPI NotifyPhase(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *This,
                                       EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PHASE Phase);
  static EFI_STATUS EFIAPI GetNextRootBridge(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *This,
                                             EFI_HANDLE *RootBridgeHandle);
  static EFI_STATUS EFIAPI GetAllocAttributes(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *This,
                                              EFI_HANDLE RootBridgeHandle, UINT64 *Attributes);
  static EFI_STATUS EFIAPI StartBusEnumeration(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *This,
                                               EFI_HANDLE RootBridgeHandle, VOID **Configuration);
  static EFI_STATUS EFIAPI SetBusNumbers(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *This,
                                         EFI_HANDLE RootBridgeHandle, VOID *Configuration);
  static EFI_STATUS EFIAPI SubmitResources(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *This,
                                           EFI_HANDLE RootBridgeHandle, VOID *Configuration);
  static EFI_STATUS EFIAPI GetProposedResources(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *This,
                                                EFI_HANDLE RootBridgeHandle, VOID **Configuration);
  static EFI_STATUS EFIAPI PreprocessController(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *This,
                                                EFI_HANDLE RootBridgeHandle, EFI_PCI_CONFIGURATION_ADDRESS PciAddress,
                                                EFI_PCI_CONTROLLER_RESOURCE_ALLOCATION_PHASE Phase);

  // Root-bridge I/O.
  static EFI_STATUS EFIAPI PollMem(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                   UINT64 Address, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64 *Result);
  static EFI_STATUS EFIAPI PollIo(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                  UINT64 Address, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64 *Result);
  static EFI_STATUS EFIAPI MemRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                   UINT64 Address, UINTN Count, VOID *Buffer);
  static EFI_STATUS EFIAPI MemWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                    UINT64 Address, UINTN Count, VOID *Buffer);
  static EFI_STATUS EFIAPI IoRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                  UINT64 Address, UINTN Count, VOID *Buffer);
  static EFI_STATUS EFIAPI IoWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                   UINT64 Address, UINTN Count, VOID *Buffer);
  static EFI_STATUS EFIAPI PciRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                   UINT64 Address, UINTN Count, VOID *Buffer);
  static EFI_STATUS EFIAPI PciWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                    UINT64 Address, UINTN Count, VOID *Buffer);
  static EFI_STATUS EFIAPI CopyMem(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                   UINT64 DestAddress, UINT64 SrcAddress, UINTN Count);
  static EFI_STATUS EFIAPI Map(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION Operation,
                               VOID *HostAddress, UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress,
                               VOID **Mapping);
  static EFI_STATUS EFIAPI Unmap(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, VOID *Mapping);
  static EFI_STATUS EFIAPI AllocateBuffer(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type,
                                          EFI_MEMORY_TYPE MemoryType, UINTN Pages, VOID **HostAddress,
                                          UINT64 Attributes);
  static EFI_STATUS EFIAPI FreeBuffer(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, UINTN Pages, VOID *HostAddress);
  static EFI_STATUS EFIAPI Flush(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This);
  static EFI_STATUS EFIAPI GetAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, UINT64 *Supports, UINT64 *Attributes);
  static EFI_STATUS EFIAPI SetAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, UINT64 Attributes,
                                         UINT64 *ResourceBase, UINT64 *ResourceLength);
  static EFI_STATUS EFIAPI Configuration(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, VOID **Resources);

  static EFI_STATUS Access(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, char Space, bool Write,
                           EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count, VOID *Buffer);

  EFI_BOOT_SERVICES *Bs_;
  ConfigMechanism Mechanism_;
  uint64_t EcamBase_;
  ProtocolInstance Instance_;
  EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL &Protocol_ = Instance_.Protocol;
  EFI_HANDLE HostHandle_ = nullptr;
  std::vector<std::unique_ptr<Root>> Roots_;
  std::vector<std::string> Calls_;
  std::set<int> RefusedWidths_;
  unsigned RefuseSubmissions_ = 0;
  unsigned Refusals_ = 0;
  EFI_RUNTIME_SERVICES *Rt_ = nullptr;
  uint64_t HookData_ = 0;
  std::map<int, EFI_STATUS> PhaseFailures_;
  std::map<size_t, std::function<void(std::vector<Resource> &)>> Tamper_;
  unsigned PciFailAfter_ = 0;
  unsigned PciFailTimes_ = 0;
  EFI_STATUS PciFailStatus_ = EFI_SUCCESS;
  uint64_t ConfigAccesses_ = 0;
  bool Allocated_ = false;
};

}  // namespace Dxe
