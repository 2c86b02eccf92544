/*
 * Fills UEFI boot, runtime and system tables with static functions that work on ordinary host
 * memory, so library code can run in a unit test. UEFI service pointers carry no context argument,
 * so the constructor registers its object in Current and the services find their state through
 * Self(). Tests feed the protocol, variable and configuration lists through plain member calls,
 * and the code under test reads them back through the tables. Pool blocks pass from AllocatePool
 * to FreePool by way of the Live map. Boot services share one call counter, while GetVariable has
 * its own.
 */
#include "FakeUefi.h"

#include <SupportLib.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace SupportLibTest {

namespace {
// Non-null just while a FakeUefi exists; a service called outside that span has no object to work
// on.
FakeUefi *Current;

// Uses the GUID's raw bytes as a map key, since std::string brings the ordering std::map needs.
// The explicit length keeps zero bytes inside the GUID from ending the key early.
std::string GuidKey(const EFI_GUID &Guid)
{
  return std::string(reinterpret_cast<const char *>(&Guid), sizeof(Guid));
}
}  // namespace

FakeUefi::FakeUefi()
{
  // Throws before Current is changed. The destructor does not run for an object whose constructor
  // threw, so the first instance stays registered.
  if (Current != nullptr) {
    throw std::logic_error("one FakeUefi at a time");
  }
  Current = this;
  Bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  Bs.AllocatePool = AllocatePool;
  Bs.FreePool = FreePool;
  Bs.SetMem = SetMem;
  Bs.CopyMem = CopyMem;
  Bs.LocateProtocol = LocateProtocol;
  Bs.HandleProtocol = HandleProtocol;
  Bs.LocateHandleBuffer = LocateHandleBuffer;
  Rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  Rt.GetVariable = GetVariable;
  St.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  St.BootServices = &Bs;
  St.RuntimeServices = &Rt;
}

FakeUefi::~FakeUefi()
{
  // Leaked blocks are released here without any report, so a test has to check LiveBlocks() while
  // the object is alive.
  for (auto &[Block, Size] : Live) {
    std::free(Block);
  }
  Current = nullptr;
}

FakeUefi &FakeUefi::Self()
{
  return *Current;
}

void FakeUefi::AddConfigurationTable(const EFI_GUID &Guid, VOID *Table)
{
  // Growing the vector may move its storage, so the pointer and the count in the system table are
  // set again after each addition.
  Tables.push_back({Guid, Table});
  St.ConfigurationTable = Tables.data();
  St.NumberOfTableEntries = Tables.size();
}

void FakeUefi::InstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid, VOID *Interface)
{
  Interfaces.push_back({Handle, Guid, Interface});
}

void FakeUefi::SetVariable(const std::u16string &Name, const EFI_GUID &Guid, std::vector<uint8_t> Data)
{
  Variables[{Name, GuidKey(Guid)}] = std::move(Data);
}

EFI_STATUS EFIAPI FakeUefi::AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer)
{
  FakeUefi &Uefi = Self();
  Uefi.Calls++;
  if (Buffer == nullptr || Type >= EfiMaxMemoryType) {
    return EFI_INVALID_PARAMETER;
  }
  // Counts down to the failing call: with FailAt 2 the first request leaves 1 and succeeds, the
  // second reaches 0 and fails, and later ones succeed again. Requests with bad arguments return
  // above and use up no step.
  if (Uefi.FailAt != 0 && --Uefi.FailAt == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Never zero-filled, so a caller that forgets to clear sees garbage.
  VOID *Block = std::malloc(Size == 0 ? 1 : Size);
  std::memset(Block, 0xA5, Size == 0 ? 1 : Size);
  Uefi.Live[Block] = Size;
  *Buffer = Block;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeUefi::FreePool(VOID *Buffer)
{
  FakeUefi &Uefi = Self();
  Uefi.Calls++;
  auto Block = Uefi.Live.find(Buffer);
  // Looked up before freeing, so a foreign, null or already freed pointer is counted and refused
  // instead of reaching std::free.
  if (Block == Uefi.Live.end()) {
    Uefi.RefusedFrees++;
    return EFI_INVALID_PARAMETER;
  }
  std::free(Buffer);
  Uefi.Live.erase(Block);
  return EFI_SUCCESS;
}

VOID EFIAPI FakeUefi::SetMem(VOID *Buffer, UINTN Size, UINT8 Value)
{
  Self().Calls++;
  std::memset(Buffer, Value, Size);
}

VOID EFIAPI FakeUefi::CopyMem(VOID *Destination, VOID *Source, UINTN Length)
{
  Self().Calls++;
  std::memmove(Destination, Source, Length);
}

EFI_STATUS EFIAPI FakeUefi::LocateProtocol(EFI_GUID *Protocol, VOID *, VOID **Interface)
{
  FakeUefi &Uefi = Self();
  Uefi.Calls++;
  if (Protocol == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Entries are searched in the order of installation, so the first interface with this GUID wins.
  for (const auto &Entry : Uefi.Interfaces) {
    if (Entry.Guid == *Protocol) {
      *Interface = Entry.Pointer;
      return EFI_SUCCESS;
    }
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FakeUefi::HandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface)
{
  FakeUefi &Uefi = Self();
  Uefi.Calls++;
  for (const auto &Entry : Uefi.Interfaces) {
    if (Entry.Handle == Handle && Entry.Guid == *Protocol) {
      *Interface = Entry.Pointer;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FakeUefi::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *,
                                               UINTN *NoHandles, EFI_HANDLE **Buffer)
{
  FakeUefi &Uefi = Self();
  Uefi.Calls++;
  if (SearchType != ByProtocol || Protocol == nullptr || NoHandles == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> Found;
  for (const auto &Entry : Uefi.Interfaces) {
    if (Entry.Guid == *Protocol) {
      Found.push_back(Entry.Handle);
    }
  }
  if (Found.empty()) {
    return EFI_NOT_FOUND;
  }
  VOID *Pool = nullptr;
  // This nested call adds a second boot-service call and takes a step of the FailAllocation
  // countdown. The caller owns the block and returns it through FreePool.
  EFI_STATUS Status = AllocatePool(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE), &Pool);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  std::memcpy(Pool, Found.data(), Found.size() * sizeof(EFI_HANDLE));
  *NoHandles = Found.size();
  *Buffer = static_cast<EFI_HANDLE *>(Pool);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeUefi::GetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                                        VOID *Data)
{
  FakeUefi &Uefi = Self();
  Uefi.VariableCalls++;
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto Variable = Uefi.Variables.find({std::u16string(Name), GuidKey(*Guid)});
  if (Variable == Uefi.Variables.end()) {
    return EFI_NOT_FOUND;
  }
  const std::vector<uint8_t> &Bytes = Variable->second;
  // Tested before Data, so a caller may ask for the size with a null buffer: size 0 for a 300-byte
  // variable returns this error with *DataSize set to 300.
  if (*DataSize < Bytes.size()) {
    *DataSize = Bytes.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr && !Bytes.empty()) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Bytes.empty()) {
    std::memcpy(Data, Bytes.data(), Bytes.size());
  }
  *DataSize = Bytes.size();
  if (Attributes != nullptr) {
    *Attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  }
  return EFI_SUCCESS;
}

// Needed between tests because InitSupportLib keeps the first tables it is given; without a reset
// the globals would still point into a destroyed FakeUefi.
void ResetSupportLib()
{
  LibSystemTable = nullptr;
  LibBootServices = nullptr;
  LibRuntimeServices = nullptr;
  LibImageHandle = nullptr;
  LibDxeServices = nullptr;
  LibStatusCode = nullptr;
  LibSmmStatusCode = nullptr;
  LibStatusCodeLocked = 0;
  LibInSmm = 0;
#if SUPPORT_LIB_SMM
  LibSmmBase2 = nullptr;
  LibSmst = nullptr;
#endif
}

}  // namespace SupportLibTest
