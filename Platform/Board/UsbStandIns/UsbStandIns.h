// Stand-ins for the firmware vendor's parts the legacy USB SMM driver
// works with: the DXE USB driver (which lays out and fills UsbGlobalData,
// its unit pool, rings and controller records, and publishes them through
// UsbSupportProtocol), the 8042 port-trap control, the keyboard and mouse
// sinks, and the hand-off notification.
//
// Each stand-in installs one protocol and records what the driver asked of
// it.  Only one instance of each kind is live at a time (their routines
// have no This argument or find the instance through it).
#pragma once

#include <Pi/PiSmmCis.h>
#include <Protocol/HandOffNotify.h>
#include <Protocol/KbcSinks.h>
#include <Protocol/KbcTrapControl.h>
#include <Protocol/UsbSupport.h>
#include <Uefi/Uefi.h>
#include <Usb/LegacyUsbRecords.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Board {

struct UsbControllerDesc {
  uint8_t Type = USB_HC_XHCI;
  uint16_t PciLocation = 0;  // bus << 8 | device << 3 | function
  uint8_t PortCount = 4;
  uint32_t Flags = 0;        // HC_FLAG_*, as the DXE driver leaves them
};

struct UsbStandInOptions {
  std::vector<UsbControllerDesc> Controllers;
  std::vector<SkipListEntry> SkipList;  // the end marker is added
  uint32_t NewDeviceQueueSize = 16;
  uint16_t TransferTimeout = 1000;      // ms
  uint32_t Flags = 0;                   // USB_GLOBAL_*
  uint8_t UseBuiltInSinks = 0;
  uint8_t StopXhciAtHandOff = 0;
  uint8_t StopEhciAtHandOff = 0;
  uint8_t StopOhciAtHandOff = 0;
};

// The DXE USB driver: one allocation of pages below 4 GB that holds
// UsbGlobalData, the 1,024-unit pool and its bitmap (8 blocks), the
// new-device ring, the controller list and records with their device paths
// and the skip table.  That allocation is the range GetReservedMemoryRange
// reports.
class UsbSupportStandIn {
 public:
  static constexpr uint32_t PoolUnits = 1024;
  static constexpr uint32_t PoolBlocks = 8;
  static constexpr size_t ScratchBytes = 0x1000;

  UsbSupportStandIn(EFI_BOOT_SERVICES *BootServices, const UsbStandInOptions &Options = {});
  ~UsbSupportStandIn();
  UsbSupportStandIn(const UsbSupportStandIn &) = delete;
  UsbSupportStandIn &operator=(const UsbSupportStandIn &) = delete;

  // Installs UsbSupportProtocol on a new handle of the DXE database.
  EFI_STATUS Install();

  UsbSupportProtocol *Protocol() { return &Protocol_; }
  UsbGlobalData *Data() { return Data_; }
  HcRecord *Controller(size_t Index) { return Records_.at(Index); }
  uint64_t Base() const { return Base_; }
  uint64_t Size() const { return Pages_ * EFI_PAGE_SIZE; }
  // A free block of the reserved range (after everything laid out), for
  // tests that need outside memory of their own.
  uint8_t *Scratch() { return Scratch_; }

 private:
  static EFI_STATUS EFIAPI GetReservedMemoryRange(UINT64 *Base, UINT64 *Limit);
  static UsbSupportStandIn *Active_;

  EFI_BOOT_SERVICES *Bs_;
  UsbSupportProtocol Protocol_{};
  EFI_HANDLE Handle_ = nullptr;
  uint64_t Base_ = 0;
  uint64_t Pages_ = 0;
  UsbGlobalData *Data_ = nullptr;
  std::vector<HcRecord *> Records_;
  uint8_t *Scratch_ = nullptr;
};

class KbcTrapControlStandIn {
 public:
  explicit KbcTrapControlStandIn(bool Enabled = true) : Enabled(Enabled) {}
  KbcTrapControlStandIn(const KbcTrapControlStandIn &) = delete;
  KbcTrapControlStandIn &operator=(const KbcTrapControlStandIn &) = delete;
  EFI_STATUS Install(EFI_SMM_SYSTEM_TABLE2 *Smst);

  bool Enabled;
  unsigned Enables = 0, Disables = 0, Queries = 0;

 private:
  static EFI_STATUS EFIAPI Enable(KbcTrapControlProtocol *This);
  static EFI_STATUS EFIAPI Disable(KbcTrapControlProtocol *This);
  static UINT8 EFIAPI Query(KbcTrapControlProtocol *This);
  static KbcTrapControlStandIn *Of(KbcTrapControlProtocol *This);

  struct Instance {
    KbcTrapControlProtocol Protocol;
    KbcTrapControlStandIn *Owner;
  } Protocol_{{Enable, Disable, Query}, this};
};

class KeyboardSinkStandIn {
 public:
  KeyboardSinkStandIn() = default;
  KeyboardSinkStandIn(const KeyboardSinkStandIn &) = delete;
  KeyboardSinkStandIn &operator=(const KeyboardSinkStandIn &) = delete;
  EFI_STATUS Install(EFI_SMM_SYSTEM_TABLE2 *Smst);

  std::vector<uint8_t> Bytes;
  uint32_t Translates = 1;

 private:
  static EFI_STATUS EFIAPI SendBytes(KbcKeyboardSinkProtocol *This, const UINT8 *Bytes, UINTN Count);
  static EFI_STATUS EFIAPI Query(KbcKeyboardSinkProtocol *This, UINT32 *Translates);
  static EFI_STATUS EFIAPI Other(KbcKeyboardSinkProtocol *This);
  static KeyboardSinkStandIn *Of(KbcKeyboardSinkProtocol *This);

  struct Instance {
    KbcKeyboardSinkProtocol Protocol;
    KeyboardSinkStandIn *Owner;
  } Protocol_{{SendBytes, Query, Other}, this};
};

class MouseSinkStandIn {
 public:
  MouseSinkStandIn() = default;
  MouseSinkStandIn(const MouseSinkStandIn &) = delete;
  MouseSinkStandIn &operator=(const MouseSinkStandIn &) = delete;
  EFI_STATUS Install(EFI_SMM_SYSTEM_TABLE2 *Smst);

  std::vector<std::vector<uint8_t>> Packets;

 private:
  static EFI_STATUS EFIAPI SendPacket(KbcMouseSinkProtocol *This, const UINT8 *Packet);

  struct Instance {
    KbcMouseSinkProtocol Protocol;
    MouseSinkStandIn *Owner;
  } Protocol_{{SendPacket}, this};
};

// The firmware's hand-off: Fire() calls every registered routine once.
class HandOffNotifyStandIn {
 public:
  HandOffNotifyStandIn() = default;
  HandOffNotifyStandIn(const HandOffNotifyStandIn &) = delete;
  HandOffNotifyStandIn &operator=(const HandOffNotifyStandIn &) = delete;
  EFI_STATUS Install(EFI_SMM_SYSTEM_TABLE2 *Smst);
  void Fire();
  size_t Registered() const { return Callbacks_.size(); }

 private:
  static EFI_STATUS EFIAPI Register(HandOffNotifyProtocol *This, HAND_OFF_CALLBACK Callback, VOID *Context);

  struct Instance {
    HandOffNotifyProtocol Protocol;
    HandOffNotifyStandIn *Owner;
  } Protocol_{{Register}, this};
  std::vector<std::pair<HAND_OFF_CALLBACK, VOID *>> Callbacks_;
  bool Fired_ = false;
};

}  // namespace Board
