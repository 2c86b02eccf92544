// The PCI tree of out/pci.json and its checks (see PciTree.h).
#include "PciTree.h"

#include "Pci/PciTopology.h"
#include "PciBus.h"

#include <Protocol/PciIo.h>

#include <map>
#include <optional>
#include <sstream>
#include <tuple>

namespace Boot {

namespace {

using nlohmann::json;
using Location = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>;

// The device record behind each PCI I/O handle: the record begins with its
// PCI I/O protocol, so the interface pointer is the record.
std::map<Location, const PciDeviceRecord *> HandledRecords(EFI_BOOT_SERVICES *Bs)
{
  std::map<Location, const PciDeviceRecord *> Records;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  // An empty map is also the answer when there are no boot services or no handle is found;
  // DescribePciTree then reports every function as dropped.
  if (Bs == nullptr || Bs->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr, &Count, &Handles) != EFI_SUCCESS) {
    return Records;
  }
  for (UINTN I = 0; I < Count; I++) {
    EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
    if (Bs->HandleProtocol(Handles[I], &gEfiPciIoProtocolGuid, reinterpret_cast<VOID **>(&PciIo)) != EFI_SUCCESS ||
        PciIo == nullptr) {
      continue;
    }
    UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
    if (PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function) == EFI_SUCCESS) {
      Records[{Segment, Bus, Device, Function}] = reinterpret_cast<const PciDeviceRecord *>(PciIo);
    }
  }
  // LocateHandleBuffer allocates the array and leaves freeing it to the caller. The map points at
  // the protocol interfaces, not into this array, so it stays usable.
  Bs->FreePool(Handles);
  return Records;
}

// Limit is inclusive: base 0x1000 with limit 0x1FFF gives length 0x1000. A limit below the base is
// how a closed window reads, and it becomes length 0.
json Range(const Machine::AddressRange &R)
{
  return json{{"base", R.Base}, {"length", R.Limit >= R.Base ? R.Limit - R.Base + 1 : 0}};
}

// Slots without a BAR are left out but the others keep their own index, so the list can have gaps.
// Entries with size 0 must stay out because CheckPciTree divides by the length.
json Bars(const Machine::PciFunction &F)
{
  json List = json::array();
  for (int Index = 0; Index < F.BarCount(); Index++) {
    const Machine::PciBarDesc &Bar = F.Bar(Index);
    if (Bar.Kind == Machine::PciBarKind::None || Bar.Size == 0) {
      continue;
    }
    const char *Type = Bar.Kind == Machine::PciBarKind::Io ? "io"
                       : Bar.Kind == Machine::PciBarKind::Memory64 ? "mem64" : "mem32";
    List.push_back({{"index", Index}, {"type", Type}, {"prefetchable", Bar.Prefetchable}, {"base", F.BarBase(Index)},
                    {"length", Bar.Size}});
  }
  if (F.Desc().RomSize != 0) {
    List.push_back({{"index", 6}, {"type", "rom"}, {"prefetchable", false}, {"base", F.RomBase()},
                    {"length", F.Desc().RomSize}});
  }
  return List;
}

}  // namespace

// Joins two views by location: the functions found by walking the hardware and the records behind
// the driver's handles. The walk decides which entries exist; the records only supply their state.
json DescribePciTree(const Machine::PciHost &Pci, EFI_BOOT_SERVICES *Bs)
{
  std::map<Location, const PciDeviceRecord *> Records = HandledRecords(Bs);
  json Tree;
  Tree["roots"] = json::array();
  for (const auto &Root : Pci.RootBridges()) {
    json R{{"name", Root->Name}, {"segment", Root->Segment}, {"busBase", Root->BusBase}, {"busLimit", Root->BusLimit}};
    R["io"] = json::array();
    for (const auto &W : Root->IoWindows) R["io"].push_back(Range(W));
    R["mmio"] = json::array();
    for (const auto &W : Root->MmioWindows) R["mmio"].push_back(Range(W));
    Tree["roots"].push_back(R);
  }
  Tree["functions"] = json::array();
  Pci.ForEachReachable([&](const Machine::PciLocation &At, Machine::PciFunction &F) {
    // The register at 0x08 holds the revision in its low byte, so the shift leaves the 24-bit
    // class code: 0x06040001 becomes 0x060400.
    json E{{"segment", At.Segment},
           {"bus", At.Bus},
           {"device", At.Device},
           {"function", At.Function},
           {"vendorId", F.Peek(0x00, 2)},
           {"deviceId", F.Peek(0x02, 2)},
           {"classCode", F.Peek(0x08, 4) >> 8},
           {"headerType", F.Peek(0x0E, 1)},
           {"command", F.Command()}};
    auto Found = Records.find({At.Segment, At.Bus, At.Device, At.Function});
    E["state"] = Found == Records.end() ? "dropped" : (Found->second->HookClaimed ? "claimed" : "started");
    E["bars"] = Bars(F);
    if (Machine::PciBridge *Bridge = F.AsBridge()) {
      E["busRange"] = {{"primary", Bridge->PrimaryBus()},
                       {"secondary", Bridge->SecondaryBus()},
                       {"subordinate", Bridge->SubordinateBus()}};
      json Io = Range(Bridge->IoWindow());
      Io["type"] = "io";
      json Mem = Range(Bridge->MemoryWindow());
      Mem["type"] = "mem";
      json Pmem = Range(Bridge->PrefetchableWindow());
      Pmem["type"] = "pmem";
      E["windows"] = json::array({Io, Mem, Pmem});
    }
    Tree["functions"].push_back(E);
  });
  return Tree;
}

namespace {

// End is the last address included, so base 0x1000 with length 0x100 ends at 0x10FF and a
// neighbour at 0x1100 does not overlap. Length 0 has no last address, which is why Inside rejects
// it first.
struct Span {
  uint64_t Base = 0;
  uint64_t Length = 0;
  uint64_t End() const { return Base + Length - 1; }
  bool Inside(const Span &Outer) const { return Length != 0 && Base >= Outer.Base && End() <= Outer.End(); }
  bool Overlaps(const Span &Other) const { return Base <= Other.End() && Other.Base <= End(); }
};

// What a bus offers its functions: per space, the ranges the bridge (or
// root bridge) above forwards.
struct Offer {
  std::vector<Span> Io, Mem, Pmem;
  uint64_t FirstBus = 0, LastBus = 0;  // the buses below (inclusive)
  std::string Name;
};

std::string Where(const json &F)
{
  std::ostringstream S;
  S << std::hex << F["segment"].get<unsigned>() << ":" << F["bus"].get<unsigned>() << ":" << F["device"].get<unsigned>()
    << "." << F["function"].get<unsigned>();
  return S.str();
}

bool InsideAny(const Span &S, const std::vector<Span> &Ranges)
{
  for (const Span &R : Ranges) {
    if (S.Inside(R)) return true;
  }
  return false;
}

}  // namespace

// Works in two passes: the first collects what each bus is offered, the second holds every
// function against the offer of its own bus. Because the offers are complete before any check, a
// bridge may come after the functions below it in the list.
std::vector<std::string> CheckPciTree(const json &Tree)
{
  std::vector<std::string> Problems;
  // Buses: (segment, bus) -> what its parent forwards.
  std::map<std::pair<uint64_t, uint64_t>, Offer> Buses;
  for (const json &R : Tree["roots"]) {
    Offer O;
    for (const json &W : R["io"]) O.Io.push_back({W["base"], W["length"]});
    for (const json &W : R["mmio"]) O.Mem.push_back({W["base"], W["length"]});
    // Root bridges describe one set of memory ranges, so prefetchable windows and BARs directly
    // below a root are checked against the same ranges as the others.
    O.Pmem = O.Mem;
    O.FirstBus = R["busBase"];
    O.LastBus = R["busLimit"];
    O.Name = "root " + R["name"].get<std::string>();
    // Only the first bus of a root is entered here; deeper buses get their entry from the bridge
    // whose secondary number they carry.
    Buses[{R["segment"], R["busBase"]}] = O;
  }
  // The key pairs segment * 256 + bus with a space: 0 for I/O, 1 for memory, 2 for bus numbers.
  // Segment 1, bus 2 gives 258, apart from bus 2 of segment 0.
  std::map<std::pair<uint64_t, uint64_t>, std::vector<std::pair<Span, std::string>>> Used;  // per bus: io, mem
  for (const json &F : Tree["functions"]) {
    bool Bridge = F.contains("busRange");
    if (!Bridge || F["state"] == "dropped") continue;
    const json &B = F["busRange"];
    uint64_t Secondary = B["secondary"], Subordinate = B["subordinate"];
    if (Secondary == 0) continue;  // not numbered: nothing below is reachable
    Offer O;
    uint16_t Command = F["command"];
    for (const json &W : F["windows"]) {
      Span S{W["base"], W["length"]};
      if (S.Length == 0) continue;
      // Bit 0 of the command register enables I/O decoding and bit 1 memory decoding. A window
      // whose bit is clear forwards nothing, so it is not offered to the bus below.
      if (W["type"] == "io" && (Command & 1)) O.Io.push_back(S);
      if (W["type"] == "mem" && (Command & 2)) O.Mem.push_back(S);
      if (W["type"] == "pmem" && (Command & 2)) O.Pmem.push_back(S);
    }
    O.FirstBus = Secondary;
    O.LastBus = Subordinate;
    O.Name = "bridge " + Where(F);
    Buses[{F["segment"], Secondary}] = O;
  }

  for (const json &F : Tree["functions"]) {
    std::string Name = Where(F);
    auto Parent = Buses.find({F["segment"], F["bus"]});
    if (Parent == Buses.end()) {
      Problems.push_back(Name + ": on a bus that no bridge forwards to");
      continue;
    }
    const Offer &Up = Parent->second;
    bool Dropped = F["state"] == "dropped";
    // Compares a new span with those already recorded for the same bus and space, then adds it, so
    // each overlapping pair is reported once. BARs and bridge windows share these lists and are
    // therefore checked against each other.
    auto Record = [&](int Space, const Span &S, const std::string &What) {
      auto &List = Used[{F["segment"].get<uint64_t>() * 256 + F["bus"].get<uint64_t>(), Space}];
      for (const auto &[Other, OtherWhat] : List) {
        if (S.Overlaps(Other)) Problems.push_back(What + " overlaps " + OtherWhat);
      }
      List.emplace_back(S, What);
    };
    if (!Dropped) {
      for (const json &Bar : F["bars"]) {
        Span S{Bar["base"], Bar["length"]};
        std::string What = Name + " BAR " + std::to_string(Bar["index"].get<int>());
        bool Io = Bar["type"] == "io";
        // Skipping the rest keeps unplaced BARs out of Record, where several at base 0 would be
        // reported as overlapping.
        if (S.Base == 0) {
          Problems.push_back(What + ": not placed");
          continue;
        }
        // A BAR decodes naturally aligned blocks: base 0x1800 with length 0x1000 leaves a
        // remainder of 0x800 and is reported.
        if (S.Base % S.Length != 0) Problems.push_back(What + ": not aligned to its length");
        // A prefetchable BAR may sit in either kind of memory window, but a non-prefetchable one,
        // the expansion ROM included, needs the plain memory window, since reads through a
        // prefetchable window may be fetched ahead.
        bool Fits = Io ? InsideAny(S, Up.Io)
                       : (InsideAny(S, Up.Mem) || (Bar["prefetchable"].get<bool>() && InsideAny(S, Up.Pmem)));
        if (!Fits) Problems.push_back(What + ": outside the windows of " + Up.Name);
        Record(Io ? 0 : 1, S, What);
      }
    }
    if (F.contains("busRange") && !Dropped) {
      const json &B = F["busRange"];
      uint64_t Secondary = B["secondary"], Subordinate = B["subordinate"];
      if (Secondary != 0) {
        if (B["primary"] != F["bus"]) Problems.push_back(Name + ": primary bus is not its own bus");
        // For a bridge on bus 1 with buses 2 to 4, under a parent that covers 1 to 3, the last
        // test fires because 4 is beyond 3.
        if (Secondary <= F["bus"].get<uint64_t>() || Subordinate < Secondary || Secondary < Up.FirstBus ||
            Subordinate > Up.LastBus) {
          Problems.push_back(Name + ": bus range outside that of " + Up.Name);
        }
        // Bus numbers are treated as a span too: sibling bridges with buses 2-4 and 4-5 both claim
        // bus 4 and are reported as overlapping.
        Record(2, Span{Secondary, Subordinate - Secondary + 1}, Name + " buses");
      }
      uint16_t Command = F["command"];
      for (const json &W : F["windows"]) {
        Span S{W["base"], W["length"]};
        bool Io = W["type"] == "io";
        if (S.Length == 0 || !(Command & (Io ? 1 : 2))) continue;
        std::string What = Name + " " + W["type"].get<std::string>() + " window";
        const std::vector<Span> &Outer = Io ? Up.Io : (W["type"] == "pmem" ? Up.Pmem : Up.Mem);
        if (!InsideAny(S, Outer)) Problems.push_back(What + ": outside the windows of " + Up.Name);
        // Both memory window types go into space 1, so a bridge's own mem and pmem windows must
        // not overlap either.
        Record(Io ? 0 : 1, S, What);
      }
    }
  }
  return Problems;
}

}  // namespace Boot
