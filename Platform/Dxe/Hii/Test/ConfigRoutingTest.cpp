// Configuration routing: defaults taken from a hand-made form set for
// default stores 0 and 1, requests and responses routed to fake
// configuration-access drivers by GUID, NAME and PATH, export and
// GetAltConfig.
#include "HiiFixture.h"

namespace Dxe::Test {
namespace {

// Stores 1 ("Store", 16 bytes) and 2 ("Small", 2 bytes) with questions
// whose defaults come from each source the forms can give them.
std::vector<uint8_t> DefaultsForms()
{
  Ifr F;
  F.FormSet(gFormSetGuid).DefaultStore(0).DefaultStore(1);
  F.VarStore(1, gStoreGuid, 16, "Store").VarStore(2, gStoreGuid, 2, "Small");
  F.Form(1);
  // Option flags: 0x10 standard, 0x20 manufacturing.
  F.OneOf(0x10, 1, 0, 1).Option(1, 0).Option(2, EFI_IFR_OPTION_DEFAULT).Option(3, EFI_IFR_OPTION_DEFAULT_MFG).End();
  // A DEFAULT opcode wins over the option flags for its store.
  F.OneOf(0x11, 1, 2, 2).Option(0x0100, 0x30, 2).Default(1, 0x0302, 2).End();
  // Checkboxes always default: checked when flagged for the store.
  F.CheckBox(0x12, 1, 4, EFI_IFR_CHECKBOX_DEFAULT_MFG);
  F.CheckBox(0x13, 1, 5, EFI_IFR_CHECKBOX_DEFAULT);
  // A numeric with a standard default only, and one with none at all.
  F.Numeric(0x14, 1, 6, 1).Default(0, 7).End();
  F.Numeric(0x15, 1, 7, 1, false);
  // Hidden questions keep their defaults.
  F.SuppressIfTrue().OneOf(0x16, 1, 8, 4).Option(0x11223344, 0x30, 4).End().End();
  // A field that would run past the store gives no default.
  F.OneOf(0x17, 1, 15, 2).Option(5, EFI_IFR_OPTION_DEFAULT, 2).End();
  // A second question on byte 1 (a variant of the first): the last
  // question's default stands.
  F.OneOf(0x1B, 1, 1, 1).Option(4, 0x30).End();
  F.OneOf(0x18, 1, 1, 1).Option(9, 0x30).End();
  // A default computed by an expression is not guessed.
  F.Numeric(0x1A, 1, 12, 1).Op(EFI_IFR_DEFAULT_OP, true, {0, 0, EFI_IFR_TYPE_NUM_SIZE_8});
  F.Op(EFI_IFR_UINT8_OP, false, {0x42}).End().End();
  F.Numeric(0x19, 2, 0, 2).Default(0, 0xBEEF, 2).Default(1, 0xCAFE, 2).End();
  F.End().End();
  return FormsPackage(F);
}

class ConfigRoutingTest : public HiiTest {
 protected:
  ConfigRoutingTest()
  {
    One.Stores = {{gStoreGuid, u"Store", std::vector<uint8_t>(16, 0xEE)}, {gStoreGuid, u"Small", {0x01, 0x02}}};
    Two.Stores = {{gStoreGuid, u"Store", std::vector<uint8_t>(16, 0x22)}};
    Forms = Register(PackageList(gListGuid, {DefaultsForms()}), One.Handle);
  }

  std::u16string Extract(const std::u16string &Request, EFI_STATUS *Status, size_t *Progress = nullptr)
  {
    EFI_STRING P = nullptr;
    EFI_STRING Results = nullptr;
    *Status = Routing->ExtractConfig(Routing, const_cast<CHAR16 *>(C(Request)), &P, &Results);
    if (Progress != nullptr) {
      *Progress = size_t(P - C(Request));
    }
    return *Status == EFI_SUCCESS ? Take(Results) : u"";
  }
  // The ALTCFG block of Id (or the current configuration) for a store of a
  // driver, applied to a block filled with Fill.
  std::vector<uint8_t> Applied(const std::u16string &Resp, const FakeConfigDriver &D, const std::u16string &Name,
                               const UINT16 *Id, size_t Size, uint8_t Fill)
  {
    EFI_STRING Alt = nullptr;
    EFI_STATUS Status = Routing->GetAltConfig(Routing, const_cast<CHAR16 *>(C(Resp)), &gStoreGuid,
                                              const_cast<CHAR16 *>(C(Name)),
                                              reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(D.Path.data()), Id,
                                              &Alt);
    EXPECT_EQ(Status, EFI_SUCCESS);
    std::vector<uint8_t> Block(Size, Fill);
    if (Status == EFI_SUCCESS) {
      std::u16string Text = Take(Alt);
      UINTN BlockSize = Size;
      EFI_STRING Progress = nullptr;
      EXPECT_EQ(Routing->ConfigToBlock(Routing, const_cast<CHAR16 *>(C(Text)), Block.data(), &BlockSize, &Progress),
                EFI_SUCCESS);
    }
    return Block;
  }

  FakeConfigDriver One{Core.BootServices(), Layer.ConfigRoutingProtocol(), 1};
  FakeConfigDriver Two{Core.BootServices(), Layer.ConfigRoutingProtocol(), 2};
  EFI_HII_HANDLE Forms = nullptr;
  const UINT16 Standard = 0;
  const UINT16 Manufacturing = 1;
};

TEST_F(ConfigRoutingTest, DefaultsForStoresZeroAndOne)
{
  EFI_STATUS Status = EFI_SUCCESS;
  std::u16string Resp = Extract(One.Header(0), &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  // The store's own configuration first, then one ALTCFG block per store.
  EXPECT_EQ(A(Resp.substr(0, One.Header(0).size() + 18)), A(One.Header(0) + u"&OFFSET=0&WIDTH=10"));
  EXPECT_NE(Resp.find(u"&" + One.Header(0) + u"&ALTCFG=0000&OFFSET=0&WIDTH=7&VALUE=07010001000902"),
            std::u16string::npos);
  EXPECT_NE(Resp.find(u"&" + One.Header(0) + u"&ALTCFG=0001&"), std::u16string::npos);

  EXPECT_EQ(Applied(Resp, One, u"Store", &Standard, 16, 0xEE),
            (std::vector<uint8_t>{0x02, 0x09, 0x00, 0x01, 0x00, 0x01, 0x07, 0xEE, 0x44, 0x33, 0x22, 0x11, 0xEE, 0xEE,
                                  0xEE, 0xEE}));
  EXPECT_EQ(Applied(Resp, One, u"Store", &Manufacturing, 16, 0xEE),
            (std::vector<uint8_t>{0x03, 0x09, 0x02, 0x03, 0x01, 0x00, 0xEE, 0xEE, 0x44, 0x33, 0x22, 0x11, 0xEE, 0xEE,
                                  0xEE, 0xEE}));
  EXPECT_EQ(Applied(Resp, One, u"Store", nullptr, 16, 0x00), std::vector<uint8_t>(16, 0xEE));

  std::u16string Small = Extract(One.Header(1), &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Applied(Small, One, u"Small", &Standard, 2, 0), (std::vector<uint8_t>{0xEF, 0xBE}));
  EXPECT_EQ(Applied(Small, One, u"Small", &Manufacturing, 2, 0), (std::vector<uint8_t>{0xFE, 0xCA}));

  EFI_STRING Alt = nullptr;
  const UINT16 Safe = 2;
  EXPECT_EQ(Routing->GetAltConfig(Routing, const_cast<CHAR16 *>(C(Small)), &gStoreGuid, nullptr, nullptr, &Safe, &Alt),
            EFI_NOT_FOUND);
  EXPECT_EQ(Routing->GetAltConfig(Routing, const_cast<CHAR16 *>(C(Small)), &gFormSetGuid, nullptr, nullptr, nullptr,
                                  &Alt),
            EFI_NOT_FOUND);
}

TEST_F(ConfigRoutingTest, DefaultsFollowTheBytesRequested)
{
  EFI_STATUS Status = EFI_SUCCESS;
  std::u16string Resp = Extract(One.Header(0) + u"&OFFSET=3&WIDTH=2", &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(A(Resp), A(One.Header(0) + u"&OFFSET=3&WIDTH=2&VALUE=eeee&" + One.Header(0) +
                       u"&ALTCFG=0000&OFFSET=3&WIDTH=2&VALUE=0001&" + One.Header(0) +
                       u"&ALTCFG=0001&OFFSET=3&WIDTH=2&VALUE=0103"));
  // A driver without forms answers without defaults.
  std::u16string Plain = Extract(Two.Header(0), &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Plain.find(u"ALTCFG"), std::u16string::npos);
}

TEST_F(ConfigRoutingTest, RequestsReachTheDriverOfTheirPath)
{
  EFI_STATUS Status = EFI_SUCCESS;
  // PATH picks the driver; GUID and NAME reach it as they were.
  std::u16string Request = Two.Header(0) + u"&OFFSET=0&WIDTH=1&" + One.Header(1);
  std::u16string Resp = Extract(Request, &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Two.Extracts, (std::vector<std::u16string>{Two.Header(0) + u"&OFFSET=0&WIDTH=1"}));
  EXPECT_EQ(One.Extracts, (std::vector<std::u16string>{One.Header(1)}));
  EXPECT_EQ(Resp.find(Two.Header(0) + u"&OFFSET=0&WIDTH=1&VALUE=22"), 0u);
  EXPECT_NE(Resp.find(u"&" + One.Header(1) + u"&OFFSET=0&WIDTH=2&VALUE=0201"), std::u16string::npos);

  struct Case {
    const char *What;
    std::u16string Request;
    EFI_STATUS Status;
    size_t Progress;
  };
  std::vector<uint8_t> Nowhere = One.Path;
  Nowhere[20] = 9;
  std::u16string Unknown = HiiConfig::EncodeHeader(gStoreGuid, u"Store", Nowhere.data(), Nowhere.size());
  std::u16string Unnamed = HiiConfig::EncodeHeader(gStoreGuid, u"Other", One.Path.data(), One.Path.size());
  for (const Case &T : std::vector<Case>{
           {"no handle has the path", One.Header(1) + u"&" + Unknown, EFI_NOT_FOUND, One.Header(1).size() + 1},
           {"the driver has no such store", Unnamed, EFI_NOT_FOUND, 0},
           {"malformed second header", One.Header(1) + u"&GUID=00", EFI_INVALID_PARAMETER, One.Header(1).size() + 1},
           {"not a configuration", u"OFFSET=0&WIDTH=1", EFI_INVALID_PARAMETER, 0},
       }) {
    SCOPED_TRACE(T.What);
    size_t Progress = 0;
    Extract(T.Request, &Status, &Progress);
    EXPECT_EQ(Status, T.Status);
    EXPECT_EQ(Progress, T.Progress);
  }
  Two.ExtractStatus = EFI_DEVICE_ERROR;
  size_t Progress = 0;
  Extract(One.Header(1) + u"&" + Two.Header(0), &Status, &Progress);
  EXPECT_EQ(Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(Progress, One.Header(1).size() + 1);
  EFI_STRING P = nullptr;
  EFI_STRING R = nullptr;
  EXPECT_EQ(Routing->ExtractConfig(Routing, nullptr, &P, &R), EFI_INVALID_PARAMETER);
}

TEST_F(ConfigRoutingTest, RouteConfigWritesOnlyTheDriverOfThePath)
{
  EFI_STATUS Status = EFI_SUCCESS;
  // A response with its ALTCFG blocks routed back: only the configuration
  // itself reaches the driver.
  std::u16string Resp = Extract(One.Header(0) + u"&OFFSET=0&WIDTH=2", &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  std::u16string Change = Two.Header(0) + u"&OFFSET=1&WIDTH=2&VALUE=abcd";
  std::u16string Both = Change + u"&" + Resp;
  EFI_STRING Progress = nullptr;
  ASSERT_EQ(Routing->RouteConfig(Routing, const_cast<CHAR16 *>(C(Both)), &Progress), EFI_SUCCESS);
  EXPECT_EQ(size_t(Progress - C(Both)), Both.size());
  EXPECT_EQ(Two.Stores[0].Data[1], 0xCD);
  EXPECT_EQ(Two.Stores[0].Data[2], 0xAB);
  EXPECT_EQ(One.Stores[0].Data, std::vector<uint8_t>(16, 0xEE));
  ASSERT_EQ(One.Routes.size(), 1u);
  EXPECT_EQ(A(One.Routes[0]), A(One.Header(0) + u"&OFFSET=0&WIDTH=2&VALUE=eeee"));

  // Past the driver's store: the driver's ConfigToBlock refuses it and the
  // store is not written.
  std::u16string Outside = Two.Header(0) + u"&OFFSET=f&WIDTH=2&VALUE=0101";
  EXPECT_EQ(Routing->RouteConfig(Routing, const_cast<CHAR16 *>(C(Outside)), &Progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Two.Stores[0].Data[15], 0x22);
  std::vector<uint8_t> Nowhere = Two.Path;
  Nowhere[20] = 7;
  std::u16string Unknown = HiiConfig::EncodeHeader(gStoreGuid, u"Store", Nowhere.data(), Nowhere.size()) +
                           u"&OFFSET=0&WIDTH=1&VALUE=00";
  EXPECT_EQ(Routing->RouteConfig(Routing, const_cast<CHAR16 *>(C(Unknown)), &Progress), EFI_NOT_FOUND);
  EXPECT_EQ(Progress, C(Unknown));
}

TEST_F(ConfigRoutingTest, ExportHasEveryStoreWithItsDefaults)
{
  EFI_STRING Results = nullptr;
  ASSERT_EQ(Routing->ExportConfig(Routing, &Results), EFI_SUCCESS);
  std::u16string All = Take(Results);
  EXPECT_EQ(One.Extracts, (std::vector<std::u16string>{u""}));
  EXPECT_EQ(Two.Extracts, (std::vector<std::u16string>{u""}));
  EXPECT_EQ(Applied(All, One, u"Store", nullptr, 16, 0), std::vector<uint8_t>(16, 0xEE));
  EXPECT_EQ(Applied(All, Two, u"Store", nullptr, 16, 0), std::vector<uint8_t>(16, 0x22));
  EXPECT_EQ(Applied(All, One, u"Small", &Manufacturing, 2, 0), (std::vector<uint8_t>{0xFE, 0xCA}));
  EXPECT_EQ(Applied(All, One, u"Store", &Standard, 16, 0xEE)[6], 0x07);
  size_t AltBlocks = 0;
  for (size_t At = All.find(u"&ALTCFG="); At != std::u16string::npos; At = All.find(u"&ALTCFG=", At + 1)) {
    AltBlocks++;
  }
  EXPECT_EQ(AltBlocks, 4u);  // two stores of driver One, stores 0 and 1
}

}  // namespace
}  // namespace Dxe::Test
