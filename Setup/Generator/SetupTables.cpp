// Reading and interpreting the setup record tables.
#include "SetupTables.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace SetupTables {

namespace fs = std::filesystem;

// A missing column is an error, not an empty cell, so a misspelled header cannot pass unnoticed.
// The reference points into this row's map and lasts only as long as the row.
const std::string &TsvRow::Cell(const std::string &Column) const
{
  auto It = Cells.find(Column);
  if (It == Cells.end()) {
    Fail("no column '" + Column + "'");
  }
  return It->second;
}

// The text has the form "Records.tsv:7: what". Callers rely on this not returning: they use a
// checked value straight after the call, with no else branch.
void TsvRow::Fail(const std::string &What) const
{
  throw TableError(File + ":" + std::to_string(Line) + ": " + What);
}

// Empty cells are kept, also at the end: "a" TAB TAB "b" gives three cells and "a" TAB gives two.
// ReadTsv needs this to compare cell counts.
static std::vector<std::string> SplitTabs(const std::string &Line)
{
  std::vector<std::string> Cells;
  size_t Start = 0;
  for (;;) {
    size_t Tab = Line.find('\t', Start);
    Cells.push_back(Line.substr(Start, Tab == std::string::npos ? std::string::npos : Tab - Start));
    if (Tab == std::string::npos) {
      return Cells;
    }
    Start = Tab + 1;
  }
}

std::vector<TsvRow> ReadTsv(const fs::path &Path)
{
  std::ifstream In(Path);
  if (!In) {
    throw TableError(Path.string() + ": cannot open");
  }
  std::vector<std::string> Columns;
  std::vector<TsvRow> Rows;
  std::string Line;
  int LineNumber = 0;
  while (std::getline(In, Line)) {
    ++LineNumber;
    // A file with CRLF line ends can leave the '\r' on the last cell, where it would spoil a
    // number or a name.
    if (!Line.empty() && Line.back() == '\r') {
      Line.pop_back();
    }
    // This comes after the line count and before the header test, so skipped lines still count in
    // error positions and comments may stand above the header.
    if (Line.empty() || Line[0] == '#') {
      continue;
    }
    std::vector<std::string> Cells = SplitTabs(Line);
    // No columns yet means the header is still to come. SplitTabs returns at least one cell, so
    // the first line that gets here ends that state.
    if (Columns.empty()) {
      Columns = Cells;
      continue;
    }
    TsvRow Row{Path.filename().string(), LineNumber, {}};
    if (Cells.size() != Columns.size()) {
      Row.Fail("expected " + std::to_string(Columns.size()) + " cells, found " + std::to_string(Cells.size()));
    }
    for (size_t I = 0; I < Cells.size(); ++I) {
      Row.Cells[Columns[I]] = Cells[I];
    }
    Rows.push_back(std::move(Row));
  }
  return Rows;
}

// Binary mode keeps '\n' as given on any host. A failed open is not tested separately: it leaves
// the stream in a failed state, which the check after the flush also catches.
void WriteFile(const fs::path &Path, const std::string &Text)
{
  std::ofstream Out(Path, std::ios::binary);
  Out << Text;
  if (!Out.flush()) {
    throw TableError(Path.string() + ": cannot write");
  }
}

// Signs, spaces and a bare "0x" are refused. A leading zero does not mean octal: "010" is 10.
std::optional<uint64_t> ParseNumber(const std::string &Text)
{
  if (Text.empty()) {
    return std::nullopt;
  }
  int Base = 10;
  size_t Start = 0;
  if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
    Base = 16;
    Start = 2;
  }
  uint64_t Value = 0;
  for (size_t I = Start; I < Text.size(); ++I) {
    char C = Text[I];
    unsigned Digit;
    if (C >= '0' && C <= '9') {
      Digit = unsigned(C - '0');
    } else if (Base == 16 && C >= 'A' && C <= 'F') {
      Digit = unsigned(C - 'A' + 10);
    } else if (Base == 16 && C >= 'a' && C <= 'f') {
      Digit = unsigned(C - 'a' + 10);
    } else {
      return std::nullopt;
    }
    // The test runs before the multiplication, which would wrap silently. In decimal,
    // 1844674407370955161 may still take the digit 5, giving UINT64_MAX, but with the digit 6 the
    // limit drops to 1844674407370955160 and the text is refused.
    if (Value > (UINT64_MAX - Digit) / unsigned(Base)) {
      return std::nullopt;  // does not fit 64 bits
    }
    Value = Value * unsigned(Base) + Digit;
  }
  return Value;
}

static uint64_t Number(const TsvRow &Row, const std::string &Column)
{
  auto Value = ParseNumber(Row.Cell(Column));
  if (!Value) {
    Row.Fail(Column + " '" + Row.Cell(Column) + "' is not a number");
  }
  return *Value;
}

// Unlike SplitTabs, empty text gives no parts and a trailing separator adds none: "a;b;" gives two
// parts. An empty part in the middle is kept.
static std::vector<std::string> Split(const std::string &Text, char Separator)
{
  std::vector<std::string> Parts;
  if (Text.empty()) {
    return Parts;
  }
  std::stringstream In(Text);
  std::string Part;
  while (std::getline(In, Part, Separator)) {
    Parts.push_back(Part);
  }
  return Parts;
}

// Names match exactly, including case. No return follows the last line because Fail does not come
// back.
static FieldKind ParseKind(const TsvRow &Row)
{
  const std::string &Kind = Row.Cell("kind");
  if (Kind == "oneof") return FieldKind::OneOf;
  if (Kind == "numeric") return FieldKind::Numeric;
  if (Kind == "checkbox") return FieldKind::Checkbox;
  if (Kind == "reserved") return FieldKind::Reserved;
  if (Kind == "string") return FieldKind::String;
  Row.Fail("unknown kind '" + Kind + "'");
}

static FieldRow ParseField(const TsvRow &Row)
{
  FieldRow F;
  F.File = Row.File;
  F.Line = Row.Line;
  F.First = uint32_t(Number(Row, "first"));
  F.Last = uint32_t(Number(Row, "last"));
  F.Count = uint32_t(Number(Row, "count"));
  F.Width = uint32_t(Number(Row, "width"));
  F.Kind = ParseKind(Row);
  // Later code divides the row into elements and walks First to Last inclusive, so it needs a
  // non-empty range. Whether Count x Width fills that range is left to LayoutProblems.
  if (F.Last < F.First || F.Count == 0 || F.Width == 0) {
    Row.Fail("empty or reversed row");
  }
  if (F.HasQuestion() && F.Width != 1 && F.Width != 2 && F.Width != 4 && F.Width != 8) {
    Row.Fail("a question field is 1, 2, 4 or 8 bytes wide");
  }
  // The labels are only split here; LoadTables checks that they exist, since this function does
  // not see the option sets.
  if (F.Kind == FieldKind::OneOf) {
    F.Sets = Split(Row.Cell("sets"), '/');
    if (F.Sets.empty()) {
      Row.Fail("one-of row without an option set");
    }
  }
  if (F.Kind == FieldKind::Numeric) {
    F.Minimum = Number(Row, "min");
    F.Maximum = Number(Row, "max");
    F.Step = Number(Row, "step");
  }
  // "-" is the only way to say there is no default. An empty cell goes on to Number and fails
  // there.
  const std::string &Default = Row.Cell("default");
  if (Default != "-") {
    if (!F.HasQuestion()) {
      Row.Fail("a row without a question has no default");
    }
    F.Default = Number(Row, "default");
  }
  const std::string &Manufacturing = Row.Cell("manufacturing");
  // Default must already be set at this point. With a default of 3, an empty cell gives 3, "5"
  // gives 5, and "-" leaves no value, so the manufacturing image keeps the 3 laid down by the
  // standard image.
  if (Manufacturing.empty()) {
    F.Manufacturing = F.Default;  // same as the standard default
  } else if (Manufacturing != "-") {
    F.Manufacturing = Number(Row, "manufacturing");
  }
  // Pairs look like "0x12=0x3;0x13=1". Offsets count from the start of the record, not from the
  // row's First.
  for (const std::string &Pair : Split(Row.Cell("firstboot"), ';')) {
    size_t Equal = Pair.find('=');
    auto Offset = ParseNumber(Pair.substr(0, Equal));
    // Without '=' the position is npos, and npos + 1 wraps to 0, so the whole text would be parsed
    // as the value. The test turns that case into a failure instead.
    auto Value = Equal == std::string::npos ? std::nullopt : ParseNumber(Pair.substr(Equal + 1));
    // The ranges are compared in 64 bits, before the casts below, so a large number is refused and
    // not cut down to one that fits.
    if (!Offset || !Value || *Value > 0xFF || *Offset < F.First || *Offset > F.Last) {
      Row.Fail("bad first-boot byte '" + Pair + "'");
    }
    F.FirstBoot.emplace_back(uint32_t(*Offset), uint8_t(*Value));
  }
  if (!F.FirstBoot.empty() && F.HasQuestion()) {
    Row.Fail("first-boot bytes belong to rows without a question");
  }
  F.Key = Row.Cell("key");
  F.Prompt = Row.Cell("prompt");
  F.Notes = Row.Cell("notes");
  F.Hidden = Row.Cell("hidden") == "1";
  F.Names = Split(Row.Cell("names"), ';');
  return F;
}

// The index holds positions, which keeps the sets in file order. The reference points into the
// vector, so adding a set can invalidate it.
const OptionSet &Tables::Set(const std::string &Label) const
{
  auto It = OptionSetIndex.find(Label);
  if (It == OptionSetIndex.end()) {
    throw TableError("unknown option set '" + Label + "'");
  }
  return OptionSets[It->second];
}

static void LoadRecords(Tables &T, const fs::path &Dir)
{
  for (const TsvRow &Row : ReadTsv(Dir / "Records.tsv")) {
    const std::string &What = Row.Cell("what");
    if (What == "PlatformSetupData" || What == "SetupFeatureSupport") {
      // Both variables use the same columns, so one branch fills either of them.
      VariableInfo &V = What == "PlatformSetupData" ? T.Setup : T.Feature;
      V.Record = What;
      V.Name = Row.Cell("name");
      V.Size = uint32_t(Number(Row, "size"));
      V.Guid = Row.Cell("guid");
    } else if (What == "RcDefaultsImage") {
      T.RcImageFirst = uint32_t(Number(Row, "first"));
      T.RcImageLast = uint32_t(Number(Row, "last"));
      // Both ends are inclusive: first 0x10 and last 0x1F must come with size 0x10.
      if (T.RcImageLast - T.RcImageFirst + 1 != Number(Row, "size")) {
        Row.Fail("image range and size disagree");
      }
    } else if (What == "RcDefaultsImageZero") {
      T.RcImageZero.emplace_back(uint32_t(Number(Row, "first")), uint32_t(Number(Row, "last")));
    } else {
      Row.Fail("unknown record '" + What + "'");
    }
  }
  // These checks wait until the whole file is read, because its rows may come in any order. A
  // value still at its initial zero means the row was absent. Keeping RcImageLast inside the
  // record bounds the copy in FirstBootImage.
  if (T.Setup.Size == 0 || T.Feature.Size == 0 || T.RcImageLast == 0 || T.RcImageLast >= T.Setup.Size) {
    throw TableError("Records.tsv: a record or the image range is missing");
  }
  for (auto [First, Last] : T.RcImageZero) {
    if (First < T.RcImageFirst || Last > T.RcImageLast || Last < First) {
      throw TableError("Records.tsv: a zero range lies outside the image");
    }
  }
}

Tables LoadTables(const fs::path &Dir)
{
  Tables T;
  // Records come first because the feature byte count below is checked against Feature.Size.
  // Option sets likewise precede the field files, whose labels are looked up in them.
  LoadRecords(T, Dir);

  for (const TsvRow &Row : ReadTsv(Dir / "OptionSets.tsv")) {
    const std::string &Label = Row.Cell("set");
    // For a known label emplace adds nothing and returns the existing entry; for a new one the
    // current size is the position the set is about to take.
    auto [It, Added] = T.OptionSetIndex.emplace(Label, T.OptionSets.size());
    if (Added) {
      // Only the last set may still grow. With labels A, B, A the third row finds position 0 while
      // the last is 1, and fails.
      T.OptionSets.push_back({Label, {}});
    } else if (It->second != T.OptionSets.size() - 1) {
      Row.Fail("the options of set " + Label + " are not consecutive");
    }
    T.OptionSets[It->second].Options.push_back({Number(Row, "value"), Row.Cell("text")});
  }

  for (const TsvRow &Row : ReadTsv(Dir / "NamedFields.tsv")) {
    NamedField N;
    N.Offset = uint32_t(Number(Row, "offset"));
    N.Width = uint32_t(Number(Row, "width"));
    N.Count = uint32_t(Number(Row, "count"));
    N.Type = Row.Cell("type");
    N.Name = Row.Cell("name");
    N.Default = Row.Cell("default");
    static const std::map<std::string, uint32_t> TypeWidth = {{"UINT8", 1}, {"UINT16", 2}, {"UINT32", 4}, {"UINT64", 8}};
    auto It = TypeWidth.find(N.Type);
    // For CHAR16 the width is that of the whole text in bytes, so 20 holds ten characters. The
    // integer types must match their own width exactly.
    bool Text = N.Type == "CHAR16" && N.Width % 2 == 0 && N.Count == 1;
    if (!Text && (It == TypeWidth.end() || It->second != N.Width)) {
      Row.Fail("type " + N.Type + " does not fit width " + std::to_string(N.Width));
    }
    T.Named.push_back(N);
  }
  // LayoutProblems finds overlaps by comparing each field with the end of those before it, which
  // needs this order.
  std::sort(T.Named.begin(), T.Named.end(), [](const NamedField &A, const NamedField &B) { return A.Offset < B.Offset; });

  for (const TsvRow &Row : ReadTsv(Dir / "FeatureSupport.tsv")) {
    // Each number must equal the count read so far, so a gap or a repeat fails and the position in
    // the vector is the byte's offset.
    if (Number(Row, "byte") != T.FeatureBytes.size()) {
      Row.Fail("bytes must be listed in order");
    }
    T.FeatureBytes.push_back(Row.Cell("name"));
  }
  if (T.FeatureBytes.size() != T.Feature.Size) {
    throw TableError("FeatureSupport.tsv: byte count differs from the record size");
  }

  std::vector<fs::path> FieldFiles;
  for (const auto &Entry : fs::directory_iterator(Dir)) {
    std::string Name = Entry.path().filename().string();
    // rfind from position 0 matches only at the start of the name, so NamedFields.tsv is not taken
    // for a field file.
    if (Name.rfind("Fields", 0) == 0 && Entry.path().extension() == ".tsv") {
      FieldFiles.push_back(Entry.path());
    }
  }
  // Directory order is unspecified; sorting makes the load order, and the first error reported,
  // repeatable.
  std::sort(FieldFiles.begin(), FieldFiles.end());
  for (const fs::path &File : FieldFiles) {
    for (const TsvRow &Row : ReadTsv(File)) {
      FieldRow F = ParseField(Row);
      for (const std::string &Label : F.Sets) {
        if (!T.OptionSetIndex.count(Label)) {
          Row.Fail("unknown option set '" + Label + "'");
        }
      }
      T.Fields.push_back(std::move(F));
    }
  }
  // Stable, so rows with the same First stay in file and line order.
  std::stable_sort(T.Fields.begin(), T.Fields.end(), [](const FieldRow &A, const FieldRow &B) { return A.First < B.First; });
  return T;
}

std::vector<uint64_t> AllowedValues(const Tables &T, const FieldRow &Row)
{
  std::vector<uint64_t> Values;
  if (Row.Kind == FieldKind::Checkbox) {
    return {0, 1};
  }
  for (const std::string &Label : Row.Sets) {
    for (const OptionSet::Option &O : T.Set(Label).Options) {
      // A value shared by several sets is listed once, at its first place: {0, 1} and {1, 2} give
      // 0, 1, 2.
      if (std::find(Values.begin(), Values.end(), O.Value) == Values.end()) {
        Values.push_back(O.Value);
      }
    }
  }
  return Values;
}

bool ValueAllowed(const Tables &T, const FieldRow &Row, uint64_t Value)
{
  // Numeric rows are handled first because AllowedValues returns nothing for them, and the search
  // below would then refuse any value.
  if (Row.Kind == FieldKind::Numeric) {
    return Value >= Row.Minimum && Value <= Row.Maximum;
  }
  if (!Row.HasQuestion()) {
    return true;
  }
  std::vector<uint64_t> Values = AllowedValues(T, Row);
  return std::find(Values.begin(), Values.end(), Value) != Values.end();
}

static std::string Hex(uint32_t Value)
{
  std::ostringstream Out;
  Out << "0x" << std::uppercase << std::hex << Value;
  return Out.str();
}

// Problems are collected, not thrown, so one run reports as many as it can. An empty result means
// none was found.
std::vector<std::string> LayoutProblems(const Tables &T)
{
  std::vector<std::string> Problems;
  // Which row owns each byte, and where each element of a question begins.
  std::vector<int> Owner(T.Setup.Size, -1);
  std::map<uint32_t, const FieldRow *> ElementAt;
  for (size_t I = 0; I < T.Fields.size(); ++I) {
    const FieldRow &F = T.Fields[I];
    // The product is taken in 64 bits so that a large count cannot wrap round to the span.
    if (uint64_t(F.Count) * F.Width != F.Span()) {
      Problems.push_back(F.Where() + ": count x width is not the span");
    }
    if (F.Last >= T.Setup.Size) {
      Problems.push_back(F.Where() + ": beyond the record");
      // Owner has no entry past the record. A skipped row claims no bytes, so those it has inside
      // the record may also be reported as belonging to no row.
      continue;
    }
    for (uint32_t B = F.First; B <= F.Last; ++B) {
      if (Owner[B] >= 0) {
        Problems.push_back(F.Where() + ": byte " + Hex(B) + " also in " + T.Fields[size_t(Owner[B])].Where());
      }
      // The later row takes the byte over, so a third row on it is reported against the second.
      Owner[B] = int(I);
    }
    if (F.HasQuestion()) {
      for (uint32_t E = 0; E < F.Count; ++E) {
        // With First 0x10, Count 3 and Width 2, elements begin at 0x10, 0x12 and 0x14.
        ElementAt[F.First + E * F.Width] = &F;
      }
    }
  }
  for (uint32_t B = 0; B < T.Setup.Size; ++B) {
    if (Owner[B] < 0) {
      Problems.push_back("byte " + Hex(B) + " belongs to no row");
    }
  }
  uint32_t End = 0;
  for (const NamedField &N : T.Named) {
    uint32_t Size = N.Width * N.Count;
    if (N.Offset < End) {
      Problems.push_back(N.Name + ": overlaps the field before it");
    }
    // The maximum matters when a short field lies inside a long one: after 0 to 7 and then byte 2,
    // End stays 8, so a field at 4 is still reported.
    End = std::max(End, N.Offset + Size);
    if (N.Offset + Size > T.Setup.Size) {
      Problems.push_back(N.Name + ": beyond the record");
      continue;
    }
    uint32_t ElementWidth = N.Type == "CHAR16" ? Size : N.Width;
    for (uint32_t E = 0; E < Size / ElementWidth; ++E) {
      uint32_t At = N.Offset + E * ElementWidth;
      auto It = ElementAt.find(At);
      if (It != ElementAt.end()) {
        // A question starting at the same byte must also have the same width; a UINT32 over a
        // two-byte question is reported.
        if (It->second->Width != ElementWidth) {
          Problems.push_back(N.Name + ": element " + std::to_string(E) + " is " + std::to_string(It->second->Width) +
                             " bytes in " + It->second->Where());
        }
        continue;
      }
      // No question element starts here: the bytes must all be question-free.
      for (uint32_t B = At; B < At + ElementWidth; ++B) {
        // This catches a question that begins inside the element, such as a one-byte question at
        // 0x12 under a UINT32 at 0x10.
        if (T.Fields[size_t(Owner[B])].HasQuestion()) {
          Problems.push_back(N.Name + ": element " + std::to_string(E) + " is not on a field boundary");
          // One message per element is enough, however many of its bytes are affected.
          break;
        }
      }
    }
  }
  return Problems;
}

// Value 0x1234 with width 2 at offset 8 stores 0x34 at 8 and 0x12 at 9. Nothing is bounds-checked
// here: the row must lie inside the record.
static void Put(std::vector<uint8_t> &Image, uint32_t Offset, uint32_t Width, uint64_t Value)
{
  for (uint32_t I = 0; I < Width; ++I) {
    Image[Offset + I] = uint8_t(Value >> (8 * I));  // little-endian
  }
}

// Bytes of a record with no default in a store: the first-boot values of the
// reserved rows, zero elsewhere.
static std::vector<uint8_t> FirstBootBytes(const Tables &T)
{
  std::vector<uint8_t> Image(T.Setup.Size, 0);
  for (const FieldRow &F : T.Fields) {
    for (auto [Offset, Value] : F.FirstBoot) {
      Image[Offset] = Value;
    }
  }
  return Image;
}

// Writes one store's default into every element of every row that has one.
static void ApplyStore(const Tables &T, std::optional<uint64_t> FieldRow::*Store, std::vector<uint8_t> &Image)
{
  for (const FieldRow &F : T.Fields) {
    // Store selects which of the two optional members to read. A row without a value leaves its
    // bytes untouched, which lets one store be laid over another.
    if (F.*Store) {
      for (uint32_t E = 0; E < F.Count; ++E) {
        Put(Image, F.First + E * F.Width, F.Width, *(F.*Store));
      }
    }
  }
}

std::vector<uint8_t> StandardDefaultsImage(const Tables &T)
{
  // The first-boot bytes go in first and the defaults are written over that base.
  std::vector<uint8_t> Image = FirstBootBytes(T);
  ApplyStore(T, &FieldRow::Default, Image);
  return Image;
}

std::vector<uint8_t> ManufacturingDefaultsImage(const Tables &T)
{
  // Starting from the standard image gives rows without a manufacturing value their standard
  // default.
  std::vector<uint8_t> Image = StandardDefaultsImage(T);
  ApplyStore(T, &FieldRow::Manufacturing, Image);
  return Image;
}

std::vector<uint8_t> FirstBootImage(const Tables &T)
{
  std::vector<uint8_t> Standard = StandardDefaultsImage(T);
  std::vector<uint8_t> Image(T.Setup.Size, 0);
  // Bytes outside the image range stay zero. The + 1 turns the inclusive last offset into the end
  // that std::copy expects.
  std::copy(Standard.begin() + T.RcImageFirst, Standard.begin() + T.RcImageLast + 1, Image.begin() + T.RcImageFirst);
  for (auto [First, Last] : T.RcImageZero) {
    // Clearing must follow the copy, which would otherwise put the defaults back into these
    // ranges.
    std::fill(Image.begin() + First, Image.begin() + Last + 1, 0);
  }
  return Image;
}

}  // namespace SetupTables
