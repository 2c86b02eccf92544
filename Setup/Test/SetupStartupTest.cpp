// The setup driver's start-up on the host platform: the record on the
// first and later boots, the board's bytes, the small variables, the
// installed protocols and the serial port.
#include "SetupBootFixture.h"

#include <SetupRecordImages.h>
#include <Protocol/SetupResetCheck.h>
#include <Protocol/SpdAddress.h>

#include <Hw/HwInterface.h>

#include <algorithm>
#include <cstring>

namespace SetupTest {
namespace {

// One bit a socket: 0x3 sets bits 0 and 1, so the expected record has SocketPresent 1, 1, 0, 0.
constexpr uint32_t DefaultBoardSockets = 0x3;  // two sockets

TEST_F(SetupBootTest, FirstBootStoresTheDefaultsAndASecondBootKeepsThem)
{
  BootOptions Options;
  // Declared outside the block because the first boot's machine is gone when the second one
  // starts.
  PlatformSetupData First;
  {
    auto B = RunBoot(Options);
    EXPECT_EQ(B->EntryStatus, EFI_SUCCESS);
    UINT32 Attributes = 0;
    ASSERT_EQ(B->SetupVariable(u"TavekSetup", &Attributes).size(), 5468u);
    // These two attributes are 1 and 2, which is the literal 3 that other tests pass when they
    // write the record back.
    EXPECT_EQ(Attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
    First = B->Record();
    PlatformSetupData Expected = ExpectedFirstBootRecord(Options.Identity, DefaultBoardSockets);
    // FirstDifference gives -1 when the records are equal, otherwise a mismatch shows up as
    // another number.
    EXPECT_EQ(FirstDifference(First, Expected), -1);
    // The image's bytes that no default covers survive.
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&First)[0xD6D], 11);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&First)[0xF7D], 16);
    EXPECT_TRUE(SetupRecordValidate(&First, nullptr));
  }
  // Same options and same stored variables as before, so any change to the record would come from
  // the second start-up itself.
  auto B = RunBoot(Options);
  EXPECT_EQ(FirstDifference(B->Record(), First), -1);
}

TEST_F(SetupBootTest, FirstBootWithoutFormsKeepsTheCreatedImage)
{
  // No HII: the forms cannot be published and no defaults are routed; the
  // record must still be the image with the board's bytes, not zeros.
  BootOptions Options;
  Options.Hii = false;
  auto B = RunBoot(Options);
  PlatformSetupData Record = B->Record();
  const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(&Record);
  // Compares the 0xC78 bytes from 0x2F8 up to, but not including, 0xF70. The rest of the range is
  // left out of this check.
  EXPECT_EQ(std::memcmp(Bytes + RC_DEFAULTS_IMAGE_OFFSET, gRcDefaultsImage, 0xF70 - RC_DEFAULTS_IMAGE_OFFSET), 0);
  EXPECT_EQ(Record.SocketPresent[0], 1);
  EXPECT_EQ(Record.SocketPresent[2], 0);
  EXPECT_EQ(Record.FlashProtectionSupported, 1);
}

// Each case needs two boots: the first creates the record, the second must apply the board's lists
// to a record that is already stored.
TEST_F(SetupBootTest, BoardListsSetTheBoardBytes)
{
  struct Case {
    uint8_t BoardId;
    uint8_t FourSocket, FlashSupported, Overclocking;
  };
  const Case Cases[] = {{0x12, 1, 0, 0}, {0x0A, 1, 0, 0}, {0x13, 0, 1, 1}, {0x15, 0, 1, 1}, {0x01, 0, 1, 0},
                        {0x30, 0, 0, 0}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "board id " << unsigned(C.BoardId));
    // Removing the variable store makes the next boot a first boot, so nothing carries over from
    // the previous board.
    std::filesystem::remove(Nvram);
    BootOptions Options;
    Options.Identity.BoardId = C.BoardId;
    // A stored record with flash protection on: boards without it clear it.
    {
      auto B = RunBoot(Options);
      PlatformSetupData Record = B->Record();
      Record.FlashProtection = 1;
      // Asserted, because if this write failed the second boot would not start from
      // FlashProtection 1 and the check on it would prove little.
      ASSERT_EQ(B->Rt()->SetVariable(const_cast<CHAR16 *>(u"TavekSetup"), &gPlatformSetupVariableGuid, 3,
                                     sizeof(Record), &Record),
                EFI_SUCCESS);
    }
    auto B = RunBoot(Options);
    PlatformSetupData Record = B->Record();
    EXPECT_EQ(Record.FourSocketBoard, C.FourSocket);
    EXPECT_EQ(Record.FlashProtectionSupported, C.FlashSupported);
    // The stored 1 must survive on a board with flash protection, such as 0x13, and turn to 0 on
    // one without it, such as 0x12.
    EXPECT_EQ(Record.FlashProtection, C.FlashSupported);
    EXPECT_EQ(Record.OverclockingAvailable, C.Overclocking);
  }
}

TEST_F(SetupBootTest, ManufacturingBootClearsTheTextFields)
{
  // A record whose text fields are set: "65" and "66" publish 1 normally.
  {
    auto B = RunBoot();
    PlatformSetupData Record = B->Record();
    const char16_t Text0[] = u"Asset";
    const char16_t Text1[] = u"Owner";
    // Copies the terminator too: five characters and a zero are 12 bytes of the 32-byte field.
    std::memcpy(Record.UnicodeField0, Text0, sizeof(Text0));
    std::memcpy(Record.UnicodeField1, Text1, sizeof(Text1));
    B->Rt()->SetVariable(const_cast<CHAR16 *>(u"TavekSetup"), &gPlatformSetupVariableGuid, 3, sizeof(Record),
                         &Record);
  }
  {
    auto B = RunBoot();
    // An ordinary boot first proves that the text is seen as set. Otherwise the zeros expected
    // after the manufacturing boot could have been there all along.
    EXPECT_EQ(B->SetupVariable(u"65"), std::vector<uint8_t>{1});
    EXPECT_EQ(B->SetupVariable(u"66"), std::vector<uint8_t>{1});
  }
  BootOptions Options;
  // This boot mode is the only difference from the boot before, so it must be what clears the
  // fields.
  Options.Identity.BootMode = 0x07;
  auto B = RunBoot(Options);
  PlatformSetupData Record = B->Record();
  const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(&Record);
  // 0x40 bytes is room for two 32-byte text fields at the start of the record. All of it must be
  // zero, not just the first characters.
  EXPECT_TRUE(std::all_of(Bytes, Bytes + 0x40, [](uint8_t V) { return V == 0; }));
  EXPECT_EQ(B->SetupVariable(u"65"), std::vector<uint8_t>{0});
  EXPECT_EQ(B->SetupVariable(u"66"), std::vector<uint8_t>{0});
}

// Variable "66" follows UnicodeField0 and "65" follows UnicodeField1. Zero or a capital S as first
// character publishes 0, and a small s publishes 1, so the comparison is case-sensitive.
TEST_F(SetupBootTest, FieldStateVariablesFollowTheFirstCharacter)
{
  struct Case {
    char16_t First;
    uint8_t Published;
  };
  const Case Cases[] = {{u'S', 0}, {0, 0}, {u'A', 1}, {u's', 1}};
  { auto B = RunBoot(); }
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "first character " << unsigned(C.First));
    {
      // The stored record is changed on this machine, and the RunBoot after the block publishes
      // the variables that are checked.
      auto B = Prepare();
      PlatformSetupData Record{};
      UINTN Size = sizeof(Record);
      UINT32 Attributes = 0;
      B->Rt()->GetVariable(const_cast<CHAR16 *>(u"TavekSetup"), &gPlatformSetupVariableGuid, &Attributes, &Size,
                           &Record);
      Record.UnicodeField0[0] = C.First;
      // Setting the second field the opposite way shows up swapped variables: with A in the first
      // field, "66" must be 1 while "65" is 0.
      Record.UnicodeField1[0] = C.First == 0 ? u'X' : 0;  // the other field the other way
      // Writes back with the attributes and size just read, so only the two characters differ from
      // the stored record.
      B->Rt()->SetVariable(const_cast<CHAR16 *>(u"TavekSetup"), &gPlatformSetupVariableGuid, Attributes, Size,
                           &Record);
    }
    auto B = RunBoot();
    EXPECT_EQ(B->SetupVariable(u"66"), std::vector<uint8_t>{C.Published});
    EXPECT_EQ(B->SetupVariable(u"65"), std::vector<uint8_t>{uint8_t(C.First == 0 ? 1 : 0)});
  }
}

TEST_F(SetupBootTest, FeatureWordAndFeatureRecordFromTheProcessor)
{
  // The processor decides only bit 0, and the HOB's other bits pass through: 0x0100 with 16
  // logical processors becomes 0x0101. Without a HOB the word starts from 0.
  struct Case {
    const char *Name;
    bool Htt;            // CPUID 1 EDX bit 28
    uint8_t Logical;     // CPUID 1 EBX bits 23:16
    bool HobPresent;
    uint16_t Hob;
    uint16_t Expected72;
  };
  const Case Cases[] = {
      {"no HTT sets bit 0", false, 1, true, 0x0040, 0x0041},
      {"HTT with one logical processor leaves it", true, 1, true, 0x0040, 0x0040},
      {"HTT with several sets it", true, 16, true, 0x0100, 0x0101},
      {"no HOB", true, 0, false, 0, 0x0000},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    BootOptions Options;
    Options.Identity.HasPlatformFeatureHob = C.HobPresent;
    Options.Identity.PlatformFeature = C.Hob;
    // Runs on the built machine before start-up reads CPUID. Capturing C by reference is fine
    // because the boot happens within the same loop pass.
    Options.Prepare = [&C](Machine::BuiltMachine &M) {
      auto &Cpu = (*M.Cpus)[0];
      Machine::CpuidResult Leaf1 = Cpu.Cpuid(1, 0);
      Leaf1.Edx = C.Htt ? (Leaf1.Edx | (1u << 28)) : (Leaf1.Edx & ~(1u << 28));
      // Replaces only bits 23:16 and keeps the rest of EBX; a count of 16 becomes 0x00100000.
      Leaf1.Ebx = (Leaf1.Ebx & ~0x00FF0000u) | (uint32_t(C.Logical) << 16);
      Cpu.SetCpuid(1, 0, Leaf1);
    };
    auto B = RunBoot(Options);
    std::vector<uint8_t> Word = B->SetupVariable(u"72");
    ASSERT_EQ(Word.size(), 2u);
    // The variable is a little-endian word, so bytes 41 00 read as 0x0041.
    EXPECT_EQ(Word[0] | (Word[1] << 8), C.Expected72);
  }
}

// Turbo that is merely switched off must still be reported as supported. CPUID leaf 6 then shows
// no turbo, and only the disable bit in the MSR tells that the processor has it.
TEST_F(SetupBootTest, FeatureRecordReportsTurboThroughTheMiscEnableMsr)
{
  BootOptions Options;
  Options.Prepare = [](Machine::BuiltMachine &M) {
    auto &Cpu = (*M.Cpus)[0];
    Machine::CpuidResult Leaf6 = Cpu.Cpuid(6, 0);
    // Clears EAX bit 1, the turbo flag; the MSR write below sets bit 38, turbo disable.
    Leaf6.Eax &= ~2u;
    Cpu.SetCpuid(6, 0, Leaf6);
    Cpu.WriteMsr(0x1A0, Cpu.ReadMsr(0x1A0, 0) | (1ULL << 38), 0);
  };
  auto B = RunBoot(Options);
  UINT32 Attributes = 0;
  std::vector<uint8_t> Features = B->SetupVariable(u"QelSetupSupportedFeatures", &Attributes);
  ASSERT_EQ(Features.size(), 6u);
  // No non-volatile attribute, so this record does not outlive a reset, unlike TavekSetup.
  EXPECT_EQ(Attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  // The default board: two threads a core, VMX without SMX.
  EXPECT_EQ(Features, (std::vector<uint8_t>{1, 1, 0, 1, 0, 0}));
}

TEST_F(SetupBootTest, ProcessorWithoutTopologyLeafNeitherDividesNorPatches)
{
  // Maximum basic leaf below 0Bh, and a zero count where the leaf exists:
  // start-up must finish with the features it can tell.
  for (uint32_t MaxLeaf : {6u, 0x0Bu}) {
    // With 6 the topology leaf lies above the highest basic leaf and must not be relied on. With
    // 0Bh it exists but reports zero logical processors, which must not be used as a divisor.
    SCOPED_TRACE(MaxLeaf);
    std::filesystem::remove(Nvram);
    BootOptions Options;
    Options.Prepare = [MaxLeaf](Machine::BuiltMachine &M) {
      auto &Cpu = (*M.Cpus)[0];
      Machine::CpuidResult Leaf0 = Cpu.Cpuid(0, 0);
      Leaf0.Eax = MaxLeaf;
      Cpu.SetCpuid(0, 0, Leaf0);
      Cpu.SetCpuid(0x0B, 0, {0, 0, 0, 0});
      Cpu.SetCpuid(0x0B, 1, {0, 0, 0, 0});
    };
    auto B = RunBoot(Options);
    EXPECT_EQ(B->EntryStatus, EFI_SUCCESS);
    std::vector<uint8_t> Features = B->SetupVariable(u"QelSetupSupportedFeatures");
    ASSERT_EQ(Features.size(), 6u);
    // Byte 0 is 1 on the default board with its two threads a core. With no usable topology it has
    // to stay 0.
    EXPECT_EQ(Features[0], 0);
    EXPECT_EQ(B->SetupVariable(u"TavekSetup").size(), 5468u);
  }
}

TEST_F(SetupBootTest, WrongSizedRecordIsRecreatedAndBadFieldsRepaired)
{
  PlatformSetupData First;
  {
    auto B = RunBoot();
    First = B->Record();
    // The wrong size is written after this boot's start-up has run, so it is the next boot that
    // finds it.
    std::vector<uint8_t> Short(100, 0x5A);
    B->Rt()->SetVariable(const_cast<CHAR16 *>(u"TavekSetup"), &gPlatformSetupVariableGuid, 3, Short.size(),
                         Short.data());
  }
  {
    auto B = RunBoot();
    EXPECT_EQ(FirstDifference(B->Record(), First), -1);
    PlatformSetupData Record = B->Record();
    // Here the size is right and only two values are invalid, so the next boot has to repair
    // fields instead of creating the record again.
    Record.PowerTechnology = 7;  // no such option
    Record.Numa = 9;
    B->Rt()->SetVariable(const_cast<CHAR16 *>(u"TavekSetup"), &gPlatformSetupVariableGuid, 3, sizeof(Record),
                         &Record);
  }
  auto B = RunBoot();
  PlatformSetupData Record = B->Record();
  EXPECT_EQ(Record.PowerTechnology, First.PowerTechnology);
  EXPECT_EQ(Record.Numa, First.Numa);
  // The whole record is compared as well, to show that the repair left the other fields alone.
  EXPECT_EQ(FirstDifference(Record, First), -1);
}

TEST_F(SetupBootTest, SocketPresentFollowsThePlatformData)
{
  BootOptions Options;
  Options.PlatformData = false;
  // With both sources of platform information gone, all four sockets count as present, where the
  // default board shows only two.
  Options.PlatformInfoHob = false;
  auto B = RunBoot(Options);
  PlatformSetupData Record = B->Record();
  for (unsigned Socket = 0; Socket < 4; Socket++) {
    EXPECT_EQ(Record.SocketPresent[Socket], 1);
  }
  // Without the platform information the level stays as stored.
  EXPECT_EQ(Record.PlatformTypeLevel, gSetupStandardDefaults[OFFSET_OF(PlatformSetupData, PlatformTypeLevel)]);
}

TEST_F(SetupBootTest, ProtocolsAndSerialPort)
{
  auto B = RunBoot();
  auto *Spd = B->Locate<SpdAddressProtocol>(gSpdAddressProtocolGuid);
  ASSERT_NE(Spd, nullptr);
  ASSERT_EQ(Spd->Count, 4u);
  // Addresses in 8-bit form, with the read/write bit as bit 0: 0xA0 is 7-bit address 0x50, and the
  // four step by 2 up to 0x53. The count was asserted first because this reads four entries
  // through the pointer.
  EXPECT_EQ(std::vector<uint8_t>(Spd->Addresses, Spd->Addresses + 4), (std::vector<uint8_t>{0xA0, 0xA2, 0xA4, 0xA6}));
  EXPECT_NE(B->Locate<SetupResetCheckProtocol>(gSetupResetCheckProtocolGuid), nullptr);
  EXPECT_NE(B->SetupHiiHandle(), nullptr);
  // COM1 answers at 115,200 baud, 8 data bits and two stop bits.
  EXPECT_EQ(HwIoRead(0x3FB, 1), 0x07u);
  // Setting bit 7 turns ports 0x3F8 and 0x3F9 into the low and high divisor bytes. A divisor of 1
  // is 115,200 baud.
  HwIoWrite(0x3FB, 1, 0x87);
  EXPECT_EQ(HwIoRead(0x3F8, 1), 1u);
  EXPECT_EQ(HwIoRead(0x3F9, 1), 0u);
  // Clears bit 7 again, so that 0x3F8 is the data register once more.
  HwIoWrite(0x3FB, 1, 0x07);
}

}  // namespace
}  // namespace SetupTest

namespace SetupTest {
namespace {

TEST_F(SetupBootTest, ActiveCoreQuestionsAndTextFollowTheCoresAPackageHas)
{
  // 24 logical processors a package, two a core: 12 cores to enable.
  BootOptions Options;
  Options.Prepare = [](Machine::BuiltMachine &M) {
    auto &Cpu = (*M.Cpus)[0];
    Machine::CpuidResult Sub0 = Cpu.Cpuid(0x0B, 0);
    Machine::CpuidResult Sub1 = Cpu.Cpuid(0x0B, 1);
    // Subleaf 0 gives the logical processors of a core and subleaf 1 those of a package, so 24 / 2
    // = 12 cores.
    Sub0.Ebx = 2;
    Sub1.Ebx = 24;
    Cpu.SetCpuid(0x0B, 0, Sub0);
    Cpu.SetCpuid(0x0B, 1, Sub1);
  };
  auto B = RunBoot(Options);
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  ASSERT_EQ(B->Bs()->LocateHandleBuffer(ByProtocol, &gEfiHiiConfigAccessProtocolGuid, nullptr, &Count, &Handles),
            EFI_SUCCESS);
  // Exactly one handle may offer configuration access; that is what makes Handles[0] the setup
  // driver's.
  ASSERT_EQ(Count, 1u);
  auto FormSets = B->Hii->Routing().FormSetsOf(Handles[0]);
  // The caller owns the buffer from LocateHandleBuffer. It is freed only after the form sets have
  // been looked up through its first entry.
  B->Bs()->FreePool(Handles);
  ASSERT_FALSE(FormSets.empty());
  for (EFI_QUESTION_ID Id : {0x2850, 0x2851}) {
    const auto *Question = FormSets[0].Question(Id);
    ASSERT_NE(Question, nullptr) << Id;
    EXPECT_EQ(Question->Minimum, 0u);
    EXPECT_EQ(Question->Maximum, 12u);
  }
  CHAR16 Text[80] = {};
  // GetString takes the size in bytes, 160 here, not in characters.
  UINTN Size = sizeof(Text);
  auto *Strings = B->Hii->StringProtocol();
  ASSERT_EQ(Strings->GetString(Strings, "en-US", B->SetupHiiHandle(), 4504, Text, &Size, nullptr), EFI_SUCCESS);
  std::u16string Shown(Text);
  // The leading space keeps a longer number such as 112 from matching. The next check makes sure
  // no placeholder was left unfilled.
  EXPECT_NE(Shown.find(u" 12 Cores available"), std::u16string::npos);
  EXPECT_EQ(Shown.find(u"%d"), std::u16string::npos);
}

}  // namespace
}  // namespace SetupTest

namespace SetupTest {
namespace {

// Reads LPC bridge configuration space through ports 0xCF8 and 0xCFC: bit 31 enables the access
// and 0xF800 is bus 0, device 31, function 0. The address must be written before the data is read.
// It acts on the running machine, so a booted one must exist; Register should be a multiple of 4.
uint32_t ReadLpcDword(uint8_t Register)
{
  HwIoWrite(0xCF8, 4, 0x8000F800u | Register);
  return HwIoRead(0xCFC, 4);
}

TEST_F(SetupBootTest, SerialPortRoutedThroughTheSuperIoThatAnswers)
{
  struct Case {
    const char *Name;
    bool Chip4e, Chip2e;
  };
  const Case Cases[] = {{"both chips: the 4Eh one", true, true}, {"4Eh only", true, false},
                        {"2Eh only", false, true},             {"no chip", false, false}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    BootOptions Options;
    Options.EditBoard = [&C](Machine::Board &Board) {
      auto &Chips = Board.Chipset.SuperIo;
      // Drops the chips this case lacks before the machine is built, so start-up finds nothing at
      // their ports.
      Chips.erase(std::remove_if(Chips.begin(), Chips.end(),
                                 [&C](const Machine::SuperIoDesc &D) {
                                   return (D.Port == 0x4E && !C.Chip4e) || (D.Port == 0x2E && !C.Chip2e);
                                 }),
                  Chips.end());
    };
    auto B = RunBoot(Options);
    // The decode setting is the same in all four cases, even with no chip present.
    EXPECT_EQ(ReadLpcDword(0x80), 0x340F0010u);
    for (Machine::SuperIo *Chip : B->Machine.Platform->SuperIoChips()) {
      uint8_t Device = Chip->Port() == 0x4E ? 2 : 3;
      // The 4Eh chip wins whenever it is there. With both fitted, the 2Eh chip's port must stay
      // inactive, or two devices would answer at 0x3F8.
      bool Routed = Chip->Port() == 0x4E || !C.Chip4e;
      EXPECT_EQ(Chip->DeviceActive(Device), Routed) << "chip at " << Chip->Port();
      if (Routed) {
        EXPECT_EQ(Chip->DeviceBase(Device), 0x3F8);
        EXPECT_EQ(Chip->DeviceIrq(Device), 4);
      }
      if (Chip->Port() == 0x4E) {
        EXPECT_FALSE(Chip->InConfiguration());  // left with its exit key
      }
    }
  }
}

TEST_F(SetupBootTest, AcpiBaseSetThroughTheWindowThePlatformReports)
{
  // The configuration window moved away from 2 GB: the ACPI decode must
  // still be opened, through the window the platform information gives.
  for (uint64_t Ecam : {0x80000000ull, 0xE0000000ull}) {
    SCOPED_TRACE(Ecam);
    BootOptions Options;
    Options.EditBoard = [Ecam](Machine::Board &Board) { Board.Chipset.EcamBase = Ecam; };
    auto B = RunBoot(Options);
    // The check reads through the I/O ports, which do not depend on EcamBase, so it can't be
    // misled by a wrong window. The mask drops the low seven bits, leaving base 0x400.
    EXPECT_EQ(ReadLpcDword(0x40) & 0xFF80u, 0x400u);
    // Bit 7 enables the decode; a base without it would have no effect.
    EXPECT_NE(ReadLpcDword(0x44) & 0x80u, 0u);
  }
}

}  // namespace
}  // namespace SetupTest
