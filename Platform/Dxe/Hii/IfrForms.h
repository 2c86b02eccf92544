// What the configuration routing and the browser need to know of a forms
// package: its form sets, their stores, forms and storing questions, and
// the defaults each question has in each default store.
//
// The reader is bounded by the package: an opcode shorter than its record
// or running past the package is not read, and a question default that
// would lie outside its store is dropped.
#pragma once

#include <Uefi/UefiInternalFormRepresentation.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Dxe {

struct IfrVarStore {
  EFI_VARSTORE_ID Id = 0;
  EFI_GUID Guid{};
  std::u16string Name;  // the store's ASCII name, widened
  UINT16 Size = 0;
};

struct IfrQuestion {
  UINT8 OpCode = 0;  // ONE_OF, NUMERIC, CHECKBOX, REF, ...
  EFI_QUESTION_ID QuestionId = 0;
  EFI_FORM_ID FormId = 0;
  EFI_VARSTORE_ID VarStoreId = 0;
  UINT16 Offset = 0;
  UINT8 Width = 0;  // storage bytes; 0 for a question without storage
  UINT8 Flags = 0;  // question flags (EFI_IFR_FLAG_*)
  // Default value by default-store id.  Option flags and checkbox flags
  // give stores 0 and 1; a DEFAULT opcode, where present, wins over them.
  std::map<EFI_DEFAULT_ID, uint64_t> Defaults;
  std::vector<uint64_t> Options;  // ONE_OF option values
  uint64_t Minimum = 0;
  uint64_t Maximum = 0;
};

struct IfrFormSet {
  EFI_GUID Guid{};
  std::vector<EFI_DEFAULT_ID> DefaultStores;
  std::vector<IfrVarStore> VarStores;
  std::vector<EFI_FORM_ID> Forms;
  std::vector<IfrQuestion> Questions;  // in package order

  const IfrVarStore *VarStore(EFI_VARSTORE_ID Id) const;
  const IfrVarStore *VarStore(const EFI_GUID &Guid, const std::u16string &Name) const;
  const IfrQuestion *Question(EFI_QUESTION_ID Id) const;
};

// Reads a forms package (package header included).  False when it is not
// well formed; *Out then holds what was read before the fault.
bool ReadFormsPackage(const std::vector<uint8_t> &Package, std::vector<IfrFormSet> *Out);

// The defaults of one store of a form set for one default store: Bytes has
// the store's size, Set marks the bytes some question gives a default.
// Where several questions show one field (variants chosen by conditions)
// they are applied in package order, so the last one's default stands, as
// a browser loading the defaults of the whole form set leaves it.
struct StoreDefaults {
  std::vector<uint8_t> Bytes;
  std::vector<bool> Set;
  bool Any() const;
};
StoreDefaults CollectDefaults(const IfrFormSet &FormSet, const IfrVarStore &Store, EFI_DEFAULT_ID DefaultId);

}  // namespace Dxe
