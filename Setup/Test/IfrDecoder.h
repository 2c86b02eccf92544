// A reader of HII package lists for the tests: it walks the packages, the
// IFR opcodes of the forms package and the string blocks on its own (it
// shares nothing with the generator but the UEFI definitions), records
// every structural fault it meets instead of stopping, and evaluates the
// display conditions of the decoded questions.
#pragma once

#include <Uefi/UefiInternalFormRepresentation.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace IfrTest {

// One opcode of a condition expression, in the order of the package
// (postfix).
struct ExprOp {
  uint8_t OpCode = 0;
  uint16_t QuestionId = 0;
  uint64_t Value = 0;
  std::vector<uint16_t> List;  // EQ_ID_VAL_LIST
};

struct Condition {
  uint8_t OpCode = 0;  // SUPPRESS_IF, GRAY_OUT_IF or DISABLE_IF
  std::vector<ExprOp> Expression;
};

struct Option {
  uint16_t Text = 0;
  uint8_t Flags = 0;
  uint64_t Value = 0;
};

struct Default {
  uint16_t Store = 0;
  uint64_t Value = 0;
};

struct DecodedQuestion {
  uint8_t OpCode = 0;  // ONE_OF, NUMERIC, CHECKBOX or REF
  uint16_t Form = 0;
  // The question header, copied out of the packed opcode.
  uint16_t Prompt = 0, Help = 0, QuestionId = 0, VarStoreId = 0, VarOffset = 0;
  uint8_t Flags = 0;
  uint8_t OpFlags = 0;   // ONE_OF / NUMERIC / CHECKBOX flags
  uint8_t Width = 1;     // bytes of storage
  uint64_t Minimum = 0, Maximum = 0, Step = 0;
  uint16_t RefForm = 0;
  std::vector<Option> Options;
  std::vector<Default> Defaults;  // DEFAULT opcodes
  std::vector<Condition> Conditions;  // outermost first
  size_t PackageOffset = 0;  // of the opcode in the package list
};

struct DecodedStatement {
  uint8_t OpCode = 0;
  uint16_t Form = 0;
  uint16_t Prompt = 0, Help = 0, TextTwo = 0;
  size_t Conditions = 0;
};

struct DecodedStore {
  uint16_t Id = 0;
  EFI_GUID Guid{};
  uint16_t Size = 0;
  std::string Name;
};

struct DecodedForm {
  uint16_t Id = 0;
  uint16_t Title = 0;
};

struct DecodedPackageList {
  EFI_GUID Guid{};
  uint32_t Length = 0;
  std::vector<uint8_t> PackageTypes;  // in order
  // Form set.
  EFI_GUID FormSetGuid{};
  uint16_t FormSetTitle = 0, FormSetHelp = 0;
  std::vector<EFI_GUID> ClassGuids;
  std::vector<std::pair<uint8_t, uint16_t>> GuidExtensions;  // (extended opcode, value)
  std::vector<std::pair<uint16_t, uint16_t>> DefaultStores;  // (id, name string)
  std::vector<DecodedStore> Stores;
  std::vector<DecodedForm> Forms;
  std::vector<DecodedQuestion> Questions;
  std::vector<DecodedStatement> Statements;
  std::map<uint8_t, size_t> OpCounts;
  // Strings by language.
  std::map<std::string, std::map<uint16_t, std::u16string>> Strings;
  std::map<std::string, uint16_t> LanguageNames;
  // Everything that is not well formed, one line each.
  std::vector<std::string> Problems;

  const DecodedStore *Store(uint16_t Id) const;
  const DecodedQuestion *Question(uint16_t Id) const;
};

DecodedPackageList Decode(const std::vector<uint8_t> &Bytes);

// The value a question currently holds, by question id.
using ValueOf = std::function<uint64_t(uint16_t QuestionId)>;

// Evaluates a postfix condition expression; nullopt when it is malformed
// (stack underflow, unknown opcode, more than one value left).
std::optional<bool> Evaluate(const std::vector<ExprOp> &Expression, const ValueOf &Value);

enum class Visibility { Shown, GrayedOut, Hidden };

// Hidden when a SUPPRESS_IF or DISABLE_IF condition holds; grayed out when a
// GRAY_OUT_IF holds and none of those does.
Visibility VisibilityOf(const DecodedQuestion &Q, const ValueOf &Value);

// Reads little-endian Width bytes of Store at Offset.
uint64_t ReadValue(const std::vector<uint8_t> &Store, uint32_t Offset, uint32_t Width);

}  // namespace IfrTest
