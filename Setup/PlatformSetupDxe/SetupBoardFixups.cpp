// The board-dependent bytes of the setup record: what the board lists, the
// platform information and the boot mode make of them at every boot.
#include "PlatformSetupDxe.h"

#include <Library/BaseMemoryLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

namespace {

constexpr UINT8 FlashProtectionBoards[] = {1, 2, 7, 8, 9, 15, 16, 19, 20, 21};
constexpr UINT8 FourSocketBoards[] = {0x0A, 0x12};
constexpr UINT8 OverclockingBoards[] = {0x13, 0x14, 0x15};

template <UINTN N>
BOOLEAN InList(const UINT8 (&List)[N], UINT8 BoardId)
{
  for (UINTN Index = 0; Index < N; Index++) {
    if (List[Index] == BoardId) {
      return TRUE;
    }
  }
  return FALSE;
}

// The first character that says a text field is empty, besides NUL.
constexpr CHAR16 FIELD_STATE_UNSET_MARK = u'S';

}  // namespace

BOOLEAN IsFlashProtectionBoard(UINT8 BoardId)
{
  return InList(FlashProtectionBoards, BoardId);
}

BOOLEAN IsFourSocketBoard(UINT8 BoardId)
{
  return InList(FourSocketBoards, BoardId);
}

BOOLEAN IsOverclockingBoard(UINT8 BoardId)
{
  return InList(OverclockingBoards, BoardId);
}

UINT8 PlatformTypeLevelOf(UINT8 BoardType)
{
  switch (BoardType) {
    case 0x00:
    case 0x06:
      return 1;
    case 0x01:
    case 0x02:
    case 0x32:
      return 2;
    default:
      return 0;
  }
}

void ApplyBoardFixups(PlatformSetupData *Record)
{
  if (mPlatformInfo != nullptr) {
    Record->PlatformTypeLevel = PlatformTypeLevelOf(mPlatformInfo->BoardType);
  }
  // Without the board description no board is on any list.
  UINT8 BoardId = mPlatformType != nullptr ? mPlatformType->BoardId : 0;
  BOOLEAN HasBoardId = mPlatformType != nullptr;
  Record->FourSocketBoard = HasBoardId && IsFourSocketBoard(BoardId) ? 1 : 0;
  Record->FlashProtectionSupported = HasBoardId && IsFlashProtectionBoard(BoardId) ? 1 : 0;
  if (Record->FlashProtectionSupported == 0) {
    Record->FlashProtection = 0;
  }
  Record->OverclockingAvailable = HasBoardId && IsOverclockingBoard(BoardId) ? 1 : 0;
  if (mBootMode == SETUP_BOOT_MODE_MANUFACTURING) {
    ZeroMem(Record->UnicodeField0, sizeof(Record->UnicodeField0));
    ZeroMem(Record->UnicodeField1, sizeof(Record->UnicodeField1));
  }
}

EFI_STATUS PublishFieldStateVariable(const SetupFieldState *State)
{
  const CHAR16 *Name;
  switch (State->Kind) {
    case 0:
      Name = u"66";
      break;
    case 1:
      Name = u"65";
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  // The record's text fields are packed at even offsets only by luck of the
  // layout; read the first character as bytes.
  CHAR16 First;
  CopyMem(&First, State->Field, sizeof(First));
  UINT8 Value = (First != 0 && First != FIELD_STATE_UNSET_MARK) ? 1 : 0;
  return gRT->SetVariable((CHAR16 *)Name, &gPlatformSetupVariableGuid, SETUP_BOOT_VARIABLE_ATTRIBUTES,
                          sizeof(Value), &Value);
}
