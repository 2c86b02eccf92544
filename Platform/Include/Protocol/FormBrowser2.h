// EFI_FORM_BROWSER2_PROTOCOL: shows forms, and gives the drivers' callbacks
// the browser's edit buffer of a store (BrowserCallback).
#pragma once
#include <Protocol/HiiConfigAccess.h>

#define EFI_FORM_BROWSER2_PROTOCOL_GUID \
  { 0xB9D4C360, 0xBCFB, 0x4F9B, { 0x92, 0x98, 0x53, 0xC1, 0x36, 0x98, 0x22, 0x58 } }
inline EFI_GUID gEfiFormBrowser2ProtocolGuid = EFI_FORM_BROWSER2_PROTOCOL_GUID;

typedef struct _EFI_FORM_BROWSER2_PROTOCOL EFI_FORM_BROWSER2_PROTOCOL;

typedef struct {
  UINTN LeftColumn;
  UINTN RightColumn;
  UINTN TopRow;
  UINTN BottomRow;
} EFI_SCREEN_DESCRIPTOR;

typedef EFI_STATUS(EFIAPI *EFI_SEND_FORM2)(const EFI_FORM_BROWSER2_PROTOCOL *This, EFI_HII_HANDLE *Handle,
                                           UINTN HandleCount, EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                                           const EFI_SCREEN_DESCRIPTOR *ScreenDimensions,
                                           EFI_BROWSER_ACTION_REQUEST *ActionRequest);
// ResultsData is a configuration body without routing header
// ("OFFSET=...&WIDTH=...&VALUE=..."); *ResultsDataSize is in bytes.
// RetrieveData TRUE reads the edit buffer of the store named by
// VariableGuid and VariableName (both NULL: the form set's first store),
// FALSE writes ResultsData into it.
typedef EFI_STATUS(EFIAPI *EFI_BROWSER_CALLBACK2)(const EFI_FORM_BROWSER2_PROTOCOL *This, UINTN *ResultsDataSize,
                                                  EFI_STRING ResultsData, BOOLEAN RetrieveData,
                                                  const EFI_GUID *VariableGuid, const CHAR16 *VariableName);

struct _EFI_FORM_BROWSER2_PROTOCOL {
  EFI_SEND_FORM2 SendForm;
  EFI_BROWSER_CALLBACK2 BrowserCallback;
};
