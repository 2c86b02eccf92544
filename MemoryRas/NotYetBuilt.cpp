// Slots and start-up steps of mechanisms this build does not carry yet
// (address translation, device tagging, rank sparing, patrol scrub, the
// saved memory configuration).  The slots refuse with EFI_UNSUPPORTED, and
// an event slot reports the event as not taken, so a caller moves on to
// its next action.
#include "MemoryRasSmm.h"

EFI_STATUS EFIAPI RestorePatrolScrub(UINT8 Node)
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SaveAndStopPatrolScrub(UINT8 Node)
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SystemAddressToDimm(UINT64 Address, UINT8 *Socket, UINT8 *Mc, UINT8 *Channel, UINT8 *Dimm,
                                      UINT8 *Rank, UINT32 *Row, UINT32 *Column, UINT8 *Bank, UINT8 *BankGroup,
                                      UINT8 *Extra)
{
  // Every output is written on every call; all ones means "not decoded".
  UINT8 *Bytes[] = {Socket, Mc, Channel, Dimm, Rank, Bank, BankGroup, Extra};
  for (UINT8 *Out : Bytes) {
    if (Out != NULL) {
      *Out = 0xFF;
    }
  }
  if (Row != NULL) {
    *Row = 0xFFFFFFFFu;
  }
  if (Column != NULL) {
    *Column = 0xFFFFFFFFu;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI DimmToSystemAddress(UINT8 Socket, UINT8 Mc, UINT8 Channel, UINT8 Dimm, UINT8 Rank, UINT32 Row,
                                      UINT32 Column, UINT8 Bank, UINT8 BankGroup, UINT8 Extra, UINT64 *Address)
{
  if (Address != NULL) {
    *Address = ~0ULL;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI InitRankStates(VOID)
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SparingEvent(UINT8 Node, UINT32 EventType, UINT8 *Handled)
{
  if (Handled != NULL) {
    *Handled = 0;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI InitDeviceTagEligibility(VOID)
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI DeviceTagEvent(UINT8 Node, UINT32 EventType, UINT8 *Handled)
{
  if (Handled != NULL) {
    *Handled = 0;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS RegisterS3EntryHandler(VOID)
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS RegisterPatrolScrubHandler(VOID)
{
  return EFI_UNSUPPORTED;
}
