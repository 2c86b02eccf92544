/*
 * Exercises the variable store from single calls up to files that outlive it. Two helpers wrap the
 * set and the two-step read, so that the tests can work with strings. Rules that depend on a
 * series of writes are listed as tables of steps and replayed on an empty store. The later tests
 * cover the switch to runtime, the space accounting, injected and real write failures, and the
 * saved file and its damaged forms. They end with the export to a directory and the calls through
 * the runtime-services table. Tests that write files do so in a scratch folder of their own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "VariableStore.h"

namespace {

namespace fs = std::filesystem;

// These are single bits joined with OR: NV | BS | RT is 7, which the index file below shows as
// 0x00000007.
constexpr UINT32 NV = EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 RT = EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 HR = EFI_VARIABLE_HARDWARE_ERROR_RECORD;
constexpr UINT32 APPEND = EFI_VARIABLE_APPEND_WRITE;

// Two different owners for names. The helpers use VendorA unless told otherwise.
EFI_GUID VendorA = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
EFI_GUID VendorB = {0x0FEDCBA9, 0x8765, 0x4321, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};

// The size comes from the string, without a terminator. An empty string is passed as size 0 with a
// null pointer, which deletes the variable or, with APPEND, adds nothing.
EFI_STATUS Set(Dxe::VariableStore &Store, const char16_t *Name, UINT32 Attributes, const std::string &Data,
               const EFI_GUID &Guid = VendorA)
{
  return Store.SetVariable(Name, &Guid, Attributes, Data.size(), Data.empty() ? nullptr : Data.data());
}

// Reads a variable whole: the status, and on success its data and attributes.
EFI_STATUS Get(Dxe::VariableStore &Store, const char16_t *Name, std::string *Data = nullptr,
               UINT32 *Attributes = nullptr, const EFI_GUID &Guid = VendorA)
{
  // The first call offers no room and asks for the size. An existing variable answers
  // EFI_BUFFER_TOO_SMALL, since a stored one is never empty: writing size zero deletes it.
  UINTN Size = 0;
  UINT32 Attr = 0;
  EFI_STATUS Status = Store.GetVariable(Name, &Guid, &Attr, &Size, nullptr);
  // Here the variable was not found or the call was refused; Data and Attributes are left as the
  // caller set them.
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }
  std::string Buffer(Size, '\0');
  Status = Store.GetVariable(Name, &Guid, &Attr, &Size, Buffer.data());
  if (Data != nullptr) {
    *Data = Buffer;
  }
  if (Attributes != nullptr) {
    *Attributes = Attr;
  }
  return Status;
}

// A scratch folder removed at the end of the test.
class ScratchDir {
 public:
  // The process id and the test's name keep parallel runs and different tests apart. The name
  // comes from the running test, so an object may only be created inside a test body.
  ScratchDir()
      : Path_(fs::temp_directory_path() /
              ("fw-vars-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name()))
  {
    // Clears what an earlier process with the same id may have left.
    fs::remove_all(Path_);
    fs::create_directories(Path_);
  }
  // Also runs when a failed ASSERT leaves the test early.
  ~ScratchDir() { fs::remove_all(Path_); }
  // Only builds the path; nothing is created on disk.
  std::string operator/(const std::string &Name) const { return (Path_ / Name).string(); }

 private:
  fs::path Path_;
};

std::string ReadFile(const std::string &Path)
{
  // Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty string.
  std::ifstream In(Path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

// One call in a table and its expected outcome. Data ends at its first zero byte, so these steps
// cannot hold binary data.
struct Step {
  enum Kind { SetVar, GetVar } Op;
  UINT32 Attributes;  // Set: attributes given; Get: attributes expected
  const char *Data;   // Set: data written; Get: data expected
  // The status expected from the call, for both kinds.
  EFI_STATUS Status;
};

// Steps that run in order on one store, each building on what the earlier ones left.
struct Sequence {
  const char *Name;
  std::vector<Step> Steps;
};

TEST(VariableStoreTest, SetAndGetSequences)
{
  using S = Step;
  // Where attributes must match the stored ones, zero is the exception: in the row on other
  // attributes, an empty write with BS is refused, but one with attributes 0 deletes the variable.
  const std::vector<Sequence> Sequences = {
      {"create then read", {{S::SetVar, NV | BS, "abc", EFI_SUCCESS}, {S::GetVar, NV | BS, "abc", EFI_SUCCESS}}},
      {"overwrite replaces the data",
       {{S::SetVar, BS, "abcdef", EFI_SUCCESS}, {S::SetVar, BS, "de", EFI_SUCCESS}, {S::GetVar, BS, "de", EFI_SUCCESS}}},
      {"size zero deletes",
       {{S::SetVar, BS | RT, "abc", EFI_SUCCESS},
        {S::SetVar, BS | RT, "", EFI_SUCCESS},
        {S::GetVar, 0, "", EFI_NOT_FOUND},
        {S::SetVar, BS | RT, "", EFI_NOT_FOUND}}},
      {"attributes zero delete, whatever the data",
       {{S::SetVar, NV | BS, "abc", EFI_SUCCESS}, {S::SetVar, 0, "xyz", EFI_SUCCESS}, {S::GetVar, 0, "", EFI_NOT_FOUND}}},
      {"no access attributes delete",
       {{S::SetVar, NV | BS, "abc", EFI_SUCCESS}, {S::SetVar, NV, "xyz", EFI_SUCCESS}, {S::GetVar, 0, "", EFI_NOT_FOUND}}},
      {"deleting what does not exist", {{S::SetVar, 0, "", EFI_NOT_FOUND}, {S::SetVar, NV | BS, "", EFI_NOT_FOUND}}},
      {"append adds to the end and is not stored as an attribute",
       {{S::SetVar, NV | BS, "ab", EFI_SUCCESS},
        {S::SetVar, NV | BS | APPEND, "cd", EFI_SUCCESS},
        {S::SetVar, NV | BS | APPEND, "", EFI_SUCCESS},
        {S::GetVar, NV | BS, "abcd", EFI_SUCCESS}}},
      {"append creates a missing variable",
       {{S::SetVar, BS | APPEND, "x", EFI_SUCCESS}, {S::GetVar, BS, "x", EFI_SUCCESS}}},
      {"appending nothing to a missing variable creates nothing",
       {{S::SetVar, BS | APPEND, "", EFI_SUCCESS}, {S::GetVar, 0, "", EFI_NOT_FOUND}}},
      {"runtime access needs boot-service access",
       {{S::SetVar, RT, "x", EFI_INVALID_PARAMETER},
        {S::SetVar, NV | RT, "x", EFI_INVALID_PARAMETER},
        {S::GetVar, 0, "", EFI_NOT_FOUND}}},
      {"rewriting with other attributes is refused and keeps the data",
       {{S::SetVar, NV | BS, "a", EFI_SUCCESS},
        {S::SetVar, BS, "b", EFI_INVALID_PARAMETER},
        {S::SetVar, NV | BS | RT, "b", EFI_INVALID_PARAMETER},
        {S::SetVar, BS | APPEND, "b", EFI_INVALID_PARAMETER},
        {S::SetVar, BS, "", EFI_INVALID_PARAMETER},
        {S::GetVar, NV | BS, "a", EFI_SUCCESS},
        {S::SetVar, 0, "", EFI_SUCCESS}}},
      {"authenticated writes are not supported",
       {{S::SetVar, NV | BS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "x", EFI_UNSUPPORTED},
        {S::SetVar, NV | BS | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, "x", EFI_UNSUPPORTED}}},
      {"unknown attribute bits", {{S::SetVar, BS | 0x100, "x", EFI_INVALID_PARAMETER}}},
      {"hardware error records are non-volatile with runtime access",
       {{S::SetVar, HR | NV | BS, "x", EFI_INVALID_PARAMETER},
        {S::SetVar, HR | BS | RT, "x", EFI_INVALID_PARAMETER},
        {S::SetVar, HR | NV | BS | RT, "x", EFI_SUCCESS},
        {S::GetVar, HR | NV | BS | RT, "x", EFI_SUCCESS}}},
  };
  for (const Sequence &Seq : Sequences) {
    SCOPED_TRACE(Seq.Name);
    // A new store for each sequence, because all of them use the same variable name.
    Dxe::VariableStore Store;
    int Number = 0;
    for (const Step &St : Seq.Steps) {
      SCOPED_TRACE("step " + std::to_string(++Number));
      if (St.Op == Step::SetVar) {
        EXPECT_EQ(Set(Store, u"Var", St.Attributes, St.Data), St.Status);
      } else {
        std::string Data;
        UINT32 Attributes = 0;
        // A mismatch ends the test here, since the later steps depend on this state.
        ASSERT_EQ(Get(Store, u"Var", &Data, &Attributes), St.Status);
        // After an expected failure there is nothing to compare, so such steps carry 0 and an
        // empty string as fillers.
        if (St.Status == EFI_SUCCESS) {
          EXPECT_EQ(Data, St.Data);
          EXPECT_EQ(Attributes, St.Attributes);
        }
      }
    }
  }
}

TEST(VariableStoreTest, GetVariableSizesAndParameters)
{
  Dxe::VariableStore Store;
  ASSERT_EQ(Set(Store, u"Size", NV | BS | RT, "0123456789"), EFI_SUCCESS);
  // Too small for the 10 bytes stored.
  UINTN Size = 4;
  UINT32 Attributes = 0;
  char Buffer[16] = {};
  EXPECT_EQ(Store.GetVariable(u"Size", &VendorA, &Attributes, &Size, Buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 10u);
  EXPECT_EQ(Attributes, NV | BS | RT) << "attributes come back with the needed size";
  EXPECT_EQ(Buffer[0], 0) << "nothing is copied into a short buffer";
  // Size is both input and output. The refused call left 10 in it, so the real buffer size has to
  // be set again.
  Size = sizeof(Buffer);
  EXPECT_EQ(Store.GetVariable(u"Size", &VendorA, nullptr, &Size, Buffer), EFI_SUCCESS) << "attributes optional";
  EXPECT_EQ(Size, 10u);
  EXPECT_EQ(std::string(Buffer, Size), "0123456789");

  Size = sizeof(Buffer);
  // A null buffer is accepted only while the size is too small, which is how Get asks for the
  // size. With enough room claimed it is an error.
  EXPECT_EQ(Store.GetVariable(u"Size", &VendorA, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.GetVariable(nullptr, &VendorA, nullptr, &Size, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.GetVariable(u"Size", nullptr, nullptr, &Size, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.GetVariable(u"Size", &VendorA, nullptr, nullptr, Buffer), EFI_INVALID_PARAMETER);
  // Reading an empty name finds nothing, while writing one, below, is an invalid parameter.
  EXPECT_EQ(Store.GetVariable(u"", &VendorA, nullptr, &Size, Buffer), EFI_NOT_FOUND);
  EXPECT_EQ(Store.GetVariable(u"Size", &VendorB, nullptr, &Size, Buffer), EFI_NOT_FOUND) << "GUID is part of the key";
  EXPECT_EQ(Store.GetVariable(u"size", &VendorA, nullptr, &Size, Buffer), EFI_NOT_FOUND) << "names are exact";

  EXPECT_EQ(Store.SetVariable(nullptr, &VendorA, BS, 1, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.SetVariable(u"", &VendorA, BS, 1, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.SetVariable(u"X", nullptr, BS, 1, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.SetVariable(u"X", &VendorA, BS, 1, nullptr), EFI_INVALID_PARAMETER);

  // The same name under another GUID is another variable.
  ASSERT_EQ(Set(Store, u"Size", BS, "other", VendorB), EFI_SUCCESS);
  std::string Data;
  // VendorA's value is read back to show that the write under VendorB did not touch it.
  EXPECT_EQ(Get(Store, u"Size", &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, "0123456789");
}

TEST(VariableStoreTest, GetNextVariableNameWalksEveryVariable)
{
  Dxe::VariableStore Store;
  ASSERT_EQ(Set(Store, u"First", NV | BS | RT, "1"), EFI_SUCCESS);
  ASSERT_EQ(Set(Store, u"Second", BS, "2", VendorB), EFI_SUCCESS);
  ASSERT_EQ(Set(Store, u"ThirdWithALongerName", BS | RT, "3"), EFI_SUCCESS);

  // Lists the names as a caller would: the name and GUID that one call returns are the input to
  // the next, until EFI_NOT_FOUND ends the walk.
  auto Walk = [&Store]() {
    std::vector<std::pair<std::u16string, bool>> Seen;  // name, is VendorB
    CHAR16 Name[64] = {0};
    EFI_GUID Guid = {};
    for (;;) {
      // The call replaces Size with the length of the name it returned, so the full buffer size is
      // given again on each pass.
      UINTN Size = sizeof(Name);
      EFI_STATUS Status = Store.GetNextVariableName(&Size, Name, &Guid);
      if (Status == EFI_NOT_FOUND) {
        return Seen;
      }
      EXPECT_EQ(Status, EFI_SUCCESS);
      // EXPECT does not stop the test, and without this return a lasting error would loop forever.
      if (Status != EFI_SUCCESS) {
        return Seen;
      }
      // The size is in bytes and counts the terminator: "First" takes (5 + 1) * 2 = 12.
      EXPECT_EQ(Size, (std::u16string(Name).size() + 1) * 2);
      Seen.emplace_back(Name, Guid == VendorB);
    }
  };
  using Entry = std::pair<std::u16string, bool>;
  EXPECT_EQ(Walk(), (std::vector<Entry>{{u"First", false}, {u"Second", true}, {u"ThirdWithALongerName", false}}));

  // A short buffer learns the size it needs and keeps the current name.
  CHAR16 Name[8] = u"First";
  EFI_GUID Guid = VendorA;
  // 16 bytes hold "Second", which needs 14, but not the third name, which needs 42.
  UINTN Size = sizeof(Name);
  ASSERT_EQ(Store.GetNextVariableName(&Size, Name, &Guid), EFI_SUCCESS);
  Size = sizeof(Name);
  EXPECT_EQ(Store.GetNextVariableName(&Size, Name, &Guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof(u"ThirdWithALongerName"));
  // As the name is unchanged, a caller can repeat the call with a larger buffer and carry on from
  // the same place.
  EXPECT_EQ(std::u16string(Name), u"Second");

  // The current name and GUID must be those of an existing variable.
  Guid = VendorA;
  Size = sizeof(Name);
  // Name still holds "Second", which exists only under VendorB.
  EXPECT_EQ(Store.GetNextVariableName(&Size, Name, &Guid), EFI_INVALID_PARAMETER) << "right name, wrong GUID";
  CHAR16 Unknown[8] = u"Nobody";
  Size = sizeof(Unknown);
  EXPECT_EQ(Store.GetNextVariableName(&Size, Unknown, &Guid), EFI_INVALID_PARAMETER);
  // No terminator within the size given.
  CHAR16 Unterminated[5] = {u'F', u'i', u'r', u's', u't'};
  Size = sizeof(Unterminated);
  // Guid is VendorA, under which "First" does exist, so the refusal comes from the missing
  // terminator alone.
  EXPECT_EQ(Store.GetNextVariableName(&Size, Unterminated, &Guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.GetNextVariableName(nullptr, Name, &Guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.GetNextVariableName(&Size, nullptr, &Guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.GetNextVariableName(&Size, Name, nullptr), EFI_INVALID_PARAMETER);

  // After ExitBootServices the walk skips boot-services-only variables.
  Store.SetAtRuntime(true);
  EXPECT_EQ(Walk(), (std::vector<Entry>{{u"First", false}, {u"ThirdWithALongerName", false}}));
}

TEST(VariableStoreTest, RuntimeRules)
{
  Dxe::VariableStore Store;
  ASSERT_EQ(Set(Store, u"BootOnly", NV | BS, "b"), EFI_SUCCESS);
  ASSERT_EQ(Set(Store, u"VolatileRt", BS | RT, "v"), EFI_SUCCESS);
  ASSERT_EQ(Set(Store, u"Persistent", NV | BS | RT, "p"), EFI_SUCCESS);
  // The three variables are created before this switch, because two of them could not be created
  // after it.
  Store.SetAtRuntime(true);

  // The variable is hidden, not gone: reads do not find it, and writes and deletes are refused.
  EXPECT_EQ(Get(Store, u"BootOnly"), EFI_NOT_FOUND);
  EXPECT_EQ(Set(Store, u"BootOnly", NV | BS, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(Store, u"BootOnly", 0, ""), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Get(Store, u"VolatileRt"), EFI_SUCCESS);
  // A volatile variable with runtime access can still be read but is read-only from here on, and
  // deleting counts as writing.
  EXPECT_EQ(Set(Store, u"VolatileRt", BS | RT, "x"), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(Store, u"VolatileRt", 0, ""), EFI_WRITE_PROTECTED);
  // There is no existing variable to protect here, so the status is an invalid parameter and not
  // write protection.
  EXPECT_EQ(Set(Store, u"NewVolatile", BS | RT, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(Store, u"NewBootOnly", NV | BS, "x"), EFI_INVALID_PARAMETER);
  // At runtime only variables that are non-volatile and have runtime access can be changed or
  // created.
  EXPECT_EQ(Set(Store, u"Persistent", NV | BS | RT, "q"), EFI_SUCCESS);
  EXPECT_EQ(Set(Store, u"NewPersistent", NV | BS | RT, "n"), EFI_SUCCESS);
  UINT64 Max = 0, Remaining = 0, MaxVar = 0;
  // A query at runtime has to name runtime access too.
  EXPECT_EQ(Store.QueryVariableInfo(NV | BS, &Max, &Remaining, &MaxVar), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.QueryVariableInfo(NV | BS | RT, &Max, &Remaining, &MaxVar), EFI_SUCCESS);

  // A new boot sees everything again.
  Store.SetAtRuntime(false);
  std::string Data;
  EXPECT_EQ(Get(Store, u"BootOnly", &Data), EFI_SUCCESS);
  // The old value also proves that the refused write and delete above changed nothing.
  EXPECT_EQ(Data, "b");
}

TEST(VariableStoreTest, CapacityAndQueryVariableInfo)
{
  constexpr uint64_t StoreSize = 1024;
  constexpr uint64_t MaxVariable = 400;
  // Small limits that the test can fill exactly. A record counts its header, its name with
  // terminator and its data.
  Dxe::VariableStore Store(StoreSize, MaxVariable);
  UINT64 Max = 0, Remaining = 0, MaxVar = 0;
  ASSERT_EQ(Store.QueryVariableInfo(NV | BS, &Max, &Remaining, &MaxVar), EFI_SUCCESS);
  EXPECT_EQ(Max, StoreSize);
  EXPECT_EQ(Remaining, StoreSize);
  // The reported maximum leaves out the record header but still has to hold the name.
  EXPECT_EQ(MaxVar, MaxVariable - Dxe::VariableStore::RecordHeaderSize);

  // Name "V0" with terminator is 6 bytes: the largest data is MaxVar - 6.
  std::string Largest(MaxVar - 6, 'x');
  // One byte more makes the record 401 bytes, past the limit of 400.
  EXPECT_EQ(Set(Store, u"V0", NV | BS, Largest + "y"), EFI_INVALID_PARAMETER) << "larger than one variable may be";
  ASSERT_EQ(Set(Store, u"V0", NV | BS, Largest), EFI_SUCCESS);
  ASSERT_EQ(Store.QueryVariableInfo(NV | BS, &Max, &Remaining, &MaxVar), EFI_SUCCESS);
  // The record takes exactly 400 bytes, which leaves 624.
  EXPECT_EQ(Remaining, StoreSize - MaxVariable);
  ASSERT_EQ(Set(Store, u"V1", NV | BS, Largest), EFI_SUCCESS);
  // After V1 only 224 bytes are free, so a third record of 400 does not fit. The record itself is
  // allowed, hence a different status from the oversized one.
  EXPECT_EQ(Set(Store, u"V2", NV | BS, Largest), EFI_OUT_OF_RESOURCES);
  // An append is judged by the size of the result, here 401 bytes, and not by the one byte added.
  EXPECT_EQ(Set(Store, u"V0", NV | BS | APPEND, "z"), EFI_INVALID_PARAMETER) << "append past the maximum";
  // What is left fits; a full store still lets a variable be rewritten at
  // the same size, and a delete makes room.
  std::string Rest(StoreSize - 2 * MaxVariable - Dxe::VariableStore::RecordHeaderSize - 6, 'r');
  ASSERT_EQ(Set(Store, u"V2", NV | BS, Rest), EFI_SUCCESS);
  EXPECT_EQ(Set(Store, u"V3", NV | BS, "a"), EFI_OUT_OF_RESOURCES);
  // The old record's space counts as free during a rewrite; otherwise this would fail in a full
  // store.
  EXPECT_EQ(Set(Store, u"V1", NV | BS, std::string(Largest.size(), 'w')), EFI_SUCCESS);
  ASSERT_EQ(Store.QueryVariableInfo(NV | BS | RT, &Max, &Remaining, &MaxVar), EFI_SUCCESS);
  EXPECT_EQ(Remaining, 0u);
  // The volatile store is separate.
  EXPECT_EQ(Set(Store, u"Vol", BS, "a"), EFI_SUCCESS);
  ASSERT_EQ(Store.QueryVariableInfo(BS, &Max, &Remaining, &MaxVar), EFI_SUCCESS);
  // "Vol" with its terminator is 8 bytes, and the data is 1 byte.
  EXPECT_EQ(Remaining, StoreSize - Dxe::VariableStore::RecordHeaderSize - 8 - 1);
  // Deleting V1 frees 400 bytes, so the write of V3 that failed above now succeeds.
  EXPECT_EQ(Set(Store, u"V1", 0, ""), EFI_SUCCESS);
  EXPECT_EQ(Set(Store, u"V3", NV | BS, "a"), EFI_SUCCESS);

  // A query needs boot-service access among its attributes; neither 0 nor RT alone has it.
  EXPECT_EQ(Store.QueryVariableInfo(0, &Max, &Remaining, &MaxVar), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.QueryVariableInfo(RT, &Max, &Remaining, &MaxVar), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.QueryVariableInfo(BS, nullptr, &Remaining, &MaxVar), EFI_INVALID_PARAMETER);
}

TEST(VariableStoreTest, InjectedWriteFailuresChangeNothing)
{
  ScratchDir Dir;
  Dxe::VariableStore Store;
  Store.PersistTo(Dir / "nvram");
  ASSERT_EQ(Set(Store, u"Kept", NV | BS, "old"), EFI_SUCCESS);
  // Taken after a good save, to compare with the file after the failed write.
  std::string FileBefore = ReadFile(Dir / "nvram");

  // The count starts with the next write and includes volatile ones: "Other" is the first and
  // "Kept" the second, which fails with the given status.
  Store.FailWrite(2, EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(Store, u"Other", BS, "1"), EFI_SUCCESS);
  EXPECT_EQ(Set(Store, u"Kept", NV | BS, "new"), EFI_WRITE_PROTECTED);
  std::string Data;
  EXPECT_EQ(Get(Store, u"Kept", &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, "old");
  // The failed write must change neither the value in memory nor the saved file.
  EXPECT_EQ(ReadFile(Dir / "nvram"), FileBefore);
  EXPECT_EQ(Set(Store, u"Kept", NV | BS, "new"), EFI_SUCCESS) << "only the chosen write fails";

  // Without a status the failure is EFI_DEVICE_ERROR. The next write is a delete, which counts
  // like any other.
  Store.FailWrite(1);
  EXPECT_EQ(Set(Store, u"Kept", 0, ""), EFI_DEVICE_ERROR);
  EXPECT_EQ(Get(Store, u"Kept"), EFI_SUCCESS) << "a failed delete keeps the variable";
  // Failed writes are counted too: the first "Kept", "Other", the failed and the repeated "Kept",
  // and the failed delete. Reads are not.
  EXPECT_EQ(Store.WriteCount(), 5u);
}

TEST(VariableStoreTest, AFailedSaveKeepsTheStoreAsItWas)
{
  ScratchDir Dir;
  Dxe::VariableStore Store;
  // The parent folder does not exist, so the file cannot be created and the first save fails.
  Store.PersistTo(Dir / "missing-folder/nvram");
  EXPECT_EQ(Set(Store, u"Lost", NV | BS, "x"), EFI_DEVICE_ERROR);
  // The new variable is taken back when its save fails, so memory never holds a non-volatile value
  // that the file lacks.
  EXPECT_EQ(Get(Store, u"Lost"), EFI_NOT_FOUND);
  EXPECT_EQ(Set(Store, u"Volatile", BS, "x"), EFI_SUCCESS) << "volatile writes need no save";
}

TEST(VariableStoreTest, NonVolatileVariablesSurviveTheNextBoot)
{
  ScratchDir Dir;
  std::string Path = Dir / "nvram";
  {
    Dxe::VariableStore FirstBoot;
    // Load also makes Path the file for later saves: PersistTo is not called here, yet the second
    // store finds the changes.
    ASSERT_TRUE(FirstBoot.Load(Path)) << "a missing file is an empty store";
    // The length is given because the data holds a zero byte, at which a plain literal would end.
    ASSERT_EQ(Set(FirstBoot, u"Setup", NV | BS | RT, std::string("\x01\x00\x02", 3)), EFI_SUCCESS);
    ASSERT_EQ(Set(FirstBoot, u"Gone", NV | BS, "x"), EFI_SUCCESS);
    ASSERT_EQ(Set(FirstBoot, u"Volatile", BS, "v"), EFI_SUCCESS);
    ASSERT_EQ(Set(FirstBoot, u"Setup", NV | BS | RT | APPEND, "\x03"), EFI_SUCCESS);
    ASSERT_EQ(Set(FirstBoot, u"Gone", 0, ""), EFI_SUCCESS);
    // Saved after each change: no explicit Save, no orderly shutdown.
  }
  Dxe::VariableStore SecondBoot;
  std::string Error;
  ASSERT_TRUE(SecondBoot.Load(Path, &Error)) << Error;
  std::string Data;
  UINT32 Attributes = 0;
  ASSERT_EQ(Get(SecondBoot, u"Setup", &Data, &Attributes), EFI_SUCCESS);
  // The appended byte was saved as part of the value, after the embedded zero.
  EXPECT_EQ(Data, std::string("\x01\x00\x02\x03", 4));
  EXPECT_EQ(Attributes, NV | BS | RT);
  EXPECT_EQ(Get(SecondBoot, u"Gone"), EFI_NOT_FOUND);
  EXPECT_EQ(Get(SecondBoot, u"Volatile"), EFI_NOT_FOUND) << "volatile variables end with the boot";
  // Only "Setup" is left: "Gone" was deleted and "Volatile" was never saved.
  EXPECT_EQ(SecondBoot.Variables().size(), 1u);

  // Without a path nothing is written.
  Dxe::VariableStore Unsaved;
  ASSERT_EQ(Set(Unsaved, u"Local", NV | BS, "l"), EFI_SUCCESS);
  // An explicit save works without a path set beforehand.
  ASSERT_TRUE(Unsaved.Save(Dir / "explicit"));
  Dxe::VariableStore Reader;
  ASSERT_TRUE(Reader.Load(Dir / "explicit"));
  EXPECT_EQ(Get(Reader, u"Local"), EFI_SUCCESS);
}

TEST(VariableStoreTest, DamagedStoreFileIsRefused)
{
  ScratchDir Dir;
  {
    Dxe::VariableStore Store;
    Store.PersistTo(Dir / "good");
    ASSERT_EQ(Set(Store, u"Name", NV | BS, "data"), EFI_SUCCESS);
  }
  std::string Good = ReadFile(Dir / "good");
  // The edit below writes to offset 35, so the file must reach that far.
  ASSERT_GT(Good.size(), 40u);
  std::string HugeName = Good;
  // The name length is a little-endian 32-bit field at offset 32, and offset 35 is its highest
  // byte. A loader that trusted it would read far past the end of the file.
  HugeName[12 + 16 + 4 + 3] = '\x7F';  // name length 0x7F000004
  std::string Trailing = Good + "x";
  const std::pair<const char *, std::string> Cases[] = {
      {"empty", ""},
      {"wrong magic", "XXXXXXXX" + Good.substr(8)},
      {"truncated record", Good.substr(0, Good.size() - 1)},
      {"impossible name length", HugeName},
      {"trailing bytes", Trailing},
  };
  for (const auto &[Name, Bytes] : Cases) {
    SCOPED_TRACE(Name);
    // The temporary stream closes at the end of the statement, so the bytes are on disk before
    // Load reads them.
    std::ofstream(Dir / "bad", std::ios::binary | std::ios::trunc) << Bytes;
    Dxe::VariableStore Store;
    std::string Error;
    EXPECT_FALSE(Store.Load(Dir / "bad", &Error));
    EXPECT_FALSE(Error.empty());
    // Nothing may be kept from a refused file, not even the complete record that stands before the
    // trailing byte.
    EXPECT_TRUE(Store.Variables().empty());
  }
}

TEST(VariableStoreTest, VariableDirectoryHoldsOneFilePerVariableAndAnIndex)
{
  ScratchDir Dir;
  Dxe::VariableStore Store;
  ASSERT_EQ(Set(Store, u"Timeout", NV | BS | RT, std::string("\x05\x00", 2), gEfiGlobalVariableGuid), EFI_SUCCESS);
  // A slash would split the file name into folders, so it is written as %2F, its ASCII code in
  // hexadecimal.
  ASSERT_EQ(Set(Store, u"A/B", BS, "slash"), EFI_SUCCESS);
  std::string Out = Dir / "variables";
  ASSERT_TRUE(Store.WriteVariableDirectory(Out));

  EXPECT_EQ(ReadFile(Out + "/8BE4DF61-93CA-11D2-AA0D-00E098032B8C-Timeout"), std::string("\x05\x00", 2));
  EXPECT_EQ(ReadFile(Out + "/12345678-9ABC-DEF0-0123-456789ABCDEF-A%2FB"), "slash");
  // The index uses the same escaped name as the file and gives the size in bytes of the data
  // alone.
  EXPECT_EQ(ReadFile(Out + "/index.txt"),
            "# GUID\tName\tAttributes\tSize\n"
            "12345678-9ABC-DEF0-0123-456789ABCDEF\tA%2FB\t0x00000002\t5\n"
            "8BE4DF61-93CA-11D2-AA0D-00E098032B8C\tTimeout\t0x00000007\t2\n");

  // The next boot's directory drops a deleted variable's file.
  ASSERT_EQ(Set(Store, u"A/B", 0, ""), EFI_SUCCESS);
  // A file that the store does not know, placed between two exports to the same directory.
  std::ofstream(Out + "/notes") << "kept";
  ASSERT_TRUE(Store.WriteVariableDirectory(Out));
  EXPECT_FALSE(fs::exists(Out + "/12345678-9ABC-DEF0-0123-456789ABCDEF-A%2FB"));
  EXPECT_TRUE(fs::exists(Out + "/notes")) << "files it did not write stay";
  // The file for "Timeout", the index and the notes.
  EXPECT_EQ(std::distance(fs::directory_iterator(Out), fs::directory_iterator()), 3);
}

TEST(VariableStoreTest, RuntimeServicesSlotsReachTheActiveStore)
{
  // Declared outside the block, so the table and its function pointers outlive the store.
  EFI_RUNTIME_SERVICES Rt{};
  {
    Dxe::VariableStore Store;
    Store.Install(Rt);
    CHAR16 Name[] = u"Slot";
    char Data[] = "d";
    ASSERT_EQ(Rt.SetVariable(Name, &VendorA, BS, 1, Data), EFI_SUCCESS);
    UINTN Size = 0;
    // Enough to show that the slot reached the store: the variable exists and needs 1 byte.
    EXPECT_EQ(Rt.GetVariable(Name, &VendorA, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(Size, 1u);
    CHAR16 Walk[8] = {0};
    EFI_GUID Guid{};
    Size = sizeof(Walk);
    EXPECT_EQ(Rt.GetNextVariableName(&Size, Walk, &Guid), EFI_SUCCESS);
    UINT64 A = 0, B = 0, C = 0;
    EXPECT_EQ(Rt.QueryVariableInfo(BS, &A, &B, &C), EFI_SUCCESS);
  }
  UINTN Size = 0;
  CHAR16 Name[] = u"Slot";
  // The slot can still be called after the store is destroyed and reports that no store is active,
  // instead of using the dead one.
  EXPECT_EQ(Rt.GetVariable(Name, &VendorA, nullptr, &Size, nullptr), EFI_NOT_READY);
}

}  // namespace
