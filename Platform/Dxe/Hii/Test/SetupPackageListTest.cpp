// The setup forms package list the build generates, registered as the
// setup driver registers it: its strings, and its defaults through the
// configuration routing, which must equal the generated default images of
// both stores.
#include "HiiFixture.h"

#include <SetupFormsPackage.h>

#include <fstream>
#include <iterator>

namespace Dxe::Test {
namespace {

EFI_GUID gSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr size_t SETUP_SIZE = 5468;

std::vector<uint8_t> ReadFile(const char *Path)
{
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

class SetupPackageListTest : public HiiTest {
 protected:
  SetupPackageListTest()
  {
    Driver.Stores = {{gSetupGuid, u"TavekSetup", ReadFile(SETUP_FIRST_BOOT_BIN)},
                     {gSetupGuid, u"QelSetupSupportedFeatures", std::vector<uint8_t>(6, 0)}};
    // As the image loader and the driver do it: a writable copy on the
    // image handle, registered for the driver's handle.
    EFI_HANDLE Image = nullptr;
    static UINT32 Marker;
    EXPECT_EQ(Bs->InstallProtocolInterface(&Image, &gPathGuid, EFI_NATIVE_INTERFACE, &Marker), EFI_SUCCESS);
    EFI_HII_PACKAGE_LIST_HEADER *Copy = nullptr;
    EXPECT_EQ(Layer.InstallImagePackageList(Image, gSetupFormsPackageList, gSetupFormsPackageListSize, &Copy),
              EFI_SUCCESS);
    Kept.push_back(Copy);
    EXPECT_EQ(Db->NewPackageList(Db, Copy, Driver.Handle, &Handle), EFI_SUCCESS);
  }

  // Routes the ALTCFG block of Store for TavekSetup, as the driver's
  // library loads defaults: ExtractConfig, GetAltConfig, RouteConfig.
  void RouteDefaults(UINT16 Store)
  {
    EFI_STRING Progress = nullptr;
    EFI_STRING Results = nullptr;
    std::u16string Header = Driver.Header(0);
    ASSERT_EQ(Routing->ExtractConfig(Routing, const_cast<CHAR16 *>(C(Header)), &Progress, &Results), EFI_SUCCESS);
    std::u16string All = Take(Results);
    EFI_STRING Alt = nullptr;
    ASSERT_EQ(Routing->GetAltConfig(Routing, const_cast<CHAR16 *>(C(All)), &gSetupGuid, u"TavekSetup",
                                    reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Driver.Path.data()), &Store,
                                    &Alt),
              EFI_SUCCESS);
    std::u16string Defaults = Take(Alt);
    ASSERT_EQ(Routing->RouteConfig(Routing, const_cast<CHAR16 *>(C(Defaults)), &Progress), EFI_SUCCESS);
  }

  static void ExpectSame(const std::vector<uint8_t> &Got, const std::vector<uint8_t> &Image)
  {
    ASSERT_EQ(Got.size(), Image.size());
    size_t Bad = 0;
    for (size_t I = 0; I < Image.size(); I++) {
      if (Got[I] != Image[I] && Bad++ < 10) {
        ADD_FAILURE() << "byte 0x" << std::hex << I << ": routed " << int(Got[I]) << ", image " << int(Image[I]);
      }
    }
  }

  FakeConfigDriver Driver{Core.BootServices(), Layer.ConfigRoutingProtocol(), 1};
  EFI_HII_HANDLE Handle = nullptr;
};

TEST_F(SetupPackageListTest, StringsOfBothLanguages)
{
  ASSERT_NE(Handle, nullptr);
  char Languages[32] = {};
  UINTN Size = sizeof(Languages);
  ASSERT_EQ(Str->GetLanguages(Str, Handle, reinterpret_cast<CHAR8 *>(Languages), &Size), EFI_SUCCESS);
  EXPECT_STREQ(Languages, "en-US;x-Qel");
  std::u16string Text;
  ASSERT_TRUE(Layer.Database().String(Handle, "en-US", 1, &Text));
  EXPECT_EQ(A(Text), "English");
  ASSERT_TRUE(Layer.Database().String(Handle, "en-US", 4613, &Text));
  EXPECT_EQ(A(Text), "TavekRCSetup");
  ASSERT_TRUE(Layer.Database().String(Handle, "x-Qel", 1, &Text));
  EXPECT_EQ(A(Text), "QelMappingLanguage");
  // The package list exports as it was registered while no string changed.
  std::vector<uint8_t> Exported = Layer.Database().Export(Handle);
  EXPECT_EQ(Exported, std::vector<uint8_t>(gSetupFormsPackageList, gSetupFormsPackageList + gSetupFormsPackageListSize));
}

TEST_F(SetupPackageListTest, DefaultsThroughHiiEqualTheImages)
{
  std::vector<uint8_t> Standard = ReadFile(SETUP_DEFAULTS0_BIN);
  std::vector<uint8_t> Manufacturing = ReadFile(SETUP_DEFAULTS1_BIN);
  ASSERT_EQ(Driver.Stores[0].Data.size(), SETUP_SIZE);
  ASSERT_EQ(Standard.size(), SETUP_SIZE);
  // The first-boot record with the standard defaults routed in is the
  // standard image; the manufacturing defaults over that, the other.
  RouteDefaults(0);
  ExpectSame(Driver.Stores[0].Data, Standard);
  RouteDefaults(1);
  ExpectSame(Driver.Stores[0].Data, Manufacturing);
}

TEST_F(SetupPackageListTest, BrowserLoadsTheStandardDefaults)
{
  ASSERT_EQ(Layer.Browser().Open(Handle, &gSetupGuid, 1), EFI_SUCCESS);
  ASSERT_EQ(Layer.Browser().LoadDefaults(0), EFI_SUCCESS);
  ExpectSame(*Layer.Browser().EditBuffer(gSetupGuid, u"TavekSetup"), ReadFile(SETUP_DEFAULTS0_BIN));
  ASSERT_EQ(Layer.Browser().Save(), EFI_SUCCESS);
  ExpectSame(Driver.Stores[0].Data, ReadFile(SETUP_DEFAULTS0_BIN));
}

}  // namespace
}  // namespace Dxe::Test
