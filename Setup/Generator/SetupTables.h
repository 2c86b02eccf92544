// The platform setup record tables as read from Setup/Data: option sets,
// field rows, named fields and the variables.  Host code shared by the
// record generator and the tests that check the tables.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace SetupTables {

// A data file could not be read or holds a cell that does not parse.  The
// message names the file and line.
class TableError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// One line of a TAB-separated table, with its cells looked up by column name.
struct TsvRow {
  std::string File;
  int Line = 0;
  std::map<std::string, std::string> Cells;

  const std::string &Cell(const std::string &Column) const;
  [[noreturn]] void Fail(const std::string &What) const;
};

// Reads a table: '#' lines and blank lines are skipped, the first other line
// names the columns, and every row must have exactly that many cells.
std::vector<TsvRow> ReadTsv(const std::filesystem::path &Path);

// Writes a generated file whole; throws TableError when it cannot.
void WriteFile(const std::filesystem::path &Path, const std::string &Text);

// Parses a decimal or 0x-hexadecimal number; nullopt when the text is not one.
std::optional<uint64_t> ParseNumber(const std::string &Text);

struct OptionSet {
  std::string Label;
  struct Option {
    uint64_t Value;
    std::string Text;
  };
  std::vector<Option> Options;
};

enum class FieldKind { OneOf, Numeric, Checkbox, Reserved, String };

struct FieldRow {
  std::string File;
  int Line = 0;
  uint32_t First = 0;
  uint32_t Last = 0;
  uint32_t Count = 1;
  uint32_t Width = 1;
  FieldKind Kind = FieldKind::Reserved;
  std::vector<std::string> Sets;      // one-of: option-set labels, in order
  uint64_t Minimum = 0, Maximum = 0, Step = 0;  // numeric bounds
  std::optional<uint64_t> Default;    // standard default (store 0)
  std::optional<uint64_t> Manufacturing;  // store 1 (already resolved: "same" gives Default)
  std::vector<std::pair<uint32_t, uint8_t>> FirstBoot;  // reserved: non-zero first-boot bytes
  std::string Key, Prompt, Notes;
  bool Hidden = false;
  std::vector<std::string> Names;

  uint32_t Span() const { return Last - First + 1; }
  bool HasQuestion() const { return Kind == FieldKind::OneOf || Kind == FieldKind::Numeric || Kind == FieldKind::Checkbox; }
  std::string Where() const { return File + ":" + std::to_string(Line); }
};

struct NamedField {
  uint32_t Offset = 0;
  uint32_t Width = 1;  // of one element
  uint32_t Count = 1;
  std::string Type;    // UINT8, UINT16, UINT32, UINT64 or CHAR16
  std::string Name;
  std::string Default; // as documented, for cross-checks
};

struct VariableInfo {
  std::string Record;   // the C record name
  std::string Name;     // the UEFI variable name
  uint32_t Size = 0;
  std::string Guid;     // registry format
};

struct Tables {
  std::vector<OptionSet> OptionSets;          // in file order
  std::map<std::string, size_t> OptionSetIndex;
  std::vector<FieldRow> Fields;               // sorted by First
  std::vector<NamedField> Named;              // sorted by Offset
  std::vector<std::string> FeatureBytes;      // names of SetupFeatureSupport's bytes
  VariableInfo Setup, Feature;
  uint32_t RcImageFirst = 0, RcImageLast = 0; // record range of the first-boot reference-code image
  std::vector<std::pair<uint32_t, uint32_t>> RcImageZero;  // parts of that image that are all zero

  const OptionSet &Set(const std::string &Label) const;
};

// Loads every table of a data folder (Records, OptionSets, NamedFields,
// FeatureSupport and all Fields*.tsv).  Throws TableError on a malformed cell.
Tables LoadTables(const std::filesystem::path &DataDir);

// The values a question field may hold: the union of its option sets in
// order (one-of) or {0, 1} (checkbox).  Empty for numeric and reserved rows.
std::vector<uint64_t> AllowedValues(const Tables &T, const FieldRow &Row);

// True when Value is a value the row's question may store.
bool ValueAllowed(const Tables &T, const FieldRow &Row, uint64_t Value);

// Layout faults that make a record header impossible: bytes covered twice or
// not at all, a span that is not count x width, named fields that overlap or
// do not sit on element boundaries of the rows under them.
std::vector<std::string> LayoutProblems(const Tables &T);

// The record images the build writes (see Setup/Data/README.md).
std::vector<uint8_t> StandardDefaultsImage(const Tables &T);
std::vector<uint8_t> ManufacturingDefaultsImage(const Tables &T);
std::vector<uint8_t> FirstBootImage(const Tables &T);

}  // namespace SetupTables
