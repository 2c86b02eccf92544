// A small stand-in for the boot and runtime services, enough for the
// libraries under test: pool and pages from the host heap (with failure
// injection and a record of page frees), a protocol table for
// LocateProtocol/HandleProtocol/OpenProtocol, events and notifications as
// call records, a variable store, and configuration tables.  Constructing
// one runs the service-table library constructors with it.
#pragma once

#include <Uefi/Uefi.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class FakeFirmware {
 public:
  FakeFirmware();
  ~FakeFirmware();
  FakeFirmware(const FakeFirmware &) = delete;
  FakeFirmware &operator=(const FakeFirmware &) = delete;

  static FakeFirmware &Current();

  void AddConfigurationTable(const EFI_GUID &Guid, void *Table);
  // Installs Interface for Guid on Handle (nullptr: found by LocateProtocol only).
  void AddProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface);
  void SetVariable(const std::u16string &Name, const EFI_GUID &Guid, std::vector<uint8_t> Data, UINT32 Attributes);

  EFI_SYSTEM_TABLE SystemTable{};
  EFI_BOOT_SERVICES BootServices{};
  EFI_RUNTIME_SERVICES RuntimeServices{};
  EFI_HANDLE ImageHandle = reinterpret_cast<EFI_HANDLE>(0x1000);

  // Pool: live buffers and their types; the Nth allocation from now fails.
  std::map<void *, std::pair<size_t, EFI_MEMORY_TYPE>> Pool;
  int FailAllocationIn = -1;
  size_t PoolFrees = 0;
  // Pages: a bump allocator over one arena; frees recorded as (address, pages).
  std::vector<std::pair<UINT64, UINTN>> FreedPages;
  std::vector<EFI_MEMORY_TYPE> PageTypes;
  // Protocol database.
  struct Protocol {
    EFI_HANDLE Handle;
    EFI_GUID Guid;
    void *Interface;
  };
  std::vector<Protocol> Protocols;
  int LocateCalls = 0;
  // OpenProtocol BY_DRIVER answer and the closes seen.
  EFI_STATUS OpenByDriverStatus = EFI_SUCCESS;
  int CloseCalls = 0;
  // Events: what was created, registered, signalled and closed.
  struct Event {
    UINT32 Type;
    EFI_TPL Tpl;
    EFI_EVENT_NOTIFY Notify;
    void *Context;
    EFI_GUID Group;
    bool HasGroup;
    int Signals = 0;
    bool Closed = false;
  };
  std::vector<Event> Events;  // EFI_EVENT is index + 1
  std::vector<std::pair<EFI_GUID, EFI_EVENT>> Notifies;
  std::vector<EFI_GUID> InstalledThenRemoved;
  std::vector<EFI_GUID> SignalledGroups;
  EFI_STATUS RegisterNotifyStatus = EFI_SUCCESS;
  // Variables by name and GUID.
  struct Variable {
    std::vector<uint8_t> Data;
    UINT32 Attributes;
  };
  std::map<std::pair<std::u16string, std::string>, Variable> Variables;
  // Bytes a variable grows by between the size probe and the read.
  size_t GrowVariableOnRead = 0;

  static std::string Key(const EFI_GUID &Guid);
  Event &EventOf(EFI_EVENT Handle) { return Events.at(reinterpret_cast<UINTN>(Handle) - 1); }

 private:
  std::vector<EFI_CONFIGURATION_TABLE> Tables;
  uint8_t *Arena = nullptr;
  UINTN ArenaNext = 0;
  friend struct FakeFirmwareServices;
};
