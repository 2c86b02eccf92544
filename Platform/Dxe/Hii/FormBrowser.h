// A stand-in for the setup browser: EFI_FORM_BROWSER2_PROTOCOL for the
// drivers, and a host API with which tests and the boot runner open a form
// set, change questions, load defaults and save, as a user at the setup
// screen would.
//
// A session holds one edit buffer per buffer store of the form set, read
// through the configuration routing when the form set is opened.  Changing
// a question that carries the CALLBACK flag calls the driver's Callback
// with CHANGING while the edit buffer still holds the old value (the
// driver may read and rewrite the buffer through BrowserCallback), then
// stores the new value and calls it again with CHANGED.  Saving routes each
// changed store back to the driver with RouteConfig.
#pragma once

#include "ConfigRouting.h"
#include "HiiDatabase.h"
#include "IfrForms.h"

#include <Protocol/FormBrowser2.h>
#include <Protocol/HiiConfigAccess.h>
#include <Uefi/Uefi.h>

#include <functional>
#include <string>
#include <vector>

namespace Dxe {

class FormBrowser {
 public:
  struct CallbackRecord {
    EFI_BROWSER_ACTION Action;
    EFI_QUESTION_ID QuestionId;
    uint64_t Value;  // the value passed in
    EFI_STATUS Status;
  };
  // Run by SendForm with the form set open; what it does not save is
  // discarded when SendForm returns.
  using Script = std::function<void(FormBrowser &Browser)>;

  FormBrowser(EFI_SYSTEM_TABLE *SystemTable, HiiDatabase &Database, HiiConfigRouting &Routing);
  FormBrowser(const FormBrowser &) = delete;
  FormBrowser &operator=(const FormBrowser &) = delete;

  EFI_FORM_BROWSER2_PROTOCOL *Protocol() { return &Instance_.Protocol; }
  static FormBrowser *FromProtocol(const EFI_FORM_BROWSER2_PROTOCOL *This);

  // --- The protocol's services.
  EFI_STATUS SendForm(EFI_HII_HANDLE *Handles, UINTN HandleCount, const EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                      EFI_BROWSER_ACTION_REQUEST *ActionRequest);
  EFI_STATUS BrowserCallback(UINTN *ResultsDataSize, EFI_STRING ResultsData, BOOLEAN RetrieveData,
                             const EFI_GUID *VariableGuid, const CHAR16 *VariableName);

  // --- Host API.
  // Opens the form set (nullptr: the package list's first) at FormId (0:
  // its first form): EFI_NOT_FOUND when either is missing, or the status
  // of reading a store through the routing.
  EFI_STATUS Open(EFI_HII_HANDLE Handle, const EFI_GUID *FormSetGuid, EFI_FORM_ID FormId);
  // Sets a question as the user would; the status of a refusing CHANGING
  // callback, EFI_NOT_FOUND for an unknown question, EFI_DEVICE_ERROR for a
  // question whose field lies outside its store.
  EFI_STATUS ChangeQuestion(EFI_QUESTION_ID QuestionId, uint64_t Value);
  // Loads the defaults of a default store: the form set's defaults through
  // the routing's ALTCFG blocks, then the driver's DEFAULT_xxx callback for
  // each CALLBACK question (a successful callback supplies the value it
  // leaves in Value).
  EFI_STATUS LoadDefaults(EFI_DEFAULT_ID DefaultId);
  // Routes every changed store to the driver; the first failure is kept
  // and returned.
  EFI_STATUS Save();
  void Close();

  bool IsOpen() const { return Open_; }
  EFI_FORM_ID CurrentForm() const { return Form_; }
  const IfrFormSet &FormSet() const { return FormSet_; }
  // The edit buffer of a store of the open form set (nullptr when none).
  const std::vector<uint8_t> *EditBuffer(const EFI_GUID &Guid, const std::u16string &Name) const;
  // A question's value in the edit buffer (0 when it has no storage).
  uint64_t QuestionValue(EFI_QUESTION_ID QuestionId) const;
  // The last action request a callback made.
  EFI_BROWSER_ACTION_REQUEST LastActionRequest() const { return LastRequest_; }
  const std::vector<CallbackRecord> &Callbacks() const { return Callbacks_; }
  void SetSendFormScript(Script Run) { Script_ = std::move(Run); }

 private:
  struct ProtocolInstance {
    EFI_FORM_BROWSER2_PROTOCOL Protocol;
    FormBrowser *Owner;
  };
  struct Store {
    IfrVarStore Info;
    std::u16string Header;  // routing header of the store
    std::vector<uint8_t> Buffer;
    bool Changed = false;
  };

  Store *FindStore(EFI_VARSTORE_ID Id);
  Store *FindStore(const EFI_GUID *Guid, const CHAR16 *Name);
  // The store's routing response (the current values, or the ALTCFG block
  // of DefaultId when given) applied to its buffer.
  EFI_STATUS ReadStore(Store &S, const EFI_DEFAULT_ID *DefaultId);
  EFI_STATUS CallDriver(EFI_BROWSER_ACTION Action, const IfrQuestion &Q, EFI_IFR_TYPE_VALUE *Value);
  static UINT8 ValueType(const IfrQuestion &Q);

  EFI_SYSTEM_TABLE *St_;
  HiiDatabase &Db_;
  HiiConfigRouting &Routing_;
  ProtocolInstance Instance_;

  bool Open_ = false;
  EFI_HII_HANDLE Handle_ = nullptr;
  EFI_HANDLE DriverHandle_ = nullptr;
  EFI_FORM_ID Form_ = 0;
  IfrFormSet FormSet_;
  std::vector<Store> Stores_;
  EFI_BROWSER_ACTION_REQUEST LastRequest_ = EFI_BROWSER_ACTION_REQUEST_NONE;
  std::vector<CallbackRecord> Callbacks_;
  Script Script_;
};

}  // namespace Dxe
