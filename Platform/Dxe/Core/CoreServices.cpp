// Small services of the core: Stall, the monotonic count, the watchdog
// setting and CRC32.
#include "Core.h"

#include <array>

namespace Dxe {

EFI_STATUS Core::Stall(UINTN Microseconds)
{
  // Time passes on the virtual clock only; timers due meanwhile fire.
  constexpr uint64_t NsPerUs = 1000;
  uint64_t Ns = Microseconds > UINT64_MAX / NsPerUs ? UINT64_MAX - Clock_.Now() : Microseconds * NsPerUs;
  Clock_.Advance(Ns);
  return EFI_SUCCESS;
}

EFI_STATUS Core::GetNextMonotonicCount(UINT64 *Count)
{
  if (Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Count = MonotonicCount_++;
  return EFI_SUCCESS;
}

EFI_STATUS Core::SetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16 *WatchdogData)
{
  Watchdog_.Timeout = Timeout;
  Watchdog_.Code = WatchdogCode;
  Watchdog_.SetAt = Clock_.Now();
  Watchdog_.Count++;
  Watchdog_.Data.clear();
  // The data starts with a string; it is read no further than DataSize.
  if (WatchdogData != nullptr) {
    for (UINTN Index = 0; Index < DataSize / sizeof(CHAR16) && WatchdogData[Index] != 0; Index++) {
      Watchdog_.Data.push_back(WatchdogData[Index]);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS Core::CalculateCrc32(const VOID *Data, UINTN DataSize, UINT32 *Crc32)
{
  if (Data == nullptr || DataSize == 0 || Crc32 == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The reflected IEEE 802.3 polynomial, as the table headers use.
  static const std::array<UINT32, 256> Table = [] {
    std::array<UINT32, 256> T{};
    for (UINT32 Index = 0; Index < 256; Index++) {
      UINT32 Value = Index;
      for (int Bit = 0; Bit < 8; Bit++) {
        Value = (Value & 1) != 0 ? (Value >> 1) ^ 0xEDB88320U : Value >> 1;
      }
      T[Index] = Value;
    }
    return T;
  }();
  const auto *Bytes = static_cast<const UINT8 *>(Data);
  UINT32 Crc = 0xFFFFFFFFU;
  for (UINTN Index = 0; Index < DataSize; Index++) {
    Crc = Table[(Crc ^ Bytes[Index]) & 0xFF] ^ (Crc >> 8);
  }
  *Crc32 = Crc ^ 0xFFFFFFFFU;
  return EFI_SUCCESS;
}

}  // namespace Dxe
