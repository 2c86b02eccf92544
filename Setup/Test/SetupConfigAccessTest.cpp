// The setup driver's configuration access, question callbacks and
// save-time reset check, driven through the host HII layer and the
// browser stand-in as the setup screen drives them.
#include "SetupBootFixture.h"

#include <ConfigString.h>
#include <Guid/MemoryMapHob.h>
#include <Guid/SystemAccessVariable.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/SetupResetCheck.h>

#include <Hw/HwInterface.h>

#include <cstring>

namespace SetupTest {
namespace {

using Dxe::HiiConfig::EncodeHeader;

// Shared ground for the configuration tests. SetUp boots once so that the stored record exists,
// and Start boots again and fills DriverHandle and Access. Helpers that need those two members,
// Header above all, may only be used after Start. The tests depend on stored variables outliving a
// Boot object, because each helper boot is dropped before the next one begins.
class SetupConfigTest : public SetupBootTest {
 protected:
  void SetUp() override
  {
    SetupBootTest::SetUp();
    { auto First = RunBoot(Options); }  // the record exists from here on
  }

  // Boots with the current Options and looks up the driver by its config access protocol. One
  // handle is expected. With none or several, Access stays null on a first call, and that is why
  // tests that use it assert it first.
  std::unique_ptr<Boot> Start()
  {
    auto B = RunBoot(Options);
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    EXPECT_EQ(B->Bs()->LocateHandleBuffer(ByProtocol, &gEfiHiiConfigAccessProtocolGuid, nullptr, &Count, &Handles),
              EFI_SUCCESS);
    if (Count == 1) {
      DriverHandle = Handles[0];
      B->Bs()->HandleProtocol(DriverHandle, &gEfiHiiConfigAccessProtocolGuid, reinterpret_cast<VOID **>(&Access));
      B->Bs()->FreePool(Handles);
    }
    return B;
  }

  // Builds the GUID, name and device path header that opens a configuration string. The path is
  // read from DriverHandle, so the header matches this boot's driver only after Start has run.
  std::u16string Header(Boot &B, const std::u16string &Name)
  {
    std::vector<uint8_t> Path = B.Hii->Routing().DevicePathOf(DriverHandle);
    return EncodeHeader(gPlatformSetupVariableGuid, Name, Path.data(), Path.size());
  }

  // The stored record, changed by Edit, written back.
  void EditStored(Boot &B, const std::function<void(PlatformSetupData &)> &Edit)
  {
    // The edit works on a full copy and the full record is written back, so fields that Edit
    // leaves alone keep their stored values. Attributes 3 is non-volatile plus boot-service
    // access, the same pair RouteConfig is expected to leave.
    PlatformSetupData Record = B.Record();
    Edit(Record);
    ASSERT_EQ(B.Rt()->SetVariable(const_cast<CHAR16 *>(u"TavekSetup"), &gPlatformSetupVariableGuid, 3,
                                  sizeof(Record), &Record),
              EFI_SUCCESS);
  }

  // Changes the record in a boot object that is gone when this returns. The following Start then
  // takes the edited values as its starting point, whereas EditStored after Start makes a change
  // within the running boot.
  void EditStoredBeforeBoot(const std::function<void(PlatformSetupData &)> &Edit)
  {
    auto B = Prepare(Options);
    EditStored(*B, Edit);
  }

  // A block of Size bytes from a configuration string.
  std::vector<uint8_t> ToBlock(Boot &B, const CHAR16 *Config, size_t Size)
  {
    // The block starts zeroed, so a byte that the string does not cover reads as 0. The size goes
    // into a separate variable because ConfigToBlock also writes to it.
    std::vector<uint8_t> Block(Size);
    UINTN BlockSize = Size;
    EFI_STRING Progress = nullptr;
    auto *Routing = B.Hii->ConfigRoutingProtocol();
    EXPECT_EQ(Routing->ConfigToBlock(Routing, const_cast<CHAR16 *>(Config), Block.data(), &BlockSize, &Progress),
              EFI_SUCCESS);
    return Block;
  }

  // Gives a view into the browser's own buffer, not a copy, so tests can keep the pointer and see
  // what later question changes do. It is null when the browser holds no buffer for the record or
  // one of another size.
  const PlatformSetupData *EditBuffer(Boot &B)
  {
    auto *Buffer = B.Hii->Browser().EditBuffer(gPlatformSetupVariableGuid, u"TavekSetup");
    return Buffer != nullptr && Buffer->size() == sizeof(PlatformSetupData)
               ? reinterpret_cast<const PlatformSetupData *>(Buffer->data())
               : nullptr;
  }

  // Read at each boot, so a test has to set its fields before it calls Start. The boot in SetUp
  // has already run with the initial values.
  BootOptions Options;
  EFI_HANDLE DriverHandle = nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = nullptr;
};

TEST_F(SetupConfigTest, ExtractConfigReturnsTheStoresWithTheBoardsLanByte)
{
  auto B = Start();
  ASSERT_NE(Access, nullptr);
  // Written after Start, so the stored byte is 0 whatever the start-up code put there. The
  // extracted byte must then come from the board identity and not from the store.
  EditStored(*B, [](PlatformSetupData &R) { R.PchLanSupported = 0; });

  std::u16string Request = Header(*B, u"TavekSetup");
  EFI_STRING Progress = nullptr, Results = nullptr;
  ASSERT_EQ(Access->ExtractConfig(Access, Request.data(), &Progress, &Results), EFI_SUCCESS);
  // Progress at the terminator means that the whole request was consumed.
  EXPECT_EQ(Progress, Request.data() + Request.size());
  std::vector<uint8_t> Block = ToBlock(*B, Results, sizeof(PlatformSetupData));
  B->Bs()->FreePool(Results);
  EXPECT_EQ(Block[OFFSET_OF(PlatformSetupData, PchLanSupported)], Options.Identity.PchLanSupported);
  EXPECT_EQ(B->Record().PchLanSupported, 0);  // the store keeps its byte
  PlatformSetupData Stored = B->Record();
  // Put the stored value back into the block, so that the full compare shows the LAN byte to be
  // the only one that was replaced.
  Block[OFFSET_OF(PlatformSetupData, PchLanSupported)] = 0;
  EXPECT_EQ(std::memcmp(Block.data(), &Stored, sizeof(Stored)), 0);

  // No request: both stores, the record first, joined by "&".
  ASSERT_EQ(Access->ExtractConfig(Access, nullptr, &Progress, &Results), EFI_SUCCESS);
  EXPECT_EQ(Progress, nullptr);
  std::u16string Both(Results);
  B->Bs()->FreePool(Results);
  auto Configs = Dxe::HiiConfig::SplitConfigs(Both);
  ASSERT_EQ(Configs.size(), 2u);
  // Each pair holds a start and an end position, so the length is their difference.
  std::u16string Features = Both.substr(Configs[1].first, Configs[1].second - Configs[1].first);
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_EQ(Features.rfind(Header(*B, u"QelSetupSupportedFeatures"), 0), 0u);
  EXPECT_EQ(ToBlock(*B, Features.c_str(), 6), B->SetupVariable(u"QelSetupSupportedFeatures"));

  // Another store's header, and missing arguments.
  std::u16string Other = EncodeHeader(gSystemAccessVariableGuid, u"TavekSetup", nullptr, 0);
  // The name is right and only the GUID differs, so the name alone must not be enough to match a
  // store.
  EXPECT_EQ(Access->ExtractConfig(Access, Other.data(), &Progress, &Results), EFI_NOT_FOUND);
  EXPECT_EQ(Access->ExtractConfig(Access, Request.data(), nullptr, &Results), EFI_INVALID_PARAMETER);
}

TEST_F(SetupConfigTest, RouteConfigStoresTheRecordOnlyWhenItConverts)
{
  auto B = Start();
  ASSERT_NE(Access, nullptr);
  PlatformSetupData Before = B->Record();
  EFI_STRING Progress = nullptr;

  // The feature store is never written back.
  std::u16string Features = Header(*B, u"QelSetupSupportedFeatures") + u"&OFFSET=0&WIDTH=1&VALUE=00";
  EXPECT_EQ(Access->RouteConfig(Access, Features.data(), &Progress), EFI_NOT_FOUND);
  // The request asked for 0 in byte 0; the 1 still there shows that the refusal came before a
  // write.
  EXPECT_EQ(B->SetupVariable(u"QelSetupSupportedFeatures")[0], 1);

  // An element past the record's end fails the conversion: nothing stored.
  std::u16string Bad = Header(*B, u"TavekSetup") + u"&OFFSET=0073&WIDTH=1&VALUE=00&OFFSET=155c&WIDTH=4&VALUE=01";
  // The first element is valid by itself. The second starts at 0x155c, which is 5468, the size of
  // the record, and so lies just past its last byte. An unchanged record shows that the valid
  // element was not stored on its own.
  EXPECT_TRUE(EFI_ERROR(Access->RouteConfig(Access, Bad.data(), &Progress)));
  EXPECT_EQ(FirstDifference(B->Record(), Before), -1);

  // The same first element without the bad one, which now has to reach the store.
  std::u16string Good = Header(*B, u"TavekSetup") + u"&OFFSET=0073&WIDTH=1&VALUE=00";
  EXPECT_EQ(Access->RouteConfig(Access, Good.data(), &Progress), EFI_SUCCESS);
  EXPECT_EQ(B->Record().Virtualization, 0);
  UINT32 Attributes = 0;
  B->SetupVariable(u"TavekSetup", &Attributes);
  EXPECT_EQ(Attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
}

TEST_F(SetupConfigTest, PowerTechnologyPresetsAndCustomValues)
{
  auto B = Start();
  auto &Browser = B->Hii->Browser();
  ASSERT_EQ(Browser.Open(B->SetupHiiHandle(), &gPlatformSetupVariableGuid, 0), EFI_SUCCESS);
  const PlatformSetupData *Edit = EditBuffer(*B);
  ASSERT_NE(Edit, nullptr);
  ASSERT_EQ(Edit->PowerTechnology, 2);  // Custom by default

  // Reads the fields through Edit at each call, so it follows the browser's buffer. The order
  // matters: it has to match both the preset below and the byte layout of "PwrMgtCustConfig". In
  // the preset, for example, the 3 in fifth place is PackageCState.
  auto Fields = [&Edit] {
    return std::vector<uint8_t>{Edit->EnhancedPStates, Edit->TurboMode, Edit->PStateCoordination,
                                Edit->BootPerformanceMode, Edit->PackageCState, Edit->C3State,
                                Edit->C6State, Edit->AcpiTStates};
  };
  std::vector<uint8_t> Custom = Fields();
  const std::vector<uint8_t> EnergyEfficient = {1, 1, 0, 0, 3, 0, 1, 1};

  // "SystemAccess" is absent: the callbacks must still let the change in.
  ASSERT_EQ(Browser.ChangeQuestion(0x2800, 1), EFI_SUCCESS);
  EXPECT_EQ(Edit->PowerTechnology, 1);
  EXPECT_EQ(Fields(), EnergyEfficient);
  // Leaving Custom saves the eight values that were in force before the preset replaced them.
  EXPECT_EQ(B->SetupVariable(u"PwrMgtCustConfig"), Custom);

  // Going from one preset to another must not overwrite the saved values. The step back to 2 would
  // otherwise restore preset values instead of Custom.
  ASSERT_EQ(Browser.ChangeQuestion(0x2800, 0), EFI_SUCCESS);
  EXPECT_EQ(Fields(), std::vector<uint8_t>(8, 0));
  ASSERT_EQ(Browser.ChangeQuestion(0x2800, 2), EFI_SUCCESS);
  EXPECT_EQ(Fields(), Custom);

  // Back to Custom with no saved values: the Energy Efficient preset.
  ASSERT_EQ(Browser.ChangeQuestion(0x2800, 1), EFI_SUCCESS);
  // A size of 0 deletes the variable. This has to follow the change to 1, since leaving Custom has
  // just saved the values again.
  B->Rt()->SetVariable(const_cast<CHAR16 *>(u"PwrMgtCustConfig"), &gPlatformSetupVariableGuid, 0, 0, nullptr);
  ASSERT_EQ(Browser.ChangeQuestion(0x2800, 2), EFI_SUCCESS);
  EXPECT_EQ(Fields(), EnergyEfficient);
}

TEST_F(SetupConfigTest, CallbacksMirrorSystemAccess)
{
  auto B = Start();
  // This local byte hides the fixture's Access pointer within the test.
  UINT8 Access = 3;
  ASSERT_EQ(B->Rt()->SetVariable(const_cast<CHAR16 *>(u"SystemAccess"), &gSystemAccessVariableGuid,
                                 EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &Access),
            EFI_SUCCESS);
  auto &Browser = B->Hii->Browser();
  ASSERT_EQ(Browser.Open(B->SetupHiiHandle(), &gPlatformSetupVariableGuid, 0), EFI_SUCCESS);
  ASSERT_EQ(Browser.ChangeQuestion(0x2800, 1), EFI_SUCCESS);
  // The question changed was 0x2800 and Save was not called, so the callback itself must have
  // copied the variable's 3 into the stored record.
  EXPECT_EQ(B->Record().SystemAccess, 3);
}

TEST_F(SetupConfigTest, DimmProfileCopiesXmpTimingsOrClearsTheFrequency)
{
  auto B = Start();
  auto &Browser = B->Hii->Browser();
  ASSERT_EQ(Browser.Open(B->SetupHiiHandle(), &gPlatformSetupVariableGuid, 0), EFI_SUCCESS);
  const PlatformSetupData *Edit = EditBuffer(*B);
  ASSERT_NE(Edit, nullptr);

  // The profile comes from the browser's copy, which during CHANGING still
  // holds the previous value: with 0 there, the frequency goes to Auto and
  // nothing else changes.
  PlatformSetupData Before = *Edit;
  ASSERT_EQ(Browser.ChangeQuestion(0x10B7, 3), EFI_SUCCESS);
  EXPECT_EQ(Edit->DimmProfile, 3);
  EXPECT_EQ(Edit->DramFrequency, 0);
  PlatformSetupData After = *Edit;
  // Undo the two permitted changes in the copy; a result of -1 then means that no other byte of
  // the record moved.
  After.DimmProfile = Before.DimmProfile;
  After.DramFrequency = Before.DramFrequency;
  EXPECT_EQ(FirstDifference(After, Before), -1);
}

TEST_F(SetupConfigTest, DimmProfileThreeCopiesTheSecondXmpRecord)
{
  // The memory map is edited during the boot, so this has to be set before Start.
  Options.EditMemoryMap = [](std::vector<uint8_t> &Data) {
    ASSERT_GE(Data.size(), OFFSET_OF(MemoryMapHob, Xmp) + 2 * sizeof(XmpProfile));
    for (unsigned Record = 0; Record < 2; Record++) {
      XmpProfile P{};
      // The two records differ on purpose: latency 11 and 12, frequency 5 and 7, refresh 0x1234
      // and 0x1235. The values expected at the end can thus only come from the second one.
      P.CasLatency = uint8_t(11 + Record);
      P.Trp = 12;
      P.Tras = 30;
      P.DramFrequency = uint8_t(5 + 2 * Record);
      P.MemoryVoltage = 135;
      P.RefreshRate = uint16_t(0x1234 + Record);
      P.Trfc = 0x0107;
      std::memcpy(Data.data() + OFFSET_OF(MemoryMapHob, Xmp) + Record * sizeof(P), &P, sizeof(P));
    }
  };
  auto B = Start();
  auto &Browser = B->Hii->Browser();
  ASSERT_EQ(Browser.Open(B->SetupHiiHandle(), &gPlatformSetupVariableGuid, 0), EFI_SUCCESS);
  const PlatformSetupData *Edit = EditBuffer(*B);
  ASSERT_NE(Edit, nullptr);
  // The first change finds the old profile in the browser's copy; the
  // second one finds profile 3 there.
  ASSERT_EQ(Browser.ChangeQuestion(0x10B7, 3), EFI_SUCCESS);
  ASSERT_EQ(Browser.ChangeQuestion(0x10B7, 3), EFI_SUCCESS);
  EXPECT_EQ(Edit->CasLatency, 12);
  EXPECT_EQ(Edit->Trp, 12);
  EXPECT_EQ(Edit->Tras, 30);
  EXPECT_EQ(Edit->DramFrequency, 7);
  EXPECT_EQ(Edit->MemoryVoltage, 135);
  UINT16 Refresh, Trfc;
  // Copied out bytewise, so the read does not depend on how the two-byte fields are aligned in the
  // record.
  std::memcpy(&Refresh, &Edit->RefreshRate, 2);
  std::memcpy(&Trfc, &Edit->Trfc, 2);
  EXPECT_EQ(Refresh, 0x1235);
  EXPECT_EQ(Trfc, 0x0107);
}

TEST_F(SetupConfigTest, LoadDefaultsLeaveTheRecordWhenTheProcessorSaysSo)
{
  // A processor of the first signature with its configuration byte at 4:
  // the board defaults are not applied.
  Options.Identity.GbeRootPortDefault = 3;
  // Each processor gets the signature, so the result does not depend on which one the callback
  // runs on.
  Options.Prepare = [](Machine::BuiltMachine &M) {
    for (uint32_t Index = 0; Index < M.Cpus->Count(); Index++) {
      auto &Cpu = (*M.Cpus)[Index];
      Machine::CpuidResult Leaf1 = Cpu.Cpuid(1, 0);
      Leaf1.Eax = 0x406F1;
      Cpu.SetCpuid(1, 0, Leaf1);
      Cpu.WriteMsr(0x300, 0, 0);  // uncore bus 0
    }
  };
  auto B = Start();
  Machine::PciFunction *HostBridge = B->Machine.Platform->Pci().Locate(0, 0, 0, 0);
  ASSERT_NE(HostBridge, nullptr);
  HostBridge->Poke(0xFC, 1, 4);
  // Confirms that the poked byte is visible through memory-mapped configuration space, where bus
  // 0, device 0, function 0 begins at the base address. Without this, a misplaced poke would be
  // hard to tell from a wrong callback.
  ASSERT_EQ(HwMmioRead(0x80000000 + 0xFC, 1), 4u);
  auto *Access = this->Access;
  ASSERT_NE(Access, nullptr);
  PlatformSetupData Before = B->Record();
  EFI_IFR_TYPE_VALUE Value{};
  EFI_BROWSER_ACTION_REQUEST Request = 0;
  Access->Callback(Access, EFI_BROWSER_ACTION_DEFAULT_STANDARD, 0x2004, EFI_IFR_TYPE_NUM_SIZE_8, &Value, &Request);
  EXPECT_EQ(FirstDifference(B->Record(), Before), -1);
  // Value began as zero, so a board default handed to the browser, such as the 3 set above, would
  // show here.
  EXPECT_EQ(Value.u8, 0);
}

TEST_F(SetupConfigTest, LoadDefaultsAppliesTheBoardDefaultsAndKeepsThemOnSave)
{
  Options.Identity.PciePortConfig1Default = 2;
  Options.Identity.PciePortConfig2Default = 1;
  Options.Identity.SubtractiveDecodeDefault = 1;
  Options.Identity.GbeRootPortDefault = 3;
  Options.Identity.GbeRegionValidDefault = 1;
  Options.Identity.PchLanSupported = 1;
  auto B = Start();
  auto &Browser = B->Hii->Browser();
  ASSERT_EQ(Browser.Open(B->SetupHiiHandle(), &gPlatformSetupVariableGuid, 0), EFI_SUCCESS);
  Browser.LoadDefaults(0);
  // Read before Save, so these values were put into the store by the load-defaults callbacks.
  PlatformSetupData Stored = B->Record();
  EXPECT_EQ(Stored.PciePortConfig1, 2);
  EXPECT_EQ(Stored.PciePortConfig2, 1);
  EXPECT_EQ(Stored.SubtractiveDecodeSupport, 1);
  EXPECT_EQ(Stored.GbeRootPort, 3);
  EXPECT_EQ(Stored.GbeRegionValid, 1);
  EXPECT_EQ(Stored.PchLanSupported, 1);
  // The browser got the board's values too, so saving keeps them.
  ASSERT_EQ(Browser.Save(), EFI_SUCCESS);
  // Stored is a copy, so it must be read again to see what Save wrote.
  Stored = B->Record();
  EXPECT_EQ(Stored.PciePortConfig1, 2);
  EXPECT_EQ(Stored.GbeRootPort, 3);
  EXPECT_EQ(Stored.SubtractiveDecodeSupport, 1);
}

TEST_F(SetupConfigTest, LoadDefaultsStartFromTheStoredRecord)
{
  auto B = Start();
  // A page filler stores a byte after start-up; the load-defaults callback
  // must not put the start-up copy back over it.
  EditStored(*B, [](PlatformSetupData &R) { R.SocketPresent[3] = 1; });
  auto &Browser = B->Hii->Browser();
  ASSERT_EQ(Browser.Open(B->SetupHiiHandle(), &gPlatformSetupVariableGuid, 0), EFI_SUCCESS);
  // There is no Save after this, so the check below sees the callback's own write to the store.
  Browser.LoadDefaults(0);
  EXPECT_EQ(B->Record().SocketPresent[3], 1);
}

class SetupResetCheckTest : public SetupConfigTest {
 protected:
  // Flags is passed by value, updated in place by the protocol and returned, so callers compare
  // input and output directly. The null test is needed because a failed EXPECT does not stop the
  // function.
  UINT8 Check(Boot &B, UINT8 Flags)
  {
    auto *Protocol = B.Locate<SetupResetCheckProtocol>(gSetupResetCheckProtocolGuid);
    EXPECT_NE(Protocol, nullptr);
    if (Protocol != nullptr) {
      Protocol->CheckSetupResetNeeded(&Flags);
    }
    return Flags;
  }
  // Offset is not range-checked and must lie within the record.
  void SetByte(Boot &B, size_t Offset, uint8_t Value)
  {
    EditStored(B, [&](PlatformSetupData &R) { reinterpret_cast<uint8_t *>(&R)[Offset] = Value; });
  }
};

TEST_F(SetupResetCheckTest, OptionsThatNeedAReset)
{
  struct Case {
    size_t Offset;
    bool Reset;
  };
  const Case Cases[] = {{0xF91, false}, {0x1061, false}, {0xF92, true},  {0x1060, true},  {0x073, true},
                        {0x074, true},  {0x075, true},   {0x08D, true},  {0xF79, true},   {0xF86, true},
                        {0xF8D, true},  {0xF90, true},   {0x11CD, true}, {0x10BB, true},  {0x0B4, false}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "offset 0x" << std::hex << C.Offset);
    // A new boot for each case gives a fresh starting point, so just the one byte differs from
    // what start-up read, even though earlier cases changed the store.
    auto B = Start();
    PlatformSetupData Record = B->Record();
    // Flipping the lowest bit guarantees a different value whatever was stored: 0 becomes 1 and 1
    // becomes 0.
    SetByte(*B, C.Offset, uint8_t(reinterpret_cast<uint8_t *>(&Record)[C.Offset] ^ 1));
    // A needed reset sets bit 0, clears bits 1 and 2 and keeps the rest: 0xFE without 0x06 is
    // 0xF8, and with 0x01 it is 0xF9.
    EXPECT_EQ(Check(*B, 0xFE), C.Reset ? 0xF9 : 0xFE);
  }
}

TEST_F(SetupResetCheckTest, NothingChangedLeavesTheFlagsAlone)
{
  auto B = Start();
  EXPECT_EQ(Check(*B, 0x06), 0x06);
  // An unchanged record must not cause PCD writes either, not even of equal values.
  EXPECT_EQ(B->Pcd->Sets().size(), 0u);
}

TEST_F(SetupResetCheckTest, TxtTurnsOnItsDependencies)
{
  // The options are set before the boot so that TXT counts as newly turned on. Virtualization is
  // already 1 and must stay so, while Smx and LockChipset have to be raised.
  EditStoredBeforeBoot([](PlatformSetupData &R) {
    R.TxtSupport = 0;
    R.Smx = 0;
    R.Virtualization = 1;
    R.LockChipset = 0;
  });
  auto B = Start();
  SetByte(*B, OFFSET_OF(PlatformSetupData, TxtSupport), 1);
  EXPECT_EQ(Check(*B, 0x06), 0x01);
  // The check writes the dependencies to the store itself, so the record is read again after it.
  PlatformSetupData Stored = B->Record();
  EXPECT_EQ(Stored.Smx, 1);
  EXPECT_EQ(Stored.Virtualization, 1);
  EXPECT_EQ(Stored.LockChipset, 1);
}

TEST_F(SetupResetCheckTest, SmmPcdsFollowTheLastSavedValue)
{
  auto B = Start();
  // The first value follows SmmSaveState and the other three follow TargetedSmi, as the expected
  // vectors below show.
  auto Values = [&B] {
    return std::vector<uint64_t>{B->Pcd->Value(0x05), B->Pcd->Value(0x31), B->Pcd->Value(0x32), B->Pcd->Value(0x33)};
  };
  SetByte(*B, OFFSET_OF(PlatformSetupData, TargetedSmi), 1);
  EXPECT_EQ(Check(*B, 0), 0);  // no reset for this option alone
  EXPECT_EQ(Values(), (std::vector<uint64_t>{0, 1, 1, 1}));
  // Undone within the same boot: the PCDs must follow back.
  SetByte(*B, OFFSET_OF(PlatformSetupData, TargetedSmi), 0);
  Check(*B, 0);
  EXPECT_EQ(Values(), (std::vector<uint64_t>{0, 0, 0, 0}));
  SetByte(*B, OFFSET_OF(PlatformSetupData, SmmSaveState), 1);
  Check(*B, 0);
  EXPECT_EQ(Values(), (std::vector<uint64_t>{1, 0, 0, 0}));
}

TEST_F(SetupResetCheckTest, UnreadableRecordTouchesNothing)
{
  auto B = Start();
  // Deletes the record, so the check has nothing to compare with. It must return the flags as
  // given and must not create the variable again.
  B->Rt()->SetVariable(const_cast<CHAR16 *>(u"TavekSetup"), &gPlatformSetupVariableGuid, 0, 0, nullptr);
  EXPECT_EQ(Check(*B, 0x06), 0x06);
  EXPECT_TRUE(B->SetupVariable(u"TavekSetup").empty());
}

}  // namespace
}  // namespace SetupTest
