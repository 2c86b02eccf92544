// SetupFormsGen DATA_DIR OUT_DIR
//
// Encodes the setup forms laid out from the tables as one HII package list:
// the list header, a forms package with the setup form set in IFR, the
// en-US and the x-Qel string packages, and the end package.  Writes
//   OUT_DIR/SetupForms.bin        the package list
//   OUT_DIR/SetupFormsData.cpp    the same bytes as the array the setup
//                                 driver links (gSetupFormsPackageList)
#include "FormLayout.h"

#include <Uefi/UefiInternalFormRepresentation.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace fs = std::filesystem;
using namespace SetupTables;

namespace {

EFI_GUID ParseGuid(const std::string &Text)
{
  std::string Digits;
  for (char C : Text) {
    if (C != '-') {
      Digits += C;
    }
  }
  if (Digits.size() != 32 || Text.size() != 36) {
    throw TableError("malformed GUID " + Text);
  }
  auto Hex = [&](size_t At, size_t Length) { return std::stoull(Digits.substr(At, Length), nullptr, 16); };
  EFI_GUID G;
  G.Data1 = UINT32(Hex(0, 8));
  G.Data2 = UINT16(Hex(8, 4));
  G.Data3 = UINT16(Hex(12, 4));
  for (size_t I = 0; I < 8; ++I) {
    G.Data4[I] = UINT8(Hex(16 + 2 * I, 2));
  }
  return G;
}

// Copies a GUID into a packed record at the offset of its field.
template <typename T> void SetGuid(T &Record, size_t Offset, const EFI_GUID &Value)
{
  std::memcpy(reinterpret_cast<uint8_t *>(&Record) + Offset, &Value, sizeof(Value));
}

UINT8 SizeCode(uint8_t Width)
{
  switch (Width) {
  case 1: return EFI_IFR_NUMERIC_SIZE_1;
  case 2: return EFI_IFR_NUMERIC_SIZE_2;
  case 4: return EFI_IFR_NUMERIC_SIZE_4;
  default: return EFI_IFR_NUMERIC_SIZE_8;
  }
}

// Value types follow the size codes: EFI_IFR_TYPE_NUM_SIZE_8 .. _64.
UINT8 TypeCode(uint8_t Width) { return SizeCode(Width); }

class Bytes {
public:
  std::vector<uint8_t> Data;

  void Raw(const void *From, size_t Size)
  {
    const uint8_t *P = static_cast<const uint8_t *>(From);
    Data.insert(Data.end(), P, P + Size);
  }
  template <typename T> void Put(const T &Value, size_t Size = sizeof(T)) { Raw(&Value, Size); }
  void Le(uint64_t Value, size_t Width)
  {
    for (size_t I = 0; I < Width; ++I) {
      Data.push_back(uint8_t(Value >> (8 * I)));
    }
  }
  template <typename T> void PutAt(size_t At, const T &Value) { std::memcpy(&Data[At], &Value, sizeof(T)); }
};

// Writes IFR opcodes; every opcode is built in its header struct and
// truncated to the length its operands need.
class IfrWriter {
public:
  Bytes Out;

  template <typename T> void Op(T Op, UINT8 Code, size_t Length, bool Scope = false)
  {
    if (Length > EFI_IFR_MAX_OPCODE_LENGTH) {
      throw TableError("an IFR opcode longer than its 7-bit length");
    }
    Op.Header.OpCode = Code;
    Op.Header.Length = UINT8(Length) & 0x7F;
    Op.Header.Scope = Scope ? 1 : 0;
    Out.Put(Op, Length);
  }
  void Bare(UINT8 Code, bool Scope = false)
  {
    EFI_IFR_OP_HEADER H{};
    H.OpCode = Code;
    H.Length = sizeof(H);
    H.Scope = Scope ? 1 : 0;
    Out.Put(H);
  }
  void End() { Bare(EFI_IFR_END_OP); }
  // Marks the opcode at At as opening a scope.
  void OpenScopeAt(size_t At) { Out.Data[At + 1] |= 0x80; }
};

class FormSetEncoder {
public:
  FormSetEncoder(const FormsLayout &L) : L(L) {}

  std::vector<uint8_t> Encode()
  {
    EFI_IFR_FORM_SET Set{};
    // GUIDs go into the packed records by copy: assigning to a misaligned
    // EFI_GUID member would bind a misaligned reference.
    SetGuid(Set, __builtin_offsetof(EFI_IFR_FORM_SET, Guid), ParseGuid(L.FormSetGuid));
    Set.FormSetTitle = L.FormSetTitle;
    Set.Help = L.FormSetHelp;
    Set.Flags = 1;  // one class GUID follows
    size_t At = W.Out.Data.size();
    W.Op(Set, EFI_IFR_FORM_SET_OP, sizeof(Set), true);
    EFI_GUID Class = ParseGuid(L.ClassGuid);
    W.Out.Put(Class);
    W.Out.Data[At + 1] = UINT8((sizeof(Set) + sizeof(Class)) | 0x80);

    EFI_IFR_GUID_CLASS ClassOp{};
    SetGuid(ClassOp, __builtin_offsetof(EFI_IFR_GUID_CLASS, Guid), gEfiIfrFormExtensionGuid);
    ClassOp.ExtendOpCode = EFI_IFR_EXTEND_OP_CLASS;
    ClassOp.Class = L.Class;
    W.Op(ClassOp, EFI_IFR_GUID_OP, sizeof(ClassOp));
    EFI_IFR_GUID_SUBCLASS SubClassOp{};
    SetGuid(SubClassOp, __builtin_offsetof(EFI_IFR_GUID_SUBCLASS, Guid), gEfiIfrFormExtensionGuid);
    SubClassOp.ExtendOpCode = EFI_IFR_EXTEND_OP_SUBCLASS;
    SubClassOp.SubClass = L.SubClass;
    W.Op(SubClassOp, EFI_IFR_GUID_OP, sizeof(SubClassOp));

    EFI_IFR_DEFAULTSTORE Standard{};
    Standard.DefaultName = 0;
    Standard.DefaultId = EFI_HII_DEFAULT_CLASS_STANDARD;
    W.Op(Standard, EFI_IFR_DEFAULTSTORE_OP, sizeof(Standard));
    EFI_IFR_DEFAULTSTORE Manufacturing{};
    Manufacturing.DefaultName = L.ManufacturingName;
    Manufacturing.DefaultId = EFI_HII_DEFAULT_CLASS_MANUFACTURING;
    W.Op(Manufacturing, EFI_IFR_DEFAULTSTORE_OP, sizeof(Manufacturing));

    VarStore(1, RecordName, RecordSize);
    VarStore(2, FeatureName, FeatureSize);

    for (const FormPage &Page : L.Forms) {
      EFI_IFR_FORM Form{};
      Form.FormId = Page.Info.Id;
      Form.FormTitle = Page.TitleString;
      W.Op(Form, EFI_IFR_FORM_OP, sizeof(Form), true);
      auto Statements = [&](bool BeforeLinks) {
        for (const Statement &St : Page.Statements) {
          if (St.BeforeLinks == BeforeLinks) {
            StatementOp(St);
          }
        }
      };
      Statements(false);
      bool LinksStarted = false;
      for (size_t Index : Page.Questions) {
        const Question &Q = L.Questions[Index];
        if (Q.Kind == QuestionKind::Ref && !LinksStarted) {
          CloseScopes(0);
          Statements(true);
          LinksStarted = true;
        }
        QuestionInScopes(Q);
      }
      CloseScopes(0);
      if (!LinksStarted) {
        Statements(true);
      }
      W.End();
    }
    W.End();
    return W.Out.Data;
  }

  std::string RecordName, FeatureName;
  uint16_t RecordSize = 0, FeatureSize = 0;

private:
  const FormsLayout &L;
  IfrWriter W;

  void StatementOp(const Statement &St)
  {
        if (St.Subtitle) {
          EFI_IFR_SUBTITLE Sub{};
          Sub.Statement.Prompt = St.Prompt;
          Sub.Statement.Help = St.Help;
          W.Op(Sub, EFI_IFR_SUBTITLE_OP, sizeof(Sub));
        } else {
          EFI_IFR_TEXT Text{};
          Text.Statement.Prompt = St.Prompt;
          Text.Statement.Help = St.Help;
          Text.TextTwo = St.Value;
          W.Op(Text, EFI_IFR_TEXT_OP, sizeof(Text));
        }
  }

  void VarStore(UINT16 Id, const std::string &Name, UINT16 Size)
  {
    EFI_IFR_VARSTORE V{};
    SetGuid(V, __builtin_offsetof(EFI_IFR_VARSTORE, Guid), ParseGuid(L.FormSetGuid));
    V.VarStoreId = Id;
    V.Size = Size;
    size_t At = W.Out.Data.size();
    W.Op(V, EFI_IFR_VARSTORE_OP, __builtin_offsetof(EFI_IFR_VARSTORE, Name));
    W.Out.Raw(Name.c_str(), Name.size() + 1);
    size_t Length = W.Out.Data.size() - At;
    if (Length > EFI_IFR_MAX_OPCODE_LENGTH) {
      throw TableError("varstore name too long");
    }
    W.Out.Data[At + 1] = UINT8(Length);
  }

  // One term of a condition, as the opcodes that push its truth value.
  size_t Term(const ConditionTerm &T)
  {
    const Question &Q = L.Tested(T.Feature, T.Offset);
    if (T.Value > 0xFFFF) {
      throw TableError("a condition value wider than 16 bits");
    }
    if (T.Op == ConditionTerm::Less) {
      EFI_IFR_QUESTION_REF1 Ref{};
      Ref.QuestionId = Q.Id;
      W.Op(Ref, EFI_IFR_QUESTION_REF1_OP, sizeof(Ref));
      if (T.Value <= 0xFF) {
        EFI_IFR_UINT8 V{};
        V.Value = UINT8(T.Value);
        W.Op(V, EFI_IFR_UINT8_OP, sizeof(V));
      } else {
        EFI_IFR_UINT16 V{};
        V.Value = UINT16(T.Value);
        W.Op(V, EFI_IFR_UINT16_OP, sizeof(V));
      }
      W.Bare(EFI_IFR_LESS_THAN_OP);
      return 3;
    }
    EFI_IFR_EQ_ID_VAL Eq{};
    Eq.QuestionId = Q.Id;
    Eq.Value = UINT16(T.Value);
    W.Op(Eq, EFI_IFR_EQ_ID_VAL_OP, sizeof(Eq));
    if (T.Op == ConditionTerm::NotEqual) {
      W.Bare(EFI_IFR_NOT_OP);
      return 2;
    }
    return 1;
  }

  // The expression of a condition scope: terms joined by OR in postfix. An
  // expression of several opcodes opens a scope on its first opcode, closed
  // by an END after its last.
  void Expression(const ConditionPhrase &P)
  {
    if (P.Constant()) {
      W.Bare(EFI_IFR_TRUE_OP);
      return;
    }
    size_t First = W.Out.Data.size();
    size_t Count = 0;
    for (size_t I = 0; I < P.Terms.size(); ++I) {
      Count += Term(P.Terms[I]);
      if (I > 0) {
        W.Bare(EFI_IFR_OR_OP);
        ++Count;
      }
    }
    if (Count > 1) {
      W.OpenScopeAt(First);
      W.End();
    }
  }

  // One open condition scope: DISABLE_IF (constant true) or a phrase.
  struct Scope {
    bool Disable;
    const ConditionPhrase *Phrase;
  };
  std::vector<Scope> Open;

  static bool SameScope(const Scope &A, const Scope &B)
  {
    if (A.Disable || B.Disable) {
      return A.Disable == B.Disable;
    }
    return A.Phrase->Constant() && B.Phrase->Constant() && A.Phrase->Hide == B.Phrase->Hide;
  }

  void CloseScopes(size_t Keep)
  {
    while (Open.size() > Keep) {
      W.End();
      Open.pop_back();
    }
  }

  // Every condition on a field is a scope of its own around its one
  // question, so that each question's conditions read on their own; only a
  // constant-true suppress (a run of never-shown questions) and the
  // DISABLE_IF around the feature-byte questions span consecutive
  // questions.
  void QuestionInScopes(const Question &Q)
  {
    std::vector<Scope> Want;
    if (Q.Disabled) {
      Want.push_back({true, nullptr});
    }
    for (const ConditionPhrase &P : Q.Conditions) {
      Want.push_back({false, &P});
    }
    size_t Common = 0;
    while (Common < Open.size() && Common < Want.size() && SameScope(Open[Common], Want[Common])) {
      ++Common;
    }
    CloseScopes(Common);
    for (size_t I = Common; I < Want.size(); ++I) {
      if (Want[I].Disable) {
        W.Bare(EFI_IFR_DISABLE_IF_OP, true);
        W.Bare(EFI_IFR_TRUE_OP);
      } else {
        W.Bare(Want[I].Phrase->Hide ? EFI_IFR_SUPPRESS_IF_OP : EFI_IFR_GRAY_OUT_IF_OP, true);
        Expression(*Want[I].Phrase);
      }
      Open.push_back(Want[I]);
    }
    QuestionOp(Q);
  }

  EFI_IFR_QUESTION_HEADER Header(const Question &Q)
  {
    EFI_IFR_QUESTION_HEADER H{};
    H.Header.Prompt = Q.Prompt;
    H.Header.Help = Q.Help;
    H.QuestionId = Q.Id;
    H.VarStoreId = Q.Store;
    H.VarStoreInfo.VarOffset = UINT16(Q.Offset);
    H.Flags = Q.Flags;
    return H;
  }

  void Bounds(size_t At, const Question &Q, uint64_t Min, uint64_t Max, uint64_t Step)
  {
    // MinValue, MaxValue and Step, each as wide as the question's storage.
    Bytes B;
    B.Le(Min, Q.Width);
    B.Le(Max, Q.Width);
    B.Le(Step, Q.Width);
    std::memcpy(&W.Out.Data[At + __builtin_offsetof(EFI_IFR_NUMERIC, data)], B.Data.data(), B.Data.size());
  }

  void QuestionOp(const Question &Q)
  {
    switch (Q.Kind) {
    case QuestionKind::Ref: {
      EFI_IFR_REF Ref{};
      Ref.Question = Header(Q);
      Ref.FormId = Q.TargetForm;
      W.Op(Ref, EFI_IFR_REF_OP, sizeof(Ref));
      return;
    }
    case QuestionKind::Checkbox: {
      EFI_IFR_CHECKBOX Box{};
      Box.Question = Header(Q);
      Box.Flags = UINT8((Q.Standard.value_or(0) ? EFI_IFR_CHECKBOX_DEFAULT : 0) |
                        (Q.Manufacturing.value_or(0) ? EFI_IFR_CHECKBOX_DEFAULT_MFG : 0));
      W.Op(Box, EFI_IFR_CHECKBOX_OP, sizeof(Box));
      return;
    }
    case QuestionKind::OneOf: {
      EFI_IFR_ONE_OF One{};
      One.Question = Header(Q);
      One.Flags = SizeCode(Q.Width);
      size_t At = W.Out.Data.size();
      W.Op(One, EFI_IFR_ONE_OF_OP, EfiIfrMinMaxStepOpLength(Q.Width), true);
      Bounds(At, Q, 0, 0, 0);
      const OptionSet &Set = Tables->Set(Q.Set);
      // A list may offer one value twice; only its first option carries the
      // default flag, so that a store has one default per question.
      bool StandardFlagged = false, ManufacturingFlagged = false;
      for (size_t Index = 0; Index < Set.Options.size(); ++Index) {
        const OptionSet::Option &O = Set.Options[Index];
        EFI_IFR_ONE_OF_OPTION Option{};
        Option.Option = L.OptionStrings.at({Set.Label, Index});
        bool Standard = !StandardFlagged && Q.Standard == O.Value;
        bool Manufacturing = !ManufacturingFlagged && Q.Manufacturing == O.Value;
        StandardFlagged |= Standard;
        ManufacturingFlagged |= Manufacturing;
        Option.Flags = UINT8((Standard ? EFI_IFR_OPTION_DEFAULT : 0) | (Manufacturing ? EFI_IFR_OPTION_DEFAULT_MFG : 0));
        Option.Type = TypeCode(Q.Width);
        Option.Value.u64 = O.Value;  // little-endian: the low bytes are the value
        W.Op(Option, EFI_IFR_ONE_OF_OPTION_OP, __builtin_offsetof(EFI_IFR_ONE_OF_OPTION, Value) + Q.Width);
      }
      W.End();
      return;
    }
    case QuestionKind::Numeric: {
      EFI_IFR_NUMERIC Num{};
      Num.Question = Header(Q);
      Num.Flags = UINT8(SizeCode(Q.Width) | EFI_IFR_DISPLAY_UINT_DEC);
      size_t At = W.Out.Data.size();
      W.Op(Num, EFI_IFR_NUMERIC_OP, EfiIfrMinMaxStepOpLength(Q.Width), true);
      Bounds(At, Q, Q.Minimum, Q.Maximum, Q.Step);
      auto Default = [&](UINT16 Store, const std::optional<uint64_t> &Value) {
        if (!Value) {
          return;
        }
        EFI_IFR_DEFAULT D{};
        D.DefaultId = Store;
        D.Type = TypeCode(Q.Width);
        D.Value.u64 = *Value;
        W.Op(D, EFI_IFR_DEFAULT_OP, __builtin_offsetof(EFI_IFR_DEFAULT, Value) + Q.Width);
      };
      Default(EFI_HII_DEFAULT_CLASS_STANDARD, Q.Standard);
      Default(EFI_HII_DEFAULT_CLASS_MANUFACTURING, Q.Manufacturing);
      W.End();
      return;
    }
    }
  }

public:
  const SetupTables::Tables *Tables = nullptr;
};

// A string package: the header with its language tag, then the strings in
// id order as UCS-2 blocks, gaps as SKIP blocks, and an END block.
std::vector<uint8_t> StringPackage(const std::string &Language, const std::map<uint16_t, std::u16string> &Strings)
{
  Bytes B;
  EFI_HII_STRING_PACKAGE_HDR H{};
  size_t HeaderSize = __builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) + Language.size() + 1;
  H.HdrSize = UINT32(HeaderSize);
  H.StringInfoOffset = UINT32(HeaderSize);
  H.LanguageName = 1;
  B.Put(H, __builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, Language));
  B.Raw(Language.c_str(), Language.size() + 1);
  uint32_t Next = 1;
  for (const auto &[Id, Text] : Strings) {
    uint32_t Gap = Id - Next;
    while (Gap > 0) {
      if (Gap <= 0xFF) {
        B.Put(UINT8(EFI_HII_SIBT_SKIP1));
        B.Put(UINT8(Gap));
        Gap = 0;
      } else {
        uint16_t Step = uint16_t(std::min<uint32_t>(Gap, 0xFFFF));
        B.Put(UINT8(EFI_HII_SIBT_SKIP2));
        B.Le(Step, 2);
        Gap -= Step;
      }
    }
    B.Put(UINT8(EFI_HII_SIBT_STRING_UCS2));
    for (char16_t C : Text) {
      B.Le(uint16_t(C), 2);
    }
    B.Le(0, 2);
    Next = uint32_t(Id) + 1;
  }
  B.Put(UINT8(EFI_HII_SIBT_END));
  EFI_HII_PACKAGE_HEADER P{};
  P.Length = UINT32(B.Data.size()) & EFI_HII_PACKAGE_MAX_LENGTH;
  P.Type = EFI_HII_PACKAGE_STRINGS;
  B.PutAt(0, P);
  return B.Data;
}

std::vector<uint8_t> PackageList(const Tables &T, const FormsLayout &L)
{
  FormSetEncoder Encoder(L);
  Encoder.Tables = &T;
  Encoder.RecordName = T.Setup.Name;
  Encoder.FeatureName = T.Feature.Name;
  Encoder.RecordSize = uint16_t(T.Setup.Size);
  Encoder.FeatureSize = uint16_t(T.Feature.Size);
  std::vector<uint8_t> Ifr = Encoder.Encode();

  Bytes List;
  EFI_HII_PACKAGE_LIST_HEADER Header{};
  SetGuid(Header, __builtin_offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageListGuid), ParseGuid(L.PackageListGuid));
  List.Put(Header);

  EFI_HII_PACKAGE_HEADER Forms{};
  Forms.Length = UINT32(sizeof(Forms) + Ifr.size());
  Forms.Type = EFI_HII_PACKAGE_FORMS;
  if (sizeof(Forms) + Ifr.size() > EFI_HII_PACKAGE_MAX_LENGTH) {
    throw TableError("forms package longer than a package can be");
  }
  List.Put(Forms);
  List.Raw(Ifr.data(), Ifr.size());

  for (const auto &Package : {StringPackage(L.Language, L.Strings), StringPackage(L.MappingLanguage, L.Keys)}) {
    List.Raw(Package.data(), Package.size());
  }
  EFI_HII_PACKAGE_HEADER End{};
  End.Length = sizeof(End);
  End.Type = EFI_HII_PACKAGE_END;
  List.Put(End);

  Header.PackageLength = UINT32(List.Data.size());
  List.PutAt(0, Header);
  return List.Data;
}

std::string ArraySource(const std::vector<uint8_t> &Bytes)
{
  std::ostringstream Out;
  Out << "// Generated by SetupFormsGen from Setup/Data; do not edit.\n"
         "#include <SetupFormsPackage.h>\n\n"
         "extern const UINT8 gSetupFormsPackageList[] __attribute__((aligned(4))) = {";
  static const char Digits[] = "0123456789ABCDEF";
  for (size_t I = 0; I < Bytes.size(); ++I) {
    Out << (I % 16 == 0 ? "\n  " : " ") << "0x" << Digits[Bytes[I] >> 4] << Digits[Bytes[I] & 15] << ",";
  }
  Out << "\n};\n\nextern const UINTN gSetupFormsPackageListSize = sizeof(gSetupFormsPackageList);\n";
  return Out.str();
}

}  // namespace

int main(int Argc, char **Argv)
{
  if (Argc != 3) {
    std::cerr << "usage: SetupFormsGen DATA_DIR OUT_DIR\n";
    return 2;
  }
  try {
    Tables T = LoadTables(Argv[1]);
    FormsLayout L = LoadFormsLayout(T, Argv[1]);
    std::vector<uint8_t> List = PackageList(T, L);
    fs::path Out = Argv[2];
    fs::create_directories(Out);
    WriteFile(Out / "SetupForms.bin", std::string(List.begin(), List.end()));
    WriteFile(Out / "SetupFormsData.cpp", ArraySource(List));
  } catch (const std::exception &Error) {
    std::cerr << "SetupFormsGen: " << Error.what() << "\n";
    return 1;
  }
  return 0;
}
