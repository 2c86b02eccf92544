// ResetSystem, the monotonic counter, capsules and the virtual address map,
// and the thunks the service tables point at.  Time is in RuntimeTime.cpp.
#include "RuntimeServices.h"

#include <atomic>
#include <cstring>

namespace Dxe {

namespace {

// Connects service tables, whose entries carry no object pointer, to one RuntimeServices object
// through an atomic pointer. Install fills in a table and then publishes the object; the
// forwarding thunks load the pointer on each call and do without an object if none is active. The
// most recent Install wins for all tables. The reset log, the counter and the address map share
// one recursive mutex. The address map has a fixed order: enter runtime, set the map once, then
// convert pointers.
std::atomic<RuntimeServices *> ActiveInstance{nullptr};

// 2026-01-01 00:00:00, time zone unspecified.
constexpr EFI_TIME DefaultWallClock = {2026, 1, 1, 0, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};

EFI_STATUS EFIAPI GetTimeThunk(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities)
{
  // The atomic load protects the pointer, not the lifetime of the object: it must not be destroyed
  // while a call through a table is running.
  RuntimeServices *Services = RuntimeServices::Active();
  return Services == nullptr ? EFI_NOT_READY : Services->GetTime(Time, Capabilities);
}

EFI_STATUS EFIAPI SetTimeThunk(EFI_TIME *Time)
{
  RuntimeServices *Services = RuntimeServices::Active();
  return Services == nullptr ? EFI_NOT_READY : Services->SetTime(Time);
}

EFI_STATUS EFIAPI GetWakeupTimeThunk(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time)
{
  RuntimeServices *Services = RuntimeServices::Active();
  return Services == nullptr ? EFI_NOT_READY : Services->GetWakeupTime(Enabled, Pending, Time);
}

EFI_STATUS EFIAPI SetWakeupTimeThunk(BOOLEAN Enable, EFI_TIME *Time)
{
  RuntimeServices *Services = RuntimeServices::Active();
  return Services == nullptr ? EFI_NOT_READY : Services->SetWakeupTime(Enable, Time);
}

VOID EFIAPI ResetSystemThunk(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData)
{
  RuntimeServices *Services = RuntimeServices::Active();
  // The service has no status to return, so without an active object the call simply comes back to
  // its caller.
  if (Services != nullptr) {
    Services->ResetSystem(ResetType, ResetStatus, DataSize, ResetData);
  }
}

EFI_STATUS EFIAPI GetNextHighMonotonicCountThunk(UINT32 *HighCount)
{
  RuntimeServices *Services = RuntimeServices::Active();
  return Services == nullptr ? EFI_NOT_READY : Services->GetNextHighMonotonicCount(HighCount);
}

EFI_STATUS EFIAPI GetNextMonotonicCountThunk(UINT64 *Count)
{
  RuntimeServices *Services = RuntimeServices::Active();
  return Services == nullptr ? EFI_NOT_READY : Services->GetNextMonotonicCount(Count);
}

EFI_STATUS EFIAPI SetVirtualAddressMapThunk(UINTN MemoryMapSize, UINTN DescriptorSize, UINT32 DescriptorVersion,
                                            EFI_MEMORY_DESCRIPTOR *VirtualMap)
{
  RuntimeServices *Services = RuntimeServices::Active();
  return Services == nullptr
             ? EFI_NOT_READY
             : Services->SetVirtualAddressMap(MemoryMapSize, DescriptorSize, DescriptorVersion, VirtualMap);
}

EFI_STATUS EFIAPI ConvertPointerThunk(UINTN DebugDisposition, VOID **Address)
{
  RuntimeServices *Services = RuntimeServices::Active();
  return Services == nullptr ? EFI_NOT_READY : Services->ConvertPointer(DebugDisposition, Address);
}

// Capsule updates are not part of this platform.
EFI_STATUS EFIAPI UpdateCapsuleThunk(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS)
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI QueryCapsuleCapabilitiesThunk(EFI_CAPSULE_HEADER **, UINTN, UINT64 *, EFI_RESET_TYPE *)
{
  return EFI_UNSUPPORTED;
}

}  // namespace

RuntimeServices::RuntimeServices(Machine::VirtualClock &Clock) : Clock_(Clock)
{
  SetWallClock(DefaultWallClock);
}

RuntimeServices::~RuntimeServices()
{
  // The exchange needs a modifiable expected value, hence the copy of this. The pointer is cleared
  // only if it still names this object: if A is installed and then B, destroying A leaves B
  // active.
  RuntimeServices *Self = this;
  ActiveInstance.compare_exchange_strong(Self, nullptr);
}

RuntimeServices *RuntimeServices::Active()
{
  return ActiveInstance.load(std::memory_order_acquire);
}

void RuntimeServices::Install(EFI_RUNTIME_SERVICES &Rt)
{
  Rt.GetTime = GetTimeThunk;
  Rt.SetTime = SetTimeThunk;
  Rt.GetWakeupTime = GetWakeupTimeThunk;
  Rt.SetWakeupTime = SetWakeupTimeThunk;
  Rt.SetVirtualAddressMap = SetVirtualAddressMapThunk;
  Rt.ConvertPointer = ConvertPointerThunk;
  Rt.GetNextHighMonotonicCount = GetNextHighMonotonicCountThunk;
  Rt.ResetSystem = ResetSystemThunk;
  Rt.UpdateCapsule = UpdateCapsuleThunk;
  Rt.QueryCapsuleCapabilities = QueryCapsuleCapabilitiesThunk;
  // Stored last, with release order to pair with the acquire in Active: a thread that sees the
  // pointer also sees the object's earlier writes.
  ActiveInstance.store(this, std::memory_order_release);
}

void RuntimeServices::Install(EFI_BOOT_SERVICES &Bs)
{
  // This service sits in the boot table, not the runtime one. Either overload of Install makes the
  // object active.
  Bs.GetNextMonotonicCount = GetNextMonotonicCountThunk;
  ActiveInstance.store(this, std::memory_order_release);
}

// --- ResetSystem --------------------------------------------------------

void RuntimeServices::SetResetMode(ResetMode Mode)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  ResetMode_ = Mode;
}

void RuntimeServices::ResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                  const VOID *ResetData)
{
  ResetRecord Record{ResetType, ResetStatus, {}, Clock_.Now()};
  // The caller's buffer is copied, so the record stays valid after the call. A null pointer or
  // zero size gives an empty record instead of an error.
  if (ResetData != nullptr && DataSize != 0) {
    const auto *Bytes = static_cast<const uint8_t *>(ResetData);
    Record.Data.assign(Bytes, Bytes + DataSize);
  }
  bool Throw;
  {
    std::lock_guard<std::recursive_mutex> Guard(Lock_);
    // Logged as a copy, because the original may be moved into the exception below. The record and
    // the pending flag are set in both modes; outside Throw mode the function returns, and callers
    // learn of the reset from ResetPending.
    Resets_.push_back(Record);
    ResetPending_ = true;
    Throw = ResetMode_ == ResetMode::Throw;
  }
  // The lock is released before unwinding starts.
  if (Throw) {
    throw ResetRequested(std::move(Record));
  }
}

bool RuntimeServices::ResetPending() const
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  return ResetPending_;
}

std::optional<ResetRecord> RuntimeServices::LastReset() const
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  if (Resets_.empty()) {
    return std::nullopt;
  }
  // Returned by value, copied while the lock is held, so a later reset cannot change what the
  // caller has.
  return Resets_.back();
}

void RuntimeServices::ClearResetPending()
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  // Only the flag is cleared. The log stays, and LastReset still reports the old reset.
  ResetPending_ = false;
}

// --- Monotonic count ------------------------------------------------------

void RuntimeServices::SetMonotonicHigh(UINT32 High)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  // The low half restarts at zero: with High = 5 the next count handed out is 0x500000000.
  Monotonic_ = static_cast<uint64_t>(High) << 32;
}

EFI_STATUS RuntimeServices::GetNextMonotonicCount(UINT64 *Count)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  if (Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The low half counts up within a boot and carries into the high half.
  *Count = Monotonic_++;
  return EFI_SUCCESS;
}

EFI_STATUS RuntimeServices::GetNextHighMonotonicCount(UINT32 *HighCount)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  if (HighCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Drops the low half and steps the high one: 0x500000007 becomes 0x600000000, so the caller gets
  // 6 and the next full count is 0x600000000. From a high half of 0xFFFFFFFF the sum wraps to
  // zero.
  Monotonic_ = (Monotonic_ & ~0xFFFFFFFFULL) + (1ULL << 32);
  *HighCount = static_cast<UINT32>(Monotonic_ >> 32);
  return EFI_SUCCESS;
}

// --- Virtual address map ------------------------------------------------

void RuntimeServices::SetAtRuntime(bool AtRuntime)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  AtRuntime_ = AtRuntime;
  // Leaving runtime also forgets the map, so a later return to runtime can set a new one.
  if (!AtRuntime) {
    Virtual_ = false;
    VirtualMap_.clear();
  }
}

void RuntimeServices::OnVirtualAddressChange(std::function<void()> Hook)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  VirtualAddressHook_ = std::move(Hook);
}

EFI_STATUS RuntimeServices::SetVirtualAddressMap(UINTN MemoryMapSize, UINTN DescriptorSize,
                                                 UINT32 DescriptorVersion, const EFI_MEMORY_DESCRIPTOR *VirtualMap)
{
  // Copied under the lock but run after its release, so other threads are not held up by the hook.
  // The new map is already in force then, and the hook can call ConvertPointer.
  std::function<void()> Hook;
  {
    std::lock_guard<std::recursive_mutex> Guard(Lock_);
    // Callable once, after ExitBootServices.
    if (!AtRuntime_ || Virtual_) {
      return EFI_UNSUPPORTED;
    }
    // The size test must come before the remainder, since it stops a zero DescriptorSize from
    // dividing. A MemoryMapSize of zero passes and gives an empty map. Failures return before any
    // state changes, so the caller may try again.
    if (VirtualMap == nullptr || DescriptorVersion != EFI_MEMORY_DESCRIPTOR_VERSION ||
        DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR) || MemoryMapSize % DescriptorSize != 0) {
      return EFI_INVALID_PARAMETER;
    }
    const auto *Bytes = reinterpret_cast<const uint8_t *>(VirtualMap);
    std::vector<EFI_MEMORY_DESCRIPTOR> Map;
    // Steps by the caller's DescriptorSize, which may exceed the structure: with a stride of 48
    // the entries start at 0, 48 and 96. The memcpy takes the known part and needs no alignment.
    for (UINTN Offset = 0; Offset < MemoryMapSize; Offset += DescriptorSize) {
      EFI_MEMORY_DESCRIPTOR Descriptor;
      std::memcpy(&Descriptor, Bytes + Offset, sizeof(Descriptor));
      // Only regions marked for runtime are kept, so pointers into other memory later get
      // EFI_NOT_FOUND.
      if ((Descriptor.Attribute & EFI_MEMORY_RUNTIME) != 0) {
        Map.push_back(Descriptor);
      }
    }
    VirtualMap_ = std::move(Map);
    Virtual_ = true;
    Hook = VirtualAddressHook_;
  }
  if (Hook) {
    Hook();
  }
  return EFI_SUCCESS;
}

EFI_STATUS RuntimeServices::ConvertPointer(UINTN DebugDisposition, VOID **Address)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  if (Address == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Tested before Virtual_, so an optional null pointer succeeds even when no map is set.
  if (*Address == nullptr) {
    return (DebugDisposition & EFI_OPTIONAL_PTR) != 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }
  if (!Virtual_) {
    return EFI_UNSUPPORTED;
  }
  uint64_t Physical = reinterpret_cast<uint64_t>(*Address);
  for (const EFI_MEMORY_DESCRIPTOR &Descriptor : VirtualMap_) {
    uint64_t Size = Descriptor.NumberOfPages << EFI_PAGE_SHIFT;
    // Comparing the offset with the size avoids the overflow that PhysicalStart + Size could have.
    // For a two-page region at 0x100000, pointer 0x101234 has offset 0x1234, below 0x2000, and
    // becomes VirtualStart + 0x1234. The first matching region wins.
    if (Physical >= Descriptor.PhysicalStart && Physical - Descriptor.PhysicalStart < Size) {
      *Address = reinterpret_cast<VOID *>(Physical - Descriptor.PhysicalStart + Descriptor.VirtualStart);
      return EFI_SUCCESS;
    }
  }
  // The caller's pointer is left unchanged when no region holds it.
  return EFI_NOT_FOUND;
}

}  // namespace Dxe
