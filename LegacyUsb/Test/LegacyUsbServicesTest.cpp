// Core services on a started driver: the skip list, the PM-timer delay,
// completion ids, the new-device queue, the generic device's ring and the
// key-repeat owner.
#include "LegacyUsbCoreFixture.h"

namespace {

using namespace LegacyUsbTest;

// ---- Skip list ----

class SkipList : public LegacyUsbCore {
 protected:
  static constexpr UINT16 Pci = 0x00A0;

  void SetUp() override
  {
    Start({.Controllers = {{USB_HC_XHCI, Pci}}});
    // Hub A (address 5) on root port 2; hub B (address 6) on port 1 of hub A.
    AddHub(1, 5, 0x81, 2);
    AddHub(2, 6, 5, 1);
  }
  void AddHub(int Number, UINT8 Address, UINT8 Parent, UINT8 Port)
  {
    UsbDeviceRecord &Hub = Data->Devices[Number];
    Hub.Flags = USB_DEV_PRESENT | USB_DEV_CONFIGURED;
    Hub.DeviceType = USB_DEVICE_HUB;
    Hub.Address = Address;
    Hub.HcNumber = 1;
    Hub.Parent = Parent;
    Hub.Port = Port;
  }
  // The table in outside memory, with its end marker.
  SkipListEntry *Table(std::initializer_list<SkipListEntry> Entries)
  {
    auto *T = reinterpret_cast<SkipListEntry *>(Usb->Scratch());
    size_t Index = 0;
    for (const SkipListEntry &E : Entries) {
      T[Index++] = E;
    }
    T[Index] = SkipListEntry{};
    return T;
  }
  static SkipListEntry Entry(UINT8 Kind, UINT8 Mode, UINT16 Location, UINT8 RootPort, UINT32 Path, UINT8 Class)
  {
    SkipListEntry E{};
    E.Kind = Kind;
    E.Mode = Mode;
    E.PciLocation = Location;
    E.RootPort = RootPort;
    E.PortPath = Path;
    E.Class = Class;
    return E;
  }
};

TEST_F(SkipList, MatchesByControllerPortPathDepthAndClass)
{
  struct Device {
    UINT8 Parent, Port;
  };
  const Device OnRoot2{0x81, 2}, OnRoot3{0x81, 3}, HubAPort3{5, 3}, HubAPort4{5, 4}, HubBPort4{6, 4},
      HubBPort2{6, 2};
  struct Case {
    const char *What;
    SkipListEntry E;
    Device D;
    UINT16 Pci;
    UINT8 Class, Rule, Skip;
  } Cases[] = {
      {"every controller, any device", Entry(1, 0, 0xFFFF, 0, 0, 0), HubBPort4, 0x00E8, 3, 0, 1},
      {"every controller, class at depth 2", Entry(1, 2, 0xFFFF, 0, 0x1, 0), HubAPort3, Pci, 3, 0, 1},
      {"every controller, class at another depth", Entry(1, 2, 0xFFFF, 0, 0x1, 0), OnRoot2, Pci, 3, 0, 0},
      {"any port of the controller, same class", Entry(0, 0, Pci, 0, 0, 8), HubAPort3, Pci, 8, 0, 1},
      {"any port of the controller, other class", Entry(0, 0, Pci, 0, 0, 8), HubAPort3, Pci, 3, 0, 0},
      {"another controller", Entry(0, 0, Pci, 0, 0, 0), HubAPort3, 0x00E8, 3, 0, 0},
      {"exact root port", Entry(0, 0, Pci, 2, 0, 0), OnRoot2, Pci, 3, 0, 1},
      {"other root port", Entry(0, 0, Pci, 2, 0, 0), OnRoot3, Pci, 3, 0, 0},
      {"exact port below a hub", Entry(0, 0, Pci, 2, 0x3, 0), HubAPort3, Pci, 3, 0, 1},
      {"other port below that hub", Entry(0, 0, Pci, 2, 0x3, 0), HubAPort4, Pci, 3, 0, 0},
      {"exact port two hubs down", Entry(0, 0, Pci, 2, 0x41, 0), HubBPort4, Pci, 3, 0, 1},
      {"other port two hubs down", Entry(0, 0, Pci, 2, 0x41, 0), HubBPort2, Pci, 3, 0, 0},
      {"path of another depth", Entry(0, 0, Pci, 2, 0x41, 0), HubAPort4, Pci, 3, 0, 0},
      {"only-port: another port is skipped", Entry(0, 1, Pci, 2, 0x3, 8), HubAPort4, Pci, 3, 0, 1},
      {"only-port: that port, path rule", Entry(0, 1, Pci, 2, 0x3, 8), HubAPort3, Pci, 3, 0, 0},
      {"only-port: that port, other class", Entry(0, 1, Pci, 2, 0x3, 8), HubAPort3, Pci, 3, 1, 1},
      {"only-port: that port, its class", Entry(0, 1, Pci, 2, 0x3, 8), HubAPort3, Pci, 8, 1, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Data->SkipTable = Table({C.E});
    EXPECT_EQ(UsbSkipListMatch(C.D.Parent, C.D.Port, C.Pci, C.Class, C.Rule), C.Skip);
  }
}

TEST_F(SkipList, NoTableOrATableInSmramSkipsNothing)
{
  Data->SkipTable = nullptr;
  EXPECT_EQ(UsbSkipListMatch(0x81, 2, Pci, 3, 0), 0);
  EFI_PHYSICAL_ADDRESS InSmram = 0;
  ASSERT_EQ(B.M.Core.Smram().AllocatePages(AllocateAnyPages, 1, &InSmram), EFI_SUCCESS);
  auto *T = reinterpret_cast<SkipListEntry *>(static_cast<uintptr_t>(InSmram));
  T[0] = Entry(1, 0, 0xFFFF, 0, 0, 0);
  T[1] = SkipListEntry{};
  Data->SkipTable = T;
  EXPECT_EQ(UsbSkipListMatch(0x81, 2, Pci, 3, 0), 0);
  // The entry after the end marker is never reached.
  Data->SkipTable = Table({SkipListEntry{}, Entry(1, 0, 0xFFFF, 0, 0, 0)});
  EXPECT_EQ(UsbSkipListMatch(0x81, 2, Pci, 3, 0), 0);
}

// ---- The PM-timer delay ----

// The platform with a PM timer whose reads take Step of virtual time, or
// that does not move at all (a block that is not decoded reads all ones).
class PmTimerPlatform : public Machine::PlatformBackend {
 public:
  PmTimerPlatform(Machine::SimulatedPlatform &Platform, Machine::VirtualClock &Clock)
      : Platform_(Platform), Clock_(Clock), Previous_(Machine::SetPlatformBackend(this))
  {
  }
  ~PmTimerPlatform() override { Machine::SetPlatformBackend(Previous_); }

  uint32_t IoRead(uint16_t Port, uint8_t Width) override
  {
    if (Port != 0x408) {
      return Platform_.IoRead(Port, Width);
    }
    Reads++;
    if (Stuck) {
      return 0xFFFFFFFF;
    }
    Clock_.Advance(StepNs);
    return Platform_.PmBlock().Timer();
  }
  void IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) override { Platform_.IoWrite(Port, Width, Value); }
  uint64_t MmioRead(uint64_t Address, uint8_t Width) override { return Platform_.MmioRead(Address, Width); }
  void MmioWrite(uint64_t Address, uint8_t Width, uint64_t Value) override
  {
    Platform_.MmioWrite(Address, Width, Value);
  }
  void LegacyRead(uint32_t Address, void *Buffer, uint32_t Length) override
  {
    Platform_.LegacyRead(Address, Buffer, Length);
  }
  void LegacyWrite(uint32_t Address, const void *Buffer, uint32_t Length) override
  {
    Platform_.LegacyWrite(Address, Buffer, Length);
  }

  uint64_t StepNs = 1000;
  bool Stuck = false;
  uint64_t Reads = 0;

 private:
  Machine::SimulatedPlatform &Platform_;
  Machine::VirtualClock &Clock_;
  Machine::PlatformBackend *Previous_;
};

class Delay : public LegacyUsbCore {
 protected:
  void SetUp() override { Start(); }
  static uint64_t TicksOf(uint64_t Us) { return 3 * Us + Us / 2 + 2 * Us / 25; }
  static uint64_t NsOfTicks(uint64_t Ticks) { return Ticks * 1'000'000'000 / 3'579'545; }
};

TEST_F(Delay, WaitsItsTicksOnThePmTimer)
{
  PmTimerPlatform Pm(B.M.Platform, B.M.Clock);
  struct Case {
    const char *What;
    uint64_t StartTicks;  // PM-timer count when the wait begins
    uint64_t Us, StepNs;
  } Cases[] = {
      {"1 ms in 1 us readings", 1000, 1000, 1000},
      {"20 us in 300 ns readings", 5000, 20, 300},
      {"the count wraps during the wait", 0xFFFFFF - 200, 1000, 1000},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    // Move the clock to the wanted count, then wait.
    const uint64_t Now = B.M.Clock.Now();
    const uint64_t Period = NsOfTicks(0x1000000);
    uint64_t Target = (Now / Period + 1) * Period + NsOfTicks(C.StartTicks);
    B.M.Clock.Advance(Target - Now);
    Pm.StepNs = C.StepNs;
    const uint64_t Begin = B.M.Clock.Now();
    UsbDelayUs(C.Us);
    const uint64_t Waited = B.M.Clock.Now() - Begin;
    // At least the delay; at most one reading more, and one more again
    // when the count wrapped (that interval is not counted).
    EXPECT_GE(Waited + C.StepNs, NsOfTicks(TicksOf(C.Us)));
    EXPECT_LE(Waited, NsOfTicks(TicksOf(C.Us)) + 3 * C.StepNs);
  }
  Pm.Reads = 0;
  UsbDelayUs(0);
  EXPECT_EQ(Pm.Reads, 0u);
}

TEST_F(Delay, AStoppedTimerEndsTheWaitAfterItsReadBound)
{
  PmTimerPlatform Pm(B.M.Platform, B.M.Clock);
  Pm.Stuck = true;
  UsbDelayUs(1000);
  EXPECT_GT(Pm.Reads, TicksOf(1000));
  EXPECT_LE(Pm.Reads, 2 * TicksOf(1000) + 1024 + 1);
}

// ---- Completion ids, the new-device queue and the generic device ----

UINT8 EFIAPI RoutineA(HcRecord *, UsbDeviceRecord *, VOID *, UINT8 *, UINT32) { return 0; }
UINT8 EFIAPI RoutineB(HcRecord *, UsbDeviceRecord *, VOID *, UINT8 *, UINT32) { return 1; }

TEST_F(LegacyUsbCore, CompletionIdsAreStableAndBounded)
{
  Start();
  const UINT8 A = RegisterCompletionCallback(RoutineA);
  EXPECT_EQ(RegisterCompletionCallback(RoutineA), A);
  const UINT8 B2 = RegisterCompletionCallback(RoutineB);
  EXPECT_EQ(B2, A + 1);
  EXPECT_EQ(CompletionCallback(A), RoutineA);
  EXPECT_EQ(CompletionCallback(B2), RoutineB);
  EXPECT_EQ(Data->CallbackTable[B2 - 1], RoutineB);
  EXPECT_EQ(CompletionCallback(0), nullptr);
  EXPECT_EQ(CompletionCallback(51), nullptr);
  // Fill the table with stand-in routines: the 51st routine gets no id.
  for (UINTN Slot = 0; Slot < USB_CALLBACK_SLOTS; Slot++) {
    if (gUsb.Callbacks[Slot] == nullptr) {
      gUsb.Callbacks[Slot] = RoutineA;
    }
  }
  EXPECT_EQ(RegisterCompletionCallback(reinterpret_cast<USB_COMPLETION_CALLBACK>(&ResetDriver)), 0);
}

TEST_F(LegacyUsbCore, NewDeviceQueueDropsTheOldestWhenFull)
{
  Start({.NewDeviceQueueSize = 4});
  UsbDeviceRecord *Devices = Data->Devices;
  for (int Number = 1; Number <= 4; Number++) {
    NewDeviceQueuePut(&Devices[Number]);
  }
  // Four entries in a ring of four: the write caught up with the read.
  EXPECT_EQ(Data->NewDeviceQueueWrite, 0u);
  EXPECT_EQ(Data->NewDeviceQueueRead, 1u);
  EXPECT_EQ(Data->NewDeviceQueue[0], &Devices[1]);
  EXPECT_EQ(Data->NewDeviceQueue[3], &Devices[4]);
  // A fifth entry overwrites the first, and the oldest left is the second.
  NewDeviceQueuePut(&Devices[5]);
  EXPECT_EQ(Data->NewDeviceQueue[0], &Devices[5]);
  EXPECT_EQ(Data->NewDeviceQueueRead, 2u);

  // Indexes the DXE side corrupted are taken as 0, not written through.
  Data->NewDeviceQueueWrite = 1000;
  Data->NewDeviceQueueRead = 2;
  NewDeviceQueuePut(&Devices[6]);
  EXPECT_EQ(Data->NewDeviceQueue[0], &Devices[6]);
  EXPECT_EQ(Data->NewDeviceQueueWrite, 1u);
  // A ring placed in SMRAM is not written.
  EFI_PHYSICAL_ADDRESS InSmram = 0;
  ASSERT_EQ(B.M.Core.Smram().AllocatePages(AllocateAnyPages, 1, &InSmram), EFI_SUCCESS);
  auto **Ring = reinterpret_cast<UsbDeviceRecord **>(static_cast<uintptr_t>(InSmram));
  memset(Ring, 0, 4 * sizeof(*Ring));
  Data->NewDeviceQueue = Ring;
  NewDeviceQueuePut(&Devices[7]);
  EXPECT_EQ(Ring[1], nullptr);
  EXPECT_EQ(Data->NewDeviceQueueWrite, 1u);
}

TEST_F(LegacyUsbCore, GenericDeviceRingWrapsAndDropsTheOldest)
{
  Start({.Flags = USB_GLOBAL_UEFI_ACTIVE});
  const ClassDriverEntry &Generic = gUsb.ClassDrivers[1];
  ASSERT_EQ(Generic.Type, USB_DEVICE_GENERIC);
  UsbDeviceRecord *Device = &Data->Devices[7];
  EXPECT_EQ(Generic.CheckInterface(Device, 0xFF, 0, 0), USB_DEVICE_GENERIC);
  ASSERT_EQ(Generic.Configure(nullptr, Device, nullptr, 0, 0), Device);
  EXPECT_EQ(Device->DeviceType, USB_DEVICE_GENERIC);
  ASSERT_EQ(CompletionCallback(Device->CallbackId), UefiRingWrite);
  Data->Flags = 0;
  EXPECT_EQ(Generic.CheckInterface(Device, 0xFF, 0, 0), USB_OP_FAILURE);

  auto *Ring = reinterpret_cast<UefiDataRing *>(Usb->Scratch());
  UINT8 *Buffer = Usb->Scratch() + 0x100;
  *Ring = {};
  Ring->Data = Buffer;
  Ring->Size = 12;
  Ring->ItemLength = 4;
  Device->UefiRing = Ring;
  UINT8 Item[4] = {1, 2, 3, 4};
  for (int Round = 0; Round < 3; Round++) {
    Item[0] = static_cast<UINT8>(0x10 + Round);
    EXPECT_EQ(UefiRingWrite(nullptr, Device, nullptr, Item, 4), USB_OP_SUCCESS);
  }
  EXPECT_EQ(Ring->Write, 0);  // wrapped at the size ...
  EXPECT_EQ(Ring->Read, 4);   // ... onto the oldest item, which is dropped
  EXPECT_EQ(Buffer[8], 0x12);

  // A ring description that would reach past its buffer writes nothing.
  memset(Buffer, 0xEE, 16);
  Ring->Size = -4;
  EXPECT_EQ(UefiRingWrite(nullptr, Device, nullptr, Item, 4), USB_OP_FAILURE);
  Ring->Size = 12;
  Ring->ItemLength = 16;
  EXPECT_EQ(UefiRingWrite(nullptr, Device, nullptr, Item, 4), USB_OP_FAILURE);
  EXPECT_EQ(Buffer[0], 0xEE);

  // A transfer shorter than the ring's item fills the rest of the slot with
  // zeros: nothing past the transfer buffer reaches the ring.
  UINT8 Short[8] = {0xA1, 0xA2, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB};
  Ring->ItemLength = 6;
  Ring->Write = 0;
  Ring->Read = 0;
  EXPECT_EQ(UefiRingWrite(nullptr, Device, nullptr, Short, 2), USB_OP_SUCCESS);
  const UINT8 Expected[8] = {0xA1, 0xA2, 0, 0, 0, 0, 0xEE, 0xEE};
  EXPECT_EQ(memcmp(Buffer, Expected, sizeof(Expected)), 0);
  EXPECT_EQ(Ring->Write, 6);

  // Write and size near the top of the signed range cannot wrap the check:
  // the item that does not fit before the end goes to the start.
  Ring->Size = 0x7FFFFFF0;
  Ring->ItemLength = 0x20;
  Ring->Write = 0x7FFFFFE0;  // Write + ItemLength overflows INT32
  Ring->Read = 0;
  Item[0] = 0x77;
  ASSERT_EQ(UefiRingWrite(nullptr, Device, nullptr, Item, 4), USB_OP_SUCCESS);
  EXPECT_EQ(Buffer[0], 0x77);
  EXPECT_EQ(Ring->Write, 0x20);
}

// ---- Key-repeat owner ----

unsigned gRepeatStarts = 0, gRepeatStops = 0;
HcRecord *gRepeatOn = nullptr;
UINT8 EFIAPI CountStart(HcRecord *Hc)
{
  gRepeatStarts++;
  gRepeatOn = Hc;
  return 0;
}
UINT8 EFIAPI CountStop(HcRecord *Hc)
{
  gRepeatStops++;
  return 0;
}

TEST_F(LegacyUsbCore, KeyRepeatTimerMovesToAnotherRunningControllerOfItsType)
{
  Start({.Controllers = {{USB_HC_EHCI, 0x00E8, 6, HC_FLAG_RUNNING}, {USB_HC_UHCI, 0x00D0, 2, HC_FLAG_RUNNING},
                         {USB_HC_EHCI, 0x00D0 | 7, 6, HC_FLAG_RUNNING}}});
  gUsb.HcOps[2].StartRepeatTimer = gUsb.HcOps[0].StartRepeatTimer = CountStart;
  gUsb.HcOps[2].StopRepeatTimer = gUsb.HcOps[0].StopRepeatTimer = CountStop;
  gRepeatStarts = gRepeatStops = 0;
  HcRecord *First = Usb->Controller(0);
  HcRecord *Other = Usb->Controller(2);

  RepeatTimerControl(First, REPEAT_CONTROLLER_STARTED);
  RepeatTimerControl(Other, REPEAT_CONTROLLER_STARTED);  // the first one keeps it
  EXPECT_EQ(Data->RepeatController, First);
  RepeatTimerControl(nullptr, REPEAT_START);
  RepeatTimerControl(nullptr, REPEAT_START);  // already running
  EXPECT_EQ(gRepeatStarts, 1u);
  EXPECT_EQ(gRepeatOn, First);

  RepeatTimerControl(First, REPEAT_CONTROLLER_STOPS);
  EXPECT_EQ(Data->RepeatController, Other);  // the UHCI controller is of another type
  EXPECT_EQ(gRepeatStarts, 2u);
  EXPECT_EQ(gRepeatOn, Other);
  RepeatTimerControl(nullptr, REPEAT_STOP);
  EXPECT_EQ(gRepeatStops, 1u);
  EXPECT_EQ(gUsb.RepeatTimerRunning, 0);
}

}  // namespace

namespace {

using namespace LegacyUsbTest;

unsigned gResetCalls = 0;
EFI_RESET_TYPE gResetType = EfiResetWarm;
VOID EFIAPI RecordingReset(EFI_RESET_TYPE Type, EFI_STATUS, UINTN, VOID *)
{
  gResetCalls++;
  gResetType = Type;
}

TEST(LegacyUsbReset, RuntimeServicesWhileUefiServesElseThePort)
{
  struct Case {
    const char *What;
    uint32_t Flags;
    bool SmmRuntime;
    unsigned ServiceCalls;
  } Cases[] = {
      {"DXE side active, SMM runtime services", USB_GLOBAL_UEFI_ACTIVE, true, 1},
      {"DXE side active, no SMM runtime services", USB_GLOBAL_UEFI_ACTIVE, false, 0},
      {"legacy software", 0, true, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    ResetDriver();
    Bench B;
    B.AddUsbSupport({.Flags = C.Flags});
    B.Dxe.RuntimeServices()->ResetSystem = RecordingReset;
    if (C.SmmRuntime) {
      B.PublishSmmRuntime();
    }
    EFI_STATUS Status = EFI_LOAD_ERROR;
    B.M.Core.RunInSmm([&] { Status = LegacyUsbSmmEntry(B.Dxe.ImageHandle(), B.Dxe.SystemTable()); });
    ASSERT_EQ(Status, EFI_SUCCESS);
    gResetCalls = 0;
    B.M.Core.RunInSmm([] { UsbResetSystem(); });
    EXPECT_EQ(gResetCalls, C.ServiceCalls);
    if (C.ServiceCalls != 0) {
      EXPECT_EQ(gResetType, EfiResetCold);
    }
    // The stand-in service returns, so the port always ends it.
    ASSERT_EQ(B.M.Platform.Reset().Resets().size(), 1u);
    EXPECT_EQ(B.M.Platform.Reset().Resets()[0].Value, 0x06);
    ResetDriver();
  }
}

}  // namespace
