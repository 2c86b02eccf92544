// A small UEFI environment for the support library's unit tests: a system
// table whose boot services keep a checked pool in host memory (live blocks,
// unknown frees refused, the Nth allocation can fail), a protocol database
// of handles and interfaces, configuration tables and a variable store.
// Each boot-service call is counted, so a test can prove none was made.
#pragma once
#include <Uefi/Uefi.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace SupportLibTest {

class FakeUefi {
public:
  FakeUefi();
  ~FakeUefi();
  FakeUefi(const FakeUefi &) = delete;
  FakeUefi &operator=(const FakeUefi &) = delete;

  EFI_SYSTEM_TABLE *SystemTable() { return &St; }
  EFI_BOOT_SERVICES *BootServices() { return &Bs; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &Rt; }

  void AddConfigurationTable(const EFI_GUID &Guid, VOID *Table);
  void InstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid, VOID *Interface);
  void SetVariable(const std::u16string &Name, const EFI_GUID &Guid, std::vector<uint8_t> Data);

  // The Nth allocation from now fails (1 = the next); 0 cancels.
  void FailAllocation(uint64_t Nth) { FailAt = Nth; }
  size_t LiveBlocks() const { return Live.size(); }
  size_t BadFrees() const { return RefusedFrees; }
  uint64_t BootServiceCalls() const { return Calls; }
  uint64_t GetVariableCalls() const { return VariableCalls; }

private:
  static FakeUefi &Self();
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer);
  static EFI_STATUS EFIAPI FreePool(VOID *Buffer);
  static VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value);
  static VOID EFIAPI CopyMem(VOID *Destination, VOID *Source, UINTN Length);
  static EFI_STATUS EFIAPI LocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface);
  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                              UINTN *NoHandles, EFI_HANDLE **Buffer);
  static EFI_STATUS EFIAPI GetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                                       VOID *Data);

  struct Interface {
    EFI_HANDLE Handle;
    EFI_GUID Guid;
    VOID *Pointer;
  };

  EFI_SYSTEM_TABLE St{};
  EFI_BOOT_SERVICES Bs{};
  EFI_RUNTIME_SERVICES Rt{};
  std::vector<EFI_CONFIGURATION_TABLE> Tables;
  std::vector<Interface> Interfaces;
  std::map<std::pair<std::u16string, std::string>, std::vector<uint8_t>> Variables;
  std::map<VOID *, size_t> Live;
  uint64_t FailAt = 0;
  size_t RefusedFrees = 0;
  uint64_t Calls = 0;
  uint64_t VariableCalls = 0;
};

// Puts every library global back to its load-time zero, as a fresh image
// would have it.
void ResetSupportLib();

}  // namespace SupportLibTest
