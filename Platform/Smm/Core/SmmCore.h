// The SMM core: SMRAM and its allocator, the SMM system table with its own
// protocol database, root and GUID SMI handlers, the SMI dispatchers
// (software SMI, sleep states, USB, periodic timer), per-processor save
// state, the SMM CPU service with exception-handler registration and
// machine-check delivery, and the SMM Base2 and SMM Access2 protocols that
// DXE code uses to find all of it.
//
// The table's services carry no "this" pointer, so one SMM core is active
// per process at a time (the one constructed last).
//
// An SMI is entered by a host call (the machine's port model for port 0xB2,
// the boot runner for S3 entry or USB, the virtual clock for the periodic
// timer).  It runs on the processor that raised it: the root handlers are
// called (the dispatchers among them, which call their child handlers),
// and the SMI ends once every procedure started with SmmStartupThisAp has
// returned.  An SMI raised while another is being served is held pending
// and served right after it, as the chipset does.
#pragma once

#include <Pi/PiSmmCis.h>
#include <Protocol/SmmAccess2.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmCpu.h>
#include <Protocol/SmmCpuService.h>
#include <Protocol/SmmPeriodicTimerDispatch2.h>
#include <Protocol/SmmSwDispatch2.h>
#include <Protocol/SmmSxDispatch2.h>
#include <Protocol/SmmUsbDispatch2.h>

#include "HandlerList.h"
#include "PhysicalMemory.h"
#include "ProtocolDatabase.h"
#include "Processors.h"
#include "SaveState.h"
#include "SimulatedPlatform.h"
#include "Smram.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

namespace Smm {

class SmmCore {
 public:
  // The command and data ports of the software SMI.
  static constexpr uint16_t SwSmiCommandPort = 0xB2;
  static constexpr uint16_t SwSmiDataPort = 0xB3;
  // Periodic-timer ticks the chipset offers, longest first (100 ns units).
  static constexpr uint64_t PeriodicTickIntervals[] = {640000, 320000, 160000, 80000, 15000};

  // SMRAM is [SmramBase, SmramBase + SmramSize), page aligned and inside
  // Memory's RAM.  The virtual clock is the processors' one.
  SmmCore(Machine::Processors &Cpus, const Machine::PhysicalMemory &Memory, uint64_t SmramBase,
          uint64_t SmramSize);
  ~SmmCore();
  SmmCore(const SmmCore &) = delete;
  SmmCore &operator=(const SmmCore &) = delete;

  EFI_SMM_SYSTEM_TABLE2 *Smst() { return &Smst_; }
  // DXE protocols, installed by the boot runner in the DXE database.
  EFI_SMM_BASE2_PROTOCOL *Base2() { return &Base2_; }
  EFI_SMM_ACCESS2_PROTOCOL *Access2() { return &Access2_; }
  Dxe::ProtocolDatabase &Protocols() { return Protocols_; }
  SmramAllocator &Smram() { return Smram_; }
  Machine::Processors &Cpus() { return Cpus_; }

  // Takes the software SMI from the platform's port model: a write to port
  // 0xB2 enters SMM on the writing processor, with port 0xB3's byte as data.
  void ConnectPlatform(Machine::SimulatedPlatform &Platform);

  // ---- Entering SMM ----
  // Port 0xB2 written with Command by the current processor.
  void EnterSmmOnSoftwareSmi(uint8_t Command);
  // The value the next software SMI finds in port 0xB3.
  void SetSoftwareSmiData(uint8_t Data) { SwSmiData_ = Data; }
  // The sleep-state entry SMI (the write of SLP_EN with SLP_TYP = Type).
  void EnterSleepState(EFI_SLEEP_TYPE Type);
  // A USB SMI of the host controller at Controller.
  void RaiseUsbSmi(EFI_USB_SMI_TYPE Type, const EFI_DEVICE_PATH_PROTOCOL *Controller);
  // A machine check on every present processor at once: each one's thread
  // runs the registered handler concurrently.  False when none is registered.
  bool DeliverMachineCheck();
  // Runs Fn on the current processor inside SMM (SMM driver entry points).
  void RunInSmm(const std::function<void()> &Fn);

  bool InSmm() const { return InSmm_.load(); }
  uint64_t SmiCount() const { return SmiCount_.load(); }
  SMM_CPU_SAVE_STATE &SaveState(uint32_t Cpu) { return *SaveStates_.at(Cpu); }

 private:
  struct SmiEvent {
    enum Kind { Software, Sleep, Usb, Periodic } Source;
    uint32_t Cpu = 0;
    uint8_t Command = 0, Data = 0;
    EFI_SLEEP_TYPE SleepType = SxS0;
    EFI_USB_SMI_TYPE UsbType = UsbLegacy;
    std::vector<uint8_t> UsbPath;
    EFI_HANDLE Timer = nullptr;
  };
  struct SmiRecord {
    EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
    bool Root;
    EFI_GUID Type;
  };
  struct SwRecord {
    EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
    EFI_SMM_SW_REGISTER_CONTEXT Context;
  };
  struct SxRecord {
    EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
    EFI_SMM_SX_REGISTER_CONTEXT Context;
  };
  struct UsbRecord {
    EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
    EFI_SMM_USB_REGISTER_CONTEXT Context;  // Device points into Path
    std::vector<uint8_t> Path;
  };
  struct PeriodicRecord {
    EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
    EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT Context;
    uint64_t Elapsed = 0;  // 100 ns units since the handler last ran
    uint64_t ClockId = 0;
  };
  struct NotifyRecord {
    EFI_GUID Protocol;
    EFI_SMM_NOTIFY_FN Function;
    VOID *Registration;
  };

  static SmmCore &Active();

  // SmmCore.cpp: table, pool, protocols, configuration table.
  void InstallProtocols();
  void NotifyFired(EFI_EVENT Event);
  static EFI_STATUS EFIAPI SmmInstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2 *SystemTable,
                                                        const EFI_GUID *Guid, VOID *Table, UINTN TableSize);
  static EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  static EFI_STATUS EFIAPI SmmFreePool(VOID *Buffer);
  static EFI_STATUS EFIAPI SmmAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                            EFI_PHYSICAL_ADDRESS *Memory);
  static EFI_STATUS EFIAPI SmmFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  static EFI_STATUS EFIAPI SmmInstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                                       EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
  static EFI_STATUS EFIAPI SmmUninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface);
  static EFI_STATUS EFIAPI SmmHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface);
  static EFI_STATUS EFIAPI SmmRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function,
                                                     VOID **Registration);
  static EFI_STATUS EFIAPI SmmLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                           UINTN *BufferSize, EFI_HANDLE *Buffer);
  static EFI_STATUS EFIAPI SmmLocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface);

  // SmiHandlers.cpp: registration, SmiManage and the entry loop.
  void Raise(SmiEvent Event);
  void Dispatch(const SmiEvent &Event);
  void WaitForAps();
  static EFI_STATUS EFIAPI SmiManage(const EFI_GUID *HandlerType, const VOID *Context, VOID *CommBuffer,
                                     UINTN *CommBufferSize);
  static EFI_STATUS EFIAPI SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID *HandlerType,
                                              EFI_HANDLE *DispatchHandle);
  static EFI_STATUS EFIAPI SmiHandlerUnRegister(EFI_HANDLE DispatchHandle);

  // Dispatchers.cpp: software SMI, sleep state, USB.
  static EFI_STATUS EFIAPI SwRootHandler(EFI_HANDLE, const VOID *, VOID *, UINTN *);
  static EFI_STATUS EFIAPI SwRegister(const EFI_SMM_SW_DISPATCH2_PROTOCOL *This,
                                      EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                      EFI_SMM_SW_REGISTER_CONTEXT *RegisterContext, EFI_HANDLE *DispatchHandle);
  static EFI_STATUS EFIAPI SwUnRegister(const EFI_SMM_SW_DISPATCH2_PROTOCOL *This, EFI_HANDLE DispatchHandle);
  static EFI_STATUS EFIAPI SxRootHandler(EFI_HANDLE, const VOID *, VOID *, UINTN *);
  static EFI_STATUS EFIAPI SxRegister(const EFI_SMM_SX_DISPATCH2_PROTOCOL *This,
                                      EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                      const EFI_SMM_SX_REGISTER_CONTEXT *RegisterContext, EFI_HANDLE *DispatchHandle);
  static EFI_STATUS EFIAPI SxUnRegister(const EFI_SMM_SX_DISPATCH2_PROTOCOL *This, EFI_HANDLE DispatchHandle);
  static EFI_STATUS EFIAPI UsbRootHandler(EFI_HANDLE, const VOID *, VOID *, UINTN *);
  static EFI_STATUS EFIAPI UsbRegister(const EFI_SMM_USB_DISPATCH2_PROTOCOL *This,
                                       EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                       const EFI_SMM_USB_REGISTER_CONTEXT *RegisterContext,
                                       EFI_HANDLE *DispatchHandle);
  static EFI_STATUS EFIAPI UsbUnRegister(const EFI_SMM_USB_DISPATCH2_PROTOCOL *This, EFI_HANDLE DispatchHandle);

  // As a root handler: calls Serve(Event, Handle, Record) for every child
  // when the SMI being served is of this kind.
  template <typename Record, typename Fn>
  EFI_STATUS ServeChildren(typename SmiEvent::Kind Kind, HandlerList<Record> &Children, Fn &&Serve)
  {
    const SmiEvent *Event = Current_;
    if (Event == nullptr || Event->Source != Kind) {
      return EFI_INTERRUPT_PENDING;
    }
    Children.ForEach([&](EFI_HANDLE Handle, Record &Child) {
      Serve(*Event, Handle, Child);
      return true;
    });
    return EFI_WARN_INTERRUPT_SOURCE_QUIESCED;
  }

  // PeriodicTimer.cpp
  void ArmTimer(EFI_HANDLE Handle);
  void TimerTick(EFI_HANDLE Handle);
  static EFI_STATUS EFIAPI PeriodicRootHandler(EFI_HANDLE, const VOID *, VOID *, UINTN *);
  static EFI_STATUS EFIAPI PeriodicRegister(const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL *This,
                                            EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                            const EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT *RegisterContext,
                                            EFI_HANDLE *DispatchHandle);
  static EFI_STATUS EFIAPI PeriodicUnRegister(const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL *This,
                                              EFI_HANDLE DispatchHandle);
  static EFI_STATUS EFIAPI PeriodicNextShorterInterval(const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL *This,
                                                       UINT64 **SmiTickInterval);

  // CpuServices.cpp: start-this-processor, save state, CPU I/O, CPU service.
  static EFI_STATUS EFIAPI SmmStartupThisAp(EFI_AP_PROCEDURE Procedure, UINTN CpuNumber, VOID *ProcArguments);
  static EFI_STATUS EFIAPI ReadSaveState(const EFI_SMM_CPU_PROTOCOL *This, UINTN Width,
                                         EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex, VOID *Buffer);
  static EFI_STATUS EFIAPI WriteSaveState(const EFI_SMM_CPU_PROTOCOL *This, UINTN Width,
                                          EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex,
                                          const VOID *Buffer);
  static EFI_STATUS EFIAPI CpuIoMemRead(const EFI_SMM_CPU_IO2_PROTOCOL *This, EFI_SMM_IO_WIDTH Width,
                                        UINT64 Address, UINTN Count, VOID *Buffer);
  static EFI_STATUS EFIAPI CpuIoMemWrite(const EFI_SMM_CPU_IO2_PROTOCOL *This, EFI_SMM_IO_WIDTH Width,
                                         UINT64 Address, UINTN Count, VOID *Buffer);
  static EFI_STATUS EFIAPI CpuIoIoRead(const EFI_SMM_CPU_IO2_PROTOCOL *This, EFI_SMM_IO_WIDTH Width,
                                       UINT64 Address, UINTN Count, VOID *Buffer);
  static EFI_STATUS EFIAPI CpuIoIoWrite(const EFI_SMM_CPU_IO2_PROTOCOL *This, EFI_SMM_IO_WIDTH Width,
                                        UINT64 Address, UINTN Count, VOID *Buffer);
  static EFI_STATUS EFIAPI CpuServiceGetProcessorInfo(const EFI_SMM_CPU_SERVICE_PROTOCOL *This,
                                                      UINTN ProcessorNumber,
                                                      EFI_PROCESSOR_INFORMATION *ProcessorInfoBuffer);
  static EFI_STATUS EFIAPI CpuServiceSwitchBsp(const EFI_SMM_CPU_SERVICE_PROTOCOL *This, UINTN ProcessorNumber);
  static EFI_STATUS EFIAPI CpuServiceAddProcessor(const EFI_SMM_CPU_SERVICE_PROTOCOL *This, UINT64 ProcessorId,
                                                  UINTN *ProcessorNumber);
  static EFI_STATUS EFIAPI CpuServiceRemoveProcessor(const EFI_SMM_CPU_SERVICE_PROTOCOL *This,
                                                     UINTN ProcessorNumber);
  static EFI_STATUS EFIAPI CpuServiceWhoAmI(const EFI_SMM_CPU_SERVICE_PROTOCOL *This, UINTN *ProcessorNumber);
  static EFI_STATUS EFIAPI CpuServiceRegisterExceptionHandler(const EFI_SMM_CPU_SERVICE_PROTOCOL *This,
                                                              EFI_EXCEPTION_TYPE ExceptionType,
                                                              EFI_CPU_INTERRUPT_HANDLER InterruptHandler);

  // SmmAccess.cpp: SMM Base2 and SMM Access2.
  static EFI_STATUS EFIAPI Base2InSmm(const EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram);
  static EFI_STATUS EFIAPI Base2GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst);
  static EFI_STATUS EFIAPI Access2Open(EFI_SMM_ACCESS2_PROTOCOL *This);
  static EFI_STATUS EFIAPI Access2Close(EFI_SMM_ACCESS2_PROTOCOL *This);
  static EFI_STATUS EFIAPI Access2Lock(EFI_SMM_ACCESS2_PROTOCOL *This);
  static EFI_STATUS EFIAPI Access2GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL *This, UINTN *SmramMapSize,
                                                  EFI_SMRAM_DESCRIPTOR *SmramMap);
  uint64_t SmramRegionState() const;

  Machine::Processors &Cpus_;
  SmramAllocator Smram_;
  std::recursive_mutex ProtocolLock_;  // the database is not thread-safe
  Dxe::ProtocolDatabase Protocols_;
  std::vector<std::unique_ptr<NotifyRecord>> Notifies_;

  EFI_SMM_SYSTEM_TABLE2 Smst_{};
  std::vector<EFI_CONFIGURATION_TABLE> ConfigurationTables_;
  std::vector<SMM_CPU_SAVE_STATE *> SaveStates_;

  EFI_SMM_BASE2_PROTOCOL Base2_{};
  EFI_SMM_ACCESS2_PROTOCOL Access2_{};
  EFI_SMM_SW_DISPATCH2_PROTOCOL SwDispatch_{};
  EFI_SMM_SX_DISPATCH2_PROTOCOL SxDispatch_{};
  EFI_SMM_USB_DISPATCH2_PROTOCOL UsbDispatch_{};
  EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL PeriodicDispatch_{};
  EFI_SMM_CPU_PROTOCOL SmmCpu_{};
  EFI_SMM_CPU_SERVICE_PROTOCOL CpuService_{};

  HandlerList<SmiRecord> SmiHandlers_;
  HandlerList<SwRecord> SwHandlers_;
  HandlerList<SxRecord> SxHandlers_;
  HandlerList<UsbRecord> UsbHandlers_;
  HandlerList<PeriodicRecord> PeriodicHandlers_;
  std::mutex PeriodicLock_;  // Elapsed and ClockId of the periodic records

  std::mutex SmiLock_;
  std::deque<SmiEvent> PendingSmis_;
  bool Dispatching_ = false;
  const SmiEvent *Current_ = nullptr;  // the SMI being served
  std::atomic<bool> InSmm_{false};
  std::atomic<uint64_t> SmiCount_{0};
  std::atomic<uint8_t> SwSmiData_{0};

  std::mutex ApLock_;
  std::set<uint32_t> StartedAps_;

  std::atomic<EFI_CPU_INTERRUPT_HANDLER> ExceptionHandlers_[32] = {};
};

}  // namespace Smm
