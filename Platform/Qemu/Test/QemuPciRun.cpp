#include "QemuPciRun.h"

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "BoardPciRecords.h"
#include "Core.h"
#include "ImageServices.h"
#include "MemoryServices.h"
#include "PciBus.h"
#include "PciHostBridge.h"
#include "PciStandIns.h"
#include "StatusCodeRecorder.h"
#include "VariableStore.h"

namespace Qemu {

namespace {

// The BARs of the driver's record.  The record begins with its PCI I/O
// protocol, so the interface pointer is the record; it is packed, so its
// fields are copied out rather than read in place.
std::vector<DriverBar> RecordBars(const EFI_PCI_IO_PROTOCOL *PciIo)
{
  const auto *Record = reinterpret_cast<const uint8_t *>(PciIo);
  std::vector<DriverBar> Out;
  for (unsigned Slot = 0; Slot < 7; Slot++) {
    PciBarRecord Bar;
    size_t At = Slot < 6 ? offsetof(PciDeviceRecord, Bar) + Slot * sizeof(PciBarRecord) : offsetof(PciDeviceRecord, RomBar);
    std::memcpy(&Bar, Record + At, sizeof(Bar));
    if (Bar.Type == PCI_BAR_NONE || Bar.Type == PCI_BAR_BUS) continue;
    DriverBar D;
    // The register says which BAR it is: 10h-24h, or the ROM's.
    D.Index = Slot == 6 ? 6 : static_cast<uint8_t>((Bar.Offset - 0x10) / 4);
    D.Type = Bar.Type;
    D.Base = Bar.Base;
    D.Length = Bar.Length;
    Out.push_back(D);
  }
  return Out;
}

// A PCI-to-PCI bridge's record: its bus range (secondary bus, count).
std::optional<std::pair<uint64_t, uint64_t>> RecordBuses(const EFI_PCI_IO_PROTOCOL *PciIo)
{
  const auto *Record = reinterpret_cast<const uint8_t *>(PciIo);
  UINT32 Kind = 0;
  std::memcpy(&Kind, Record + offsetof(PciDeviceRecord, Kind), sizeof(Kind));
  if (Kind != PCI_KIND_P2P_BRIDGE) return std::nullopt;
  PciBarRecord Range;
  std::memcpy(&Range, Record + offsetof(PciBridgeRecord, BusRange), sizeof(Range));
  return std::make_pair(uint64_t{Range.Base}, uint64_t{Range.Length});
}

}  // namespace

// Torn down in reverse order: the driver's protocols before the core,
// the core before the machine it runs on.
struct QemuPciRun::Platform {
  Machine::BuiltMachine Machine;
  std::unique_ptr<Dxe::MemoryServices> Memory;
  Dxe::VariableStore Variables;
  std::unique_ptr<Dxe::Core> Core;
  Dxe::StatusCodeRecorder StatusCodes;
  std::unique_ptr<Dxe::ImageServices> Images;
  std::unique_ptr<Dxe::PciHostBridge> Host;
  Board::BoardPciDataStandIn BoardPci;
  Board::S3SaveStateRecorder S3;
};

QemuPciRun::QemuPciRun(const std::string &Topology)
{
  OnQemu_ = std::make_unique<BoardOnQemu>(Topology, Machine::Board::Default());
  const Machine::Board &Board = OnQemu_->Board();
  P_ = std::make_unique<Platform>();
  P_->Machine = OnQemu_->BuildMachine();
  P_->Machine.Install();
  OnQemu_->Install(P_->Machine);

  P_->Memory = std::make_unique<Dxe::MemoryServices>(*P_->Machine.Memory);
  for (const auto &Range : Board.Memory.Ram) P_->Memory->AddFreeRange(Range.Base, Range.Size);
  if (Board.Memory.TsegSize != 0) {
    P_->Memory->Reserve(Board.Memory.TsegBase, Board.Memory.TsegSize, EfiReservedMemoryType);
  }
  P_->Core = std::make_unique<Dxe::Core>(*P_->Machine.Clock, *P_->Memory, P_->Variables);
  EFI_BOOT_SERVICES *Bs = P_->Core->BootServices();
  EFI_HANDLE Handle = nullptr;
  if (Bs->InstallProtocolInterface(&Handle, &gEfiStatusCodeRuntimeProtocolGuid, EFI_NATIVE_INTERFACE,
                                   P_->StatusCodes.Protocol()) != EFI_SUCCESS) {
    throw std::runtime_error("cannot install the status code protocol");
  }
  P_->Images = std::make_unique<Dxe::ImageServices>(P_->Core->SystemTable());
  P_->Core->Attach(*P_->Images);

  P_->Host = std::make_unique<Dxe::PciHostBridge>(Bs, Boot::RootBridgeDescriptions(Board),
                                                  Dxe::PciHostBridge::ConfigMechanism::Ecam, Board.Chipset.EcamBase);
  Boot::AddBoardPciRecords(P_->BoardPci, Board);
  if (EFI_ERROR(P_->Host->Install()) || EFI_ERROR(P_->BoardPci.Install(Bs)) || EFI_ERROR(P_->S3.Install(Bs))) {
    throw std::runtime_error("cannot install the PCI host bridge stand-ins");
  }
}

QemuPciRun::~QemuPciRun() = default;

EFI_BOOT_SERVICES *QemuPciRun::BootServices() { return P_->Core->BootServices(); }

EFI_STATUS QemuPciRun::Enumerate(const std::string &ImagePath, std::string *Error)
{
  // Images stay loaded for the life of the process, globals and all: a
  // second run from the same path would find the first run's state.  A
  // copy under a path of this run's own loads afresh.
  std::string Copy = OnQemu_->Vm().Folder() + "/" + std::filesystem::path(ImagePath).filename().string();
  std::error_code Failed;
  std::filesystem::copy_file(ImagePath, Copy, std::filesystem::copy_options::overwrite_existing, Failed);
  if (Failed) {
    *Error = "cannot copy " + ImagePath + ": " + Failed.message();
    return EFI_LOAD_ERROR;
  }
  EFI_STATUS Status = P_->Images->DispatchDriver(Copy, Error);
  if (EFI_ERROR(Status)) {
    if (Error->empty()) *Error = "the entry point failed";
    return Status;
  }
  EFI_BOOT_SERVICES *Bs = BootServices();
  for (size_t Index = 0; Index < OnQemu_->Board().RootBridges.size(); Index++) {
    Status = Bs->ConnectController(P_->Host->RootHandle(Index), nullptr, nullptr, TRUE);
    if (EFI_ERROR(Status)) {
      *Error = "root bridge " + std::to_string(Index) + " did not start";
      return Status;
    }
  }
  return EFI_SUCCESS;
}

std::vector<PublishedFunction> QemuPciRun::Published()
{
  EFI_BOOT_SERVICES *Bs = BootServices();
  std::vector<PublishedFunction> Out;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (Bs->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr, &Count, &Handles) != EFI_SUCCESS) {
    return Out;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    PublishedFunction F;
    VOID *Interface = nullptr;
    if (Bs->HandleProtocol(Handles[Index], &gEfiPciIoProtocolGuid, &Interface) != EFI_SUCCESS) continue;
    F.PciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(Interface);
    F.PciIo->GetLocation(F.PciIo, &F.Segment, &F.Bus, &F.Device, &F.Function);
    // The header as the hardware has it, read through ECAM beside the
    // driver.
    uint32_t Header[8] = {};
    for (unsigned Dword = 0; Dword < 8; Dword++) {
      Header[Dword] = Qtest().Readl(OnQemu_->Vm().EcamAddress(static_cast<uint8_t>(F.Bus), static_cast<uint8_t>(F.Device),
                                                             static_cast<uint8_t>(F.Function), 4 * Dword));
    }
    F.VendorId = static_cast<uint16_t>(Header[0]);
    F.DeviceId = static_cast<uint16_t>(Header[0] >> 16);
    F.Command = static_cast<uint16_t>(Header[1]);
    F.ClassCode = Header[2] >> 8;
    F.HeaderType = static_cast<uint8_t>(Header[3] >> 16) & 0x7F;
    if (F.HeaderType == 1) {
      F.Primary = static_cast<uint8_t>(Header[6]);
      F.Secondary = static_cast<uint8_t>(Header[6] >> 8);
      F.Subordinate = static_cast<uint8_t>(Header[6] >> 16);
    }
    F.Bars = RecordBars(F.PciIo);
    F.DriverBuses = RecordBuses(F.PciIo);
    Out.push_back(F);
  }
  Bs->FreePool(Handles);
  return Out;
}

}  // namespace Qemu
