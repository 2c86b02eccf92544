// Reading one section of a firmware file from the firmware volumes.
#include "SupportLibInternal.h"

#include <Guid/AcpiTableStorage.h>

using namespace SupportLibInternal;

// A free-form section names itself with a GUID in its first data bytes.
static constexpr UINTN SIGNATURE_GUID_SIZE = sizeof(EFI_GUID);

static bool BeginsWithDsdt(const VOID *Data, UINTN Size)
{
  return Size >= 4 && CompareBytes(Data, "DSDT", 4) == 0;
}

EFI_STATUS EFIAPI ReadFvSection(const EFI_GUID *NameGuid, const EFI_GUID *Signature, VOID **Buffer, UINTN *Size)
{
  if (NameGuid == NULL || Buffer == NULL || Size == NULL || LibInSmm || LibBootServices == NULL) {
    return EFI_NOT_FOUND;
  }
  const EFI_SECTION_TYPE SectionType = Signature != NULL ? EFI_SECTION_FREEFORM_SUBTYPE_GUID : EFI_SECTION_RAW;
  const bool AcpiStorage = CompareBytes(NameGuid, &gEfiAcpiTableStorageGuid, sizeof(EFI_GUID)) == 0;

  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = NULL;
  EFI_STATUS Status =
      LibBootServices->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, NULL, &HandleCount, &Handles);
  if (EFI_ERROR(Status)) {
    return EFI_NOT_FOUND;
  }

  for (UINTN HandleIndex = 0; HandleIndex < HandleCount; HandleIndex++) {
    VOID *Interface = NULL;
    if (EFI_ERROR(LibBootServices->HandleProtocol(Handles[HandleIndex], &gEfiFirmwareVolume2ProtocolGuid,
                                                  &Interface))) {
      continue;
    }
    auto *Fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(Interface);

    for (UINTN Instance = 0;; Instance++) {
      VOID *Data = NULL;
      UINTN DataSize = 0;
      UINT32 AuthenticationStatus;
      Status = Fv->ReadSection(Fv, NameGuid, SectionType, Instance, &Data, &DataSize, &AuthenticationStatus);
      if (EFI_ERROR(Status) && Signature == NULL) {
        Data = NULL;
        DataSize = 0;
        Status = Fv->ReadSection(Fv, NameGuid, EFI_SECTION_PE32, Instance, &Data, &DataSize, &AuthenticationStatus);
      }
      if (EFI_ERROR(Status)) {
        break;
      }

      if (AcpiStorage && !BeginsWithDsdt(Data, DataSize)) {
        FreePool(Data);
        continue;
      }
      if (Signature == NULL) {
        *Buffer = Data;
        *Size = DataSize;
        FreePool(Handles);
        return EFI_SUCCESS;
      }
      // A section too short to hold the naming GUID cannot match; checking
      // its length first keeps the compare inside the section and the size
      // of what is returned from wrapping.
      if (DataSize >= SIGNATURE_GUID_SIZE && CompareBytes(Data, Signature, SIGNATURE_GUID_SIZE) == 0) {
        *Buffer = static_cast<UINT8 *>(Data) + SIGNATURE_GUID_SIZE;
        *Size = DataSize - SIGNATURE_GUID_SIZE;
        FreePool(Handles);
        return EFI_SUCCESS;
      }
      FreePool(Data);
    }
  }

  FreePool(Handles);
  return EFI_NOT_FOUND;
}
