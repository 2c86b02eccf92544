// The notations of the forms tables.
#include "FormNotation.h"

#include <regex>
#include <sstream>

namespace SetupTables {

namespace FormNotation {

// Turns the text cells of the setup tables into values: numbers, texts, condition phrases, one key
// per array element, form ids and UCS-2 strings. Compound cells are cut up by SplitOn and their
// pieces stripped by Trim before a stricter parser reads them. The functions keep no state between
// calls, so they can run in any order. Input that a parser rejects ends in a TableError that
// begins with the caller's Where text or the row's own location.
std::string Trim(const std::string &Text)
{
  size_t First = Text.find_first_not_of(' ');
  if (First == std::string::npos) {
    return "";
  }
  return Text.substr(First, Text.find_last_not_of(' ') - First + 1);
}

// Empty parts are kept: "a,,b" gives three parts and an empty Text gives one empty part, so the
// result is never empty. Separator must not be empty, or Start would never advance.
std::vector<std::string> SplitOn(const std::string &Text, const std::string &Separator)
{
  std::vector<std::string> Parts;
  size_t Start = 0;
  for (;;) {
    size_t At = Text.find(Separator, Start);
    Parts.push_back(Text.substr(Start, At == std::string::npos ? std::string::npos : At - Start));
    if (At == std::string::npos) {
      return Parts;
    }
    Start = At + Separator.size();
  }
}

uint64_t NumberOf(const std::string &Text, const std::string &Where)
{
  auto Value = ParseNumber(Trim(Text));
  if (!Value) {
    throw TableError(Where + ": '" + Text + "' is not a number");
  }
  return *Value;
}

// A text cell: "quoted" is the system's own string; "(no prompt)" is none;
// plain words stand for a text that is ours to choose, and are used as they
// are.
std::string TextOf(const std::string &Cell)
{
  // Quotes are tested first, so a quoted "-" yields a real dash instead of no text. The size test
  // keeps a lone quote from counting as both ends.
  if (Cell.size() >= 2 && Cell.front() == '"' && Cell.back() == '"') {
    return Cell.substr(1, Cell.size() - 2);
  }
  if (Cell == "(no prompt)" || Cell == "(no title)" || Cell == "-") {
    return "";
  }
  return Cell;
}

static ConditionTerm ParseTerm(const std::string &Text, const std::string &Where)
{
  // Group 1 is the whole left side, group 2 the digits after "feature byte", group 3 the operator
  // and group 4 the value. The value may be any word here; NumberOf rejects those that are not
  // numbers.
  static const std::regex Pattern(R"(^(feature byte (\d+)|0x[0-9A-Fa-f]+) (=|!=|<) (\w+)$)");
  std::smatch M;
  std::string T = Trim(Text);
  if (!std::regex_match(T, M, Pattern)) {
    throw TableError(Where + ": cannot read the condition term '" + T + "'");
  }
  ConditionTerm Term;
  Term.Feature = M[2].matched;
  Term.Offset = uint32_t(NumberOf(Term.Feature ? M[2].str() : M[1].str(), Where));
  Term.Op = M[3] == "=" ? ConditionTerm::Equal : M[3] == "!=" ? ConditionTerm::NotEqual : ConditionTerm::Less;
  Term.Value = NumberOf(M[4].str(), Where);
  return Term;
}

// Keys of one part of a key cell: "-", "K", "K (xN)" or "A..B"
// (consecutive, hexadecimal after the letters).  A lone key without a count
// stands for Count elements.
static void PartKeys(const std::string &Part, const FieldRow &Row, uint32_t Count, std::vector<std::string> &Keys)
{
  if (size_t Dots = Part.find(".."); Dots != std::string::npos) {
    std::string From = Part.substr(0, Dots), To = Part.substr(Dots + 2);
    // The prefix ends at the first decimal digit, and both ends of the range must share it.
    size_t Digits = From.find_first_of("0123456789");
    if (Digits == std::string::npos || To.compare(0, Digits, From.substr(0, Digits)) != 0) {
      throw TableError(Row.Where() + ": cannot read the key range '" + Part + "'");
    }
    // The rest is read as hexadecimal, so Q08..Q0B yields Q08, Q09, Q0A and Q0B.
    auto A = ParseNumber("0x" + From.substr(Digits));
    auto B = ParseNumber("0x" + To.substr(Digits));
    if (!A || !B || *B < *A) {
      throw TableError(Row.Where() + ": cannot read the key range '" + Part + "'");
    }
    for (uint64_t V = *A; V <= *B; ++V) {
      std::ostringstream Out;
      Out << From.substr(0, Digits) << std::uppercase << std::hex;
      // The width is set inside the loop because a stream drops it after each formatted output. It
      // pads every key to the digit count of the range's first key.
      Out.width(int(From.size() - Digits));
      Out.fill('0');
      Out << V;
      Keys.push_back(Out.str());
    }
    return;
  }
  uint32_t Repeat = Count;
  std::string K = Part;
  if (size_t Times = Part.find(" (x"); Times != std::string::npos) {
    // Skips the three characters of " (x" and drops the closing parenthesis: in "K (x3)" this
    // leaves "3".
    Repeat = uint32_t(NumberOf(Part.substr(Times + 3, Part.size() - Times - 4), Row.Where()));
    K = Part.substr(0, Times);
  }
  // A dash still adds its elements, with empty keys, so that the count in ElementKeys comes out
  // right.
  Keys.insert(Keys.end(), Repeat, K == "-" ? "" : K);
}

// Element keys of a field row: one part, or a comma list of parts.
std::vector<std::string> ElementKeys(const FieldRow &Row)
{
  std::vector<std::string> Keys;
  std::vector<std::string> Parts = SplitOn(Row.Key, ",");
  for (const std::string &Part : Parts) {
    // Only a lone part spreads over the whole row. In a list a bare key is one element, so "A, B
    // (x2)" gives three keys.
    PartKeys(Trim(Part), Row, Parts.size() == 1 ? Row.Count : 1, Keys);
  }
  if (Keys.size() != Row.Count) {
    throw TableError(Row.Where() + ": " + std::to_string(Keys.size()) + " keys for " + std::to_string(Row.Count) +
                     " elements");
  }
  return Keys;
}


// Resolves a placement cell ("N", "Group|N", "Group@base|N") for element E.
uint16_t PlaceElement(const std::string &FormCell, const GroupTable &Groups, const FieldRow &Row, uint32_t E,
                      const std::string &Where)
{
  size_t Bar = FormCell.find('|');
  if (Bar == std::string::npos) {
    return uint16_t(NumberOf(FormCell, Where));
  }
  // The form after the bar is used when the group gives none for this element.
  uint16_t Fallback = uint16_t(NumberOf(FormCell.substr(Bar + 1), Where));
  std::string Group = FormCell.substr(0, Bar);
  std::optional<uint32_t> Base;
  // One form per element unless "/n" after the base sets another number of bytes per form.
  uint32_t Stride = Row.Width;
  if (size_t At = Group.find('@'); At != std::string::npos) {
    std::string Rest = Group.substr(At + 1);
    if (size_t Slash = Rest.find('/'); Slash != std::string::npos) {
      Stride = uint32_t(NumberOf(Rest.substr(Slash + 1), Where));
      Rest = Rest.substr(0, Slash);
    }
    Base = uint32_t(NumberOf(Rest, Where));
    Group = Group.substr(0, At);
  }
  auto It = Groups.Forms.find(Group);
  if (It == Groups.Forms.end()) {
    throw TableError(Where + ": unknown form group '" + Group + "'");
  }
  const std::vector<uint16_t> &List = It->second;
  uint32_t N = uint32_t(List.size());
  if (Base) {
    uint32_t Offset = Row.First + E * Row.Width;
    // Must come before the division: the unsigned subtraction would wrap below the base, and a
    // zero stride would divide by zero.
    if (Offset < *Base || Stride == 0) {
      throw TableError(Where + ": element before the base of its group");
    }
    // With First 0x10, Width 2, base 0x10 and the default stride, element 3 lies at 0x16 and takes
    // index 3.
    uint32_t Index = (Offset - *Base) / Stride;
    return Index < N ? List[Index] : Fallback;
  }
  if (Row.Count == N) {
    return List[E];
  }
  // The one-short and multiple rules need groups of more than two forms:
  // otherwise every single field or pair would match them.
  if (N > 2 && Row.Count == N - 1) {
    // A row one element short of its group leaves out the group's first form, so element 0 takes
    // form index 1.
    return List[E + 1];
  }
  if (N > 2 && Row.Count > N && Row.Count % N == 0) {
    // Neighbouring elements share a form: with 8 elements and 4 forms, elements 0 and 1 take index
    // 0, and 6 and 7 take index 3.
    return List[E / (Row.Count / N)];
  }
  return Fallback;
}

// Expands "0xA+i" and "0xA+2i" for one value of i.
std::string ExpandFamily(const std::string &Text, uint32_t I)
{
  static const std::regex Pattern(R"((0x[0-9A-Fa-f]+)\+(2?)i)");
  std::string Out;
  auto Begin = std::sregex_iterator(Text.begin(), Text.end(), Pattern);
  size_t Last = 0;
  for (auto It = Begin; It != std::sregex_iterator(); ++It) {
    const std::smatch &M = *It;
    Out += Text.substr(Last, size_t(M.position(0)) - Last);
    // Group 2 takes part in every match but may be empty, so its length decides the factor.
    // "0x10+2i" with I = 3 gives 0x16.
    uint64_t V = *ParseNumber(M[1].str()) + (M[2].matched && M[2].length() ? 2 : 1) * I;
    std::ostringstream Hex;
    Hex << "0x" << std::uppercase << std::hex << V;
    Out += Hex.str();
    Last = size_t(M.position(0) + M.length(0));
  }
  return Out + Text.substr(Last);
}

}  // namespace FormNotation

using namespace FormNotation;

std::u16string ToUcs2(const std::string &Utf8, const std::string &Where)
{
  std::u16string Out;
  for (size_t I = 0; I < Utf8.size();) {
    unsigned char C = (unsigned char)Utf8[I];
    uint32_t Code;
    size_t Length;
    if (C < 0x80) {
      Code = C, Length = 1;
    } else if ((C & 0xE0) == 0xC0) {
      Code = C & 0x1F, Length = 2;
    } else if ((C & 0xF0) == 0xE0) {
      Code = C & 0x0F, Length = 3;
    } else {
      // Four-byte sequences land here because their code points do not fit one 16-bit unit; so
      // does a stray continuation byte.
      throw TableError(Where + ": text outside UCS-2");
    }
    if (I + Length > Utf8.size()) {
      throw TableError(Where + ": truncated UTF-8");
    }
    for (size_t K = 1; K < Length; ++K) {
      // Each continuation byte adds six bits: C3 A9 gives 0x03, then 0xC0 | 0x29 = 0xE9.
      Code = (Code << 6) | ((unsigned char)Utf8[I + K] & 0x3F);
    }
    Out.push_back(char16_t(Code));
    I += Length;
  }
  return Out;
}

std::vector<ConditionPhrase> ParseConditions(const std::string &Text, const std::string &Where)
{
  std::vector<ConditionPhrase> Phrases;
  // An empty cell still yields one empty part, which is thrown out below, so callers must pass at
  // least one phrase.
  for (const std::string &Part : SplitOn(Text, ";")) {
    std::string P = Trim(Part);
    ConditionPhrase Phrase;
    std::string Expression;
    if (P == "hidden") {
      Phrase.Hide = true;
    } else if (P.rfind("hidden when ", 0) == 0) {
      Phrase.Hide = true;
      Expression = P.substr(12);
    } else if (P.rfind("grayed out when ", 0) == 0) {
      Phrase.Hide = false;
      Expression = P.substr(16);
    } else {
      throw TableError(Where + ": cannot read the condition '" + P + "'");
    }
    // Empty only for a bare "hidden", whose phrase keeps no terms. "hidden when" with nothing
    // after it loses its last space in Trim and is rejected above.
    if (!Expression.empty()) {
      for (const std::string &Term : SplitOn(Expression, " or ")) {
        Phrase.Terms.push_back(ParseTerm(Term, Where));
      }
    }
    Phrases.push_back(Phrase);
  }
  return Phrases;
}

}  // namespace SetupTables
