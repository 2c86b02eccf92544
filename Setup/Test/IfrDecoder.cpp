// The test-side reader of HII package lists.
#include "IfrDecoder.h"

#include <cstring>
#include <set>
#include <sstream>

namespace IfrTest {

namespace {

// Turns the bytes of an HII package list into plain lists of strings, forms, questions and
// conditions, and works out how a question shows for given values. Decode runs a Reader over the
// bytes; it walks the packages, then their string blocks or opcodes, and appends what it finds to
// the DecodedPackageList. Faults are collected in Problems instead of thrown, and reading goes on
// wherever the next position is still known. Decode then checks references across the whole form
// set. Evaluate and VisibilityOf need only the decoded result.
std::string Hex(uint64_t V)
{
  std::ostringstream Out;
  Out << "0x" << std::hex << std::uppercase << V;
  return Out.str();
}

// Holds references to the bytes and to the result, so both must outlive it. Positions count from
// the start of the package list, and each End is one past the last byte.
class Reader {
public:
  Reader(const std::vector<uint8_t> &Bytes, DecodedPackageList &Out) : B(Bytes), D(Out) {}

  // Leaves Value untouched when the range does not lie within the bytes. A Size below sizeof(T)
  // reads just the fixed front of a structure with a variable tail; the rest becomes zero.
  template <typename T> bool Get(size_t At, T &Value, size_t Size = sizeof(T))
  {
    // Size is compared with what remains after At, because the sum of the two could wrap round.
    if (At > B.size() || Size > B.size() - At) {
      return false;
    }
    std::memset(&Value, 0, sizeof(T));
    std::memcpy(&Value, &B[At], Size);
    return true;
  }
  // Reads a little-endian number of up to 8 bytes: 34h 12h with Width 2 gives 0x1234. Bytes past
  // the end count as zero, so callers check lengths themselves.
  uint64_t Le(size_t At, size_t Width)
  {
    uint64_t V = 0;
    for (size_t I = 0; I < Width && At + I < B.size(); ++I) {
      V |= uint64_t(B[At + I]) << (8 * I);
    }
    return V;
  }
  void Problem(size_t At, const std::string &What) { D.Problems.push_back("at " + Hex(At) + ": " + What); }

  void PackageList()
  {
    EFI_HII_PACKAGE_LIST_HEADER H;
    if (!Get(0, H)) {
      Problem(0, "no package-list header");
      return;
    }
    Get(__builtin_offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageListGuid), D.Guid);
    D.Length = H.PackageLength;
    if (H.PackageLength != B.size()) {
      Problem(0, "package-list length " + std::to_string(H.PackageLength) + " for " + std::to_string(B.size()) + " bytes");
    }
    size_t At = sizeof(H);
    // When the stated and the real length differ, the walk keeps to the shorter one.
    size_t End = std::min<size_t>(B.size(), H.PackageLength);
    bool SawEnd = false;
    while (At < End) {
      EFI_HII_PACKAGE_HEADER P;
      // A length below the header's own size must stop the walk: with length 0, At would never
      // advance.
      if (!Get(At, P) || P.Length < sizeof(P) || P.Length > End - At) {
        Problem(At, "package length out of bounds");
        return;
      }
      if (SawEnd) {
        Problem(At, "package after the end package");
      }
      D.PackageTypes.push_back(uint8_t(P.Type));
      switch (P.Type) {
      case EFI_HII_PACKAGE_FORMS:
        // A forms package has nothing but the common header before its opcodes, so that is skipped
        // here. A string package has a longer header, which Strings reads from the package's
        // start.
        Forms(At + sizeof(P), At + P.Length);
        break;
      case EFI_HII_PACKAGE_STRINGS:
        Strings(At, At + P.Length);
        break;
      case EFI_HII_PACKAGE_END:
        SawEnd = true;
        if (P.Length != sizeof(P)) {
          Problem(At, "end package is not a bare header");
        }
        break;
      default:
        Problem(At, "unexpected package type " + Hex(P.Type));
      }
      At += P.Length;
    }
    if (!SawEnd) {
      Problem(At, "no end package");
    }
  }

private:
  const std::vector<uint8_t> &B;
  DecodedPackageList &D;

  // --- string packages -----------------------------------------------------

  void Strings(size_t Start, size_t End)
  {
    EFI_HII_STRING_PACKAGE_HDR H;
    size_t Fixed = __builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, Language);
    // The language tag has no fixed length, so only the part before it is read. HdrSize must leave
    // room for at least the tag's terminator, and the string blocks may not begin inside the
    // header.
    if (!Get(Start, H, Fixed) || H.HdrSize < Fixed + 1 || H.HdrSize > End - Start || H.StringInfoOffset < H.HdrSize ||
        H.StringInfoOffset > End - Start) {
      Problem(Start, "string package header out of bounds");
      return;
    }
    std::string Language;
    for (size_t I = Start + Fixed; I < Start + H.HdrSize && B[I]; ++I) {
      Language.push_back(char(B[I]));
    }
    // The tag and one zero byte must fill the header exactly: "en-US" needs a HdrSize of Fixed +
    // 6.
    if (Start + Fixed + Language.size() + 1 != Start + H.HdrSize) {
      Problem(Start, "language tag does not end the header");
    }
    D.LanguageNames[Language] = H.LanguageName;
    auto &Table = D.Strings[Language];
    // String ids are not stored but follow from position, starting at 1; skip blocks leave gaps.
    // Two strings, a SKIP1 of 3 and another string get the ids 1, 2 and 6.
    uint32_t Id = 1;
    size_t At = Start + H.StringInfoOffset;
    while (At < End) {
      uint8_t Type = B[At];
      switch (Type) {
      case EFI_HII_SIBT_END:
        if (At + 1 != End) {
          Problem(At, "bytes after the END string block");
        }
        return;
      case EFI_HII_SIBT_SKIP1:
        Id += uint32_t(Le(At + 1, 1));
        At += 2;
        break;
      case EFI_HII_SIBT_SKIP2:
        Id += uint32_t(Le(At + 1, 2));
        At += 3;
        break;
      case EFI_HII_SIBT_STRING_UCS2: {
        std::u16string Text;
        size_t P = At + 1;
        for (;; P += 2) {
          // Both bytes of a character must lie in this package, or the search for the terminator
          // would run on into the next one.
          if (P + 2 > End) {
            Problem(At, "unterminated UCS-2 string");
            return;
          }
          char16_t C = char16_t(Le(P, 2));
          if (C == 0) {
            break;
          }
          Text.push_back(C);
        }
        // The counter is wider than an id so that this can be seen; narrowed first, 65536 would
        // become id 0.
        if (Id > 0xFFFF) {
          Problem(At, "string id beyond 16 bits");
          return;
        }
        Table[uint16_t(Id++)] = Text;
        At = P + 2;
        break;
      }
      default:
        Problem(At, "unexpected string block " + Hex(Type));
        // The length of an unknown block is not known, so the next block cannot be found.
        return;
      }
    }
    Problem(End, "no END string block");
  }

  // --- forms package -------------------------------------------------------

  struct Open {
    // One opened scope, kept on the stack of Forms until its END.
    uint8_t OpCode;
    size_t Question;  // index of the question whose scope this is, or npos
    bool Expression;  // a scope opened by an expression opcode
  };

  // Decides what is collected into a condition and which scopes belong to an expression. An opcode
  // added here also needs its operands read in Forms and a case in Evaluate.
  static bool IsExpression(uint8_t Op)
  {
    switch (Op) {
    case EFI_IFR_EQ_ID_VAL_OP: case EFI_IFR_EQ_ID_ID_OP: case EFI_IFR_EQ_ID_VAL_LIST_OP:
    case EFI_IFR_AND_OP: case EFI_IFR_OR_OP: case EFI_IFR_NOT_OP: case EFI_IFR_TRUE_OP:
    case EFI_IFR_FALSE_OP: case EFI_IFR_QUESTION_REF1_OP: case EFI_IFR_UINT8_OP:
    case EFI_IFR_UINT16_OP: case EFI_IFR_UINT32_OP: case EFI_IFR_UINT64_OP:
    case EFI_IFR_EQUAL_OP: case EFI_IFR_NOT_EQUAL_OP: case EFI_IFR_LESS_THAN_OP:
    case EFI_IFR_LESS_EQUAL_OP: case EFI_IFR_GREATER_THAN_OP: case EFI_IFR_GREATER_EQUAL_OP:
      return true;
    default:
      return false;
    }
  }

  // The exact length of fixed-size opcodes (0: variable or not checked).
  static size_t FixedLength(uint8_t Op)
  {
    switch (Op) {
    case EFI_IFR_FORM_OP: return sizeof(EFI_IFR_FORM);
    case EFI_IFR_SUBTITLE_OP: return sizeof(EFI_IFR_SUBTITLE);
    case EFI_IFR_TEXT_OP: return sizeof(EFI_IFR_TEXT);
    case EFI_IFR_CHECKBOX_OP: return sizeof(EFI_IFR_CHECKBOX);
    case EFI_IFR_REF_OP: return sizeof(EFI_IFR_REF);
    case EFI_IFR_DEFAULTSTORE_OP: return sizeof(EFI_IFR_DEFAULTSTORE);
    case EFI_IFR_EQ_ID_VAL_OP: return sizeof(EFI_IFR_EQ_ID_VAL);
    case EFI_IFR_EQ_ID_ID_OP: return sizeof(EFI_IFR_EQ_ID_ID);
    case EFI_IFR_QUESTION_REF1_OP: return sizeof(EFI_IFR_QUESTION_REF1);
    case EFI_IFR_UINT8_OP: return sizeof(EFI_IFR_UINT8);
    case EFI_IFR_UINT16_OP: return sizeof(EFI_IFR_UINT16);
    case EFI_IFR_SUPPRESS_IF_OP: case EFI_IFR_GRAY_OUT_IF_OP: case EFI_IFR_DISABLE_IF_OP:
    case EFI_IFR_END_OP: case EFI_IFR_AND_OP: case EFI_IFR_OR_OP: case EFI_IFR_NOT_OP:
    case EFI_IFR_TRUE_OP: case EFI_IFR_FALSE_OP: case EFI_IFR_LESS_THAN_OP:
      return sizeof(EFI_IFR_OP_HEADER);
    default:
      return 0;
    }
  }

  // The size flags are an exponent: 0, 1, 2 and 3 mean 1, 2, 4 and 8 bytes.
  static uint8_t WidthOfSize(uint8_t Flags) { return uint8_t(1u << (Flags & EFI_IFR_NUMERIC_SIZE)); }

  // Reads the opcodes in one pass. Stack holds the open scopes, and Conditions those conditions
  // whose scope encloses the current opcode. ConditionDepth remembers where on the stack each
  // condition began, so that an END can tell whether it closes one.
  void Forms(size_t Start, size_t End)
  {
    std::vector<Open> Stack;
    std::vector<Condition> Conditions;       // the open condition scopes
    std::vector<size_t> ConditionDepth;      // stack depth at which each opened
    bool Collecting = false;                 // reading the expression of Conditions.back()
    bool InFormSet = false;
    uint16_t Form = 0;
    bool InForm = false;
    size_t At = Start;
    while (At < End) {
      EFI_IFR_OP_HEADER H;
      // The room left in this package is tested first, since Get checks only against the whole
      // list. A length below the header would keep the loop from moving on.
      if (End - At < sizeof(H) || !Get(At, H) || H.Length < sizeof(H) || H.Length > End - At) {
        Problem(At, "opcode length out of bounds");
        return;
      }
      uint8_t Op = H.OpCode;
      size_t Length = H.Length;
      D.OpCounts[Op]++;
      // A wrong length is reported, but the walk still follows the stated one.
      if (size_t Fixed = FixedLength(Op); Fixed && Fixed != Length) {
        Problem(At, "opcode " + Hex(Op) + " of length " + std::to_string(Length));
      }
      if (!Stack.empty() || Op == EFI_IFR_FORM_SET_OP) {
      } else {
        Problem(At, "opcode outside the form set");
      }

      // An expression has no end mark of its own: the first opcode that is not part of it ends it.
      // In SUPPRESS_IF, EQ_ID_VAL, ONE_OF it is the ONE_OF. An END that closes a scope opened by
      // an expression opcode still belongs to the expression.
      if (Collecting && !IsExpression(Op) && !(Op == EFI_IFR_END_OP && !Stack.empty() && Stack.back().Expression)) {
        Collecting = false;
        if (Conditions.back().Expression.empty()) {
          Problem(At, "condition without an expression");
        }
      }

      // Set when this opcode is a question, so that the scope pushed at the foot of the loop leads
      // its options back to it. An index is kept, not a pointer, because D.Questions moves its
      // elements as it grows.
      size_t QuestionIndex = std::string::npos;
      switch (Op) {
      case EFI_IFR_FORM_SET_OP: {
        EFI_IFR_FORM_SET S;
        if (Length < sizeof(S) || !Get(At, S)) {
          Problem(At, "short FORM_SET");
          break;
        }
        if (InFormSet) {
          Problem(At, "a second form set");
        }
        InFormSet = true;
        // GUIDs in packed records are read from the bytes: a reference to a
        // misaligned EFI_GUID is undefined.
        Get(At + __builtin_offsetof(EFI_IFR_FORM_SET, Guid), D.FormSetGuid);
        D.FormSetTitle = S.FormSetTitle;
        D.FormSetHelp = S.Help;
        size_t Classes = S.Flags & EFI_IFR_FORM_SET_CLASS_GUID_COUNT_MASK;
        // One GUID of 16 bytes follows the structure for each class counted in the flags.
        if (Length != sizeof(S) + Classes * sizeof(EFI_GUID)) {
          Problem(At, "FORM_SET length does not fit its class GUIDs");
        }
        for (size_t I = 0; I < Classes; ++I) {
          EFI_GUID G;
          if (Get(At + sizeof(S) + I * sizeof(G), G)) {
            D.ClassGuids.push_back(G);
          }
        }
        break;
      }
      case EFI_IFR_GUID_OP: {
        EFI_IFR_GUID_CLASS G;
        EFI_GUID Guid;
        if (Length == sizeof(G) && Get(At, G) && Get(At + __builtin_offsetof(EFI_IFR_GUID_CLASS, Guid), Guid) &&
            Guid == gEfiIfrFormExtensionGuid) {
          D.GuidExtensions.push_back({uint8_t(G.ExtendOpCode), uint16_t(G.Class)});
        } else {
          Problem(At, "GUID opcode of another kind");
        }
        break;
      }
      case EFI_IFR_DEFAULTSTORE_OP: {
        EFI_IFR_DEFAULTSTORE S;
        Get(At, S);
        D.DefaultStores.push_back({uint16_t(S.DefaultId), uint16_t(S.DefaultName)});
        break;
      }
      case EFI_IFR_VARSTORE_OP: {
        EFI_IFR_VARSTORE V;
        size_t Fixed = __builtin_offsetof(EFI_IFR_VARSTORE, Name);
        if (Length < Fixed + 1 || !Get(At, V, Fixed)) {
          Problem(At, "short VARSTORE");
          break;
        }
        DecodedStore S{V.VarStoreId, {}, V.Size, {}};
        Get(At + __builtin_offsetof(EFI_IFR_VARSTORE, Guid), S.Guid);
        size_t P = At + Fixed;
        for (; P < At + Length && B[P]; ++P) {
          S.Name.push_back(char(B[P]));
        }
        // The name must end in a single zero byte that is also the opcode's last.
        if (P != At + Length - 1) {
          Problem(At, "VARSTORE name does not end the opcode");
        }
        // Asked before the store is added, or it would find itself. A repeated store is still
        // added, but lookups return the first.
        if (D.Store(S.Id)) {
          Problem(At, "varstore id " + std::to_string(S.Id) + " given twice");
        }
        D.Stores.push_back(S);
        break;
      }
      case EFI_IFR_FORM_OP: {
        EFI_IFR_FORM F;
        Get(At, F);
        if (InForm) {
          Problem(At, "FORM inside a form");
        }
        Form = F.FormId;
        InForm = true;
        D.Forms.push_back({F.FormId, F.FormTitle});
        break;
      }
      case EFI_IFR_SUBTITLE_OP:
      case EFI_IFR_TEXT_OP: {
        EFI_IFR_TEXT T;
        // Both opcodes begin with the same statement header, so a subtitle is read as a text. It
        // is one byte shorter, and the limit keeps the next opcode's first byte out. Its flags
        // then land in TextTwo, which is why that field is used for texts only.
        Get(At, T, std::min(Length, sizeof(T)));
        D.Statements.push_back({Op, InForm ? Form : uint16_t(0), T.Statement.Prompt, T.Statement.Help,
                                Op == EFI_IFR_TEXT_OP ? T.TextTwo : uint16_t(0), Conditions.size()});
        break;
      }
      case EFI_IFR_ONE_OF_OP:
      case EFI_IFR_NUMERIC_OP:
      case EFI_IFR_CHECKBOX_OP:
      case EFI_IFR_REF_OP: {
        DecodedQuestion Q;
        Q.OpCode = Op;
        Q.Form = InForm ? Form : 0;
        Q.PackageOffset = At;
        if (!InForm) {
          Problem(At, "question outside a form");
        }
        size_t HeaderAt = At + sizeof(EFI_IFR_OP_HEADER);
        EFI_IFR_QUESTION_HEADER QH;
        // The extra byte is the one after the header, which is read below as flags or as the start
        // of a form id.
        if (Length < sizeof(EFI_IFR_OP_HEADER) + sizeof(EFI_IFR_QUESTION_HEADER) + 1 || !Get(HeaderAt, QH)) {
          Problem(At, "short question");
          break;
        }
        Q.Prompt = QH.Header.Prompt;
        Q.Help = QH.Header.Help;
        Q.QuestionId = QH.QuestionId;
        Q.VarStoreId = QH.VarStoreId;
        Q.VarOffset = QH.VarStoreInfo.VarOffset;
        Q.Flags = QH.Flags;
        size_t FlagsAt = HeaderAt + sizeof(EFI_IFR_QUESTION_HEADER);
        if (Op == EFI_IFR_REF_OP) {
          // A REF has the target form's id where the other questions have their flags.
          Q.RefForm = uint16_t(Le(FlagsAt, 2));
        } else {
          Q.OpFlags = B[FlagsAt];
        }
        if (Op == EFI_IFR_ONE_OF_OP || Op == EFI_IFR_NUMERIC_OP) {
          Q.Width = WidthOfSize(Q.OpFlags);
          // Minimum, maximum and step follow the flags, each as wide as the question. A 16-bit
          // question takes 2 + 11 + 1 + 3 * 2 = 20 bytes. FlagsAt is a position in the list, hence
          // the subtraction of At.
          if (Length != FlagsAt + 1 + 3 * size_t(Q.Width) - At) {
            Problem(At, "ONE_OF/NUMERIC length does not fit its size flags");
          }
          Q.Minimum = Le(FlagsAt + 1, Q.Width);
          Q.Maximum = Le(FlagsAt + 1 + Q.Width, Q.Width);
          Q.Step = Le(FlagsAt + 1 + 2 * Q.Width, Q.Width);
        }
        // Copied, because the list shrinks again as the scopes close.
        Q.Conditions = Conditions;
        QuestionIndex = D.Questions.size();
        D.Questions.push_back(Q);
        break;
      }
      case EFI_IFR_ONE_OF_OPTION_OP:
      case EFI_IFR_DEFAULT_OP: {
        DecodedQuestion *Owner = nullptr;
        for (auto It = Stack.rbegin(); It != Stack.rend(); ++It) {
          if (It->Question != std::string::npos) {
            Owner = &D.Questions[It->Question];
            break;
          }
        }
        // The innermost scope must be the question's own: an option inside a condition within the
        // question is reported and not recorded.
        if (!Owner || Stack.back().Question == std::string::npos) {
          Problem(At, "option or default outside a question's scope");
          break;
        }
        size_t ValueAt = At + (Op == EFI_IFR_ONE_OF_OPTION_OP ? __builtin_offsetof(EFI_IFR_ONE_OF_OPTION, Value)
                                                             : __builtin_offsetof(EFI_IFR_DEFAULT, Value));
        // In both opcodes the type byte stands directly before the value.
        uint8_t Type = B[ValueAt - 1];
        // Only the four integer types, 0 to 3, are accepted, and the value must end the opcode. An
        // option of type 1 has its value at byte 6 and so is 8 bytes long.
        if (Type > EFI_IFR_TYPE_NUM_SIZE_64 || Length != ValueAt - At + (size_t(1) << Type)) {
          Problem(At, "option or default value of another type or length");
          break;
        }
        // Reported only; the value is still recorded with its question.
        if ((size_t(1) << Type) != Owner->Width) {
          Problem(At, "value wider or narrower than its question");
        }
        uint64_t Value = Le(ValueAt, size_t(1) << Type);
        if (Op == EFI_IFR_ONE_OF_OPTION_OP) {
          // Bytes 2 and 3 hold the option's string id, or the default's store id below. Byte 4 is
          // the option's flags; a default has none.
          Owner->Options.push_back({uint16_t(Le(At + 2, 2)), B[At + 4], Value});
        } else {
          Owner->Defaults.push_back({uint16_t(Le(At + 2, 2)), Value});
        }
        break;
      }
      case EFI_IFR_SUPPRESS_IF_OP:
      case EFI_IFR_GRAY_OUT_IF_OP:
      case EFI_IFR_DISABLE_IF_OP:
        if (!H.Scope) {
          Problem(At, "condition without a scope");
        }
        Conditions.push_back({Op, {}});
        // Taken before the condition's own scope is pushed. With a form set and a form open the
        // depth is 2, and the condition becomes the third entry.
        ConditionDepth.push_back(Stack.size());
        Collecting = true;
        break;
      case EFI_IFR_END_OP:
        if (Stack.empty()) {
          Problem(At, "END without an open scope");
          return;
        }
        if (Stack.back().OpCode == EFI_IFR_FORM_OP) {
          InForm = false;
        }
        // The condition closes when its own scope is on top: recorded at depth 2, it matches once
        // three scopes are open. Inner scopes, such as a question's, give a higher number and
        // leave it in place.
        if (!ConditionDepth.empty() && ConditionDepth.back() == Stack.size() - 1 && !Stack.back().Expression) {
          Conditions.pop_back();
          ConditionDepth.pop_back();
        }
        Stack.pop_back();
        break;
      default:
        if (IsExpression(Op)) {
          if (!Collecting) {
            Problem(At, "expression opcode outside a condition");
            break;
          }
          ExprOp E;
          E.OpCode = Op;
          if (Op == EFI_IFR_EQ_ID_VAL_OP) {
            E.QuestionId = uint16_t(Le(At + 2, 2));
            E.Value = Le(At + 4, 2);
          } else if (Op == EFI_IFR_EQ_ID_VAL_LIST_OP) {
            E.QuestionId = uint16_t(Le(At + 2, 2));
            size_t Count = size_t(Le(At + 4, 2));
            // Header, question id and count take 6 bytes, so three values make 12. A count that
            // does not fit is dropped, or bytes of later opcodes would be taken for values.
            if (Length != 6 + 2 * Count) {
              Problem(At, "EQ_ID_VAL_LIST length does not fit its list");
              Count = 0;
            }
            for (size_t I = 0; I < Count; ++I) {
              E.List.push_back(uint16_t(Le(At + 6 + 2 * I, 2)));
            }
          } else if (Op == EFI_IFR_QUESTION_REF1_OP) {
            E.QuestionId = uint16_t(Le(At + 2, 2));
          } else if (Op >= EFI_IFR_UINT8_OP && Op <= EFI_IFR_UINT64_OP) {
            // The four constant opcodes are numbered in order of width, so the distance from the
            // first is the exponent: UINT32 is 2 away and has 4 bytes.
            size_t Width = size_t(1) << (Op - EFI_IFR_UINT8_OP);
            if (Length != 2 + Width) {
              Problem(At, "constant of another length");
            }
            E.Value = Le(At + 2, Width);
          }
          Conditions.back().Expression.push_back(E);
        } else {
          Problem(At, "unexpected opcode " + Hex(Op));
        }
      }
      // Pushed after the switch, so the cases above see only the scopes around the opcode. This
      // happens for refused opcodes too, which keeps each later END matched with the right scope.
      if (H.Scope) {
        Stack.push_back({Op, QuestionIndex, IsExpression(Op)});
      }
      At += Length;
    }
    if (!Stack.empty()) {
      Problem(End, std::to_string(Stack.size()) + " scopes left open");
    }
  }
};

}  // namespace

// Returns the first store with this id, or null. The pointer holds only until Stores grows again.
const DecodedStore *DecodedPackageList::Store(uint16_t Id) const
{
  for (const DecodedStore &S : Stores) {
    if (S.Id == Id) {
      return &S;
    }
  }
  return nullptr;
}

const DecodedQuestion *DecodedPackageList::Question(uint16_t Id) const
{
  for (const DecodedQuestion &Q : Questions) {
    if (Q.QuestionId == Id) {
      return &Q;
    }
  }
  return nullptr;
}

// The result is returned even when it is faulty, so callers must look at Problems before they rely
// on it.
DecodedPackageList Decode(const std::vector<uint8_t> &Bytes)
{
  DecodedPackageList D;
  Reader(Bytes, D).PackageList();
  // Question-level checks that need the whole form set.
  std::set<uint16_t> Ids, FormIds;
  // All form ids are gathered before any REF is checked, because a REF may lead to a form further
  // on.
  for (const DecodedForm &F : D.Forms) {
    if (!FormIds.insert(F.Id).second) {
      D.Problems.push_back("form " + std::to_string(F.Id) + " given twice");
    }
  }
  for (const DecodedQuestion &Q : D.Questions) {
    uint16_t Id = Q.QuestionId;
    if (Id == 0 || !Ids.insert(Id).second) {
      D.Problems.push_back("question id " + Hex(Id) + " zero or given twice");
    }
    if (Q.OpCode == EFI_IFR_REF_OP) {
      if (!FormIds.count(Q.RefForm)) {
        D.Problems.push_back("REF " + Hex(Id) + " to a missing form");
      }
      // A REF stores no value, so the store checks below do not apply to it.
      continue;
    }
    const DecodedStore *S = D.Store(Q.VarStoreId);
    if (!S) {
      D.Problems.push_back("question " + Hex(Id) + " on an unknown store");
    } else if (uint32_t(Q.VarOffset) + Q.Width > S->Size) {
      D.Problems.push_back("question " + Hex(Id) + " reaches past its store");
    }
  }
  // A second loop, because a condition may test a question that comes later, and Ids is complete
  // only now.
  for (const DecodedQuestion &Q : D.Questions) {
    for (const Condition &C : Q.Conditions) {
      for (const ExprOp &E : C.Expression) {
        if ((E.OpCode == EFI_IFR_EQ_ID_VAL_OP || E.OpCode == EFI_IFR_QUESTION_REF1_OP ||
             E.OpCode == EFI_IFR_EQ_ID_VAL_LIST_OP) && !Ids.count(E.QuestionId)) {
          D.Problems.push_back("condition of " + Hex(Q.QuestionId) + " tests missing question " + Hex(E.QuestionId));
        }
      }
    }
  }
  return D;
}

// Works through the expression in postfix order on a stack, with truth values as 1 and 0. For
// "question 5 = 1, question 6 = 0, OR", the two tests push their results and OR replaces them with
// one. There is no result when an operand is missing, an opcode is not handled, or the end does
// not leave exactly one value.
std::optional<bool> Evaluate(const std::vector<ExprOp> &Expression, const ValueOf &Value)
{
  std::vector<uint64_t> Stack;
  auto Pop = [&](uint64_t &Out) {
    if (Stack.empty()) {
      return false;
    }
    Out = Stack.back();
    Stack.pop_back();
    return true;
  };
  for (const ExprOp &E : Expression) {
    uint64_t A = 0, B = 0;
    switch (E.OpCode) {
    case EFI_IFR_TRUE_OP: Stack.push_back(1); break;
    case EFI_IFR_FALSE_OP: Stack.push_back(0); break;
    case EFI_IFR_EQ_ID_VAL_OP: Stack.push_back(Value(E.QuestionId) == E.Value); break;
    case EFI_IFR_EQ_ID_VAL_LIST_OP: {
      uint64_t V = Value(E.QuestionId);
      bool Any = false;
      for (uint16_t L : E.List) {
        Any = Any || V == L;
      }
      Stack.push_back(Any);
      break;
    }
    case EFI_IFR_QUESTION_REF1_OP: Stack.push_back(Value(E.QuestionId)); break;
    case EFI_IFR_UINT8_OP: case EFI_IFR_UINT16_OP: case EFI_IFR_UINT32_OP: case EFI_IFR_UINT64_OP:
      Stack.push_back(E.Value);
      break;
    case EFI_IFR_NOT_OP:
      if (!Pop(A)) return std::nullopt;
      Stack.push_back(A == 0);
      break;
    case EFI_IFR_AND_OP: case EFI_IFR_OR_OP: case EFI_IFR_LESS_THAN_OP: case EFI_IFR_LESS_EQUAL_OP:
    case EFI_IFR_GREATER_THAN_OP: case EFI_IFR_GREATER_EQUAL_OP: case EFI_IFR_EQUAL_OP: case EFI_IFR_NOT_EQUAL_OP:
      // The right operand was pushed last and so comes off first. The constants 1 and 2 followed
      // by LESS_THAN test 1 < 2; the other order would turn the comparison round.
      if (!Pop(B) || !Pop(A)) return std::nullopt;
      switch (E.OpCode) {
      case EFI_IFR_AND_OP: Stack.push_back(A && B); break;
      case EFI_IFR_OR_OP: Stack.push_back(A || B); break;
      case EFI_IFR_LESS_THAN_OP: Stack.push_back(A < B); break;
      case EFI_IFR_LESS_EQUAL_OP: Stack.push_back(A <= B); break;
      case EFI_IFR_GREATER_THAN_OP: Stack.push_back(A > B); break;
      case EFI_IFR_GREATER_EQUAL_OP: Stack.push_back(A >= B); break;
      case EFI_IFR_EQUAL_OP: Stack.push_back(A == B); break;
      default: Stack.push_back(A != B); break;
      }
      break;
    default:
      return std::nullopt;
    }
  }
  if (Stack.size() != 1) {
    return std::nullopt;
  }
  return Stack.back() != 0;
}

// Hiding beats graying whatever the order of the conditions, so a gray-out is only remembered
// while the rest are tested.
Visibility VisibilityOf(const DecodedQuestion &Q, const ValueOf &Value)
{
  bool Gray = false;
  for (const Condition &C : Q.Conditions) {
    // An expression without a result counts as not holding and leaves the question as it is.
    bool Holds = Evaluate(C.Expression, Value).value_or(false);
    if (Holds && (C.OpCode == EFI_IFR_SUPPRESS_IF_OP || C.OpCode == EFI_IFR_DISABLE_IF_OP)) {
      return Visibility::Hidden;
    }
    Gray = Gray || (Holds && C.OpCode == EFI_IFR_GRAY_OUT_IF_OP);
  }
  return Gray ? Visibility::GrayedOut : Visibility::Shown;
}

// Reads a question's value from a store's raw bytes in little-endian order: 00h 01h with Width 2
// gives 256. Bytes beyond the store count as zero.
uint64_t ReadValue(const std::vector<uint8_t> &Store, uint32_t Offset, uint32_t Width)
{
  uint64_t V = 0;
  for (uint32_t I = 0; I < Width && Offset + I < Store.size(); ++I) {
    V |= uint64_t(Store[Offset + I]) << (8 * I);
  }
  return V;
}

}  // namespace IfrTest
