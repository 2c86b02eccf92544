// Question handlers that rewrite the browser's copy of the setup record
// while the user changes a question: the DIMM profile (XMP timings) and the
// Power Technology presets.
#include "PlatformSetupDxe.h"

#include <Guid/MemoryMapHob.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Pi/PiHob.h>

namespace {

constexpr UINT8 DIMM_PROFILE_AUTO = 0;
constexpr UINT8 DIMM_PROFILE_XMP_FIRST = 2;  // profile 2: XMP record 0
constexpr UINT8 DIMM_PROFILE_XMP_LAST = 3;   // profile 3: XMP record 1
constexpr UINT8 DRAM_FREQUENCY_AUTO = 0;

EFI_FORM_BROWSER2_PROTOCOL *FormBrowser(void)
{
  VOID *Browser = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiFormBrowser2ProtocolGuid, nullptr, &Browser))) {
    return nullptr;
  }
  return (EFI_FORM_BROWSER2_PROTOCOL *)Browser;
}

// The browser's current copy of the whole record.
EFI_STATUS GetBrowserRecord(PlatformSetupData *Record)
{
  EFI_FORM_BROWSER2_PROTOCOL *Browser = FormBrowser();
  if (Browser == nullptr || mHiiConfigRouting == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINTN Size = 0;
  EFI_STATUS Status = Browser->BrowserCallback(Browser, &Size, nullptr, TRUE, &gPlatformSetupVariableGuid,
                                               PLATFORM_SETUP_VARIABLE_NAME);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  EFI_STRING Results = (EFI_STRING)AllocatePool(Size);
  if (Results == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = Browser->BrowserCallback(Browser, &Size, Results, TRUE, &gPlatformSetupVariableGuid,
                                    PLATFORM_SETUP_VARIABLE_NAME);
  if (!EFI_ERROR(Status)) {
    // Convert into a scratch copy: the caller's record changes only when
    // the whole of it came back.
    static PlatformSetupData Scratch;
    CopyMem(&Scratch, Record, sizeof(Scratch));
    UINTN BlockSize = sizeof(Scratch);
    EFI_STRING Progress = nullptr;
    Status = mHiiConfigRouting->ConfigToBlock(mHiiConfigRouting, Results, (UINT8 *)&Scratch, &BlockSize, &Progress);
    if (!EFI_ERROR(Status)) {
      CopyMem(Record, &Scratch, sizeof(Scratch));
    }
  }
  FreePool(Results);
  return Status;
}

// Sets the browser's copy of the whole record.
EFI_STATUS SetBrowserRecord(const PlatformSetupData *Record)
{
  EFI_FORM_BROWSER2_PROTOCOL *Browser = FormBrowser();
  if (Browser == nullptr || mHiiConfigRouting == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_STRING Header = BuildConfigHeader(&gPlatformSetupVariableGuid, PLATFORM_SETUP_VARIABLE_NAME, mSetupDriverHandle);
  if (Header == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // "<header>&OFFSET=0&WIDTH=<16 digits>" and its terminator.
  UINTN RequestSize = (StrLen(Header) + 40) * sizeof(CHAR16);
  EFI_STRING Request = (EFI_STRING)AllocateZeroPool(RequestSize);
  if (Request == nullptr) {
    FreePool(Header);
    return EFI_OUT_OF_RESOURCES;
  }
  UnicodeSPrint(Request, RequestSize, u"%s&OFFSET=0&WIDTH=%016LX", Header, (UINT64)sizeof(*Record));
  FreePool(Header);
  EFI_STRING Config = nullptr;
  EFI_STRING Progress = nullptr;
  EFI_STATUS Status = mHiiConfigRouting->BlockToConfig(mHiiConfigRouting, Request, (const UINT8 *)Record,
                                                       sizeof(*Record), &Config, &Progress);
  FreePool(Request);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The browser takes the elements without the routing header.
  const CHAR16 *Body = FindOffsetElement(Config);
  if (Body == nullptr) {
    FreePool(Config);
    return EFI_INVALID_PARAMETER;
  }
  UINTN Size = (StrLen(Body + 1) + 1) * sizeof(CHAR16);
  Status = Browser->BrowserCallback(Browser, &Size, (EFI_STRING)(Body + 1), FALSE, &gPlatformSetupVariableGuid,
                                    PLATFORM_SETUP_VARIABLE_NAME);
  FreePool(Config);
  return Status;
}

// The memory map's XMP profile record Index, or NULL when the HOB is
// absent or too short to hold it.
const XmpProfile *FindXmpProfile(UINTN Index)
{
  VOID *Hob = GetFirstGuidHob(&gMemoryMapHobGuid);
  if (Hob == nullptr || Index >= MEMORY_MAP_XMP_PROFILES) {
    return nullptr;
  }
  UINTN Needed = OFFSET_OF(MemoryMapHob, Xmp) + (Index + 1) * sizeof(XmpProfile);
  if (GET_GUID_HOB_DATA_SIZE(Hob) < Needed) {
    return nullptr;
  }
  return (const XmpProfile *)((const UINT8 *)GET_GUID_HOB_DATA(Hob) + OFFSET_OF(MemoryMapHob, Xmp) +
                              Index * sizeof(XmpProfile));
}

void CopyXmpProfile(PlatformSetupData *Record, const XmpProfile *Profile)
{
  XmpProfile P;
  CopyMem(&P, Profile, sizeof(P));
  Record->CasLatency = P.CasLatency;
  Record->Trp = P.Trp;
  Record->Trcd = P.Trcd;
  Record->Tras = P.Tras;
  Record->Twr = P.Twr;
  CopyMem(&Record->Trfc, &P.Trfc, sizeof(P.Trfc));
  Record->Trrd = P.Trrd;
  Record->Trtp = P.Trtp;
  Record->Twtr = P.Twtr;
  Record->Tfaw = P.Tfaw;
  Record->Tcwl = P.Tcwl;
  Record->Trc = P.Trc;
  Record->CommandTiming = P.CommandTiming;
  CopyMem(&Record->RefreshRate, &P.RefreshRate, sizeof(P.RefreshRate));
  Record->DramFrequency = P.DramFrequency;
  Record->MemoryVoltage = P.MemoryVoltage;
}

PlatformSetupData mBrowserCopy;

}  // namespace

EFI_STATUS ApplyXmpProfile(void)
{
  EFI_STATUS Status = GetBrowserRecord(&mBrowserCopy);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The profile comes from the browser's copy (see the callback's note on
  // Value): the handler works on the record as the browser holds it.
  UINT8 Profile = mBrowserCopy.DimmProfile;
  if (Profile >= DIMM_PROFILE_XMP_FIRST && Profile <= DIMM_PROFILE_XMP_LAST) {
    const XmpProfile *Xmp = FindXmpProfile(Profile - DIMM_PROFILE_XMP_FIRST);
    // Without the memory map there are no XMP timings to copy.
    if (Xmp != nullptr) {
      CopyXmpProfile(&mBrowserCopy, Xmp);
    }
  } else if (Profile == DIMM_PROFILE_AUTO) {
    mBrowserCopy.DramFrequency = DRAM_FREQUENCY_AUTO;
  }
  SetBrowserRecord(&mBrowserCopy);
  return EFI_SUCCESS;
}

void ApplyPowerTechnologyPreset(UINT8 NewValue)
{
  if (EFI_ERROR(GetBrowserRecord(&mBrowserCopy))) {
    return;
  }
  UINT8 Old = mBrowserCopy.PowerTechnology;
  if (Old == POWER_TECHNOLOGY_CUSTOM && NewValue == POWER_TECHNOLOGY_CUSTOM) {
    return;
  }
  UINT8 Fields[POWER_TECHNOLOGY_FIELD_COUNT];
  if (Old == POWER_TECHNOLOGY_CUSTOM) {
    // Leaving Custom: keep the user's values for a later return to it.
    GetPowerTechnologyFields(&mBrowserCopy, Fields);
    gRT->SetVariable((CHAR16 *)PWR_MGT_CUST_CONFIG_VARIABLE_NAME, &gPlatformSetupVariableGuid,
                     SETUP_VARIABLE_ATTRIBUTES, sizeof(Fields), Fields);
  }
  if (NewValue == POWER_TECHNOLOGY_DISABLED) {
    ZeroMem(Fields, sizeof(Fields));
  } else if (NewValue == POWER_TECHNOLOGY_ENERGY_EFFICIENT) {
    CopyMem(Fields, gEnergyEfficientPreset, sizeof(Fields));
  } else {
    UINTN Size = sizeof(Fields);
    EFI_STATUS Status = gRT->GetVariable((CHAR16 *)PWR_MGT_CUST_CONFIG_VARIABLE_NAME, &gPlatformSetupVariableGuid,
                                         nullptr, &Size, Fields);
    if (EFI_ERROR(Status) || Size != sizeof(Fields)) {
      CopyMem(Fields, gEnergyEfficientPreset, sizeof(Fields));
    }
  }
  SetPowerTechnologyFields(&mBrowserCopy, Fields);
  SetBrowserRecord(&mBrowserCopy);
}
