/*
 * Tests the database mostly through its protocol slots, as a driver would call them, and then
 * checks the effect through the host functions such as Sets(), Misuses() and Value(). The fixture
 * declares tokens 1 to 6, one per width, and takes the protocol from a fresh database for each
 * test, so logs start empty and changed values do not carry over. The last test does without the
 * fixture and controls the lifetimes of its databases itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "PcdDatabase.h"

namespace {

using Dxe::PcdWidth;

// One token of each width, as a board declares them.
class PcdDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    Db.Declare(1, PcdWidth::Uint8, 0x12);
    Db.Declare(2, PcdWidth::Uint16, 0x1234);
    Db.Declare(3, PcdWidth::Uint32, 0x12345678);
    Db.Declare(4, PcdWidth::Uint64, 0x123456789ABCDEF0ULL);
    Db.Declare(5, PcdWidth::Bool, 1);
    // Four bytes count the terminator of "abc", and the maximum of 8 leaves room for the longer
    // values set later.
    Db.DeclarePointer(6, 8, "abc", 4);
    Pcd = Db.Protocol();
  }

  Dxe::PcdDatabase Db;
  PCD_PROTOCOL *Pcd = nullptr;
};

TEST_F(PcdDatabaseTest, EveryWidthReadsAndWritesThroughTheProtocol)
{
  EXPECT_EQ(Pcd->Get8(1), 0x12);
  EXPECT_EQ(Pcd->Get16(2), 0x1234);
  EXPECT_EQ(Pcd->Get32(3), 0x12345678u);
  EXPECT_EQ(Pcd->Get64(4), 0x123456789ABCDEF0ULL);
  EXPECT_EQ(Pcd->GetBool(5), TRUE);
  EXPECT_STREQ(static_cast<const char *>(Pcd->GetPtr(6)), "abc");
  // Indexed by token number minus one. The pointer token reports the 4 bytes in use, not its
  // maximum of 8.
  const UINTN Sizes[] = {1, 2, 4, 8, 1, 4};
  for (UINTN Token = 1; Token <= 6; Token++) {
    EXPECT_EQ(Pcd->GetSize(Token), Sizes[Token - 1]) << Token;
  }

  EXPECT_EQ(Pcd->Set8(1, 0xFE), EFI_SUCCESS);
  EXPECT_EQ(Pcd->Set16(2, 0xFEDC), EFI_SUCCESS);
  EXPECT_EQ(Pcd->Set32(3, 0xFEDCBA98), EFI_SUCCESS);
  EXPECT_EQ(Pcd->Set64(4, 0xFEDCBA9876543210ULL), EFI_SUCCESS);
  EXPECT_EQ(Pcd->SetBool(5, FALSE), EFI_SUCCESS);
  // Kept to show that a set rewrites the same storage: a driver holding this address sees the new
  // value.
  void *Before = Pcd->GetPtr(6);
  // Five letters and the terminator, so GetSize must go from 4 to 6.
  UINTN Size = 6;
  EXPECT_EQ(Pcd->SetPtr(6, &Size, const_cast<char *>("hello")), EFI_SUCCESS);
  EXPECT_EQ(Pcd->Get8(1), 0xFE);
  EXPECT_EQ(Pcd->Get16(2), 0xFEDC);
  EXPECT_EQ(Pcd->Get32(3), 0xFEDCBA98u);
  EXPECT_EQ(Pcd->Get64(4), 0xFEDCBA9876543210ULL);
  EXPECT_EQ(Pcd->GetBool(5), FALSE);
  EXPECT_EQ(Pcd->GetPtr(6), Before) << "the buffer stays where it was";
  EXPECT_STREQ(static_cast<const char *>(Pcd->GetPtr(6)), "hello");
  EXPECT_EQ(Pcd->GetSize(6), 6u);
  EXPECT_TRUE(Db.Misuses().empty());

  // Each set is recorded in order with its value.
  const std::vector<std::pair<UINTN, uint64_t>> Expected = {
      {1, 0xFE}, {2, 0xFEDC}, {3, 0xFEDCBA98}, {4, 0xFEDCBA9876543210ULL}, {5, 0}, {6, 0}};
  // An assertion rather than an expectation, because the loop below indexes Sets() and must not
  // run past its end.
  ASSERT_EQ(Db.Sets().size(), Expected.size());
  for (size_t Index = 0; Index < Expected.size(); Index++) {
    EXPECT_EQ(Db.Sets()[Index].Token, Expected[Index].first);
    EXPECT_EQ(Db.Sets()[Index].Value, Expected[Index].second);
    EXPECT_EQ(Db.Sets()[Index].Status, EFI_SUCCESS);
  }
  // Pointer sets carry their data in Bytes and leave Value at 0, which is why the last pair above
  // expects 0.
  EXPECT_EQ(Db.Sets()[5].Bytes, (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', 0}));
  EXPECT_EQ(Db.Value(4), 0xFEDCBA9876543210ULL);
  EXPECT_EQ(Db.Bytes(6).size(), 6u);
}

TEST_F(PcdDatabaseTest, WrongWidthAndUndeclaredTokensAreRefused)
{
  // Each case is a captureless lambda, which converts to a plain function pointer, paired with the
  // status it must return. A width mismatch gives EFI_INVALID_PARAMETER and a missing token
  // EFI_NOT_FOUND.
  const struct {
    const char *Name;
    EFI_STATUS (*Call)(PCD_PROTOCOL *);
    EFI_STATUS Status;
  } Cases[] = {
      {"Set8 of a 16-bit token", [](PCD_PROTOCOL *P) { return P->Set8(2, 1); }, EFI_INVALID_PARAMETER},
      {"Set16 of an 8-bit token", [](PCD_PROTOCOL *P) { return P->Set16(1, 1); }, EFI_INVALID_PARAMETER},
      {"Set32 of a 64-bit token", [](PCD_PROTOCOL *P) { return P->Set32(4, 1); }, EFI_INVALID_PARAMETER},
      {"Set64 of a 32-bit token", [](PCD_PROTOCOL *P) { return P->Set64(3, 1); }, EFI_INVALID_PARAMETER},
      {"SetBool of an 8-bit token", [](PCD_PROTOCOL *P) { return P->SetBool(1, TRUE); }, EFI_INVALID_PARAMETER},
      {"Set8 of a boolean token", [](PCD_PROTOCOL *P) { return P->Set8(5, 1); }, EFI_INVALID_PARAMETER},
      {"SetPtr of a scalar token",
       [](PCD_PROTOCOL *P) {
         UINTN Size = 1;
         UINT8 Byte = 1;
         return P->SetPtr(1, &Size, &Byte);
       },
       EFI_INVALID_PARAMETER},
      {"Set8 of an undeclared token", [](PCD_PROTOCOL *P) { return P->Set8(99, 1); }, EFI_NOT_FOUND},
      {"SetBool of token 0", [](PCD_PROTOCOL *P) { return P->SetBool(0, TRUE); }, EFI_NOT_FOUND},
      {"SetPtr of an undeclared token",
       [](PCD_PROTOCOL *P) {
         UINTN Size = 1;
         UINT8 Byte = 1;
         return P->SetPtr(99, &Size, &Byte);
       },
       EFI_NOT_FOUND},
      {"SetPtr without a size", [](PCD_PROTOCOL *P) { return P->SetPtr(6, nullptr, nullptr); },
       EFI_INVALID_PARAMETER},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(Case.Call(Pcd), Case.Status);
  }
  // Nothing changed, and every attempt is on the record.
  EXPECT_EQ(Pcd->Get8(1), 0x12);
  EXPECT_EQ(Pcd->Get16(2), 0x1234);
  EXPECT_EQ(Pcd->GetBool(5), TRUE);
  // The Get calls just above add nothing here, so the count matches the cases one to one.
  ASSERT_EQ(Db.Sets().size(), std::size(Cases));
  for (size_t Index = 0; Index < std::size(Cases); Index++) {
    EXPECT_EQ(Db.Sets()[Index].Status, Cases[Index].Status) << Cases[Index].Name;
  }

  // Gets cannot fail: they return nothing and the misuse is logged.
  EXPECT_EQ(Pcd->Get32(1), 0u);
  EXPECT_EQ(Pcd->Get8(99), 0);
  EXPECT_EQ(Pcd->GetPtr(99), nullptr);
  EXPECT_EQ(Pcd->GetSize(99), 0u);
  // Four failing reads but three entries: Get32, Get8 and GetPtr are logged, while GetSize of an
  // undeclared token just returns 0.
  EXPECT_EQ(Db.Misuses().size(), 3u);
}

TEST_F(PcdDatabaseTest, PointerTokensKeepToTheirMaximum)
{
  // One byte over the maximum of 8: seen as 9 > 8, so nothing is stored and Size is rewritten to
  // 8.
  UINTN Size = 9;
  char Long[9] = "12345678";
  EXPECT_EQ(Pcd->SetPtr(6, &Size, Long), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Size, 8u) << "the caller learns the maximum";
  EXPECT_STREQ(static_cast<const char *>(Pcd->GetPtr(6)), "abc");
  Size = 8;
  EXPECT_EQ(Pcd->SetPtr(6, &Size, Long), EFI_SUCCESS);
  // Compared with memcmp because the eight characters fill the storage and leave no terminator for
  // a string comparison.
  EXPECT_EQ(std::memcmp(Pcd->GetPtr(6), Long, 8), 0);
  // A null buffer is accepted only together with size 0; the same null with size 2 below is
  // refused.
  Size = 0;
  EXPECT_EQ(Pcd->SetPtr(6, &Size, nullptr), EFI_SUCCESS) << "an empty value";
  EXPECT_EQ(Pcd->GetSize(6), 0u);
  Size = 2;
  EXPECT_EQ(Pcd->SetPtr(6, &Size, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(PcdDatabaseTest, BooleansAndSkus)
{
  // Set turns 0x80 into 1 before storing, so the read compares equal to TRUE and the log shows 1
  // rather than 0x80.
  EXPECT_EQ(Pcd->SetBool(5, 0x80), EFI_SUCCESS);
  EXPECT_EQ(Pcd->GetBool(5), TRUE);
  EXPECT_EQ(Db.Sets().back().Value, 1u) << "any non-zero boolean is TRUE";
  Pcd->SetSku(3);
  EXPECT_EQ(Db.Sku(), 3u);
}

// Each bad declaration throws before anything is added to the table, so token 7 can be tried again
// and again and is still undeclared at the end.
TEST_F(PcdDatabaseTest, BoardDeclarationMistakesThrow)
{
  EXPECT_THROW(Db.Declare(0, PcdWidth::Uint8, 0), std::invalid_argument);
  EXPECT_THROW(Db.Declare(1, PcdWidth::Uint8, 0), std::invalid_argument) << "declared twice";
  // One more than a byte holds: 0x100 >> 8 is 1, not 0. The next line does the same for 32 bits.
  EXPECT_THROW(Db.Declare(7, PcdWidth::Uint8, 0x100), std::invalid_argument);
  EXPECT_THROW(Db.Declare(7, PcdWidth::Uint32, 0x100000000ULL), std::invalid_argument);
  // Fits in the one byte of a boolean, so it is the separate check for values above 1 that refuses
  // it.
  EXPECT_THROW(Db.Declare(7, PcdWidth::Bool, 2), std::invalid_argument);
  EXPECT_THROW(Db.Declare(7, PcdWidth::Pointer, 0), std::invalid_argument);
  // Four bytes are offered for a maximum of two.
  EXPECT_THROW(Db.DeclarePointer(7, 2, "abc", 4), std::invalid_argument);
  EXPECT_FALSE(Db.Declared(7));
}

// The inner block ends the first database's life, which must reset Active() to null. A second
// database then declares the same token number with another value, so reading 5 shows that calls
// reach the new one. First points into the destroyed database and is not used after the block.
TEST(PcdDatabaseLifetimeTest, ProtocolReachesTheDatabaseThatHandedItOut)
{
  PCD_PROTOCOL *First = nullptr;
  {
    Dxe::PcdDatabase Db;
    Db.Declare(20, PcdWidth::Uint64, 0x7F000000);
    First = Db.Protocol();
    EXPECT_EQ(First->Get64(20), 0x7F000000u);
    EXPECT_EQ(Dxe::PcdDatabase::Active(), &Db);
  }
  EXPECT_EQ(Dxe::PcdDatabase::Active(), nullptr);
  Dxe::PcdDatabase Next;
  Next.Declare(20, PcdWidth::Uint64, 5);
  PCD_PROTOCOL *Second = Next.Protocol();
  EXPECT_EQ(Second->Get64(20), 5u);
  EXPECT_EQ(Second->Set64(20, 6), EFI_SUCCESS);
  // Read directly from the database, confirming that the write through the slot landed in this
  // one.
  EXPECT_EQ(Next.Value(20), 6u);
}

}  // namespace
