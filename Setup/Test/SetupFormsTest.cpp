// The generated setup forms package list, read back by the test decoder:
// its structure, the form set's identity and counts, the ids and strings
// other code relies on, the defaults it carries for both stores and the
// display conditions it encodes.
#include "IfrDecoder.h"

#include <SetupFormsPackage.h>

#include "FormLayout.h"
#include "SetupTables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

using namespace IfrTest;

namespace {

constexpr uint16_t HIDE_FORM = 28;
const EFI_GUID SetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
const EFI_GUID ListGuid = {0xABBCE13D, 0xE25A, 0x4D9F, {0xA1, 0xF9, 0x2F, 0x77, 0x10, 0x78, 0x68, 0x92}};

std::vector<uint8_t> ReadFile(const char *Path)
{
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}

const std::vector<uint8_t> &Bin()
{
  static const std::vector<uint8_t> B = ReadFile(SETUP_FORMS_BIN);
  return B;
}

const DecodedPackageList &Forms()
{
  static const DecodedPackageList D = Decode(Bin());
  return D;
}

const SetupTables::Tables &Data()
{
  static const SetupTables::Tables T = SetupTables::LoadTables(SETUP_DATA_DIR);
  return T;
}

std::u16string EnUs(uint16_t Id)
{
  const auto &Table = Forms().Strings.at("en-US");
  auto It = Table.find(Id);
  return It == Table.end() ? u"<none>" : It->second;
}

bool OnStore(const DecodedQuestion &Q, uint16_t Store)
{
  return Q.OpCode != EFI_IFR_REF_OP && Q.VarStoreId == Store;
}

bool ConstantHidden(const DecodedQuestion &Q)
{
  for (const Condition &C : Q.Conditions) {
    if (C.OpCode != EFI_IFR_GRAY_OUT_IF_OP && C.Expression.size() == 1 && C.Expression[0].OpCode == EFI_IFR_TRUE_OP) {
      return true;
    }
  }
  return false;
}

// The questions at a record offset that a browser can ever show.
std::vector<const DecodedQuestion *> ShowableAt(uint32_t Offset)
{
  std::vector<const DecodedQuestion *> Out;
  for (const DecodedQuestion &Q : Forms().Questions) {
    if (OnStore(Q, 1) && Q.VarOffset == Offset && Q.Form != HIDE_FORM && !ConstantHidden(Q)) {
      Out.push_back(&Q);
    }
  }
  return Out;
}

const DecodedQuestion *RefTo(uint16_t Form)
{
  for (const DecodedQuestion &Q : Forms().Questions) {
    if (Q.OpCode == EFI_IFR_REF_OP && Q.RefForm == Form) {
      return &Q;
    }
  }
  return nullptr;
}

TEST(SetupForms, PackageListIsWellFormed)
{
  const DecodedPackageList &D = Forms();
  ASSERT_FALSE(Bin().empty());
  for (size_t I = 0; I < std::min<size_t>(D.Problems.size(), 10); ++I) {
    ADD_FAILURE() << D.Problems[I];
  }
  EXPECT_TRUE(D.Problems.empty()) << D.Problems.size() << " problems";
  EXPECT_EQ(D.Guid, ListGuid);
  EXPECT_EQ(D.Length, Bin().size());
  EXPECT_EQ(D.PackageTypes, (std::vector<uint8_t>{EFI_HII_PACKAGE_FORMS, EFI_HII_PACKAGE_STRINGS, EFI_HII_PACKAGE_STRINGS,
                                                   EFI_HII_PACKAGE_END}));
  // The copy the setup driver links is the same package list.
  ASSERT_EQ(gSetupFormsPackageListSize, Bin().size());
  EXPECT_EQ(std::memcmp(gSetupFormsPackageList, Bin().data(), Bin().size()), 0);

  // Both string packages name their language with string 1.
  EXPECT_EQ(D.LanguageNames.at("en-US"), 1);
  EXPECT_EQ(D.LanguageNames.at("x-Qel"), 1);
  EXPECT_EQ(EnUs(1), u"English");
  EXPECT_EQ(D.Strings.at("x-Qel").at(1), u"QelMappingLanguage");
  // Their headers are 0x34 bytes with an empty language window.
  size_t At = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  for (int Package = 0; Package < 3; ++Package) {
    EFI_HII_PACKAGE_HEADER P;
    std::memcpy(&P, &Bin()[At], sizeof(P));
    if (P.Type == EFI_HII_PACKAGE_STRINGS) {
      EFI_HII_STRING_PACKAGE_HDR S;
      std::memcpy(&S, &Bin()[At], sizeof(S));
      EXPECT_EQ(S.HdrSize, 0x34u);
      EXPECT_EQ(S.StringInfoOffset, 0x34u);
      EXPECT_TRUE(std::all_of(std::begin(S.LanguageWindow), std::end(S.LanguageWindow), [](CHAR16 C) { return C == 0; }));
    }
    At += P.Length;
  }
}

TEST(SetupForms, DecoderReportsBrokenStructure)
{
  // The checks above only mean something if the decoder sees faults: cut the
  // last END of the form set, stretch an opcode past its package, and end a
  // string without its terminator.
  std::vector<uint8_t> B = Bin();
  const DecodedPackageList &D = Forms();
  size_t FormsEnd = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  EFI_HII_PACKAGE_HEADER P;
  std::memcpy(&P, &B[FormsEnd], sizeof(P));
  FormsEnd += P.Length;

  std::vector<uint8_t> Unclosed = B;
  Unclosed[FormsEnd - 2] = EFI_IFR_TRUE_OP;  // the form set's END becomes an expression outside a condition
  EXPECT_FALSE(Decode(Unclosed).Problems.empty());

  std::vector<uint8_t> Overlong = B;
  size_t First = D.Questions.front().PackageOffset;
  Overlong[First + 1] = uint8_t((Overlong[First + 1] & 0x80) | 0x7F);
  EXPECT_FALSE(Decode(Overlong).Problems.empty());

  std::vector<uint8_t> Outside = B;
  // A question whose field reaches past the 6-byte feature store.
  for (const DecodedQuestion &Q : D.Questions) {
    if (OnStore(Q, 2)) {
      Outside[Q.PackageOffset + 2 + __builtin_offsetof(EFI_IFR_QUESTION_HEADER, VarStoreInfo)] = 6;
      break;
    }
  }
  EXPECT_FALSE(Decode(Outside).Problems.empty());
}

TEST(SetupForms, FormSetIdentityAndStores)
{
  const DecodedPackageList &D = Forms();
  EXPECT_EQ(D.FormSetGuid, SetupGuid);
  EXPECT_EQ(D.FormSetTitle, 4613);
  EXPECT_EQ(EnUs(4613), u"TavekRCSetup");
  EXPECT_EQ(D.FormSetHelp, 4614);
  EXPECT_EQ(EnUs(4614), u"Press <Enter> to select the TavekRCSetup options.");
  ASSERT_EQ(D.ClassGuids.size(), 1u);
  EXPECT_EQ(D.ClassGuids[0], gEfiHiiPlatformSetupFormsetGuid);
  EXPECT_EQ(D.GuidExtensions, (std::vector<std::pair<uint8_t, uint16_t>>{{EFI_IFR_EXTEND_OP_CLASS, 2},
                                                                         {EFI_IFR_EXTEND_OP_SUBCLASS, 0}}));
  EXPECT_EQ(D.DefaultStores, (std::vector<std::pair<uint16_t, uint16_t>>{{0, 0}, {1, 4698}}));
  EXPECT_EQ(EnUs(4698), u"");
  ASSERT_EQ(D.Stores.size(), 2u);
  EXPECT_EQ(D.Stores[0].Id, 1);
  EXPECT_EQ(D.Stores[0].Name, "TavekSetup");
  EXPECT_EQ(D.Stores[0].Size, 5468);
  EXPECT_EQ(D.Stores[0].Guid, SetupGuid);
  EXPECT_EQ(D.Stores[1].Id, 2);
  EXPECT_EQ(D.Stores[1].Name, "QelSetupSupportedFeatures");
  EXPECT_EQ(D.Stores[1].Size, 6);
  EXPECT_EQ(D.Stores[1].Guid, SetupGuid);
  // Start-up finds the forms by form 1 of this form set.
  ASSERT_FALSE(D.Forms.empty());
  EXPECT_EQ(D.Forms.front().Id, 1);
}

TEST(SetupForms, CountsOfFormsQuestionsAndStatements)
{
  const DecodedPackageList &D = Forms();
  EXPECT_EQ(D.Forms.size(), 160u);
  size_t OneOf = 0, Numeric1 = 0, Numeric2 = 0, Checkbox = 0, Ref = 0, OnHideForm = 0;
  for (const DecodedQuestion &Q : D.Questions) {
    OneOf += Q.OpCode == EFI_IFR_ONE_OF_OP;
    Numeric1 += Q.OpCode == EFI_IFR_NUMERIC_OP && OnStore(Q, 1);
    Numeric2 += Q.OpCode == EFI_IFR_NUMERIC_OP && OnStore(Q, 2);
    Checkbox += Q.OpCode == EFI_IFR_CHECKBOX_OP;
    Ref += Q.OpCode == EFI_IFR_REF_OP;
    OnHideForm += Q.Form == HIDE_FORM && Q.OpCode != EFI_IFR_REF_OP;
  }
  // One ONE_OF per field element and option list of the field tables, and
  // one more per further display-condition row that names the element.  The
  // finished form set has 3,898: nine questions the tables do not describe
  // are still missing (see the data README).
  EXPECT_EQ(OneOf, 3889u);
  EXPECT_EQ(Numeric1, 499u);
  EXPECT_EQ(Numeric2, 5u);
  EXPECT_EQ(Checkbox, 95u);
  EXPECT_EQ(Ref, 152u);
  EXPECT_EQ(OnHideForm, 1412u);
  EXPECT_EQ(D.OpCounts.at(EFI_IFR_SUBTITLE_OP), 448u);
  EXPECT_EQ(D.OpCounts.at(EFI_IFR_TEXT_OP), 202u);
  // One constant-true DISABLE_IF around the five feature-store numerics.
  EXPECT_EQ(D.OpCounts.at(EFI_IFR_DISABLE_IF_OP), 1u);
  for (uint8_t Op : {EFI_IFR_STRING_OP, EFI_IFR_PASSWORD_OP, EFI_IFR_DATE_OP, EFI_IFR_TIME_OP, EFI_IFR_ACTION_OP,
                     EFI_IFR_ORDERED_LIST_OP, EFI_IFR_INCONSISTENT_IF_OP, EFI_IFR_NO_SUBMIT_IF_OP, EFI_IFR_WARNING_IF_OP}) {
    EXPECT_EQ(D.OpCounts.count(Op), 0u) << "opcode " << int(Op);
  }

  // 11 NUMERICs have no default at all, and none of them can be shown.
  size_t NoDefault = 0;
  for (const DecodedQuestion &Q : D.Questions) {
    if (Q.OpCode == EFI_IFR_NUMERIC_OP && Q.Defaults.empty()) {
      ++NoDefault;
      EXPECT_TRUE(Q.Form == HIDE_FORM || ConstantHidden(Q)) << "question " << Q.QuestionId;
    }
  }
  EXPECT_EQ(NoDefault, 11u);
  // 370 NUMERICs carry a manufacturing default as well.
  EXPECT_EQ(std::count_if(D.Questions.begin(), D.Questions.end(),
                          [](const DecodedQuestion &Q) {
                            return Q.OpCode == EFI_IFR_NUMERIC_OP &&
                                   std::any_of(Q.Defaults.begin(), Q.Defaults.end(),
                                               [](const Default &Dv) { return Dv.Store == 1; });
                          }),
            370);

  // Forms whose REF is under no condition at all are reached from their parent;
  // form 12 is reached by no REF and is opened directly.
  EXPECT_EQ(RefTo(12), nullptr);
  EXPECT_NE(RefTo(896), nullptr);
  for (uint16_t Root : {135, 31, 68, 71, 74, 77}) {
    EXPECT_EQ(RefTo(Root), nullptr) << Root;
  }
}

// Each condition on a field is one scope around one question; a run of
// never-shown questions shares one constant-true suppress.
TEST(SetupForms, ConditionScopesAndResetFlags)
{
  const DecodedPackageList &D = Forms();
  auto ConstantTrue = [](const Condition &C) {
    return C.Expression.size() == 1 && C.Expression[0].OpCode == EFI_IFR_TRUE_OP;
  };
  size_t FieldSuppress = 0, Gray = 0, UnderConstantSuppress = 0, Reset = 0, StoringReset = 0;
  for (const DecodedQuestion &Q : D.Questions) {
    bool Constant = false;
    for (const Condition &C : Q.Conditions) {
      FieldSuppress += C.OpCode == EFI_IFR_SUPPRESS_IF_OP && !ConstantTrue(C);
      Gray += C.OpCode == EFI_IFR_GRAY_OUT_IF_OP;
      Constant = Constant || (C.OpCode == EFI_IFR_SUPPRESS_IF_OP && ConstantTrue(C));
    }
    UnderConstantSuppress += Constant;
    Reset += (Q.Flags & EFI_IFR_FLAG_RESET_REQUIRED) != 0;
    StoringReset += Q.OpCode != EFI_IFR_REF_OP && (Q.Flags & EFI_IFR_FLAG_RESET_REQUIRED);
  }
  for (const DecodedStatement &St : D.Statements) {
    EXPECT_EQ(St.Conditions, 0u) << "statement on form " << St.Form;
  }
  // Scope opcodes counted in the package equal the scopes seen around the
  // questions one by one: no condition on a field is shared.
  EXPECT_EQ(D.OpCounts.at(EFI_IFR_GRAY_OUT_IF_OP), Gray);
  EXPECT_EQ(FieldSuppress, 709u);
  // The conditions of the tables give 158 GRAY_OUT_IF and 709 field
  // SUPPRESS_IF scopes plus 275 runs under a constant-true suppress; the
  // finished form set has 139 and 1,821 in all, and 2,081 questions under a
  // constant-true suppress (the data README says what is missing).
  EXPECT_EQ(Gray, 158u);
  EXPECT_EQ(D.OpCounts.at(EFI_IFR_SUPPRESS_IF_OP), 709u + 275u);
  EXPECT_EQ(UnderConstantSuppress, 2076u);
  // Every storing question asks for a reset but the feature-byte numerics,
  // which the start-up code writes: 4,483.  The finished form set flags
  // 4,364; which 119 questions go without the flag is not recorded.
  EXPECT_EQ(StoringReset, 4483u);
  EXPECT_EQ(Reset, StoringReset);
  for (const DecodedQuestion &Q : D.Questions) {
    if (OnStore(Q, 2)) {
      EXPECT_FALSE(Q.Flags & EFI_IFR_FLAG_RESET_REQUIRED) << Q.QuestionId;
    }
  }
}

// Each form holds the storing questions the forms tree counts for it, but
// for the forms listed here: the field tables do not say which of a run of
// fields goes to which child page, nor describe nine questions, so these
// pages hold what the placement rows give them (form -> questions).
TEST(SetupForms, StoringQuestionsPerForm)
{
  const std::map<uint16_t, size_t> NotYetAsCounted = {
      {2, 57}, {13, 0}, {23, 8}, {3, 0}, {33, 22}, {4, 51}, {128, 0}, {127, 0}, {129, 18}, {138, 0}, {14, 0}, {5, 177},
      {118, 28}, {84, 41}, {85, 41}, {87, 41}, {89, 41}, {90, 41}, {91, 41}, {92, 41}, {93, 41}, {119, 14}, {94, 41},
      {95, 42}, {105, 42}, {106, 41}, {107, 41}, {108, 41}, {109, 41}, {110, 41}, {111, 41}, {112, 41}, {117, 41},
      {422, 14}, {400, 41}, {401, 41}, {402, 41}, {403, 41}, {404, 41}, {405, 41}, {406, 41}, {407, 41}, {408, 41},
      {409, 41}, {410, 41}, {423, 14}, {411, 41}, {412, 41}, {413, 41}, {414, 41}, {415, 41}, {416, 41}, {417, 41},
      {418, 41}, {419, 41}, {420, 41}, {421, 41}, {80, 3}, {81, 7}, {6, 0}, {96, 29}, {281, 33}, {282, 12}, {104, 48},
      {269, 12}, {271, 1}, {97, 1}, {268, 5}, {1008, 4}, {1012, 6}, {1013, 4}, {9, 5}, {11, 0}, {18, 28}, {22, 10},
      {16, 0}, {8, 13}, {12, 24}, {915, 0}, {930, 0}, {932, 3}, {135, 0}
  };
  std::map<uint16_t, size_t> OnForm;
  for (const DecodedQuestion &Q : Forms().Questions) {
    OnForm[Q.Form] += Q.OpCode != EFI_IFR_REF_OP;
  }
  SetupTables::Tables T = SetupTables::LoadTables(SETUP_DATA_DIR);
  SetupTables::FormsLayout L = SetupTables::LoadFormsLayout(T, SETUP_DATA_DIR);
  size_t AsCounted = 0;
  for (const SetupTables::FormPage &Page : L.Forms) {
    auto It = NotYetAsCounted.find(Page.Info.Id);
    size_t Want = It == NotYetAsCounted.end() ? Page.Info.Questions : It->second;
    EXPECT_EQ(OnForm[Page.Info.Id], Want) << "form " << Page.Info.Id;
    AsCounted += It == NotYetAsCounted.end();
  }
  EXPECT_EQ(AsCounted, 78u);
}

TEST(SetupForms, QuestionFlagsAndFixedIds)
{
  const DecodedPackageList &D = Forms();
  std::set<uint16_t> Callbacks;
  for (const DecodedQuestion &Q : D.Questions) {
    if (Q.Flags & EFI_IFR_FLAG_CALLBACK) {
      Callbacks.insert(Q.QuestionId);
    }
    EXPECT_FALSE(Q.Flags & EFI_IFR_FLAG_READ_ONLY);
  }
  EXPECT_EQ(Callbacks, (std::set<uint16_t>{0x0004, 0x10C8, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x10B6, 0x10B7,
                                            0x2800}));
  ASSERT_NE(D.Question(0x0004), nullptr);
  EXPECT_EQ(D.Question(0x0004)->RefForm, 3);
  ASSERT_NE(D.Question(0x10C8), nullptr);
  EXPECT_EQ(D.Question(0x10C8)->RefForm, 21);

  struct Fixed {
    uint16_t Id;
    uint16_t Store;
    uint16_t Offset;
    uint8_t OpCode;
  };
  const Fixed Table[] = {
      {0x0B37, 1, 0x040, EFI_IFR_CHECKBOX_OP}, {0x121A, 2, 0, EFI_IFR_NUMERIC_OP},  {0x1219, 2, 1, EFI_IFR_NUMERIC_OP},
      {0x1218, 2, 2, EFI_IFR_NUMERIC_OP},      {0x1217, 2, 3, EFI_IFR_NUMERIC_OP},  {0x121F, 2, 4, EFI_IFR_NUMERIC_OP},
      {0x2850, 1, 0x09F, EFI_IFR_NUMERIC_OP},  {0x2851, 1, 0x0A0, EFI_IFR_NUMERIC_OP}, {0x2001, 1, 0x1D0, EFI_IFR_ONE_OF_OP},
      {0x2002, 1, 0x1D1, EFI_IFR_ONE_OF_OP},   {0x2003, 1, 0x1CE, EFI_IFR_ONE_OF_OP}, {0x2004, 1, 0x1CF, EFI_IFR_ONE_OF_OP},
      {0x2005, 1, 0x0E2, EFI_IFR_ONE_OF_OP},   {0x2006, 1, 0x0E3, EFI_IFR_ONE_OF_OP}, {0x10B6, 1, 0x10E7, EFI_IFR_ONE_OF_OP},
      {0x10B7, 1, 0x10E7, EFI_IFR_ONE_OF_OP},  {0x2800, 1, 0x11F3, EFI_IFR_ONE_OF_OP}, {0x120D, 1, 0x2EC, EFI_IFR_ONE_OF_OP},
      {0x0F55, 1, 0xF70, EFI_IFR_ONE_OF_OP},   {0x0FA4, 1, 0x14AB, EFI_IFR_ONE_OF_OP}, {0x1220, 1, 0x14B0, EFI_IFR_NUMERIC_OP},
      {0x121B, 1, 0x10E6, EFI_IFR_NUMERIC_OP}, {0x121C, 1, 0x14A2, EFI_IFR_NUMERIC_OP}, {0x121D, 1, 0x14A1, EFI_IFR_NUMERIC_OP},
      {0x1216, 1, 0x14AC, EFI_IFR_NUMERIC_OP}, {0x0232, 1, 0x116F, EFI_IFR_CHECKBOX_OP}, {0x0234, 1, 0xF75, EFI_IFR_CHECKBOX_OP},
      {0x0228, 1, 0x1170, EFI_IFR_CHECKBOX_OP}, {0x022A, 1, 0x1171, EFI_IFR_CHECKBOX_OP}, {0x022C, 1, 0x1172, EFI_IFR_CHECKBOX_OP},
      {0x022E, 1, 0x1173, EFI_IFR_CHECKBOX_OP},
  };
  for (const Fixed &F : Table) {
    SCOPED_TRACE(F.Id);
    const DecodedQuestion *Q = D.Question(F.Id);
    ASSERT_NE(Q, nullptr);
    EXPECT_EQ(Q->VarStoreId, F.Store);
    EXPECT_EQ(Q->VarOffset, F.Offset);
    EXPECT_EQ(Q->OpCode, F.OpCode);
  }
  // The two DIMM-profile callbacks show one and two XMP profiles.
  EXPECT_EQ(D.Question(0x10B6)->Options.size(), 3u);
  EXPECT_EQ(D.Question(0x10B7)->Options.size(), 4u);

  // The core-count questions: one-byte NUMERICs, 0x2850 first (start-up
  // patches byte 15, the maximum, walking until it has passed 0x2851), both
  // with help string 4504.
  const DecodedQuestion *A = D.Question(0x2850), *B = D.Question(0x2851);
  ASSERT_TRUE(A && B);
  EXPECT_LT(A->PackageOffset, B->PackageOffset);
  for (const DecodedQuestion *Q : {A, B}) {
    EXPECT_EQ(Q->Width, 1);
    EXPECT_EQ(Bin()[Q->PackageOffset + 15], Q->Maximum);
    EXPECT_EQ(Q->Help, 4504);
  }
  EXPECT_EQ(EnUs(4504), u"Number of Cores to Enable. 0 means all cores. %d Cores available.");
}

TEST(SetupForms, StringsOtherCodeWrites)
{
  struct Case {
    uint16_t Id;
    const char16_t *Text;
  };
  const Case Table[] = {
      {4003, u"N/A"},          {4025, u"N/A"},         {4128, u"Not Present"}, {4134, u"Not Present"},
      {4135, u""},             {4138, u""},            {4607, u"N/A"},         {4673, u"Vga From CPU 0"},
      {3657, u"3200"},         {3643, u"1333"},        {3653, u"2666"},        {3798, u"DDR3 Voltage Level"},
      {3837, u"DDR3 training options"},                {1325, u"Link Training Error"},
      {1346, u"Link Training Error"},                  {1348, u"N/A"},         {1392, u"N/A"},
      {70, u"N/A"},            {68, u"Unknown"},       {650, u"[Not Installed]"}, {660, u"[Not Installed]"},
      {1004, u"[Not Installed]"}, {1012, u"[Not Installed]"}, {4781, u"N/A"}, {4832, u"N/A"},
  };
  for (const Case &C : Table) {
    EXPECT_EQ(EnUs(C.Id), C.Text) << C.Id;
  }
  // The DIMM list's strings come into being when setup entry writes them;
  // the subtitles of "Memory Information" already name them.
  const auto &Table16 = Forms().Strings.at("en-US");
  size_t DimmSubtitles = 0;
  for (uint16_t Id = 5139; Id <= 5234; ++Id) {
    EXPECT_EQ(Table16.count(Id), 0u) << Id;
  }
  // They lie inside the package (a SKIP block), not past its last string,
  // so that the string protocol can write them.
  EXPECT_GT(Table16.rbegin()->first, 5234);
  for (const DecodedStatement &S : Forms().Statements) {
    DimmSubtitles += S.OpCode == EFI_IFR_SUBTITLE_OP && S.Form == 116 && S.Prompt >= 5139 && S.Prompt <= 5234;
  }
  EXPECT_EQ(DimmSubtitles, 96u);
  // Every string a statement or question names exists, but for those.
  for (const DecodedQuestion &Q : Forms().Questions) {
    EXPECT_TRUE(Table16.count(Q.Prompt)) << Q.QuestionId;
    for (const Option &O : Q.Options) {
      EXPECT_TRUE(Table16.count(O.Text)) << Q.QuestionId;
    }
  }
  // The blanked DRAM-frequency texts are the option texts of the variant
  // shown on DDR4 systems.
  bool Found = false;
  for (const DecodedQuestion *Q : ShowableAt(0x10F8)) {
    for (const Option &O : Q->Options) {
      Found = Found || (O.Value == 5 && O.Text == 3643);
    }
  }
  EXPECT_TRUE(Found);
}

TEST(SetupForms, MappingKeysAtPromptIds)
{
  const auto &Keys = Forms().Strings.at("x-Qel");
  struct Case {
    uint16_t Store, Offset;
    const char16_t *Key;  // nullptr: none
  };
  const Case Table[] = {
      {1, 0x040, u"SET001"},  {1, 0xF76, u"CMRF000"}, {1, 0x40C, u"IIO0FA"}, {1, 0x436, u"IIO124"},
      {1, 0x09F, u"PRC11B"},  {1, 0x0A0, u"PRC11B"},  {1, 0x1172, u"IIO00A"}, {1, 0x1173, nullptr},
      {1, 0x745, u"IIO0A5"},  {1, 0x74A, nullptr},    {1, 0x74B, u"IIO0AB"},  {1, 0x12E, u"PCH04G"},
  };
  for (const Case &C : Table) {
    SCOPED_TRACE(C.Offset);
    bool Seen = false;
    for (const DecodedQuestion &Q : Forms().Questions) {
      // The hide-list questions share one prompt without a key.
      if (!OnStore(Q, C.Store) || Q.VarOffset != C.Offset ||
          EnUs(Q.Prompt) == u"Tavek Ref.code setup hide") {
        continue;
      }
      Seen = true;
      auto It = Keys.find(Q.Prompt);
      if (C.Key) {
        ASSERT_NE(It, Keys.end());
        EXPECT_EQ(It->second, C.Key);
      } else {
        EXPECT_EQ(It, Keys.end());
      }
    }
    EXPECT_TRUE(Seen);
  }
  // Keys are unique but for prompts that share one on purpose.
  std::map<std::u16string, int> Uses;
  for (const auto &[Id, Key] : Keys) {
    Uses[Key]++;
  }
  for (const auto &[Key, Count] : Uses) {
    if (Count > 1) {
      EXPECT_TRUE(Key == u"PRC0F2" || Key == u"PRC11B" || Key.rfind(u"MEM09", 0) == 0)
          << std::string(Key.begin(), Key.end()) << " x" << Count;
    }
  }
}

// Defaults as a browser extracts them for one store: option flags, checkbox
// flags and DEFAULT opcodes, applied in form-set order (a later question on
// the same byte wins).  Covered marks the bytes that got a default.
std::vector<uint8_t> ExtractDefaults(uint16_t Store, std::vector<bool> &Covered)
{
  std::vector<uint8_t> Record(5468, 0);
  Covered.assign(Record.size(), false);
  uint8_t OptionFlag = Store == 0 ? EFI_IFR_OPTION_DEFAULT : EFI_IFR_OPTION_DEFAULT_MFG;
  uint8_t BoxFlag = Store == 0 ? EFI_IFR_CHECKBOX_DEFAULT : EFI_IFR_CHECKBOX_DEFAULT_MFG;
  for (const DecodedQuestion &Q : Forms().Questions) {
    if (!OnStore(Q, 1)) {
      continue;
    }
    std::optional<uint64_t> Value;
    if (Q.OpCode == EFI_IFR_CHECKBOX_OP) {
      Value = (Q.OpFlags & BoxFlag) ? 1 : 0;
    }
    for (const Option &O : Q.Options) {
      if (O.Flags & OptionFlag) {
        Value = O.Value;
      }
    }
    for (const Default &Dv : Q.Defaults) {
      if (Dv.Store == Store) {
        Value = Dv.Value;
      }
    }
    if (!Value) {
      continue;
    }
    for (uint32_t I = 0; I < Q.Width; ++I) {
      Record.at(Q.VarOffset + I) = uint8_t(*Value >> (8 * I));
      Covered[Q.VarOffset + I] = true;
    }
  }
  return Record;
}

TEST(SetupForms, DefaultsEqualTheImagesForBothStores)
{
  struct Store {
    uint16_t Id;
    const char *Image;
  };
  for (const Store &S : {Store{0, SETUP_DEFAULTS0_BIN}, Store{1, SETUP_DEFAULTS1_BIN}}) {
    SCOPED_TRACE(S.Id);
    std::vector<uint8_t> Image = ReadFile(S.Image);
    ASSERT_EQ(Image.size(), 5468u);
    std::vector<bool> Covered;
    std::vector<uint8_t> Defaults = ExtractDefaults(S.Id, Covered);
    size_t Bad = 0;
    for (size_t I = 0; I < Image.size(); ++I) {
      if (Covered[I] && Defaults[I] != Image[I] && Bad++ < 10) {
        ADD_FAILURE() << "byte 0x" << std::hex << I << ": forms " << int(Defaults[I]) << ", image " << int(Image[I]);
      }
    }
    // Every element the tables give a default in this store gets it from
    // the forms; a field without one (XmpProfileMask) keeps its value.
    for (const SetupTables::FieldRow &F : Data().Fields) {
      const auto &Value = S.Id == 0 ? F.Default : F.Manufacturing;
      for (uint32_t B = F.First; F.HasQuestion() && Value && B <= F.Last; ++B) {
        EXPECT_TRUE(Covered[B]) << "byte 0x" << std::hex << B;
      }
    }
    EXPECT_FALSE(Covered[0x10E6]);
  }
  // Every ONE_OF flags exactly one standard default.
  for (const DecodedQuestion &Q : Forms().Questions) {
    if (Q.OpCode == EFI_IFR_ONE_OF_OP) {
      EXPECT_EQ(std::count_if(Q.Options.begin(), Q.Options.end(),
                              [](const Option &O) { return (O.Flags & EFI_IFR_OPTION_DEFAULT) != 0; }),
                1)
          << "question " << Q.QuestionId;
    }
  }
}

// A record and feature bytes a browser would show the pages with.
class Browser {
public:
  std::vector<uint8_t> Record = ReadFile(SETUP_DEFAULTS0_BIN);
  std::vector<uint8_t> Features = std::vector<uint8_t>(6, 0);

  Browser() { std::fill(Features.begin(), Features.begin() + 4, uint8_t(1)); }

  uint64_t Value(uint16_t Id) const
  {
    const DecodedQuestion *Q = Forms().Question(Id);
    if (!Q) {
      ADD_FAILURE() << "no question " << Id;
      return 0;
    }
    return ReadValue(Q->VarStoreId == 2 ? Features : Record, Q->VarOffset, Q->Width);
  }
  Visibility Of(const DecodedQuestion &Q) const
  {
    return VisibilityOf(Q, [this](uint16_t Id) { return Value(Id); });
  }
  // The shown or grayed-out questions at Offset (whatever their variant).
  size_t VisibleAt(uint32_t Offset) const
  {
    size_t N = 0;
    for (const DecodedQuestion *Q : ShowableAt(Offset)) {
      N += Of(*Q) != Visibility::Hidden;
    }
    return N;
  }
};

TEST(SetupForms, DisplayConditions)
{
  struct Case {
    const char *What;
    std::vector<std::pair<uint32_t, uint8_t>> Set;     // record bytes
    std::vector<std::pair<uint32_t, uint8_t>> Feature; // feature bytes
    std::vector<uint32_t> Offsets;
    size_t Visible;  // questions visible at each offset
  };
  std::vector<uint32_t> Pins;
  for (uint32_t O = 0x0FA; O <= 0x107; ++O) {
    Pins.push_back(O);
  }
  const std::vector<uint32_t> Raid = {0x165, 0x166, 0x167, 0x168, 0x169, 0x16A, 0x16D, 0x16E, 0x170};
  const Case Table[] = {
      {"xHCI manual, pins to xHCI: pin routing shown", {{0x10F, 4}, {0x0F9, 0}}, {}, Pins, 1},
      {"xHCI auto: pin routing hidden", {{0x10F, 3}, {0x0F9, 0}}, {}, Pins, 0},
      {"xHCI manual, pins to EHCI: pin routing hidden", {{0x10F, 4}, {0x0F9, 1}}, {}, Pins, 0},
      {"xHCI manual, pins per port: hidden", {{0x10F, 4}, {0x0F9, 2}}, {}, Pins, 0},
      {"xHCI disabled: EHCI shown", {{0x10F, 0}}, {}, {0x112, 0x113}, 1},
      {"xHCI enabled: EHCI hidden", {{0x10F, 1}}, {}, {0x112, 0x113}, 0},
      {"xHCI manual: EHCI hidden", {{0x10F, 4}}, {}, {0x112, 0x113}, 0},
      {"SATA RAID: RAID options shown", {{0x12D, 2}}, {}, Raid, 1},
      {"SATA AHCI: RAID options hidden", {{0x12D, 1}}, {}, Raid, 0},
      {"SATA IDE: RAID options hidden", {{0x12D, 0}}, {}, Raid, 0},
      {"SATA AHCI, port 2 hot plug", {{0x12D, 1}, {0x155, 0}}, {}, {0x137}, 1},
      {"SATA AHCI, port 2 hot plug hidden by its flag", {{0x12D, 1}, {0x155, 1}}, {}, {0x137}, 0},
      {"SATA IDE: hot plug hidden", {{0x12D, 0}, {0x155, 0}}, {}, {0x137}, 0},
      {"SATA mode 3 no option offers: aggressive LPM hidden all the same", {{0x12D, 3}}, {}, {0x172}, 0},
      {"SMX not supported: TXT and SMX hidden", {}, {{2, 0}}, {0x072, 0x074}, 0},
      {"SMX supported: TXT and SMX shown", {}, {{2, 1}}, {0x072, 0x074}, 1},
      {"VMX not supported: virtualization hidden", {}, {{1, 0}}, {0x073}, 0},
      {"port entry 1 disabled: its hot-plug and link-speed questions hidden", {{0x742, 2}}, {}, {0x40C, 0x81E}, 0},
      {"port entry 43 disabled: its questions hidden", {{0x76C, 2}}, {}, {0x436, 0x848}, 0},
      {"port entry 43 enabled", {{0x76C, 1}}, {}, {0x436, 0x848}, 1},
      {"sockets 2 and 3 absent: their IOAPIC questions hidden", {{0x1172, 0}, {0x1173, 0}}, {}, {0x1152, 0x1153}, 0},
      {"socket 1 present: its IOAPIC question shown", {{0x1171, 1}}, {}, {0x1151}, 1},
      {"subtractive decode unsupported: port number hidden", {{0x1CE, 0}, {0x1D5, 1}}, {}, {0x1D6}, 0},
      {"subtractive decode on: port number shown", {{0x1CE, 1}, {0x1D5, 1}}, {}, {0x1D6}, 1},
      {"DDR4: DDR3 voltage hidden", {{0x14A1, 0}}, {}, {0x10B6}, 0},
      {"DDR3: DDR3 voltage shown", {{0x14A1, 1}}, {}, {0x10B6}, 1},
      {"DRAM frequency: one variant either way", {{0x14A1, 0}}, {}, {0x10F8}, 1},
      {"DRAM frequency on DDR3: one variant", {{0x14A1, 1}}, {}, {0x10F8}, 1},
      {"no XMP profile: one DIMM-profile variant", {{0x10E6, 0}}, {}, {0x10E7}, 1},
      {"XMP mask 2 has no variant: DIMM profile hidden", {{0x10E6, 2}}, {}, {0x10E7}, 0},
      // 0x82A's own question is shown only while 0x54A = 2, which 0x54A's
      // list cannot hold; what stays is the port page's link-speed question.
      {"0x82A: only the port page's question", {{0x54A, 1}, {0x74E, 1}}, {}, {0x82A}, 1},
      {"0x82A: port entry disabled hides that one too", {{0x54A, 1}, {0x74E, 2}}, {}, {0x82A}, 0},
  };
  for (const Case &C : Table) {
    SCOPED_TRACE(C.What);
    Browser B;
    for (auto [O, V] : C.Set) {
      B.Record[O] = V;
    }
    for (auto [O, V] : C.Feature) {
      B.Features[O] = V;
    }
    for (uint32_t O : C.Offsets) {
      EXPECT_FALSE(ShowableAt(O).empty()) << std::hex << O;
      EXPECT_EQ(B.VisibleAt(O), C.Visible) << "offset 0x" << std::hex << O;
    }
  }
}

TEST(SetupForms, GrayOutFlagGraysButDoesNotHide)
{
  Browser B;
  B.Record[0x040] = 0;
  const DecodedQuestion *Q = ShowableAt(0x062).front();
  EXPECT_EQ(B.Of(*Q), Visibility::Shown);
  B.Record[0x040] = 1;
  EXPECT_EQ(B.Of(*Q), Visibility::GrayedOut);
  // The threads-per-core option is hidden, not grayed, by the flag.
  ASSERT_EQ(ShowableAt(0x071).size(), 1u);
  EXPECT_EQ(B.Of(*ShowableAt(0x071).front()), Visibility::Hidden);
  // So are the core-ratio and flex-ratio-override questions, which are
  // never shown in any case; no other question is hidden by the flag.
  std::set<uint32_t> HiddenByFlag;
  for (const DecodedQuestion &D : Forms().Questions) {
    for (const Condition &C : D.Conditions) {
      for (const ExprOp &E : C.Expression) {
        if (C.OpCode == EFI_IFR_SUPPRESS_IF_OP && E.QuestionId == 0x0B37) {
          HiddenByFlag.insert(D.VarOffset);
        }
      }
    }
  }
  EXPECT_EQ(HiddenByFlag, (std::set<uint32_t>{0x071, 0x0A3, 0x0A4}));
  // Every question with a gray-out on the flag is grayed or hidden with it.
  size_t Grayed = 0;
  for (const DecodedQuestion &D : Forms().Questions) {
    bool OnFlag = false;
    for (const Condition &C : D.Conditions) {
      for (const ExprOp &E : C.Expression) {
        OnFlag = OnFlag || (C.OpCode == EFI_IFR_GRAY_OUT_IF_OP && E.QuestionId == 0x0B37);
      }
    }
    if (OnFlag && !ConstantHidden(D) && D.Form != HIDE_FORM) {
      EXPECT_NE(B.Of(D), Visibility::Shown) << D.QuestionId;
      Grayed += B.Of(D) == Visibility::GrayedOut;
    }
  }
  EXPECT_GT(Grayed, 50u);
}

// The label questions of 0x820 and 0x822: those that test feature byte 4.
std::u16string LabelsAt(const Browser &B, uint32_t Offset)
{
  std::u16string Out;
  for (const DecodedQuestion *Q : ShowableAt(Offset)) {
    bool Label = false;
    for (const Condition &C : Q->Conditions) {
      for (const ExprOp &E : C.Expression) {
        Label = Label || E.QuestionId == 0x121F;
      }
    }
    if (Label && B.Of(*Q) != Visibility::Hidden) {
      Out += EnUs(Q->Prompt) + u";";
    }
  }
  return Out;
}

TEST(SetupForms, PcieLabelSwapChoosesTheLabels)
{
  Browser B;
  B.Record[0x744] = B.Record[0x746] = 1;
  B.Record[0x541] = 0;
  B.Features[4] = 0;
  EXPECT_EQ(LabelsAt(B, 0x820), u"PCIE6 Link Speed;");
  EXPECT_EQ(LabelsAt(B, 0x822), u"PCIE5 Link Speed;");
  B.Features[4] = 1;
  EXPECT_EQ(LabelsAt(B, 0x820), u"PCIE5 Link Speed;");
  EXPECT_EQ(LabelsAt(B, 0x822), u"PCIE6 Link Speed;");
  // Unswapped, the 0x820 label follows port entry 0x744; swapped, 0x746.
  B.Record[0x744] = 2;
  EXPECT_EQ(LabelsAt(B, 0x820), u"");
  B.Features[4] = 0;
  EXPECT_EQ(LabelsAt(B, 0x820), u"PCIE6 Link Speed;");
  B.Record[0x746] = 2;
  EXPECT_EQ(LabelsAt(B, 0x820), u"");
  // Link width 4 on 0x541 hides the 0x822 label in both orders.
  B.Record[0x744] = B.Record[0x746] = 1;
  B.Record[0x541] = 4;
  EXPECT_EQ(LabelsAt(B, 0x822), u"");
  B.Features[4] = 1;
  EXPECT_EQ(LabelsAt(B, 0x822), u"");
}

TEST(SetupForms, PageLinkConditions)
{
  struct Case {
    const char *What;
    uint16_t Form;
    std::vector<std::pair<uint32_t, uint8_t>> Set;
    Visibility Expected;
  };
  const Case Table[] = {
      {"socket 2 absent: IIO 2 hidden", 422, {{0x1172, 0}}, Visibility::Hidden},
      {"socket 2 present: IIO 2 offered", 422, {{0x1172, 1}}, Visibility::Shown},
      {"socket 3 absent: IIO 3 hidden", 423, {{0x1173, 0}}, Visibility::Hidden},
      {"socket 2 absent: its DMA page hidden", 123, {{0x1172, 0}}, Visibility::Hidden},
      {"root port 1 of GbE: port 2 hidden", 99, {{0x1D9, 1}, {0x1CF, 1}, {0x1D0, 0}}, Visibility::Hidden},
      {"root port 2 offered", 99, {{0x1D9, 1}, {0x1CF, 0xFF}, {0x1D0, 0}}, Visibility::Shown},
      {"port config 1 not 0 hides port 2", 99, {{0x1D9, 1}, {0x1CF, 0xFF}, {0x1D0, 1}}, Visibility::Hidden},
      {"root port 1 disabled hides port 5", 102, {{0x1D9, 0}, {0x1CF, 0xFF}}, Visibility::Hidden},
      {"port config 2 = 2 hides port 8", 259, {{0x1D9, 1}, {0x1CF, 0xFF}, {0x1D1, 2}}, Visibility::Hidden},
      {"port config 2 = 1 offers port 8", 259, {{0x1D9, 1}, {0x1CF, 0xFF}, {0x1D1, 1}}, Visibility::Shown},
      {"no overclocking: page hidden", 1008, {{0x14B0, 0}}, Visibility::Hidden},
      {"overclocking board: page offered", 1008, {{0x14B0, 1}}, Visibility::Shown},
      {"VT-d page invisible", 81, {{0x116F, 0}}, Visibility::Hidden},
      {"power technology not custom: P-state page grayed", 896, {{0x11F3, 1}}, Visibility::GrayedOut},
      {"power technology custom: P-state page offered", 896, {{0x11F3, 2}}, Visibility::Shown},
      {"RAPL grayed while EIST is off", 960, {{0x063, 0}}, Visibility::GrayedOut},
      {"port 1A page hidden by its hide byte", 84, {{0xC5E, 1}}, Visibility::Hidden},
  };
  for (const Case &C : Table) {
    SCOPED_TRACE(C.What);
    Browser B;
    for (auto [O, V] : C.Set) {
      B.Record[O] = V;
    }
    const DecodedQuestion *Ref = RefTo(C.Form);
    ASSERT_NE(Ref, nullptr);
    EXPECT_EQ(B.Of(*Ref), C.Expected);
  }
  // Turbo unsupported hides the RAPL page link.
  Browser B;
  B.Features[3] = 0;
  EXPECT_EQ(B.Of(*RefTo(960)), Visibility::Hidden);
  // The page-level conditions of hidden pages are kept under their constant:
  // "Networking" is also hidden while the PCH reports no LAN (0x0E3 = 0).
  size_t LanTerms = 0;
  for (const Condition &C : RefTo(97)->Conditions) {
    if (C.OpCode != EFI_IFR_SUPPRESS_IF_OP ||
        std::none_of(C.Expression.begin(), C.Expression.end(), [](const ExprOp &E) { return E.QuestionId == 0x2006; })) {
      continue;
    }
    ++LanTerms;
    for (uint8_t Lan : {0, 1}) {
      Browser L;
      L.Record[0x0E3] = Lan;
      EXPECT_EQ(Evaluate(C.Expression, [&](uint16_t Id) { return L.Value(Id); }), Lan == 0);
    }
  }
  EXPECT_EQ(LanTerms, 1u);
  EXPECT_TRUE(ConstantHidden(*RefTo(97)));
  EXPECT_TRUE(ConstantHidden(*RefTo(28)));
  EXPECT_TRUE(ConstantHidden(*RefTo(3)));
  EXPECT_FALSE(ConstantHidden(*RefTo(2)));
}

TEST(SetupForms, ConditionEvaluator)
{
  // The two less-than conditions on PlatformTypeLevel and the evaluator's
  // handling of malformed expressions.
  size_t LessThan = 0;
  Browser B;
  B.Record[0xF70] = 1;
  for (const DecodedQuestion &Q : Forms().Questions) {
    for (const Condition &C : Q.Conditions) {
      if (std::any_of(C.Expression.begin(), C.Expression.end(), [](const ExprOp &E) { return E.OpCode == EFI_IFR_LESS_THAN_OP; })) {
        ++LessThan;
        // 0xF6E is hidden while the level is below 1, 0xF6F below 2.
        bool Expected = Q.VarOffset == 0xF6F;
        EXPECT_EQ(Evaluate(C.Expression, [&](uint16_t Id) { return B.Value(Id); }), Expected);
      }
    }
  }
  EXPECT_EQ(LessThan, 2u);
  auto Zero = [](uint16_t) { return uint64_t(0); };
  EXPECT_EQ(Evaluate({{EFI_IFR_OR_OP}}, Zero), std::nullopt);
  EXPECT_EQ(Evaluate({{EFI_IFR_TRUE_OP}, {EFI_IFR_TRUE_OP}}, Zero), std::nullopt);
  EXPECT_EQ(Evaluate({{EFI_IFR_EQ_ID_VAL_OP, 1, 0}, {EFI_IFR_NOT_OP}}, Zero), false);
}

}  // namespace
