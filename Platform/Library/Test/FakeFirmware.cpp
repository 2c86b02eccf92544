/*
 * Backs the UEFI service tables with static functions that keep their state in one FakeFirmware
 * object. The services take no context argument, so they reach that object through a global
 * pointer, which the constructor sets and the destructor clears. A test constructs the object
 * first, seeds protocols, variables, tables and failure settings, runs the code under test, then
 * reads the recorded calls back from the public fields. A service called while no object exists
 * throws std::logic_error.
 */
#include "FakeFirmware.h"

#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {
FakeFirmware *gCurrent = nullptr;
// The constructor skips the first page, so 255 of these can be handed out.
constexpr UINTN ArenaPages = 256;

// Counts down to one injected failure, shared by pool and page allocations. With FailAllocationIn
// at 2, two calls succeed and the third fails.
bool Fail()
{
  auto &F = FakeFirmware::Current();
  if (F.FailAllocationIn < 0) {
    return false;
  }
  // The old value is compared, so the failing call leaves -1 behind and later allocations succeed
  // again.
  return F.FailAllocationIn-- == 0;
}
}  // namespace

struct FakeFirmwareServices {
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer)
  {
    if (Buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (Fail()) {
      return EFI_OUT_OF_RESOURCES;
    }
    // A zero-size request still gets a block of its own, with a recorded size of 0.
    void *Memory = malloc(Size == 0 ? 1 : Size);
    memset(Memory, 0xAF, Size);  // pool is not zeroed
    // FreePool accepts only addresses recorded here, and the destructor releases the ones still
    // listed.
    FakeFirmware::Current().Pool[Memory] = {Size, Type};
    *Buffer = Memory;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI FreePool(VOID *Buffer)
  {
    auto &F = FakeFirmware::Current();
    auto It = F.Pool.find(Buffer);
    // A foreign pointer or a second free is reported to the caller instead of reaching free().
    if (It == F.Pool.end()) {
      return EFI_INVALID_PARAMETER;
    }
    free(Buffer);
    F.Pool.erase(It);
    F.PoolFrees++;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                         EFI_PHYSICAL_ADDRESS *Memory)
  {
    auto &F = FakeFirmware::Current();
    // Other allocation types are refused before Fail() runs, so they do not use up the failure
    // countdown.
    if (Type != AllocateAnyPages || Memory == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Subtracting on the right keeps a huge Pages from overflowing a sum; ArenaNext never exceeds
    // ArenaPages. On a new object 255 pages fit and 256 do not.
    if (Fail() || Pages > ArenaPages - F.ArenaNext) {
      return EFI_OUT_OF_RESOURCES;
    }
    *Memory = reinterpret_cast<UINTN>(F.Arena) + EFI_PAGES_TO_SIZE(F.ArenaNext);
    F.ArenaNext += Pages;
    // One entry per successful call, not per page.
    F.PageTypes.push_back(MemoryType);
    return EFI_SUCCESS;
  }

  // Only records the call. The arena space is not reused, so its contents stay in place until the
  // destructor runs.
  static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages)
  {
    FakeFirmware::Current().FreedPages.push_back({Memory, Pages});
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI LocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface)
  {
    auto &F = FakeFirmware::Current();
    F.LocateCalls++;
    // Handles are ignored here, and the earliest entry with a matching GUID wins.
    for (auto &P : F.Protocols) {
      if (P.Guid == *Protocol) {
        *Interface = P.Interface;
        return EFI_SUCCESS;
      }
    }
    *Interface = nullptr;
    return EFI_NOT_FOUND;
  }

  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface)
  {
    for (auto &P : FakeFirmware::Current().Protocols) {
      if (P.Handle == Handle && P.Guid == *Protocol) {
        *Interface = P.Interface;
        return EFI_SUCCESS;
      }
    }
    // Unlike LocateProtocol, a miss leaves *Interface as the caller had it.
    return EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                                    EFI_INTERFACE_TYPE Type, VOID *Interface)
  {
    auto &F = FakeFirmware::Current();
    // A null handle asks for a new one. It is a plain number built from the table size: with two
    // entries present it is 0x100002.
    if (*Handle == nullptr) {
      *Handle = reinterpret_cast<EFI_HANDLE>(0x100000 + F.Protocols.size());
    }
    F.Protocols.push_back({*Handle, *Protocol, Interface});
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface)
  {
    auto &F = FakeFirmware::Current();
    for (auto It = F.Protocols.begin(); It != F.Protocols.end(); ++It) {
      // Handle, GUID and interface pointer must all match, so removing with the wrong interface
      // fails.
      if (It->Handle == Handle && It->Guid == *Protocol && It->Interface == Interface) {
        F.Protocols.erase(It);
        // Erasing invalidates It, so the GUID is taken from the argument and the loop is left at
        // once.
        F.InstalledThenRemoved.push_back(*Protocol);
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }

  // Answers with the configured status without consulting the protocol table, and does not write
  // *Interface. The comparison is exact, so BY_DRIVER combined with another attribute is
  // unsupported.
  static EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE Agent,
                                        EFI_HANDLE Controller, UINT32 Attributes)
  {
    return Attributes == EFI_OPEN_PROTOCOL_BY_DRIVER ? FakeFirmware::Current().OpenByDriverStatus
                                                     : EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE Agent,
                                         EFI_HANDLE Controller)
  {
    FakeFirmware::Current().CloseCalls++;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, const VOID *Context,
                                         const EFI_GUID *Group, EFI_EVENT *Event)
  {
    auto &F = FakeFirmware::Current();
    // An event that asks for notification on signal must bring a function to call.
    if (Event == nullptr || ((Type & EVT_NOTIFY_SIGNAL) && Notify == nullptr)) {
      return EFI_INVALID_PARAMETER;
    }
    // HasGroup, not the GUID value, tells whether the caller named a group.
    FakeFirmware::Event E{Type, Tpl, Notify, const_cast<VOID *>(Context), Group ? *Group : EFI_GUID{}, Group != nullptr};
    // The handle is the size after this push, so the first event gets 1 and no handle is null.
    F.Events.push_back(E);
    *Event = reinterpret_cast<EFI_EVENT>(F.Events.size());
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, VOID *Context,
                                       EFI_EVENT *Event)
  {
    return CreateEventEx(Type, Tpl, Notify, Context, nullptr, Event);
  }

  // Counts the signal but does not call Notify; a test that wants the callback has to invoke it
  // from Events. An unknown handle makes EventOf throw std::out_of_range.
  static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event)
  {
    auto &F = FakeFirmware::Current();
    auto &E = F.EventOf(Event);
    E.Signals++;
    if (E.HasGroup) {
      F.SignalledGroups.push_back(E.Group);
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event)
  {
    // The entry stays in the vector because removing it would shift the handles of later events.
    FakeFirmware::Current().EventOf(Event).Closed = true;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI RegisterProtocolNotify(EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration)
  {
    auto &F = FakeFirmware::Current();
    if (Registration == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Lets a test make registration fail; nothing is recorded in that case.
    if (EFI_ERROR(F.RegisterNotifyStatus)) {
      return F.RegisterNotifyStatus;
    }
    F.Notifies.push_back({*Protocol, Event});
    *Registration = reinterpret_cast<VOID *>(F.Notifies.size());
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                                       VOID *Data)
  {
    auto &F = FakeFirmware::Current();
    auto It = F.Variables.find({std::u16string(Name), FakeFirmware::Key(*Guid)});
    if (It == F.Variables.end()) {
      return EFI_NOT_FOUND;
    }
    auto &V = It->second;
    // With 4 bytes stored and GrowVariableOnRead at 2, a probe with size 0 reports 4 and the data
    // becomes 6. A retry with 4 is again too small and reports 6, and a third call with 6
    // succeeds.
    if (*DataSize < V.Data.size()) {
      *DataSize = V.Data.size();
      // The variable changes under the caller once it has its size.
      V.Data.resize(V.Data.size() + F.GrowVariableOnRead);
      // Cleared so that the growth happens once and a caller that retries can finish.
      F.GrowVariableOnRead = 0;
      return EFI_BUFFER_TOO_SMALL;
    }
    *DataSize = V.Data.size();
    memcpy(Data, V.Data.data(), V.Data.size());
    if (Attributes != nullptr) {
      *Attributes = V.Attributes;
    }
    return EFI_SUCCESS;
  }
};

FakeFirmware &FakeFirmware::Current()
{
  if (gCurrent == nullptr) {
    throw std::logic_error("no FakeFirmware");
  }
  return *gCurrent;
}

// A string of the raw bytes gives the variable map an ordered key. The explicit length keeps zero
// bytes inside the GUID from ending it early.
std::string FakeFirmware::Key(const EFI_GUID &Guid) { return std::string(reinterpret_cast<const char *>(&Guid), 16); }

FakeFirmware::FakeFirmware()
{
  using S = FakeFirmwareServices;
  // aligned_alloc wants a size that is a multiple of the alignment, which whole pages satisfy.
  Arena = static_cast<uint8_t *>(aligned_alloc(EFI_PAGE_SIZE, EFI_PAGES_TO_SIZE(ArenaPages)));
  // Start one page in so that large alignments are not met by chance.
  ArenaNext = 1;
  BootServices.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  BootServices.AllocatePool = S::AllocatePool;
  BootServices.FreePool = S::FreePool;
  BootServices.AllocatePages = S::AllocatePages;
  BootServices.FreePages = S::FreePages;
  BootServices.LocateProtocol = S::LocateProtocol;
  BootServices.HandleProtocol = S::HandleProtocol;
  BootServices.InstallProtocolInterface = S::InstallProtocolInterface;
  BootServices.UninstallProtocolInterface = S::UninstallProtocolInterface;
  BootServices.OpenProtocol = S::OpenProtocol;
  BootServices.CloseProtocol = S::CloseProtocol;
  BootServices.CreateEvent = S::CreateEvent;
  BootServices.CreateEventEx = S::CreateEventEx;
  BootServices.SignalEvent = S::SignalEvent;
  BootServices.CloseEvent = S::CloseEvent;
  BootServices.RegisterProtocolNotify = S::RegisterProtocolNotify;
  RuntimeServices.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  RuntimeServices.GetVariable = S::GetVariable;
  SystemTable.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  // The table points into this object, so the object must outlive whatever holds the table.
  SystemTable.BootServices = &BootServices;
  SystemTable.RuntimeServices = &RuntimeServices;
  // Set before the library constructors run, so a service called from one of them would find this
  // object.
  gCurrent = this;
  UefiBootServicesTableLibConstructor(ImageHandle, &SystemTable);
  UefiRuntimeServicesTableLibConstructor(ImageHandle, &SystemTable);
}

FakeFirmware::~FakeFirmware()
{
  // Only buffers not yet passed to FreePool are still in the map.
  for (auto &[Buffer, Info] : Pool) {
    free(Buffer);
  }
  free(Arena);
  gCurrent = nullptr;
}

void FakeFirmware::AddConfigurationTable(const EFI_GUID &Guid, void *Table)
{
  Tables.push_back({Guid, Table});
  // push_back may move the array, so the pointer is refreshed together with the count on each
  // addition.
  SystemTable.ConfigurationTable = Tables.data();
  SystemTable.NumberOfTableEntries = Tables.size();
}

void FakeFirmware::AddProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface)
{
  // Duplicates are kept; lookups return the earlier entry.
  Protocols.push_back({Handle, Guid, Interface});
}

void FakeFirmware::SetVariable(const std::u16string &Name, const EFI_GUID &Guid, std::vector<uint8_t> Data,
                               UINT32 Attributes)
{
  // Replaces the value and attributes of a variable that already has this name and GUID.
  Variables[{Name, Key(Guid)}] = {std::move(Data), Attributes};
}
