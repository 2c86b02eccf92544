// The DXE core on the host: the system table, the boot-services and
// runtime-services tables, and the services of the core itself.
//
// Core owns the protocol database and the event manager and fills their
// slots of EFI_BOOT_SERVICES with EFIAPI entry points.  Other components
// (memory, variables, runtime services, HOB list, PCD, images) fill their
// own slots through Attach, which calls their Install method.  The boot
// runner builds it in this order:
//
//   Machine::PhysicalMemory Ram;  Machine::VirtualClock Clock;
//   Dxe::MemoryServices Memory(Ram);  Dxe::VariableStore Variables(...);
//   Dxe::Core Core(Clock, Memory, Variables);   // or Core.Attach(...) later
//   Dxe::ImageServices Images(Core.SystemTable());  Core.Attach(Images);
//   EFI_SYSTEM_TABLE *St = Core.SystemTable();
//
// The table entry points reach the one active Core of the process: a test
// may create and destroy Cores one after another, but only one at a time.
#pragma once

#include "EventManager.h"
#include "ProtocolDatabase.h"
#include "VirtualClock.h"

#include <Protocol/LoadedImage.h>
#include <Uefi/Uefi.h>

#include <functional>
#include <string>
#include <vector>

namespace Dxe {

class Core {
 public:
  struct WatchdogSetting {
    UINTN Timeout = 0;  // seconds; 0: disabled
    UINT64 Code = 0;
    std::u16string Data;
    uint64_t SetAt = 0;  // virtual time, ns
    unsigned Count = 0;  // calls so far
  };

  explicit Core(Machine::VirtualClock &Clock);
  // The same, then Attach for each component in the order given.
  template <typename... Components>
  Core(Machine::VirtualClock &Clock, Components &...Parts) : Core(Clock)
  {
    (Attach(Parts), ...);
  }
  ~Core();
  Core(const Core &) = delete;
  Core &operator=(const Core &) = delete;

  // The Core the table entry points reach; nullptr when there is none.
  static Core *Active();

  // Lets a component fill its slots: Component.Install is called with the
  // tables it takes (boot and runtime services together, the system table,
  // the boot services or the runtime services; by reference or pointer).
  // The table CRCs are brought up to date afterwards.  A component with a
  // MapKey() (the memory services) also becomes the judge of the key
  // ExitBootServices is given.
  template <typename Component>
  void Attach(Component &Part);
  // The same for an installer that is not an object with Install.
  void AttachInstaller(const std::function<void(EFI_SYSTEM_TABLE &)> &Installer);
  // Recomputes the CRC32 of the three table headers.
  void UpdateTableCrcs();

  EFI_SYSTEM_TABLE *SystemTable() { return &St_; }
  EFI_BOOT_SERVICES *BootServices() { return &Bs_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &Rt_; }
  ProtocolDatabase &Database() { return Db_; }
  EventManager &Events() { return Events_; }
  Machine::VirtualClock &Clock() { return Clock_; }
  // The core's own image handle: the parent of the images it dispatches.
  EFI_HANDLE ImageHandle() const { return ImageHandle_; }

  // For the image dispatcher: a new handle carrying Image as its
  // EFI_LOADED_IMAGE_PROTOCOL.
  EFI_STATUS CreateImageHandle(EFI_LOADED_IMAGE_PROTOCOL *Image, EFI_HANDLE *Handle);

  // For the boot runner: end of DXE, ready to boot, legacy boot.
  void SignalEventGroup(const EFI_GUID &Group) { Events_.SignalGroup(Group); }

  // ExitBootServices asks this whether the caller's map key is current
  // (the memory services know); without a check every key is taken.
  void SetMapKeyCheck(std::function<bool(UINTN MapKey)> Check) { MapKeyCheck_ = std::move(Check); }
  bool BootServicesEnded() const { return BootServicesEnded_; }
  const WatchdogSetting &Watchdog() const { return Watchdog_; }

  // Services of the core itself (also reached through the table).
  EFI_STATUS Stall(UINTN Microseconds);
  EFI_STATUS InstallConfigurationTable(EFI_GUID *Guid, VOID *Table);
  EFI_STATUS GetNextMonotonicCount(UINT64 *Count);
  EFI_STATUS SetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16 *WatchdogData);
  EFI_STATUS ExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey);
  static EFI_STATUS CalculateCrc32(const VOID *Data, UINTN DataSize, UINT32 *Crc32);

 private:
  void FillBootServices();  // BootServicesTable.cpp
  void RefuseComponentServices();

  Machine::VirtualClock &Clock_;
  EventManager Events_;
  ProtocolDatabase Db_;
  EFI_SYSTEM_TABLE St_{};
  EFI_BOOT_SERVICES Bs_{};
  EFI_RUNTIME_SERVICES Rt_{};
  std::vector<EFI_CONFIGURATION_TABLE> ConfigTables_;
  EFI_LOADED_IMAGE_PROTOCOL CoreImage_{};
  EFI_HANDLE ImageHandle_ = nullptr;
  std::function<bool(UINTN)> MapKeyCheck_;
  bool BootServicesEnded_ = false;
  UINT64 MonotonicCount_ = 0;
  WatchdogSetting Watchdog_;
};

template <typename Component>
void Core::Attach(Component &Part)
{
  if constexpr (requires { Part.Install(Bs_, Rt_); }) {
    Part.Install(Bs_, Rt_);
  } else if constexpr (requires { Part.Install(St_); }) {
    Part.Install(St_);
  } else if constexpr (requires { Part.Install(&St_); }) {
    Part.Install(&St_);
  } else if constexpr (requires { Part.Install(Bs_); }) {
    Part.Install(Bs_);
  } else if constexpr (requires { Part.Install(&Bs_); }) {
    Part.Install(&Bs_);
  } else if constexpr (requires { Part.Install(Rt_); }) {
    Part.Install(Rt_);
  } else if constexpr (requires { Part.Install(&Rt_); }) {
    Part.Install(&Rt_);
  } else {
    static_assert(sizeof(Component) == 0, "the component has no Install method taking the tables");
  }
  // The memory services know the current map key.
  if constexpr (requires { static_cast<UINTN>(Part.MapKey()); }) {
    SetMapKeyCheck([&Part](UINTN Key) { return Key == Part.MapKey(); });
  }
  UpdateTableCrcs();
}

}  // namespace Dxe
