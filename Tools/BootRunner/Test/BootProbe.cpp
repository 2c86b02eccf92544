// A stand-in driver for boot-runner tests: counts boots in a non-volatile
// variable, keeps a volatile one, reports a progress code and prints a line
// on COM1.  Built once as a driver that succeeds and once as one whose entry
// point fails.
#include <Library/IoLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/HiiPackageList.h>
#include <Protocol/StatusCode.h>
#include <Uefi/UefiInternalFormRepresentation.h>
#include <Uefi/Uefi.h>

#ifndef BOOT_PROBE_STATUS
#define BOOT_PROBE_STATUS EFI_SUCCESS
#endif

static EFI_GUID mBootProbeGuid = {0x5C0F6E0A, 0x1B7D, 0x4E42, {0x9A, 0x33, 0x6D, 0x0B, 0x8E, 0x21, 0x47, 0x5F}};

static void Com1Print(const CHAR8 *Text)
{
  for (; *Text != '\0'; Text++) {
    // Bounded wait for the transmitter-empty bit of the line status.
    for (UINTN Spin = 0; Spin < 100000 && (IoRead8(0x3F8 + 5) & BIT5) == 0; Spin++) {
    }
    IoWrite8(0x3F8, static_cast<UINT8>(*Text));
  }
}

EFI_STATUS EFIAPI BootProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  UINT32 Count = 0;
  UINTN Size = sizeof(Count);
  CHAR16 CountName[] = u"BootCount";
  gRT->GetVariable(CountName, &mBootProbeGuid, nullptr, &Size, &Count);
  Count++;
  gRT->SetVariable(CountName, &mBootProbeGuid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                   sizeof(Count), &Count);
  UINT8 Scratch = 0x5A;
  CHAR16 ScratchName[] = u"Scratch";
  gRT->SetVariable(ScratchName, &mBootProbeGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(Scratch), &Scratch);

  // An image that carries forms finds their package list on its handle.
  EFI_HII_PACKAGE_LIST_HEADER *Forms = nullptr;
  if (gBS->HandleProtocol(ImageHandle, &gEfiHiiPackageListProtocolGuid, reinterpret_cast<VOID **>(&Forms)) ==
      EFI_SUCCESS) {
    UINT32 Length = Forms->PackageLength;
    CHAR16 FormsName[] = u"PackageListLength";
    gRT->SetVariable(FormsName, &mBootProbeGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(Length), &Length);
  }

  EFI_STATUS_CODE_PROTOCOL *StatusCode = nullptr;
  if (gBS->LocateProtocol(&gEfiStatusCodeRuntimeProtocolGuid, nullptr, reinterpret_cast<VOID **>(&StatusCode)) ==
      EFI_SUCCESS) {
    StatusCode->ReportStatusCode(EFI_PROGRESS_CODE, 0x02010000, 0, nullptr, nullptr);
  }
  Com1Print("boot probe up\n");
  return BOOT_PROBE_STATUS;
}
