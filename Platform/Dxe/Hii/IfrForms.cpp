// Reading a forms package: form sets, stores, forms, storing questions and
// their defaults.
#include "IfrForms.h"

#include <cstring>

namespace Dxe {

namespace {

// Compares all 16 bytes; EFI_GUID has no padding that could differ.
bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

// Bytes of a value of an IFR value type; 0 for types that carry no number.
UINT8 TypeWidth(UINT8 Type)
{
  switch (Type) {
    case EFI_IFR_TYPE_NUM_SIZE_8:
    case EFI_IFR_TYPE_BOOLEAN:
      return 1;
    case EFI_IFR_TYPE_NUM_SIZE_16:
      return 2;
    case EFI_IFR_TYPE_NUM_SIZE_32:
      return 4;
    case EFI_IFR_TYPE_NUM_SIZE_64:
      return 8;
    default:
      return 0;
  }
}

// Bounded view of one opcode, header included. Reads that would pass the opcode's end give zero
// instead of touching the next opcode, so callers that must tell a missing field from a zero one
// check Length() first. It does not own the bytes, so the package must outlive it.
class OpReader {
 public:
  OpReader(const uint8_t *Op, size_t Length) : Op_(Op), Length_(Length) {}
  size_t Length() const { return Length_; }
  template <typename T>
  T At(size_t Offset) const
  {
    // Copied with memcpy because fields inside the opcode stream need not be aligned for T.
    T Value{};
    if (Offset + sizeof(T) <= Length_) {
      std::memcpy(&Value, Op_ + Offset, sizeof(T));
    }
    return Value;
  }
  // Reads Width bytes into the low end of a zeroed 64-bit value, which gives the right number on a
  // little-endian host. Width must not exceed 8; narrower values are zero-extended, so a byte 0xFF
  // reads as 255.
  uint64_t Number(size_t Offset, UINT8 Width) const
  {
    uint64_t Value = 0;
    if (Width != 0 && Offset + Width <= Length_) {
      std::memcpy(&Value, Op_ + Offset, Width);
    }
    return Value;
  }
  // Widens each byte to one char16_t. The text ends at a zero or at the opcode's end, so a name
  // without a terminator does not run on.
  std::u16string Ascii(size_t Offset) const
  {
    std::u16string Text;
    for (size_t I = Offset; I < Length_ && Op_[I] != 0; I++) {
      Text.push_back(char16_t(Op_[I]));
    }
    return Text;
  }

 private:
  const uint8_t *Op_;
  size_t Length_;
};

// Offsets inside a question opcode (after the two-byte opcode header).
constexpr size_t QuestionIdAt = 2 + __builtin_offsetof(EFI_IFR_QUESTION_HEADER, QuestionId);
constexpr size_t VarStoreIdAt = 2 + __builtin_offsetof(EFI_IFR_QUESTION_HEADER, VarStoreId);
constexpr size_t VarOffsetAt = 2 + __builtin_offsetof(EFI_IFR_QUESTION_HEADER, VarStoreInfo);
constexpr size_t QuestionFlagsAt = 2 + __builtin_offsetof(EFI_IFR_QUESTION_HEADER, Flags);
// In the packed UEFI layout the question header is 11 bytes, so the common part ends at 13 and the
// fields of the particular question type begin there.
constexpr size_t QuestionEnd = 2 + sizeof(EFI_IFR_QUESTION_HEADER);

// One open scope. Frames are pushed for every opcode with the scope bit, question or not, so that
// each END pops its own.
struct Frame {
  UINT8 OpCode;
  // An index instead of a pointer, since the Questions vector may reallocate as later questions
  // are added.
  long Question;  // index in the form set's questions, or -1
};

}  // namespace

// The result points into VarStores and is valid only while that vector is not changed. The first
// store with the id wins.
const IfrVarStore *IfrFormSet::VarStore(EFI_VARSTORE_ID Id) const
{
  for (const IfrVarStore &Store : VarStores) {
    if (Store.Id == Id) {
      return &Store;
    }
  }
  return nullptr;
}

// Both must match, since one GUID can be shared by several stores that differ in name. The name is
// compared exactly, including case.
const IfrVarStore *IfrFormSet::VarStore(const EFI_GUID &Guid, const std::u16string &Name) const
{
  for (const IfrVarStore &Store : VarStores) {
    if (SameGuid(Store.Guid, Guid) && Store.Name == Name) {
      return &Store;
    }
  }
  return nullptr;
}

const IfrQuestion *IfrFormSet::Question(EFI_QUESTION_ID Id) const
{
  for (const IfrQuestion &Q : Questions) {
    if (Q.QuestionId == Id) {
      return &Q;
    }
  }
  return nullptr;
}

// Makes one pass over the opcodes, with Scopes tracking nesting and FormSet and Form the current
// place. On false, Out keeps what was read before the error, so callers must look at the result
// before using it.
bool ReadFormsPackage(const std::vector<uint8_t> &Package, std::vector<IfrFormSet> *Out)
{
  Out->clear();
  IfrFormSet *FormSet = nullptr;
  EFI_FORM_ID Form = 0;
  std::vector<Frame> Scopes;
  // Defaults from DEFAULT opcodes, kept apart until the end because they
  // win over the option and checkbox flags whatever the order.
  std::map<std::pair<size_t, long>, std::map<EFI_DEFAULT_ID, uint64_t>> OpDefaults;

  // Finds the innermost open question. Scopes that are not questions are skipped, so an option
  // inside a condition inside a ONE_OF still reaches the ONE_OF. The pointer must not be kept
  // across the adding of a question.
  auto Current = [&]() -> IfrQuestion * {
    for (auto It = Scopes.rbegin(); It != Scopes.rend(); ++It) {
      if (It->Question >= 0 && FormSet != nullptr) {
        return &FormSet->Questions[size_t(It->Question)];
      }
    }
    return nullptr;
  };

  // Opcodes start after the package header. A package of nothing but the header is well formed and
  // yields no form sets; a shorter one is refused.
  size_t At = sizeof(EFI_HII_PACKAGE_HEADER);
  bool WellFormed = Package.size() >= At;
  while (WellFormed && At < Package.size()) {
    if (Package.size() - At < sizeof(EFI_IFR_OP_HEADER)) {
      WellFormed = false;
      break;
    }
    EFI_IFR_OP_HEADER Header;
    std::memcpy(&Header, Package.data() + At, sizeof(Header));
    // The lower bound also guarantees progress: a length of 0 would leave At in place and loop
    // forever.
    if (Header.Length < sizeof(EFI_IFR_OP_HEADER) || Header.Length > Package.size() - At) {
      WellFormed = false;
      break;
    }
    OpReader Op(Package.data() + At, Header.Length);
    long NewQuestion = -1;
    // Appends a question with the fields common to all question types and records its index in
    // NewQuestion. That stays -1 outside a form set or when the opcode is too short, so callers
    // test it before filling in more.
    auto AddQuestion = [&](UINT8 Width) {
      if (FormSet == nullptr || Op.Length() < QuestionEnd) {
        return;
      }
      IfrQuestion Q;
      Q.OpCode = Header.OpCode;
      Q.QuestionId = Op.At<UINT16>(QuestionIdAt);
      Q.FormId = Form;
      Q.VarStoreId = Op.At<UINT16>(VarStoreIdAt);
      Q.Offset = Op.At<UINT16>(VarOffsetAt);
      Q.Flags = Op.At<UINT8>(QuestionFlagsAt);
      // Store id 0 means that the question has no storage. Width 0 then makes CollectDefaults pass
      // it over.
      Q.Width = Q.VarStoreId == 0 ? 0 : Width;
      NewQuestion = long(FormSet->Questions.size());
      FormSet->Questions.push_back(std::move(Q));
    };

    switch (Header.OpCode) {
      case EFI_IFR_FORM_SET_OP:
        if (Op.Length() >= sizeof(EFI_IFR_FORM_SET)) {
          // Growing Out may move the earlier form sets, so FormSet is taken afresh from the new
          // last element.
          Out->emplace_back();
          FormSet = &Out->back();
          FormSet->Guid = Op.At<EFI_GUID>(2);
          Form = 0;
        }
        break;
      case EFI_IFR_DEFAULTSTORE_OP:
        if (FormSet != nullptr && Op.Length() >= sizeof(EFI_IFR_DEFAULTSTORE)) {
          FormSet->DefaultStores.push_back(Op.At<UINT16>(__builtin_offsetof(EFI_IFR_DEFAULTSTORE, DefaultId)));
        }
        break;
      case EFI_IFR_VARSTORE_OP:
        if (FormSet != nullptr && Op.Length() >= sizeof(EFI_IFR_VARSTORE)) {
          IfrVarStore Store;
          Store.Guid = Op.At<EFI_GUID>(__builtin_offsetof(EFI_IFR_VARSTORE, Guid));
          Store.Id = Op.At<UINT16>(__builtin_offsetof(EFI_IFR_VARSTORE, VarStoreId));
          Store.Size = Op.At<UINT16>(__builtin_offsetof(EFI_IFR_VARSTORE, Size));
          Store.Name = Op.Ascii(__builtin_offsetof(EFI_IFR_VARSTORE, Name));
          FormSet->VarStores.push_back(std::move(Store));
        }
        break;
      case EFI_IFR_VARSTORE_EFI_OP:
        if (FormSet != nullptr && Op.Length() >= sizeof(EFI_IFR_VARSTORE_EFI)) {
          IfrVarStore Store;
          Store.Id = Op.At<UINT16>(__builtin_offsetof(EFI_IFR_VARSTORE_EFI, VarStoreId));
          Store.Guid = Op.At<EFI_GUID>(__builtin_offsetof(EFI_IFR_VARSTORE_EFI, Guid));
          Store.Size = Op.At<UINT16>(__builtin_offsetof(EFI_IFR_VARSTORE_EFI, Size));
          Store.Name = Op.Ascii(__builtin_offsetof(EFI_IFR_VARSTORE_EFI, Name));
          FormSet->VarStores.push_back(std::move(Store));
        }
        break;
      case EFI_IFR_FORM_OP:
      case EFI_IFR_FORM_MAP_OP:
        if (FormSet != nullptr && Op.Length() >= 4) {
          // Questions that follow are recorded under this form id until another form or form set
          // begins.
          Form = Op.At<UINT16>(2);
          FormSet->Forms.push_back(Form);
        }
        break;
      case EFI_IFR_ONE_OF_OP:
      case EFI_IFR_NUMERIC_OP: {
        // The opcode must reach at least the flags byte after the question header, because the
        // width is taken from it.
        if (Op.Length() < sizeof(EFI_IFR_OP_HEADER) + sizeof(EFI_IFR_QUESTION_HEADER) + 1) {
          break;
        }
        UINT8 SizeFlags = Op.At<UINT8>(__builtin_offsetof(EFI_IFR_NUMERIC, Flags));
        // The size bits hold the power of two of the width: 0, 1, 2 and 3 give 1, 2, 4 and 8
        // bytes.
        UINT8 Width = UINT8(1u << (SizeFlags & EFI_IFR_NUMERIC_SIZE));
        AddQuestion(Width);
        if (NewQuestion >= 0) {
          IfrQuestion &Q = FormSet->Questions[size_t(NewQuestion)];
          size_t Data = __builtin_offsetof(EFI_IFR_NUMERIC, data);
          // Minimum and maximum lie back to back at the question's own width. For a 16-bit
          // question, with data at offset 14, they are read at 14 and 16.
          Q.Minimum = Op.Number(Data, Width);
          Q.Maximum = Op.Number(Data + Width, Width);
        }
        break;
      }
      case EFI_IFR_CHECKBOX_OP:
        if (Op.Length() >= sizeof(EFI_IFR_CHECKBOX)) {
          AddQuestion(1);
          if (NewQuestion >= 0) {
            // A checkbox always has a standard and a manufacturing default:
            // checked when its flag says so, clear otherwise.
            UINT8 Flags = Op.At<UINT8>(__builtin_offsetof(EFI_IFR_CHECKBOX, Flags));
            IfrQuestion &Q = FormSet->Questions[size_t(NewQuestion)];
            Q.Defaults[EFI_HII_DEFAULT_CLASS_STANDARD] = (Flags & EFI_IFR_CHECKBOX_DEFAULT) ? 1 : 0;
            Q.Defaults[EFI_HII_DEFAULT_CLASS_MANUFACTURING] = (Flags & EFI_IFR_CHECKBOX_DEFAULT_MFG) ? 1 : 0;
          }
        }
        break;
      case EFI_IFR_REF_OP:
      case EFI_IFR_STRING_OP:
      case EFI_IFR_PASSWORD_OP:
      case EFI_IFR_DATE_OP:
      case EFI_IFR_TIME_OP:
      case EFI_IFR_ORDERED_LIST_OP:
      case EFI_IFR_ACTION_OP:
        // Questions whose values this layer does not keep defaults for.
        AddQuestion(0);
        break;
      case EFI_IFR_ONE_OF_OPTION_OP: {
        IfrQuestion *Q = Current();
        UINT8 Width = TypeWidth(Op.At<UINT8>(__builtin_offsetof(EFI_IFR_ONE_OF_OPTION, Type)));
        size_t ValueAt = __builtin_offsetof(EFI_IFR_ONE_OF_OPTION, Value);
        // Options count only for a ONE_OF; those of an ordered list are skipped, as are types
        // without a number. The value must lie wholly inside the opcode, else Number would give a
        // 0 that looks real.
        if (Q == nullptr || Q->OpCode != EFI_IFR_ONE_OF_OP || Width == 0 || Op.Length() < ValueAt + Width) {
          break;
        }
        uint64_t Value = Op.Number(ValueAt, Width);
        UINT8 Flags = Op.At<UINT8>(__builtin_offsetof(EFI_IFR_ONE_OF_OPTION, Flags));
        Q->Options.push_back(Value);
        // The first option flagged for a store is that store's default.
        if ((Flags & EFI_IFR_OPTION_DEFAULT) && Q->Defaults.count(EFI_HII_DEFAULT_CLASS_STANDARD) == 0) {
          Q->Defaults[EFI_HII_DEFAULT_CLASS_STANDARD] = Value;
        }
        if ((Flags & EFI_IFR_OPTION_DEFAULT_MFG) && Q->Defaults.count(EFI_HII_DEFAULT_CLASS_MANUFACTURING) == 0) {
          Q->Defaults[EFI_HII_DEFAULT_CLASS_MANUFACTURING] = Value;
        }
        break;
      }
      case EFI_IFR_DEFAULT_OP: {
        IfrQuestion *Q = Current();
        UINT8 Width = TypeWidth(Op.At<UINT8>(__builtin_offsetof(EFI_IFR_DEFAULT, Type)));
        size_t ValueAt = __builtin_offsetof(EFI_IFR_DEFAULT, Value);
        // A DEFAULT with a scope takes its value from an expression, which
        // this layer does not evaluate: it gives no default rather than a
        // guessed one.
        if (Q == nullptr || Header.Scope || Width == 0 || Op.Length() < ValueAt + Width) {
          break;
        }
        EFI_DEFAULT_ID Id = Op.At<UINT16>(__builtin_offsetof(EFI_IFR_DEFAULT, DefaultId));
        // FormSet is the last element of Out whenever it is set, so size() - 1 is its index.
        // Keying by two indexes survives reallocation of both vectors.
        auto &Defaults = OpDefaults[{Out->size() - 1, long(Q - FormSet->Questions.data())}];
        // The first DEFAULT for a store wins; later ones for the same id are ignored.
        if (Defaults.count(Id) == 0) {
          Defaults[Id] = Op.Number(ValueAt, Width);
        }
        break;
      }
      case EFI_IFR_END_OP:
        // An END with no open scope is an error. The break leaves only the switch, which is why
        // WellFormed is tested again after it.
        if (Scopes.empty()) {
          WellFormed = false;
          break;
        }
        // Once the form set is closed, opcodes that need one are ignored until the next FORM_SET.
        if (Scopes.back().OpCode == EFI_IFR_FORM_SET_OP) {
          FormSet = nullptr;
        }
        Scopes.pop_back();
        break;
      default:
        break;
    }
    if (!WellFormed) {
      break;
    }
    // An opcode without the scope bit has no END and opens nothing, so options or defaults after
    // an unscoped question do not attach to it.
    if (Header.Scope) {
      Scopes.push_back(Frame{Header.OpCode, NewQuestion});
    }
    At += Header.Length;
  }
  // Overwrites what option or checkbox flags have set. A checkbox with its standard flag clear has
  // 0 there, and a DEFAULT of 1 for the standard store turns that into 1.
  for (const auto &[Key, Defaults] : OpDefaults) {
    for (const auto &[Id, Value] : Defaults) {
      (*Out)[Key.first].Questions[size_t(Key.second)].Defaults[Id] = Value;
    }
  }
  // Scopes left open at the end of the package also make it malformed.
  return WellFormed && Scopes.empty();
}

// Tells whether at least one byte of the store got a default; the byte values cannot show this,
// since 0 is a valid default.
bool StoreDefaults::Any() const
{
  for (bool B : Set) {
    if (B) {
      return true;
    }
  }
  return false;
}

// Builds the store's image for one default id. Set marks the bytes that a default supplied, which
// keeps a default of 0 apart from a byte that no question covers. Where questions overlap, the
// later one in the form set wins.
StoreDefaults CollectDefaults(const IfrFormSet &FormSet, const IfrVarStore &Store, EFI_DEFAULT_ID DefaultId)
{
  StoreDefaults Result;
  Result.Bytes.assign(Store.Size, 0);
  Result.Set.assign(Store.Size, false);
  for (const IfrQuestion &Q : FormSet.Questions) {
    if (Q.VarStoreId != Store.Id || Q.Width == 0) {
      continue;
    }
    auto Found = Q.Defaults.find(DefaultId);
    // A default outside the store cannot be routed: it is dropped, never
    // written past the store.
    if (Found == Q.Defaults.end() || size_t(Q.Offset) + Q.Width > Store.Size) {
      continue;
    }
    // Written low byte first: value 0x1234 with offset 4 and width 2 puts 0x34 at 4 and 0x12 at 5.
    // That needs a store of at least 6 bytes. Value bytes beyond the question's width are cut off.
    for (UINT8 I = 0; I < Q.Width; I++) {
      Result.Bytes[Q.Offset + I] = UINT8(Found->second >> (8 * I));
      Result.Set[Q.Offset + I] = true;
    }
  }
  return Result;
}

}  // namespace Dxe
