// The form-browser stand-in: sessions over a form set's stores, question
// changes with their callbacks, defaults and saving.
#include "FormBrowser.h"

#include <algorithm>
#include <cstring>

namespace Dxe {

using namespace HiiConfig;

namespace {

// Runs a form-set session with no screen: Open reads the form set's stores into edit buffers,
// question changes and defaults are applied to those buffers, and Save sends the changed stores
// back through the routing. Close drops whatever was not saved. Drivers enter through the two Fb
// functions, which recover the FormBrowser from the protocol pointer. SendForm wraps a complete
// session around a host script, while BrowserCallback lets a driver read or rewrite a buffer in
// the middle of one. Open_, FormSet_ and Stores_ hold the session, so editing and saving need a
// successful Open first.
bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

// Forwards to the object behind This. ScreenDimensions is dropped here, since no later step uses a
// screen size.
EFI_STATUS EFIAPI FbSendForm(const EFI_FORM_BROWSER2_PROTOCOL *This, EFI_HII_HANDLE *Handle, UINTN HandleCount,
                             EFI_GUID *FormSetGuid, EFI_FORM_ID FormId, const EFI_SCREEN_DESCRIPTOR *ScreenDimensions,
                             EFI_BROWSER_ACTION_REQUEST *ActionRequest)
{
  FormBrowser *B = FormBrowser::FromProtocol(This);
  return B == nullptr ? EFI_INVALID_PARAMETER : B->SendForm(Handle, HandleCount, FormSetGuid, FormId, ActionRequest);
}

EFI_STATUS EFIAPI FbBrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL *This, UINTN *ResultsDataSize,
                                    EFI_STRING ResultsData, BOOLEAN RetrieveData, const EFI_GUID *VariableGuid,
                                    const CHAR16 *VariableName)
{
  FormBrowser *B = FormBrowser::FromProtocol(This);
  return B == nullptr ? EFI_INVALID_PARAMETER
                      : B->BrowserCallback(ResultsDataSize, ResultsData, RetrieveData, VariableGuid, VariableName);
}

// Mask for the low Width bytes: 1 gives 0xFF, 2 gives 0xFFFF. Width 8 is handled apart because
// shifting a 64-bit value by 64 is undefined in C++.
uint64_t WidthMask(UINT8 Width) { return Width >= 8 ? ~0ULL : ((1ULL << (8 * Width)) - 1); }

}  // namespace

// Instance_ keeps a pointer back to this object, so the object must stay at one address for as
// long as a driver holds the protocol.
FormBrowser::FormBrowser(EFI_SYSTEM_TABLE *SystemTable, HiiDatabase &Database, HiiConfigRouting &Routing)
    : St_(SystemTable), Db_(Database), Routing_(Routing)
{
  Instance_.Owner = this;
  Instance_.Protocol = EFI_FORM_BROWSER2_PROTOCOL{FbSendForm, FbBrowserCallback};
}

FormBrowser *FormBrowser::FromProtocol(const EFI_FORM_BROWSER2_PROTOCOL *This)
{
  // The cast holds because Protocol is the first member of ProtocolInstance. This must therefore
  // be the pointer handed out by Protocol(); a copy of the protocol structure would have no Owner
  // behind it.
  return This == nullptr ? nullptr : reinterpret_cast<const ProtocolInstance *>(This)->Owner;
}

FormBrowser::Store *FormBrowser::FindStore(EFI_VARSTORE_ID Id)
{
  for (Store &S : Stores_) {
    if (S.Info.Id == Id) {
      return &S;
    }
  }
  return nullptr;
}

// A null Guid or Name matches every store, so with both null the first store is returned. A name
// for which BoundedLength gives npos matches nothing.
FormBrowser::Store *FormBrowser::FindStore(const EFI_GUID *Guid, const CHAR16 *Name)
{
  size_t NameLength = Name == nullptr ? 0 : BoundedLength(Name);
  if (NameLength == std::u16string_view::npos) {
    return nullptr;
  }
  for (Store &S : Stores_) {
    if ((Guid == nullptr || SameGuid(S.Info.Guid, *Guid)) &&
        (Name == nullptr || S.Info.Name == std::u16string_view(Name, NameLength))) {
      return &S;
    }
  }
  return nullptr;
}

// The pointer refers into Stores_ and is valid only until the session is closed or another one is
// opened.
const std::vector<uint8_t> *FormBrowser::EditBuffer(const EFI_GUID &Guid, const std::u16string &Name) const
{
  for (const Store &S : Stores_) {
    if (SameGuid(S.Info.Guid, Guid) && S.Info.Name == Name) {
      return &S.Buffer;
    }
  }
  return nullptr;
}

uint64_t FormBrowser::QuestionValue(EFI_QUESTION_ID QuestionId) const
{
  const IfrQuestion *Q = FormSet_.Question(QuestionId);
  if (Q == nullptr || Q->Width == 0) {
    return 0;
  }
  for (const Store &S : Stores_) {
    // The field must lie wholly inside the buffer: offset 6 with width 4 needs 10 bytes, so an
    // 8-byte store yields 0. Adding as size_t keeps the sum from wrapping in a narrower type.
    if (S.Info.Id == Q->VarStoreId && size_t(Q->Offset) + Q->Width <= S.Buffer.size()) {
      uint64_t Value = 0;
      std::memcpy(&Value, S.Buffer.data() + Q->Offset, Q->Width);
      return Value;
    }
  }
  return 0;
}

// Gives the type tag that tells the driver which member of the value union to read. One-of and
// numeric questions follow their storage width, with 8 bits for any width other than 2, 4 or 8.
UINT8 FormBrowser::ValueType(const IfrQuestion &Q)
{
  switch (Q.OpCode) {
    case EFI_IFR_CHECKBOX_OP:
      return EFI_IFR_TYPE_BOOLEAN;
    case EFI_IFR_REF_OP:
      return EFI_IFR_TYPE_REF;
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_NUMERIC_OP:
      switch (Q.Width) {
        case 2:
          return EFI_IFR_TYPE_NUM_SIZE_16;
        case 4:
          return EFI_IFR_TYPE_NUM_SIZE_32;
        case 8:
          return EFI_IFR_TYPE_NUM_SIZE_64;
        default:
          return EFI_IFR_TYPE_NUM_SIZE_8;
      }
    default:
      return EFI_IFR_TYPE_UNDEFINED;
  }
}

// Runs extract, select and decode in turn. Each step's string comes from the pool and is freed
// here as soon as the next step has used it, also when that step failed.
EFI_STATUS FormBrowser::ReadStore(Store &S, const EFI_DEFAULT_ID *DefaultId)
{
  EFI_STRING Progress = nullptr;
  EFI_STRING Results = nullptr;
  EFI_STATUS Status = Routing_.ExtractConfig(reinterpret_cast<const CHAR16 *>(S.Header.c_str()), &Progress, &Results);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  std::vector<uint8_t> Path = Routing_.DevicePathOf(DriverHandle_);
  EFI_STRING Resp = nullptr;
  Status = Routing_.GetAltConfig(Results, &S.Info.Guid, reinterpret_cast<const CHAR16 *>(S.Info.Name.c_str()),
                                 reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), DefaultId, &Resp);
  St_->BootServices->FreePool(Results);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The response is bounded by the store the forms declare: a driver that
  // answers more than that is refused, not written past the buffer.
  UINTN Size = S.Buffer.size();
  Status = Routing_.ConfigToBlock(Resp, S.Buffer.data(), &Size, &Progress);
  St_->BootServices->FreePool(Resp);
  return Status;
}

EFI_STATUS FormBrowser::Open(EFI_HII_HANDLE Handle, const EFI_GUID *FormSetGuid, EFI_FORM_ID FormId)
{
  // The previous session ends before anything is checked, so a failed Open leaves the browser
  // closed and earlier unsaved edits gone.
  Close();
  const HiiDatabase::PackageList *List = Db_.Find(Handle);
  if (List == nullptr) {
    return EFI_NOT_FOUND;
  }
  std::vector<IfrFormSet> Sets;
  // A package list may hold several forms packages, so the form sets of all of them are gathered
  // first. Chosen points into Sets, which must not grow after the search.
  for (const std::vector<uint8_t> &Forms : Db_.FormsPackages(Handle)) {
    std::vector<IfrFormSet> More;
    ReadFormsPackage(Forms, &More);
    Sets.insert(Sets.end(), More.begin(), More.end());
  }
  const IfrFormSet *Chosen = nullptr;
  for (const IfrFormSet &Set : Sets) {
    if (FormSetGuid == nullptr || SameGuid(Set.Guid, *FormSetGuid)) {
      Chosen = &Set;
      break;
    }
  }
  if (Chosen == nullptr || Chosen->Forms.empty()) {
    return EFI_NOT_FOUND;
  }
  EFI_FORM_ID Form = FormId == 0 ? Chosen->Forms.front() : FormId;
  if (std::find(Chosen->Forms.begin(), Chosen->Forms.end(), Form) == Chosen->Forms.end()) {
    return EFI_NOT_FOUND;
  }
  std::vector<uint8_t> Path = Routing_.DevicePathOf(List->DriverHandle);
  if (Path.empty()) {
    return EFI_NOT_FOUND;  // no driver to read the stores from
  }
  // ReadStore looks up the device path through DriverHandle_, so the session fields have to be set
  // before the loop below.
  Handle_ = Handle;
  DriverHandle_ = List->DriverHandle;
  Form_ = Form;
  FormSet_ = *Chosen;
  for (const IfrVarStore &Info : FormSet_.VarStores) {
    Store S;
    S.Info = Info;
    S.Header = EncodeHeader(Info.Guid, Info.Name, Path.data(), Path.size());
    S.Buffer.assign(Info.Size, 0);
    EFI_STATUS Status = ReadStore(S, nullptr);
    if (EFI_ERROR(Status)) {
      // One unreadable store fails the whole session; Close also discards the stores read before
      // it.
      Close();
      return Status;
    }
    Stores_.push_back(std::move(S));
  }
  // Set last, so a driver that calls BrowserCallback while its stores are still being read gets
  // EFI_NOT_FOUND.
  Open_ = true;
  return EFI_SUCCESS;
}

// Leaves Callbacks_ and LastRequest_ alone, so the host can still inspect them after the session
// has ended.
void FormBrowser::Close()
{
  Open_ = false;
  Handle_ = nullptr;
  DriverHandle_ = nullptr;
  Form_ = 0;
  FormSet_ = IfrFormSet{};
  Stores_.clear();
}

// A driver without the config access protocol yields EFI_UNSUPPORTED and leaves no record in
// Callbacks_. Value is both input and output: the callers go on with what the driver leaves in it.
EFI_STATUS FormBrowser::CallDriver(EFI_BROWSER_ACTION Action, const IfrQuestion &Q, EFI_IFR_TYPE_VALUE *Value)
{
  VOID *Interface = nullptr;
  if (St_->BootServices->HandleProtocol(DriverHandle_, &gEfiHiiConfigAccessProtocolGuid, &Interface) !=
      EFI_SUCCESS) {
    return EFI_UNSUPPORTED;
  }
  auto *Access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Interface);
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  // Taken before the call because the driver may overwrite Value, while the record must show what
  // was passed in.
  uint64_t Passed = Value->u64;
  EFI_STATUS Status = Access->Callback(Access, Action, Q.QuestionId, ValueType(Q), Value, &Request);
  Callbacks_.push_back(CallbackRecord{Action, Q.QuestionId, Passed, Status});
  // A callback that asks for nothing does not erase an earlier request.
  if (Request != EFI_BROWSER_ACTION_REQUEST_NONE) {
    LastRequest_ = Request;
  }
  return Status;
}

EFI_STATUS FormBrowser::ChangeQuestion(EFI_QUESTION_ID QuestionId, uint64_t Value)
{
  if (!Open_) {
    return EFI_NOT_READY;
  }
  const IfrQuestion *Found = FormSet_.Question(QuestionId);
  if (Found == nullptr) {
    return EFI_NOT_FOUND;
  }
  // A copy, so that Q does not depend on FormSet_ while driver code runs in the callbacks.
  IfrQuestion Q = *Found;
  if (Q.Width != 0) {
    Store *S = FindStore(Q.VarStoreId);
    if (S == nullptr || size_t(Q.Offset) + Q.Width > S->Buffer.size()) {
      return EFI_DEVICE_ERROR;
    }
  }
  EFI_IFR_TYPE_VALUE Typed{};
  // Cuts the value to the question's size: 0x1FF for a one-byte question becomes 0xFF. A question
  // without storage keeps all 64 bits.
  Typed.u64 = Value & WidthMask(Q.Width == 0 ? 8 : Q.Width);
  bool Callback = (Q.Flags & EFI_IFR_FLAG_CALLBACK) != 0;
  if (Callback) {
    // The buffer still holds the old value while the driver decides.
    EFI_STATUS Status = CallDriver(EFI_BROWSER_ACTION_CHANGING, Q, &Typed);
    // EFI_UNSUPPORTED counts as no objection, which also covers a driver without the protocol. Any
    // other error leaves the question's value unstored.
    if (EFI_ERROR(Status) && Status != EFI_UNSUPPORTED) {
      return Status;
    }
  }
  if (Q.Width != 0) {
    Store *S = FindStore(Q.VarStoreId);
    // Masked again because the driver may have put another value into Typed during CHANGING. The
    // copy takes the low Width bytes, which come first on a little-endian machine.
    uint64_t Stored = Typed.u64 & WidthMask(Q.Width);
    std::memcpy(S->Buffer.data() + Q.Offset, &Stored, Q.Width);
    S->Changed = true;
  }
  if (Callback) {
    // The status is not used: the value is already stored, and CHANGED cannot refuse it.
    CallDriver(EFI_BROWSER_ACTION_CHANGED, Q, &Typed);
  }
  return EFI_SUCCESS;
}

// Applies the routing's defaults first and the driver callbacks second, so where both supply a
// value the callback wins.
EFI_STATUS FormBrowser::LoadDefaults(EFI_DEFAULT_ID DefaultId)
{
  if (!Open_) {
    return EFI_NOT_READY;
  }
  for (Store &S : Stores_) {
    std::vector<uint8_t> Before = S.Buffer;
    EFI_STATUS Status = ReadStore(S, &DefaultId);
    if (Status == EFI_NOT_FOUND) {
      continue;  // no question of this store has a default in DefaultId
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // An earlier unsaved change stays flagged even if the defaults alter nothing, and a store that
    // is neither edited nor altered is not sent by Save.
    S.Changed = S.Changed || S.Buffer != Before;
  }
  // Default-store ids 0..0xFFF map to the actions 0x1000..0x1FFF.
  EFI_BROWSER_ACTION Action = EFI_BROWSER_ACTION_DEFAULT_STANDARD + (DefaultId & 0xFFF);
  for (const IfrQuestion &Q : FormSet_.Questions) {
    if ((Q.Flags & EFI_IFR_FLAG_CALLBACK) == 0) {
      continue;
    }
    EFI_IFR_TYPE_VALUE Typed{};
    // The driver receives the value now in the buffer. If it returns success without touching it,
    // the comparison below finds no difference and the store is not flagged.
    Typed.u64 = QuestionValue(Q.QuestionId);
    if (CallDriver(Action, Q, &Typed) != EFI_SUCCESS || Q.Width == 0) {
      continue;
    }
    Store *S = FindStore(Q.VarStoreId);
    if (S != nullptr && size_t(Q.Offset) + Q.Width <= S->Buffer.size()) {
      uint64_t Stored = Typed.u64 & WidthMask(Q.Width);
      if (std::memcmp(S->Buffer.data() + Q.Offset, &Stored, Q.Width) != 0) {
        std::memcpy(S->Buffer.data() + Q.Offset, &Stored, Q.Width);
        S->Changed = true;
      }
    }
  }
  return EFI_SUCCESS;
}

// A failing store does not stop the others. It keeps its Changed flag, so a later Save tries it
// again.
EFI_STATUS FormBrowser::Save()
{
  if (!Open_) {
    return EFI_NOT_READY;
  }
  EFI_STATUS Result = EFI_SUCCESS;
  for (Store &S : Stores_) {
    if (!S.Changed) {
      continue;
    }
    std::u16string Request = S.Header + u"&OFFSET=0&WIDTH=";
    static constexpr char16_t Hex[] = u"0123456789abcdef";
    std::u16string Width;
    size_t Size = S.Buffer.size();
    // Builds the hex width from the lowest digit up, inserting each in front: 0x1A4 gives 4, then
    // a4, then 1a4. The do-while makes a size of 0 come out as one digit.
    do {
      Width.insert(Width.begin(), Hex[Size & 0xF]);
      Size >>= 4;
    } while (Size != 0);
    Request += Width;
    EFI_STRING Config = nullptr;
    EFI_STRING Progress = nullptr;
    EFI_STATUS Status = Routing_.BlockToConfig(reinterpret_cast<const CHAR16 *>(Request.c_str()), S.Buffer.data(),
                                               S.Buffer.size(), &Config, &Progress);
    if (!EFI_ERROR(Status)) {
      Status = Routing_.RouteConfig(Config, &Progress);
      St_->BootServices->FreePool(Config);
    }
    if (EFI_ERROR(Status)) {
      if (!EFI_ERROR(Result)) {
        Result = Status;
      }
      continue;
    }
    S.Changed = false;
  }
  return Result;
}

// Only the first handle is opened. ActionRequest is written only after a successful Open, and
// LastRequest_ is reset beforehand so that it reports this session alone.
EFI_STATUS FormBrowser::SendForm(EFI_HII_HANDLE *Handles, UINTN HandleCount, const EFI_GUID *FormSetGuid,
                                 EFI_FORM_ID FormId, EFI_BROWSER_ACTION_REQUEST *ActionRequest)
{
  if (Handles == nullptr || HandleCount == 0) {
    return EFI_INVALID_PARAMETER;
  }
  LastRequest_ = EFI_BROWSER_ACTION_REQUEST_NONE;
  EFI_STATUS Status = Open(Handles[0], FormSetGuid, FormId);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Script_) {
    Script_(*this);
  }
  if (ActionRequest != nullptr) {
    *ActionRequest = LastRequest_;
  }
  Close();
  return EFI_SUCCESS;
}

EFI_STATUS FormBrowser::BrowserCallback(UINTN *ResultsDataSize, EFI_STRING ResultsData, BOOLEAN RetrieveData,
                                        const EFI_GUID *VariableGuid, const CHAR16 *VariableName)
{
  if (ResultsDataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Open_) {
    return EFI_NOT_FOUND;
  }
  Store *S = FindStore(VariableGuid, VariableName);
  if (S == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (RetrieveData) {
    // The whole edit buffer, as a body without routing header.
    std::u16string Body = EncodeElement(0, S->Buffer.data(), S->Buffer.size()).substr(1);
    UINTN Needed = (Body.size() + 1) * sizeof(CHAR16);
    // Size is tested before the pointer, so a caller can pass size 0 and no buffer to learn the
    // need. Needed counts bytes with the terminator: 20 characters take 42.
    if (*ResultsDataSize < Needed) {
      *ResultsDataSize = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (ResultsData == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    std::memcpy(ResultsData, Body.c_str(), Needed);
    *ResultsDataSize = Needed;
    return EFI_SUCCESS;
  }
  if (ResultsData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Size = S->Buffer.size();
  EFI_STRING Progress = nullptr;
  EFI_STATUS Status = Routing_.ConfigToBlock(ResultsData, S->Buffer.data(), &Size, &Progress);
  if (!EFI_ERROR(Status)) {
    // Flagged without comparing, so Save routes this store even if the driver wrote back the same
    // bytes.
    S->Changed = true;
  }
  return Status;
}

}  // namespace Dxe
