// The firmware vendor's support library: set-once service-table globals,
// configuration tables, progress codes, pools, device paths, variables,
// byte comparison, a growable pointer vector and firmware-volume sections.
//
// One source, two builds: SupportLibDxe for DXE drivers and SupportLibSmm
// (SUPPORT_LIB_SMM=1) for SMM drivers.  Each driver image links its own copy,
// so every image has its own globals.  The print routine and the sorted
// pointer index of the same library have headers of their own, included
// here.
#pragma once
#include <Uefi/Uefi.h>
#include <Pi/PiDxeCis.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/SmmStatusCode.h>
#include <Protocol/StatusCode.h>

#ifndef SUPPORT_LIB_SMM
#define SUPPORT_LIB_SMM 0
#endif

// Status codes of the library's data base (the OEM error range: top two bits
// set).  DbeGetAt reports them together with the nearest record.
#define EFI_DBE_EOF ((EFI_STATUS)0xC000000000000001ULL)
#define EFI_DBE_BOF ((EFI_STATUS)0xC000000000000002ULL)

// Set once per image by InitSupportLib (and InitSmmSupportLib); the two
// protocol pointers and the DXE services table are filled on first use.
// In SMM, LibRuntimeServices is the SMM runtime-services table, or NULL when
// the SMM configuration table has none: callers check it before use.
extern EFI_SYSTEM_TABLE *LibSystemTable;
extern EFI_BOOT_SERVICES *LibBootServices;
extern EFI_RUNTIME_SERVICES *LibRuntimeServices;
extern EFI_HANDLE LibImageHandle;
extern DXE_SERVICES *LibDxeServices;
extern EFI_STATUS_CODE_PROTOCOL *LibStatusCode;
extern EFI_SMM_STATUS_CODE_PROTOCOL *LibSmmStatusCode;
extern UINT8 LibStatusCodeLocked;
extern UINT8 LibInSmm;

// Initialisation.  A second call with another system table changes nothing.
VOID EFIAPI InitSupportLib(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Services and tables.
VOID *EFIAPI FindConfigurationTable(const EFI_GUID *Guid);
EFI_STATUS EFIAPI GetDxeServicesTable(DXE_SERVICES **Table OPTIONAL);
EFI_STATUS EFIAPI LocateStatusCodeProtocol(VOID);
EFI_STATUS EFIAPI ReportProgressCode(EFI_STATUS_CODE_VALUE Value);

// Boot-services pool (EfiBootServicesData); the owner frees with FreePool.
// In SMM they return NULL: boot services are not called from SMM.
VOID *EFIAPI AllocateBsPool(UINTN Size);
VOID *EFIAPI AllocateZeroBsPool(UINTN Size);

// Device paths.  The new paths are boot-services pool the caller frees.
UINTN EFIAPI DevPathSize(const EFI_DEVICE_PATH_PROTOCOL *Path);
EFI_DEVICE_PATH_PROTOCOL *EFIAPI DevPathDuplicate(const EFI_DEVICE_PATH_PROTOCOL *Path);
EFI_DEVICE_PATH_PROTOCOL *EFIAPI DevPathAppendNode(const EFI_DEVICE_PATH_PROTOCOL *Path OPTIONAL,
                                                   const EFI_DEVICE_PATH_PROTOCOL *Node OPTIONAL);

// Reads a variable into *Data (boot-services pool, may be NULL), growing the
// buffer when the variable is larger.  *DataSize is in/out in bytes.
EFI_STATUS EFIAPI GetVariableRealloc(CHAR16 *Name, EFI_GUID *VendorGuid, UINTN *DataSize, VOID **Data);

// 0 when equal, else the difference of the first differing bytes, each
// taken as signed 8-bit, A's minus B's.
INTN EFIAPI CompareBytes(const VOID *A, const VOID *B, UINTN Length);

// A growable array of pointers.  Append: VectorReserve, store the item at
// Items[Count], increment Count.  Capacity may be preset before first use.
struct PointerVector {
  UINTN Capacity;
  UINTN Count;
  VOID **Items;
};
static_assert(sizeof(PointerVector) == 24);

EFI_STATUS EFIAPI VectorReserve(PointerVector *Vector);
EFI_STATUS EFIAPI VectorInsertAt(PointerVector *Vector, VOID *Item, UINTN Index);
EFI_STATUS EFIAPI VectorDeleteAt(PointerVector *Vector, UINTN Index);
VOID EFIAPI VectorClear(PointerVector *Vector, BOOLEAN FreeItems);

// Reads a section of the firmware file NameGuid from the first firmware
// volume that has one: a raw (or else PE32) section, or, with Signature, the
// first free-form section whose data begins with that GUID; *Buffer then
// points 16 bytes into the allocation (free *Buffer - 16).  For the ACPI
// table storage file only a section that begins with "DSDT" is taken.
EFI_STATUS EFIAPI ReadFvSection(const EFI_GUID *NameGuid, const EFI_GUID *Signature OPTIONAL, VOID **Buffer,
                                UINTN *Size);

#if SUPPORT_LIB_SMM
#include <SupportLibSmm.h>
#endif

#include <DbeIndex.h>
#include <StrPrint.h>
