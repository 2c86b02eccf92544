// The read, write and read-modify-write forms every register-access
// library offers for each width (IoLib, PciCf8Lib, PciExpressLib):
//   <Prefix>Read<W>, Write, Or, And, AndThenOr, and the BitField forms of
//   each on bits StartBit..EndBit (values right-aligned).
#pragma once
#include <Uefi/UefiBaseType.h>

#define REGISTER_FORMS_DECLARE(Prefix, W)                                                                      \
  UINT##W EFIAPI Prefix##Read##W(UINTN Address);                                                             \
  UINT##W EFIAPI Prefix##Write##W(UINTN Address, UINT##W Value);                                             \
  UINT##W EFIAPI Prefix##Or##W(UINTN Address, UINT##W OrData);                                               \
  UINT##W EFIAPI Prefix##And##W(UINTN Address, UINT##W AndData);                                             \
  UINT##W EFIAPI Prefix##AndThenOr##W(UINTN Address, UINT##W AndData, UINT##W OrData);                       \
  UINT##W EFIAPI Prefix##BitFieldRead##W(UINTN Address, UINTN StartBit, UINTN EndBit);                       \
  UINT##W EFIAPI Prefix##BitFieldWrite##W(UINTN Address, UINTN StartBit, UINTN EndBit, UINT##W Value);       \
  UINT##W EFIAPI Prefix##BitFieldOr##W(UINTN Address, UINTN StartBit, UINTN EndBit, UINT##W OrData);         \
  UINT##W EFIAPI Prefix##BitFieldAnd##W(UINTN Address, UINTN StartBit, UINTN EndBit, UINT##W AndData);       \
  UINT##W EFIAPI Prefix##BitFieldAndThenOr##W(UINTN Address, UINTN StartBit, UINTN EndBit, UINT##W AndData,  \
                                              UINT##W OrData);
