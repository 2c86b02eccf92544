// The generated record: default images and first-boot image written by the
// build, their linkable copies, the record header and the validator.
#include <PlatformSetupData.h>
#include <SetupRecordImages.h>

#include "SetupTables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

using namespace SetupTables;

namespace {

// Parses the tables on the first call and hands every later caller the same object, so the tests
// that walk the rows share one load. The reference stays valid until the program ends.
const Tables &Data()
{
  static const Tables T = LoadTables(SETUP_DATA_DIR);
  return T;
}

// Binary mode keeps the bytes exactly as the build wrote them. A file that can't be opened gives
// an empty vector and no error, which the size assertions of the first test turn into a failure.
std::vector<uint8_t> ReadImage(const char *Path)
{
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}

// Builds a little-endian value byte by byte, so neither the host's byte order nor an odd offset
// matters: bytes 58 02 give 0x58 + 0x200 = 600. Width may be at most 8.
uint64_t Element(const std::vector<uint8_t> &Image, uint32_t Offset, uint32_t Width)
{
  uint64_t Value = 0;
  for (uint32_t I = 0; I < Width; ++I) {
    // The cast comes before the shift because a shift of 32 or more would overflow an int.
    Value |= uint64_t(Image[Offset + I]) << (8 * I);
  }
  return Value;
}

// Copies the bytes, as a cast of the vector's storage could break alignment and aliasing rules.
// The image must hold at least sizeof(PlatformSetupData) bytes.
PlatformSetupData AsRecord(const std::vector<uint8_t> &Image)
{
  PlatformSetupData Record;
  std::memcpy(&Record, Image.data(), sizeof Record);
  return Record;
}

// GoogleTest builds a new fixture object for each test, so the three files are read again every
// time and no test sees another's changes.
class SetupImages : public ::testing::Test {
protected:
  std::vector<uint8_t> Standard = ReadImage(SETUP_DEFAULTS0_BIN);
  std::vector<uint8_t> Manufacturing = ReadImage(SETUP_DEFAULTS1_BIN);
  std::vector<uint8_t> FirstBoot = ReadImage(SETUP_FIRST_BOOT_BIN);
};

TEST_F(SetupImages, BuildWritesWholeRecordsThatMatchTheLinkedCopies)
{
  // The sizes come first, and as assertions, because the comparisons below take their lengths from
  // them and would otherwise read past a linked copy.
  ASSERT_EQ(Standard.size(), sizeof(PlatformSetupData));
  ASSERT_EQ(Manufacturing.size(), sizeof(PlatformSetupData));
  ASSERT_EQ(FirstBoot.size(), sizeof(PlatformSetupData));
  EXPECT_EQ(0, std::memcmp(Standard.data(), gSetupStandardDefaults, Standard.size()));
  EXPECT_EQ(0, std::memcmp(Manufacturing.data(), gSetupManufacturingDefaults, Manufacturing.size()));
  // The linked first-boot copy holds just the reference code range, so the file is compared from
  // that range's offset on.
  EXPECT_EQ(0, std::memcmp(FirstBoot.data() + RC_DEFAULTS_IMAGE_OFFSET, gRcDefaultsImage, RC_DEFAULTS_IMAGE_SIZE));
}

// Every element of every row holds the value its row gives, in both stores.
TEST_F(SetupImages, EveryRowHoldsItsDefaults)
{
  for (const FieldRow &F : Data().Fields) {
    SCOPED_TRACE(F.Where());
    for (uint32_t E = 0; E < F.Count; ++E) {
      // Elements lie back to back: with First 0x100 and Width 2, element 3 is at 0x106.
      uint32_t At = F.First + E * F.Width;
      if (F.HasQuestion()) {
        // A question without a default starts at 0.
        EXPECT_EQ(Element(Standard, At, F.Width), F.Default.value_or(0)) << "element " << E;
      }
      if (F.Manufacturing) {
        EXPECT_EQ(Element(Manufacturing, At, F.Width), *F.Manufacturing) << "element " << E;
      }
    }
    if (!F.Manufacturing) {
      // No manufacturing default: the store keeps the standard image's bytes.
      for (uint32_t B = F.First; B <= F.Last; ++B) {
        EXPECT_EQ(Manufacturing[B], Standard[B]) << "byte " << B;
      }
    }
    if (!F.HasQuestion()) {
      for (uint32_t B = F.First; B <= F.Last; ++B) {
        // A byte that no question covers must be 0 unless the row lists a first-boot value for its
        // offset. If an offset were listed twice, the later pair would win.
        uint8_t Expect = 0;
        for (auto [Offset, Value] : F.FirstBoot) {
          Expect = Offset == B ? Value : Expect;
        }
        EXPECT_EQ(Standard[B], Expect) << "byte " << B;
      }
    }
  }
}

// Named fields read through the generated header, against the defaults
// documented for them.
#define FIELD(Name, Index) #Name "[" #Index "]", OFFSET_OF(PlatformSetupData, Name) + Index * sizeof(PlatformSetupData::Name[0])
// Expands to two initialisers, the name as text and the offset, so {SCALAR(Virtualization), 1, 1,
// 0} means one byte wide, 1 in the standard image and 0 in the manufacturing image.
#define SCALAR(Name) #Name, OFFSET_OF(PlatformSetupData, Name)

TEST_F(SetupImages, NamedFieldsHoldTheirDocumentedDefaults)
{
  struct Case {
    const char *Field;
    size_t Offset;
    uint32_t Width;
    uint64_t Standard;
    uint64_t Manufacturing;
  } Cases[] = {
      {SCALAR(GrayOutFlag), 1, 0, 0},
      {SCALAR(EnhancedPStates), 1, 1, 1},
      {SCALAR(PackageCState), 1, 3, 3},
      {SCALAR(XhciMode), 1, 3, 3},
      {SCALAR(GbeRootPort), 1, 255, 255},
      {SCALAR(PchThermalDevice), 1, 2, 2},
      {SCALAR(IioPcieAspmGlobal), 1, 2, 2},
      {SCALAR(Numa), 1, 1, 1},
      {SCALAR(IsocMode), 1, 2, 2},
      {SCALAR(MmcfgBase), 4, 0, 0},
      {SCALAR(PowerTechnology), 1, 2, 2},
      {SCALAR(EnergyPerformanceTuning), 1, 1, 1},
      {SCALAR(SratHotPlugSize), 1, 1, 1},
      {SCALAR(MirrorFailoverSmi), 1, 1, 1},
      {SCALAR(Virtualization), 1, 1, 0},
      {SCALAR(MsrLockControl), 1, 1, 0},
      {SCALAR(HdAudio), 1, 2, 0},
      {SCALAR(SerrPropagation), 1, 0, 1},
      {FIELD(SataSpinUpTime, 0), 1, 5, 5},
      {FIELD(SataSpinUpTime, 5), 1, 5, 5},
      {FIELD(PcieRootPortMsi, 0), 1, 0, 0},
      {FIELD(PcieRootPortMsi, 1), 1, 1, 1},
      {FIELD(PcieRootPortMsi, 7), 1, 1, 1},
      {FIELD(SocketPresent, 0), 1, 1, 0},
      {FIELD(SocketPresent, 1), 1, 1, 0},
      {FIELD(SocketPresent, 2), 1, 0, 0},
      {FIELD(IioPortPageHide, 0), 1, 1, 0},
      {FIELD(IioPortPageHide, 43), 1, 1, 0},
      {FIELD(IioPciePortEnable, 0), 1, 0, 0},  // no default: stays 0
      {FIELD(IioPciePortEnable, 1), 1, 2, 2},
      {FIELD(IioPciePortEnable, 2), 1, 0, 0},
      {FIELD(SsataPortEnable, 3), 1, 1, 1},
      {FIELD(SsataPortEnable, 4), 1, 0, 0},  // reserved entry
      // Unnamed fields: multi-byte values are little-endian at odd offsets.
      {"FRB-2 watchdog timeout", 0x1195, 2, 600, 600},
      {"reserve-memory start address", 0x2EF, 8, 0x100000, 0x100000},
      {"CPU VCCin voltage level", 0x1556, 2, 359, 359},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Field);
    EXPECT_EQ(Element(Standard, uint32_t(C.Offset), C.Width), C.Standard);
    EXPECT_EQ(Element(Manufacturing, uint32_t(C.Offset), C.Width), C.Manufacturing);
  }
  // The header's types: the record reads the same through its fields.
  PlatformSetupData S = AsRecord(Standard);
  EXPECT_EQ(S.XhciMode, 3);
  EXPECT_EQ(S.SocketPresent[1], 1);
  EXPECT_EQ(sizeof S.UnicodeField0, 32u);
}

TEST_F(SetupImages, FirstBootImageHoldsOnlyTheReferenceCodeRange)
{
  // The last byte of the range, inclusive: 0x2F8 plus a size of 0xE5E, less 1, is 0x1155.
  const uint32_t RcLast = RC_DEFAULTS_IMAGE_OFFSET + RC_DEFAULTS_IMAGE_SIZE - 1;
  EXPECT_EQ(RC_DEFAULTS_IMAGE_OFFSET, 0x2F8);
  EXPECT_EQ(RcLast, 0x1155u);
  for (uint32_t B = 0; B < FirstBoot.size(); ++B) {
    // These 0xD1 bytes lie inside the reference code range, yet the first-boot image must hold
    // zeros there.
    bool Qpi = B >= 0xF91 && B <= 0x1061;
    if (B < RC_DEFAULTS_IMAGE_OFFSET || B > RcLast || Qpi) {
      EXPECT_EQ(FirstBoot[B], 0) << "byte " << B;
    } else {
      EXPECT_EQ(FirstBoot[B], Standard[B]) << "byte " << B;
    }
  }
  // The bytes that no question with a default covers and that survive the
  // routed defaults with a non-zero value.
  const std::pair<uint32_t, uint8_t> Surviving[] = {{0xD6D, 11}, {0xD99, 10}, {0xDC5, 41}, {0xDF1, 11},
                                                    {0xE1D, 10}, {0xE49, 41}, {0xE75, 11}, {0xEA1, 1},
                                                    {0xECD, 255}, {0xEF9, 255}, {0xF25, 255}, {0xF7D, 16}};
  // The loop above only shows that the two images agree. Checking the values themselves catches a
  // build that loses these bytes from both.
  for (auto [Offset, Value] : Surviving) {
    EXPECT_EQ(FirstBoot[Offset], Value) << Offset;
    EXPECT_EQ(Standard[Offset], Value) << Offset;
  }
  EXPECT_EQ(FirstBoot[0x2F8], 0);
}

TEST_F(SetupImages, ValidatorAcceptsBothDefaultImages)
{
  // Starts at an offset beyond the end of the record, so a failure message tells an untouched
  // value from a reported one.
  UINT32 Bad = 0xFFFF;
  PlatformSetupData S = AsRecord(Standard);
  EXPECT_TRUE(SetupRecordValidate(&S, &Bad)) << "first bad offset " << Bad;
  PlatformSetupData M = AsRecord(Manufacturing);
  EXPECT_TRUE(SetupRecordValidate(&M, &Bad)) << "first bad offset " << Bad;
  // The offset pointer is optional, but a null record is refused.
  EXPECT_TRUE(SetupRecordValidate(&M, nullptr));
  EXPECT_FALSE(SetupRecordValidate(nullptr, &Bad));
}

TEST_F(SetupImages, ValidatorReportsTheFirstOffendingField)
{
  // Writes are little-endian bytes put over the standard image: CC 01 is 460, above the maximum,
  // and 65 01 is 357, below the minimum. The two-fault case writes the higher offset first, to
  // show that record order decides and not write order. In the last case 0x088 must pass for 0x08D
  // to be the offset reported.
  struct Case {
    const char *What;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> Writes;
    uint32_t Expect;
  } Cases[] = {
      {"xHCI mode outside its list", {{0x10F, {7}}}, 0x10F},
      {"spin-up time 0 (list starts at 1), last element", {{0x14C, {0}}}, 0x14C},
      {"checkbox 2", {{0x040, {2}}}, 0x040},
      {"u16 numeric above its maximum", {{0x1556, {0xCC, 0x01}}}, 0x1556},
      {"u16 numeric below its minimum", {{0x1556, {0x65, 0x01}}}, 0x1556},
      {"u32 option code outside its list", {{0xF76, {0, 0, 1, 0}}}, 0xF76},
      {"two faults: the lower offset", {{0x1114, {0xFE}}, {0x10F, {9}}}, 0x10F},
      {"a value of the second option set is allowed", {{0x088, {3}}, {0x08D, {2}}}, 0x08D},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    // Each case starts from a fresh copy of an image the validator accepts, so only the bytes
    // written here can be at fault.
    std::vector<uint8_t> Image = Standard;
    for (const auto &[Offset, Bytes] : C.Writes) {
      std::copy(Bytes.begin(), Bytes.end(), Image.begin() + Offset);
    }
    PlatformSetupData Record = AsRecord(Image);
    UINT32 Bad = 0;
    EXPECT_FALSE(SetupRecordValidate(&Record, &Bad));
    EXPECT_EQ(Bad, C.Expect);
  }
}

// For every question field, a value the tables do not allow in its last
// element is caught at exactly that element: the generated check table
// agrees with the rows.
TEST_F(SetupImages, ValidatorAgreesWithEveryRow)
{
  const Tables &T = Data();
  // Counts the rows really tested, since rows without a question or without a forbidden value are
  // skipped.
  size_t Probed = 0;
  for (const FieldRow &F : T.Fields) {
    if (!F.HasQuestion()) {
      continue;
    }
    // The largest value the width can hold, 65535 for two bytes. Eight bytes need their own
    // branch, as shifting a 64-bit value by 64 is undefined.
    uint64_t Limit = F.Width == 8 ? UINT64_MAX : (uint64_t(1) << (8 * F.Width)) - 1;
    std::optional<uint64_t> Outside;
    if (F.Kind == FieldKind::Numeric) {
      // Tries one above the maximum, which can't overflow below Limit. If the maximum fills the
      // width, one below the minimum is used: a one-byte range of 1 to 255 gives 0.
      if (F.Maximum < Limit) {
        Outside = F.Maximum + 1;
      } else if (F.Minimum > 0) {
        Outside = F.Minimum - 1;
      }
    } else {
      // For the other kinds this finds the smallest value that is not allowed; a row that allows 0
      // and 1 gives 2.
      for (uint64_t V = 0; V <= Limit && !Outside; ++V) {
        if (!ValueAllowed(T, F, V)) {
          Outside = V;
        }
      }
    }
    if (!Outside) {
      continue;  // every value of the width is allowed
    }
    SCOPED_TRACE(F.Where() + " value " + std::to_string(*Outside));
    std::vector<uint8_t> Image = Standard;
    // Testing the last element also catches a check entry whose count is too small, which the
    // first element would not show.
    uint32_t At = F.First + (F.Count - 1) * F.Width;
    for (uint32_t I = 0; I < F.Width; ++I) {
      // The reverse of Element: the lowest byte goes to the lowest offset.
      Image[At + I] = uint8_t(*Outside >> (8 * I));
    }
    PlatformSetupData Record = AsRecord(Image);
    UINT32 Bad = 0;
    EXPECT_FALSE(SetupRecordValidate(&Record, &Bad));
    EXPECT_EQ(Bad, At);
    ++Probed;
  }
  // Without this floor the test would pass with no checks made if the tables loaded empty or
  // nearly all rows were skipped.
  EXPECT_GT(Probed, 1000u);
}

TEST(SetupRecordHeader, NamesTheVariablesAndTheirVendorGuid)
{
  // Both variables share this GUID, so only their names tell them apart.
  const EFI_GUID Expect = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
  EXPECT_TRUE(gPlatformSetupVariableGuid == Expect);
  const EFI_GUID Feature = SETUP_FEATURE_SUPPORT_VARIABLE_GUID;
  EXPECT_TRUE(Feature == Expect);
  EXPECT_EQ(std::u16string(PLATFORM_SETUP_VARIABLE_NAME), u"TavekSetup");
  EXPECT_EQ(std::u16string(SETUP_FEATURE_SUPPORT_VARIABLE_NAME), u"QelSetupSupportedFeatures");
  EXPECT_EQ(sizeof(SetupFeatureSupport), 6u);
  // The start-up tests read the feature record as raw bytes and rely on turbo being byte 3 of 6.
  EXPECT_EQ(OFFSET_OF(SetupFeatureSupport, Turbo), 3u);
}

}  // namespace
