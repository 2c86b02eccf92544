/*
 * Boots a board in simulation, from building the machine to exiting boot services, and writes what
 * happened to an output directory. RunBoot loads the board, lets BuildDxe and its two helpers fill
 * a BootPlatform with the services drivers need, then dispatches the images in DriverOrder,
 * connects controllers, raises the hand-off events and exits boot services. The helpers share
 * state through the BootPlatform and expect the members built before them. Setup failures end the
 * run early; a failing driver does not stop those after it.
 */
#include "BootRunner.h"
#include "BoardPciRecords.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <Guid/HobList.h>
#include <Protocol/Pcd.h>

#include <Protocol/IioSystem.h>
#include <Protocol/MpService.h>
#include <Protocol/PlatformData.h>

#include <Protocol/SmmAccess2.h>
#include <Protocol/SmmBase2.h>

#include "Board.h"
#include "SmmCore.h"
#include "SmmRuntimeServices.h"
#include "BoardAdapter.h"
#include "MpServices.h"
#include "PlatformFactsBuilder.h"
#include "SetupPlatform.h"
#include "Processors.h"
#include "BootLog.h"
#include "Core.h"
#include "CsrAccessStandIn.h"
#include "Hii.h"
#include "QemuBoot.h"
#include "MemoryControllerModel.h"
#include "PciHostBridge.h"
#include "PciStandIns.h"
#include "PciTree.h"
#include "HobListBuilder.h"
#include <SetupFormsPackage.h>
#include "HwBackend.h"
#include "ImageServices.h"
#include "MemoryServices.h"
#include "PcdDatabase.h"
#include "RuntimeServices.h"
#include "SimulatedPlatform.h"
#include "StatusCodeRecorder.h"
#include "VariableStore.h"

namespace Boot {

// Dispatch order, and also the file names: each entry is loaded from "<name>.so". The suffix "Smm"
// matters too, as RunBoot uses it to choose the drivers that run inside SMM.
const char *const DriverOrder[6] = {"PlatformSetupDxe", "PciBusDxe",       "AcpiPlatformDxe",
                                    "MemoryRasSmm",     "ErrorHandlerSmm", "LegacyUsbSmm"};

namespace {

namespace fs = std::filesystem;

std::string Hex(unsigned long long Value)
{
  char Buffer[24];
  snprintf(Buffer, sizeof(Buffer), "0x%llX", Value);
  return Buffer;
}

bool WriteFile(const fs::path &Path, const std::string &Text, std::string *Error)
{
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out << Text;
  if (!Out) {
    *Error = "cannot write " + Path.string();
    return false;
  }
  return true;
}

// Everything one boot needs, torn down in reverse order of construction.
struct BootPlatform {
  // Must stay the first member, so that it is destroyed last: the log's clock, the memory
  // services, the core and the SMM core are all built on objects it holds. For the same reason a
  // new service belongs below the ones it is given.
  Machine::BuiltMachine Machine;
  std::unique_ptr<BootLog> Log;
  std::unique_ptr<Dxe::MemoryServices> Memory;
  std::unique_ptr<Dxe::Core> Core;
  std::unique_ptr<Dxe::VariableStore> Variables;
  std::unique_ptr<Dxe::RuntimeServices> Runtime;
  std::unique_ptr<Dxe::HobListBuilder> Hobs;
  std::unique_ptr<Dxe::PcdDatabase> Pcd;
  std::unique_ptr<Dxe::StatusCodeRecorder> StatusCodes;
  std::unique_ptr<Dxe::ImageServices> Images;
  std::unique_ptr<Dxe::Hii> Hii;
  std::unique_ptr<Dxe::PciHostBridge> PciHost;
  std::unique_ptr<Board::BoardPciDataStandIn> BoardPci;
  std::unique_ptr<Board::S3SaveStateRecorder> S3;
  std::unique_ptr<Machine::MpServices> Mp;
  std::unique_ptr<PlatformFacts::PlatformFactsProtocols> Facts;
  std::unique_ptr<Smm::SmmCore> Smm;
  std::unique_ptr<Smm::SmmRuntimeServices> SmmRuntime;
  std::unique_ptr<Machine::MemoryControllerModel> MemoryControllers;
  std::unique_ptr<Board::CsrAccessStandIn> CsrAccess;
  std::unique_ptr<SetupPlatform> Setup;
  // Index of the first report not yet in the log. It persists between calls, so with three reports
  // logged and five recorded the next call writes only entries 3 and 4.
  size_t ReportsLogged = 0;

  // Progress codes the drivers reported since the last call, into the log.
  void LogStatusCodes()
  {
    const auto &Reports = StatusCodes->Reports();
    for (; ReportsLogged < Reports.size(); ReportsLogged++) {
      const auto &R = Reports[ReportsLogged];
      Log->Line("status code: type " + Hex(R.Type) + " value " + Hex(R.Value) + " instance " +
                std::to_string(R.Instance));
    }
  }
};

void BuildSmm(BootPlatform &P, const Machine::Board &Board);
void BuildPciPlatform(BootPlatform &P, const Machine::Board &Board);

void BuildDxe(BootPlatform &P, const Machine::Board &Board, const Options &Opts, const fs::path &Out)
{
  auto &Machine = P.Machine;
  Machine.Install();
  P.Log = std::make_unique<BootLog>([Clock = Machine.Clock.get()] { return Clock->Now(); });
  BootLog *Log = P.Log.get();
  Machine.Platform->Com1().SetSink([Log](uint8_t Byte) {
    char C = static_cast<char>(Byte);
    Log->DeviceBytes("COM1", &C, 1);
  });
  Machine.Platform->Debug().SetSink([Log](uint8_t Byte) {
    char C = static_cast<char>(Byte);
    Log->DeviceBytes("DEBUG", &C, 1);
  });

  // Memory: every RAM range of the board is free except SMRAM (TSEG).
  P.Memory = std::make_unique<Dxe::MemoryServices>(*Machine.Memory);
  for (const auto &Range : Board.Memory.Ram) {
    P.Memory->AddFreeRange(Range.Base, Range.Size);
  }
  // Zero size means a board without TSEG. The same test guards the memory allocation HOB further
  // down and the whole of BuildSmm.
  if (Board.Memory.TsegSize != 0) {
    P.Memory->Reserve(Board.Memory.TsegBase, Board.Memory.TsegSize, EfiReservedMemoryType);
  }

  P.Core = std::make_unique<Dxe::Core>(*Machine.Clock);
  P.Core->Attach(*P.Memory);

  P.Variables = std::make_unique<Dxe::VariableStore>();
  fs::path Nvram = Out / "nvram.bin";
  // An nvram.bin left in the output directory carries its variables into this boot unless a reset
  // is asked for. A missing file just means an empty store, while one that cannot be loaded ends
  // the build.
  if (Opts.ResetNvram) {
    fs::remove(Nvram);
  } else if (fs::exists(Nvram)) {
    std::string Error;
    if (!P.Variables->Load(Nvram.string(), &Error)) {
      throw std::runtime_error("variable store " + Nvram.string() + ": " + Error);
    }
  }
  P.Variables->PersistTo(Nvram.string());
  P.Core->Attach(*P.Variables);

  P.Runtime = std::make_unique<Dxe::RuntimeServices>(*Machine.Clock);
  Dxe::RuntimeServices *Runtime = P.Runtime.get();
  P.Core->AttachInstaller([Runtime](EFI_SYSTEM_TABLE &St) {
    Runtime->Install(*St.RuntimeServices);
    Runtime->Install(*St.BootServices);
  });

  // The HOB list the memory reference code and platform initialisation
  // leave behind.
  P.Hobs = std::make_unique<Dxe::HobListBuilder>(*P.Memory);
  // Reversed start values, so the first range sets both ends. RAM at 0 to 0x80000000 and at
  // 0x100000000 to 0x180000000 gives Bottom 0 and Top 0x180000000, the hole included. Without RAM,
  // Bottom stays above Top and SetPhitMemory is skipped.
  uint64_t Bottom = ~0ULL;
  uint64_t Top = 0;
  for (const auto &Range : Board.Memory.Ram) {
    P.Hobs->AddResourceDescriptor(EFI_RESOURCE_SYSTEM_MEMORY,
                                  EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
                                      EFI_RESOURCE_ATTRIBUTE_TESTED | EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE,
                                  Range.Base, Range.Size);
    Bottom = std::min(Bottom, Range.Base);
    Top = std::max(Top, Range.Base + Range.Size);
  }
  if (Board.Memory.TsegSize != 0) {
    P.Hobs->AddMemoryAllocation(Board.Memory.TsegBase, Board.Memory.TsegSize, EfiReservedMemoryType);
  }
  if (Top > Bottom) {
    P.Hobs->SetPhitMemory(Bottom, Top, Bottom, Top);
  }
  // The chip maker's platform facts: memory map, platform information.
  PlatformFacts::BoardDescription Facts = PlatformFacts::DescribeBoard(Board);
  PlatformFacts::AddPlatformFactsHobs(*P.Hobs, Facts);
  P.Core->InstallConfigurationTable(&gEfiHobListGuid, P.Hobs->List());

  auto &Db = P.Core->Database();
  P.Pcd = std::make_unique<Dxe::PcdDatabase>();
  EFI_HANDLE Handle = nullptr;
  Db.InstallProtocolInterface(&Handle, &gPcdProtocolGuid, EFI_NATIVE_INTERFACE, P.Pcd->Protocol());

  P.StatusCodes = std::make_unique<Dxe::StatusCodeRecorder>();
  // A null handle makes the database create a new one. Without the reset, this protocol would be
  // added to the handle the previous call returned; the same holds for the resets below.
  Handle = nullptr;
  Db.InstallProtocolInterface(&Handle, &gEfiStatusCodeRuntimeProtocolGuid, EFI_NATIVE_INTERFACE,
                              P.StatusCodes->Protocol());

  P.Images = std::make_unique<Dxe::ImageServices>(P.Core->SystemTable());
  P.Core->Attach(*P.Images);
  P.Hii = std::make_unique<Dxe::Hii>(P.Core->SystemTable());
  P.Core->Attach(*P.Hii);

  Dxe::MemoryServices *Memory = P.Memory.get();
  // Pool allocator for the MP and platform facts protocols; failure comes back as null, not as a
  // status. The raw pointer holds because P.Memory is declared before both users and so outlives
  // them.
  auto BsPool = [Memory](size_t Size) -> void * {
    VOID *Buffer = nullptr;
    return Memory->AllocatePool(EfiBootServicesData, Size, &Buffer) == EFI_SUCCESS ? Buffer : nullptr;
  };
  P.Mp = std::make_unique<Machine::MpServices>(*P.Machine.Cpus, BsPool);
  Handle = nullptr;
  Db.InstallProtocolInterface(&Handle, &gEfiMpServiceProtocolGuid, EFI_NATIVE_INTERFACE, P.Mp->Protocol());

  P.Facts = std::make_unique<PlatformFacts::PlatformFactsProtocols>(Facts, BsPool);
  Handle = nullptr;
  Db.InstallProtocolInterface(&Handle, &gPlatformDataProtocolGuid, EFI_NATIVE_INTERFACE,
                              P.Facts->PlatformDataInterface());
  Handle = nullptr;
  Db.InstallProtocolInterface(&Handle, &gIioSystemProtocolGuid, EFI_NATIVE_INTERFACE, P.Facts->IioSystemInterface());
  BuildPciPlatform(P, Board);
  P.Setup = InstallSetupStandIns(*P.Core, *P.Hobs, *P.Pcd);
  BuildSmm(P, Board);
}

// The chipset's PCI host bridge with one root bridge per root of the board,
// the board vendor's PCI description and the S3 boot-script recorder.
void BuildPciPlatform(BootPlatform &P, const Machine::Board &Board)
{
  // Without root bridges PciHost, BoardPci and S3 stay null and no PCI protocol is installed here.
  if (Board.RootBridges.empty()) {
    return;
  }
  std::vector<Dxe::PciHostBridge::RootBridgeDesc> Roots = RootBridgeDescriptions(Board);
  P.BoardPci = std::make_unique<Board::BoardPciDataStandIn>();
  AddBoardPciRecords(*P.BoardPci, Board);
  EFI_BOOT_SERVICES *Bs = P.Core->BootServices();
  P.PciHost = std::make_unique<Dxe::PciHostBridge>(Bs, std::move(Roots), Dxe::PciHostBridge::ConfigMechanism::Ecam,
                                                   Board.Chipset.EcamBase);
  // A refused submission is recorded for the board in a variable, as the
  // platform around the bus driver does.
  P.PciHost->UseVariables(P.Core->SystemTable()->RuntimeServices);
  P.S3 = std::make_unique<Board::S3SaveStateRecorder>();
  if (EFI_ERROR(P.PciHost->Install()) || EFI_ERROR(P.BoardPci->Install(Bs)) || EFI_ERROR(P.S3->Install(Bs))) {
    throw std::runtime_error("cannot install the PCI host bridge stand-ins");
  }
}

// SMRAM is the board's TSEG.  The SMM core answers port 0xB2 and sleep
// entries; SMM drivers find it through SMM Base2 and SMM Access2.
void BuildSmm(BootPlatform &P, const Machine::Board &Board)
{
  // P.Smm then stays null, which RunBoot tests: the SMM drivers are dispatched like ordinary ones.
  // The memory controller model and the register access below are not built either.
  if (Board.Memory.TsegSize == 0) {
    return;
  }
  P.Smm = std::make_unique<Smm::SmmCore>(*P.Machine.Cpus, *P.Machine.Memory, Board.Memory.TsegBase, Board.Memory.TsegSize);
  P.Smm->ConnectPlatform(*P.Machine.Platform);
  Smm::SmmCore *Core = P.Smm.get();
  BootLog *Log = P.Log.get();
  P.Machine.Platform->SetSleepHandler([Core, Log](uint8_t SleepType) {
    // The chipset's SLP_TYP encoding: 5 suspend to RAM, 6 to disk, 7 soft off.
    static const EFI_SLEEP_TYPE Types[8] = {SxS0, SxS1, SxS1, SxS1, SxS1, SxS3, SxS4, SxS5};
    Log->Line("sleep entry: SLP_TYP " + std::to_string(SleepType));
    // The mask keeps the index inside the eight entries whatever the caller passes: 5 selects
    // SxS3, and 13 does too because 13 & 7 is 5. The log line above shows the unmasked value.
    Core->EnterSleepState(Types[SleepType & 7]);
  });
  auto &Db = P.Core->Database();
  EFI_HANDLE Handle = nullptr;
  Db.InstallProtocolInterface(&Handle, &gEfiSmmBase2ProtocolGuid, EFI_NATIVE_INTERFACE, P.Smm->Base2());
  Handle = nullptr;
  Db.InstallProtocolInterface(&Handle, &gEfiSmmAccess2ProtocolGuid, EFI_NATIVE_INTERFACE, P.Smm->Access2());
  // SMM code reaches variables through its own copy of the runtime table.
  P.SmmRuntime = std::make_unique<Smm::SmmRuntimeServices>(*P.Core->RuntimeServices());
  P.SmmRuntime->Publish(P.Smm->Smst());

  // The memory controllers' error registers, and the reference code's
  // register access in SMM (and in DXE, where the ACPI driver looks it up).
  Machine::MemoryControllerOptions Mc;
  Mc.Sockets = static_cast<uint8_t>(Board.Processors.Sockets);
  P.MemoryControllers = std::make_unique<Machine::MemoryControllerModel>(P.Machine.Platform->Csr(), Mc);
  P.CsrAccess = std::make_unique<Board::CsrAccessStandIn>(P.Machine.Platform->Csr());
  P.CsrAccess->InstallSmm(P.Smm->Smst());
  P.CsrAccess->InstallDxe(P.Core->BootServices());
}

std::string Topology(const Machine::Board &Board)
{
  std::ostringstream S;
  S << "board " << (Board.Name.empty() ? "(unnamed)" : Board.Name) << ": " << unsigned(Board.Processors.Sockets)
    << " sockets x " << unsigned(Board.Processors.CoresPerSocket) << " cores x "
    << unsigned(Board.Processors.ThreadsPerCore) << " threads, " << Board.Memory.Nodes.size()
    << " memory nodes, " << Board.RootBridges.size() << " root bridges";
  for (const auto &Range : Board.Memory.Ram) {
    // The end is inclusive: base 0x100000000 with size 0x80000000 prints as
    // 0x100000000-0x17FFFFFFF. std::hex sticks to the stream, so std::dec puts it back after each
    // range.
    S << "; RAM 0x" << std::hex << Range.Base << "-0x" << Range.Base + Range.Size - 1 << std::dec;
  }
  if (Board.Memory.TsegSize != 0) {
    S << "; TSEG 0x" << std::hex << Board.Memory.TsegBase << "+0x" << Board.Memory.TsegSize << std::dec;
  }
  return S.str();
}

}  // namespace

namespace {

// A function's record and, below an on-board bridge, the records of what
// sits behind it.  Records below a slot would never be matched: the slot
// stands for everything plugged into it.  The wiring is written once every
// record is added (adding rebuilds the table).
void AddFunctionRecords(Board::BoardPciDataStandIn &Data, uint32_t Parent,
                        const std::vector<Machine::BoardPciDevice> &Devices,
                        std::vector<std::pair<uint32_t, const Machine::BoardPciDevice *>> &Wired)
{
  for (const Machine::BoardPciDevice &D : Devices) {
    // A function without routing gets no record, and neither does anything behind it, since the
    // recursion is not reached.
    if (!D.HasRouting) {
      continue;
    }
    uint32_t Index = Data.AddDevice(Parent, D.Device, D.Function);
    // The index stays usable while the table grows, and the pointer refers into the caller's
    // board, which does not change during the call.
    Wired.emplace_back(Index, &D);
    if (!D.Routing.Slot) {
      AddFunctionRecords(Data, Index, D.Devices, Wired);
    }
  }
}

void WriteWiring(BoardPciRecord &R, const Machine::BoardPciDevice &D)
{
  // Five characters at most, NUL-terminated only when shorter.
  std::memcpy(R.Name, D.Name.data(), std::min<size_t>(D.Name.size(), BOARD_PCI_NAME_SIZE));
  const Machine::BoardPciRouting &W = D.Routing;
  for (size_t Pin = 0; Pin < 4; Pin++) {
    R.Pirq[Pin].Link = W.Pirq[Pin].Link;
    R.Pirq[Pin].IrqBitmap = W.Pirq[Pin].IrqBitmap;
    R.Apic[Pin][0] = W.Apic[Pin][0];
    R.Apic[Pin][1] = W.Apic[Pin][1];
  }
  if (W.Slot) {
    R.Flags59 &= static_cast<UINT8>(~BOARD_PCI_FLAG_EMBEDDED);
    R.Slot = W.SlotNumber;
  }
}

}  // namespace

// The host bridge's view of the board's root bridges: buses, the first I/O
// window, and the MMIO windows below and above 4 GB.
std::vector<Dxe::PciHostBridge::RootBridgeDesc> RootBridgeDescriptions(const Machine::Board &Board)
{
  std::vector<Dxe::PciHostBridge::RootBridgeDesc> Roots;
  for (size_t Index = 0; Index < Board.RootBridges.size(); Index++) {
    const auto &R = Board.RootBridges[Index];
    Dxe::PciHostBridge::RootBridgeDesc D;
    D.Name = R.Name;
    D.Segment = R.Segment;
    D.BusBase = R.BusBase;
    D.BusLimit = R.BusLimit;
    // The uid is the position in the board's list, the same number AddBoardPciRecords uses to
    // build the names "PCI0", "PCI1" and so on, so the list order ties the two together.
    D.AcpiUid = static_cast<uint32_t>(Index);
    if (!R.Io.empty()) {
      D.Io = {R.Io.front().Base, R.Io.front().Limit};
    }
    for (const auto &W : R.Mmio) {
      // Sorted by the last address: a window ending at 0xFBFFFFFF goes to Mem32, one ending at
      // 0x3FFFFFFFFFF to Mem64, as does one that crosses 4 GB. Each side holds a single window, so
      // the last one listed for it counts.
      if (W.Limit < 0x100000000ULL) {
        D.Mem32 = {W.Base, W.Limit};
      } else {
        D.Mem64 = {W.Base, W.Limit};
      }
    }
    Roots.push_back(D);
  }
  return Roots;
}

void AddBoardPciRecords(Board::BoardPciDataStandIn &Data, const Machine::Board &Board)
{
  uint32_t Host = Data.AddHost("HB0");
  std::vector<uint32_t> RootIndices;
  std::vector<std::pair<uint32_t, const Machine::BoardPciDevice *>> Wired;
  for (size_t Index = 0; Index < Board.RootBridges.size(); Index++) {
    const Machine::BoardRootBridge &Root = Board.RootBridges[Index];
    RootIndices.push_back(Data.AddRoot(Host, Root.BusBase, 0, 0, "PCI" + std::to_string(Index)));
    AddFunctionRecords(Data, RootIndices.back(), Root.Devices, Wired);
  }
  // The root bridges are on the board: the functions on their buses are
  // matched against the records below them.
  for (uint32_t Index : RootIndices) {
    Data.Record(Index).Flags59 |= BOARD_PCI_FLAG_EMBEDDED;
  }
  for (const auto &[Index, Device] : Wired) {
    WriteWiring(Data.Record(Index), *Device);
  }
}

// Exit code 2 means the run itself could not be done: no output directory, board, platform or
// written outputs. Exit code 1 means a driver's status was an error. The early returns before
// dispatch write no boot.log.
BootResult RunBoot(const Options &Opts)
{
  BootResult Result;
  std::ostringstream Summary;
  fs::path Out(Opts.OutDir);
  std::error_code Ec;
  fs::create_directories(Out, Ec);
  if (Ec) {
    Result.ExitCode = 2;
    Result.Summary = "cannot create " + Out.string() + ": " + Ec.message() + "\n";
    return Result;
  }

  Machine::Board Board;
  try {
    Board = Opts.BoardFile.empty() ? Machine::Board::Default() : Machine::Board::Load(Opts.BoardFile);
  } catch (const std::exception &E) {
    Result.ExitCode = 2;
    Result.Summary = "board: " + std::string(E.what()) + "\n";
    return Result;
  }

  // With --qemu the PCI devices are QEMU's models; QEMU must outlive the
  // machine built on it.
  std::unique_ptr<Qemu::BoardOnQemu> OnQemu;
  std::unique_ptr<BootPlatform> Platform;
  try {
    // Receives the board by pointer and can change it, so code that builds from the board or
    // describes it comes after. A null result means the machine is built without QEMU.
    OnQemu = StartQemuBoot(Opts, &Board);
    Platform = std::make_unique<BootPlatform>(
        BootPlatform{OnQemu ? OnQemu->BuildMachine() : Machine::BuildMachine(Board)});
    BuildDxe(*Platform, Board, Opts, Out);
    if (OnQemu) {
      OnQemu->Install(Platform->Machine);
    }
  } catch (const std::exception &E) {
    Result.ExitCode = 2;
    // OnQemu is still null when StartQemuBoot itself threw, so "qemu: " appears only if QEMU was
    // asked for and did not start. Later failures read "platform: ".
    Result.Summary = std::string(OnQemu || Opts.Qemu.empty() ? "platform: " : "qemu: ") + E.what() + "\n";
    return Result;
  }
  BootPlatform &P = *Platform;
  BootLog &Log = *P.Log;
  Log.Line(Topology(Board));
  if (OnQemu) {
    for (const auto &Line : OnQemu->Describe()) {
      Log.Line(Line);
    }
  }

  std::string ImageDir = Opts.ImageDir.empty() ? FW_IMAGE_DIR : Opts.ImageDir;
  bool Failed = false;
  // Stays null when a reset ends the boot before the tree is described; pci.json is then written
  // as an empty object.
  nlohmann::json PciTree;
  try {
    for (const char *Name : DriverOrder) {
      DispatchResult D;
      D.Image = Name;
      fs::path Path = fs::path(ImageDir) / (std::string(Name) + ".so");
      D.Present = fs::exists(Path);
      // A driver that was not built is no failure: it is logged, recorded and skipped, and the
      // exit code is not touched.
      if (!D.Present) {
        Log.Line(std::string("dispatch ") + Name + ": not built");
        Result.Dispatched.push_back(D);
        continue;
      }
      Log.Line(std::string("dispatch ") + Name);
      EFI_STATUS Status = EFI_LOAD_ERROR;
      bool SmmDriver = std::string(Name).ends_with("Smm");
      // The setup driver's forms travel in its image, as the package list
      // the image loader puts on its handle.
      Dxe::ImageServices::BeforeEntryFn BeforeEntry;
      if (std::string(Name) == "PlatformSetupDxe") {
        BeforeEntry = [&P](EFI_HANDLE ImageHandle) {
          P.Hii->InstallImagePackageList(ImageHandle, gSetupFormsPackageList, gSetupFormsPackageListSize);
        };
      }
      if (SmmDriver && P.Smm) {
        // The SMM core loads SMM drivers into SMRAM and runs their entry
        // points in SMM.
        P.Smm->RunInSmm([&] { Status = P.Images->DispatchDriver(Path.string(), &D.Error, nullptr, BeforeEntry); });
      } else {
        Status = P.Images->DispatchDriver(Path.string(), &D.Error, nullptr, BeforeEntry);
      }
      // Flushed before the result line, so the codes a driver reported stand between its dispatch
      // line and its entry point line.
      P.LogStatusCodes();
      D.Status = Status;
      // Follows the error text, not the status: a driver that ran and returned an error counts as
      // loaded, and the summary prints its status instead of "load error".
      D.Loaded = D.Error.empty();
      Log.Line(std::string("  ") + Name + " entry point: " + StatusText(Status) +
               (D.Error.empty() ? "" : " (" + D.Error + ")"));
      if (EFI_ERROR(Status)) {
        Failed = true;
      }
      Result.Dispatched.push_back(D);
    }

    // The boot manager's part: connect the PCI root bridges, then the events
    // of the hand-off to the operating system.
    EFI_BOOT_SERVICES *Bs = P.Core->BootServices();
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    // The buffer is a snapshot, so handles created while connecting are not visited by this loop;
    // the recursive flag TRUE covers child controllers. ConnectController's result is ignored
    // because a handle no driver manages returns an error even in a normal boot.
    if (Bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles) == EFI_SUCCESS) {
      for (UINTN Index = 0; Index < Count; Index++) {
        Bs->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
      }
      Bs->FreePool(Handles);
    }
    P.LogStatusCodes();
    // The PCI tree as the bus driver left it, before the operating system
    // would take over.
    PciTree = DescribePciTree(P.Machine.Platform->Pci(), Bs);
    Log.Line("PCI tree: " + std::to_string(PciTree["functions"].size()) + " functions");
    Log.Line("signal end of DXE");
    P.Core->SignalEventGroup(gEfiEndOfDxeEventGroupGuid);
    Log.Line("signal ready to boot");
    P.Core->SignalEventGroup(gEfiEventReadyToBootGuid);
    Log.Line("signal legacy boot");
    P.Core->SignalEventGroup(gEfiEventLegacyBootGuid);
    // As an OS loader does: read the memory map, then hand over with its key.
    UINTN MapSize = 0, MapKey = 0, DescriptorSize = 0;
    UINT32 Version = 0;
    std::vector<uint8_t> Map;
    EFI_STATUS Status;
    // Starts with room for four descriptors plus 64 bytes, 224 in all with 40-byte descriptors. If
    // that is too small, the call stores the needed size in MapSize and the next round adds the
    // margin again: 4800 becomes 5024. The vector is on the host's heap, so growing it leaves the
    // map unchanged.
    do {
      Map.resize(MapSize + 4 * sizeof(EFI_MEMORY_DESCRIPTOR) + 64);
      MapSize = Map.size();
      Status = Bs->GetMemoryMap(&MapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()), &MapKey,
                                &DescriptorSize, &Version);
    } while (Status == EFI_BUFFER_TOO_SMALL);
    Log.Line("memory map: " + std::to_string(DescriptorSize ? MapSize / DescriptorSize : 0) + " descriptors");
    // Boot services can only be left with the key of the current map, so nothing may allocate or
    // free firmware memory between reading the map and this call.
    Status = Bs->ExitBootServices(P.Core->ImageHandle(), MapKey);
    Log.Line("exit boot services: " + StatusText(Status));
    P.Variables->SetAtRuntime(true);
    P.Runtime->SetAtRuntime(true);
    P.LogStatusCodes();
  } catch (const Dxe::ResetRequested &Reset) {
    // The exception unwinds out of whatever asked for the reset, and the remaining steps are
    // skipped. A driver interrupted this way has no entry in Result.Dispatched, but the outputs
    // are still written.
    Result.ResetRequested = true;
    Log.Line("reset requested: the boot ends here");
  }

  std::string Error;
  // Stops at the first failure, so Error belongs to the write that failed. Log.Text() also
  // completes unfinished device lines, so log lines have to be added before this point.
  bool Written = WriteFile(Out / "boot.log", Log.Text(), &Error) &&
                 WriteFile(Out / "com1.txt", Log.Com1Text(), &Error) &&
                 WriteFile(Out / "pci.json", (PciTree.is_null() ? nlohmann::json::object() : PciTree).dump(2) + "\n", &Error) &&
                 P.Variables->WriteVariableDirectory((Out / "variables").string(), &Error) &&
                 (!OnQemu || WriteQemuPciView(*OnQemu, (Out / "qemu-pci.json").string(), &Error));
  if (!Written) {
    Result.ExitCode = 2;
    Summary << "output: " << Error << "\n";
  }

  Summary << Topology(Board) << "\n";
  for (const auto &D : Result.Dispatched) {
    Summary << "  " << D.Image << ": "
            << (!D.Present ? "not built" : (D.Loaded ? StatusText(D.Status) : "load error: " + D.Error)) << "\n";
  }
  Summary << "outputs in " << Out.string() << "/ (boot.log, com1.txt, pci.json, variables/)\n";
  // A 2 set by the output step is kept; a driver failure only replaces 0.
  if (Failed && Result.ExitCode == 0) {
    Result.ExitCode = 1;
  }
  Result.Summary = Summary.str();
  return Result;
}

}  // namespace Boot
