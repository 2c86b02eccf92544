// The SMM core's own services: SMRAM pool and pages, the protocol database
// with notifications, the configuration table, SMM Base2 and Access2, save
// state, SmmStartupThisAp and machine-check delivery.
#include <Hw/HwInterface.h>
#include <Library/SynchronizationLib.h>

#include "SmmFixture.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

namespace {

using SmmTest::SmmMachine;

// Drives the SMM core through the system table and protocols it publishes, and checks both the
// accepted calls and the status given for refused ones. Each fixture test gets a fresh SmmMachine,
// so allocations, registrations and the SMRAM lock do not carry over between tests. Callbacks
// reach the running test through the globals gSeen, gRun and gMce. A test must point the global at
// its local record before it triggers the callback, and clears it once no more calls are expected.
// The multi-processor tests raise an SMI or a machine check, let the handlers fill the shared
// record, and read it after the triggering call returns.
class Core : public ::testing::Test {
 protected:
  SmmMachine M;
};

bool InSmram(const void *Pointer)
{
  auto Address = reinterpret_cast<uint64_t>(Pointer);
  // The range is half-open: SmramBase itself counts as inside, SmramBase + SmramSize does not.
  return Address >= SmmMachine::SmramBase && Address < SmmMachine::SmramBase + SmmMachine::SmramSize;
}

TEST_F(Core, PoolAndPagesComeFromSmramOnly)
{
  EFI_SMM_SYSTEM_TABLE2 *Smst = M.Smst();
  EXPECT_EQ(Smst->Hdr.Signature, SMM_SMST_SIGNATURE);
  std::vector<VOID *> Buffers;
  // The sizes run from one byte to well past a 4096-byte page, so 5000 and 100000 cannot be served
  // from a single page.
  for (UINTN Size : {1, 16, 100, 4000, 5000, 100000}) {
    VOID *Buffer = nullptr;
    ASSERT_EQ(Smst->SmmAllocatePool(EfiRuntimeServicesData, Size, &Buffer), EFI_SUCCESS) << Size;
    EXPECT_TRUE(InSmram(Buffer));
    // Checks the last byte too, since a buffer could start inside SMRAM and run over its end.
    EXPECT_TRUE(InSmram(static_cast<UINT8 *>(Buffer) + Size - 1));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Buffer) % 16, 0u);
    // Fills each buffer to its full size while the others are live; bookkeeping overwritten by
    // this would show up in the frees below.
    memset(Buffer, 0xA5, Size);
    Buffers.push_back(Buffer);
  }
  // Taken before the frees and compared as a difference, so blocks the core allocated for itself
  // do not affect the result.
  const uint64_t Live = M.Core.Smram().LivePoolCount();
  for (VOID *Buffer : Buffers) {
    EXPECT_EQ(Smst->SmmFreePool(Buffer), EFI_SUCCESS);
  }
  EXPECT_EQ(M.Core.Smram().LivePoolCount(), Live - Buffers.size());
  // A second free, a pointer into a buffer and memory outside SMRAM are refused.
  EXPECT_EQ(Smst->SmmFreePool(Buffers[0]), EFI_INVALID_PARAMETER);
  VOID *Buffer = nullptr;
  ASSERT_EQ(Smst->SmmAllocatePool(EfiRuntimeServicesCode, 64, &Buffer), EFI_SUCCESS);
  // The offset of 16 keeps the pointer 16-byte aligned, so the refusal has to come from it not
  // being the start of a block.
  EXPECT_EQ(Smst->SmmFreePool(static_cast<UINT8 *>(Buffer) + 16), EFI_INVALID_PARAMETER);
  int Outside = 0;
  EXPECT_EQ(Smst->SmmFreePool(&Outside), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Smst->SmmAllocatePool(EfiBootServicesData, 64, &Buffer), EFI_INVALID_PARAMETER);
  // One byte more than the whole SMRAM range, so the request cannot fit however little is in use.
  EXPECT_EQ(Smst->SmmAllocatePool(EfiRuntimeServicesData, SmmMachine::SmramSize + 1, &Buffer), EFI_OUT_OF_RESOURCES);

  // Address is in and out: AllocateAddress takes the wanted page from it, and the value is reused
  // below for the clash and the frees.
  EFI_PHYSICAL_ADDRESS Address = SmmMachine::SmramBase + 0x10000;
  ASSERT_EQ(Smst->SmmAllocatePages(AllocateAddress, EfiRuntimeServicesData, 2, &Address), EFI_SUCCESS);
  EXPECT_EQ(Address, SmmMachine::SmramBase + 0x10000);
  // Asks for one page at the start of the two-page block just taken. An exact address that is
  // occupied gives EFI_NOT_FOUND, not a page elsewhere.
  EXPECT_EQ(Smst->SmmAllocatePages(AllocateAddress, EfiRuntimeServicesData, 1, &Address), EFI_NOT_FOUND);
  // AllocateMaxAddress takes the highest address the block may touch, inclusive, hence the - 1.
  // Four pages must therefore end at or below SmramBase + 0x20000. The call replaces Below with
  // the start it chose.
  EFI_PHYSICAL_ADDRESS Below = SmmMachine::SmramBase + 0x20000 - 1;
  ASSERT_EQ(Smst->SmmAllocatePages(AllocateMaxAddress, EfiRuntimeServicesData, 4, &Below), EFI_SUCCESS);
  EXPECT_LE(Below + 4 * EFI_PAGE_SIZE, SmmMachine::SmramBase + 0x20000);
  EXPECT_EQ(Smst->SmmFreePages(Address, 3), EFI_NOT_FOUND);  // the third page is not allocated
  // Also shows that the failed three-page free above released nothing: both pages are still there
  // to be freed.
  EXPECT_EQ(Smst->SmmFreePages(Address, 2), EFI_SUCCESS);
  EXPECT_EQ(Smst->SmmFreePages(Address, 2), EFI_NOT_FOUND);
  EXPECT_EQ(Smst->SmmFreePages(Below, 4), EFI_SUCCESS);
}

// ---- Protocol database, notifications, configuration table ----

EFI_GUID gWidgetGuid = {0x5E5E5E5E, 0x1234, 0x5678, {9, 8, 7, 6, 5, 4, 3, 2}};
struct NotifySeen {
  std::vector<std::pair<VOID *, EFI_HANDLE>> Calls;
};
// WidgetNotify receives no context argument, so it finds the running test's record here. Must be
// set while the notification is registered.
NotifySeen *gSeen = nullptr;

EFI_STATUS EFIAPI WidgetNotify(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle)
{
  EXPECT_TRUE(*Protocol == gWidgetGuid);
  gSeen->Calls.emplace_back(Interface, Handle);
  return EFI_SUCCESS;
}

TEST_F(Core, ProtocolNotificationsAndConfigurationTable)
{
  EFI_SMM_SYSTEM_TABLE2 *Smst = M.Smst();
  NotifySeen Seen;
  gSeen = &Seen;
  VOID *Registration = nullptr;
  // Registered before the first install, so both installs below are reported as they happen.
  // Registration is kept because cancelling needs it.
  ASSERT_EQ(Smst->SmmRegisterProtocolNotify(&gWidgetGuid, WidgetNotify, &Registration), EFI_SUCCESS);
  int First = 1, Second = 2;
  // A null handle asks the install call to create a new one and write it back, which gives H1 and
  // H2 separate identities.
  EFI_HANDLE H1 = nullptr, H2 = nullptr;
  ASSERT_EQ(Smst->SmmInstallProtocolInterface(&H1, &gWidgetGuid, EFI_NATIVE_INTERFACE, &First), EFI_SUCCESS);
  ASSERT_EQ(Smst->SmmInstallProtocolInterface(&H2, &gWidgetGuid, EFI_NATIVE_INTERFACE, &Second), EFI_SUCCESS);
  // Asserted, not just expected, because the next two lines index into Calls.
  ASSERT_EQ(Seen.Calls.size(), 2u);
  EXPECT_EQ(Seen.Calls[0], std::make_pair(static_cast<VOID *>(&First), H1));
  EXPECT_EQ(Seen.Calls[1], std::make_pair(static_cast<VOID *>(&Second), H2));
  VOID *Found = nullptr;
  // With no registration key the lookup returns the first interface installed for the GUID, so
  // First is found although Second is newer.
  EXPECT_EQ(Smst->SmmLocateProtocol(&gWidgetGuid, nullptr, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &First);
  EXPECT_EQ(Smst->SmmHandleProtocol(H2, &gWidgetGuid, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &Second);
  // Cancelled: no further calls.
  ASSERT_EQ(Smst->SmmRegisterProtocolNotify(&gWidgetGuid, nullptr, &Registration), EFI_SUCCESS);
  int Third = 3;
  EFI_HANDLE H3 = nullptr;
  ASSERT_EQ(Smst->SmmInstallProtocolInterface(&H3, &gWidgetGuid, EFI_NATIVE_INTERFACE, &Third), EFI_SUCCESS);
  // Still the two calls from First and Second; installing Third after the cancellation added none.
  EXPECT_EQ(Seen.Calls.size(), 2u);
  EXPECT_EQ(Smst->SmmUninstallProtocolInterface(H3, &gWidgetGuid, &Third), EFI_SUCCESS);
  gSeen = nullptr;

  // The dispatchers and CPU protocols are in the SMM database.
  for (EFI_GUID *Guid : {&gEfiSmmSwDispatch2ProtocolGuid, &gEfiSmmSxDispatch2ProtocolGuid,
                         &gEfiSmmUsbDispatch2ProtocolGuid, &gEfiSmmPeriodicTimerDispatch2ProtocolGuid,
                         &gEfiSmmCpuProtocolGuid, &gEfiSmmCpuServiceProtocolGuid, &gEfiSmmCpuIo2ProtocolGuid}) {
    EXPECT_EQ(Smst->SmmLocateProtocol(Guid, nullptr, &Found), EFI_SUCCESS);
  }

  int TableA = 0, TableB = 0;
  // One call covers three operations chosen by its arguments: a new GUID with a table adds an
  // entry, a known GUID with a table replaces the pointer, and a null table removes the entry. The
  // entry count goes 1, 1, 0, and a second removal finds nothing.
  ASSERT_EQ(Smst->SmmInstallConfigurationTable(Smst, &gWidgetGuid, &TableA, sizeof(TableA)), EFI_SUCCESS);
  ASSERT_EQ(Smst->NumberOfTableEntries, 1u);
  ASSERT_EQ(Smst->SmmInstallConfigurationTable(Smst, &gWidgetGuid, &TableB, sizeof(TableB)), EFI_SUCCESS);
  ASSERT_EQ(Smst->NumberOfTableEntries, 1u);
  EXPECT_EQ(Smst->SmmConfigurationTable[0].VendorTable, &TableB);
  EXPECT_EQ(Smst->SmmInstallConfigurationTable(Smst, &gWidgetGuid, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(Smst->NumberOfTableEntries, 0u);
  EXPECT_EQ(Smst->SmmInstallConfigurationTable(Smst, &gWidgetGuid, nullptr, 0), EFI_NOT_FOUND);
}

// ---- SMM Base2 and Access2 ----

TEST_F(Core, Base2HandsTheTableOnlyToCodeInSmmAndAccess2DescribesSmram)
{
  EFI_SMM_BASE2_PROTOCOL *Base2 = M.Core.Base2();
  // Starts as TRUE so that the FALSE expected below can only come from InSmm writing it.
  BOOLEAN In = TRUE;
  EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
  ASSERT_EQ(Base2->InSmm(Base2, &In), EFI_SUCCESS);
  EXPECT_FALSE(In);
  EXPECT_EQ(Base2->GetSmstLocation(Base2, &Smst), EFI_UNSUPPORTED);
  // Inside RunInSmm the same two calls give the opposite answers. In was FALSE before this, so
  // TRUE afterwards proves the call in here stored it.
  M.Core.RunInSmm([&] {
    Base2->InSmm(Base2, &In);
    EXPECT_EQ(Base2->GetSmstLocation(Base2, &Smst), EFI_SUCCESS);
  });
  EXPECT_TRUE(In);
  EXPECT_EQ(Smst, M.Smst());

  EFI_SMM_ACCESS2_PROTOCOL *Access = M.Core.Access2();
  UINTN Size = 0;
  // The usual two-step size query: a zero size fails but reports the bytes needed. The answer is
  // one descriptor, so Map can be a single object and not an array.
  ASSERT_EQ(Access->GetCapabilities(Access, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(Size, sizeof(EFI_SMRAM_DESCRIPTOR));
  EFI_SMRAM_DESCRIPTOR Map;
  ASSERT_EQ(Access->GetCapabilities(Access, &Size, &Map), EFI_SUCCESS);
  EXPECT_EQ(Map.PhysicalStart, SmmMachine::SmramBase);
  EXPECT_EQ(Map.PhysicalSize, SmmMachine::SmramSize);
  EXPECT_EQ(Map.RegionState, EFI_SMRAM_CLOSED | EFI_CACHEABLE);
  // The order matters: Lock fails while SMRAM is open, and once Lock succeeds Open is denied, so
  // the lock steps have to come last.
  EXPECT_EQ(Access->Open(Access), EFI_SUCCESS);
  EXPECT_EQ(Access->Lock(Access), EFI_DEVICE_ERROR);  // not while open
  EXPECT_EQ(Access->Close(Access), EFI_SUCCESS);
  EXPECT_EQ(Access->Lock(Access), EFI_SUCCESS);
  EXPECT_EQ(Access->Open(Access), EFI_ACCESS_DENIED);
  Access->GetCapabilities(Access, &Size, &Map);
  EXPECT_EQ(Map.RegionState, EFI_SMRAM_CLOSED | EFI_SMRAM_LOCKED | EFI_CACHEABLE);
}

// ---- Save state ----

TEST_F(Core, SaveStatePerProcessor)
{
  for (uint32_t Index = 0; Index < 8; Index++) {
    // Adding Index gives each processor its own values, so a read that picked the wrong save state
    // would be noticed. The Rip values stay below 2^32, so the 4-byte read loses nothing.
    M.Core.SaveState(Index).Rbx = 0x1000 + Index;
    M.Core.SaveState(Index).Rip = 0xFFFF0000 + Index;
  }
  auto *Cpu = M.Locate<EFI_SMM_CPU_PROTOCOL>(gEfiSmmCpuProtocolGuid);
  EFI_SMM_SYSTEM_TABLE2 *Smst = M.Smst();
  ASSERT_EQ(Smst->NumberOfCpus, 8u);
  for (UINTN Index = 0; Index < 8; Index++) {
    SCOPED_TRACE(Index);
    UINT64 Rbx = 0;
    UINT32 Rip32 = 0;
    ASSERT_EQ(Cpu->ReadSaveState(Cpu, 8, EFI_SMM_SAVE_STATE_REGISTER_RBX, Index, &Rbx), EFI_SUCCESS);
    EXPECT_EQ(Rbx, 0x1000 + Index);
    ASSERT_EQ(Cpu->ReadSaveState(Cpu, 4, EFI_SMM_SAVE_STATE_REGISTER_RIP, Index, &Rip32), EFI_SUCCESS);
    EXPECT_EQ(Rip32, 0xFFFF0000 + Index);
    // Compares addresses, not contents: the table entry must point at the very save state the core
    // uses, and that has to lie in SMRAM.
    EXPECT_EQ(Smst->CpuSaveState[Index], &M.Core.SaveState(static_cast<uint32_t>(Index)));
    EXPECT_TRUE(InSmram(Smst->CpuSaveState[Index]));
    UINT64 Id = 0;
    ASSERT_EQ(Cpu->ReadSaveState(Cpu, 8, EFI_SMM_SAVE_STATE_REGISTER_PROCESSOR_ID, Index, &Id), EFI_SUCCESS);
    // The processor ID register reports the APIC ID, which is looked up in the topology and not
    // assumed to equal Index.
    EXPECT_EQ(Id, M.Cpus[static_cast<uint32_t>(Index)].ApicId);
  }
  // A 4-byte write replaces the low half only.
  M.Core.SaveState(3).Rax = 0x1111111122222222ULL;
  UINT32 Low = 0xABCD0042;
  ASSERT_EQ(Cpu->WriteSaveState(Cpu, 4, EFI_SMM_SAVE_STATE_REGISTER_RAX, 3, &Low), EFI_SUCCESS);
  EXPECT_EQ(M.Core.SaveState(3).Rax, 0x11111111ABCD0042ULL);
  // The neighbouring processor's RAX is still zero, so the write went to processor 3 alone.
  EXPECT_EQ(M.Core.SaveState(2).Rax, 0u);

  // Each row is one ReadSaveState call and the status it must give. The I/O row with the full
  // width gets EFI_NOT_FOUND because no I/O instruction has raised an SMI on processor 0; with
  // width 4 the size is already wrong, so the answer is EFI_INVALID_PARAMETER.
  struct Refusal {
    UINTN Width;
    EFI_SMM_SAVE_STATE_REGISTER Register;
    UINTN Cpu;
    EFI_STATUS Status;
  } Refusals[] = {
      {1, EFI_SMM_SAVE_STATE_REGISTER_RAX, 0, EFI_INVALID_PARAMETER},   // no 1-byte view of RAX
      {8, EFI_SMM_SAVE_STATE_REGISTER_RAX, 8, EFI_INVALID_PARAMETER},   // no such processor
      {16, EFI_SMM_SAVE_STATE_REGISTER_XMM0, 0, EFI_UNSUPPORTED},
      {sizeof(EFI_SMM_SAVE_STATE_IO_INFO), EFI_SMM_SAVE_STATE_REGISTER_IO, 0, EFI_NOT_FOUND},
      {4, EFI_SMM_SAVE_STATE_REGISTER_IO, 0, EFI_INVALID_PARAMETER},
  };
  for (const Refusal &R : Refusals) {
    SCOPED_TRACE(R.Register);
    UINT8 Buffer[32] = {};
    EXPECT_EQ(Cpu->ReadSaveState(Cpu, R.Width, R.Register, R.Cpu, Buffer), R.Status);
  }
  UINT32 Lma = 0;
  ASSERT_EQ(Cpu->ReadSaveState(Cpu, 4, EFI_SMM_SAVE_STATE_REGISTER_LMA, 1, &Lma), EFI_SUCCESS);
  EXPECT_EQ(Lma, static_cast<UINT32>(EFI_SMM_SAVE_STATE_REGISTER_LMA_64BIT));
  // LMA can be read but not written, even with the value just read from it.
  EXPECT_EQ(Cpu->WriteSaveState(Cpu, 4, EFI_SMM_SAVE_STATE_REGISTER_LMA, 1, &Lma), EFI_UNSUPPORTED);
}

// ---- CPU I/O ----

TEST_F(Core, SmmIoReachesThePlatformAndRefusesBadAccesses)
{
  EFI_SMM_CPU_IO2_PROTOCOL &Io = M.Smst()->SmmIo;
  UINT8 Written[2] = {0x5A, 0xA5};
  UINT8 Read[2] = {};
  // The APM status port is a plain byte register on the platform.
  ASSERT_EQ(Io.Io.Write(&Io, SMM_IO_UINT8, 0xB3, 1, Written), EFI_SUCCESS);
  ASSERT_EQ(Io.Io.Read(&Io, SMM_IO_UINT8, 0xB3, 1, Read), EFI_SUCCESS);
  EXPECT_EQ(Read[0], 0x5A);
  // Reads the register from the platform model directly, so a value merely remembered inside the
  // SMM core would not pass.
  EXPECT_EQ(M.Platform.Apm().StatusValue(), 0x5A);
  UINT64 Wide = 0;
  // A transfer must be aligned and end within the 64 KiB port space. For example, two 4-byte reads
  // at 0xFFFC would cover 0xFFFC to 0x10003, four bytes too far.
  struct Refusal {
    EFI_SMM_IO_WIDTH Width;
    UINT64 Port;
    UINTN Count;
    EFI_STATUS Status;
  } Refusals[] = {
      {SMM_IO_UINT64, 0x80, 1, EFI_INVALID_PARAMETER},  // no 64-bit ports
      {SMM_IO_UINT16, 0x81, 1, EFI_UNSUPPORTED},        // unaligned
      {SMM_IO_UINT32, 0xFFFC, 2, EFI_UNSUPPORTED},      // runs past port 0xFFFF
      {SMM_IO_UINT8, 0x10000, 1, EFI_UNSUPPORTED},
  };
  for (const Refusal &R : Refusals) {
    SCOPED_TRACE(R.Port);
    EXPECT_EQ(Io.Io.Read(&Io, R.Width, R.Port, R.Count, &Wide), R.Status);
  }
  EXPECT_EQ(Io.Io.Read(&Io, SMM_IO_UINT8, 0x80, 1, nullptr), EFI_INVALID_PARAMETER);
  // Two 4-byte reads from here need 8 bytes but only 4 remain below 2^64, so a plain sum of
  // address and length would come out as 4 and look small.
  EXPECT_EQ(Io.Mem.Read(&Io, SMM_IO_UINT32, 0xFFFFFFFFFFFFFFFCULL, 2, &Wide), EFI_UNSUPPORTED);  // wraps
}

// ---- SmmStartupThisAp ----

// Per-processor records with a completion handshake: the caller takes the
// target's lock, starts the procedure, and takes the lock again to wait;
// the procedure releases it when done.
struct ApRecord {
  // Held from just before the start call until ApProcedure finishes, so being able to take it
  // again means the other fields are complete.
  SPIN_LOCK Busy;
  UINTN RanOn;
  UINTN WhoAmI;
};
// Results of one or more SMI rounds. StartEveryoneFrom resets Records and Finished; Statuses is
// overwritten by the handler, while Refused keeps growing by two entries a round.
struct ApRun {
  SmmMachine *M;
  ApRecord Records[8];
  volatile UINT32 Finished;
  std::vector<EFI_STATUS> Refused;
  EFI_STATUS Statuses[8];
};
ApRun *gRun = nullptr;

// Runs on the target processor. The lock release has to be the last step: the SMI handler stops
// waiting as soon as it gets the lock, so the record and the Finished count must be written by
// then.
VOID EFIAPI ApProcedure(VOID *Argument)
{
  auto *Record = static_cast<ApRecord *>(Argument);
  Record->RanOn = gRun->M->Cpus.CurrentIndex();
  auto *Service = gRun->M->Locate<EFI_SMM_CPU_SERVICE_PROTOCOL>(gEfiSmmCpuServiceProtocolGuid);
  Service->WhoAmI(Service, &Record->WhoAmI);
  InterlockedIncrement(&gRun->Finished);
  ReleaseSpinLock(&Record->Busy);
}

// Works in two passes: start the procedure on each processor first, then wait for each of them.
// Waiting inside the first loop would run them one after another.
EFI_STATUS EFIAPI StartEveryoneHandler(EFI_HANDLE, const VOID *, VOID *CommBuffer, UINTN *)
{
  EFI_SMM_SYSTEM_TABLE2 *Smst = gRun->M->Smst();
  const UINTN Self = Smst->CurrentlyExecutingCpu;
  for (UINTN Index = 0; Index < Smst->NumberOfCpus; Index++) {
    ApRecord &Record = gRun->Records[Index];
    AcquireSpinLock(&Record.Busy);
    gRun->Statuses[Index] = Smst->SmmStartupThisAp(ApProcedure, Index, &Record);
    if (EFI_ERROR(gRun->Statuses[Index])) {
      // After a refused start no procedure will release the lock, so it is released here.
      // Otherwise the waiting loop would spin forever on an absent processor.
      ReleaseSpinLock(&Record.Busy);
    }
  }
  for (UINTN Index = 0; Index < Smst->NumberOfCpus; Index++) {
    if (Index != Self) {
      AcquireSpinLock(&gRun->Records[Index].Busy);  // wait for the procedure
      ReleaseSpinLock(&gRun->Records[Index].Busy);
    }
  }
  // Two calls that must fail: an index one past the last processor, and a null procedure. The
  // second uses a neighbour of Self, so the target is not the serving processor. Neither takes the
  // lock, as nothing will run to release it.
  gRun->Refused.push_back(Smst->SmmStartupThisAp(ApProcedure, Smst->NumberOfCpus, &gRun->Records[0]));
  gRun->Refused.push_back(Smst->SmmStartupThisAp(nullptr, (Self + 1) % 8, &gRun->Records[0]));
  return EFI_SUCCESS;
}

bool RegisterStartEveryone(SmmMachine &M)
{
  auto *Sw = M.Locate<EFI_SMM_SW_DISPATCH2_PROTOCOL>(gEfiSmmSwDispatch2ProtocolGuid);
  // Must match the command byte StartEveryoneFrom writes to port 0xB2.
  EFI_SMM_SW_REGISTER_CONTEXT Context{0x77};
  EFI_HANDLE Handle;
  return Sw->Register(Sw, StartEveryoneHandler, &Context, &Handle) == EFI_SUCCESS;
}

void StartEveryoneFrom(SmmMachine &M, uint32_t Writer, ApRun &Run)
{
  // Clears results of an earlier round, then sets up the locks afresh. The order matters, since
  // memset would wipe an initialized lock.
  memset(Run.Records, 0, sizeof(Run.Records));
  for (ApRecord &Record : Run.Records) {
    InitializeSpinLock(&Record.Busy);
    // 99 is no processor index, so finding it afterwards means the procedure never ran for this
    // record.
    Record.RanOn = 99;
  }
  Run.Finished = 0;
  // The SMI is raised by this write, and On waits for the writer. The handler waits for its
  // procedures, so Run is complete when this returns.
  M.On(Writer, [] { HwIoWrite(0xB2, 1, 0x77); });
}

TEST_F(Core, SmmStartupThisApRunsOnEveryOtherProcessor)
{
  ApRun Run;
  Run.M = &M;
  gRun = &Run;
  ASSERT_TRUE(RegisterStartEveryone(M));

  // Two different writers show that the processor left out is the one that raised the SMI, not
  // always processor 0.
  for (uint32_t Writer : {0u, 6u}) {
    SCOPED_TRACE(Writer);
    StartEveryoneFrom(M, Writer, Run);
    EXPECT_EQ(Run.Finished, 7u);
    for (uint32_t Index = 0; Index < 8; Index++) {
      if (Index == Writer) {
        EXPECT_EQ(Run.Statuses[Index], EFI_INVALID_PARAMETER);  // the processor serving the SMI
        EXPECT_EQ(Run.Records[Index].RanOn, 99u);
      } else {
        EXPECT_EQ(Run.Statuses[Index], EFI_SUCCESS);
        EXPECT_EQ(Run.Records[Index].RanOn, Index);
        EXPECT_EQ(Run.Records[Index].WhoAmI, Index);
      }
    }
  }
  // Two refusals from each of the two rounds, since StartEveryoneFrom does not clear the list.
  EXPECT_EQ(Run.Refused, (std::vector<EFI_STATUS>{EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER,
                                                  EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER}));
  // Outside SMM there is nobody to hand work to.
  EXPECT_EQ(M.Smst()->SmmStartupThisAp(ApProcedure, 3, &Run.Records[3]), EFI_UNSUPPORTED);
  gRun = nullptr;
}

// Builds its own machine because the fixture has no absent processor. Of eight processors, 0
// serves the SMI and 5 is missing, which leaves six to run the procedure.
TEST(CoreTopology, SmmStartupThisApRefusesAnAbsentProcessor)
{
  auto Topology = SmmTest::EightProcessors();
  Topology.AbsentProcessors = {5};
  SmmMachine M(Topology);
  ApRun Run;
  Run.M = &M;
  gRun = &Run;
  ASSERT_TRUE(RegisterStartEveryone(M));
  StartEveryoneFrom(M, 0, Run);
  EXPECT_EQ(Run.Statuses[5], EFI_INVALID_PARAMETER);
  EXPECT_EQ(Run.Finished, 6u);
  gRun = nullptr;
}

// A software SMI whose handler fans out to the other processors, run under
// the deterministic scheduler: the same seed gives the same interleaving.
TEST_F(Core, SmiWithStartupThisApReplaysUnderTheDeterministicScheduler)
{
  ApRun Run;
  Run.M = &M;
  gRun = &Run;
  ASSERT_TRUE(RegisterStartEveryone(M));
  // Both runs use the same arguments on the same machine, and StartEveryoneFrom resets the record,
  // so the logs can be compared directly.
  auto Once = [&] {
    return M.Cpus.RunDeterministic(2024, 100000, [&] { StartEveryoneFrom(M, 2, Run); });
  };
  auto A = Once();
  EXPECT_EQ(Run.Finished, 7u);
  auto B = Once();
  EXPECT_EQ(Run.Finished, 7u);
  EXPECT_FALSE(A.Deadlock);
  // Two empty logs would compare equal, so the comparison below means something only if steps were
  // recorded.
  EXPECT_FALSE(A.Log.empty());
  EXPECT_EQ(A.Log, B.Log);
  gRun = nullptr;
}

// ---- Machine checks ----

struct MceRun {
  SmmMachine *M;
  // 0xFFFFFFFF stands for "nobody elected yet"; the test must store it before delivery.
  volatile UINT32 Monarch;
  volatile UINT32 CheckedIn;
  std::mutex Lock;
  // A multiset, so a processor entering the handler twice would appear twice and fail the
  // comparison. Guarded by Lock.
  std::multiset<uint32_t> Seen;
};
MceRun *gMce = nullptr;

VOID EFIAPI MachineCheckHandler(EFI_EXCEPTION_TYPE Type, EFI_SYSTEM_CONTEXT Context)
{
  EXPECT_EQ(Type, EXCEPT_X64_MACHINE_CHECK);
  uint32_t Self = gMce->M->Cpus.CurrentIndex();
  // Elect a monarch by compare-exchange; everyone checks in.
  InterlockedCompareExchange32(&gMce->Monarch, 0xFFFFFFFF, Self);
  InterlockedIncrement(&gMce->CheckedIn);
  // Acts as a barrier: nobody leaves until eight have checked in. Delivery to one processor at a
  // time would hang here.
  while (__atomic_load_n(&gMce->CheckedIn, __ATOMIC_SEQ_CST) < 8) {
    HwCpuPause();  // every processor is in the handler at once
  }
  std::lock_guard<std::mutex> Guard(gMce->Lock);
  gMce->Seen.insert(Self);
}

TEST_F(Core, MachineCheckReachesEveryProcessorAtOnce)
{
  auto *Service = M.Locate<EFI_SMM_CPU_SERVICE_PROTOCOL>(gEfiSmmCpuServiceProtocolGuid);
  // With no handler registered the delivery reports FALSE; the same is checked again after the
  // handler is removed.
  EXPECT_FALSE(M.Core.DeliverMachineCheck());
  ASSERT_EQ(Service->RegisterExceptionHandler(Service, EXCEPT_X64_MACHINE_CHECK, MachineCheckHandler), EFI_SUCCESS);
  EXPECT_EQ(Service->RegisterExceptionHandler(Service, EXCEPT_X64_MACHINE_CHECK, MachineCheckHandler),
            EFI_ALREADY_STARTED);
  MceRun Run;
  Run.M = &M;
  Run.Monarch = 0xFFFFFFFF;
  Run.CheckedIn = 0;
  gMce = &Run;
  EXPECT_TRUE(M.Core.DeliverMachineCheck());
  EXPECT_EQ(Run.CheckedIn, 8u);
  // Which processor wins the election depends on timing, so the test only requires that a valid
  // index replaced 0xFFFFFFFF.
  EXPECT_LT(Run.Monarch, 8u);
  EXPECT_EQ(Run.Seen, (std::multiset<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  gMce = nullptr;
  // A null handler removes the registration. Doing it twice is refused, as nothing is left to
  // remove.
  EXPECT_EQ(Service->RegisterExceptionHandler(Service, EXCEPT_X64_MACHINE_CHECK, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Service->RegisterExceptionHandler(Service, EXCEPT_X64_MACHINE_CHECK, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(M.Core.DeliverMachineCheck());

  EFI_PROCESSOR_INFORMATION Info;
  // With two sockets, two cores and two threads, index 7 splits into 1 * 4 + 1 * 2 + 1, so
  // package, core and thread are each 1.
  ASSERT_EQ(Service->GetProcessorInfo(Service, 7, &Info), EFI_SUCCESS);
  EXPECT_EQ(Info.Location.Package, 1u);
  EXPECT_EQ(Info.Location.Core, 1u);
  EXPECT_EQ(Info.Location.Thread, 1u);
}

}  // namespace
