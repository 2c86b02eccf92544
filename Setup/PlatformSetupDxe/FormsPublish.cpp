// Publishing the setup forms: the configuration access on a handle of its
// own, the core-count limits of the forms, the package list in the HII
// database, and the standard defaults routed into a record created on this
// boot.
#include "PlatformSetupDxe.h"

#include <SetupFormsPackage.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>

EFI_HII_DATABASE_PROTOCOL *mHiiDatabase;
EFI_HII_STRING_PROTOCOL *mHiiString;
EFI_HII_CONFIG_ROUTING_PROTOCOL *mHiiConfigRouting;

EFI_HII_CONFIG_ACCESS_PROTOCOL mSetupConfigAccess = {SetupExtractConfig, SetupRouteConfig, SetupCallback};

namespace {

#define SETUP_FORMS_DEVICE_PATH_GUID \
  { 0x396C010D, 0x219A, 0x458A, { 0xBA, 0x7D, 0xA5, 0x4D, 0x09, 0x2B, 0x4B, 0xE5 } }

#pragma pack(push, 1)
struct SetupFormsDevicePathRecord {
  VENDOR_DEVICE_PATH Vendor;
  UINT16 Instance;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(SetupFormsDevicePathRecord) == 26);

SetupFormsDevicePathRecord SetupFormsDevicePath = {
    {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {22, 0}}, SETUP_FORMS_DEVICE_PATH_GUID},
    0,
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {END_DEVICE_PATH_LENGTH, 0}},
};

constexpr EFI_FORM_ID SETUP_MAIN_FORM_ID = 1;
// The two "Active Processor Cores" questions, in this order in the forms.
constexpr EFI_QUESTION_ID QUESTION_ACTIVE_CORES_FIRST = 0x2850;
constexpr EFI_QUESTION_ID QUESTION_ACTIVE_CORES_LAST = 0x2851;
// NUMERIC opcode: the question id after the opcode and statement headers;
// for a one-byte question the flags, minimum and maximum follow the
// question header.
constexpr UINTN NUMERIC_QUESTION_ID_OFFSET = 6;
constexpr UINTN NUMERIC_FLAGS_OFFSET = 13;
constexpr UINTN NUMERIC_MAX_VALUE_OFFSET = 15;
constexpr UINTN NUMERIC_ONE_BYTE_LENGTH = 17;

// "Number of Cores to Enable. 0 means all cores. %d Cores available."
constexpr EFI_STRING_ID STRING_CORES_AVAILABLE = 4504;
constexpr UINTN CORES_AVAILABLE_BUFFER_SIZE = 140;
constexpr CHAR8 SETUP_STRING_LANGUAGE[] = "en-US";

constexpr EFI_DEFAULT_ID DEFAULT_STORE_STANDARD = 0;

// The forms package of a package list, bounded by the list's length.
struct FormsPackage {
  UINT8 *Opcodes;  // first opcode
  UINT8 *End;      // one past the last byte of the package
};

BOOLEAN FindFormsPackage(EFI_HII_PACKAGE_LIST_HEADER *List, FormsPackage *Out)
{
  UINT32 ListLength;
  CopyMem(&ListLength, &List->PackageLength, sizeof(ListLength));
  UINT8 *Cursor = (UINT8 *)List + sizeof(*List);
  UINT8 *ListEnd = (UINT8 *)List + ListLength;
  while (Cursor + sizeof(EFI_HII_PACKAGE_HEADER) <= ListEnd) {
    EFI_HII_PACKAGE_HEADER Header;
    CopyMem(&Header, Cursor, sizeof(Header));
    if (Header.Length < sizeof(Header) || Header.Length > (UINTN)(ListEnd - Cursor) ||
        Header.Type == EFI_HII_PACKAGE_END) {
      return FALSE;
    }
    if (Header.Type == EFI_HII_PACKAGE_FORMS) {
      Out->Opcodes = Cursor + sizeof(Header);
      Out->End = Cursor + Header.Length;
      return TRUE;
    }
    Cursor += Header.Length;
  }
  return FALSE;
}

// The opcode after Op, or NULL at the end of the package or at an opcode
// whose length cannot be right.
UINT8 *NextOpcode(const FormsPackage &Package, UINT8 *Op)
{
  EFI_IFR_OP_HEADER Header;
  CopyMem(&Header, Op, sizeof(Header));
  if (Header.Length < sizeof(Header) || Header.Length > (UINTN)(Package.End - Op)) {
    return nullptr;
  }
  UINT8 *Next = Op + Header.Length;
  return Next + sizeof(EFI_IFR_OP_HEADER) <= Package.End ? Next : nullptr;
}

BOOLEAN HasSetupMainForm(const FormsPackage &Package)
{
  BOOLEAN InSetupFormSet = FALSE;
  for (UINT8 *Op = Package.Opcodes; Op != nullptr; Op = NextOpcode(Package, Op)) {
    EFI_IFR_OP_HEADER Header;
    CopyMem(&Header, Op, sizeof(Header));
    if (Header.OpCode == EFI_IFR_FORM_SET_OP && Header.Length >= sizeof(Header) + sizeof(EFI_GUID)) {
      EFI_GUID Guid;
      CopyMem(&Guid, Op + sizeof(Header), sizeof(Guid));
      InSetupFormSet = CompareGuid(&Guid, &gPlatformSetupVariableGuid);
    } else if (InSetupFormSet && (Header.OpCode == EFI_IFR_FORM_OP || Header.OpCode == EFI_IFR_FORM_MAP_OP) &&
               Header.Length >= sizeof(Header) + sizeof(EFI_FORM_ID)) {
      EFI_FORM_ID FormId;
      CopyMem(&FormId, Op + sizeof(Header), sizeof(FormId));
      if (FormId == SETUP_MAIN_FORM_ID) {
        return TRUE;
      }
    }
  }
  return FALSE;
}

// Sets the upper bound of the active-core questions to the cores a package
// has.  Only one-byte questions are patched: a wider one keeps its bound.
void PatchActiveCoreQuestions(const FormsPackage &Package, UINT32 Cores)
{
  UINT8 Max = Cores > 0xFF ? 0xFF : (UINT8)Cores;
  for (UINT8 *Op = NextOpcode(Package, Package.Opcodes); Op != nullptr; Op = NextOpcode(Package, Op)) {
    EFI_IFR_OP_HEADER Header;
    CopyMem(&Header, Op, sizeof(Header));
    if (Header.OpCode != EFI_IFR_NUMERIC_OP || Header.Length < NUMERIC_ONE_BYTE_LENGTH) {
      continue;
    }
    EFI_QUESTION_ID Id;
    CopyMem(&Id, Op + NUMERIC_QUESTION_ID_OFFSET, sizeof(Id));
    if (Id < QUESTION_ACTIVE_CORES_FIRST || Id > QUESTION_ACTIVE_CORES_LAST) {
      continue;
    }
    if ((Op[NUMERIC_FLAGS_OFFSET] & EFI_IFR_NUMERIC_SIZE) == EFI_IFR_NUMERIC_SIZE_1) {
      Op[NUMERIC_MAX_VALUE_OFFSET] = Max;
    }
    if (Id == QUESTION_ACTIVE_CORES_LAST) {
      return;
    }
  }
}

void UpdateCoresAvailableString(UINT32 Cores)
{
  if (mHiiString == nullptr) {
    return;
  }
  CHAR16 Format[CORES_AVAILABLE_BUFFER_SIZE / sizeof(CHAR16)];
  UINTN Size = sizeof(Format);
  if (EFI_ERROR(mHiiString->GetString(mHiiString, SETUP_STRING_LANGUAGE, mSetupHiiHandle, STRING_CORES_AVAILABLE,
                                      Format, &Size, nullptr))) {
    return;
  }
  CHAR16 Text[CORES_AVAILABLE_BUFFER_SIZE / sizeof(CHAR16)];
  UnicodeSPrint(Text, sizeof(Text), Format, Cores);
  mHiiString->SetString(mHiiString, mSetupHiiHandle, STRING_CORES_AVAILABLE, SETUP_STRING_LANGUAGE, Text, nullptr);
}

// The standard defaults of every question of the record, through the
// configuration routing (which reaches SetupRouteConfig).
EFI_STATUS RouteStandardDefaults(const CHAR16 *Header)
{
  if (mHiiConfigRouting == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_STRING Progress = nullptr;
  EFI_STRING Results = nullptr;
  EFI_STATUS Status = mHiiConfigRouting->ExtractConfig(mHiiConfigRouting, (EFI_STRING)Header, &Progress, &Results);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT16 DefaultId = DEFAULT_STORE_STANDARD;
  EFI_STRING Defaults = nullptr;
  Status = mHiiConfigRouting->GetAltConfig(mHiiConfigRouting, Results, &gPlatformSetupVariableGuid,
                                           (EFI_STRING)PLATFORM_SETUP_VARIABLE_NAME,
                                           (EFI_DEVICE_PATH_PROTOCOL *)&SetupFormsDevicePath, &DefaultId, &Defaults);
  FreePool(Results);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = mHiiConfigRouting->RouteConfig(mHiiConfigRouting, Defaults, &Progress);
  FreePool(Defaults);
  return Status;
}

// The image's package list.  The image loader gives an image with an HII
// resource its package list on the image handle; an image loaded without
// one (a host loader has no resource section) carries the same list linked
// in, and hands itself a writable copy the way the loader would.
EFI_HII_PACKAGE_LIST_HEADER *OpenImagePackageList(EFI_HANDLE ImageHandle)
{
  VOID *List = nullptr;
  if (!EFI_ERROR(gBS->OpenProtocol(ImageHandle, &gEfiHiiPackageListProtocolGuid, &List, ImageHandle, nullptr,
                                   EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return (EFI_HII_PACKAGE_LIST_HEADER *)List;
  }
  VOID *Copy = AllocateCopyPool(gSetupFormsPackageListSize, gSetupFormsPackageList);
  if (Copy == nullptr) {
    return nullptr;
  }
  EFI_HANDLE Handle = ImageHandle;
  if (EFI_ERROR(gBS->InstallProtocolInterface(&Handle, &gEfiHiiPackageListProtocolGuid, EFI_NATIVE_INTERFACE, Copy))) {
    FreePool(Copy);
    return nullptr;
  }
  return (EFI_HII_PACKAGE_LIST_HEADER *)Copy;
}

}  // namespace

EFI_STATUS PublishSetupForms(EFI_HANDLE ImageHandle, BOOLEAN FirstBoot)
{
  EFI_HII_PACKAGE_LIST_HEADER *List = OpenImagePackageList(ImageHandle);
  if (List == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (mHiiDatabase == nullptr) {
    return EFI_NOT_FOUND;
  }

  FormsPackage Package;
  BOOLEAN HaveForms = FindFormsPackage(List, &Package);
  if (HaveForms && HasSetupMainForm(Package)) {
    SetupFormsDevicePath.Instance++;
    VOID *Path = AllocateCopyPool(sizeof(SetupFormsDevicePath), &SetupFormsDevicePath);
    mSetupDriverHandle = nullptr;
    if (Path != nullptr) {
      gBS->InstallProtocolInterface(&mSetupDriverHandle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, Path);
      gBS->InstallProtocolInterface(&mSetupDriverHandle, &gEfiHiiConfigAccessProtocolGuid, EFI_NATIVE_INTERFACE,
                                    &mSetupConfigAccess);
    }
  }

  // A processor that does not report its topology keeps the forms' own
  // bound and leaves the text unformatted.
  UINT32 Cores = 0;
  BOOLEAN HaveCores = GetCoresPerPackage(&Cores);
  if (HaveForms && HaveCores) {
    PatchActiveCoreQuestions(Package, Cores);
  }

  EFI_STATUS Status = mHiiDatabase->NewPackageList(mHiiDatabase, List, mSetupDriverHandle, &mSetupHiiHandle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (HaveCores) {
    UpdateCoresAvailableString(Cores);
  }

  if (FirstBoot && mSetupDriverHandle != nullptr) {
    EFI_STRING Header = BuildConfigHeader(&gPlatformSetupVariableGuid, PLATFORM_SETUP_VARIABLE_NAME, mSetupDriverHandle);
    if (Header != nullptr) {
      EFI_STATUS Routed = RouteStandardDefaults(Header);
      if (EFI_ERROR(Routed)) {
        DEBUG((DEBUG_WARN, "TavekSetup: standard defaults not routed (%r)\n", Routed));
      }
      FreePool(Header);
    }
    // Whatever the routing stored is what start-up goes on from; when it
    // stored nothing the main copy still holds the image just created.
    ReadSetupRecord(&SetupMainCopy, nullptr);
  }
  return Status;
}
