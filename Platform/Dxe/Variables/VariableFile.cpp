// The non-volatile store file and the per-variable output directory.
//
// File layout (little endian): the 8-byte magic "FWVARS01", a 32-bit
// record count, then per record the 16-byte vendor GUID, 32-bit attributes,
// 32-bit name length in UTF-16 units (no terminator), 32-bit data size, the
// name and the data.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "VariableStore.h"

namespace Dxe {

namespace {

// Spelled as single characters so that sizeof(Magic) is 8 with no terminator; Save writes and Load
// compares exactly that many bytes.
constexpr char Magic[8] = {'F', 'W', 'V', 'A', 'R', 'S', '0', '1'};
constexpr char IndexFile[] = "index.txt";

// Records the reason and nothing more: the caller still has to return false itself. A null Error
// means the caller wants no message.
void Fail(std::string *Error, const std::string &Why)
{
  if (Error != nullptr) {
    *Error = Why;
  }
}

void Put32(std::string &Out, uint32_t Value)
{
  // Low byte first whatever the host's byte order, so 0x00000102 is written as 02 01 00 00.
  // Reader::Take32 is the inverse.
  for (int Shift = 0; Shift < 32; Shift += 8) {
    Out.push_back(static_cast<char>((Value >> Shift) & 0xFF));
  }
}

// Reads the file's fields with every length checked against what is left,
// because the file is outside data that may be truncated or damaged.
class Reader {
 public:
  // Keeps a reference, so the string must outlive the reader and stay unchanged while it is in
  // use.
  explicit Reader(const std::string &Bytes) : Bytes_(Bytes) {}
  bool Take(void *Out, size_t Length)
  {
    // At_ never passes the end, so the subtraction cannot wrap; adding Length to At_ instead could
    // overflow. A refused read leaves both At_ and Out as they were.
    if (Length > Bytes_.size() - At_) {
      return false;
    }
    std::memcpy(Out, Bytes_.data() + At_, Length);
    At_ += Length;
    return true;
  }
  bool Take32(uint32_t *Value)
  {
    // The bytes are combined by hand to undo Put32 on any host. The top byte is widened to
    // unsigned first, because shifting a promoted int by 24 could reach the sign bit.
    uint8_t Raw[4];
    if (!Take(Raw, sizeof(Raw))) {
      return false;
    }
    *Value = Raw[0] | (Raw[1] << 8) | (Raw[2] << 16) | (static_cast<uint32_t>(Raw[3]) << 24);
    return true;
  }
  // Lets Load tell a file that ends with its last record from one that carries more.
  bool AtEnd() const { return At_ == Bytes_.size(); }

 private:
  const std::string &Bytes_;
  size_t At_ = 0;
};

// A variable name may hold characters a file name or an index line cannot:
// escape them as %XX of their UTF-8 bytes.
std::string EscapedName(const Variable &Var)
{
  std::string Name;
  // The byte is taken as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be negative
  // and pass the test for control characters.
  for (unsigned char Byte : VariableStore::ToUtf8(Var.Name)) {
    // The percent sign is escaped too, so a name holding the literal text %2F becomes %252F and
    // stays distinct from one holding a slash. Bytes from 0x80 up pass unchanged, which keeps
    // multi-byte characters whole.
    if (Byte < 0x20 || Byte == 0x7F || Byte == '/' || Byte == '\\' || Byte == '%') {
      char Escaped[4];
      std::snprintf(Escaped, sizeof(Escaped), "%%%02X", Byte);
      Name += Escaped;
    } else {
      Name.push_back(static_cast<char>(Byte));
    }
  }
  return Name;
}

}  // namespace

std::string VariableStore::FormatGuid(const EFI_GUID &Guid)
{
  // 32 hex digits, four dashes and the terminator make 37. The fixed widths and upper case matter
  // beyond display: WriteVariableDirectory recognises its own files by this shape and sorts by
  // this text.
  char Text[37];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1, Guid.Data2,
                Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4],
                Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

std::string VariableStore::ToUtf8(const std::u16string &Name)
{
  std::string Out;
  for (size_t Index = 0; Index < Name.size(); Index++) {
    uint32_t Code = Name[Index];
    // A high surrogate counts as half a pair only when a low one follows; the bounds test comes
    // before the look ahead.
    if (Code >= 0xD800 && Code <= 0xDBFF && Index + 1 < Name.size() && Name[Index + 1] >= 0xDC00 &&
        Name[Index + 1] <= 0xDFFF) {
      // Each half carries ten bits above 0x10000. For D83D DE00 that is 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600, which the last branch below writes as F0 9F 98 80.
      Code = 0x10000 + ((Code - 0xD800) << 10) + (Name[Index + 1] - 0xDC00);
      Index++;
    } else if (Code >= 0xD800 && Code <= 0xDFFF) {
      Code = 0xFFFD;  // an unpaired surrogate
    }
    // The code's size picks one to four bytes: the lead byte holds the top bits and each later
    // byte six more. 0xE9 takes the second branch and becomes C3 A9.
    if (Code < 0x80) {
      Out.push_back(static_cast<char>(Code));
    } else if (Code < 0x800) {
      Out.push_back(static_cast<char>(0xC0 | (Code >> 6)));
      Out.push_back(static_cast<char>(0x80 | (Code & 0x3F)));
    } else if (Code < 0x10000) {
      Out.push_back(static_cast<char>(0xE0 | (Code >> 12)));
      Out.push_back(static_cast<char>(0x80 | ((Code >> 6) & 0x3F)));
      Out.push_back(static_cast<char>(0x80 | (Code & 0x3F)));
    } else {
      Out.push_back(static_cast<char>(0xF0 | (Code >> 18)));
      Out.push_back(static_cast<char>(0x80 | ((Code >> 12) & 0x3F)));
      Out.push_back(static_cast<char>(0x80 | ((Code >> 6) & 0x3F)));
      Out.push_back(static_cast<char>(0x80 | (Code & 0x3F)));
    }
  }
  return Out;
}

void VariableStore::PersistTo(const std::string &Path)
{
  // Setting the path writes no file. Commit saves to it on the next non-volatile change, and an
  // empty path turns that saving off.
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  PersistPath_ = Path;
}

bool VariableStore::Save(const std::string &Path, std::string *Error) const
{
  // The lock must be recursive, because SetVariable already holds it when Commit calls this
  // method.
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  std::string Bytes(Magic, sizeof(Magic));
  uint32_t Count = 0;
  // Records are gathered apart from the header, since the count that precedes them is known only
  // after the volatile variables have been skipped.
  std::string Records;
  for (const Variable &Var : Vars_) {
    if ((Var.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      continue;
    }
    Count++;
    // The GUID is copied as it lies in memory, and Load takes it back the same way.
    Records.append(reinterpret_cast<const char *>(&Var.Guid), sizeof(Var.Guid));
    Put32(Records, Var.Attributes);
    Put32(Records, static_cast<uint32_t>(Var.Name.size()));
    Put32(Records, static_cast<uint32_t>(Var.Data.size()));
    for (char16_t Char : Var.Name) {
      Records.push_back(static_cast<char>(Char & 0xFF));
      Records.push_back(static_cast<char>(Char >> 8));
    }
    Records.append(reinterpret_cast<const char *>(Var.Data.data()), Var.Data.size());
  }
  Put32(Bytes, Count);
  Bytes += Records;

  // Write a new file and rename it over the old one, so an interrupted
  // save never leaves half a store behind.
  std::string Temporary = Path + ".tmp";
  {
    std::ofstream Out(Temporary, std::ios::binary | std::ios::trunc);
    Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
    if (!Out.good()) {
      Fail(Error, "cannot write " + Temporary);
      return false;
    }
  }
  std::error_code Code;
  // The error_code overload reports a failure here instead of throwing, so it reaches the caller
  // as a false result.
  std::filesystem::rename(Temporary, Path, Code);
  if (Code) {
    Fail(Error, "cannot replace " + Path + ": " + Code.message());
    return false;
  }
  return true;
}

bool VariableStore::Load(const std::string &Path, std::string *Error)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  // The store is emptied before parsing, so a failure below leaves it empty rather than with its
  // former contents. The path is remembered even then.
  Vars_.clear();
  PersistPath_ = Path;
  std::error_code Code;
  if (!std::filesystem::exists(Path, Code)) {
    // A missing file is an empty store, not an error; the first persisted change creates it.
    return true;
  }
  std::ifstream In(Path, std::ios::binary);
  std::string Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  if (In.bad()) {
    Fail(Error, "cannot read " + Path);
    return false;
  }

  Reader File(Bytes);
  char Head[sizeof(Magic)];
  uint32_t Count = 0;
  // The tests run in file order and stop at the first failure, so the count is taken from just
  // after a matching magic.
  if (!File.Take(Head, sizeof(Head)) || std::memcmp(Head, Magic, sizeof(Magic)) != 0 || !File.Take32(&Count)) {
    Fail(Error, Path + " is not a variable store");
    return false;
  }
  // Records collect here and reach Vars_ only once the whole file has passed, so a bad record late
  // in the file cannot leave a partial store.
  std::vector<Variable> Loaded;
  for (uint32_t Index = 0; Index < Count; Index++) {
    Variable Var;
    uint32_t NameLength = 0;
    uint32_t DataSize = 0;
    // The order of these reads must match the order in which Save appends the fields.
    if (!File.Take(&Var.Guid, sizeof(Var.Guid)) || !File.Take32(&Var.Attributes) || !File.Take32(&NameLength) ||
        !File.Take32(&DataSize)) {
      Fail(Error, Path + " is truncated");
      return false;
    }
    // Bound the lengths by the largest record before allocating anything.
    if (NameLength == 0 || NameLength > MaxVariableSize_ / sizeof(CHAR16) || DataSize > MaxVariableSize_) {
      Fail(Error, Path + " holds a record of impossible size");
      return false;
    }
    std::vector<uint8_t> RawName(NameLength * sizeof(CHAR16));
    Var.Data.resize(DataSize);
    if (!File.Take(RawName.data(), RawName.size()) || !File.Take(Var.Data.data(), DataSize)) {
      Fail(Error, Path + " is truncated");
      return false;
    }
    for (uint32_t Char = 0; Char < NameLength; Char++) {
      // Joins the low and high byte of each unit, so 41 00 becomes u'A'.
      Var.Name.push_back(static_cast<char16_t>(RawName[2 * Char] | (RawName[2 * Char + 1] << 8)));
    }
    // A record must be one that SetVariable and Save could have produced: Save skips volatile
    // variables, a write without access attributes is a delete, and ReadName ends a name at its
    // first zero.
    if ((Var.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0 ||
        (Var.Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0 ||
        Var.Name.find(u'\0') != std::u16string::npos) {
      Fail(Error, Path + " holds an invalid record");
      return false;
    }
    // Name and GUID together are the key. Lookup stops at the first match, so a second record with
    // the same key could never be reached.
    for (const Variable &Seen : Loaded) {
      if (Seen.Name == Var.Name && Seen.Guid == Var.Guid) {
        Fail(Error, Path + " holds a variable twice");
        return false;
      }
    }
    Loaded.push_back(std::move(Var));
  }
  if (!File.AtEnd()) {
    Fail(Error, Path + " has trailing bytes");
    return false;
  }
  Vars_ = std::move(Loaded);
  return true;
}

bool VariableStore::WriteVariableDirectory(const std::string &Dir, std::string *Error) const
{
  namespace fs = std::filesystem;
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  std::error_code Code;
  fs::create_directories(Dir, Code);
  if (Code) {
    Fail(Error, "cannot create " + Dir + ": " + Code.message());
    return false;
  }
  // Remove what an earlier boot wrote, so a deleted variable leaves no file.
  static const std::regex Written("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}-.*");
  for (const fs::directory_entry &Entry : fs::directory_iterator(Dir, Code)) {
    std::string Name = Entry.path().filename().string();
    // Other files in the directory are left alone: a name must be the index or match the GUID
    // pattern as a whole.
    if (Entry.is_regular_file() && (Name == IndexFile || std::regex_match(Name, Written))) {
      fs::remove(Entry.path(), Code);
    }
  }

  // These pointers into Vars_ stay valid because the lock is held until the method returns.
  std::vector<const Variable *> Sorted;
  for (const Variable &Var : Vars_) {
    Sorted.push_back(&Var);
  }
  // Sorting by GUID text, then name, makes the index independent of the order in which variables
  // were created.
  std::sort(Sorted.begin(), Sorted.end(), [](const Variable *A, const Variable *B) {
    std::string GuidA = FormatGuid(A->Guid);
    std::string GuidB = FormatGuid(B->Guid);
    return GuidA != GuidB ? GuidA < GuidB : A->Name < B->Name;
  });

  std::string Index = "# GUID\tName\tAttributes\tSize\n";
  for (const Variable *Var : Sorted) {
    // Volatile variables get a file too, unlike in Save. The file holds the raw data; the
    // attributes appear in the index alone.
    fs::path File = fs::path(Dir) / (FormatGuid(Var->Guid) + "-" + EscapedName(*Var));
    std::ofstream Out(File, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char *>(Var->Data.data()), static_cast<std::streamsize>(Var->Data.size()));
    if (!Out.good()) {
      Fail(Error, "cannot write " + File.string());
      return false;
    }
    char Attributes[16];
    std::snprintf(Attributes, sizeof(Attributes), "0x%08X", Var->Attributes);
    // EscapedName has turned tabs and newlines into %09 and %0A, so a name cannot break the four
    // columns or the line.
    Index += FormatGuid(Var->Guid) + "\t" + EscapedName(*Var) + "\t" + Attributes + "\t" +
             std::to_string(Var->Data.size()) + "\n";
  }
  // The index comes last, after each variable's file has passed its write check.
  std::ofstream Out(fs::path(Dir) / IndexFile, std::ios::trunc);
  Out << Index;
  if (!Out.good()) {
    Fail(Error, "cannot write the index in " + Dir);
    return false;
  }
  return true;
}

}  // namespace Dxe
