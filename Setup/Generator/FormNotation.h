// The notations of the forms tables: text cells, key cells, placement
// cells, family rows and the string-id allocator.  Private to the forms
// layout.
#pragma once

#include "FormLayout.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace SetupTables::FormNotation {

std::string Trim(const std::string &Text);
std::vector<std::string> SplitOn(const std::string &Text, const std::string &Separator);
uint64_t NumberOf(const std::string &Text, const std::string &Where);

// A text cell: "quoted" is the system's own string; "(no prompt)" is none;
// plain words stand for a text that is ours to choose, and are used as they
// are.
std::string TextOf(const std::string &Cell);

// Element keys of a field row: "-", "K", "K (xN)", "A..B" (consecutive,
// hexadecimal after the letters), or a comma list of those.
std::vector<std::string> ElementKeys(const FieldRow &Row);

struct GroupTable {
  std::map<std::string, std::vector<uint16_t>> Forms;  // group -> forms by index
};

// Resolves a placement cell ("N", "Group|N", "Group@base|N",
// "Group@base/n|N") for element E of Row.
uint16_t PlaceElement(const std::string &FormCell, const GroupTable &Groups, const FieldRow &Row, uint32_t E,
                      const std::string &Where);

// Expands "0xA+i" and "0xA+2i" for one value of i.
std::string ExpandFamily(const std::string &Text, uint32_t I);

// Allocates string ids: fixed ids first, then counting up past them.
class StringTable {
public:
  std::map<uint16_t, std::u16string> Strings;
  std::set<uint16_t> Reserved;  // fixed or skipped ids
  uint16_t Next = 2;

  uint16_t Add(const std::string &Text, const std::string &Where)
  {
    while (Reserved.count(Next) || Strings.count(Next)) {
      ++Next;
    }
    if (Next == 0xFFFF) {
      throw TableError(Where + ": out of string ids");
    }
    Strings[Next] = ToUcs2(Text, Where);
    return Next++;
  }
  // Free texts (titles, statements, prompts without a key) share one id per text.
  uint16_t Shared(const std::string &Text, const std::string &Where)
  {
    auto It = SharedIds.find(Text);
    if (It != SharedIds.end()) {
      return It->second;
    }
    return SharedIds[Text] = Add(Text, Where);
  }

private:
  std::map<std::string, uint16_t> SharedIds;
};

}  // namespace SetupTables::FormNotation
