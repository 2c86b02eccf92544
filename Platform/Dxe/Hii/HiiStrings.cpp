// EFI_HII_STRING_PROTOCOL over the database's decoded string packages.
#include "HiiDatabase.h"

#include <algorithm>
#include <cstring>

namespace Dxe {

namespace {

// Language tags compare without regard to case ("en-US" = "en-us").
bool SameLanguage(std::string_view A, std::string_view B)
{
  if (A.size() != B.size()) {
    return false;
  }
  // Only the letters A to Z are folded, by hand and without a locale, so any other byte must match
  // exactly.
  for (size_t I = 0; I < A.size(); I++) {
    char X = A[I] >= 'A' && A[I] <= 'Z' ? char(A[I] - 'A' + 'a') : A[I];
    char Y = B[I] >= 'A' && B[I] <= 'Z' ? char(B[I] - 'A' + 'a') : B[I];
    if (X != Y) {
      return false;
    }
  }
  return true;
}

// A caller's ASCII language tag, bounded: tags are short, so anything
// without a terminator within this length is refused.
constexpr size_t MaxLanguageLength = 256;

// Copies the tag into Out so that later code works on a bounded string. NULL and empty tags are
// refused, and Out is written only on success.
bool ReadLanguage(const CHAR8 *Language, std::string *Out)
{
  if (Language == nullptr) {
    return false;
  }
  // The scan stops at the limit, so the longest tag accepted has 255 characters; a result of 256
  // means that no terminator was seen.
  size_t Length = strnlen(reinterpret_cast<const char *>(Language), MaxLanguageLength);
  if (Length == MaxLanguageLength || Length == 0) {
    return false;
  }
  Out->assign(reinterpret_cast<const char *>(Language), Length);
  return true;
}

// The limit is in CHAR16 units and counts the terminator, so the longest string accepted has
// 0xFFFFF characters.
constexpr size_t MaxStringLength = 0x100000;

// Copies a caller's string up to its terminator. An empty string is valid here, unlike an empty
// language tag; NULL or a missing terminator within the limit gives false and leaves Out alone.
bool ReadString(const CHAR16 *String, std::u16string *Out)
{
  if (String == nullptr) {
    return false;
  }
  for (size_t Length = 0; Length < MaxStringLength; Length++) {
    if (String[Length] == 0) {
      Out->assign(String, Length);
      return true;
    }
  }
  return false;
}

// Copies Text and its terminator to a caller's buffer of *Size bytes.
template <typename Char>
EFI_STATUS ReturnText(const std::basic_string<Char> &Text, Char *Buffer, UINTN *Size)
{
  // Size is in bytes and includes the terminator: the UCS-2 text "Hi" needs (2 + 1) * 2 = 6, the
  // same text in ASCII 3.
  UINTN Needed = (Text.size() + 1) * sizeof(Char);
  // The size is checked before Buffer is touched. Since at least a terminator is needed, a size of
  // 0 always ends here, which is what lets callers pass a NULL buffer to ask for the size.
  if (*Size < Needed) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  *Size = Needed;
  std::memcpy(Buffer, Text.c_str(), Needed);
  return EFI_SUCCESS;
}

}  // namespace

// Returns the first match in package order, or NULL. Secondary languages of a package do not
// match. The result is owned by its Package through a unique_ptr, so it stays valid when the
// Packages vector grows, but not when the package is removed.
HiiStringPackage *HiiDatabase::StringPackage(PackageList &List, std::string_view Language)
{
  for (Package &Pack : List.Packages) {
    if (Pack.Strings && SameLanguage(Pack.Strings->Primary(), Language)) {
      return Pack.Strings.get();
    }
  }
  return nullptr;
}

// Looks through the string packages of every language. GetString uses it to tell an id that is
// unknown from one that merely lacks a translation.
bool HiiDatabase::HasString(const PackageList &List, EFI_STRING_ID Id)
{
  for (const Package &Pack : List.Packages) {
    if (Pack.Strings && Pack.Strings->Strings.count(Id) != 0) {
      return true;
    }
  }
  return false;
}

// Copies the string out, so the caller keeps no pointer into the database. Out is left unchanged
// when false is returned.
bool HiiDatabase::String(EFI_HII_HANDLE Handle, std::string_view Language, EFI_STRING_ID Id,
                         std::u16string *Out) const
{
  const PackageList *List = Find(Handle);
  if (List == nullptr) {
    return false;
  }
  for (const Package &Pack : List->Packages) {
    if (Pack.Strings && SameLanguage(Pack.Strings->Primary(), Language)) {
      auto Found = Pack.Strings->Strings.find(Id);
      if (Found != Pack.Strings->Strings.end()) {
        *Out = Found->second;
        return true;
      }
    }
  }
  return false;
}

// Adds a string under a fresh id, creating the string package when the list has none for the
// language. All checks and the id allocation come before the first change, so a failing call
// leaves the list as it was.
EFI_STATUS HiiDatabase::NewString(EFI_HII_HANDLE Handle, EFI_STRING_ID *StringId, const CHAR8 *Language,
                                  const CHAR16 *LanguageName, const CHAR16 *String)
{
  std::string Tag;
  std::u16string Text;
  std::u16string Name;
  if (StringId == nullptr || !ReadLanguage(Language, &Tag) || !ReadString(String, &Text) ||
      (LanguageName != nullptr && !ReadString(LanguageName, &Name))) {
    return EFI_INVALID_PARAMETER;
  }
  PackageList *List = Lookup(Handle);
  if (List == nullptr) {
    return EFI_NOT_FOUND;
  }
  // A new id follows every id the list uses, whatever the language, so that
  // one id names the same string in all of them.
  uint32_t Last = 0;
  // The map is ordered by id, so its last key is the package's highest. Gaps below it are not
  // reused.
  for (const Package &Pack : List->Packages) {
    if (Pack.Strings && !Pack.Strings->Strings.empty()) {
      Last = std::max<uint32_t>(Last, Pack.Strings->Strings.rbegin()->first);
    }
  }
  HiiStringPackage *Target = StringPackage(*List, Tag);
  bool Create = Target == nullptr;
  uint32_t NameId = 0;
  // The name takes an id of its own, just before the new string's. When the language already has a
  // package, LanguageName is still checked as an argument but otherwise ignored.
  if (Create && LanguageName != nullptr) {
    NameId = ++Last;
  }
  // With a highest id of 7, a new language with a name gets 8 for the name and 9 for the string;
  // without a name the string gets 8.
  uint32_t NewId = Last + 1;
  // The ids are counted in 32 bits so that passing 0xFFFF shows here instead of wrapping to 0.
  // NewId is the larger of the two, so this one test covers the name's id as well.
  if (NewId > 0xFFFF) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Create) {
    Package Pack;
    Pack.Type = EFI_HII_PACKAGE_STRINGS;
    Pack.Strings = std::make_unique<HiiStringPackage>();
    Pack.Strings->Language = Tag;
    // The window serves SCSU text only. Packages are encoded with UCS-2 blocks, so zeros of the
    // right size will do.
    Pack.Strings->LanguageWindow.assign(sizeof(EFI_HII_STRING_PACKAGE_HDR::LanguageWindow), 0);
    Pack.Strings->LanguageName = EFI_STRING_ID(NameId);
    // Id 0 stands for no name; it is never used as a string id, as numbering starts at 1.
    if (NameId != 0) {
      Pack.Strings->Strings[EFI_STRING_ID(NameId)] = Name;
    }
    Pack.StringsChanged = true;
    List->Packages.push_back(std::move(Pack));
    // Pack has been moved from, so the pointer has to be taken from the element now in the list.
    Target = List->Packages.back().Strings.get();
  }
  Target->Strings[EFI_STRING_ID(NewId)] = Text;
  // The changed flag sits on the Package, not on the decoded strings, so the owner of Target is
  // looked up by pointer. Without the flag the package's old bytes would still count as current.
  for (Package &Pack : List->Packages) {
    if (Pack.Strings.get() == Target) {
      Pack.StringsChanged = true;
    }
  }
  *StringId = EFI_STRING_ID(NewId);
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::GetString(const CHAR8 *Language, EFI_HII_HANDLE Handle, EFI_STRING_ID StringId,
                                  EFI_STRING String, UINTN *StringSize, EFI_FONT_INFO **StringFontInfo)
{
  std::string Tag;
  // A NULL buffer is accepted only with a size of 0, which makes the call a size query.
  if (!ReadLanguage(Language, &Tag) || StringSize == nullptr || (String == nullptr && *StringSize != 0) ||
      StringId == 0) {
    return EFI_INVALID_PARAMETER;
  }
  PackageList *List = Lookup(Handle);
  if (List == nullptr) {
    return EFI_NOT_FOUND;
  }
  HiiStringPackage *Pack = StringPackage(*List, Tag);
  if (Pack != nullptr) {
    auto Found = Pack->Strings.find(StringId);
    if (Found != Pack->Strings.end()) {
      // Set before the size check in ReturnText, so the caller gets a defined NULL even when the
      // buffer turns out too small.
      if (StringFontInfo != nullptr) {
        *StringFontInfo = nullptr;  // fonts are not kept
      }
      return ReturnText(Found->second, reinterpret_cast<char16_t *>(String), StringSize);
    }
  }
  // The id exists, only not in this language.
  return HasString(*List, StringId) ? EFI_INVALID_LANGUAGE : EFI_NOT_FOUND;
}

// Replaces the text of an existing id in one language. It neither creates ids nor adds a
// translation for an id known only in another language; both cases give EFI_NOT_FOUND.
EFI_STATUS HiiDatabase::SetString(EFI_HII_HANDLE Handle, EFI_STRING_ID StringId, const CHAR8 *Language,
                                  const CHAR16 *String)
{
  std::string Tag;
  std::u16string Text;
  if (!ReadLanguage(Language, &Tag) || !ReadString(String, &Text) || StringId == 0) {
    return EFI_INVALID_PARAMETER;
  }
  PackageList *List = Lookup(Handle);
  if (List == nullptr) {
    return EFI_NOT_FOUND;
  }
  // The loop walks the packages itself instead of calling StringPackage because it needs the
  // Package, whose StringsChanged must be set along with the new text.
  for (Package &Pack : List->Packages) {
    if (Pack.Strings && SameLanguage(Pack.Strings->Primary(), Tag)) {
      auto Found = Pack.Strings->Strings.find(StringId);
      if (Found == Pack.Strings->Strings.end()) {
        return EFI_NOT_FOUND;
      }
      Found->second = std::move(Text);
      Pack.StringsChanged = true;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Joins the primary languages in package order, for example "en-US;fr-FR". A list without string
// packages succeeds with an empty string, which still needs one byte.
EFI_STATUS HiiDatabase::GetLanguages(EFI_HII_HANDLE Handle, CHAR8 *Languages, UINTN *LanguagesSize)
{
  if (LanguagesSize == nullptr || (Languages == nullptr && *LanguagesSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  PackageList *List = Lookup(Handle);
  if (List == nullptr) {
    return EFI_NOT_FOUND;
  }
  std::string All;
  for (const Package &Pack : List->Packages) {
    if (Pack.Strings) {
      if (!All.empty()) {
        All += ';';
      }
      All += Pack.Strings->Primary();
    }
  }
  return ReturnText(All, reinterpret_cast<char *>(Languages), LanguagesSize);
}

EFI_STATUS HiiDatabase::GetSecondaryLanguages(EFI_HII_HANDLE Handle, const CHAR8 *PrimaryLanguage,
                                              CHAR8 *SecondaryLanguages, UINTN *SecondaryLanguagesSize)
{
  std::string Tag;
  if (!ReadLanguage(PrimaryLanguage, &Tag) || SecondaryLanguagesSize == nullptr ||
      (SecondaryLanguages == nullptr && *SecondaryLanguagesSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  PackageList *List = Lookup(Handle);
  if (List == nullptr) {
    return EFI_NOT_FOUND;
  }
  HiiStringPackage *Pack = StringPackage(*List, Tag);
  // The list exists but has no package for this language, hence an error other than the
  // EFI_NOT_FOUND of an unknown handle.
  if (Pack == nullptr) {
    return EFI_INVALID_LANGUAGE;
  }
  // Everything after the first ';' is secondary: "en-US;fr-FR;de-DE" gives "fr-FR;de-DE". A field
  // without ';' gives an empty string, not an error.
  size_t Split = Pack->Language.find(';');
  std::string Rest = Split == std::string::npos ? std::string() : Pack->Language.substr(Split + 1);
  return ReturnText(Rest, reinterpret_cast<char *>(SecondaryLanguages), SecondaryLanguagesSize);
}

// --- Protocol entry points.

HiiDatabase *HiiDatabase::FromProtocol(const EFI_HII_STRING_PROTOCOL *This)
{
  // The cast relies on Protocol being the first member of StrInstance, so both share one address;
  // keep it first. It holds only for the instance inside a HiiDatabase, since a copied protocol
  // structure has no Owner behind it.
  return This == nullptr ? nullptr : reinterpret_cast<const StrInstance *>(This)->Owner;
}

namespace {

// The entry points recover the database from This and forward to the method of the same purpose.
// The font information is ignored here, as the database keeps none.
EFI_STATUS EFIAPI StrNewString(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                               EFI_STRING_ID *StringId, const CHAR8 *Language, const CHAR16 *LanguageName,
                               const EFI_STRING String, const EFI_FONT_INFO *StringFontInfo)
{
  HiiDatabase *Db = HiiDatabase::FromProtocol(This);
  return Db == nullptr ? EFI_INVALID_PARAMETER : Db->NewString(PackageList, StringId, Language, LanguageName, String);
}

// The protocol and the method take the language before the handle, unlike the other string
// services.
EFI_STATUS EFIAPI StrGetString(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language,
                               EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, EFI_STRING String,
                               UINTN *StringSize, EFI_FONT_INFO **StringFontInfo)
{
  HiiDatabase *Db = HiiDatabase::FromProtocol(This);
  return Db == nullptr ? EFI_INVALID_PARAMETER
                       : Db->GetString(Language, PackageList, StringId, String, StringSize, StringFontInfo);
}

EFI_STATUS EFIAPI StrSetString(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                               EFI_STRING_ID StringId, const CHAR8 *Language, const EFI_STRING String,
                               const EFI_FONT_INFO *StringFontInfo)
{
  HiiDatabase *Db = HiiDatabase::FromProtocol(This);
  return Db == nullptr ? EFI_INVALID_PARAMETER : Db->SetString(PackageList, StringId, Language, String);
}

EFI_STATUS EFIAPI StrGetLanguages(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                  CHAR8 *Languages, UINTN *LanguagesSize)
{
  HiiDatabase *Db = HiiDatabase::FromProtocol(This);
  return Db == nullptr ? EFI_INVALID_PARAMETER : Db->GetLanguages(PackageList, Languages, LanguagesSize);
}

EFI_STATUS EFIAPI StrGetSecondaryLanguages(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                           const CHAR8 *PrimaryLanguage, CHAR8 *SecondaryLanguages,
                                           UINTN *SecondaryLanguagesSize)
{
  HiiDatabase *Db = HiiDatabase::FromProtocol(This);
  return Db == nullptr ? EFI_INVALID_PARAMETER
                       : Db->GetSecondaryLanguages(PackageList, PrimaryLanguage, SecondaryLanguages,
                                                   SecondaryLanguagesSize);
}

}  // namespace

// Owner must be set before the protocol is handed out, as FromProtocol reads it on each call. The
// initialisers are positional and must follow the member order of EFI_HII_STRING_PROTOCOL.
void HiiDatabase::FillStringProtocol()
{
  Str_.Owner = this;
  Str_.Protocol = EFI_HII_STRING_PROTOCOL{StrNewString, StrGetString, StrSetString, StrGetLanguages,
                                          StrGetSecondaryLanguages};
}

}  // namespace Dxe
