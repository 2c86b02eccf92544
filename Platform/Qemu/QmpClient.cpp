/*
 * Speaks QMP over a line channel and flattens QEMU's nested PCI report into a plain list of
 * functions. Construction completes the handshake, after which Execute sends one request and reads
 * messages until its reply arrives. QueryPci passes such a reply to ParseQueryPci, which walks
 * each root bus and recurses through bridges. Malformed PCI data ends in a QemuError, whether a
 * field is absent or has the wrong JSON type.
 */
#include "QmpClient.h"

namespace Qemu {

namespace {

using nlohmann::json;

// Where names the place in the report for the error text. A value of the wrong JSON type makes get
// throw a json exception instead, which ParseQueryPci converts.
template <typename T>
T Field(const json &Object, const char *Name, const std::string &Where)
{
  auto It = Object.find(Name);
  if (It == Object.end()) {
    throw QemuError("query-pci: " + Where + " has no \"" + Name + "\"");
  }
  return It->get<T>();
}

// The window itself may be absent, but one that is present must carry both base and limit.
QmpPciRange Range(const json &Bus, const char *Name, const std::string &Where)
{
  QmpPciRange R;
  if (auto It = Bus.find(Name); It != Bus.end()) {
    R.Base = Field<uint64_t>(*It, "base", Where + "." + Name);
    R.Limit = Field<uint64_t>(*It, "limit", Where + "." + Name);
  }
  return R;
}

// Appends depth first. RootBus goes down unchanged, so a function behind several bridges still
// names the root bus it hangs from.
void ParseDevices(const json &Devices, uint8_t RootBus, std::vector<QmpPciFunction> *Out)
{
  for (const json &D : Devices) {
    QmpPciFunction F;
    F.RootBus = RootBus;
    F.Bus = Field<uint8_t>(D, "bus", "device");
    F.Slot = Field<uint8_t>(D, "slot", "device");
    F.Function = Field<uint8_t>(D, "function", "device");
    std::string Where = std::to_string(F.Bus) + ":" + std::to_string(F.Slot) + "." + std::to_string(F.Function);
    const json &Id = D.at("id");
    F.VendorId = Field<uint16_t>(Id, "vendor", Where + ".id");
    F.DeviceId = Field<uint16_t>(Id, "device", Where + ".id");
    if (Id.contains("subsystem-vendor")) F.SubsystemVendorId = Id["subsystem-vendor"].get<uint16_t>();
    if (Id.contains("subsystem")) F.SubsystemId = Id["subsystem"].get<uint16_t>();
    const json &Class = D.at("class_info");
    F.Class = Field<uint16_t>(Class, "class", Where + ".class_info");
    F.ClassName = Class.value("desc", "");
    F.QdevId = D.value("qdev_id", "");
    for (const json &R : D.value("regions", json::array())) {
      QmpPciRegion Region;
      Region.Bar = Field<uint8_t>(R, "bar", Where + ".regions");
      Region.Io = Field<std::string>(R, "type", Where + ".regions") == "io";
      Region.Prefetchable = R.value("prefetch", false);
      Region.Memory64 = R.value("mem_type_64", false);
      Region.Size = Field<uint64_t>(R, "size", Where + ".regions");
      // QEMU reports -1 for a region that does not decode.
      int64_t Address = Field<int64_t>(R, "address", Where + ".regions");
      // Address stays empty for -1; converting it would give the plausible-looking address
      // 0xFFFFFFFFFFFFFFFF.
      if (Address != -1) Region.Address = static_cast<uint64_t>(Address);
      F.Regions.push_back(Region);
    }
    // Points into the reply, not into F, so it stays valid after F is moved into Out. The
    // recursion waits for that move, which puts the bridge ahead of its children.
    const json *Behind = nullptr;
    if (auto It = D.find("pci_bridge"); It != D.end()) {
      const json &Bus = It->at("bus");
      QmpPciBridge B;
      B.Number = Field<uint8_t>(Bus, "number", Where + ".pci_bridge.bus");
      B.Secondary = Field<uint8_t>(Bus, "secondary", Where + ".pci_bridge.bus");
      B.Subordinate = Field<uint8_t>(Bus, "subordinate", Where + ".pci_bridge.bus");
      B.Io = Range(Bus, "io_range", Where);
      B.Memory = Range(Bus, "memory_range", Where);
      B.Prefetchable = Range(Bus, "prefetchable_range", Where);
      F.Bridge = B;
      if (auto Devs = It->find("devices"); Devs != It->end()) Behind = &*Devs;
    }
    Out->push_back(std::move(F));
    if (Behind != nullptr) ParseDevices(*Behind, RootBus, Out);
  }
}

}  // namespace

// Null when the function has no such BAR. The pointer refers into Regions and ends with any change
// that reallocates it.
const QmpPciRegion *QmpPciFunction::Region(uint8_t Bar) const
{
  for (const QmpPciRegion &R : Regions) {
    if (R.Bar == Bar) return &R;
  }
  return nullptr;
}

std::vector<QmpPciFunction> ParseQueryPci(const json &Reply)
{
  std::vector<QmpPciFunction> Out;
  try {
    for (const json &Bus : Reply) {
      ParseDevices(Bus.at("devices"), Bus.at("bus").get<uint8_t>(), &Out);
    }
  } catch (const json::exception &E) {
    throw QemuError(std::string("query-pci: ") + E.what());
  }
  return Out;
}

// The server greets first and accepts only capability negotiation until qmp_capabilities succeeds,
// so both steps must precede any other command.
QmpClient::QmpClient(int Fd, std::chrono::milliseconds Timeout) : Channel_(Fd, Timeout, "QMP")
{
  json Greeting = ReadMessage();
  if (!Greeting.contains("QMP")) {
    throw QemuError("QMP: unexpected greeting " + Greeting.dump().substr(0, 200));
  }
  Execute("qmp_capabilities");
}

json QmpClient::ReadMessage()
{
  std::string Line = Channel_.ReadLine();
  // With exceptions turned off, bad JSON comes back as a discarded value and is reported below as
  // a QemuError with the start of the line.
  json Message = json::parse(Line, nullptr, false);
  if (Message.is_discarded() || !Message.is_object()) {
    throw QemuError("QMP: not a JSON object: " + Line.substr(0, 200));
  }
  return Message;
}

// Requests carry no id: the first message that is not an event counts as the reply, so a second
// command must not start before the first has its answer. Null Arguments leaves the member out of
// the request.
json QmpClient::Execute(const std::string &Command, const json &Arguments)
{
  json Request = {{"execute", Command}};
  if (!Arguments.is_null()) Request["arguments"] = Arguments;
  Channel_.SendLine(Request.dump());
  for (;;) {
    json Reply = ReadMessage();
    if (Reply.contains("event")) continue;
    if (auto It = Reply.find("return"); It != Reply.end()) return *It;
    if (auto It = Reply.find("error"); It != Reply.end()) {
      throw QemuError("QMP " + Command + ": " + It->value("desc", It->dump()));
    }
    throw QemuError("QMP " + Command + ": unexpected reply " + Reply.dump().substr(0, 200));
  }
}

std::vector<QmpPciFunction> QmpClient::QueryPci() { return ParseQueryPci(Execute("query-pci")); }

}  // namespace Qemu
