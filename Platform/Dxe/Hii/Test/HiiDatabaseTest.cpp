// The database and string protocols: registration and its checks, listing,
// export, update, notifications, the image's package list, and strings by
// id and language through every kind of string block.
#include "HiiFixture.h"

#include <Protocol/HiiPackageList.h>

namespace Dxe::Test {
namespace {

// Registers package lists built in memory and checks what the database and string protocols give
// back. The block builders and SmallForms make the packages, the HiiDatabaseTest fixture joins
// them into List, and most tests register that list before reading, changing, exporting or
// removing it. String ids are never written down in the packages; they follow from the order of
// the blocks, so the expected ids depend on the builders. A list GUID can be registered once at a
// time, which is why tests remove a list before registering it again or use this second GUID.
inline EFI_GUID gOtherListGuid = {0x7A91D2C3, 0x4E5F, 0x4061, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};

// Makes a block that takes one id. The text carries its terminator; the malformed cases leave it
// out by writing the characters themselves.
std::vector<uint8_t> Ucs2Block(const std::u16string &Text)
{
  return Bytes().Put<UINT8>(EFI_HII_SIBT_STRING_UCS2).Ucs2(Text).B;
}

// en-US: every block kind the database decodes.
std::vector<uint8_t> EnglishBlocks()
{
  // Ids count from 1 and each block moves the count on by the ids it takes, as noted at the line
  // ends. Inserting a block shifts every later id and with it the tables in the tests.
  Bytes B;
  B.Raw(Ucs2Block(u"English"));                                                   // 1
  B.Put<UINT8>(EFI_HII_SIBT_SKIP1).Put<UINT8>(2);                                 // 2, 3
  B.Put<UINT8>(EFI_HII_SIBT_STRING_UCS2_FONT).Put<UINT8>(1).Ucs2(u"Four");        // 4
  B.Put<UINT8>(EFI_HII_SIBT_STRINGS_UCS2).Put<UINT16>(2).Ucs2(u"Five").Ucs2(u"Six");  // 5, 6
  // A font block (extended, with its own length) gives no id.
  B.Put<UINT8>(EFI_HII_SIBT_EXT2).Put<UINT8>(EFI_HII_SIBT_FONT).Put<UINT16>(7).Put<UINT8>(1).Put<UINT16>(16);
  // Takes an id of its own but repeats the text of id 4, so 7 reads "Four".
  B.Put<UINT8>(EFI_HII_SIBT_DUPLICATE).Put<UINT16>(4);                            // 7
  // Takes 256 ids without text: 8 + 256 - 1 = 263. The 16-bit count is needed because SKIP1 holds
  // at most 255.
  B.Put<UINT8>(EFI_HII_SIBT_SKIP2).Put<UINT16>(256);                              // 8 .. 263
  B.Put<UINT8>(EFI_HII_SIBT_STRINGS_UCS2_FONT).Put<UINT8>(1).Put<UINT16>(1).Ucs2(u"Last");  // 264
  B.Put<UINT8>(EFI_HII_SIBT_END);
  return B.B;
}

std::vector<uint8_t> FrenchBlocks()
{
  Bytes B;
  // "Francais" is id 1, the skip takes 2 to 4, and "Cinq" lands on 5, the id of "Five" in English.
  B.Raw(Ucs2Block(u"Francais")).Put<UINT8>(EFI_HII_SIBT_SKIP1).Put<UINT8>(3).Raw(Ucs2Block(u"Cinq"));
  B.Put<UINT8>(EFI_HII_SIBT_END);
  return B.B;
}

std::vector<uint8_t> SmallForms()
{
  // The option must stay the last opcode before the three Ends: the image test finds its value
  // byte by counting back from the end of this package.
  Ifr F;
  F.FormSet(gFormSetGuid).VarStore(1, gStoreGuid, 4, "Store").Form(1).OneOf(0x100, 1, 0, 1).Option(0, 0x10).End();
  F.End().End();
  return FormsPackage(F);
}

class HiiDatabaseTest : public HiiTest {
 protected:
  // The forms package comes first, which the image test relies on for its offset. The French
  // package names fr-FR as its primary language and fr-CA as a secondary one.
  std::vector<uint8_t> List = PackageList(
      gListGuid, {SmallForms(), StringPackage("en-US", EnglishBlocks()), StringPackage("fr-FR;fr-CA", FrenchBlocks())});

  // Reads one string through the protocol into a fixed buffer of 64 characters, terminator
  // included. On failure it returns an empty text and leaves the reason in Status, so callers that
  // expect an error must check the status and not the text.
  std::u16string Get(EFI_HII_HANDLE Handle, const char *Language, EFI_STRING_ID Id, EFI_STATUS *Status)
  {
    CHAR16 Buffer[64] = {};
    UINTN Size = sizeof(Buffer);
    *Status = Str->GetString(Str, reinterpret_cast<const CHAR8 *>(Language), Handle, Id, Buffer, &Size, nullptr);
    return *Status == EFI_SUCCESS ? std::u16string(Buffer) : u"";
  }
};

TEST_F(HiiDatabaseTest, StringsByIdAndLanguage)
{
  EFI_HII_HANDLE Handle = Register(List);
  struct Case {
    const char *Language;
    EFI_STRING_ID Id;
    EFI_STATUS Status;
    std::u16string Text;
  };
  // The two errors differ by whether another language has the id. Id 2 is skipped in both
  // packages, so it is not found at all; id 264 exists in English, so asking for it in French is a
  // language error. The same goes for id 1 in de-DE.
  const std::vector<Case> Cases = {
      {"en-US", 1, EFI_SUCCESS, u"English"},
      {"en-US", 4, EFI_SUCCESS, u"Four"},  // font block
      {"en-US", 6, EFI_SUCCESS, u"Six"},   // second of a group
      {"en-US", 7, EFI_SUCCESS, u"Four"},  // duplicate
      {"en-US", 264, EFI_SUCCESS, u"Last"},
      {"EN-us", 5, EFI_SUCCESS, u"Five"},  // tags compare without case
      {"fr-FR", 5, EFI_SUCCESS, u"Cinq"},
      {"en-US", 2, EFI_NOT_FOUND, u""},           // skipped everywhere
      {"en-US", 265, EFI_NOT_FOUND, u""},         // past the last
      {"fr-FR", 264, EFI_INVALID_LANGUAGE, u""},  // only in en-US
      {"de-DE", 1, EFI_INVALID_LANGUAGE, u""},    // no such package
      {"fr-CA", 1, EFI_INVALID_LANGUAGE, u""},    // secondary languages are not looked up
  };
  for (const Case &T : Cases) {
    SCOPED_TRACE(std::string(T.Language) + " " + std::to_string(T.Id));
    EFI_STATUS Status = EFI_SUCCESS;
    EXPECT_EQ(A(Get(Handle, T.Language, T.Id, &Status)), A(T.Text));
    EXPECT_EQ(Status, T.Status);
  }

  CHAR16 Small[2];
  UINTN Size = sizeof(Small);
  EXPECT_EQ(Str->GetString(Str, reinterpret_cast<const CHAR8 *>("en-US"), Handle, 4, Small, &Size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  // "Four" and its terminator are five characters, so 10 bytes; the buffer above has 4.
  EXPECT_EQ(Size, 10u);
  // A null buffer with size 0 is a plain size query and gets the same status as a short buffer.
  Size = 0;
  EXPECT_EQ(Str->GetString(Str, reinterpret_cast<const CHAR8 *>("en-US"), Handle, 4, nullptr, &Size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Str->GetString(Str, nullptr, Handle, 4, Small, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Str->GetString(Str, reinterpret_cast<const CHAR8 *>("en-US"), reinterpret_cast<EFI_HII_HANDLE>(0x999),
                           4, Small, &Size, nullptr),
            EFI_NOT_FOUND);
}

TEST_F(HiiDatabaseTest, Languages)
{
  EFI_HII_HANDLE Handle = Register(List);
  char Buffer[32] = {};
  UINTN Size = 4;
  EXPECT_EQ(Str->GetLanguages(Str, Handle, reinterpret_cast<CHAR8 *>(Buffer), &Size), EFI_BUFFER_TOO_SMALL);
  // "en-US;fr-FR" is 11 characters plus the terminator. These are 8-bit characters, so the count
  // is also the size in bytes.
  EXPECT_EQ(Size, 12u);
  Size = sizeof(Buffer);
  ASSERT_EQ(Str->GetLanguages(Str, Handle, reinterpret_cast<CHAR8 *>(Buffer), &Size), EFI_SUCCESS);
  EXPECT_STREQ(Buffer, "en-US;fr-FR");

  // Size is both input and output, so it is set back to the full buffer before the next call.
  Size = sizeof(Buffer);
  ASSERT_EQ(Str->GetSecondaryLanguages(Str, Handle, reinterpret_cast<const CHAR8 *>("fr-FR"),
                                       reinterpret_cast<CHAR8 *>(Buffer), &Size),
            EFI_SUCCESS);
  EXPECT_STREQ(Buffer, "fr-CA");
  Size = sizeof(Buffer);
  ASSERT_EQ(Str->GetSecondaryLanguages(Str, Handle, reinterpret_cast<const CHAR8 *>("en-US"),
                                       reinterpret_cast<CHAR8 *>(Buffer), &Size),
            EFI_SUCCESS);
  // A language without secondary ones succeeds with an empty list; a language that the list does
  // not have is an error.
  EXPECT_STREQ(Buffer, "");
  EXPECT_EQ(Str->GetSecondaryLanguages(Str, Handle, reinterpret_cast<const CHAR8 *>("de-DE"),
                                       reinterpret_cast<CHAR8 *>(Buffer), &Size),
            EFI_INVALID_LANGUAGE);
}

TEST_F(HiiDatabaseTest, ChangedStringsSurviveExportAndRegistrationAgain)
{
  EFI_HII_HANDLE Handle = Register(List);
  // Id 5 sits inside a group block with "Six", so this changes one member of a group.
  EXPECT_EQ(Str->SetString(Str, Handle, 5, reinterpret_cast<const CHAR8 *>("en-US"), const_cast<CHAR16 *>(u"Fuenf"),
                           nullptr),
            EFI_SUCCESS);
  // Only ids the language has can be set.
  EXPECT_EQ(Str->SetString(Str, Handle, 2, reinterpret_cast<const CHAR8 *>("en-US"), const_cast<CHAR16 *>(u"x"),
                           nullptr),
            EFI_NOT_FOUND);
  EXPECT_EQ(Str->SetString(Str, Handle, 5, reinterpret_cast<const CHAR8 *>("de-DE"), const_cast<CHAR16 *>(u"x"),
                           nullptr),
            EFI_NOT_FOUND);
  EFI_STRING_ID NewId = 0;
  // French itself ends at id 5. New ids are taken from one count for the whole list, so the French
  // package gets a gap from 6 to 264 that the export has to carry.
  ASSERT_EQ(Str->NewString(Str, Handle, &NewId, reinterpret_cast<const CHAR8 *>("fr-FR"), nullptr,
                           const_cast<CHAR16 *>(u"Nouveau"), nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(NewId, 265);  // after every id of every language
  EFI_STRING_ID German = 0;
  // No de-DE package exists yet, so this call creates one. It uses up two ids: one for the
  // language name "Deutsch" and the next for the text.
  ASSERT_EQ(Str->NewString(Str, Handle, &German, reinterpret_cast<const CHAR8 *>("de-DE"), u"Deutsch",
                           const_cast<CHAR16 *>(u"Neu"), nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(German, 267);  // 266 names the new package's language

  UINTN Size = 0;
  // First call for the size, second for the data. The size has to be asked for after the changes,
  // since the new strings and the new package make the list longer.
  ASSERT_EQ(Db->ExportPackageLists(Db, Handle, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> Exported(Size);
  ASSERT_EQ(Db->ExportPackageLists(Db, Handle, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Exported.data())),
            EFI_SUCCESS);
  // The exported list has the same GUID, so registering it while the first is still there would be
  // refused.
  ASSERT_EQ(Db->RemovePackageList(Db, Handle), EFI_SUCCESS);
  EFI_HII_HANDLE Again = Register(Exported);
  ASSERT_NE(Again, nullptr);
  EXPECT_NE(Again, Handle);  // handles are not reused

  struct Case {
    const char *Language;
    EFI_STRING_ID Id;
    std::u16string Text;
  };
  for (const Case &T : std::vector<Case>{{"en-US", 1, u"English"},
                                         {"en-US", 5, u"Fuenf"},
                                         {"en-US", 7, u"Four"},
                                         {"en-US", 264, u"Last"},
                                         {"fr-FR", 5, u"Cinq"},
                                         {"fr-FR", 265, u"Nouveau"},
                                         {"de-DE", 266, u"Deutsch"},
                                         {"de-DE", 267, u"Neu"}}) {
    SCOPED_TRACE(std::string(T.Language) + " " + std::to_string(T.Id));
    EFI_STATUS Status = EFI_SUCCESS;
    EXPECT_EQ(A(Get(Again, T.Language, T.Id, &Status)), A(T.Text));
  }
  EFI_STATUS Status = EFI_SUCCESS;
  // Id 100 lies in the English range 8 to 263, which has no text.
  Get(Again, "en-US", 100, &Status);
  EXPECT_EQ(Status, EFI_NOT_FOUND);  // skips are kept as skips
  char Languages[64] = {};
  Size = sizeof(Languages);
  ASSERT_EQ(Str->GetLanguages(Str, Again, reinterpret_cast<CHAR8 *>(Languages), &Size), EFI_SUCCESS);
  // The package made by NewString comes after the registered ones.
  EXPECT_STREQ(Languages, "en-US;fr-FR;de-DE");
}

TEST_F(HiiDatabaseTest, MalformedStringPackagesAreRefused)
{
  // Puts the blocks behind a valid en-US header, so that a case fails for its blocks alone.
  auto Pack = [](const std::vector<uint8_t> &Blocks) { return StringPackage("en-US", Blocks); };
  std::vector<uint8_t> NoTerminatorInHeader = StringPackage("en-US", Bytes().Raw(Ucs2Block(u"A")).Put<UINT8>(0).B);
  // HdrSize that ends inside the language tag.
  UINT32 ShortHdr = 48;
  // HdrSize follows the 4-byte package header. The language tag starts at byte 46, so a header of
  // 48 bytes ends after "en", before the rest of the tag and its terminator.
  std::memcpy(NoTerminatorInHeader.data() + 4, &ShortHdr, 4);
  std::vector<uint8_t> HdrPastEnd = Pack({EFI_HII_SIBT_END});
  UINT32 Huge = 0x1000;
  // Claims a header of 4096 bytes in a package that is far smaller.
  std::memcpy(HdrPastEnd.data() + 4, &Huge, 4);
  struct Case {
    const char *What;
    std::vector<uint8_t> Package;
    EFI_STATUS Status;
  };
  // Each case breaks one rule. The duplicate is id 1 and points at id 2, which is not yet defined.
  // The skip of 0xFFFF takes ids 1 to 65535, so the string after it would need 65536. The group
  // announces three strings and holds one. The short extended block gives its length as 1, less
  // than its own 3-byte header. SCSU is the exception: the block is well formed but its encoding
  // is not decoded, so the status is EFI_UNSUPPORTED.
  const std::vector<Case> Cases = {
      {"no END block", Pack(Ucs2Block(u"A")), EFI_INVALID_PARAMETER},
      {"string without terminator", Pack(Bytes().Put<UINT8>(EFI_HII_SIBT_STRING_UCS2).Put<UINT16>(u'A').B),
       EFI_INVALID_PARAMETER},
      {"duplicate of a later id",
       Pack(Bytes().Put<UINT8>(EFI_HII_SIBT_DUPLICATE).Put<UINT16>(2).Raw(Ucs2Block(u"B")).Put<UINT8>(0).B),
       EFI_INVALID_PARAMETER},
      {"ids past 0xFFFF",
       Pack(Bytes().Put<UINT8>(EFI_HII_SIBT_SKIP2).Put<UINT16>(0xFFFF).Raw(Ucs2Block(u"B")).Put<UINT8>(0).B),
       EFI_INVALID_PARAMETER},
      {"group count past the package", Pack(Bytes().Put<UINT8>(EFI_HII_SIBT_STRINGS_UCS2).Put<UINT16>(3).Ucs2(u"A").B),
       EFI_INVALID_PARAMETER},
      {"extended block past the package",
       Pack(Bytes().Put<UINT8>(EFI_HII_SIBT_EXT2).Put<UINT8>(EFI_HII_SIBT_FONT).Put<UINT16>(200).Put<UINT8>(0).B),
       EFI_INVALID_PARAMETER},
      {"extended block shorter than its header",
       Pack(Bytes().Put<UINT8>(EFI_HII_SIBT_EXT1).Put<UINT8>(0).Put<UINT8>(1).Put<UINT8>(0).B), EFI_INVALID_PARAMETER},
      {"unknown block type", Pack({0x50, 0x00}), EFI_INVALID_PARAMETER},
      {"SCSU strings", Pack(Bytes().Put<UINT8>(EFI_HII_SIBT_STRING_SCSU).Ascii("A").Put<UINT8>(0).B),
       EFI_UNSUPPORTED},
      {"language tag not ended in the header", NoTerminatorInHeader, EFI_INVALID_PARAMETER},
      {"header past the package", HdrPastEnd, EFI_INVALID_PARAMETER},
  };
  for (const Case &T : Cases) {
    SCOPED_TRACE(T.What);
    // One GUID serves for all cases because a refused list is not kept; otherwise later cases
    // would fail as duplicates and hide their own fault.
    std::vector<uint8_t> Bad = PackageList(gOtherListGuid, {T.Package});
    EFI_HII_HANDLE Handle = nullptr;
    EXPECT_EQ(Db->NewPackageList(Db, ListOf(Bad), nullptr, &Handle), T.Status);
    // A refused registration leaves the caller's handle as it was.
    EXPECT_EQ(Handle, nullptr);
  }
}

TEST_F(HiiDatabaseTest, MalformedListsAndDuplicateGuidsAreRefused)
{
  EFI_HII_HANDLE Handle = Register(List);
  EFI_HII_HANDLE Second = nullptr;
  // One list per package-list GUID.
  EXPECT_EQ(Db->NewPackageList(Db, ListOf(List), nullptr, &Second), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Db->NewPackageList(Db, nullptr, nullptr, &Second), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Db->NewPackageList(Db, ListOf(List), nullptr, nullptr), EFI_INVALID_PARAMETER);

  std::vector<uint8_t> PastEnd = PackageList(gOtherListGuid, {SmallForms()});
  UINT32 Long = 0x400;
  // Byte 20 is the first package header, after the list's 16-byte GUID and 4-byte length. Only
  // three bytes are copied because the package length has 24 bits and the fourth byte is the type.
  // 0x400 reaches beyond the end of the list.
  std::memcpy(PastEnd.data() + 20, &Long, 3);  // the forms package's length
  std::vector<uint8_t> TooShort = PackageList(gOtherListGuid, {Package(EFI_HII_PACKAGE_FORMS, {})});
  UINT32 Two = 2;
  // A package length counts its own 4-byte header, so 2 cannot be right.
  std::memcpy(TooShort.data() + 20, &Two, 3);
  Ifr Unclosed;
  // Both the form set and the form open a scope, and neither gets its END.
  Unclosed.FormSet(gFormSetGuid).Form(1);
  Ifr ZeroLength;
  // Written as raw bytes because the second byte holds the length. A parser that accepted 0 here
  // would never move on to the next opcode.
  ZeroLength.Ops = {EFI_IFR_FORM_SET_OP, 0x00};
  Ifr StrayEnd;
  StrayEnd.End();
  struct Case {
    const char *What;
    std::vector<uint8_t> List;
  };
  for (const Case &T : std::vector<Case>{
           {"package past the list", PastEnd},
           {"package shorter than its header", TooShort},
           {"scope never closed", PackageList(gOtherListGuid, {FormsPackage(Unclosed)})},
           {"opcode of length 0", PackageList(gOtherListGuid, {FormsPackage(ZeroLength)})},
           {"END without scope", PackageList(gOtherListGuid, {FormsPackage(StrayEnd)})},
       }) {
    SCOPED_TRACE(T.What);
    EXPECT_EQ(Db->NewPackageList(Db, ListOf(T.List), nullptr, &Second), EFI_INVALID_PARAMETER);
  }
  UINTN Size = 0;
  // Asks for the size only, which is enough to count the lists: any refused list left behind would
  // add a handle.
  EXPECT_EQ(Db->ListPackageLists(Db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof(EFI_HII_HANDLE));  // only the first list is in
  (void)Handle;
}

TEST_F(HiiDatabaseTest, ListExportUpdateRemove)
{
  // Any value will do: the test only expects to get it back from GetPackageListHandle.
  EFI_HII_HANDLE Driver = reinterpret_cast<EFI_HANDLE>(0x1234);
  EFI_HII_HANDLE First = Register(List, Driver);
  // The body starts with the package's own GUID, which is what the listing by GUID matches.
  std::vector<uint8_t> GuidPackage = Package(EFI_HII_PACKAGE_TYPE_GUID, Bytes().Put(gPathGuid).Put<UINT32>(7).B);
  std::vector<uint8_t> Other = PackageList(gOtherListGuid, {GuidPackage});
  EFI_HII_HANDLE Second = Register(Other);

  EFI_HII_HANDLE Handles[4] = {};
  UINTN Size = sizeof(EFI_HII_HANDLE);
  EXPECT_EQ(Db->ListPackageLists(Db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Size, Handles), EFI_BUFFER_TOO_SMALL);
  // The size comes back as what all matches need, two handles, and goes straight into the next
  // call. The order is that of registration.
  EXPECT_EQ(Size, 2 * sizeof(EFI_HII_HANDLE));
  ASSERT_EQ(Db->ListPackageLists(Db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Size, Handles), EFI_SUCCESS);
  EXPECT_EQ(Handles[0], First);
  EXPECT_EQ(Handles[1], Second);
  Size = sizeof(Handles);
  ASSERT_EQ(Db->ListPackageLists(Db, EFI_HII_PACKAGE_FORMS, nullptr, &Size, Handles), EFI_SUCCESS);
  // On success the size shrinks to what was written, here one handle out of room for four.
  EXPECT_EQ(Size, sizeof(EFI_HII_HANDLE));
  EXPECT_EQ(Handles[0], First);
  Size = sizeof(Handles);
  ASSERT_EQ(Db->ListPackageLists(Db, EFI_HII_PACKAGE_TYPE_GUID, &gPathGuid, &Size, Handles), EFI_SUCCESS);
  EXPECT_EQ(Handles[0], Second);
  Size = sizeof(Handles);
  // gListGuid names a package list, not a GUID package, so nothing matches. The next call shows
  // that this type cannot be listed without a GUID.
  EXPECT_EQ(Db->ListPackageLists(Db, EFI_HII_PACKAGE_TYPE_GUID, &gListGuid, &Size, Handles), EFI_NOT_FOUND);
  EXPECT_EQ(Db->ListPackageLists(Db, EFI_HII_PACKAGE_TYPE_GUID, nullptr, &Size, Handles), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Db->ListPackageLists(Db, EFI_HII_PACKAGE_FONTS, nullptr, &Size, Handles), EFI_NOT_FOUND);

  // An unchanged list exports as it was registered; all lists export one
  // after the other.
  Size = 0;
  // A null handle means all lists.
  ASSERT_EQ(Db->ExportPackageLists(Db, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, List.size() + Other.size());
  std::vector<uint8_t> All(Size);
  ASSERT_EQ(Db->ExportPackageLists(Db, nullptr, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(All.data())),
            EFI_SUCCESS);
  // Compared byte for byte, in the order of registration.
  std::vector<uint8_t> Expected = List;
  Expected.insert(Expected.end(), Other.begin(), Other.end());
  EXPECT_EQ(All, Expected);
  Size = 0;
  EXPECT_EQ(Db->ExportPackageLists(Db, reinterpret_cast<EFI_HII_HANDLE>(0x77), &Size, nullptr), EFI_NOT_FOUND);

  EFI_HANDLE Owner = nullptr;
  ASSERT_EQ(Db->GetPackageListHandle(Db, First, &Owner), EFI_SUCCESS);
  EXPECT_EQ(Owner, Driver);

  // An update replaces the packages of the types it carries.
  std::vector<uint8_t> NewStrings =
      PackageList(gListGuid, {StringPackage("en-US", Bytes().Raw(Ucs2Block(u"Anglais")).Put<UINT8>(0).B)});
  // The new list has one string package and no forms. Both old string packages make way for it,
  // while the forms package stays, as the listing below shows.
  ASSERT_EQ(Db->UpdatePackageList(Db, First, ListOf(NewStrings)), EFI_SUCCESS);
  EFI_STATUS Status = EFI_SUCCESS;
  EXPECT_EQ(A(Get(First, "en-US", 1, &Status)), "Anglais");
  Get(First, "fr-FR", 5, &Status);
  // Not a language error, because after the update no language has id 5.
  EXPECT_EQ(Status, EFI_NOT_FOUND);  // the French package went too
  Size = sizeof(Handles);
  EXPECT_EQ(Db->ListPackageLists(Db, EFI_HII_PACKAGE_FORMS, nullptr, &Size, Handles), EFI_SUCCESS);

  EXPECT_EQ(Db->RemovePackageList(Db, First), EFI_SUCCESS);
  // The handle is dead after the removal, for removing, updating and reading strings alike.
  EXPECT_EQ(Db->RemovePackageList(Db, First), EFI_NOT_FOUND);
  EXPECT_EQ(Db->UpdatePackageList(Db, First, ListOf(NewStrings)), EFI_NOT_FOUND);
  Get(First, "en-US", 1, &Status);
  EXPECT_EQ(Status, EFI_NOT_FOUND);
}

// The log is static because the notify function is a plain function pointer that gets no context
// argument. It therefore outlives a test, and a test has to clear it before counting calls.
struct NotifyLog {
  static inline std::vector<std::pair<UINT8, EFI_HII_DATABASE_NOTIFY_TYPE>> Calls;
  static EFI_STATUS EFIAPI Record(UINT8 PackageType, const EFI_GUID *PackageGuid, const EFI_HII_PACKAGE_HEADER *Package,
                                  EFI_HII_HANDLE Handle, EFI_HII_DATABASE_NOTIFY_TYPE NotifyType)
  {
    Calls.emplace_back(PackageType, NotifyType);
    return EFI_SUCCESS;
  }
};

TEST_F(HiiDatabaseTest, PackageNotifications)
{
  NotifyLog::Calls.clear();
  EFI_HANDLE Notify = nullptr;
  ASSERT_EQ(Db->RegisterPackageNotify(Db, EFI_HII_PACKAGE_STRINGS, nullptr, NotifyLog::Record,
                                      EFI_HII_DATABASE_NOTIFY_NEW_PACK | EFI_HII_DATABASE_NOTIFY_REMOVE_PACK, &Notify),
            EFI_SUCCESS);
  // Notification for GUID packages needs the GUID. The refused call leaves Notify alone, so the
  // unregister further down still ends the first registration.
  EXPECT_EQ(Db->RegisterPackageNotify(Db, EFI_HII_PACKAGE_TYPE_GUID, nullptr, NotifyLog::Record,
                                      EFI_HII_DATABASE_NOTIFY_NEW_PACK, &Notify),
            EFI_INVALID_PARAMETER);
  EFI_HII_HANDLE Handle = Register(List);
  ASSERT_EQ(Db->RemovePackageList(Db, Handle), EFI_SUCCESS);
  using Call = std::pair<UINT8, EFI_HII_DATABASE_NOTIFY_TYPE>;
  // One call for each string package, English and French, when added and again when removed. The
  // forms package is not reported, since the registration asked for strings.
  EXPECT_EQ(NotifyLog::Calls, (std::vector<Call>{{EFI_HII_PACKAGE_STRINGS, EFI_HII_DATABASE_NOTIFY_NEW_PACK},
                                                 {EFI_HII_PACKAGE_STRINGS, EFI_HII_DATABASE_NOTIFY_NEW_PACK},
                                                 {EFI_HII_PACKAGE_STRINGS, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK},
                                                 {EFI_HII_PACKAGE_STRINGS, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK}}));
  EXPECT_EQ(Db->UnregisterPackageNotify(Db, Notify), EFI_SUCCESS);
  EXPECT_EQ(Db->UnregisterPackageNotify(Db, Notify), EFI_NOT_FOUND);
  NotifyLog::Calls.clear();
  // Works with the same GUID because the list was removed above. The log stays empty, which shows
  // that the registration has ended.
  Register(List);
  EXPECT_TRUE(NotifyLog::Calls.empty());
}

TEST_F(HiiDatabaseTest, ImagePackageListIsAWritableCopy)
{
  EFI_HANDLE Image = nullptr;
  static UINT32 Marker;
  // Starting from a null handle, this creates a new one to stand for the image. The interface
  // itself is not used, so the address of a static variable is enough.
  ASSERT_EQ(Bs->InstallProtocolInterface(&Image, &gPathGuid, EFI_NATIVE_INTERFACE, &Marker), EFI_SUCCESS);
  EFI_HII_PACKAGE_LIST_HEADER *Copy = nullptr;
  // One byte less than the list's own length is refused, so the length in the header has to fit
  // the size given.
  EXPECT_EQ(Layer.InstallImagePackageList(Image, List.data(), List.size() - 1, &Copy), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Layer.InstallImagePackageList(Image, List.data(), List.size(), &Copy), EFI_SUCCESS);
  Kept.push_back(Copy);

  VOID *Interface = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Image, &gEfiHiiPackageListProtocolGuid, &Interface), EFI_SUCCESS);
  // The interface pointer is the package list itself, not a structure that points to it.
  EXPECT_EQ(Interface, Copy);
  EXPECT_NE(static_cast<const void *>(Copy), static_cast<const void *>(List.data()));
  EXPECT_EQ(std::memcmp(Copy, List.data(), List.size()), 0);
  // The driver patches its copy (here the one-of's option value) and
  // registers what it patched.
  auto *Bytes = reinterpret_cast<uint8_t *>(Copy);
  // Counts back from the end of the forms package, the first in the list: three END opcodes of 2
  // bytes each, then one more byte to reach the option's one-byte value, its last field. That is
  // the 20-byte list header plus the package size minus 7.
  size_t OptionValue = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + SmallForms().size() - 3 * 2 - 1;
  Bytes[OptionValue] = 0x5A;
  EFI_HII_HANDLE Handle = nullptr;
  ASSERT_EQ(Db->NewPackageList(Db, Copy, nullptr, &Handle), EFI_SUCCESS);
  std::vector<uint8_t> Exported = Layer.Database().Export(Handle);
  EXPECT_EQ(Exported[OptionValue], 0x5A);
  // The patch reached the database through the copy, and the source list still has its old value.
  EXPECT_EQ(List[OptionValue], 0x00);
}

}  // namespace
}  // namespace Dxe::Test
