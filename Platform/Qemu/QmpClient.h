// QEMU's machine protocol (QMP): JSON commands on a socket, used here for
// QEMU's own view of the PCI hierarchy, the independent check of what the
// firmware sees and programs through the qtest backend.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "LineChannel.h"

namespace Qemu {

struct QmpPciRegion {
  uint8_t Bar = 0;  // 0-5, 6 for the expansion ROM
  bool Io = false;
  bool Prefetchable = false;
  bool Memory64 = false;
  uint64_t Size = 0;
  std::optional<uint64_t> Address;  // none while decoding is off or the BAR is unassigned
};

struct QmpPciRange {
  uint64_t Base = 0;
  uint64_t Limit = 0;
  // A window whose base lies above its limit forwards nothing.
  bool Open() const { return Base <= Limit; }
};

struct QmpPciBridge {
  uint8_t Number = 0;  // the bridge's primary bus
  uint8_t Secondary = 0;
  uint8_t Subordinate = 0;
  QmpPciRange Io;
  QmpPciRange Memory;
  QmpPciRange Prefetchable;
};

struct QmpPciFunction {
  uint8_t RootBus = 0;  // the root bus of the hierarchy it sits in
  uint8_t Bus = 0;
  uint8_t Slot = 0;
  uint8_t Function = 0;
  uint16_t VendorId = 0;
  uint16_t DeviceId = 0;
  std::optional<uint16_t> SubsystemVendorId;
  std::optional<uint16_t> SubsystemId;
  uint16_t Class = 0;  // base class << 8 | sub-class
  std::string ClassName;
  std::string QdevId;
  std::vector<QmpPciRegion> Regions;
  std::optional<QmpPciBridge> Bridge;

  const QmpPciRegion *Region(uint8_t Bar) const;
};

// Every function QEMU reports, from every root bus and below every bridge,
// in QEMU's order (a bridge before the functions behind it).
std::vector<QmpPciFunction> ParseQueryPci(const nlohmann::json &Reply);

class QmpClient {
 public:
  // Takes ownership of Fd (connected to QEMU's QMP server), reads the
  // greeting and leaves capability negotiation mode.
  explicit QmpClient(int Fd, std::chrono::milliseconds Timeout = std::chrono::milliseconds(5000));

  // The "return" member of the reply; QemuError for an "error" reply.
  // Events that arrive in between are skipped.
  nlohmann::json Execute(const std::string &Command, const nlohmann::json &Arguments = nullptr);

  std::vector<QmpPciFunction> QueryPci();
  // How long each later reply may take.
  void SetReplyTimeout(std::chrono::milliseconds Timeout) { Channel_.SetTimeout(Timeout); }

 private:
  nlohmann::json ReadMessage();

  LineChannel Channel_;
};

}  // namespace Qemu
