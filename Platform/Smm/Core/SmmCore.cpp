// Construction of the SMM core, the system table's pool, page, protocol and
// configuration-table services.
#include "SmmCore.h"

#include <cstring>
#include <stdexcept>

namespace Smm {

namespace {

// The table services are plain function pointers with no object argument, so they find their core
// through this pointer. The last core constructed is the active one.
std::atomic<SmmCore *> gActive{nullptr};

// Has static storage because the system table keeps a pointer to it.
CHAR16 gVendor[] = u"Simulated SMM Core";

// SMM pool and pages are SMRAM; the PI table only names these two types.
bool IsSmramType(EFI_MEMORY_TYPE Type) { return Type == EfiRuntimeServicesCode || Type == EfiRuntimeServicesData; }

}  // namespace

// Throws rather than returning a status, as a service called without a core has no state to work
// on. The reference is valid only while that core lives.
SmmCore &SmmCore::Active()
{
  SmmCore *Core = gActive.load();
  if (Core == nullptr) {
    throw std::logic_error("SMM service called with no SMM core");
  }
  return *Core;
}

SmmCore::SmmCore(Machine::Processors &Cpus, const Machine::PhysicalMemory &Memory, uint64_t SmramBase,
                 uint64_t SmramSize)
    : Cpus_(Cpus),
      Smram_(SmramBase, SmramSize),
      Protocols_(Dxe::ProtocolDatabase::Services{
          [this](EFI_EVENT Event) { NotifyFired(Event); },
          [this](UINTN Size, VOID **Buffer) { return Smram_.AllocatePool(Size, Buffer); },
          [this](VOID *Buffer) { return Smram_.FreePool(Buffer); }, nullptr, nullptr})
{
  // Checked before the core makes itself active, so a bad SMRAM range leaves the previously active
  // core in place.
  if (!Memory.Contains(SmramBase, SmramSize)) {
    throw std::invalid_argument("SMRAM must lie inside simulated RAM");
  }
  // Must come before InstallProtocols, whose SmiHandlerRegister calls reach this object through
  // Active().
  gActive.store(this);

  Smst_.Hdr.Signature = SMM_SMST_SIGNATURE;
  Smst_.Hdr.Revision = EFI_SMM_SYSTEM_TABLE2_REVISION;
  Smst_.Hdr.HeaderSize = sizeof(Smst_);
  Smst_.SmmFirmwareVendor = gVendor;
  Smst_.SmmFirmwareRevision = 0x00010000;
  Smst_.SmmInstallConfigurationTable = SmmInstallConfigurationTable;
  Smst_.SmmIo = {{CpuIoMemRead, CpuIoMemWrite}, {CpuIoIoRead, CpuIoIoWrite}};
  Smst_.SmmAllocatePool = SmmAllocatePool;
  Smst_.SmmFreePool = SmmFreePool;
  Smst_.SmmAllocatePages = SmmAllocatePages;
  Smst_.SmmFreePages = SmmFreePages;
  Smst_.SmmStartupThisAp = SmmStartupThisAp;
  Smst_.CurrentlyExecutingCpu = 0;
  Smst_.NumberOfCpus = Cpus.Count();
  Smst_.SmmInstallProtocolInterface = SmmInstallProtocolInterface;
  Smst_.SmmUninstallProtocolInterface = SmmUninstallProtocolInterface;
  Smst_.SmmHandleProtocol = SmmHandleProtocol;
  Smst_.SmmRegisterProtocolNotify = SmmRegisterProtocolNotify;
  Smst_.SmmLocateHandle = SmmLocateHandle;
  Smst_.SmmLocateProtocol = SmmLocateProtocol;
  Smst_.SmiManage = SmiManage;
  Smst_.SmiHandlerRegister = SmiHandlerRegister;
  Smst_.SmiHandlerUnRegister = SmiHandlerUnRegister;

  // Save areas live in SMRAM, one per processor slot (absent ones too, as
  // the table's NumberOfCpus counts every slot).
  VOID *Sizes = nullptr;
  VOID *States = nullptr;
  // Two parallel arrays indexed by processor slot, one of sizes and one of block addresses, taken
  // from SMRAM as handlers reach them through the system table.
  if (EFI_ERROR(Smram_.AllocatePool(Cpus.Count() * sizeof(UINTN), &Sizes)) ||
      EFI_ERROR(Smram_.AllocatePool(Cpus.Count() * sizeof(VOID *), &States))) {
    throw std::invalid_argument("SMRAM too small for the save areas");
  }
  Smst_.CpuSaveStateSize = static_cast<UINTN *>(Sizes);
  Smst_.CpuSaveState = static_cast<VOID **>(States);
  for (uint32_t Index = 0; Index < Cpus.Count(); Index++) {
    VOID *Block = nullptr;
    if (EFI_ERROR(Smram_.AllocatePool(sizeof(SMM_CPU_SAVE_STATE), &Block))) {
      throw std::invalid_argument("SMRAM too small for the save areas");
    }
    auto *State = static_cast<SMM_CPU_SAVE_STATE *>(Block);
    // Cleared by hand so that every register starts at zero and IoValid at false, whatever the
    // pool memory held.
    memset(State, 0, sizeof(*State));
    State->Lma = EFI_SMM_SAVE_STATE_REGISTER_LMA_64BIT;
    State->ProcessorId = Cpus[Index].ApicId;
    // SaveStates_ and the table's CpuSaveState hold the same addresses, so what Dispatch fills in
    // is what handlers see through the table.
    SaveStates_.push_back(State);
    Smst_.CpuSaveState[Index] = State;
    Smst_.CpuSaveStateSize[Index] = sizeof(SMM_CPU_SAVE_STATE);
  }

  Base2_ = {Base2InSmm, Base2GetSmstLocation};
  // SMRAM starts closed and unlocked. Access2Lock refuses while it is open, and once locked it
  // cannot be opened again.
  Access2_ = {Access2Open, Access2Close, Access2Lock, Access2GetCapabilities, FALSE, FALSE};
  // 0xFF is the largest command that fits the byte passed on by the software SMI trigger;
  // SwRegister takes its upper limit from here.
  SwDispatch_ = {SwRegister, SwUnRegister, 0xFF};
  SxDispatch_ = {SxRegister, SxUnRegister};
  UsbDispatch_ = {UsbRegister, UsbUnRegister};
  PeriodicDispatch_ = {PeriodicRegister, PeriodicUnRegister, PeriodicNextShorterInterval};
  SmmCpu_ = {ReadSaveState, WriteSaveState};
  CpuService_ = {CpuServiceGetProcessorInfo, CpuServiceSwitchBsp,      CpuServiceAddProcessor,
                 CpuServiceRemoveProcessor,  CpuServiceWhoAmI,         CpuServiceRegisterExceptionHandler};
  // Comes last so that the interfaces are filled in before they can be located.
  InstallProtocols();
}

SmmCore::~SmmCore()
{
  // A pending tick's callback captures this core, so each must be cancelled before the members go
  // away.
  PeriodicHandlers_.ForEach([this](EFI_HANDLE, PeriodicRecord &Record) {
    // A ClockId of zero means that no tick is pending for the record.
    if (Record.ClockId != 0 && Cpus_.Clock() != nullptr) {
      Cpus_.Clock()->Cancel(Record.ClockId);
    }
    return true;
  });
  SmmCore *Self = this;
  // Clears the pointer only if it still names this core; when a newer core has taken over, that
  // one stays active. The local copy is needed because a failed exchange overwrites its first
  // argument.
  gActive.compare_exchange_strong(Self, nullptr);
}

void SmmCore::InstallProtocols()
{
  // The dispatchers are root handlers registered first, so they run ahead
  // of the drivers' own root handlers on every SMI.
  EFI_HANDLE Handle;
  // SmiManage walks handlers in registration order, which makes these four calls the running order
  // as well. The handles are dropped, as the core never unregisters its own dispatchers.
  SmiHandlerRegister(SwRootHandler, nullptr, &Handle);
  SmiHandlerRegister(SxRootHandler, nullptr, &Handle);
  SmiHandlerRegister(UsbRootHandler, nullptr, &Handle);
  SmiHandlerRegister(PeriodicRootHandler, nullptr, &Handle);

  struct {
    EFI_GUID *Guid;
    VOID *Interface;
  } Installs[] = {
      {&gEfiSmmSwDispatch2ProtocolGuid, &SwDispatch_},
      {&gEfiSmmSxDispatch2ProtocolGuid, &SxDispatch_},
      {&gEfiSmmUsbDispatch2ProtocolGuid, &UsbDispatch_},
      {&gEfiSmmPeriodicTimerDispatch2ProtocolGuid, &PeriodicDispatch_},
      {&gEfiSmmCpuProtocolGuid, &SmmCpu_},
      {&gEfiSmmCpuServiceProtocolGuid, &CpuService_},
      {&gEfiSmmCpuIo2ProtocolGuid, &Smst_.SmmIo},
  };
  // Installing may fire notifications, and NotifyFired walks the database and Notifies_, which
  // this lock guards.
  std::lock_guard<std::recursive_mutex> Guard(ProtocolLock_);
  for (const auto &Install : Installs) {
    // Reset to null on each pass so that every protocol gets a new handle instead of joining the
    // previous one. The interfaces are members of this core and are valid only as long as it is.
    EFI_HANDLE NewHandle = nullptr;
    Protocols_.InstallProtocolInterface(&NewHandle, Install.Guid, EFI_NATIVE_INTERFACE, Install.Interface);
  }
}

// ---- Pool and pages ----

EFI_STATUS EFIAPI SmmCore::SmmAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer)
{
  // Only the two runtime types are accepted. The core's own allocations go straight to Smram_ and
  // do not pass this test.
  if (!IsSmramType(PoolType) || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return Active().Smram_.AllocatePool(Size, Buffer);
}

EFI_STATUS EFIAPI SmmCore::SmmFreePool(VOID *Buffer) { return Active().Smram_.FreePool(Buffer); }

EFI_STATUS EFIAPI SmmCore::SmmAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                            EFI_PHYSICAL_ADDRESS *Memory)
{
  if (!IsSmramType(MemoryType)) {
    return EFI_INVALID_PARAMETER;
  }
  return Active().Smram_.AllocatePages(Type, Pages, Memory);
}

EFI_STATUS EFIAPI SmmCore::SmmFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages)
{
  return Active().Smram_.FreePages(Memory, Pages);
}

// ---- Configuration table ----

EFI_STATUS EFIAPI SmmCore::SmmInstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2 *SystemTable,
                                                        const EFI_GUID *Guid, VOID *Table, UINTN TableSize)
{
  SmmCore &Self = Active();
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::lock_guard<std::recursive_mutex> Guard(Self.ProtocolLock_);
  auto &Tables = Self.ConfigurationTables_;
  auto It = Tables.begin();
  // Looks for an entry with the same GUID; ending at end() means there is none. What follows
  // depends on Table: null removes the entry, otherwise it is replaced or added, so a GUID appears
  // at most once.
  while (It != Tables.end() && !(It->VendorGuid == *Guid)) {
    ++It;
  }
  if (Table == nullptr) {
    if (It == Tables.end()) {
      return EFI_NOT_FOUND;
    }
    Tables.erase(It);
  } else if (It != Tables.end()) {
    // Only the pointer is stored, here and when adding, so the table's owner has to keep it alive
    // while it is installed.
    It->VendorTable = Table;
  } else {
    Tables.push_back({*Guid, Table});
  }
  // Adding or erasing can move the array or change its length, so count and address are published
  // again after every change. A pointer a handler read from the system table earlier may be stale
  // afterwards.
  Self.Smst_.NumberOfTableEntries = Tables.size();
  Self.Smst_.SmmConfigurationTable = Tables.empty() ? nullptr : Tables.data();
  return EFI_SUCCESS;
}

// ---- Protocol database ----

EFI_STATUS EFIAPI SmmCore::SmmInstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                                       EFI_INTERFACE_TYPE InterfaceType, VOID *Interface)
{
  SmmCore &Self = Active();
  // The lock is recursive because an install can call notify functions on the same thread, and
  // these may use the protocol services again.
  std::lock_guard<std::recursive_mutex> Guard(Self.ProtocolLock_);
  return Self.Protocols_.InstallProtocolInterface(Handle, Protocol, InterfaceType, Interface);
}

EFI_STATUS EFIAPI SmmCore::SmmUninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface)
{
  SmmCore &Self = Active();
  std::lock_guard<std::recursive_mutex> Guard(Self.ProtocolLock_);
  return Self.Protocols_.UninstallProtocolInterface(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI SmmCore::SmmHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface)
{
  SmmCore &Self = Active();
  std::lock_guard<std::recursive_mutex> Guard(Self.ProtocolLock_);
  return Self.Protocols_.HandleProtocol(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI SmmCore::SmmLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                           UINTN *BufferSize, EFI_HANDLE *Buffer)
{
  SmmCore &Self = Active();
  std::lock_guard<std::recursive_mutex> Guard(Self.ProtocolLock_);
  return Self.Protocols_.LocateHandle(SearchType, Protocol, SearchKey, BufferSize, Buffer);
}

EFI_STATUS EFIAPI SmmCore::SmmLocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface)
{
  SmmCore &Self = Active();
  std::lock_guard<std::recursive_mutex> Guard(Self.ProtocolLock_);
  return Self.Protocols_.LocateProtocol(Protocol, Registration, Interface);
}

// SMM notifications are functions, not events: each registration is given
// to the database as a stand-in event, and its signal calls the function
// once for every instance installed since the last call.
EFI_STATUS EFIAPI SmmCore::SmmRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function,
                                                     VOID **Registration)
{
  SmmCore &Self = Active();
  if (Protocol == nullptr || Registration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::lock_guard<std::recursive_mutex> Guard(Self.ProtocolLock_);
  if (Function == nullptr) {
    // A NULL function cancels the registration *Registration.
    for (auto It = Self.Notifies_.begin(); It != Self.Notifies_.end(); ++It) {
      // Both the registration value and the GUID must match; a mismatch in either ends in
      // EFI_NOT_FOUND.
      if ((*It)->Registration == *Registration && (*It)->Protocol == *Protocol) {
        // Done before the erase, since the database uses the record's address as its event and the
        // erase frees the record.
        Self.Protocols_.UnregisterProtocolNotify(It->get());
        Self.Notifies_.erase(It);
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  // Allocated on its own because its address serves as the event and must stay the same when
  // Notifies_ grows.
  auto Record = std::make_unique<NotifyRecord>(NotifyRecord{*Protocol, Function, nullptr});
  EFI_STATUS Status = Self.Protocols_.RegisterProtocolNotify(&Record->Protocol, Record.get(), &Record->Registration);
  // On failure the unique_ptr frees the record, and neither *Registration nor Notifies_ has
  // changed.
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Registration = Record->Registration;
  Self.Notifies_.push_back(std::move(Record));
  return EFI_SUCCESS;
}

// Called by the database when a registered protocol is installed; the event is really the
// NotifyRecord given at registration. It runs under the ProtocolLock_ held by the installing
// service.
void SmmCore::NotifyFired(EFI_EVENT Event)
{
  auto *Record = static_cast<NotifyRecord *>(Event);
  for (;;) {
    EFI_HANDLE Handle = nullptr;
    // Room for exactly one handle, so instances are fetched one at a time. With two new instances
    // the function runs twice and the third lookup fails, which ends the loop.
    UINTN Size = sizeof(Handle);
    if (EFI_ERROR(Protocols_.LocateHandle(ByRegisterNotify, nullptr, Record->Registration, &Size, &Handle))) {
      return;
    }
    VOID *Interface = nullptr;
    Protocols_.HandleProtocol(Handle, &Record->Protocol, &Interface);
    // The function gets a pointer to this copy, because cancelling the registration inside the
    // call frees the record and the GUID in it.
    EFI_GUID Guid = Record->Protocol;
    Record->Function(&Guid, Interface, Handle);
    // The function may have cancelled its own registration.
    bool StillRegistered = false;
    // Compares addresses only: Record may already be freed here and must not be followed until it
    // is found in the list.
    for (const auto &Live : Notifies_) {
      StillRegistered = StillRegistered || Live.get() == Record;
    }
    if (!StillRegistered) {
      return;
    }
  }
}

}  // namespace Smm
