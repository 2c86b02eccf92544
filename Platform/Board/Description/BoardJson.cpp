// Reading and writing the board description as JSON.
#include <cctype>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "Board.h"

namespace Machine {

using nlohmann::json;

namespace {

// Zero needs its own test: it has no bit set, so the mask expression alone would let it through.
bool IsPowerOfTwo(uint64_t Value) { return Value != 0 && (Value & (Value - 1)) == 0; }

// A JSON value with the path that leads to it, for error messages.
class Field {
 public:
  // Keeps a reference to the value and not a copy, so the JSON must outlive every Field made from
  // it. Only the path is owned.
  Field(const json &Value, std::string Path) : Value_(Value), Path_(std::move(Path)) {}

  // Being noreturn lets the lookup functions below end with Fail after their loop without
  // returning a value.
  [[noreturn]] void Fail(const std::string &Reason) const { throw BoardError(Path_, Reason); }
  const std::string &Path() const { return Path_; }
  const json &Raw() const { return Value_; }

  // Also false when the value is not an object, so the ...Or readers would quietly give their
  // defaults there. Calling Known first is what turns a wrong type into an error. A key that is
  // present with a null value counts as present.
  bool Has(const char *Key) const { return Value_.is_object() && Value_.contains(Key); }
  // The result refers to the element inside the document, so chained lookups such as
  // F["Ram"].At(0)["Base"] stay valid after the temporary Fields are gone.
  Field operator[](const char *Key) const
  {
    if (!Value_.is_object()) Fail("expected an object");
    // There is no value to point at, so a throwaway Field over the parent carries the path of the
    // absent key. The error then reads "Memory.Tseg: missing" in effect, naming the key and not
    // its parent.
    if (!Value_.contains(Key)) Field(Value_, Child(Key)).Fail("missing");
    return Field(Value_.at(Key), Child(Key));
  }
  // Refuses keys the reader does not know: a misspelt field would
  // otherwise be silently ignored.
  void Known(std::initializer_list<const char *> Keys) const
  {
    // Callers run Known before reading any key, so this is where a list or number in place of an
    // object is normally caught.
    if (!Value_.is_object()) Fail("expected an object");
    for (auto It = Value_.begin(); It != Value_.end(); ++It) {
      bool Found = false;
      for (const char *Key : Keys) Found = Found || It.key() == Key;
      if (!Found) Field(*It, Child(It.key().c_str())).Fail("unknown field");
    }
  }
  // Doubles as the type check for arrays: the loops below call it in their condition, so a value
  // of another type fails before At is reached.
  size_t Size() const
  {
    if (!Value_.is_array()) Fail("expected an array");
    return Value_.size();
  }
  // Index must be below Size(). The JSON library's at() throws its own exception type past the
  // end, which Load does not turn into a BoardError with a path.
  Field At(size_t Index) const { return Field(Value_.at(Index), Path_ + "[" + std::to_string(Index) + "]"); }

  // Accepts a JSON integer or a string such as "0x3F8" or "64MiB"; a fraction is refused even if
  // it is whole, like 4.0. Min and Max are inclusive and are applied after a unit suffix has been
  // multiplied in.
  uint64_t Number(uint64_t Min = 0, uint64_t Max = UINT64_MAX) const
  {
    uint64_t Result = 0;
    if (Value_.is_number_unsigned()) {
      Result = Value_.get<uint64_t>();
    } else if (Value_.is_number_integer()) {
      // The sign has to be checked before the cast, since -1 would otherwise become the largest
      // 64-bit value. The parser stores non-negative integers as unsigned, so from parsed text
      // only negative ones arrive here.
      if (Value_.get<int64_t>() < 0) Fail("must not be negative");
      Result = static_cast<uint64_t>(Value_.get<int64_t>());
    } else if (Value_.is_string()) {
      Result = ParseText(Value_.get<std::string>());
    } else {
      Fail("expected a number");
    }
    if (Result < Min || Result > Max) {
      Fail("out of range (" + std::to_string(Min) + " to " + std::to_string(Max) + ")");
    }
    return Result;
  }
  // Negative values are possible only as JSON numbers. Text goes through Number, whose digit loop
  // refuses a minus sign, and is limited to INT64_MAX so that the cast keeps the value.
  int64_t Signed() const
  {
    if (Value_.is_number_integer()) return Value_.get<int64_t>();
    return static_cast<int64_t>(Number(0, INT64_MAX));
  }
  bool Bool() const
  {
    if (!Value_.is_boolean()) Fail("expected true or false");
    return Value_.get<bool>();
  }
  std::string String() const
  {
    if (!Value_.is_string()) Fail("expected a string");
    return Value_.get<std::string>();
  }

  // Max has to fit T, because the result is narrowed by a plain cast after the range check.
  // Default is returned as it stands and is not held to the range.
  template <class T>
  T NumberOr(const char *Key, T Default, uint64_t Min = 0, uint64_t Max = UINT64_MAX) const
  {
    return Has(Key) ? static_cast<T>((*this)[Key].Number(Min, Max)) : Default;
  }
  bool BoolOr(const char *Key, bool Default) const { return Has(Key) ? (*this)[Key].Bool() : Default; }
  std::string StringOr(const char *Key, const std::string &Default) const
  {
    return Has(Key) ? (*this)[Key].String() : Default;
  }

 private:
  // The root has an empty path, so its members are named "Memory" and not ".Memory"; the next
  // level down gives "Memory.Tseg".
  std::string Child(const char *Key) const { return Path_.empty() ? Key : Path_ + "." + Key; }

  // Strips an optional unit, picks the base from an optional 0x prefix, then adds up the digits.
  // "4KiB" becomes "4" with scale 1024 and gives 4096; "0x10MiB" gives 16 MiB. Units are case
  // sensitive, and a space before the unit fails because the space is then taken for a digit.
  uint64_t ParseText(const std::string &Text) const
  {
    static const struct {
      const char *Suffix;
      uint64_t Scale;
    } Units[] = {{"KiB", 1ULL << 10}, {"MiB", 1ULL << 20}, {"GiB", 1ULL << 30}, {"TiB", 1ULL << 40}};
    std::string Digits = Text;
    uint64_t Scale = 1;
    for (const auto &Unit : Units) {
      size_t Length = strlen(Unit.Suffix);
      // Strictly longer than the suffix, so a bare "KiB" is not stripped to nothing; it stays
      // whole and fails on the letter K.
      if (Digits.size() > Length && Digits.compare(Digits.size() - Length, Length, Unit.Suffix) == 0) {
        Digits.resize(Digits.size() - Length);
        Scale = Unit.Scale;
        break;
      }
    }
    int Base = 10;
    size_t Start = 0;
    // Needs at least one character after the prefix. A lone "0x" is therefore read as decimal and
    // fails on the x.
    if (Digits.size() > 2 && Digits[0] == '0' && (Digits[1] == 'x' || Digits[1] == 'X')) {
      Base = 16;
      Start = 2;
    }
    // Only an empty string gets here, since both the suffix and the prefix tests leave at least
    // one character behind. Without this check the loop would not run and empty text would read as
    // 0.
    if (Start >= Digits.size()) Fail("\"" + Text + "\" is not a number");
    uint64_t Value = 0;
    for (size_t Index = Start; Index < Digits.size(); Index++) {
      char C = Digits[Index];
      // The casts matter because isdigit and isxdigit are undefined for negative char values,
      // which bytes of UTF-8 text can be.
      int Digit = isdigit(static_cast<unsigned char>(C)) ? C - '0'
                  : (Base == 16 && isxdigit(static_cast<unsigned char>(C))) ? (tolower(C) - 'a' + 10)
                                                                            : -1;
      if (Digit < 0) Fail("\"" + Text + "\" is not a number");
      // Tested before multiplying, as unsigned overflow would wrap unnoticed. In decimal
      // 18446744073709551615 still passes: with last digit 5 the bound is 1844674407370955161,
      // just what has been read so far. With a last digit of 6 the bound drops by one and the text
      // is refused.
      if (Value > (UINT64_MAX - Digit) / Base) Fail("\"" + Text + "\" is too large");
      Value = Value * Base + Digit;
    }
    // The same guard for the unit: 16777215TiB is the largest whole TiB count that fits, and
    // 16777216TiB would be exactly 2^64.
    if (Value > UINT64_MAX / Scale) Fail("\"" + Text + "\" is too large");
    return Value * Scale;
  }

  const json &Value_;
  std::string Path_;
};

// Produces text that ParseText reads back. Taking uint64_t also widens byte arguments, which a
// stream would otherwise print as characters.
std::string Hex(uint64_t Value)
{
  std::ostringstream Out;
  Out << "0x" << std::uppercase << std::hex << Value;
  return Out.str();
}

// Sizes are written back in the largest unit that divides them.
std::string SizeText(uint64_t Value)
{
  // Ordered from largest to smallest because the first unit that divides the value wins; in the
  // other order 1 GiB would come out as "1048576KiB".
  static const struct {
    const char *Suffix;
    uint64_t Scale;
  } Units[] = {{"TiB", 1ULL << 40}, {"GiB", 1ULL << 30}, {"MiB", 1ULL << 20}, {"KiB", 1ULL << 10}};
  for (const auto &Unit : Units) {
    // The lower bound keeps 0 from matching, as 0 is divisible by everything. So 1 GiB gives
    // "1GiB", 1536 MiB stays "1536MiB", and 1000 falls through to plain "1000".
    if (Value >= Unit.Scale && Value % Unit.Scale == 0) return std::to_string(Value / Unit.Scale) + Unit.Suffix;
  }
  return std::to_string(Value);
}

// --- names of enumerations ---------------------------------------------

const struct {
  PciBarKind Kind;
  const char *Name;
} BarKinds[] = {{PciBarKind::Memory32, "Memory32"}, {PciBarKind::Memory64, "Memory64"}, {PciBarKind::Io, "Io"}};

using CapKind = PciCapabilityDesc::Kind;
// Serves both directions, CapKindOf when reading and CapKindName when writing. A new kind with
// settings also needs a case in ReadCapability and one in CapabilityJson; with a row alone it
// would be accepted but its settings neither read nor written.
const struct {
  CapKind Kind;
  const char *Name;
} CapKinds[] = {{CapKind::PowerManagement, "PowerManagement"}, {CapKind::Msi, "Msi"},   {CapKind::MsiX, "MsiX"},
                {CapKind::PciExpress, "PciExpress"},           {CapKind::Aer, "Aer"},   {CapKind::Acs, "Acs"},
                {CapKind::Ari, "Ari"},                         {CapKind::SrIov, "SrIov"}};

// Used by both PortTypeOf and PortTypeName. ReadCapability separately lists which of these types
// belong to a bridge, so a new row may have to be added there too.
const struct {
  Pci::PciePortType Type;
  const char *Name;
} PortTypes[] = {{Pci::PciePortType::Endpoint, "Endpoint"},
                 {Pci::PciePortType::LegacyEndpoint, "LegacyEndpoint"},
                 {Pci::PciePortType::RootPort, "RootPort"},
                 {Pci::PciePortType::UpstreamPort, "UpstreamPort"},
                 {Pci::PciePortType::DownstreamPort, "DownstreamPort"},
                 {Pci::PciePortType::PcieToPciBridge, "PcieToPciBridge"},
                 {Pci::PciePortType::RootComplexIntegratedEndpoint, "RootComplexIntegratedEndpoint"}};

// PciBarKind::None has no row in the table, so it cannot be asked for in a file; an unused slot is
// simply not listed.
PciBarKind BarKindOf(const Field &F)
{
  for (const auto &Entry : BarKinds) {
    if (F.String() == Entry.Name) return Entry.Kind;
  }
  // The choices are spelled out here and not built from BarKinds, so a new row there needs this
  // text changed as well.
  F.Fail("\"" + F.String() + "\" is not one of Memory32, Memory64, Io");
}

// The fallback "None" is not a name BarKindOf accepts. BarsJson skips such slots before asking for
// a name, so it does not reach the output.
const char *BarKindName(PciBarKind Kind)
{
  for (const auto &Entry : BarKinds) {
    if (Entry.Kind == Kind) return Entry.Name;
  }
  return "None";
}

CapKind CapKindOf(const Field &F)
{
  // Grows by one name for each row that did not match, so it is complete exactly when the loop
  // ends without a match and the message needs it.
  std::string Choices;
  for (const auto &Entry : CapKinds) {
    if (F.String() == Entry.Name) return Entry.Kind;
    Choices += (Choices.empty() ? "" : ", ") + std::string(Entry.Name);
  }
  F.Fail("\"" + F.String() + "\" is not one of " + Choices);
}

const char *CapKindName(CapKind Kind)
{
  for (const auto &Entry : CapKinds) {
    if (Entry.Kind == Kind) return Entry.Name;
  }
  // CapKindOf does not know "?", so a kind missing from the table would be written but refused on
  // the next read.
  return "?";
}

Pci::PciePortType PortTypeOf(const Field &F)
{
  std::string Choices;
  for (const auto &Entry : PortTypes) {
    if (F.String() == Entry.Name) return Entry.Type;
    Choices += (Choices.empty() ? "" : ", ") + std::string(Entry.Name);
  }
  F.Fail("\"" + F.String() + "\" is not one of " + Choices);
}

const char *PortTypeName(Pci::PciePortType Type)
{
  for (const auto &Entry : PortTypes) {
    if (Entry.Type == Type) return Entry.Name;
  }
  return "?";
}

// --- reading ---------------------------------------------------------------

AddressRange ReadRange(const Field &F, uint64_t Max)
{
  if (F.Size() != 2) F.Fail("expected [base, limit]");
  AddressRange Range{F.At(0).Number(0, Max), F.At(1).Number(0, Max)};
  if (Range.Limit < Range.Base) F.Fail("limit below base");
  return Range;
}

PciBarDesc ReadBarBody(const Field &F)
{
  PciBarDesc Bar;
  Bar.Kind = BarKindOf(F["Type"]);
  Bar.Prefetchable = F.BoolOr("Prefetchable", false);
  Bar.Size = F["Size"].Number();
  // Kept as a Field beside the number so that the checks below can report the path of Size itself.
  Field Size = F["Size"];
  // Comes first so that the limits below only deal with powers of two; it also removes 0.
  if (!IsPowerOfTwo(Bar.Size)) Size.Fail("must be a power of two");
  if (Bar.Kind == PciBarKind::Io && (Bar.Size < 4 || Bar.Size > 256)) Size.Fail("an I/O BAR is 4 to 256 bytes");
  // The low four bits of a memory BAR hold flags and not address, so 16 bytes is the smallest size
  // that can be decoded.
  if (Bar.Kind != PciBarKind::Io && Bar.Size < 16) Size.Fail("a memory BAR is at least 16 bytes");
  // 2 GiB is the largest power of two that a 32-bit register can describe; anything bigger has to
  // be Memory64.
  if (Bar.Kind == PciBarKind::Memory32 && Bar.Size > 0x80000000ULL) Size.Fail("a 32-bit BAR is at most 2 GiB");
  if (Bar.Kind == PciBarKind::Io && Bar.Prefetchable) F["Prefetchable"].Fail("an I/O BAR is not prefetchable");
  return Bar;
}

// Slots is the number of BAR registers the header has: 2 for a bridge, 6 for other functions and
// for virtual functions. It must be at least 1, as Slots - 1 is the highest index allowed, and at
// most 6, the size of the arrays.
void ReadBars(const Field &List, int Slots, std::array<PciBarDesc, 6> &Bars)
{
  std::array<bool, 6> Used{};
  for (size_t Index = 0; Index < List.Size(); Index++) {
    Field F = List.At(Index);
    F.Known({"Index", "Type", "Prefetchable", "Size"});
    int Slot = static_cast<int>(F["Index"].Number(0, Slots - 1));
    PciBarDesc Bar = ReadBarBody(F);
    // A 64-bit BAR keeps its upper address half in the following register. At index 5 of 6 it
    // would need slot 6, so 5 + 2 > 6 refuses it.
    int Needed = Bar.Kind == PciBarKind::Memory64 ? 2 : 1;
    if (Slot + Needed > Slots) F["Index"].Fail("a 64-bit BAR needs the next slot too");
    // Marks both halves, so a Memory64 at 2 also blocks 3, whichever of the two clashing entries
    // is listed first.
    for (int At = Slot; At < Slot + Needed; At++) {
      if (Used[At]) F["Index"].Fail("slot " + std::to_string(At) + " is already used");
      Used[At] = true;
    }
    // Only the lower slot gets a descriptor. The upper one stays as the caller passed it, reserved
    // merely for the duration of this loop.
    Bars[Slot] = Bar;
  }
}

// The list of known keys is the union over all capability types, so a field that belongs to
// another type passes the check and is left unread. Bridge says whether the owning function is a
// bridge and decides which port types are allowed.
PciCapabilityDesc ReadCapability(const Field &F, bool Bridge)
{
  F.Known({"Type", "PortType", "MaxLinkSpeed", "MaxLinkWidth", "PortNumber", "MaxPayload", "Slot", "HotPlug",
           "Vectors", "Address64", "TableSize", "TableBar", "TableOffset", "PbaBar", "PbaOffset", "AcsCapabilities",
           "NextFunction", "TotalVfs", "VfDeviceId", "VfOffset", "VfStride", "VfBars"});
  PciCapabilityDesc C;
  C.Type = CapKindOf(F["Type"]);
  switch (C.Type) {
    case CapKind::PciExpress:
      // The default only suits functions that are not bridges. On a bridge without PortType the
      // check below fails, and looking up F["PortType"] for the message then reports the field as
      // missing, so a bridge has to name its port type.
      C.PortType = F.Has("PortType") ? PortTypeOf(F["PortType"]) : Pci::PciePortType::Endpoint;
      {
        bool BridgeType = C.PortType == Pci::PciePortType::RootPort || C.PortType == Pci::PciePortType::UpstreamPort ||
                          C.PortType == Pci::PciePortType::DownstreamPort ||
                          C.PortType == Pci::PciePortType::PcieToPciBridge;
        if (BridgeType != Bridge) {
          F["PortType"].Fail(Bridge ? "a bridge is a root, upstream, downstream or PCI bridge port"
                                    : "only a bridge can be a port of this type");
        }
      }
      C.MaxLinkSpeed = F.NumberOr<uint8_t>("MaxLinkSpeed", 3, 1, 5);
      C.MaxLinkWidth = F.NumberOr<uint8_t>("MaxLinkWidth", 16, 1, 32);
      C.PortNumber = F.NumberOr<uint8_t>("PortNumber", 0, 0, 255);
      // This is the encoded form of PCI Express, 128 bytes shifted left by the value: the default
      // 1 means 256 bytes and 5 means 4096.
      C.MaxPayloadSupported = F.NumberOr<uint8_t>("MaxPayload", 1, 0, 5);
      // The presence of the key is what declares a slot, so "Slot": 0 is a real slot numbered 0
      // and differs from leaving it out.
      if (F.Has("Slot")) {
        C.SlotImplemented = true;
        C.SlotNumber = static_cast<uint16_t>(F["Slot"].Number(0, 0x1FFF));
      }
      C.HotPlugCapable = F.BoolOr("HotPlug", false);
      break;
    case CapKind::Msi:
      C.MsiVectors = F.NumberOr<uint8_t>("Vectors", 1, 1, 32);
      // Leaves 1, 2, 4, 8, 16 and 32. The default of 1 passes, so Vectors is known to be present
      // whenever this fails.
      if (!IsPowerOfTwo(C.MsiVectors)) F["Vectors"].Fail("must be a power of two");
      C.Msi64Bit = F.BoolOr("Address64", true);
      break;
    case CapKind::MsiX:
      C.MsixTableSize = F.NumberOr<uint16_t>("TableSize", 1, 1, 2048);
      C.MsixTableBar = F.NumberOr<uint8_t>("TableBar", 0, 0, 5);
      C.MsixTableOffset = F.NumberOr<uint32_t>("TableOffset", 0, 0, 0xFFFFFFF8);
      C.MsixPbaBar = F.NumberOr<uint8_t>("PbaBar", 0, 0, 5);
      // With the table at offset 0 the default leaves room for 128 entries of 16 bytes (128 * 16 =
      // 0x800). A larger table in the same BAR needs its own PbaOffset.
      C.MsixPbaOffset = F.NumberOr<uint32_t>("PbaOffset", 0x800, 0, 0xFFFFFFF8);
      break;
    case CapKind::Acs:
      C.AcsCapabilities = F.NumberOr<uint16_t>("AcsCapabilities", 0x1F, 0, 0xFFFF);
      break;
    case CapKind::Ari:
      C.AriNextFunction = F.NumberOr<uint8_t>("NextFunction", 0, 0, 255);
      break;
    case CapKind::SrIov:
      C.TotalVfs = F.NumberOr<uint16_t>("TotalVfs", 0, 0, 0xFFFF);
      C.VfDeviceId = F.NumberOr<uint16_t>("VfDeviceId", 0, 0, 0xFFFF);
      C.VfOffset = F.NumberOr<uint16_t>("VfOffset", 1, 0, 0xFFFF);
      C.VfStride = F.NumberOr<uint16_t>("VfStride", 1, 0, 0xFFFF);
      if (F.Has("VfBars")) ReadBars(F["VfBars"], 6, C.VfBars);
      break;
    // PowerManagement and Aer have no settings, so the type alone describes them.
    default:
      break;
  }
  return C;
}

// Declared ahead because ReadDevice and ReadDeviceList call each other: a bridge holds a list of
// devices that may be bridges again.
std::vector<BoardPciDevice> ReadDeviceList(const Field &List, const std::string &BaseDir);

// Pins are listed INTA first; pins left out are not wired.
BoardPciRouting ReadRouting(const Field &F)
{
  F.Known({"Slot", "Pirq", "Apic"});
  BoardPciRouting R;
  // R.Slot records that the key was given and R.SlotNumber its value, so RoutingJson can tell an
  // unnumbered entry apart.
  if (F.Has("Slot")) {
    R.Slot = true;
    R.SlotNumber = static_cast<uint8_t>(F["Slot"].Number(1, 0xFF));
  }
  if (F.Has("Pirq")) {
    Field List = F["Pirq"];
    // Checked before the loop, which indexes the fixed per-pin array with Pin.
    if (List.Size() > 4) List.Fail("at most four pins (INTA to INTD)");
    for (size_t Pin = 0; Pin < List.Size(); Pin++) {
      Field P = List.At(Pin);
      P.Known({"Link", "Irqs"});
      R.Pirq[Pin].Link = static_cast<uint8_t>(P["Link"].Number(0, 0xFF));
      R.Pirq[Pin].IrqBitmap = P.NumberOr<uint16_t>("Irqs", 0, 0, 0xFFFF);
    }
  }
  if (F.Has("Apic")) {
    Field List = F["Apic"];
    if (List.Size() > 4) List.Fail("at most four pins (INTA to INTD)");
    for (size_t Pin = 0; Pin < List.Size(); Pin++) {
      Field P = List.At(Pin);
      P.Known({"Input", "IoApic"});
      // Element 0 is the input and element 1 the I/O APIC it belongs to; RoutingJson relies on the
      // same order.
      R.Apic[Pin][0] = static_cast<uint8_t>(P["Input"].Number(0, 0xFF));
      R.Apic[Pin][1] = P.NumberOr<uint8_t>("IoApic", 0, 0, 0xFF);
    }
  }
  return R;
}

// Counts pins up to the last one that is wired and leaves out the rest, which read back as not
// wired. If only pins 0 and 2 are set, three entries are written, with zeros for pin 1, because
// the position in the list is the pin number.
json RoutingJson(const BoardPciRouting &R)
{
  json J = json::object();
  if (R.Slot) J["Slot"] = R.SlotNumber;
  size_t PirqPins = 0;
  size_t ApicPins = 0;
  for (size_t Pin = 0; Pin < 4; Pin++) {
    if (R.Pirq[Pin].Link != 0 || R.Pirq[Pin].IrqBitmap != 0) PirqPins = Pin + 1;
    if (R.Apic[Pin][0] != 0 || R.Apic[Pin][1] != 0) ApicPins = Pin + 1;
  }
  if (PirqPins != 0) {
    json List = json::array();
    for (size_t Pin = 0; Pin < PirqPins; Pin++) {
      List.push_back({{"Link", Hex(R.Pirq[Pin].Link)}, {"Irqs", Hex(R.Pirq[Pin].IrqBitmap)}});
    }
    J["Pirq"] = List;
  }
  if (ApicPins != 0) {
    json List = json::array();
    for (size_t Pin = 0; Pin < ApicPins; Pin++) {
      List.push_back({{"Input", R.Apic[Pin][0]}, {"IoApic", R.Apic[Pin][1]}});
    }
    J["Apic"] = List;
  }
  return J;
}

// Reads one function and, for a bridge, everything behind it. Bridge has to be read before Bars,
// Capabilities and Devices, since it sets the number of BAR slots, the allowed port types and
// whether children are permitted.
BoardPciDevice ReadDevice(const Field &F, const std::string &BaseDir)
{
  F.Known({"Name", "Device", "Function", "Role", "VendorId", "DeviceId", "Revision", "Class", "SubsystemVendorId",
           "SubsystemId", "InterruptPin", "Bridge", "Bars", "Rom", "Capabilities", "LinkUp", "LinkSpeed", "LinkWidth",
           "Devices", "Routing"});
  BoardPciDevice D;
  D.Name = F["Name"].String();
  if (D.Name.empty()) F["Name"].Fail("must not be empty");
  D.Device = static_cast<uint8_t>(F["Device"].Number(0, 31));
  D.Function = F.NumberOr<uint8_t>("Function", 0, 0, 7);
  D.Role = F.StringOr("Role", "");
  if (!D.Role.empty() && D.Role != "Lpc") F["Role"].Fail("\"" + D.Role + "\" is not a known role (Lpc)");
  // 0xFFFF is left out because that is what a configuration read returns when no device answers.
  D.Config.VendorId = static_cast<uint16_t>(F["VendorId"].Number(0, 0xFFFE));
  D.Config.DeviceId = static_cast<uint16_t>(F["DeviceId"].Number(0, 0xFFFF));
  D.Config.RevisionId = F.NumberOr<uint8_t>("Revision", 0, 0, 0xFF);
  D.Config.ClassCode = static_cast<uint32_t>(F["Class"].Number(0, 0xFFFFFF));
  D.Config.SubsystemVendorId = F.NumberOr<uint16_t>("SubsystemVendorId", 0, 0, 0xFFFF);
  D.Config.SubsystemId = F.NumberOr<uint16_t>("SubsystemId", 0, 0, 0xFFFF);
  D.Config.InterruptPin = F.NumberOr<uint8_t>("InterruptPin", 0, 0, 4);
  D.Config.Bridge = F.BoolOr("Bridge", false);
  if (F.Has("Bars")) ReadBars(F["Bars"], D.Config.Bridge ? 2 : 6, D.Config.Bars);
  if (F.Has("Rom")) {
    Field Rom = F["Rom"];
    Rom.Known({"Size", "File"});
    uint64_t Size = Rom["Size"].Number(2048, 0x1000000);
    if (!IsPowerOfTwo(Size)) Rom["Size"].Fail("must be a power of two");
    D.Config.RomSize = static_cast<uint32_t>(Size);
    // The name is stored as written, without being joined to BaseDir here.
    D.RomFile = Rom.StringOr("File", "");
  }
  bool Express = false;
  // Capability types already seen; each may occur once per function.
  std::set<int> Kinds;
  if (F.Has("Capabilities")) {
    Field List = F["Capabilities"];
    for (size_t Index = 0; Index < List.Size(); Index++) {
      PciCapabilityDesc C = ReadCapability(List.At(Index), D.Config.Bridge);
      if (!Kinds.insert(static_cast<int>(C.Type)).second) List.At(Index)["Type"].Fail("listed twice");
      Express = Express || C.Type == CapKind::PciExpress;
      D.Config.Capabilities.push_back(C);
    }
    // A second pass, because Express is only settled once the whole list has been read: Aer may be
    // listed before PciExpress. Capabilities were pushed in list order, so Index finds the
    // matching JSON entry for the message.
    for (size_t Index = 0; Index < D.Config.Capabilities.size(); Index++) {
      CapKind K = D.Config.Capabilities[Index].Type;
      bool Extended = K == CapKind::Aer || K == CapKind::Acs || K == CapKind::Ari || K == CapKind::SrIov;
      if (Extended && !Express) List.At(Index)["Type"].Fail("an extended capability needs a PciExpress capability");
    }
  }
  D.Config.LinkUp = F.BoolOr("LinkUp", true);
  D.Config.LinkSpeed = F.NumberOr<uint8_t>("LinkSpeed", 0, 0, 5);
  D.Config.LinkWidth = F.NumberOr<uint8_t>("LinkWidth", 0, 0, 32);
  if (F.Has("Devices")) {
    // Applies to an empty list too: the key itself is refused on a function that is not a bridge.
    if (!D.Config.Bridge) F["Devices"].Fail("only a bridge has devices behind it");
    D.Devices = ReadDeviceList(F["Devices"], BaseDir);
  }
  if (F.Has("Routing")) {
    // Set even for an empty Routing object, which therefore survives being written and read again.
    D.HasRouting = true;
    D.Routing = ReadRouting(F["Routing"]);
  }
  return D;
}

// The functions on one bus: each place (device, function) once.
std::vector<BoardPciDevice> ReadDeviceList(const Field &List, const std::string &BaseDir)
{
  std::vector<BoardPciDevice> Devices;
  // Local to this call, so uniqueness holds per bus: a device behind a bridge may reuse a place
  // taken on the bus above.
  std::set<int> Places;
  for (size_t Index = 0; Index < List.Size(); Index++) {
    Devices.push_back(ReadDevice(List.At(Index), BaseDir));
    // Valid only until the next push_back, which may move the elements; it is not used beyond this
    // iteration.
    const BoardPciDevice &D = Devices.back();
    // Function is at most 7, so device * 8 + function is unique: device 3 function 1 gives 25, and
    // the highest place is 31 * 8 + 7 = 255.
    if (!Places.insert(D.Device * 8 + D.Function).second) {
      List.At(Index)["Device"].Fail("device " + std::to_string(D.Device) + " function " + std::to_string(D.Function) +
                                    " is already taken");
    }
  }
  return Devices;
}

SuperIoDesc ReadSuperIo(const Field &F)
{
  F.Known({"Name", "Port", "EnterKey", "ExitKey", "Globals", "SerialDevice"});
  SuperIoDesc S;
  S.Name = F["Name"].String();
  S.Port = static_cast<uint16_t>(F["Port"].Number(0, 0xFFFE));
  if (F.Has("EnterKey")) {
    Field Key = F["EnterKey"];
    for (size_t Index = 0; Index < Key.Size(); Index++) S.EnterKey.push_back(static_cast<uint8_t>(Key.At(Index).Number(0, 0xFF)));
  }
  S.ExitKey = F.NumberOr<uint8_t>("ExitKey", 0xAA, 0, 0xFF);
  if (F.Has("Globals")) {
    Field Globals = F["Globals"];
    if (!Globals.Raw().is_object()) Globals.Fail("expected an object of register: value");
    // The register numbers are the object's keys, so they cannot be checked against a fixed list
    // with Known and are walked directly.
    for (auto It = Globals.Raw().begin(); It != Globals.Raw().end(); ++It) {
      // JSON keys are always strings. Wrapping the key in a json value lets Number parse "0x24"
      // and check its range like any other number. It has to be a named variable because Field
      // only keeps a reference.
      json KeyText = It.key();
      Field Key(KeyText, Globals.Path() + "." + It.key());
      uint8_t Index = static_cast<uint8_t>(Key.Number(0, 0x2F));
      // Stored by number and not by spelling, so "0x10" and "16" are the same register and the one
      // visited later stays.
      S.Globals[Index] = static_cast<uint8_t>(Field(*It, Key.Path()).Number(0, 0xFF));
    }
  }
  S.SerialDevice = F.NumberOr<uint8_t>("SerialDevice", 3, 0, 0xFF);
  return S;
}

// F is the Memory object that B.Memory was filled from, and Ram must match it index by index so
// that messages point to the right entry. Chipset must already be read too, as the ECAM window
// comes from there.
void CheckMemory(const Field &F, const Board &B)
{
  const BoardMemory &M = B.Memory;
  for (size_t Index = 0; Index < M.Ram.size(); Index++) {
    Field R = F["Ram"].At(Index);
    const RamRange &Range = M.Ram[Index];
    if (Range.Base < PhysicalMemory::LegacyLimit) R["Base"].Fail("RAM below 1 MiB is the legacy region");
    // Or-ing the two values tests the low 12 bits of both at once.
    if ((Range.Base | Range.Size) & 0xFFF) R.Fail("base and size must be 4 KiB aligned");
    if (Range.Size == 0) R["Size"].Fail("must not be 0");
    // Comparing only with earlier entries covers each pair once.
    for (size_t Other = 0; Other < Index; Other++) {
      const RamRange &O = M.Ram[Other];
      // The ends are exclusive, so ranges that merely touch are fine: 1 MiB to 2 GiB and 2 GiB to
      // 3 GiB do not overlap, as 2 GiB < 2 GiB is false.
      if (Range.Base < O.Base + O.Size && O.Base < Range.Base + Range.Size) R.Fail("overlaps Ram[" + std::to_string(Other) + "]");
    }
    // ECAM takes 1 MiB of address space per bus, so 256 buses cover 256 MiB.
    uint64_t EcamEnd = B.Chipset.EcamBase + (uint64_t{B.Chipset.EcamBuses} << 20);
    if (Range.Base < EcamEnd && B.Chipset.EcamBase < Range.Base + Range.Size) R.Fail("overlaps the ECAM window");
  }
  Field Tseg = F["Tseg"];
  if (!IsPowerOfTwo(M.TsegSize) || M.TsegSize < (1ULL << 20) || M.TsegSize > (64ULL << 20)) {
    Tseg["Size"].Fail("must be a power of two from 1 MiB to 64 MiB");
  }
  // The mask is only right for a power of two, which the check above has established. For 8 MiB it
  // is 0x7FFFFF.
  if (M.TsegBase & (M.TsegSize - 1)) Tseg["Base"].Fail("must be aligned to the TSEG size");
  // One range has to hold all of TSEG; lying across two adjoining ranges is not enough.
  bool Inside = false;
  for (const RamRange &Range : M.Ram) {
    Inside = Inside || (M.TsegBase >= Range.Base && M.TsegBase + M.TsegSize <= Range.Base + Range.Size);
  }
  if (!Inside) Tseg.Fail("must lie inside one RAM range");
}

}  // namespace

// Builds the whole board or throws BoardError at the first problem. The order of the sections
// matters: node and root bridge sockets are checked against Processors, and RAM and bus ranges
// against the ECAM window in Chipset.
Board Board::FromJson(const json &Json, const std::string &BaseDir)
{
  Field Root(Json, "");
  Root.Known({"Name", "Processors", "Memory", "Pci", "Chipset", "SetupOverrides", "UsbDevices"});
  Board B;
  B.BaseDir = BaseDir;
  B.Name = Root.StringOr("Name", "board");

  Field Cpu = Root["Processors"];
  Cpu.Known({"Sockets", "CoresPerSocket", "ThreadsPerCore", "Signature", "McaBanks", "TscHz"});
  B.Processors.Sockets = static_cast<uint32_t>(Cpu["Sockets"].Number(1, 4));
  B.Processors.CoresPerSocket = static_cast<uint32_t>(Cpu["CoresPerSocket"].Number(1, 32));
  B.Processors.ThreadsPerCore = static_cast<uint32_t>(Cpu["ThreadsPerCore"].Number(1, 2));
  // Here the default is the value the new Board already holds, so an absent key leaves it
  // unchanged.
  B.Processors.Signature = Cpu.NumberOr<uint32_t>("Signature", B.Processors.Signature, 0, 0xFFFFFFFF);
  B.Processors.McaBanks = Cpu.NumberOr<uint32_t>("McaBanks", B.Processors.McaBanks, 1, 32);
  B.Processors.TscHz = Cpu.NumberOr<uint64_t>("TscHz", B.Processors.TscHz, 1000000, 10000000000ULL);

  // Without this section the Board keeps its own initial values; the literal defaults below apply
  // only when Chipset is present but a key in it is not.
  if (Root.Has("Chipset")) {
    Field C = Root["Chipset"];
    C.Known({"EcamBase", "EcamBuses", "PmBase", "Com1Base", "WallClock", "EbdaSegment", "EbdaSizeKiB", "SuperIo"});
    // The upper limit is the last 256 MiB aligned address in 64 bits. The mask below then refuses
    // bases that are in range but not aligned.
    B.Chipset.EcamBase = C.NumberOr<uint64_t>("EcamBase", B.Chipset.EcamBase, 0, 0xFFFFFFFFF0000000ULL);
    if (B.Chipset.EcamBase & 0xFFFFFFF) C["EcamBase"].Fail("must be 256 MiB aligned");
    B.Chipset.EcamBuses = C.NumberOr<uint16_t>("EcamBuses", 256, 1, 256);
    B.Chipset.PmBase = C.NumberOr<uint16_t>("PmBase", 0x400, 0x80, 0xFF80);
    if (B.Chipset.PmBase & 0x7F) C["PmBase"].Fail("must be 128-byte aligned");
    B.Chipset.Com1Base = C.NumberOr<uint16_t>("Com1Base", 0x3F8, 0, 0xFFF8);
    // Read with Signed, so a negative value is allowed here, unlike in the other numeric fields.
    if (C.Has("WallClock")) B.Chipset.WallClock = C["WallClock"].Signed();
    B.Chipset.EbdaSegment = C.NumberOr<uint16_t>("EbdaSegment", 0x9FC0, 0x8000, 0x9FFF);
    B.Chipset.EbdaSizeKiB = C.NumberOr<uint8_t>("EbdaSizeKiB", 1, 1, 64);
    // A segment counts 16-byte units. The defaults just fit: 0x9FC0 * 16 + 1024 = 0x9FC00 + 0x400
    // = 0xA0000, which is not above the limit.
    if (uint32_t{B.Chipset.EbdaSegment} * 16 + B.Chipset.EbdaSizeKiB * 1024u > 0xA0000) {
      C["EbdaSizeKiB"].Fail("the EBDA must end below 0xA0000");
    }
    if (C.Has("SuperIo")) {
      Field List = C["SuperIo"];
      for (size_t Index = 0; Index < List.Size(); Index++) B.Chipset.SuperIo.push_back(ReadSuperIo(List.At(Index)));
    }
  }

  Field Mem = Root["Memory"];
  Mem.Known({"Ram", "Tseg", "Nodes"});
  Field Ram = Mem["Ram"];
  for (size_t Index = 0; Index < Ram.Size(); Index++) {
    Field R = Ram.At(Index);
    R.Known({"Base", "Size"});
    B.Memory.Ram.push_back({R["Base"].Number(), R["Size"].Number()});
  }
  if (B.Memory.Ram.empty()) Ram.Fail("at least one RAM range");
  Field Tseg = Mem["Tseg"];
  Tseg.Known({"Base", "Size"});
  B.Memory.TsegBase = Tseg["Base"].Number();
  B.Memory.TsegSize = Tseg["Size"].Number();
  // Has to come after Chipset, Ram and Tseg are all filled in, since it compares them with each
  // other.
  CheckMemory(Mem, B);
  Field Nodes = Mem["Nodes"];
  std::set<int> SeenNodes;
  for (size_t Index = 0; Index < Nodes.Size(); Index++) {
    Field N = Nodes.At(Index);
    N.Known({"Socket", "Controller", "Enabled", "Channels"});
    BoardMemoryNode Node;
    // Sockets is at least 1 by now, so the subtraction cannot wrap.
    Node.Socket = static_cast<uint8_t>(N["Socket"].Number(0, B.Processors.Sockets - 1));
    Node.Controller = static_cast<uint8_t>(N["Controller"].Number(0, 1));
    Node.Enabled = N.BoolOr("Enabled", true);
    // Uniqueness is judged on the number that Node() derives, and the set is used again below to
    // find sibling controllers.
    if (!SeenNodes.insert(Node.Node()).second) N.Fail("node " + std::to_string(Node.Node()) + " is listed twice");
    Field Channels = N["Channels"];
    std::set<int> SeenChannels;
    for (size_t C = 0; C < Channels.Size(); C++) {
      Field Ch = Channels.At(C);
      Ch.Known({"Channel", "Dimms"});
      BoardChannel Channel;
      Channel.Channel = static_cast<uint8_t>(Ch["Channel"].Number(0, 3));
      if (!SeenChannels.insert(Channel.Channel).second) Ch["Channel"].Fail("listed twice");
      Field Dimms = Ch["Dimms"];
      // Started afresh for every channel, as slot numbers only have to differ within one.
      std::set<int> SeenSlots;
      for (size_t D = 0; D < Dimms.Size(); D++) {
        Field Dm = Dimms.At(D);
        Dm.Known({"Slot", "Size", "Ranks", "Type", "Speed", "X4", "VendorId"});
        BoardDimm Dimm;
        Dimm.Slot = static_cast<uint8_t>(Dm["Slot"].Number(0, 2));
        if (!SeenSlots.insert(Dimm.Slot).second) Dm["Slot"].Fail("listed twice");
        Dimm.Size = Dm["Size"].Number(64ULL << 20, 256ULL << 30);
        // Not limited to powers of two: 192 MiB passes, 100 MiB does not.
        if (Dimm.Size % (64ULL << 20)) Dm["Size"].Fail("must be a multiple of 64 MiB");
        Dimm.Ranks = static_cast<uint8_t>(Dm["Ranks"].Number(1, 4));
        // The range check admits 3, so it has to be refused separately.
        if (Dimm.Ranks == 3) Dm["Ranks"].Fail("must be 1, 2 or 4");
        Dimm.Type = Dm["Type"].String();
        if (Dimm.Type != "DDR3" && Dimm.Type != "DDR4") Dm["Type"].Fail("\"" + Dimm.Type + "\" is not DDR3 or DDR4");
        Dimm.Speed = Dm.NumberOr<uint16_t>("Speed", 2133, 800, 3200);
        Dimm.X4 = Dm.BoolOr("X4", false);
        Dimm.VendorId = Dm.NumberOr<uint16_t>("VendorId", 0, 0, 0xFFFF);
        Channel.Dimms.push_back(Dimm);
      }
      Node.Channels.push_back(Channel);
    }
    B.Memory.Nodes.push_back(Node);
  }
  // A socket with two controllers gives each of them two of its four channels.
  for (size_t Index = 0; Index < B.Memory.Nodes.size(); Index++) {
    const BoardMemoryNode &Node = B.Memory.Nodes[Index];
    // Flipping the lowest bit of the node number gives the other controller of the socket, which
    // holds as long as Node() keeps the controller in that bit. This is a separate loop because
    // the sibling may be listed later. A node counts as a sibling even if Enabled is false.
    bool Sibling = SeenNodes.count(Node.Node() ^ 1) != 0;
    for (size_t C = 0; C < Node.Channels.size(); C++) {
      if (Sibling && Node.Channels[C].Channel > 1) {
        Nodes.At(Index)["Channels"].At(C)["Channel"].Fail(
            "a socket with two controllers has channels 0 and 1 on each");
      }
    }
  }

  Field Pci = Root["Pci"];
  Pci.Known({"RootBridges"});
  Field Roots = Pci["RootBridges"];
  for (size_t Index = 0; Index < Roots.Size(); Index++) {
    Field R = Roots.At(Index);
    R.Known({"Name", "Segment", "Socket", "Buses", "Io", "Mmio", "Devices"});
    // Hides the outer Root, the Field for the whole document, until the end of the loop body. Code
    // added inside the loop that needs the document must not use this name.
    BoardRootBridge Root;
    Root.Name = R["Name"].String();
    Root.Segment = R.NumberOr<uint16_t>("Segment", 0, 0, 0);  // one ECAM window: segment 0
    Root.Socket = static_cast<uint8_t>(R.NumberOr<uint8_t>("Socket", 0, 0, B.Processors.Sockets - 1));
    AddressRange Buses = ReadRange(R["Buses"], 0xFF);
    Root.BusBase = static_cast<uint8_t>(Buses.Base);
    Root.BusLimit = static_cast<uint8_t>(Buses.Limit);
    // BusLimit is inclusive, hence >=: with 64 ECAM buses the last usable bus is 63.
    if (Root.BusLimit >= B.Chipset.EcamBuses) R["Buses"].Fail("beyond the buses the ECAM window covers");
    for (const BoardRootBridge &Other : B.RootBridges) {
      // Inclusive ranges, so sharing a single bus is an overlap, while [0, 0x7F] and [0x80, 0xFF]
      // are not. Segment need not be compared because it can only be 0.
      if (Root.BusBase <= Other.BusLimit && Other.BusBase <= Root.BusLimit) R["Buses"].Fail("overlaps " + Other.Name);
    }
    if (R.Has("Io")) {
      for (size_t W = 0; W < R["Io"].Size(); W++) Root.Io.push_back(ReadRange(R["Io"].At(W), 0xFFFF));
    }
    if (R.Has("Mmio")) {
      for (size_t W = 0; W < R["Mmio"].Size(); W++) Root.Mmio.push_back(ReadRange(R["Mmio"].At(W), UINT64_MAX));
    }
    Root.Devices = ReadDeviceList(R["Devices"], BaseDir);
    // Moved to avoid copying the device tree; Root must not be read after this.
    B.RootBridges.push_back(std::move(Root));
  }

  if (Root.Has("SetupOverrides")) {
    Field List = Root["SetupOverrides"];
    for (size_t Index = 0; Index < List.Size(); Index++) {
      Field O = List.At(Index);
      O.Known({"Offset", "Bytes"});
      BoardSetupOverride Override;
      Override.Offset = static_cast<uint32_t>(O["Offset"].Number(0, SetupRecordSize - 1));
      Field Bytes = O["Bytes"];
      for (size_t At = 0; At < Bytes.Size(); At++) Override.Bytes.push_back(static_cast<uint8_t>(Bytes.At(At).Number(0, 0xFF)));
      if (Override.Bytes.empty()) Bytes.Fail("at least one byte");
      // Ending exactly at SetupRecordSize is allowed: the last byte then sits at SetupRecordSize -
      // 1.
      if (Override.Offset + Override.Bytes.size() > SetupRecordSize) {
        Bytes.Fail("runs past the " + std::to_string(SetupRecordSize) + "-byte setup record");
      }
      B.SetupOverrides.push_back(Override);
    }
  }
  if (Root.Has("UsbDevices")) {
    // Called only for its type check; the count is not needed.
    Root["UsbDevices"].Size();  // an array
    // Taken over as raw JSON. The entries are not examined here, so an unknown or misspelt key in
    // them is not reported by this reader.
    B.UsbDevices = Json.at("UsbDevices");
  }
  return B;
}

// Turns syntax errors of the JSON library into BoardError, so callers have one type to catch for
// both malformed text and wrong values. There is no field to name yet, hence "(file)".
Board Board::Parse(const std::string &Text, const std::string &BaseDir)
{
  json Json;
  try {
    Json = json::parse(Text);
  } catch (const json::parse_error &Error) {
    throw BoardError("(file)", std::string("not valid JSON: ") + Error.what());
  }
  return FromJson(Json, BaseDir);
}

Board Board::Load(const std::string &Path)
{
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw BoardError(Path, "cannot be read");
  std::stringstream Text;
  Text << In.rdbuf();
  size_t Slash = Path.find_last_of('/');
  // The directory of the file becomes BaseDir: "boards/a.json" gives "boards", and a bare "a.json"
  // gives the current directory.
  std::string Dir = Slash == std::string::npos ? "." : Path.substr(0, Slash);
  try {
    return Parse(Text.str(), Dir);
  } catch (const BoardError &Error) {
    // Puts the file name in front of the field path and keeps the reason, so a message leads from
    // the file to the exact field.
    throw BoardError(Path + ": " + Error.Field(), Error.Reason());
  }
}

// The built-in description takes the same path as a file and has to pass the same checks.
Board Board::Default() { return Parse(DefaultJson(), "."); }

// --- writing ---------------------------------------------------------------

namespace {

json BarJson(uint8_t Index, const PciBarDesc &Bar)
{
  json J = {{"Index", Index}, {"Type", BarKindName(Bar.Kind)}, {"Size", SizeText(Bar.Size)}};
  if (Bar.Prefetchable) J["Prefetchable"] = true;
  return J;
}

// Skips empty slots, which includes the upper half of a 64-bit BAR. The index is written with each
// entry, so the gaps are restored on reading.
json BarsJson(const std::array<PciBarDesc, 6> &Bars)
{
  json Out = json::array();
  for (uint8_t Index = 0; Index < 6; Index++) {
    if (Bars[Index].Kind != PciBarKind::None) Out.push_back(BarJson(Index, Bars[Index]));
  }
  return Out;
}

// The counterpart of ReadCapability. A setting may only be left out when the reader's default
// equals the omitted value, as with HotPlug false; those with other defaults, such as
// MaxLinkSpeed, are always written.
json CapabilityJson(const PciCapabilityDesc &C)
{
  json J = {{"Type", CapKindName(C.Type)}};
  switch (C.Type) {
    case CapKind::PciExpress:
      J["PortType"] = PortTypeName(C.PortType);
      J["MaxLinkSpeed"] = C.MaxLinkSpeed;
      J["MaxLinkWidth"] = C.MaxLinkWidth;
      J["PortNumber"] = C.PortNumber;
      J["MaxPayload"] = C.MaxPayloadSupported;
      if (C.SlotImplemented) J["Slot"] = C.SlotNumber;
      if (C.HotPlugCapable) J["HotPlug"] = true;
      break;
    case CapKind::Msi:
      J["Vectors"] = C.MsiVectors;
      J["Address64"] = C.Msi64Bit;
      break;
    case CapKind::MsiX:
      J["TableSize"] = C.MsixTableSize;
      J["TableBar"] = C.MsixTableBar;
      J["TableOffset"] = Hex(C.MsixTableOffset);
      J["PbaBar"] = C.MsixPbaBar;
      J["PbaOffset"] = Hex(C.MsixPbaOffset);
      break;
    case CapKind::Acs: J["AcsCapabilities"] = Hex(C.AcsCapabilities); break;
    case CapKind::Ari: J["NextFunction"] = C.AriNextFunction; break;
    // The braces are required: without them the jump to the default label would cross the
    // initialisation of Bars, which C++ does not allow.
    case CapKind::SrIov: {
      J["TotalVfs"] = C.TotalVfs;
      J["VfDeviceId"] = Hex(C.VfDeviceId);
      J["VfOffset"] = C.VfOffset;
      J["VfStride"] = C.VfStride;
      json Bars = BarsJson(C.VfBars);
      if (!Bars.empty()) J["VfBars"] = Bars;
      break;
    }
    default:
      break;
  }
  return J;
}

// Optional fields are written only when they differ from what ReadDevice assumes for a missing
// key. Changing a default there without changing the condition here would alter boards on a round
// trip.
json DeviceJson(const BoardPciDevice &D)
{
  const PciFunctionDesc &C = D.Config;
  json J = {{"Name", D.Name},          {"Device", D.Device},         {"Function", D.Function},
            {"VendorId", Hex(C.VendorId)}, {"DeviceId", Hex(C.DeviceId)}, {"Class", Hex(C.ClassCode)}};
  if (!D.Role.empty()) J["Role"] = D.Role;
  if (C.RevisionId) J["Revision"] = Hex(C.RevisionId);
  if (C.SubsystemVendorId) J["SubsystemVendorId"] = Hex(C.SubsystemVendorId);
  if (C.SubsystemId) J["SubsystemId"] = Hex(C.SubsystemId);
  if (C.InterruptPin) J["InterruptPin"] = C.InterruptPin;
  if (C.Bridge) J["Bridge"] = true;
  json Bars = BarsJson(C.Bars);
  if (!Bars.empty()) J["Bars"] = Bars;
  if (C.RomSize) {
    J["Rom"] = {{"Size", SizeText(C.RomSize)}};
    if (!D.RomFile.empty()) J["Rom"]["File"] = D.RomFile;
  }
  if (!C.Capabilities.empty()) {
    json Caps = json::array();
    for (const PciCapabilityDesc &Cap : C.Capabilities) Caps.push_back(CapabilityJson(Cap));
    J["Capabilities"] = Caps;
  }
  // The reverse of the other flags: the reader assumes true, so only false has to be written.
  if (!C.LinkUp) J["LinkUp"] = false;
  if (C.LinkSpeed) J["LinkSpeed"] = C.LinkSpeed;
  if (C.LinkWidth) J["LinkWidth"] = C.LinkWidth;
  if (!D.Devices.empty()) {
    json Children = json::array();
    // Recurses through the bridges, so the nesting of the output follows the bus tree.
    for (const BoardPciDevice &Child : D.Devices) Children.push_back(DeviceJson(Child));
    J["Devices"] = Children;
  }
  if (D.HasRouting) J["Routing"] = RoutingJson(D.Routing);
  return J;
}

json RangesJson(const std::vector<AddressRange> &Ranges)
{
  json Out = json::array();
  // Two plain strings in braces become a JSON array, giving the [base, limit] form that ReadRange
  // expects, and not an object.
  for (const AddressRange &R : Ranges) Out.push_back({Hex(R.Base), Hex(R.Limit)});
  return Out;
}

}  // namespace

// Writes the form that FromJson reads: sizes through SizeText, and addresses and ids through Hex
// as strings. BaseDir is not part of the output; the caller supplies it again when reading.
json Board::ToJson() const
{
  json J;
  J["Name"] = Name;
  J["Processors"] = {{"Sockets", Processors.Sockets},
                     {"CoresPerSocket", Processors.CoresPerSocket},
                     {"ThreadsPerCore", Processors.ThreadsPerCore},
                     {"Signature", Hex(Processors.Signature)},
                     {"McaBanks", Processors.McaBanks},
                     {"TscHz", Processors.TscHz}};
  // Lists start as json::array() because a default json value is null: an empty list would then be
  // written as null, which Size() refuses when the board is read back.
  json Ram = json::array();
  for (const RamRange &R : Memory.Ram) Ram.push_back({{"Base", Hex(R.Base)}, {"Size", SizeText(R.Size)}});
  json Nodes = json::array();
  for (const BoardMemoryNode &N : Memory.Nodes) {
    json Channels = json::array();
    for (const BoardChannel &C : N.Channels) {
      json Dimms = json::array();
      for (const BoardDimm &D : C.Dimms) {
        Dimms.push_back({{"Slot", D.Slot}, {"Size", SizeText(D.Size)}, {"Ranks", D.Ranks}, {"Type", D.Type},
                         {"Speed", D.Speed}, {"X4", D.X4}, {"VendorId", Hex(D.VendorId)}});
      }
      Channels.push_back({{"Channel", C.Channel}, {"Dimms", Dimms}});
    }
    Nodes.push_back({{"Socket", N.Socket}, {"Controller", N.Controller}, {"Enabled", N.Enabled}, {"Channels", Channels}});
  }
  J["Memory"] = {{"Ram", Ram}, {"Tseg", {{"Base", Hex(Memory.TsegBase)}, {"Size", SizeText(Memory.TsegSize)}}}, {"Nodes", Nodes}};
  json Roots = json::array();
  for (const BoardRootBridge &R : RootBridges) {
    json Devices = json::array();
    for (const BoardPciDevice &D : R.Devices) Devices.push_back(DeviceJson(D));
    Roots.push_back({{"Name", R.Name}, {"Segment", R.Segment}, {"Socket", R.Socket},
                     {"Buses", {Hex(R.BusBase), Hex(R.BusLimit)}}, {"Io", RangesJson(R.Io)},
                     {"Mmio", RangesJson(R.Mmio)}, {"Devices", Devices}});
  }
  J["Pci"] = {{"RootBridges", Roots}};
  json SuperIo = json::array();
  for (const SuperIoDesc &S : Chipset.SuperIo) {
    json Key = json::array();
    for (uint8_t Byte : S.EnterKey) Key.push_back(Hex(Byte));
    json Globals = json::object();
    // JSON keys must be strings, so the register number is written as hex text, which ReadSuperIo
    // turns back into a number.
    for (const auto &[Index, Value] : S.Globals) Globals[Hex(Index)] = Hex(Value);
    SuperIo.push_back({{"Name", S.Name}, {"Port", Hex(S.Port)}, {"EnterKey", Key}, {"ExitKey", Hex(S.ExitKey)},
                       {"Globals", Globals}, {"SerialDevice", S.SerialDevice}});
  }
  // Written in full even where the values equal the defaults, so the output does not depend on the
  // reader's defaults for this section.
  J["Chipset"] = {{"EcamBase", Hex(Chipset.EcamBase)}, {"EcamBuses", Chipset.EcamBuses},
                  {"PmBase", Hex(Chipset.PmBase)},     {"Com1Base", Hex(Chipset.Com1Base)},
                  {"WallClock", Chipset.WallClock},    {"EbdaSegment", Hex(Chipset.EbdaSegment)},
                  {"EbdaSizeKiB", Chipset.EbdaSizeKiB}, {"SuperIo", SuperIo}};
  json Overrides = json::array();
  for (const BoardSetupOverride &O : SetupOverrides) {
    json Bytes = json::array();
    for (uint8_t Byte : O.Bytes) Bytes.push_back(Hex(Byte));
    Overrides.push_back({{"Offset", Hex(O.Offset)}, {"Bytes", Bytes}});
  }
  J["SetupOverrides"] = Overrides;
  J["UsbDevices"] = UsbDevices;
  return J;
}

}  // namespace Machine
