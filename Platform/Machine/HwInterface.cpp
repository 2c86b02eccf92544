// The host end of Hw/HwInterface.h: forwards each access to the installed
// backend.  These symbols are exported by the executable so that driver
// images loaded into the process reach the same machine.
#include <Hw/HwInterface.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "HwBackend.h"

namespace Machine {

namespace {
// Neither pointer owns its backend: whoever installs one must keep it alive until it is
// uninstalled and calls already inside it have returned.
std::atomic<PlatformBackend *> gPlatform{nullptr};
std::atomic<CpuBackend *> gCpu{nullptr};
}  // namespace

// The swap is one atomic step, so the returned pointer is exactly the backend displaced and can be
// put back later.
PlatformBackend *SetPlatformBackend(PlatformBackend *Backend) { return gPlatform.exchange(Backend); }
CpuBackend *SetCpuBackend(CpuBackend *Backend) { return gCpu.exchange(Backend); }
PlatformBackend *GetPlatformBackend() { return gPlatform.load(); }
CpuBackend *GetCpuBackend() { return gCpu.load(); }

}  // namespace Machine

using Machine::gCpu;
using Machine::gPlatform;

namespace {
// Width 2 gives FFFFh. Width 8 is handled apart because shifting a 64-bit value by 64 is
// undefined.
uint64_t AllOnes(uint8_t Width) { return Width >= 8 ? ~0ULL : ((1ULL << (Width * 8)) - 1); }
}  // namespace

extern "C" {

// C linkage keeps the symbol name unmangled, and default visibility exports it even if the build
// hides symbols by default.
__attribute__((visibility("default"))) UINT32 HwIoRead(UINT16 Port, UINT8 Width)
{
  // Loaded once, so the null test and the call use the same backend even if another thread swaps
  // it in between.
  auto *B = gPlatform.load();
  return B ? B->IoRead(Port, Width) : static_cast<UINT32>(AllOnes(Width));
}

__attribute__((visibility("default"))) void HwIoWrite(UINT16 Port, UINT8 Width, UINT32 Value)
{
  if (auto *B = gPlatform.load()) {
    B->IoWrite(Port, Width, Value);
  }
}

__attribute__((visibility("default"))) UINT64 HwMmioRead(UINT64 Address, UINT8 Width)
{
  auto *B = gPlatform.load();
  return B ? B->MmioRead(Address, Width) : AllOnes(Width);
}

__attribute__((visibility("default"))) void HwMmioWrite(UINT64 Address, UINT8 Width, UINT64 Value)
{
  if (auto *B = gPlatform.load()) {
    B->MmioWrite(Address, Width, Value);
  }
}

__attribute__((visibility("default"))) void HwLegacyMemRead(UINT32 Address, void *Buffer, UINT32 Length)
{
  if (auto *B = gPlatform.load()) {
    B->LegacyRead(Address, Buffer, Length);
  } else {
    // Fills the whole buffer, so the caller never sees stale contents.
    memset(Buffer, 0xFF, Length);
  }
}

__attribute__((visibility("default"))) void HwLegacyMemWrite(UINT32 Address, const void *Buffer, UINT32 Length)
{
  if (auto *B = gPlatform.load()) {
    B->LegacyWrite(Address, Buffer, Length);
  }
}

__attribute__((visibility("default"))) UINT64 HwReadMsr(UINT32 Index)
{
  auto *B = gCpu.load();
  // The processor side falls back to 0, unlike the port and memory reads above, which fall back to
  // all ones.
  return B ? B->ReadMsr(Index) : 0;
}

__attribute__((visibility("default"))) void HwWriteMsr(UINT32 Index, UINT64 Value)
{
  if (auto *B = gCpu.load()) {
    B->WriteMsr(Index, Value);
  }
}

__attribute__((visibility("default"))) void HwCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx,
                                                    UINT32 *Ecx, UINT32 *Edx)
{
  // Zeros stand as the answer when no processor is installed.
  Machine::CpuidResult R{0, 0, 0, 0};
  if (auto *B = gCpu.load()) {
    R = B->Cpuid(Leaf, SubLeaf);
  }
  // A caller may pass null for registers it does not need.
  if (Eax) *Eax = R.Eax;
  if (Ebx) *Ebx = R.Ebx;
  if (Ecx) *Ecx = R.Ecx;
  if (Edx) *Edx = R.Edx;
}

__attribute__((visibility("default"))) void HwCpuPause(void)
{
  if (auto *B = gCpu.load()) {
    B->Pause();
  }
}

__attribute__((visibility("default"))) void HwWriteBackInvalidate(void)
{
  if (auto *B = gCpu.load()) {
    B->WriteBackInvalidate();
  }
}

__attribute__((visibility("default"))) void HwFlushCacheLine(UINT64 Address)
{
  if (auto *B = gCpu.load()) {
    B->FlushCacheLine(Address);
  }
}

__attribute__((visibility("default"))) void HwDeadLoop(void)
{
  if (auto *B = gCpu.load()) {
    // DeadLoop does not return, so the lines below run only when no processor backend is
    // installed.
    B->DeadLoop();
  }
  fprintf(stderr, "processor stopped (CpuDeadLoop) with no simulated processor to park it\n");
  abort();
}

__attribute__((visibility("default"))) void HwSetInterruptState(BOOLEAN Enabled)
{
  if (auto *B = gCpu.load()) {
    B->SetInterruptState(Enabled != 0);
  }
}

__attribute__((visibility("default"))) BOOLEAN HwGetInterruptState(void)
{
  auto *B = gCpu.load();
  // Without a processor interrupts read as disabled, whatever was last passed to
  // HwSetInterruptState.
  return (B && B->GetInterruptState()) ? 1 : 0;
}

__attribute__((visibility("default"))) UINT64 HwReadTsc(void)
{
  auto *B = gCpu.load();
  // The fallback is constant, so code that waits for the counter to advance needs a processor
  // backend installed first.
  return B ? B->ReadTsc() : 0;
}

// Driver assertions end the run with the place that failed.
__attribute__((visibility("default"))) void EFIAPI FwAssertFailed(const CHAR8 *FileName, UINTN LineNumber,
                                                                   const CHAR8 *Description)
{
  // The cast makes the argument match %lu whatever integer type UINTN is.
  fprintf(stderr, "ASSERT %s(%lu): %s\n", FileName, static_cast<unsigned long>(LineNumber), Description);
  abort();
}

}  // extern "C"
