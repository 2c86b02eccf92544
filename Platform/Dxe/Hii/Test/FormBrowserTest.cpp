// The form-browser stand-in: a session that changes questions (with the
// driver's callbacks seeing the edit buffer through BrowserCallback),
// loads defaults by store and saves through the routing.
#include "HiiFixture.h"

#include <Protocol/FormBrowser2.h>

namespace Dxe::Test {
namespace {

// Drives a FormBrowser session over one 16-byte store held by a fake driver. The fixture registers
// the forms and hooks up the driver; Open then fills an edit buffer from the store, ChangeQuestion
// and LoadDefaults modify that buffer, and Callback reads and writes the same buffer while they
// run. Driver data changes only at Save, so the tests check Edit() and Driver.Stores separately. A
// session must be open before Edit() is used.
constexpr EFI_QUESTION_ID PROFILE = 0x20;  // one-of with a callback
constexpr EFI_QUESTION_ID LIMIT = 0x21;    // two-byte numeric
constexpr EFI_QUESTION_ID ENABLE = 0x22;   // checkbox with a callback
constexpr EFI_QUESTION_ID MODE = 0x23;     // one-of

// Store layout: PROFILE is byte 0, LIMIT bytes 4 and 5, ENABLE byte 6, MODE byte 8. The tests
// index the buffer by these offsets, so moving a question means changing the expected bytes as
// well.
std::vector<uint8_t> BrowserForms()
{
  Ifr F;
  F.FormSet(gFormSetGuid).DefaultStore(0).DefaultStore(1).VarStore(1, gStoreGuid, 16, "Store");
  F.Form(1);
  F.OneOf(PROFILE, 1, 0, 1, EFI_IFR_FLAG_CALLBACK)
      .Option(0, EFI_IFR_OPTION_DEFAULT)
      .Option(1, 0)
      .Option(2, EFI_IFR_OPTION_DEFAULT_MFG)
      .End();
  F.Numeric(LIMIT, 1, 4, 2).Default(0, 0x1234, 2).End();
  F.CheckBox(ENABLE, 1, 6, EFI_IFR_CHECKBOX_DEFAULT, EFI_IFR_FLAG_CALLBACK);
  // 0x30 combines EFI_IFR_OPTION_DEFAULT (0x10) and EFI_IFR_OPTION_DEFAULT_MFG (0x20), so 5 is the
  // default in both stores.
  F.OneOf(MODE, 1, 8, 1).Option(5, 0x30).End();
  // Closes form 1. The checkbox opens no scope, which is why it has no End of its own.
  F.End();
  F.Form(2).End();
  F.End();
  return FormsPackage(F);
}

class FormBrowserTest : public HiiTest {
 protected:
  FormBrowserTest()
  {
    // 0xEE is no question's default, so a byte that a test did not mean to touch shows up at once.
    Driver.Stores = {{gStoreGuid, u"Store", std::vector<uint8_t>(16, 0xEE)}};
    Forms = Register(PackageList(gListGuid, {BrowserForms()}), Driver.Handle);
    Driver.OnCallback = [this](EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Id, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                               EFI_BROWSER_ACTION_REQUEST *Request) {
      return Callback(Action, Id, Type, Value, Request);
    };
  }

  // What a driver's question handler does: read the browser's copy, change
  // another field of it, write it back.
  EFI_STATUS Callback(EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Id, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                      EFI_BROWSER_ACTION_REQUEST *Request)
  {
    EFI_FORM_BROWSER2_PROTOCOL *Browser = Layer.FormBrowserProtocol();
    if (Action == EFI_BROWSER_ACTION_CHANGING && Id == PROFILE) {
      SeenType = Type;
      CHAR16 Data[128];
      UINTN Size = sizeof(Data);
      EXPECT_EQ(Browser->BrowserCallback(Browser, &Size, Data, TRUE, &gStoreGuid, u"Store"), EFI_SUCCESS);
      // Copied before the write below, so it shows the buffer as the handler found it.
      SeenData = Data;
      std::u16string Set = u"OFFSET=a&WIDTH=1&VALUE=55";
      // The size is in bytes and counts the terminator: 25 characters give (25 + 1) * 2 = 52.
      Size = (Set.size() + 1) * 2;
      EXPECT_EQ(Browser->BrowserCallback(Browser, &Size, const_cast<CHAR16 *>(C(Set)), FALSE, &gStoreGuid, u"Store"),
                EFI_SUCCESS);
      *Request = EFI_BROWSER_ACTION_REQUEST_SUBMIT;
      return EFI_SUCCESS;
    }
    if (Action == EFI_BROWSER_ACTION_DEFAULT_STANDARD && Id == ENABLE) {
      Value->b = FALSE;  // the board's default wins over the form's
      return EFI_SUCCESS;
    }
    // Covers PROFILE's CHANGED and default actions as well. The browser takes this as "no
    // opinion": the new value stays and the form's own default is used.
    return EFI_UNSUPPORTED;
  }

  FormBrowser &Browser() { return Layer.Browser(); }
  // Dereferences the result unchecked, so call it only while a session with this store is open.
  const std::vector<uint8_t> &Edit() { return *Browser().EditBuffer(gStoreGuid, u"Store"); }

  FakeConfigDriver Driver{Core.BootServices(), Layer.ConfigRoutingProtocol(), 1};
  EFI_HII_HANDLE Forms = nullptr;
  // EFI_IFR_TYPE_NUM_SIZE_8 is 0, so the field starts at another value to prove that the handler
  // really ran.
  UINT8 SeenType = 0xFF;
  std::u16string SeenData;
};

TEST_F(FormBrowserTest, ChangeRunsTheCallbackOnTheOldBufferThenSaves)
{
  ASSERT_EQ(Browser().Open(Forms, &gFormSetGuid, 1), EFI_SUCCESS);
  EXPECT_EQ(Edit(), std::vector<uint8_t>(16, 0xEE));

  ASSERT_EQ(Browser().ChangeQuestion(PROFILE, 2), EFI_SUCCESS);
  EXPECT_EQ(SeenType, EFI_IFR_TYPE_NUM_SIZE_8);
  // While CHANGING ran, the buffer still held the old value.
  EXPECT_EQ(A(SeenData), "OFFSET=0&WIDTH=10&VALUE=eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee");
  // The new value goes in after the handler returns, next to the handler's own write at offset
  // 0xa, which is kept.
  EXPECT_EQ(Edit()[0], 2);
  EXPECT_EQ(Edit()[10], 0x55);  // the callback's own change
  ASSERT_EQ(Browser().Callbacks().size(), 2u);
  EXPECT_EQ(Browser().Callbacks()[0].Action, EFI_BROWSER_ACTION_CHANGING);
  EXPECT_EQ(Browser().Callbacks()[0].Value, 2u);
  EXPECT_EQ(Browser().Callbacks()[1].Action, EFI_BROWSER_ACTION_CHANGED);
  // The request is only recorded. The driver's bytes are still 0xEE further down, until Save is
  // called.
  EXPECT_EQ(Browser().LastActionRequest(), EFI_BROWSER_ACTION_REQUEST_SUBMIT);

  ASSERT_EQ(Browser().ChangeQuestion(LIMIT, 0xABCD), EFI_SUCCESS);
  EXPECT_EQ(Browser().Callbacks().size(), 2u);  // no callback flag, no call
  EXPECT_EQ(Browser().QuestionValue(LIMIT), 0xABCDu);
  EXPECT_EQ(Browser().ChangeQuestion(0x99, 1), EFI_NOT_FOUND);

  // Nothing reaches the driver before the save.
  EXPECT_EQ(Driver.Stores[0].Data, std::vector<uint8_t>(16, 0xEE));
  ASSERT_EQ(Browser().Save(), EFI_SUCCESS);
  EXPECT_EQ(Driver.Stores[0].Data, Edit());
  EXPECT_EQ(Driver.Routes.size(), 1u);
  // A second save has nothing to route.
  ASSERT_EQ(Browser().Save(), EFI_SUCCESS);
  EXPECT_EQ(Driver.Routes.size(), 1u);
}

TEST_F(FormBrowserTest, LoadDefaultsByStore)
{
  // With no form set and form id 0 the browser picks the first form, here 1.
  ASSERT_EQ(Browser().Open(Forms, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(Browser().CurrentForm(), 1);
  ASSERT_EQ(Browser().LoadDefaults(0), EFI_SUCCESS);
  std::vector<uint8_t> Standard(16, 0xEE);
  Standard[0] = 0;     // flagged option
  Standard[4] = 0x34;  // DEFAULT opcode
  Standard[5] = 0x12;
  Standard[6] = 0;  // the callback's value over the checkbox flag
  Standard[8] = 5;
  EXPECT_EQ(Edit(), Standard);
  std::vector<std::pair<EFI_BROWSER_ACTION, EFI_QUESTION_ID>> Calls;
  for (const auto &Call : Browser().Callbacks()) {
    Calls.emplace_back(Call.Action, Call.QuestionId);
  }
  // LIMIT and MODE lack the callback flag, so they get defaults without a call. The calls follow
  // the order of the questions in the form.
  EXPECT_EQ(Calls, (std::vector<std::pair<EFI_BROWSER_ACTION, EFI_QUESTION_ID>>{
                       {EFI_BROWSER_ACTION_DEFAULT_STANDARD, PROFILE}, {EFI_BROWSER_ACTION_DEFAULT_STANDARD, ENABLE}}));
  // The log holds the value as it was before the handler replaced it with FALSE, hence 1 here but
  // 0 in byte 6.
  EXPECT_EQ(Browser().Callbacks()[1].Value, 1u);  // the form's default, offered to the driver

  // Runs on top of the standard defaults in the same session, so questions without a manufacturing
  // default keep what the first load gave them.
  ASSERT_EQ(Browser().LoadDefaults(1), EFI_SUCCESS);
  std::vector<uint8_t> Manufacturing = Standard;
  Manufacturing[0] = 2;  // its manufacturing option; the numeric, with none, keeps its value
  EXPECT_EQ(Edit(), Manufacturing);
  EXPECT_EQ(Browser().Callbacks().back().Action, EFI_BROWSER_ACTION_DEFAULT_MANUFACTURING);
  ASSERT_EQ(Browser().Save(), EFI_SUCCESS);
  EXPECT_EQ(Driver.Stores[0].Data, Manufacturing);
}

TEST_F(FormBrowserTest, BrowserCallbackBounds)
{
  EFI_FORM_BROWSER2_PROTOCOL *Fb = Layer.FormBrowserProtocol();
  CHAR16 Data[128];
  UINTN Size = sizeof(Data);
  EXPECT_EQ(Fb->BrowserCallback(Fb, &Size, Data, TRUE, nullptr, nullptr), EFI_NOT_FOUND);  // no session
  ASSERT_EQ(Browser().Open(Forms, &gFormSetGuid, 2), EFI_SUCCESS);
  Size = 4;
  EXPECT_EQ(Fb->BrowserCallback(Fb, &Size, Data, TRUE, nullptr, nullptr), EFI_BUFFER_TOO_SMALL);
  // In bytes: 24 characters for "OFFSET=0&WIDTH=10&VALUE=", 32 hex digits for 16 bytes, and the
  // terminator, so 114. Null GUID and name stand for the session's store.
  EXPECT_EQ(Size, 2 * (24u + 32u + 1u));
  EXPECT_EQ(Fb->BrowserCallback(Fb, &Size, Data, TRUE, &gStoreGuid, u"Other"), EFI_NOT_FOUND);
  // The first element fits, but the second covers bytes 15 and 16 of a store that ends at 15. Byte
  // 0 must stay 0xEE too, because a bad element rejects the whole string.
  std::u16string Outside = u"OFFSET=0&WIDTH=1&VALUE=01&OFFSET=f&WIDTH=2&VALUE=0101";
  EXPECT_EQ(Fb->BrowserCallback(Fb, &Size, const_cast<CHAR16 *>(C(Outside)), FALSE, nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Edit(), std::vector<uint8_t>(16, 0xEE));
  // A failed Open also ends the session that was open before it.
  EXPECT_EQ(Browser().Open(Forms, &gFormSetGuid, 99), EFI_NOT_FOUND);
  EXPECT_FALSE(Browser().IsOpen());
}

TEST_F(FormBrowserTest, SendFormRunsTheScriptAndDiscardsWhatItDidNotSave)
{
  EFI_FORM_BROWSER2_PROTOCOL *Fb = Layer.FormBrowserProtocol();
  Browser().SetSendFormScript([](FormBrowser &B) {
    EXPECT_EQ(B.ChangeQuestion(LIMIT, 0x0102), EFI_SUCCESS);
    EXPECT_EQ(B.Save(), EFI_SUCCESS);
    EXPECT_EQ(B.ChangeQuestion(MODE, 9), EFI_SUCCESS);  // never saved
    // Comes after the save so that its SUBMIT is the last request and is what SendForm hands back.
    // That request does not save the pending MODE change.
    B.ChangeQuestion(PROFILE, 1);
  });
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  ASSERT_EQ(Fb->SendForm(Fb, &Forms, 1, &gFormSetGuid, 1, nullptr, &Request), EFI_SUCCESS);
  EXPECT_EQ(Request, EFI_BROWSER_ACTION_REQUEST_SUBMIT);
  EXPECT_FALSE(Browser().IsOpen());
  // LIMIT is stored low byte first, so 0x0102 becomes 02 01.
  EXPECT_EQ(Driver.Stores[0].Data[4], 0x02);
  EXPECT_EQ(Driver.Stores[0].Data[5], 0x01);
  EXPECT_EQ(Driver.Stores[0].Data[8], 0xEE);
  EXPECT_EQ(Fb->SendForm(Fb, nullptr, 0, nullptr, 0, nullptr, &Request), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace Dxe::Test
