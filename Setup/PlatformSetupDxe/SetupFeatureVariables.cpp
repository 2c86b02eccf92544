// What the processors support, as the forms and later boot phases read it:
// variable "72" (the platform feature word) and QelSetupSupportedFeatures.
#include "PlatformSetupDxe.h"

#include <Guid/PlatformFeatureHob.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Pi/PiHob.h>

namespace {

constexpr UINT32 CPUID_SIGNATURE = 0x00;
constexpr UINT32 CPUID_VERSION_INFO = 0x01;
constexpr UINT32 CPUID_THERMAL_POWER = 0x06;
constexpr UINT32 CPUID_EXTENDED_TOPOLOGY = 0x0B;

constexpr UINT32 CPUID1_EDX_HTT = BIT28;
constexpr UINT32 CPUID1_ECX_VMX = BIT5;
constexpr UINT32 CPUID1_ECX_SMX = BIT6;
constexpr UINT32 CPUID6_EAX_TURBO = BIT1;

constexpr UINT32 MSR_IA32_MISC_ENABLE = 0x1A0;
constexpr UINT64 MISC_ENABLE_TURBO_DISENGAGE = 1ULL << 38;

// Bit 0 of "72": the processor runs more than one logical processor a
// package.
constexpr UINT16 PLATFORM_FEATURE_MULTI_THREAD = BIT0;

UINT32 MaxBasicLeaf(void)
{
  UINT32 Max = 0;
  AsmCpuid(CPUID_SIGNATURE, &Max, nullptr, nullptr, nullptr);
  return Max;
}

}  // namespace

BOOLEAN GetProcessorTopology(UINT32 *ThreadsPerCore, UINT32 *ThreadsPerPackage)
{
  // Leaf 0Bh exists only from the maximum basic leaf up; beyond it a
  // processor answers with the data of its highest leaf.
  if (MaxBasicLeaf() < CPUID_EXTENDED_TOPOLOGY) {
    return FALSE;
  }
  UINT32 Ebx0 = 0, Ebx1 = 0;
  AsmCpuidEx(CPUID_EXTENDED_TOPOLOGY, 0, nullptr, &Ebx0, nullptr, nullptr);
  AsmCpuidEx(CPUID_EXTENDED_TOPOLOGY, 1, nullptr, &Ebx1, nullptr, nullptr);
  *ThreadsPerCore = Ebx0 & 0xFF;
  *ThreadsPerPackage = Ebx1 & 0xFF;
  return *ThreadsPerCore != 0 && *ThreadsPerPackage != 0;
}

BOOLEAN GetCoresPerPackage(UINT32 *Cores)
{
  UINT32 PerCore = 0, PerPackage = 0;
  if (!GetProcessorTopology(&PerCore, &PerPackage)) {
    return FALSE;
  }
  *Cores = PerPackage / PerCore;
  return TRUE;
}

UINT16 ComputePlatformFeatureWord(void)
{
  UINT16 Word = 0;
  VOID *Hob = GetFirstGuidHob(&gPlatformFeatureHobGuid);
  if (Hob != nullptr && GET_GUID_HOB_DATA_SIZE(Hob) >= sizeof(Word)) {
    CopyMem(&Word, GET_GUID_HOB_DATA(Hob), sizeof(Word));
  }
  UINT32 Ebx = 0, Edx = 0;
  AsmCpuid(CPUID_VERSION_INFO, nullptr, &Ebx, nullptr, &Edx);
  UINT32 LogicalPerPackage = (Ebx >> 16) & 0xFF;
  if (!((Edx & CPUID1_EDX_HTT) != 0 && LogicalPerPackage <= 1)) {
    Word |= PLATFORM_FEATURE_MULTI_THREAD;
  }
  return Word;
}

void ComputeSetupFeatureSupport(SetupFeatureSupport *Features)
{
  // Bytes 4 and 5 have no meaning on this platform and stay zero.
  ZeroMem(Features, sizeof(*Features));
  UINT32 Max = MaxBasicLeaf();
  if (Max >= CPUID_EXTENDED_TOPOLOGY) {
    UINT32 ThreadsPerCore = 0;
    AsmCpuidEx(CPUID_EXTENDED_TOPOLOGY, 0, nullptr, &ThreadsPerCore, nullptr, nullptr);
    Features->MultiThreading = (ThreadsPerCore & 0xFF) > 1 ? 1 : 0;
  }
  UINT32 Ecx = 0;
  AsmCpuid(CPUID_VERSION_INFO, nullptr, nullptr, &Ecx, nullptr);
  Features->Vmx = (Ecx & CPUID1_ECX_VMX) != 0 ? 1 : 0;
  Features->Smx = (Ecx & CPUID1_ECX_SMX) != 0 ? 1 : 0;
  UINT32 Eax6 = 0;
  if (Max >= CPUID_THERMAL_POWER) {
    AsmCpuid(CPUID_THERMAL_POWER, &Eax6, nullptr, nullptr, nullptr);
  }
  // A processor whose turbo the firmware disengaged reports it only
  // through the misc-enable MSR.
  BOOLEAN Turbo = (Eax6 & CPUID6_EAX_TURBO) != 0 ||
                  (AsmReadMsr64(MSR_IA32_MISC_ENABLE) & MISC_ENABLE_TURBO_DISENGAGE) != 0;
  Features->Turbo = Turbo ? 1 : 0;
}

void PublishPlatformFeatureVariable(void)
{
  UINT16 Word = ComputePlatformFeatureWord();
  gRT->SetVariable((CHAR16 *)u"72", &gPlatformSetupVariableGuid, SETUP_BOOT_VARIABLE_ATTRIBUTES, sizeof(Word), &Word);
}

void PublishSetupFeatureSupport(void)
{
  SetupFeatureSupport Features;
  ComputeSetupFeatureSupport(&Features);
  gRT->SetVariable((CHAR16 *)SETUP_FEATURE_SUPPORT_VARIABLE_NAME, &gPlatformSetupVariableGuid,
                   SETUP_BOOT_VARIABLE_ATTRIBUTES, sizeof(Features), &Features);
}
