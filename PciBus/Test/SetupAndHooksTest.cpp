// The "Setup" mapping and its defaults, "Check_Device", the porting-hook
// result rule and the init-routine dispatch with its "$PCIINIT" block.
#include "PciBusFixture.h"

#include <array>
#include <cstring>

namespace PciBusTest {
namespace {

EFI_GUID gSetupGuid = SETUP_VARIABLE_GUID;

// Runs ReadPciSetup over settings and flags that belong to the test, so each case can inspect them
// byte by byte without starting the driver. Only StartCopiesSettingsIntoEveryRecord goes through
// Boot() and Start().
class SetupTest : public PciBusFixture {
 protected:
  // A null pointer writes nothing, which is not the same as deleting: a variable stored by an
  // earlier call in the same test stays in place. The ASSERT macros return from this helper only,
  // so a caller carries on to its own checks after a failure here.
  void ReadWith(const std::vector<uint8_t> *Setup, const uint8_t *CheckDevice = nullptr)
  {
    if (Setup != nullptr) {
      ASSERT_EQ(Variables.SetVariable(u"Setup", &gSetupGuid,
                                      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, Setup->size(),
                                      Setup->data()),
                EFI_SUCCESS);
    }
    if (CheckDevice != nullptr) {
      ASSERT_EQ(Variables.SetVariable(u"Check_Device", &gSetupGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, CheckDevice),
                EFI_SUCCESS);
    }
    InitSupportLib(TheCore->ImageHandle(), TheCore->SystemTable());
    // ReadPciSetup takes no arguments, so both pointers have to be set before the call for the
    // results to land in the fixture's members.
    gPciBus.Settings = &Settings;
    gPciBus.Flags = &Flags;
    ASSERT_EQ(ReadPciSetup(), EFI_SUCCESS);
  }
  // S() and F() view the structures as raw bytes. The indexes in the maps and default tables below
  // are therefore byte offsets, and moving a field in either structure means renumbering them.
  const uint8_t *S() const { return reinterpret_cast<const uint8_t *>(&Settings); }
  const uint8_t *F() const { return reinterpret_cast<const uint8_t *>(&Flags); }

  PciSetupSettings Settings{};
  PciSetupFlags Flags{};
};

// Settings byte -> "Setup" offset.
constexpr std::array<std::pair<unsigned, unsigned>, 31> SettingsMap = {{
    {0, 90},   {1, 94},   {2, 91},   {3, 92},   {4, 93},   {9, 95},   {10, 96},  {11, 97},
    {12, 98},  {13, 99},  {14, 100}, {15, 101}, {16, 117}, {17, 102}, {18, 103}, {19, 104},
    {20, 105}, {21, 107}, {22, 108}, {23, 109}, {24, 110}, {25, 111}, {26, 112}, {27, 113},
    {28, 114}, {29, 115}, {30, 118}, {31, 119}, {32, 120}, {0, 90},   {0, 90},
}};
// Flag byte 3 has no entry here. DeviceCheck is tested by name instead, because offset 88 does not
// always decide it alone: mode 2 also consults "Check_Device".
constexpr std::array<std::pair<unsigned, unsigned>, 4> FlagsMap = {{{0, 6}, {1, 106}, {2, 121}, {4, 89}}};

// The defaults of an unreadable "Setup": settings and flags.
constexpr uint8_t DefaultSettings[33] = {32, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 55, 55, 0, 0, 0,
                                         5,  16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 55, 0, 0, 0};
constexpr uint8_t DefaultFlags[5] = {0, 0, 1, 0, 0};

// Compares all 33 settings bytes and all 5 flag bytes, so bytes that default to zero are covered
// too. The one nonzero flag is byte 2, which comes from offset 121 when "Setup" can be read.
TEST_F(SetupTest, DefaultsWithoutSetup)
{
  ReadWith(nullptr);
  EXPECT_EQ(std::memcmp(S(), DefaultSettings, 33), 0);
  EXPECT_EQ(std::memcmp(F(), DefaultFlags, 5), 0);
}

TEST_F(SetupTest, EveryByteComesFromItsOffset)
{
  // Distinct small values that every clamp leaves alone: value = offset % 5 + 1
  // (payload and read-request encodings stay at most 5, the retry count at
  // most 10).
  std::vector<uint8_t> Setup(192, 0);
  for (unsigned I = 0; I < Setup.size(); I++) {
    Setup[I] = static_cast<uint8_t>(I % 5 + 1);
  }
  Setup[88] = 1;   // the device check straight from "Setup"
  // The pattern would put 5 here and 4 at offset 103, which reads as 0x0504 or 1284. With zero
  // here the stall is just 4.
  Setup[104] = 0;  // keeps the stall (bytes 103-104) inside its bound
  ReadWith(&Setup);
  // The map lists settings bytes 0 to 4 and 9 to 32; its last two entries repeat the first one.
  // With bytes 5 to 8 checked further down, all 33 bytes are accounted for.
  for (auto [Byte, Offset] : SettingsMap) {
    SCOPED_TRACE(testing::Message() << "settings byte " << Byte << " from offset " << Offset);
    EXPECT_EQ(S()[Byte], Setup[Offset]);
  }
  for (auto [Byte, Offset] : FlagsMap) {
    SCOPED_TRACE(testing::Message() << "flag " << Byte << " from offset " << Offset);
    EXPECT_EQ(F()[Byte], Setup[Offset]);
  }
  EXPECT_EQ(Flags.DeviceCheck, 1);
  for (unsigned Byte = 5; Byte <= 8; Byte++) {
    EXPECT_EQ(S()[Byte], 0) << "record flags are not taken from Setup";
  }
}

TEST_F(SetupTest, ShortSetupKeepsDefaultsForMissingBytes)
{
  // 100 bytes: 0-99 from the variable (all 0), the rest defaults.
  std::vector<uint8_t> Setup(100, 0);
  ReadWith(&Setup);
  // The default of this field is 32 and that of offset 99 is 55, so a zero in either can only have
  // come from the variable. This fixes the boundary: offset 99 is the last one read from 100
  // bytes.
  EXPECT_EQ(Settings.Record.LatencyTimer, 0);  // offset 90: read
  EXPECT_EQ(Settings.PcieMaxReadRequest, 0);   // offset 99: read
  EXPECT_EQ(Settings.PcieSettingUnused1, 0);   // offset 100: default 0
  EXPECT_EQ(Settings.PcieLinkRetryCount, 5);   // offset 102: default
  EXPECT_EQ(Settings.PcieLinkRetryStall, 16);  // offset 103-104: default
  EXPECT_EQ(Settings.PcieSettingUnused3, 55);  // offset 115: default
  EXPECT_EQ(Flags.SetupFlag2, 1);              // offset 121: default
}

// Each field has its own rule. The retry count and the stall are cut to their maximum, while
// offsets 98 and 99 turn 6 or 7 into 5 but let 55 through unchanged. 55 is also the default of
// those two, so a plain upper limit of 5 would damage it.
TEST_F(SetupTest, OutOfRangeValuesAreClamped)
{
  struct Case {
    unsigned Offset;
    std::vector<uint8_t> Bytes;
    unsigned Field;  // settings byte
    unsigned Width;
    unsigned Expected;
  };
  const Case Cases[] = {
      {102, {255}, 17, 1, PCI_SETUP_MAX_LINK_RETRY_COUNT},
      {102, {3}, 17, 1, 3},
      {103, {0xFF, 0xFF}, 18, 2, PCI_SETUP_MAX_LINK_RETRY_STALL},
      {103, {100, 0}, 18, 2, 100},
      {98, {7}, 12, 1, 5},
      {98, {55}, 12, 1, 55},
      {98, {2}, 12, 1, 2},
      {99, {6}, 13, 1, 5},
      {99, {55}, 13, 1, 55},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "offset " << C.Offset << " value " << unsigned(C.Bytes[0]));
    std::vector<uint8_t> Setup(192, 0);
    std::copy(C.Bytes.begin(), C.Bytes.end(), Setup.begin() + C.Offset);
    // Clears what the previous case left, so a field that ReadPciSetup failed to write cannot pass
    // on an old value.
    Settings = {};
    ReadWith(&Setup);
    // Two-byte fields are stored low byte first: {100, 0} gives 100 | 0 << 8 = 100, and {0xFF,
    // 0xFF} gives 65535 before clamping.
    unsigned Got = S()[C.Field] | (C.Width == 2 ? S()[C.Field + 1] << 8 : 0);
    EXPECT_EQ(Got, C.Expected);
  }
}

// Mode 2 hands the decision to "Check_Device", and only the exact value 1 turns the check on: 7
// counts as off, and so does a missing variable. Modes 1 and 0 decide by themselves, so mode 0
// stays off even with "Check_Device" at 1.
TEST_F(SetupTest, CheckDevice)
{
  struct Case {
    uint8_t Mode;
    int CheckDevice;  // -1: absent
    uint8_t Expected;
  };
  const Case Cases[] = {{2, 1, 1}, {2, -1, 0}, {2, 0, 0}, {2, 7, 0}, {1, -1, 1}, {0, 1, 0}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "mode " << unsigned(C.Mode) << " Check_Device " << C.CheckDevice);
    std::vector<uint8_t> Setup(192, 0);
    Setup[88] = C.Mode;
    uint8_t Value = static_cast<uint8_t>(C.CheckDevice);
    // A size of zero deletes the variable. Without this the second case, which needs it absent,
    // would still find the 1 stored by the first. On the first pass there is nothing to delete, so
    // the status is not checked.
    Variables.SetVariable(u"Check_Device", &gSetupGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 0, nullptr);
    // For -1 the cast above yields 255, but that value is never stored because a null pointer is
    // passed instead.
    ReadWith(&Setup, C.CheckDevice >= 0 ? &Value : nullptr);
    EXPECT_EQ(Flags.DeviceCheck, C.Expected);
  }
}

TEST_F(SetupTest, StartCopiesSettingsIntoEveryRecord)
{
  std::vector<uint8_t> Setup(192, 0);
  // These offsets feed settings bytes 0, 1 and 4. Each value differs from its default of 32, 64
  // and 0, so the checks below cannot pass on defaults.
  Setup[90] = 0x40;
  Setup[94] = 0x80;
  Setup[93] = 1;
  ASSERT_EQ(Variables.SetVariable(u"Setup", &gSetupGuid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                  Setup.size(), Setup.data()),
            EFI_SUCCESS);
  Boot();
  ASSERT_EQ(Binding->Start(Binding, Host->RootHandle(0), nullptr), EFI_SUCCESS);
  // The leaf sits behind a bridge, which shows that the settings reach records below the first
  // level as well.
  PciDeviceRecord *Leaf = Child(AsBridge(Child(Root(0), 1)), 0);
  EXPECT_EQ(Leaf->Settings.LatencyTimer, 0x40);
  EXPECT_EQ(Leaf->Settings.PcixLatencyTimer, 0x80);
  EXPECT_EQ(Leaf->Settings.SerrEnable, 1);
}

// The hooks and routines act on a record of their own.
class HookTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ResetDriver();
    std::memset(&RecordA, 0, sizeof(RecordA));
    std::memset(&RecordB, 0, sizeof(RecordB));
    std::memset(&Board, 0, sizeof(Board));
    RecordA.Device.PortingHooks = Hooks.Protocol();
    RecordB.Device.PortingHooks = Hooks.Protocol();
    RecordA.Device.InitRoutines = Routines.Protocol();
  }
  // Hook arguments travel as UINT64, so records are passed as integer addresses.
  UINT64 A() { return reinterpret_cast<UINT64>(&RecordA); }
  UINT64 B() { return reinterpret_cast<UINT64>(&RecordB); }

  Board::PortingHooksStandIn Hooks;
  Board::InitRoutinesStandIn Routines{2};
  PciBridgeRecord RecordA;
  PciBridgeRecord RecordB;
  BoardPciRecord Board;
};

// Both ends are called even when the first one fails. EFI_UNSUPPORTED gives way to whatever the
// other end returns, an error beats success, and of two errors the first is kept: EFI_DEVICE_ERROR
// then EFI_TIMEOUT yields EFI_DEVICE_ERROR.
TEST_F(HookTest, TwoCallStepsCombineTheirResults)
{
  struct Case {
    EFI_STATUS First, Second, Expected;
  };
  const Case Cases[] = {
      {EFI_UNSUPPORTED, EFI_UNSUPPORTED, EFI_UNSUPPORTED},   {EFI_SUCCESS, EFI_UNSUPPORTED, EFI_SUCCESS},
      {EFI_UNSUPPORTED, EFI_SUCCESS, EFI_SUCCESS},           {EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS},
      {EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_DEVICE_ERROR},     {EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
      {EFI_DEVICE_ERROR, EFI_TIMEOUT, EFI_DEVICE_ERROR},     {EFI_UNSUPPORTED, EFI_TIMEOUT, EFI_TIMEOUT},
  };
  for (unsigned Step : {PCI_HOOK_ASPM, PCI_HOOK_LINK_SPEED}) {
    unsigned Slot = Step == PCI_HOOK_ASPM ? 4 : 5;
    for (const Case &C : Cases) {
      SCOPED_TRACE(testing::Message() << "step " << Step << " results " << C.First << ", " << C.Second);
      Hooks.ClearCalls();
      // Answers by record, so one slot can return a different status for each end of the link.
      Hooks.SetAnswer(Slot, [&](const Board::PortingHooksStandIn::Call &Call) {
        return Call.Record == &RecordA ? C.First : C.Second;
      });
      UINT8 Speed = 3;
      EXPECT_EQ(CallPortingHook(&RecordA.Device, Step, A(), B(), 0x55, reinterpret_cast<UINT64>(&Speed)),
                C.Expected);
      ASSERT_EQ(Hooks.Calls().size(), 2u) << "both ends of the link are asked";
      EXPECT_EQ(Hooks.Calls()[0].Record, &RecordA);
      EXPECT_EQ(Hooks.Calls()[1].Record, &RecordB);
      EXPECT_EQ(Hooks.Calls()[1].Arg1, 0x55u);
      // The link-speed step receives the address of Speed, yet the slot sees 3, so the dispatcher
      // reads the value through the pointer.
      if (Step == PCI_HOOK_LINK_SPEED) {
        EXPECT_EQ(Hooks.Calls()[1].Arg2, 3u);
      }
    }
  }
}

TEST_F(HookTest, StepsReachTheirSlots)
{
  // Step -> slot, and what the slot sees of the arguments.
  UINT64 Attributes = 0x1234;
  UINT8 Operation = 2;
  UINT64 HookData = 0xAB, DropClass = 6;
  struct Case {
    unsigned Step, Slot;
    UINT64 B, C, D;
    UINT64 Seen1, Seen2;
  };
  // Some steps pass plain values and others pass addresses. The option ROM step hands over 8 and 9
  // as they are, whereas the out-of-resources step gets two pointers and its slot sees the values
  // behind them, 0xAB and 6.
  const Case Cases[] = {
      {PCI_HOOK_SCAN, 0, 0, 0, 0, 0, 0},
      {PCI_HOOK_INSTALL, 1, 0, 0, 0, 0, 0},
      {PCI_HOOK_PROBE, 2, 0, 0, 0, 0, 0},
      {PCI_HOOK_ATTRIBUTES, 3, 7, reinterpret_cast<UINT64>(&Attributes), reinterpret_cast<UINT64>(&Operation), 7,
       0x1234},
      {PCI_HOOK_OPTION_ROM, 6, 8, 9, 0, 8, 9},
      {PCI_HOOK_OUT_OF_RESOURCES, 7, reinterpret_cast<UINT64>(&HookData), reinterpret_cast<UINT64>(&DropClass), 0,
       0xAB, 6},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "step " << C.Step);
    Hooks.ClearCalls();
    Hooks.SetAnswer(C.Slot, EFI_SUCCESS);
    EXPECT_EQ(CallPortingHook(&RecordA.Device, C.Step, A(), C.B, C.C, C.D), EFI_SUCCESS);
    ASSERT_EQ(Hooks.Calls().size(), 1u);
    EXPECT_EQ(Hooks.Calls()[0].Slot, C.Slot);
    EXPECT_EQ(Hooks.Calls()[0].Arg1, C.Seen1);
    EXPECT_EQ(Hooks.Calls()[0].Arg2, C.Seen2);
  }
  // Step 1 that succeeds marks the record: its PCI Express handling is skipped.
  EXPECT_EQ(RecordA.Device.Settings.PcieSkipped, 1);
  // Steps without a slot, and a record without hooks.
  for (unsigned Step : {5u, 10u, 11u}) {
    EXPECT_EQ(CallPortingHook(&RecordA.Device, Step, A(), 0, 0, 0), EFI_UNSUPPORTED);
  }
  RecordB.Device.PortingHooks = nullptr;
  EXPECT_EQ(CallPortingHook(&RecordB.Device, PCI_HOOK_SCAN, B(), 0, 0, 0), EFI_UNSUPPORTED);
}

// CallPciHook runs the porting hook, drops its answer and then picks a board routine by a
// one-based index. Index 0 means no routine, and 3 exceeds the two that exist and gives
// EFI_INVALID_PARAMETER. Routine 1 has no answer set, so it is called and still ends in
// EFI_UNSUPPORTED.
TEST_F(HookTest, InitRoutineDispatch)
{
  Routines.SetAnswer(2, EFI_SUCCESS);
  Hooks.SetAnswer(0, EFI_DEVICE_ERROR);  // the porting hook's own answer is not the result
  struct Case {
    bool WithBoardRecord;
    UINT32 Index;
    EFI_STATUS Expected;
    bool RoutineCalled;
  };
  const Case Cases[] = {
      {false, 0, EFI_UNSUPPORTED, false}, {true, 0, EFI_UNSUPPORTED, false},
      {true, 3, EFI_INVALID_PARAMETER, false}, {true, 1, EFI_UNSUPPORTED, true},
      {true, 2, EFI_SUCCESS, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "index " << C.Index);
    Hooks.ClearCalls();
    Routines.ClearCalls();
    Board.InitRoutineIndex = C.Index;
    RecordA.Device.BoardRecord = C.WithBoardRecord ? &Board : nullptr;
    EXPECT_EQ(CallPciHook(&RecordA.Device, PCI_HOOK_SCAN, A(), 11, 12, 13), C.Expected);
    EXPECT_EQ(Hooks.Calls().size(), 1u) << "the porting hook runs first, whatever follows";
    ASSERT_EQ(Routines.Calls().size(), C.RoutineCalled ? 1u : 0u);
    if (C.RoutineCalled) {
      const auto &Call = Routines.Calls()[0];
      EXPECT_EQ(Call.Routine, C.Index);
      EXPECT_EQ(Call.Params.Index, C.Index);
      EXPECT_EQ(std::memcmp(Call.Params.Signature, "$PCIINIT", 8), 0);
      EXPECT_EQ(Call.Params.Step, static_cast<UINT32>(PCI_HOOK_SCAN));
      EXPECT_EQ(Call.Params.Arg1, A());
      EXPECT_EQ(Call.Params.Arg2, 11u);
      EXPECT_EQ(Call.Params.Arg3, 12u);
      EXPECT_EQ(Call.Params.Arg4, 13u);
      EXPECT_TRUE(Call.SignatureArgumentMatches);
    }
  }
  // No init-routine interface: unsupported.
  RecordA.Device.InitRoutines = nullptr;
  // Index 2 succeeded in the loop above, so only the absent interface can explain the different
  // result here.
  Board.InitRoutineIndex = 2;
  RecordA.Device.BoardRecord = &Board;
  EXPECT_EQ(CallPciHook(&RecordA.Device, PCI_HOOK_SCAN, A()), EFI_UNSUPPORTED);

  // A board table whose slot is empty: nothing is called.
  alignas(8) UINT8 EmptySlots[64] = {};
  // With a count of 2, index 1 passes the range check and the lookup goes on to a null slot. A
  // count of zero would test the range check instead.
  EmptySlots[8] = 2;  // routine count
  RecordA.Device.InitRoutines = reinterpret_cast<BoardPciInitRoutinesProtocol *>(EmptySlots);
  Board.InitRoutineIndex = 1;
  EXPECT_EQ(CallPciHook(&RecordA.Device, PCI_HOOK_SCAN, A()), EFI_UNSUPPORTED);
}

}  // namespace
}  // namespace PciBusTest
