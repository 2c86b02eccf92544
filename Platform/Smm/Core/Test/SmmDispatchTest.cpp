// SMI entry and the dispatchers: software SMI through port 0xB2, root and
// GUID handlers, sleep state, USB and the periodic timer.
#include <Hw/HwInterface.h>

#include "SmmFixture.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace {

using SmmTest::SmmMachine;

// Raises SMIs from the simulated hardware and checks which handlers run, in what order and on
// which processor. Each handler builds a Call with Here and appends it to the Recorder that gRec
// points to; the test then compares the recorded names with the expected list. The Dispatch
// fixture sets gRec before a test starts and clears it at the end, so the handlers work only while
// a fixture exists. Tests clear Calls between stages so that each comparison covers just the
// latest SMIs.
struct Call {
  std::string Who;
  UINTN Cpu = 0;            // the processor the handler ran on
  UINTN Executing = 0;      // gSmst->CurrentlyExecutingCpu
  EFI_SMM_SW_CONTEXT Sw{};  // CommBuffer of a software SMI
  UINT64 Elapsed = 0;       // CommBuffer of a periodic tick
};

struct Recorder {
  SmmMachine *M = nullptr;
  // Guards Calls while handlers append, since they may run on different simulated processors.
  std::mutex Lock;
  std::vector<Call> Calls;
  EFI_HANDLE UnregisterOnSecond = nullptr;
  int PeriodicCalls = 0;

  void Add(Call C)
  {
    std::lock_guard<std::mutex> Guard(Lock);
    Calls.push_back(std::move(C));
  }
  // Reads Calls without the lock, so it is for use after the SMI has finished and no handler is
  // still appending.
  std::vector<std::string> Names()
  {
    std::vector<std::string> Out;
    for (auto &C : Calls) {
      Out.push_back(C.Who);
    }
    return Out;
  }
};
Recorder *gRec = nullptr;

// Must be called from inside a handler: both processor numbers are sampled at the moment of the
// call, one from the machine and one from the system table, so a test can check that they agree.
Call Here(const char *Who)
{
  Call C;
  C.Who = Who;
  C.Cpu = gRec->M->Cpus.CurrentIndex();
  C.Executing = gRec->M->Smst()->CurrentlyExecutingCpu;
  return C;
}

EFI_STATUS EFIAPI SwHandler(EFI_HANDLE, const VOID *Context, VOID *CommBuffer, UINTN *CommBufferSize)
{
  Call C = Here("sw");
  EXPECT_EQ(*CommBufferSize, sizeof(EFI_SMM_SW_CONTEXT));
  memcpy(&C.Sw, CommBuffer, sizeof(C.Sw));
  // Appends the registered command value in decimal, so a handler registered for 0x42 is recorded
  // as "sw66".
  C.Who += std::to_string(static_cast<const EFI_SMM_SW_REGISTER_CONTEXT *>(Context)->SwSmiInputValue);
  gRec->Add(C);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RootHandler(EFI_HANDLE, const VOID *, VOID *, UINTN *)
{
  gRec->Add(Here("root"));
  // Reports the source as still pending, so this handler records the SMI without claiming to have
  // handled it.
  return EFI_WARN_INTERRUPT_SOURCE_PENDING;
}

class Dispatch : public ::testing::Test {
 protected:
  Dispatch()
  {
    Rec.M = &M;
    gRec = &Rec;
  }
  // Runs before the members are destroyed, so gRec never points at a dead Recorder.
  ~Dispatch() override { gRec = nullptr; }
  SmmMachine M;
  Recorder Rec;
};

TEST_F(Dispatch, SoftwareSmiThroughPortB2RunsOnTheWritingProcessor)
{
  auto *Sw = M.Locate<EFI_SMM_SW_DISPATCH2_PROTOCOL>(gEfiSmmSwDispatch2ProtocolGuid);
  EFI_SMM_SW_REGISTER_CONTEXT Context{0x42};
  EFI_HANDLE Handle42, Handle43, Root;
  ASSERT_EQ(Sw->Register(Sw, SwHandler, &Context, &Handle42), EFI_SUCCESS);
  // Reuses the same context object for a second registration. The first handler must still see
  // 0x42 later, so the dispatcher cannot be relying on the caller's object.
  Context.SwSmiInputValue = 0x43;
  ASSERT_EQ(Sw->Register(Sw, SwHandler, &Context, &Handle43), EFI_SUCCESS);
  ASSERT_EQ(M.Smst()->SmiHandlerRegister(RootHandler, nullptr, &Root), EFI_SUCCESS);

  // Processor 5 puts a data byte in 0xB3 and the command in 0xB2.
  M.On(5, [] {
    // The data byte has to go first, because the write to 0xB2 raises the SMI at once and the
    // handler reads both.
    HwIoWrite(0xB3, 1, 0x9C);
    HwIoWrite(0xB2, 1, 0x42);
  });
  // The handler for 0x42 runs before the root handler, and the one for 0x43 does not run at all.
  ASSERT_EQ(Rec.Names(), (std::vector<std::string>{"sw66", "root"}));
  const Call &C = Rec.Calls[0];
  EXPECT_EQ(C.Cpu, 5u);
  EXPECT_EQ(C.Executing, 5u);
  EXPECT_EQ(C.Sw.SwSmiCpuIndex, 5u);
  EXPECT_EQ(C.Sw.CommandPort, 0x42);
  EXPECT_EQ(C.Sw.DataPort, 0x9C);
  EXPECT_EQ(Rec.Calls[1].Cpu, 5u);  // root handlers run on the same processor
  EXPECT_FALSE(M.Core.InSmm());

  // The writer's save state tells which I/O instruction raised the SMI.
  auto *Cpu = M.Locate<EFI_SMM_CPU_PROTOCOL>(gEfiSmmCpuProtocolGuid);
  EFI_SMM_SAVE_STATE_IO_INFO Io;
  ASSERT_EQ(Cpu->ReadSaveState(Cpu, sizeof(Io), EFI_SMM_SAVE_STATE_REGISTER_IO, 5, &Io), EFI_SUCCESS);
  EXPECT_EQ(Io.IoPort, 0xB2);
  EXPECT_EQ(Io.IoData, 0x42u);
  EXPECT_EQ(Io.IoType, EFI_SMM_SAVE_STATE_IO_TYPE_OUTPUT);
  // Processor 4 executed no I/O instruction that raised an SMI, so it has no I/O information to
  // report.
  EXPECT_EQ(Cpu->ReadSaveState(Cpu, sizeof(Io), EFI_SMM_SAVE_STATE_REGISTER_IO, 4, &Io), EFI_NOT_FOUND);

  // A command nobody registered runs only the root handlers; an
  // unregistered one no longer reaches its handler.
  Rec.Calls.clear();
  ASSERT_EQ(Sw->UnRegister(Sw, Handle42), EFI_SUCCESS);
  // Written directly from the test's own thread, not through On; it counts as processor 0, as
  // checked below.
  HwIoWrite(0xB2, 1, 0x42);
  EXPECT_EQ(Rec.Names(), std::vector<std::string>{"root"});
  EXPECT_EQ(Rec.Calls[0].Cpu, 0u);
  EXPECT_EQ(Sw->UnRegister(Sw, Handle42), EFI_INVALID_PARAMETER);
  // Two writes to 0xB2 make two SMIs; the write to 0xB3 raises none.
  EXPECT_EQ(M.Core.SmiCount(), 2u);
}

TEST_F(Dispatch, SoftwareSmiRegistrationRules)
{
  auto *Sw = M.Locate<EFI_SMM_SW_DISPATCH2_PROTOCOL>(gEfiSmmSwDispatch2ProtocolGuid);
  EFI_HANDLE Handle;
  EFI_SMM_SW_REGISTER_CONTEXT Context{0x31};
  ASSERT_EQ(Sw->Register(Sw, SwHandler, &Context, &Handle), EFI_SUCCESS);
  EXPECT_EQ(Sw->Register(Sw, SwHandler, &Context, &Handle), EFI_INVALID_PARAMETER);  // taken
  // Command values must fit the one-byte port, so 0x100 is the first value that is too large.
  Context.SwSmiInputValue = 0x100;
  EXPECT_EQ(Sw->Register(Sw, SwHandler, &Context, &Handle), EFI_INVALID_PARAMETER);  // above MaximumSwiValue
  EXPECT_EQ(Sw->Register(Sw, nullptr, &Context, &Handle), EFI_INVALID_PARAMETER);
  Context.SwSmiInputValue = static_cast<UINTN>(-1);  // pick one
  ASSERT_EQ(Sw->Register(Sw, SwHandler, &Context, &Handle), EFI_SUCCESS);
  // The dispatcher writes the value it picked back into the context, which is how a caller learns
  // which command to send.
  EXPECT_EQ(Context.SwSmiInputValue, 1u);
}

// ---- Root and GUID handlers ----

EFI_GUID gTestHandlerGuid = {0x1A2B3C4D, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

struct GuidBehaviour {
  const char *Name;
  EFI_STATUS Returns;
  bool UnregisterSelf;
};
// Indexed by the template argument of GuidHandler, which lets one body serve as three distinct
// handlers whose behaviour is changed per case.
GuidBehaviour gBehaviour[3];
EFI_HANDLE gGuidHandles[3];

template <int N>
EFI_STATUS EFIAPI GuidHandler(EFI_HANDLE Handle, const VOID *, VOID *CommBuffer, UINTN *)
{
  gRec->Add(Here(gBehaviour[N].Name));
  // Unregisters while SmiManage is still walking the handlers, so the walk has to survive the
  // removal of its current entry. The call is recorded first.
  if (gBehaviour[N].UnregisterSelf) {
    EXPECT_EQ(gRec->M->Smst()->SmiHandlerUnRegister(Handle), EFI_SUCCESS);
  }
  return gBehaviour[N].Returns;
}

TEST_F(Dispatch, SmiManageStopsGuidHandlersAtTheFirstThatHandles)
{
  // In the first case "a" leaves the source pending, so "b" runs and its success ends the walk
  // before "c". In the second, EFI_INTERRUPT_PENDING ends it at once. In the third, one quiesced
  // answer among pending ones lets all three run but yields success. In the fourth, nobody handled
  // it, so the pending warning is returned.
  struct Case {
    GuidBehaviour B[3];
    EFI_STATUS Result;
    std::vector<std::string> Ran;
  } Cases[] = {
      {{{"a", EFI_WARN_INTERRUPT_SOURCE_PENDING, false}, {"b", EFI_SUCCESS, false}, {"c", EFI_SUCCESS, false}},
       EFI_SUCCESS,
       {"a", "b"}},
      {{{"a", EFI_INTERRUPT_PENDING, false}, {"b", EFI_SUCCESS, false}, {"c", EFI_SUCCESS, false}},
       EFI_INTERRUPT_PENDING,
       {"a"}},
      {{{"a", EFI_WARN_INTERRUPT_SOURCE_QUIESCED, false},
        {"b", EFI_WARN_INTERRUPT_SOURCE_PENDING, false},
        {"c", EFI_WARN_INTERRUPT_SOURCE_PENDING, false}},
       EFI_SUCCESS,
       {"a", "b", "c"}},
      {{{"a", EFI_WARN_INTERRUPT_SOURCE_PENDING, true},
        {"b", EFI_WARN_INTERRUPT_SOURCE_PENDING, false},
        {"c", EFI_WARN_INTERRUPT_SOURCE_PENDING, true}},
       EFI_WARN_INTERRUPT_SOURCE_PENDING,
       {"a", "b", "c"}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Ran.size());
    Rec.Calls.clear();
    memcpy(gBehaviour, C.B, sizeof(gBehaviour));
    // Registration order is the order in which the handlers are expected to run: a, b, c.
    ASSERT_EQ(M.Smst()->SmiHandlerRegister(GuidHandler<0>, &gTestHandlerGuid, &gGuidHandles[0]), EFI_SUCCESS);
    ASSERT_EQ(M.Smst()->SmiHandlerRegister(GuidHandler<1>, &gTestHandlerGuid, &gGuidHandles[1]), EFI_SUCCESS);
    ASSERT_EQ(M.Smst()->SmiHandlerRegister(GuidHandler<2>, &gTestHandlerGuid, &gGuidHandles[2]), EFI_SUCCESS);
    EXPECT_EQ(M.Smst()->SmiManage(&gTestHandlerGuid, nullptr, nullptr, nullptr), C.Result);
    EXPECT_EQ(Rec.Names(), C.Ran);
    // Also empties the handler list, so the next case starts fresh and the last SmiManage finds no
    // handler.
    for (int Index = 0; Index < 3; Index++) {
      // Those that unregistered themselves are gone already.
      EXPECT_EQ(M.Smst()->SmiHandlerUnRegister(gGuidHandles[Index]),
                C.B[Index].UnregisterSelf ? EFI_INVALID_PARAMETER : EFI_SUCCESS);
    }
  }
  EXPECT_EQ(M.Smst()->SmiManage(&gTestHandlerGuid, nullptr, nullptr, nullptr), EFI_NOT_FOUND);
}

// ---- Sleep state and USB ----

EFI_STATUS EFIAPI SxHandler(EFI_HANDLE, const VOID *Context, VOID *, UINTN *)
{
  auto *Sx = static_cast<const EFI_SMM_SX_REGISTER_CONTEXT *>(Context);
  gRec->Add(Here(Sx->Type == SxS3 ? "s3" : "s5"));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbHandler(EFI_HANDLE, const VOID *Context, VOID *, UINTN *)
{
  auto *Usb = static_cast<const EFI_SMM_USB_REGISTER_CONTEXT *>(Context);
  // Skips the 4-byte device path header; the function number follows at index 0 and the device
  // number at index 1.
  const auto *Pci = reinterpret_cast<const UINT8 *>(Usb->Device) + 4;
  gRec->Add(Here(Pci[1] == 0x1D ? "usb1d" : "usb14"));
  return EFI_SUCCESS;
}

#pragma pack(push, 1)
// Packed so that the end node begins right after the 6-byte PCI node, as a walk by node length
// expects.
struct PciPath {
  EFI_DEVICE_PATH_PROTOCOL Pci;
  UINT8 Function, Device;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

PciPath PathOf(UINT8 Device, UINT8 Function)
{
  // Node lengths are stored low byte first: 6 is the header plus function and device, 4 is the
  // bare header of the end node.
  return {{HARDWARE_DEVICE_PATH, HW_PCI_DP, {6, 0}}, Function, Device, {0x7F, 0xFF, {4, 0}}};
}

TEST_F(Dispatch, SleepEntryAndUsbSmisReachTheirOwnHandlers)
{
  auto *Sx = M.Locate<EFI_SMM_SX_DISPATCH2_PROTOCOL>(gEfiSmmSxDispatch2ProtocolGuid);
  EFI_HANDLE Handle;
  EFI_SMM_SX_REGISTER_CONTEXT S3{SxS3, SxEntry}, S5{SxS5, SxEntry}, S3Exit{SxS3, SxExit};
  ASSERT_EQ(Sx->Register(Sx, SxHandler, &S3, &Handle), EFI_SUCCESS);
  ASSERT_EQ(Sx->Register(Sx, SxHandler, &S5, &Handle), EFI_SUCCESS);
  // Only entry into a sleep state can be registered here; a handler for leaving S3 is refused.
  EXPECT_EQ(Sx->Register(Sx, SxHandler, &S3Exit, &Handle), EFI_UNSUPPORTED);
  M.Core.EnterSleepState(SxS3);
  EXPECT_EQ(Rec.Names(), std::vector<std::string>{"s3"});

  auto *Usb = M.Locate<EFI_SMM_USB_DISPATCH2_PROTOCOL>(gEfiSmmUsbDispatch2ProtocolGuid);
  PciPath Ehci = PathOf(0x1D, 0), Xhci = PathOf(0x14, 0), Other = PathOf(0x1A, 0);
  EFI_SMM_USB_REGISTER_CONTEXT UsbContext{UsbLegacy, &Ehci.Pci};
  ASSERT_EQ(Usb->Register(Usb, UsbHandler, &UsbContext, &Handle), EFI_SUCCESS);
  UsbContext.Device = &Xhci.Pci;
  ASSERT_EQ(Usb->Register(Usb, UsbHandler, &UsbContext, &Handle), EFI_SUCCESS);
  Ehci = Other;  // the dispatcher kept its own copy of the path
  Rec.Calls.clear();
  // A separate object with the same contents as the registered path, so the match has to be made
  // on the path itself and not on its address.
  PciPath Raised = PathOf(0x14, 0);
  M.Core.RaiseUsbSmi(UsbLegacy, &Raised.Pci);
  // Nobody registered for the wake type, so this adds no call: three raised SMIs give two names.
  M.Core.RaiseUsbSmi(UsbWake, &Raised.Pci);
  Raised = PathOf(0x1D, 0);
  M.Core.RaiseUsbSmi(UsbLegacy, &Raised.Pci);
  EXPECT_EQ(Rec.Names(), (std::vector<std::string>{"usb14", "usb1d"}));
}

// ---- Periodic timer ----

EFI_STATUS EFIAPI PeriodicHandler(EFI_HANDLE Handle, const VOID *, VOID *CommBuffer, UINTN *)
{
  Call C = Here("tick");
  C.Elapsed = static_cast<EFI_SMM_PERIODIC_TIMER_CONTEXT *>(CommBuffer)->ElapsedTime;
  gRec->Add(C);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SelfRemovingHandler(EFI_HANDLE Handle, const VOID *, VOID *, UINTN *)
{
  gRec->Add(Here("once-twice"));
  // Removes itself from within its second call, so the dispatcher must cope with an entry
  // disappearing while it is being run.
  if (++gRec->PeriodicCalls == 2) {
    auto *Timer = gRec->M->Locate<EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL>(gEfiSmmPeriodicTimerDispatch2ProtocolGuid);
    EXPECT_EQ(Timer->UnRegister(Timer, Handle), EFI_SUCCESS);
  }
  return EFI_SUCCESS;
}

TEST_F(Dispatch, PeriodicHandlersRunAsTheirPeriodElapsesOnTheVirtualClock)
{
  auto *Timer = M.Locate<EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL>(gEfiSmmPeriodicTimerDispatch2ProtocolGuid);
  std::vector<UINT64> Intervals;
  // Interval starts as null to ask for the first entry, and each call moves it on to the next
  // shorter one. The list ends when it comes back null.
  for (UINT64 *Interval = nullptr; Timer->GetNextShorterInterval(Timer, &Interval) == EFI_SUCCESS && Interval;) {
    Intervals.push_back(*Interval);
  }
  ASSERT_FALSE(Intervals.empty());
  for (size_t Index = 1; Index < Intervals.size(); Index++) {
    EXPECT_LT(Intervals[Index], Intervals[Index - 1]);
  }

  EFI_HANDLE Every16, Twice;
  // Both fields count units of 100 ns: 160000 is 16 ms and 80000 is 8 ms. The first is the period,
  // the second the tick that drives it.
  EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT Context{160000, 80000};  // 16 ms period on an 8 ms tick
  ASSERT_EQ(Timer->Register(Timer, PeriodicHandler, &Context, &Every16), EFI_SUCCESS);
  EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT Fast{80000, 80000};
  ASSERT_EQ(Timer->Register(Timer, SelfRemovingHandler, &Fast, &Twice), EFI_SUCCESS);
  // The tick must be one of the supported intervals, and 12345 is not accepted as one.
  EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT Bad{160000, 12345};
  EFI_HANDLE Unused;
  EXPECT_EQ(Timer->Register(Timer, PeriodicHandler, &Bad, &Unused), EFI_INVALID_PARAMETER);
  Bad = {40000, 80000};  // a period shorter than the tick
  EXPECT_EQ(Timer->Register(Timer, PeriodicHandler, &Bad, &Unused), EFI_INVALID_PARAMETER);

  // The clock advances in nanoseconds. 7 ms is just short of the first 8 ms tick, so nothing may
  // have run yet.
  M.Clock.Advance(7'000'000);
  EXPECT_TRUE(Rec.Calls.empty());
  M.Clock.Advance(43'000'000);  // to 50 ms: ticks at 8, 16, ..., 48
  size_t Ticks = 0;
  for (const Call &C : Rec.Calls) {
    if (C.Who == "tick") {
      Ticks++;
      // The elapsed time is counted from the handler's previous run, not from registration, so it
      // is 16 ms on each call and does not grow.
      EXPECT_EQ(C.Elapsed, 160000u);
    }
  }
  EXPECT_EQ(Ticks, 3u);  // at 16, 32 and 48 ms
  // Its period equals the tick, so the two runs fall at 8 and 16 ms and the later ticks pass it
  // by.
  EXPECT_EQ(Rec.PeriodicCalls, 2);  // unregistered itself on its second run

  ASSERT_EQ(Timer->UnRegister(Timer, Every16), EFI_SUCCESS);
  Rec.Calls.clear();
  // Another 100 ms would cover several periods, so an empty list shows that neither handler is
  // still registered.
  M.Clock.Advance(100'000'000);
  EXPECT_TRUE(Rec.Calls.empty());
  EXPECT_EQ(Timer->UnRegister(Timer, Every16), EFI_INVALID_PARAMETER);
}

}  // namespace
