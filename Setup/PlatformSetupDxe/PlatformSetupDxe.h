// The setup driver's private records: the three copies of the setup record,
// the platform facts it reads, and the functions its files share.
#pragma once

#include <Uefi/Uefi.h>
#include <PlatformSetupData.h>
#include <Guid/PlatformInfoHob.h>
#include <Protocol/DevicePath.h>
#include <Protocol/PlatformData.h>
#include <Protocol/PlatformType.h>

#include "SetupHii.h"

// Attributes of a record the driver creates: non-volatile, boot services.
#define SETUP_VARIABLE_ATTRIBUTES (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS)
// The small per-boot variables: boot services only.
#define SETUP_BOOT_VARIABLE_ATTRIBUTES EFI_VARIABLE_BOOTSERVICE_ACCESS

// The boot mode that boots with manufacturing settings.
#define SETUP_BOOT_MODE_MANUFACTURING 0x07

// ---------------------------------------------------------------------------
// Driver-wide state (SetupDriverState.cpp).

// The main copy: read at start-up, fixed up and saved at its end; the buffer
// of RouteConfig, of the load-defaults callbacks and of the save-time check.
extern PlatformSetupData SetupMainCopy;
// Scratch copy for partial updates of the stored record.
extern PlatformSetupData SetupWorkCopy;
// The record as saved at the end of start-up.
extern PlatformSetupData SetupSnapshot;

extern UINT32 mSetupAttributes;          // of TavekSetup, as last read or created
extern UINT32 mBootMode;                 // of the PHIT HOB
extern EFI_HANDLE mSetupImageHandle;
extern PlatformTypeProtocol *mPlatformType;
extern const PlatformInfoHob *mPlatformInfo;
extern PlatformDataProtocol *mPlatformData;
extern EFI_HII_HANDLE mSetupHiiHandle;   // of the registered package list
extern EFI_HANDLE mSetupDriverHandle;    // carries the forms' device path
extern UINT64 mPciExpressBase;           // base of the ECAM window

// Resets every driver-wide value to its load-time state.
void ResetSetupDriverState(void);

// ---------------------------------------------------------------------------
// Platform I/O (SetupPlatformInit.cpp).

// The library constructor of the driver's platform I/O: LPC decode of the
// legacy ports, super-I/O serial routing, UART, ECAM base, ACPI I/O base.
extern "C" EFI_STATUS EFIAPI SetupPlatformInitConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// ECAM address of a configuration register of bus 0..255 in the window.
UINTN SetupPciAddress(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register);

// The platform information record of its HOB, or NULL when the HOB is
// absent or too short to hold the record.
const PlatformInfoHob *FindPlatformInfoHob(void);

// ---------------------------------------------------------------------------
// The stored record (SetupRecordStore.cpp).

// Reads TavekSetup whole into *Record.  A variable of another size than the
// record's is reported as EFI_NOT_FOUND and leaves *Record unchanged.
EFI_STATUS ReadSetupRecord(PlatformSetupData *Record, UINT32 *Attributes);
// Saves *Record as TavekSetup with Attributes (the driver's own attributes
// when Attributes is 0, so that a save never deletes the variable).
EFI_STATUS SaveSetupRecord(const PlatformSetupData *Record, UINT32 Attributes);
// Puts every question field of *Record that lies outside its option set or
// range back to its standard default; returns the number of fields
// repaired.
UINTN RepairSetupRecord(PlatformSetupData *Record);

// ---------------------------------------------------------------------------
// Start-up (SetupDriverEntry.cpp, SetupForms.cpp, SetupBoardFixups.cpp).

EFI_STATUS EFIAPI SetupDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS RegisterSetupForms(EFI_HANDLE ImageHandle);
// The HII part of the registration (forms, configuration access, first-boot
// defaults); FirstBoot says the record was created just now.
EFI_STATUS PublishSetupForms(EFI_HANDLE ImageHandle, BOOLEAN FirstBoot);

// Board lists of the board identifier.
BOOLEAN IsFlashProtectionBoard(UINT8 BoardId);
BOOLEAN IsFourSocketBoard(UINT8 BoardId);
BOOLEAN IsOverclockingBoard(UINT8 BoardId);
// PlatformTypeLevel for a PlatformInfoHob board type.
UINT8 PlatformTypeLevelOf(UINT8 BoardType);
// The board and boot-mode fix-ups of the end of start-up, in *Record.
void ApplyBoardFixups(PlatformSetupData *Record);

// Field-state record: a text field of the record and the variable that
// tells whether it holds a value (kind 0: "66", kind 1: "65").
struct SetupFieldState {
  const CHAR16 *Field;
  UINT32 Kind;
};
EFI_STATUS PublishFieldStateVariable(const SetupFieldState *State);

// Logical processors per core and per package from CPUID leaf 0Bh; FALSE
// when the processor does not report the leaf or reports a zero count.
BOOLEAN GetProcessorTopology(UINT32 *ThreadsPerCore, UINT32 *ThreadsPerPackage);
// Active cores a package can enable: package threads over core threads.
BOOLEAN GetCoresPerPackage(UINT32 *Cores);

// Variable "72" and QelSetupSupportedFeatures (SetupFeatureVariables.cpp).
UINT16 ComputePlatformFeatureWord(void);
void ComputeSetupFeatureSupport(SetupFeatureSupport *Features);
void PublishPlatformFeatureVariable(void);
void PublishSetupFeatureSupport(void);

// ---------------------------------------------------------------------------
// Configuration access (ConfigAccess.cpp, QuestionCallbacks.cpp,
// ConfigHeader.cpp): built where the platform has the HII protocols.

// Question keys of the load-defaults overrides and the callbacks.
#define SETUP_KEY_BOARD_DEFAULT_FIRST 0x2001
#define SETUP_KEY_BOARD_DEFAULT_LAST 0x2006
#define SETUP_KEY_DIMM_PROFILE 0x10B6
#define SETUP_KEY_DIMM_PROFILE_ALT 0x10B7
#define SETUP_KEY_POWER_TECHNOLOGY 0x2800

#define POWER_TECHNOLOGY_DISABLED 0
#define POWER_TECHNOLOGY_ENERGY_EFFICIENT 1
#define POWER_TECHNOLOGY_CUSTOM 2
#define POWER_TECHNOLOGY_FIELD_COUNT 8

#define PWR_MGT_CUST_CONFIG_VARIABLE_NAME u"PwrMgtCustConfig"

// The board defaults and the Power Technology fields need no HII.

// The load-defaults override of QuestionKey applied to *Record; the value
// of the question's own field (the first one) in *Value when not NULL.
// FALSE for a key without an override.
BOOLEAN ApplyBoardDefault(EFI_QUESTION_ID QuestionKey, PlatformSetupData *Record, UINT8 *Value);
// The eight Power Technology fields of *Record, in preset order.
void GetPowerTechnologyFields(const PlatformSetupData *Record, UINT8 Fields[POWER_TECHNOLOGY_FIELD_COUNT]);
void SetPowerTechnologyFields(PlatformSetupData *Record, const UINT8 Fields[POWER_TECHNOLOGY_FIELD_COUNT]);
extern const UINT8 gEnergyEfficientPreset[POWER_TECHNOLOGY_FIELD_COUNT];
// TRUE when the processor's configuration register reads 4: the board
// defaults of the load-defaults callbacks are then left alone.
BOOLEAN CheckCpuConfigValue(void);

#if SETUP_HAVE_HII
extern EFI_HII_CONFIG_ACCESS_PROTOCOL mSetupConfigAccess;
extern EFI_HII_DATABASE_PROTOCOL *mHiiDatabase;
extern EFI_HII_STRING_PROTOCOL *mHiiString;
extern EFI_HII_CONFIG_ROUTING_PROTOCOL *mHiiConfigRouting;

EFI_STATUS EFIAPI SetupExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Request,
                                     EFI_STRING *Progress, EFI_STRING *Results);
EFI_STATUS EFIAPI SetupRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Configuration,
                                   EFI_STRING *Progress);
EFI_STATUS EFIAPI SetupCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                EFI_BROWSER_ACTION_REQUEST *ActionRequest);

EFI_STATUS ApplyXmpProfile(void);
void ApplyPowerTechnologyPreset(UINT8 NewValue);
// Configuration headers (ConfigHeader.cpp).
// A pool string "GUID=...&NAME=...&PATH=..." for Name under Guid and the
// device path of DriverHandle; NULL when the handle has no device path or
// the pool is exhausted.
EFI_STRING BuildConfigHeader(const EFI_GUID *Guid, const CHAR16 *Name, EFI_HANDLE DriverHandle);
// TRUE when String starts with a header naming Guid and Name (GUID and NAME
// compared case-insensitively; PATH is the router's business).
BOOLEAN ConfigHeaderMatches(const CHAR16 *String, const EFI_GUID *Guid, const CHAR16 *Name);
// The first "&OFFSET=" element of String, or NULL.
const CHAR16 *FindOffsetElement(const CHAR16 *String);
#endif

// ---------------------------------------------------------------------------
// Save-time reset check (SetupResetCheck.cpp).

void EFIAPI CheckSetupResetNeeded(UINT8 *Flags);
// Takes the PCD values as start-up left them (the snapshot's options).
void ResetSetupPcdState(void);
