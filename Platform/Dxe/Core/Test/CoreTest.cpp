// The core through its tables, as drivers see it: headers and CRCs, the
// EFIAPI entry points (varargs included), notifications end to end,
// configuration tables, Stall and the end of boot services.
#include "Core.h"

#include <Guid/EventGroup.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace Dxe::Test {
namespace {

// These tests drive a Core through its system and boot services tables, the way a driver would,
// and check both the returned status and the state left behind. The fixture builds a new core on a
// virtual clock for each test and plugs a counting heap pool into the table. Notify functions
// report back through a Recorder passed as their event context, so a test can signal, install or
// stall and then compare what was recorded. Time moves only when a test stalls. The last test uses
// no fixture, because it needs cores without a pool that are destroyed while the clock lives on.
inline EFI_GUID gTestAGuid = {0x3C2B8E10, 0x5D7F, 0x4A61, {0xB0, 0x93, 0x6E, 0x21, 0x0F, 0x4C, 0x88, 0x01}};
inline EFI_GUID gTestBGuid = {0x3C2B8E10, 0x5D7F, 0x4A61, {0xB0, 0x93, 0x6E, 0x21, 0x0F, 0x4C, 0x88, 0x02}};
inline EFI_GUID gTestCGuid = {0x3C2B8E10, 0x5D7F, 0x4A61, {0xB0, 0x93, 0x6E, 0x21, 0x0F, 0x4C, 0x88, 0x03}};

// A stand-in for the memory services: pool from the host heap, counted.
struct TestPool {
  // Static because the boot service slots are plain function pointers with no context argument.
  // The set is therefore shared by all tests in the process, and a buffer one test leaves behind
  // also fails the fixtures that follow it.
  static inline std::set<VOID *> Live;
  // A zero-byte request becomes one byte, so it also gets a pointer of its own that Live can
  // track.
  static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer)
  {
    if (Buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *Buffer = std::malloc(Size == 0 ? 1 : Size);
    Live.insert(*Buffer);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Free(VOID *Buffer)
  {
    // Erasing before freeing makes Live the test of ownership: a second free, or a pointer that
    // did not come from Allocate, is refused and never reaches std::free.
    if (Live.erase(Buffer) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    std::free(Buffer);
    return EFI_SUCCESS;
  }
  void Install(EFI_BOOT_SERVICES &Bs)
  {
    Bs.AllocatePool = Allocate;
    Bs.FreePool = Free;
  }
};

// Context shared between a test and its notify functions. RecordCall needs only Name, while
// TakeNewInstances needs Bs and Registration set before the event is first signalled. Events keep
// the address, so a Recorder must not move or go away while its event can still fire.
struct Recorder {
  std::vector<std::string> Calls;
  EFI_BOOT_SERVICES *Bs = nullptr;
  VOID *Registration = nullptr;
  std::vector<VOID *> Located;
  std::string Name;
};

VOID EFIAPI RecordCall(EFI_EVENT, VOID *Context)
{
  auto *R = static_cast<Recorder *>(Context);
  R->Calls.push_back(R->Name);
}

// A notify of the usual shape: take every new instance the registration
// has not handed out yet.
VOID EFIAPI TakeNewInstances(EFI_EVENT, VOID *Context)
{
  auto *R = static_cast<Recorder *>(Context);
  VOID *Interface = nullptr;
  // Each successful call moves the registration on by one instance, so the loop ends when nothing
  // new is left and the next signal resumes from there.
  while (R->Bs->LocateProtocol(&gTestAGuid, R->Registration, &Interface) == EFI_SUCCESS) {
    R->Located.push_back(Interface);
  }
  // Both interfaces of a multiple install are in place when it runs.
  EFI_HANDLE Handle = nullptr;
  // Room for exactly one handle: with B on two handles the call would report a buffer that is too
  // small and nothing would be recorded.
  UINTN Size = sizeof(Handle);
  if (R->Bs->LocateHandle(ByProtocol, &gTestBGuid, nullptr, &Size, &Handle) == EFI_SUCCESS) {
    R->Calls.push_back("B present");
  }
}

class CoreTest : public ::testing::Test {
 protected:
  CoreTest()
  {
    TheCore.Attach(Pool);
    St = TheCore.SystemTable();
    Bs = St->BootServices;
  }
  // This body runs before the members are destroyed, so the core is still alive and every pool
  // buffer must already have been returned through FreePool.
  ~CoreTest() override { EXPECT_TRUE(TestPool::Live.empty()); }

  // A table's CRC is computed with its own CRC32 field set to zero, so the field is cleared for
  // the calculation and then put back, leaving the table as it was.
  static bool CrcHolds(EFI_TABLE_HEADER *Hdr)
  {
    UINT32 Saved = Hdr->CRC32;
    Hdr->CRC32 = 0;
    UINT32 Crc = 0;
    Core::CalculateCrc32(Hdr, Hdr->HeaderSize, &Crc);
    Hdr->CRC32 = Saved;
    return Crc == Saved;
  }

  // Declared before TheCore, which is constructed from it, and so also destroyed after it.
  Machine::VirtualClock Clock;
  Core TheCore{Clock};
  TestPool Pool;
  EFI_SYSTEM_TABLE *St = nullptr;
  // A saved copy of the table pointer, which stays usable after ExitBootServices clears the one in
  // the system table.
  EFI_BOOT_SERVICES *Bs = nullptr;
};

TEST_F(CoreTest, TableHeaders)
{
  EXPECT_EQ(Core::Active(), &TheCore);
  EXPECT_EQ(St->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(Bs->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(St->RuntimeServices->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  EXPECT_EQ(St->Hdr.Revision, static_cast<UINT32>(EFI_SPECIFICATION_VERSION));
  EXPECT_EQ(St->Hdr.HeaderSize, sizeof(EFI_SYSTEM_TABLE));
  EXPECT_EQ(Bs->Hdr.HeaderSize, sizeof(EFI_BOOT_SERVICES));
  EXPECT_EQ(St->RuntimeServices->Hdr.HeaderSize, sizeof(EFI_RUNTIME_SERVICES));
  // Attach brought the CRCs up to date after the pool filled its slots.
  EXPECT_TRUE(CrcHolds(&St->Hdr));
  EXPECT_TRUE(CrcHolds(&Bs->Hdr));
  EXPECT_TRUE(CrcHolds(&St->RuntimeServices->Hdr));
  EXPECT_NE(St->FirmwareVendor, nullptr);

  // The check value of the CRC-32 every UEFI table header uses.
  UINT32 Crc = 0;
  // The array holds ten bytes with its terminator; the length of 9 below keeps the terminator out
  // of the CRC.
  char Digits[] = "123456789";
  ASSERT_EQ(Bs->CalculateCrc32(Digits, 9, &Crc), EFI_SUCCESS);
  EXPECT_EQ(Crc, 0xCBF43926u);
  EXPECT_EQ(Bs->CalculateCrc32(Digits, 0, &Crc), EFI_INVALID_PARAMETER);

  // The core's own image handle carries its loaded image.
  VOID *Image = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(TheCore.ImageHandle(), &gEfiLoadedImageProtocolGuid, &Image), EFI_SUCCESS);
  EXPECT_EQ(static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Image)->SystemTable, St);
}

TEST_F(CoreTest, OnlyOneCoreAtATime)
{
  EXPECT_THROW(Core Second(Clock), std::logic_error);
  // The constructor that threw must not have replaced or cleared the active core.
  EXPECT_EQ(Core::Active(), &TheCore);
}

TEST_F(CoreTest, VarargsInstallAndPoolBuffersThroughTheTable)
{
  // Only the addresses of these variables matter: the database treats an interface as an opaque
  // pointer, and distinct addresses tell the instances apart.
  UINT32 A = 0, B = 0;
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&Handle, &gTestAGuid, &A, &gTestBGuid, &B, nullptr), EFI_SUCCESS);
  EFI_GUID **Guids = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(Bs->ProtocolsPerHandle(Handle, &Guids, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_TRUE(*Guids[1] == gTestBGuid);
  EXPECT_EQ(TestPool::Live.count(Guids), 1u);  // the table's pool, not the host's
  ASSERT_EQ(Bs->FreePool(Guids), EFI_SUCCESS);

  EFI_HANDLE *Handles = nullptr;
  ASSERT_EQ(Bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles), EFI_SUCCESS);
  EXPECT_EQ(Count, 2u);  // the core's image and ours
  ASSERT_EQ(Bs->FreePool(Handles), EFI_SUCCESS);

  // A failing pair leaves nothing behind.
  EFI_HANDLE Other = nullptr;
  // The second C is a duplicate on the same new handle. The first C has to be taken off again,
  // which leaves the handle empty, so it goes too and Other is null once more.
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&Other, &gTestCGuid, &A, &gTestCGuid, &B, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Other, nullptr);
  EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(Handle, &gTestAGuid, &A, &gTestBGuid, &B, nullptr),
            EFI_SUCCESS);
  VOID *Interface = nullptr;
  EXPECT_EQ(Bs->LocateProtocol(&gTestAGuid, nullptr, &Interface), EFI_NOT_FOUND);
}

TEST_F(CoreTest, ProtocolNotifyEndToEnd)
{
  UINT32 Early = 1, Late = 2, Third = 3;
  EFI_HANDLE Handle = nullptr;
  // Installed before the registration exists, so this install cannot signal the event.
  ASSERT_EQ(Bs->InstallProtocolInterface(&Handle, &gTestAGuid, EFI_NATIVE_INTERFACE, &Early), EFI_SUCCESS);

  Recorder R;
  R.Bs = Bs;
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TakeNewInstances, &R, &Event), EFI_SUCCESS);
  ASSERT_EQ(Bs->RegisterProtocolNotify(&gTestAGuid, Event, &R.Registration), EFI_SUCCESS);
  // The usual catch-up signal finds what was there before.
  ASSERT_EQ(Bs->SignalEvent(Event), EFI_SUCCESS);
  EXPECT_EQ(R.Located, (std::vector<VOID *>{&Early}));

  // A multiple install runs the notify once both are in.
  EFI_HANDLE Second = nullptr;
  // A comes first in the list, so a notify run straight after A would find no B and leave Calls
  // empty.
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&Second, &gTestAGuid, &Late, &gTestBGuid, &Third, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(R.Located, (std::vector<VOID *>{&Early, &Late}));
  EXPECT_EQ(R.Calls, (std::vector<std::string>{"B present"}));

  // At a raised TPL the notify waits; the instance is still found after.
  EFI_TPL Old = Bs->RaiseTPL(TPL_NOTIFY);
  EFI_HANDLE ThirdHandle = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&ThirdHandle, &gTestAGuid, EFI_NATIVE_INTERFACE, &Third), EFI_SUCCESS);
  // TPL_NOTIFY is above the event's TPL_CALLBACK, so the notify stays queued until RestoreTPL
  // lowers the level.
  EXPECT_EQ(R.Located.size(), 2u);
  Bs->RestoreTPL(Old);
  EXPECT_EQ(R.Located, (std::vector<VOID *>{&Early, &Late, &Third}));

  // Closing the event drops the registration.
  ASSERT_EQ(Bs->CloseEvent(Event), EFI_SUCCESS);
  ASSERT_EQ(Bs->UninstallProtocolInterface(ThirdHandle, &gTestAGuid, &Third), EFI_SUCCESS);
  // The handle went with its last interface.
  EXPECT_EQ(Bs->InstallProtocolInterface(&ThirdHandle, &gTestAGuid, EFI_NATIVE_INTERFACE, &Third),
            EFI_INVALID_PARAMETER);
  ThirdHandle = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&ThirdHandle, &gTestAGuid, EFI_NATIVE_INTERFACE, &Third), EFI_SUCCESS);
  // Still three: this install matches the protocol, but no registration is left to signal.
  EXPECT_EQ(R.Located.size(), 3u);
  VOID *Reg = nullptr;
  EXPECT_EQ(Bs->RegisterProtocolNotify(&gTestAGuid, Event, &Reg), EFI_INVALID_PARAMETER);
}

TEST_F(CoreTest, ConfigurationTables)
{
  UINT32 T1 = 0, T2 = 0, T3 = 0;
  Recorder Watch;
  Watch.Name = "A installed";
  EFI_EVENT Event = nullptr;
  // The event joins the group named by A's GUID, which is the group signalled when the table with
  // that GUID changes.
  ASSERT_EQ(Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordCall, &Watch, &gTestAGuid, &Event),
            EFI_SUCCESS);

  struct Entry {
    EFI_GUID *Guid;
    VOID *Table;
  };
  struct Step {
    const char *Name;
    EFI_GUID *Guid;
    VOID *Table;
    EFI_STATUS Status;
    // The whole expected table, in order, after this step. Steps build on each other, so they
    // cannot be reordered on their own: replacing A keeps it at index 0, and removing it moves B
    // from index 1 to 0.
    std::vector<Entry> After;
  };
  const Step Steps[] = {
      {"add A", &gTestAGuid, &T1, EFI_SUCCESS, {{&gTestAGuid, &T1}}},
      {"add B", &gTestBGuid, &T2, EFI_SUCCESS, {{&gTestAGuid, &T1}, {&gTestBGuid, &T2}}},
      {"replace A", &gTestAGuid, &T3, EFI_SUCCESS, {{&gTestAGuid, &T3}, {&gTestBGuid, &T2}}},
      {"remove A", &gTestAGuid, nullptr, EFI_SUCCESS, {{&gTestBGuid, &T2}}},
      {"remove what is not there", &gTestCGuid, nullptr, EFI_NOT_FOUND, {{&gTestBGuid, &T2}}},
      {"no GUID", nullptr, &T1, EFI_INVALID_PARAMETER, {{&gTestBGuid, &T2}}},
      {"remove B", &gTestBGuid, nullptr, EFI_SUCCESS, {}},
  };
  for (const Step &S : Steps) {
    SCOPED_TRACE(S.Name);
    EXPECT_EQ(Bs->InstallConfigurationTable(S.Guid, S.Table), S.Status);
    // Fatal on a mismatch, since the loop below would otherwise index past the entries the table
    // really has.
    ASSERT_EQ(St->NumberOfTableEntries, S.After.size());
    for (size_t Index = 0; Index < S.After.size(); Index++) {
      EXPECT_TRUE(St->ConfigurationTable[Index].VendorGuid == *S.After[Index].Guid);
      EXPECT_EQ(St->ConfigurationTable[Index].VendorTable, S.After[Index].Table);
    }
    EXPECT_TRUE(CrcHolds(&St->Hdr));
  }
  // Every change of table A told its group.
  EXPECT_EQ(Watch.Calls.size(), 3u);
  Bs->CloseEvent(Event);
}

TEST_F(CoreTest, StallCountersAndMemoryHelpers)
{
  Recorder R;
  R.Name = "timer";
  EFI_EVENT Timer = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordCall, &R, &Timer), EFI_SUCCESS);
  ASSERT_EQ(Bs->SetTimer(Timer, TimerRelative, 2500), EFI_SUCCESS);  // 250 us
  ASSERT_EQ(Bs->Stall(100), EFI_SUCCESS);
  // The clock counts nanoseconds: 100 us is 100,000, short of the timer's 250,000. The next stall
  // adds 250,000,000 and passes it, and a relative timer fires only once.
  EXPECT_EQ(Clock.Now(), 100000u);
  EXPECT_TRUE(R.Calls.empty());
  ASSERT_EQ(Bs->Stall(250000), EFI_SUCCESS);  // a 250 ms stall costs nothing
  EXPECT_EQ(Clock.Now(), 250100000u);
  EXPECT_EQ(R.Calls.size(), 1u);
  Bs->CloseEvent(Timer);

  UINT64 First = 0, Second = 0;
  ASSERT_EQ(Bs->GetNextMonotonicCount(&First), EFI_SUCCESS);
  ASSERT_EQ(Bs->GetNextMonotonicCount(&Second), EFI_SUCCESS);
  EXPECT_GT(Second, First);
  EXPECT_EQ(Bs->GetNextMonotonicCount(nullptr), EFI_INVALID_PARAMETER);

  CHAR16 Why[] = u"setup\0trailing";
  ASSERT_EQ(Bs->SetWatchdogTimer(300, 0x10000, sizeof(Why), Why), EFI_SUCCESS);
  EXPECT_EQ(TheCore.Watchdog().Timeout, 300u);
  EXPECT_EQ(TheCore.Watchdog().Code, 0x10000u);
  // The size passed covers the whole array, but the stored text stops at the first null character.
  EXPECT_EQ(TheCore.Watchdog().Data, u"setup");
  ASSERT_EQ(Bs->SetWatchdogTimer(0, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(TheCore.Watchdog().Timeout, 0u);
  // The call that disables the watchdog with a zero timeout is counted as well.
  EXPECT_EQ(TheCore.Watchdog().Count, 2u);

  // CopyMem handles overlap in both directions.
  char Text[] = "abcdefgh";
  // A plain forward byte copy would read bytes it had just overwritten and give "abababgh".
  Bs->CopyMem(Text + 2, Text, 4);
  EXPECT_STREQ(Text, "ababcdgh");
  // Here the destination lies below the source, so a copy running backwards would be the wrong
  // one, giving "cdcdcdgh".
  Bs->CopyMem(Text, Text + 2, 4);
  EXPECT_STREQ(Text, "abcdcdgh");
  Bs->SetMem(Text, 3, 'z');
  EXPECT_STREQ(Text, "zzzdcdgh");
}

TEST_F(CoreTest, ExitBootServicesEndsThem)
{
  Recorder R;
  R.Name = "exit";
  EFI_EVENT Member = nullptr, OldStyle = nullptr, Ready = nullptr, Timer = nullptr;
  // The two events cover both ways to hear of the exit, the event group and the older event type,
  // so one exit must record "exit" twice.
  ASSERT_EQ(Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecordCall, &R, &gEfiEventExitBootServicesGuid, &Member),
            EFI_SUCCESS);
  ASSERT_EQ(Bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, RecordCall, &R, &OldStyle), EFI_SUCCESS);
  Recorder ReadyCalls;
  ReadyCalls.Name = "ready";
  ASSERT_EQ(Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordCall, &ReadyCalls, &gEfiEventReadyToBootGuid,
                              &Ready),
            EFI_SUCCESS);
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordCall, &ReadyCalls, &Timer),
            EFI_SUCCESS);
  // Armed but never due, because the clock does not move in this test. It is here so that the exit
  // has a pending deadline to cancel.
  ASSERT_EQ(Bs->SetTimer(Timer, TimerPeriodic, 10000), EFI_SUCCESS);

  TheCore.SignalEventGroup(gEfiEventReadyToBootGuid);
  EXPECT_EQ(ReadyCalls.Calls, (std::vector<std::string>{"ready"}));

  // A stale map key: refused, nothing signalled, boot services go on.
  TheCore.SetMapKeyCheck([](UINTN Key) { return Key == 42; });
  EXPECT_EQ(Bs->ExitBootServices(TheCore.ImageHandle(), 41), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(R.Calls.empty());
  EXPECT_EQ(St->BootServices, Bs);

  ASSERT_EQ(Bs->ExitBootServices(TheCore.ImageHandle(), 42), EFI_SUCCESS);
  EXPECT_EQ(R.Calls, (std::vector<std::string>{"exit", "exit"}));
  EXPECT_TRUE(TheCore.BootServicesEnded());
  EXPECT_EQ(St->BootServices, nullptr);
  // Clearing the BootServices pointer changes the system table, so its CRC must have been
  // recomputed.
  EXPECT_TRUE(CrcHolds(&St->Hdr));
  EXPECT_EQ(Clock.NextDeadline(), UINT64_MAX);

  // What a driver that kept gBS gets now.
  EFI_EVENT Late = nullptr;
  EXPECT_EQ(Bs->CreateEvent(0, 0, nullptr, nullptr, &Late), EFI_UNSUPPORTED);
  VOID *Buffer = nullptr;
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 16, &Buffer), EFI_UNSUPPORTED);
  EXPECT_EQ(Bs->ExitBootServices(TheCore.ImageHandle(), 42), EFI_UNSUPPORTED);
  EXPECT_EQ(R.Calls.size(), 2u);  // signalled once only
  UINT32 Crc = 0;
  // The CRC service needs no boot-time state and still answers after the exit.
  EXPECT_EQ(Bs->CalculateCrc32(&Crc, sizeof(Crc), &Crc), EFI_SUCCESS);
}

TEST(CoreLifetime, CoresOneAfterAnother)
{
  Machine::VirtualClock Clock;
  for (int Round = 0; Round < 2; Round++) {
    SCOPED_TRACE(Round);
    Core TheCore(Clock);
    EXPECT_EQ(Core::Active(), &TheCore);
    EFI_BOOT_SERVICES *Bs = TheCore.BootServices();
    EFI_EVENT Timer = nullptr;
    ASSERT_EQ(Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer), EFI_SUCCESS);
    // Left armed and open on purpose: destroying the core must remove its deadline from the clock,
    // which outlives both rounds.
    ASSERT_EQ(Bs->SetTimer(Timer, TimerPeriodic, 100), EFI_SUCCESS);
    // Without memory services nothing can hand out a pool buffer.
    EFI_HANDLE *Handles = nullptr;
    UINTN Count = 0;
    EXPECT_EQ(Bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles), EFI_OUT_OF_RESOURCES);
  }
  EXPECT_EQ(Core::Active(), nullptr);
  EXPECT_EQ(Clock.NextDeadline(), UINT64_MAX);
}

}  // namespace
}  // namespace Dxe::Test
