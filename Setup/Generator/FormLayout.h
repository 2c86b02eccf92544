// The setup forms as laid out from Setup/Data: the forms tree, every
// question with its form, id, strings, defaults and display conditions, the
// statements and both string tables.  Host code shared by the forms
// generator (which encodes it as IFR) and the tests that check the tables.
#pragma once

#include "SetupTables.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace SetupTables {

// One comparison of a condition: field X (a record offset, or a byte of the
// feature record) against a value.
struct ConditionTerm {
  enum Compare { Equal, NotEqual, Less };
  bool Feature = false;  // Offset is a byte of SetupFeatureSupport
  uint32_t Offset = 0;
  Compare Op = Equal;
  uint64_t Value = 0;
};

// One scope: SUPPRESS_IF (Hide) or GRAY_OUT_IF around a question; its
// expression is the OR of Terms, or constant true when Terms is empty.
struct ConditionPhrase {
  bool Hide = true;
  std::vector<ConditionTerm> Terms;
  bool Constant() const { return Terms.empty(); }
};

// Parses "hidden when E; grayed out when E; hidden" (outermost first).
// Throws TableError naming Where on a malformed phrase.
std::vector<ConditionPhrase> ParseConditions(const std::string &Text, const std::string &Where);

struct FormInfo {
  uint16_t Id = 0;
  std::string Title;               // as in the table (quoted or plain words)
  std::optional<uint16_t> Parent;  // the form whose page links here
  std::vector<ConditionPhrase> Link;
  std::optional<uint16_t> Key;     // fixed REF question id
  uint32_t Questions = 0;          // storing questions the page is meant to hold
  std::string Group;
  int GroupIndex = -1;
};

enum class QuestionKind { OneOf, Numeric, Checkbox, Ref };

struct Question {
  QuestionKind Kind = QuestionKind::OneOf;
  uint16_t Id = 0;
  uint16_t Form = 0;
  uint16_t TargetForm = 0;   // REF
  uint8_t Store = 0;         // 1 record, 2 feature bytes, 0 none (REF)
  uint32_t Offset = 0;       // element offset in its store
  uint8_t Width = 1;
  const FieldRow *Field = nullptr;  // store 1
  std::string Set;           // one-of: option-set label
  int Ordinal = 1;           // n-th question of its field element in form-set order
  uint16_t Prompt = 0, Help = 0;
  std::string PromptText;    // the prompt where it is not the field row's
  uint8_t Flags = 0;         // EFI_IFR_FLAG_*
  std::optional<uint64_t> Standard, Manufacturing;
  uint64_t Minimum = 0, Maximum = 0, Step = 0;
  bool Disabled = false;     // under a constant-true DISABLE_IF
  std::vector<ConditionPhrase> Conditions;  // outermost first
};

struct Statement {
  bool Subtitle = true;
  bool BeforeLinks = false;  // shown between the page's questions and its links
  uint16_t Prompt = 0, Help = 0, Value = 0;
};

struct FormPage {
  FormInfo Info;
  uint16_t TitleString = 0;
  std::vector<Statement> Statements;
  std::vector<size_t> Questions;  // indexes into FormsLayout::Questions, storing questions then REFs
};

struct FormsLayout {
  std::string PackageListGuid, FormSetGuid, ClassGuid;
  uint16_t Class = 0, SubClass = 0;
  std::string Language, MappingLanguage, MappingLanguageName;
  uint16_t FormSetTitle = 0, FormSetHelp = 0, ManufacturingName = 0;
  std::vector<FormPage> Forms;       // in form-set order
  std::vector<Question> Questions;   // in form-set order
  std::map<uint16_t, std::u16string> Strings;  // en-US, by id
  std::map<uint16_t, std::u16string> Keys;     // x-Qel, by id (id 1 is the language name)
  std::map<std::pair<std::string, size_t>, uint16_t> OptionStrings;  // (set, option index) -> text id
  uint16_t LastStringId = 0;         // the highest id the en-US package numbers (skips included)

  const FormPage &Form(uint16_t Id) const;
  // The question that a condition on Offset tests (store 1) or on feature byte n.
  const Question &Tested(bool Feature, uint32_t Offset) const;
  std::map<uint32_t, size_t> FirstQuestionAt;  // store-1 element offset -> question index
  std::map<uint32_t, size_t> FeatureQuestionAt;
};

// Lays out the forms from the data folder (reads the record tables too).
// Throws TableError when a table is inconsistent: a field question placed
// nowhere, a condition on a field no question shows, an id given twice.
FormsLayout LoadFormsLayout(const Tables &T, const std::filesystem::path &DataDir);

// UTF-8 table text -> UCS-2 (the string packages hold UCS-2 only).
std::u16string ToUcs2(const std::string &Utf8, const std::string &Where);

}  // namespace SetupTables
