// The forms tables as read by the layout: the condition notation, and the
// inconsistencies that must stop the build rather than yield wrong forms.
#include "FormLayout.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <unistd.h>

using namespace SetupTables;
namespace fs = std::filesystem;

namespace {

// Checks the parser of the condition notation directly, then sends damaged copies of the tables
// through the whole layout step. In the first part a good string must give the expected phrases,
// and bad ones must throw a TableError. In the second a fixture copies the tables to a scratch
// directory, one row or text is changed there, and the error that comes back must contain the
// expected words.
TEST(FormLayout, ConditionNotation)
{
  std::vector<ConditionPhrase> P = ParseConditions(
      "hidden; hidden when 0x040 = 1 or feature byte 3 != 0; grayed out when 0xF70 < 2", "here");
  // Asserted rather than expected, since the lines below index P and would read past its end.
  ASSERT_EQ(P.size(), 3u);
  EXPECT_TRUE(P[0].Hide && P[0].Constant());
  ASSERT_EQ(P[1].Terms.size(), 2u);
  EXPECT_TRUE(P[1].Hide);
  EXPECT_FALSE(P[1].Terms[0].Feature);
  EXPECT_EQ(P[1].Terms[0].Offset, 0x040u);
  EXPECT_EQ(P[1].Terms[0].Op, ConditionTerm::Equal);
  EXPECT_EQ(P[1].Terms[0].Value, 1u);
  EXPECT_TRUE(P[1].Terms[1].Feature);
  EXPECT_EQ(P[1].Terms[1].Offset, 3u);
  EXPECT_EQ(P[1].Terms[1].Op, ConditionTerm::NotEqual);
  EXPECT_FALSE(P[2].Hide);
  ASSERT_EQ(P[2].Terms.size(), 1u);
  EXPECT_EQ(P[2].Terms[0].Op, ConditionTerm::Less);
  EXPECT_EQ(P[2].Terms[0].Value, 2u);

  // Each string breaks one point of the notation: an unknown verb, a doubled equals sign, no
  // condition at all, a dangling "or", a byte without the word "feature", and a value that is no
  // number.
  for (const char *Bad : {"shown when 0x040 = 1", "hidden when 0x040 == 1", "hidden when", "hidden when 0x040 = 1 or",
                          "grayed out when byte 3 = 0", "hidden when 0x040 = one"}) {
    SCOPED_TRACE(Bad);
    try {
      ParseConditions(Bad, "Conditions.tsv:9");
      // ADD_FAILURE does not leave the loop, so the remaining strings are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const TableError &E) {
      // The place handed to the parser must come back in the message, so that a table's author can
      // find the row.
      EXPECT_NE(std::string(E.what()).find("Conditions.tsv:9: "), std::string::npos) << E.what();
    }
  }
}

class BrokenTables : public ::testing::Test {
protected:
  // The process id keeps test runs that overlap out of each other's directory.
  fs::path Dir = fs::temp_directory_path() / ("FormLayoutTest." + std::to_string(::getpid()));

  void SetUp() override
  {
    fs::remove_all(Dir);
    fs::copy(SETUP_DATA_DIR, Dir);
  }
  void TearDown() override { fs::remove_all(Dir); }

  void Append(const char *File, const std::string &Line)
  {
    std::ofstream Out(Dir / File, std::ios::app);
    Out << Line << "\n";
  }
  void Replace(const char *File, const std::string &From, const std::string &To)
  {
    // Changes the first occurrence only. A missing text ends this method but not the calling test,
    // which then goes on with the tables unchanged.
    std::ifstream In(Dir / File);
    std::stringstream Text;
    Text << In.rdbuf();
    std::string S = Text.str();
    size_t At = S.find(From);
    ASSERT_NE(At, std::string::npos) << From;
    S.replace(At, From.size(), To);
    // The temporary stream is closed at the end of this statement, so the new text is on disk
    // before the tables are loaded.
    std::ofstream(Dir / File) << S;
  }
  std::string Failure()
  {
    try {
      Tables T = LoadTables(Dir);
      LoadFormsLayout(T, Dir);
    } catch (const TableError &E) {
      return E.what();
    }
    // Stands for no error; none of the expected messages occurs in it.
    return "accepted";
  }
};

TEST_F(BrokenTables, StopTheBuild)
{
  struct Case {
    const char *What;
    const char *File;
    std::string Append;           // a row to add, or
    std::string From, To;         // a text to replace
    const char *Expect;
  };
  const Case Cases[] = {
      {"condition on a byte without a question", "Conditions.tsv", "0x045\t\thidden when 0x040 = 1\t\t\t", "", "",
       "no question field at 0x045"},
      {"condition testing a byte no question stores", "Conditions.tsv", "0x062\t\thidden when 0x045 = 1\t\t\t", "", "",
       "no question stores record offset 0x45"},
      {"condition for a list the field does not show", "Conditions.tsv", "0x062\tS999\thidden when 0x040 = 1\t\t\t", "",
       "", "no free question left"},
      {"field placed nowhere", "FormQuestions.tsv", "", "0x2EE\t0x2F8\t\t25\t\t\t\n", "",
       "no placement row covers this field"},
      {"question id given twice", "QuestionIds.tsv", "0x0B37\t1\t0x062\t\t\tagain", "", "",
       "question id zero or given twice"},
      {"form before its parent", "Forms.tsv", "", "2\t\"Processor Configuration\"\t1\t",
       "2\t\"Processor Configuration\"\t768\t", "a form follows the form that links to it"},
      {"statement naming an unknown string", "Statements.tsv", "2\ttext\t\"x\"\t\t4999\t\t\t", "", "",
       "string 4999 is not in Strings.tsv"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    // Starts every case from fresh tables, or the damage of the case before would be reported
    // instead. The old copy has to go first because fs::copy fails on files that exist.
    fs::remove_all(Dir);
    fs::copy(SETUP_DATA_DIR, Dir);
    if (!C.Append.empty()) {
      Append(C.File, C.Append);
    } else {
      Replace(C.File, C.From, C.To);
    }
    std::string Message = Failure();
    EXPECT_NE(Message.find(C.Expect), std::string::npos) << Message;
  }
}

}  // namespace
