// The configuration access of the setup forms: hands the setup stores to
// the browser, stores what it sends back in TavekSetup, and runs the
// callbacks of the questions that carry one.
#include "PlatformSetupDxe.h"

#include <Guid/SystemAccessVariable.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

namespace {

// The setup form set's buffer stores, in the order a whole-set request
// returns them.
struct VarStoreRow {
  const EFI_GUID *Guid;
  const CHAR16 *Name;
};
const VarStoreRow VarStoreTable[] = {
    {&gPlatformSetupVariableGuid, PLATFORM_SETUP_VARIABLE_NAME},
    {&gPlatformSetupVariableGuid, SETUP_FEATURE_SUPPORT_VARIABLE_NAME},
};

// A pool copy of a variable, whatever its size.
EFI_STATUS ReadWholeVariable(const VarStoreRow &Row, UINT8 **Data, UINTN *Size)
{
  *Data = nullptr;
  *Size = 0;
  EFI_STATUS Status = gRT->GetVariable((CHAR16 *)Row.Name, (EFI_GUID *)Row.Guid, nullptr, Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  *Data = (UINT8 *)AllocatePool(*Size);
  if (*Data == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = gRT->GetVariable((CHAR16 *)Row.Name, (EFI_GUID *)Row.Guid, nullptr, Size, *Data);
  if (EFI_ERROR(Status)) {
    FreePool(*Data);
    *Data = nullptr;
  }
  return Status;
}

EFI_STATUS SetupExtractConfigWorker(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Request,
                                    EFI_STRING *Progress, EFI_STRING *Results, const VarStoreRow &Row)
{
  UINT8 *Buffer = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = ReadWholeVariable(Row, &Buffer, &Size);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The browser shows whether the board has the PCH LAN, not what an older
  // save stored; the stored record keeps its byte.
  if (Size == PLATFORM_SETUP_DATA_SIZE && mPlatformType != nullptr) {
    Buffer[OFFSET_OF(PlatformSetupData, PchLanSupported)] = mPlatformType->PchLanSupported;
  }

  BOOLEAN WholeStore = Request == nullptr || FindOffsetElement(Request) == nullptr;
  EFI_STRING Built = nullptr;
  EFI_STRING ConfigRequest = Request;
  if (WholeStore) {
    EFI_STRING Header = BuildConfigHeader(Row.Guid, Row.Name, mSetupDriverHandle);
    if (Header == nullptr) {
      FreePool(Buffer);
      return EFI_OUT_OF_RESOURCES;
    }
    UINTN BuiltSize = 66 + 2 * StrLen(Header) * sizeof(CHAR16);
    Built = (EFI_STRING)AllocateZeroPool(BuiltSize);
    if (Built == nullptr) {
      FreePool(Header);
      FreePool(Buffer);
      return EFI_OUT_OF_RESOURCES;
    }
    UnicodeSPrint(Built, BuiltSize, u"%s&OFFSET=0&WIDTH=%016LX", Header, (UINT64)Size);
    FreePool(Header);
    ConfigRequest = Built;
  }

  Status = mHiiConfigRouting->BlockToConfig(mHiiConfigRouting, ConfigRequest, Buffer, Size, Results, Progress);
  FreePool(Buffer);
  if (Built != nullptr) {
    FreePool(Built);
  }
  if (Request == nullptr) {
    *Progress = nullptr;
  } else if (WholeStore) {
    *Progress = Request + StrLen(Request);
  }
  return Status;
}

// Appends Next to *Joined with an "&" between them; both strings are the
// caller's pool strings and are freed.
EFI_STATUS JoinResults(EFI_STRING *Joined, EFI_STRING Next)
{
  if (*Joined == nullptr) {
    *Joined = Next;
    return EFI_SUCCESS;
  }
  UINTN First = StrLen(*Joined);
  UINTN Second = StrLen(Next);
  EFI_STRING Both = (EFI_STRING)AllocatePool((First + 1 + Second + 1) * sizeof(CHAR16));
  if (Both == nullptr) {
    FreePool(Next);
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(Both, *Joined, First * sizeof(CHAR16));
  Both[First] = u'&';
  CopyMem(Both + First + 1, Next, (Second + 1) * sizeof(CHAR16));
  FreePool(*Joined);
  FreePool(Next);
  *Joined = Both;
  return EFI_SUCCESS;
}

// Mirrors "SystemAccess" into the stored record.  The mirror is a side
// effect of every callback and never its verdict: a missing variable must
// not make the browser refuse a question whose handler already rewrote
// the browser's data.
void MirrorSystemAccess(void)
{
  UINT8 Access = 0;
  UINTN Size = sizeof(Access);
  if (EFI_ERROR(gRT->GetVariable((CHAR16 *)SYSTEM_ACCESS_VARIABLE_NAME, &gSystemAccessVariableGuid, nullptr, &Size,
                                 &Access))) {
    return;
  }
  static PlatformSetupData Local;
  UINT32 Attributes = 0;
  if (EFI_ERROR(ReadSetupRecord(&Local, &Attributes))) {
    return;
  }
  Local.SystemAccess = Access;
  SaveSetupRecord(&Local, Attributes);
}

// The board default of a load-defaults callback, stored, and handed back
// to the browser through Value so that its next RouteConfig keeps it
// instead of the form's default.
EFI_STATUS ApplyBoardDefaultCallback(EFI_QUESTION_ID QuestionId, EFI_IFR_TYPE_VALUE *Value)
{
  // Page fillers and the mirror above store the record between
  // callbacks: start from what is stored, not from an older main copy.
  EFI_STATUS Status = ReadSetupRecord(&SetupMainCopy, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT8 First = 0;
  if (ApplyBoardDefault(QuestionId, &SetupMainCopy, &First) && Value != nullptr) {
    Value->u8 = First;
  }
  return SaveSetupRecord(&SetupMainCopy, mSetupAttributes);
}

}  // namespace

EFI_STATUS EFIAPI SetupExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Request,
                                     EFI_STRING *Progress, EFI_STRING *Results)
{
  if (Progress == nullptr || Results == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = Request;
  if (mHiiConfigRouting == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (Request != nullptr) {
    for (const VarStoreRow &Row : VarStoreTable) {
      if (ConfigHeaderMatches(Request, Row.Guid, Row.Name)) {
        return SetupExtractConfigWorker(This, Request, Progress, Results, Row);
      }
    }
    return EFI_NOT_FOUND;
  }

  *Results = nullptr;
  EFI_STATUS Status = EFI_SUCCESS;
  for (const VarStoreRow &Row : VarStoreTable) {
    EFI_STRING One = nullptr;
    Status = SetupExtractConfigWorker(This, nullptr, Progress, &One, Row);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Status = JoinResults(Results, One);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return Status;
}

EFI_STATUS EFIAPI SetupRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Configuration,
                                   EFI_STRING *Progress)
{
  if (Configuration == nullptr || Progress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = Configuration;
  // The feature store is what the processors report: never written back.
  if (!ConfigHeaderMatches(Configuration, &gPlatformSetupVariableGuid, PLATFORM_SETUP_VARIABLE_NAME)) {
    return EFI_NOT_FOUND;
  }
  if (mHiiConfigRouting == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINT32 Attributes = 0;
  EFI_STATUS Status = ReadSetupRecord(&SetupMainCopy, &Attributes);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Size = sizeof(SetupMainCopy);
  Status = mHiiConfigRouting->ConfigToBlock(mHiiConfigRouting, Configuration, (UINT8 *)&SetupMainCopy, &Size,
                                            Progress);
  if (EFI_ERROR(Status)) {
    // A configuration that does not convert is refused whole: nothing of
    // it is stored, and the main copy goes back to the stored record.
    ReadSetupRecord(&SetupMainCopy, nullptr);
    return Status;
  }
  return SaveSetupRecord(&SetupMainCopy, Attributes);
}

EFI_STATUS EFIAPI SetupCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                EFI_BROWSER_ACTION_REQUEST *ActionRequest)
{
  MirrorSystemAccess();
  EFI_STATUS Result = EFI_SUCCESS;

  if (Action == EFI_BROWSER_ACTION_CHANGING &&
      (QuestionId == SETUP_KEY_DIMM_PROFILE || QuestionId == SETUP_KEY_DIMM_PROFILE_ALT)) {
    ApplyXmpProfile();
  }
  if (Action == EFI_BROWSER_ACTION_DEFAULT_STANDARD && !CheckCpuConfigValue()) {
    Result = ApplyBoardDefaultCallback(QuestionId, Value);
  }
  if (QuestionId == SETUP_KEY_POWER_TECHNOLOGY) {
    if (Action == EFI_BROWSER_ACTION_DEFAULT_STANDARD || Action == EFI_BROWSER_ACTION_DEFAULT_MANUFACTURING) {
      return EFI_UNSUPPORTED;
    }
    if (Action == EFI_BROWSER_ACTION_CHANGING && Value != nullptr) {
      ApplyPowerTechnologyPreset(Value->u8);
    }
  }
  return Result;
}
