// Who answers the processor's hardware accesses (Hw/HwInterface.h).
//
// Two halves: the platform side (ports, memory-mapped registers, legacy
// memory), answered by the simulated machine or by the QEMU backend, and the
// processor side (MSR, CPUID, pause, caches, interrupt flag, TSC), answered by
// the simulated processors.  The host installs one of each before it runs
// driver code; with none installed, reads float high (all ones) and writes
// are dropped, as on a bus where nobody answers.
#pragma once

#include <cstdint>

namespace Machine {

class PlatformBackend {
 public:
  virtual ~PlatformBackend() = default;
  virtual uint32_t IoRead(uint16_t Port, uint8_t Width) = 0;
  virtual void IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) = 0;
  virtual uint64_t MmioRead(uint64_t Address, uint8_t Width) = 0;
  virtual void MmioWrite(uint64_t Address, uint8_t Width, uint64_t Value) = 0;
  virtual void LegacyRead(uint32_t Address, void *Buffer, uint32_t Length) = 0;
  virtual void LegacyWrite(uint32_t Address, const void *Buffer, uint32_t Length) = 0;
};

struct CpuidResult {
  uint32_t Eax, Ebx, Ecx, Edx;
};

class CpuBackend {
 public:
  virtual ~CpuBackend() = default;
  virtual uint64_t ReadMsr(uint32_t Index) = 0;
  virtual void WriteMsr(uint32_t Index, uint64_t Value) = 0;
  virtual CpuidResult Cpuid(uint32_t Leaf, uint32_t SubLeaf) = 0;
  virtual void Pause() = 0;
  virtual void WriteBackInvalidate() = 0;
  virtual void FlushCacheLine(uint64_t Address) = 0;
  [[noreturn]] virtual void DeadLoop() = 0;
  virtual void SetInterruptState(bool Enabled) = 0;
  virtual bool GetInterruptState() = 0;
  virtual uint64_t ReadTsc() = 0;
};

// Installs the backends; nullptr uninstalls.  Returns the previous one.
PlatformBackend *SetPlatformBackend(PlatformBackend *Backend);
CpuBackend *SetCpuBackend(CpuBackend *Backend);
PlatformBackend *GetPlatformBackend();
CpuBackend *GetCpuBackend();

}  // namespace Machine
