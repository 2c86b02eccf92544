// Consistency of the setup record tables in Setup/Data, computed from the
// rows themselves: the layout every reader of the record depends on.
#include "SetupTables.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

using namespace SetupTables;

namespace {

const Tables &Data()
{
  static const Tables T = LoadTables(SETUP_DATA_DIR);
  return T;
}

std::string Hex(uint32_t Value)
{
  std::ostringstream Out;
  Out << "0x" << std::uppercase << std::hex << Value;
  return Out.str();
}

const FieldRow *QuestionElementAt(const Tables &T, uint32_t Offset)
{
  for (const FieldRow &F : T.Fields) {
    if (F.HasQuestion() && Offset >= F.First && Offset <= F.Last && (Offset - F.First) % F.Width == 0) {
      return &F;
    }
  }
  return nullptr;
}

const FieldRow &RowAt(const Tables &T, uint32_t Offset)
{
  for (const FieldRow &F : T.Fields) {
    if (Offset >= F.First && Offset <= F.Last) {
      return F;
    }
  }
  throw TableError("no row at " + Hex(Offset));
}

TEST(SetupTables, EveryByteOfTheRecordBelongsToExactlyOneRow)
{
  const Tables &T = Data();
  ASSERT_EQ(T.Setup.Size, 5468u);
  std::vector<int> Cover(T.Setup.Size, 0);
  for (const FieldRow &F : T.Fields) {
    ASSERT_LT(F.Last, T.Setup.Size) << F.Where();
    for (uint32_t B = F.First; B <= F.Last; ++B) {
      ++Cover[B];
    }
  }
  for (uint32_t B = 0; B < T.Setup.Size; ++B) {
    EXPECT_EQ(Cover[B], 1) << "byte " << Hex(B);
  }
}

TEST(SetupTables, QuestionAndReservedTotalsMatchTheForms)
{
  // The forms cover 4,623 bytes in 4,367 distinct fields; 845 bytes in 74
  // runs have no question.  A lost, doubled or mis-sized row shows here.
  uint32_t QuestionBytes = 0, Fields = 0, FreeBytes = 0, FreeRuns = 0;
  for (const FieldRow &F : Data().Fields) {
    if (F.HasQuestion()) {
      QuestionBytes += F.Span();
      Fields += F.Count;
    } else {
      FreeBytes += F.Span();
      ++FreeRuns;
    }
  }
  EXPECT_EQ(QuestionBytes, 4623u);
  EXPECT_EQ(Fields, 4367u);
  EXPECT_EQ(FreeBytes, 845u);
  EXPECT_EQ(FreeRuns, 74u);
}

TEST(SetupTables, ArrayRowsSpanCountTimesWidth)
{
  for (const FieldRow &F : Data().Fields) {
    EXPECT_EQ(uint64_t(F.Count) * F.Width, F.Span()) << F.Where();
    if (!F.HasQuestion()) {
      EXPECT_EQ(F.Count, 1u) << F.Where() << ": a run without a question is one element";
    }
  }
}

TEST(SetupTables, OptionSetsAreS1ToS187AndAllUsed)
{
  const Tables &T = Data();
  ASSERT_EQ(T.OptionSets.size(), 187u);
  std::set<std::string> Used;
  for (const FieldRow &F : T.Fields) {
    Used.insert(F.Sets.begin(), F.Sets.end());
  }
  for (size_t I = 0; I < T.OptionSets.size(); ++I) {
    EXPECT_EQ(T.OptionSets[I].Label, "S" + std::to_string(I + 1));
    EXPECT_FALSE(T.OptionSets[I].Options.empty()) << T.OptionSets[I].Label;
    EXPECT_TRUE(Used.count(T.OptionSets[I].Label)) << T.OptionSets[I].Label << " is named by no field";
  }
}

TEST(SetupTables, EveryDefaultIsAValueItsFieldAllows)
{
  const Tables &T = Data();
  for (const FieldRow &F : T.Fields) {
    for (const std::optional<uint64_t> &Value : {F.Default, F.Manufacturing}) {
      if (!Value) {
        continue;
      }
      SCOPED_TRACE(F.Where() + " value " + std::to_string(*Value));
      if (F.Width < 8) {
        EXPECT_LT(*Value, uint64_t(1) << (8 * F.Width)) << "does not fit the field";
      }
      EXPECT_TRUE(ValueAllowed(T, F, *Value));
      if (F.Kind == FieldKind::Numeric && F.Step > 1) {
        EXPECT_EQ((*Value - F.Minimum) % F.Step, 0u) << "off the numeric's step";
      }
    }
  }
}

TEST(SetupTables, NamedFieldsSitOnTheirRowsWithTheirWidths)
{
  const Tables &T = Data();
  ASSERT_EQ(T.Named.size(), 229u);
  std::set<std::string> Names;
  for (const NamedField &N : T.Named) {
    SCOPED_TRACE(N.Name);
    EXPECT_TRUE(Names.insert(N.Name).second) << "named twice";
    uint32_t Size = N.Width * N.Count;
    ASSERT_LE(N.Offset + Size, T.Setup.Size);
    if (N.Type == "CHAR16") {
      EXPECT_EQ(RowAt(T, N.Offset).Kind, FieldKind::String);
      EXPECT_EQ(RowAt(T, N.Offset + Size - 1).Kind, FieldKind::String);
      continue;
    }
    for (uint32_t E = 0; E < N.Count; ++E) {
      uint32_t At = N.Offset + E * N.Width;
      const FieldRow &Row = RowAt(T, At);
      if (Row.HasQuestion()) {
        // The element must be exactly one element of the question's row.
        EXPECT_EQ(Row.Width, N.Width) << "element " << E << " in " << Row.Where();
        EXPECT_EQ((At - Row.First) % Row.Width, 0u) << "element " << E << " in " << Row.Where();
      } else {
        EXPECT_LE(At + N.Width - 1, Row.Last) << "element " << E << " straddles " << Row.Where();
      }
    }
  }
  // Every name a row carries is a named field covering that row, and every
  // named field is carried by the row holding its first byte.
  for (const FieldRow &F : T.Fields) {
    for (std::string Name : F.Names) {
      Name = Name.substr(0, Name.find('['));
      auto It = std::find_if(T.Named.begin(), T.Named.end(), [&](const NamedField &N) { return N.Name == Name; });
      ASSERT_NE(It, T.Named.end()) << F.Where() << " names unknown field " << Name;
      EXPECT_TRUE(F.First <= It->Offset + It->Width * It->Count - 1 && It->Offset <= F.Last)
          << F.Where() << " does not overlap " << Name;
    }
  }
  for (const NamedField &N : T.Named) {
    const FieldRow &Row = RowAt(T, N.Offset);
    bool Carried = false;
    for (const std::string &Name : Row.Names) {
      Carried |= Name.substr(0, Name.find('[')) == N.Name;
    }
    EXPECT_TRUE(Carried) << N.Name << " is not named by " << Row.Where();
  }
}

// The documented default of each named field agrees with its rows: a single
// number for every element, "std/mfg", or one number per element.
TEST(SetupTables, NamedFieldDefaultsAgreeWithTheirRows)
{
  const Tables &T = Data();
  size_t Checked = 0;
  for (const NamedField &N : T.Named) {
    SCOPED_TRACE(N.Name + " default '" + N.Default + "'");
    std::vector<std::optional<uint64_t>> Standard(N.Count), Manufacturing(N.Count);
    bool CheckManufacturing = false;
    const std::string &D = N.Default;
    if (D == "-") {
      for (uint32_t E = 0; E < N.Count; ++E) {
        const FieldRow *Row = QuestionElementAt(T, N.Offset + E * N.Width);
        EXPECT_TRUE(Row == nullptr || !Row->Default) << "element " << E << " has a default";
      }
      ++Checked;
      continue;
    }
    if (auto Value = ParseNumber(D)) {
      std::fill(Standard.begin(), Standard.end(), Value);
    } else if (size_t Slash = D.find('/'); Slash != std::string::npos && ParseNumber(D.substr(0, Slash)) &&
                                           ParseNumber(D.substr(Slash + 1))) {
      std::fill(Standard.begin(), Standard.end(), ParseNumber(D.substr(0, Slash)));
      std::fill(Manufacturing.begin(), Manufacturing.end(), ParseNumber(D.substr(Slash + 1)));
      CheckManufacturing = true;
    } else if (D.find_first_not_of("0123456789,") == std::string::npos) {
      std::stringstream In(D);
      std::string Part;
      for (uint32_t E = 0; std::getline(In, Part, ','); ++E) {
        ASSERT_LT(E, N.Count);
        Standard[E] = ParseNumber(Part);
      }
    } else {
      continue;  // described in words; the field rows hold the values
    }
    for (uint32_t E = 0; E < N.Count; ++E) {
      const FieldRow *Row = QuestionElementAt(T, N.Offset + E * N.Width);
      if (Row == nullptr) {
        continue;  // a reserved entry of the array: no question, no default
      }
      EXPECT_EQ(Row->Default, Standard[E]) << "element " << E << " in " << Row->Where();
      if (CheckManufacturing) {
        EXPECT_EQ(Row->Manufacturing, Manufacturing[E]) << "element " << E << " in " << Row->Where();
      }
    }
    ++Checked;
  }
  // All but the two defaults described in words are compared.
  EXPECT_EQ(Checked, T.Named.size() - 2);
}

TEST(SetupTables, IrregularRowsKeepTheDecisionsTaken)
{
  const Tables &T = Data();
  // Options without text and a value offered twice stay real options.
  const OptionSet &S62 = T.Set("S62");
  ASSERT_EQ(S62.Options.size(), 4u);
  EXPECT_EQ(S62.Options[0].Value, 0u);
  EXPECT_EQ(S62.Options[0].Text, "(no prompt)");
  const OptionSet &S65 = T.Set("S65");
  ASSERT_EQ(S65.Options.size(), 3u);
  EXPECT_EQ(S65.Options[0].Value, 1u);
  EXPECT_EQ(S65.Options[2].Value, 1u);
  EXPECT_EQ(S65.Options[2].Text, "\"Allocating\"");
  EXPECT_EQ(T.Set("S72").Options.size(), 3u);
  EXPECT_EQ(T.Set("S100").Options.size(), 2u);

  // Several option sets on one field: kept in order, values united.
  const FieldRow &Bsp = RowAt(T, 0x088);
  EXPECT_EQ(Bsp.Sets, (std::vector<std::string>{"S152", "S153"}));
  EXPECT_TRUE(ValueAllowed(T, Bsp, 3));   // only in the four-socket list
  EXPECT_FALSE(ValueAllowed(T, Bsp, 4));
  size_t MultiSet = 0;
  for (const FieldRow &F : T.Fields) {
    MultiSet += F.Sets.size() > 1;
  }
  EXPECT_EQ(MultiSet, 16u);

  // Entry 0 of the IIO port page-hide flags: standard 1, manufacturing 0.
  const FieldRow &PageHide0 = RowAt(T, 0xC5D);
  EXPECT_EQ(PageHide0.Default, 1u);
  EXPECT_EQ(PageHide0.Manufacturing, 0u);
  // The scrambler seeds have fixed non-zero defaults.
  EXPECT_EQ(RowAt(T, 0x10BD).Default, 0x5AA5u);
  EXPECT_EQ(RowAt(T, 0x10BF).Default, 0xA55Au);
  // Keys that are not hexadecimal are kept as they are.
  EXPECT_EQ(RowAt(T, 0x12E).Key, "PCH04G");
  EXPECT_EQ(RowAt(T, 0x179).Key, "PCH04H");
  // sSATA entries 4 and 5 are bytes without a question.
  for (uint32_t Offset : {0x17Eu, 0x17Fu, 0x184u, 0x185u, 0x1ABu, 0x1ACu}) {
    EXPECT_EQ(RowAt(T, Offset).Kind, FieldKind::Reserved) << Hex(Offset);
  }
}

TEST(SetupTables, LayoutHasNoProblemsTheGeneratorWouldRefuse)
{
  EXPECT_EQ(LayoutProblems(Data()), std::vector<std::string>{});
}

// The reader refuses malformed tables with the file and line.
TEST(SetupTables, ReaderReportsMalformedRows)
{
  namespace fs = std::filesystem;
  fs::path Dir = fs::temp_directory_path() / ("SetupTablesTest." + std::to_string(::getpid()));
  fs::remove_all(Dir);
  fs::copy(SETUP_DATA_DIR, Dir);
  struct Case {
    const char *Line;
    const char *Expect;
  } Cases[] = {
      {"0x041\t0x044\t4\t1\toneof\tS999\t\t\t\t0\t\t\t-\tx\t0\t\t", "unknown option set"},
      {"0x041\t0x044\t4\t1\toneof\tS1\t\t\t\tzero\t\t\t-\tx\t0\t\t", "default 'zero' is not a number"},
      {"0x041\t0x044\t4\t1\tbutton\tS1\t\t\t\t0\t\t\t-\tx\t0\t\t", "unknown kind"},
      {"0x041\t0x044\t4\t1\toneof\tS1\t\t\t\t0", "expected 17 cells"},
      {"0x045\t0x045\t1\t1\treserved\t\t\t\t\t-\t\t0x046=1\t-\tx\t0\t\t", "bad first-boot byte"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Line);
    {
      std::ofstream Out(Dir / "FieldsZzz.tsv");
      Out << "# a broken table\n"
             "first\tlast\tcount\twidth\tkind\tsets\tmin\tmax\tstep\tdefault\tmanufacturing\tfirstboot\tkey\tprompt\t"
             "hidden\tnames\tnotes\n"
          << C.Line << "\n";
    }
    try {
      LoadTables(Dir);
      ADD_FAILURE() << "accepted";
    } catch (const TableError &E) {
      EXPECT_NE(std::string(E.what()).find("FieldsZzz.tsv:3: "), std::string::npos) << E.what();
      EXPECT_NE(std::string(E.what()).find(C.Expect), std::string::npos) << E.what();
    }
  }
  // An overlapping row is loaded but named as a layout problem.
  {
    std::ofstream Out(Dir / "FieldsZzz.tsv");
    Out << "first\tlast\tcount\twidth\tkind\tsets\tmin\tmax\tstep\tdefault\tmanufacturing\tfirstboot\tkey\tprompt\t"
           "hidden\tnames\tnotes\n"
           "0x045\t0x045\t1\t1\treserved\t\t\t\t\t-\t\t\t-\tx\t0\t\t\n";
  }
  std::vector<std::string> Problems = LayoutProblems(LoadTables(Dir));
  ASSERT_EQ(Problems.size(), 1u);
  EXPECT_NE(Problems[0].find("byte 0x45 also in"), std::string::npos) << Problems[0];
  fs::remove_all(Dir);
}

}  // namespace
