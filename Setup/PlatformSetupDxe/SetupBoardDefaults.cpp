// Board defaults of the load-defaults callbacks, the Power Technology
// fields and their preset, and the processor check that keeps the board
// defaults out.
#include "PlatformSetupDxe.h"

#include <Library/BaseLib.h>
#include <Library/IoLib.h>

namespace {

// The Power Technology fields in the order of the preset and of the
// stored custom values.
constexpr UINT16 PowerTechnologyOffsets[POWER_TECHNOLOGY_FIELD_COUNT] = {
    OFFSET_OF(PlatformSetupData, EnhancedPStates),    OFFSET_OF(PlatformSetupData, TurboMode),
    OFFSET_OF(PlatformSetupData, PStateCoordination), OFFSET_OF(PlatformSetupData, BootPerformanceMode),
    OFFSET_OF(PlatformSetupData, PackageCState),      OFFSET_OF(PlatformSetupData, C3State),
    OFFSET_OF(PlatformSetupData, C6State),            OFFSET_OF(PlatformSetupData, AcpiTStates),
};

constexpr UINT32 MSR_CPU_BUS_NUMBER = 0x300;
constexpr UINT32 CPUID_VERSION_INFO = 0x01;
// Processor signatures (family, model, stepping without the stepping) whose
// configuration byte sits in device 0 of the uncore bus.
constexpr UINT32 SIGNATURE_A = 0x406F;
constexpr UINT32 SIGNATURE_B = 0x5066;
constexpr UINT16 CONFIG_BYTE_DEVICE0 = 0xFC;
constexpr UINT8 CONFIG_DEVICE_16 = 16;
constexpr UINT8 CONFIG_FUNCTION_5 = 5;
constexpr UINT16 CONFIG_BYTE_DEVICE16 = 0xB0;
constexpr UINT8 CONFIG_VALUE_NO_BOARD_DEFAULTS = 4;

}  // namespace

// Entries pair by position with PowerTechnologyOffsets, so reordering either list alone assigns
// values to the wrong fields. For example, the 3 at index 4 goes to PackageCState and the 1 at
// index 6 to C6State.
const UINT8 gEnergyEfficientPreset[POWER_TECHNOLOGY_FIELD_COUNT] = {1, 1, 0, 0, 3, 0, 1, 1};

// Gathers the scattered fields by byte offset, taking one byte for each.
// ApplyPowerTechnologyPreset stores the resulting array as a variable, so changing the table's
// order would also change the meaning of values already saved.
void GetPowerTechnologyFields(const PlatformSetupData *Record, UINT8 Fields[POWER_TECHNOLOGY_FIELD_COUNT])
{
  for (UINTN Index = 0; Index < POWER_TECHNOLOGY_FIELD_COUNT; Index++) {
    Fields[Index] = ((const UINT8 *)Record)[PowerTechnologyOffsets[Index]];
  }
}

// Inverse of GetPowerTechnologyFields through the same offset table; bytes of the record outside
// the table stay as they were.
void SetPowerTechnologyFields(PlatformSetupData *Record, const UINT8 Fields[POWER_TECHNOLOGY_FIELD_COUNT])
{
  for (UINTN Index = 0; Index < POWER_TECHNOLOGY_FIELD_COUNT; Index++) {
    ((UINT8 *)Record)[PowerTechnologyOffsets[Index]] = Fields[Index];
  }
}

// Copies defaults from the board description into the record. Without that description, or for a
// key with no case such as 0x2002, it returns FALSE with both the record and *Value untouched.
BOOLEAN ApplyBoardDefault(EFI_QUESTION_ID QuestionKey, PlatformSetupData *Record, UINT8 *Value)
{
  const PlatformTypeProtocol *Board = mPlatformType;
  if (Board == nullptr) {
    return FALSE;
  }
  UINT8 First;
  switch (QuestionKey) {
    // This key sets two fields, but only PciePortConfig1 is reported through Value; a caller
    // needing the second must read it from the record.
    case 0x2001:
      Record->PciePortConfig1 = Board->PciePortConfig1Default;
      Record->PciePortConfig2 = Board->PciePortConfig2Default;
      First = Record->PciePortConfig1;
      break;
    case 0x2003:
      First = Record->SubtractiveDecodeSupport = Board->SubtractiveDecodeDefault;
      break;
    case 0x2004:
      First = Record->GbeRootPort = Board->GbeRootPortDefault;
      break;
    case 0x2005:
      First = Record->GbeRegionValid = Board->GbeRegionValidDefault;
      break;
    case 0x2006:
      First = Record->PchLanSupported = Board->PchLanSupported;
      break;
    default:
      return FALSE;
  }
  if (Value != nullptr) {
    *Value = First;
  }
  return TRUE;
}

BOOLEAN CheckCpuConfigValue(void)
{
  // The bus number is bits 15:8 of the register: a low word of 0x7F00 gives bus 0x7F.
  UINT8 Bus = (UINT8)((AsmReadMsr64(MSR_CPU_BUS_NUMBER) >> 8) & 0xFF);
  UINT32 Eax = 0;
  AsmCpuid(CPUID_VERSION_INFO, &Eax, nullptr, nullptr, nullptr);
  // Dropping the low four bits removes the stepping, so 0x406F1 becomes 0x406F and every stepping
  // of a model matches.
  UINT32 Signature = Eax >> 4;
  UINTN Address = (Signature == SIGNATURE_A || Signature == SIGNATURE_B)
                      ? SetupPciAddress(Bus, 0, 0, CONFIG_BYTE_DEVICE0)
                      : SetupPciAddress(Bus, CONFIG_DEVICE_16, CONFIG_FUNCTION_5, CONFIG_BYTE_DEVICE16);
  return MmioRead8(Address) == CONFIG_VALUE_NO_BOARD_DEFAULTS;
}
