/*
 * Keeps one processor's registers in a sparse map and lets range hooks intercept its accesses.
 * Read and Write count the access and copy the matching hook under Lock_, then call it unlocked
 * before falling back to the stored values; Peek and Poke skip hooks and counters. Hooks are
 * searched front to back, so inserting at the front gives the newest one priority.
 */
#include "MsrFile.h"

namespace Machine {

uint64_t MsrFile::Read(uint32_t Index)
{
  ReadHook Hook;
  {
    std::lock_guard<std::mutex> Guard(Lock_);
    Reads_++;
    Hook = Find(ReadHooks_, Index);
  }
  // Hooks run unlocked: a device model may touch other registers.
  if (Hook) {
    if (std::optional<uint64_t> Value = Hook(Index)) {
      return *Value;
    }
  }
  // Peek locks for itself, so the guard above must be gone by now: the mutex is not recursive.
  return Peek(Index);
}

void MsrFile::Write(uint32_t Index, uint64_t Value)
{
  WriteHook Hook;
  {
    std::lock_guard<std::mutex> Guard(Lock_);
    Writes_++;
    Hook = Find(WriteHooks_, Index);
  }
  if (Hook && Hook(Index, Value)) {
    return;
  }
  std::lock_guard<std::mutex> Guard(Lock_);
  if (IsReadOnly(Index)) {
    return;
  }
  if (Index == MSR_IA32_APIC_BASE) {
    // The BSP flag is set by the reset logic, not by software.
    uint64_t Old = Values_[Index];
    // With 0xFEE00900 stored, writing 0xFEE00C00 leaves 0xFEE00D00.
    Value = (Value & ~APIC_BASE_BSP) | (Old & APIC_BASE_BSP);
  }
  Values_[Index] = Value;
}

uint64_t MsrFile::Peek(uint32_t Index) const
{
  std::lock_guard<std::mutex> Guard(Lock_);
  auto It = Values_.find(Index);
  return It == Values_.end() ? 0 : It->second;
}

void MsrFile::Poke(uint32_t Index, uint64_t Value)
{
  std::lock_guard<std::mutex> Guard(Lock_);
  Values_[Index] = Value;
}

void MsrFile::OnRead(uint32_t First, uint32_t Last, ReadHook Hook)
{
  std::lock_guard<std::mutex> Guard(Lock_);
  ReadHooks_.insert(ReadHooks_.begin(), Range<ReadHook>{First, Last, std::move(Hook)});
}

void MsrFile::OnWrite(uint32_t First, uint32_t Last, WriteHook Hook)
{
  std::lock_guard<std::mutex> Guard(Lock_);
  WriteHooks_.insert(WriteHooks_.begin(), Range<WriteHook>{First, Last, std::move(Hook)});
}

uint64_t MsrFile::ReadCount() const
{
  std::lock_guard<std::mutex> Guard(Lock_);
  return Reads_;
}

uint64_t MsrFile::WriteCount() const
{
  std::lock_guard<std::mutex> Guard(Lock_);
  return Writes_;
}

}  // namespace Machine
