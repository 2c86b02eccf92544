// Default images of the platform setup record and its validator.  The data
// behind them is generated from the setup record tables; driver code links
// it freestanding through the FwSetupRecord library.
#pragma once

#include <PlatformSetupData.h>

// The whole record with every standard (store 0) or manufacturing (store 1)
// default applied; bytes without a default in the store hold the value they
// have after the first boot.
extern const UINT8 gSetupStandardDefaults[PLATFORM_SETUP_DATA_SIZE];
extern const UINT8 gSetupManufacturingDefaults[PLATFORM_SETUP_DATA_SIZE];

// The reference-code defaults image the setup driver copies to record offset
// RC_DEFAULTS_IMAGE_OFFSET when it creates the record; the rest starts zero.
extern const UINT8 gRcDefaultsImage[RC_DEFAULTS_IMAGE_SIZE];

enum SETUP_FIELD_KIND : UINT8 {
  SetupFieldOneOf,    // value must be one of the field's options
  SetupFieldNumeric,  // value must lie in Minimum..Maximum
  SetupFieldCheckbox  // 0 or 1
};

// One question field of the record (Count consecutive elements of Width
// bytes from Offset).  Bytes without a question have no entry.
typedef struct {
  UINT16 Offset;
  UINT16 Count;
  UINT8 Width;
  SETUP_FIELD_KIND Kind;
  UINT16 FirstValue;  // one-of/checkbox: first of ValueCount entries of gSetupOptionValues
  UINT16 ValueCount;
  UINT64 Minimum;     // numeric bounds
  UINT64 Maximum;
} SETUP_FIELD_CHECK;

extern const SETUP_FIELD_CHECK gSetupFieldChecks[];
extern const UINTN gSetupFieldCheckCount;
extern const UINT32 gSetupOptionValues[];

// Checks every question field of Record against its options or bounds (a
// numeric's step only paces the browser's increments and is not checked).
// Bytes without a question may hold anything.
// Returns TRUE when all hold.  Otherwise returns FALSE and, when BadOffset
// is not NULL, stores the record offset of the first element (lowest offset)
// whose value is not allowed.  A NULL Record is reported at offset 0.
BOOLEAN SetupRecordValidate(const PlatformSetupData *Record, UINT32 *BadOffset);
