// The HII database of the host DXE core: package lists registered by the
// drivers, served through EFI_HII_DATABASE_PROTOCOL and, for the string
// packages, EFI_HII_STRING_PROTOCOL.
//
// A package list is checked as a whole when it arrives (every package
// inside the list's length, string packages decoded block by block, forms
// packages walked opcode by opcode with their scopes balanced), so what the
// database holds is always well formed.  String packages are kept decoded,
// one per language, and encoded again (UCS-2 and SKIP blocks) only when a
// string of theirs has changed; every other package keeps its bytes.
//
// The database runs on the boot processor like every DXE service; it is
// re-entrant (a package notification may call back into it) but not
// thread-safe.
#pragma once

#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>
#include <Uefi/Uefi.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Dxe {

// A string package, decoded.  Font information of the font blocks is not
// kept: their text is.
struct HiiStringPackage {
  std::string Language;              // the header's language field ("en-US" or "en-US;fr-FR")
  std::vector<uint8_t> LanguageWindow;  // 32 bytes as in the header
  EFI_STRING_ID LanguageName = 0;
  std::map<EFI_STRING_ID, std::u16string> Strings;

  // The primary language: the language field up to its first ';'.
  std::string_view Primary() const;
};

// Decodes a string package (header included, Length bytes).  Malformed
// packages (a header or block that runs past the package, a string without
// terminator, a duplicate of an id not yet defined, ids past 0xFFFF, no END
// block) give EFI_INVALID_PARAMETER; SCSU-encoded strings, which this
// database does not convert, EFI_UNSUPPORTED.
EFI_STATUS DecodeStringPackage(const uint8_t *Package, size_t Length, HiiStringPackage *Out);
// Encodes a package with UCS-2 blocks, SKIP blocks over unused ids and an
// END block.  Empty when it would not fit a package's 24-bit length.
std::vector<uint8_t> EncodeStringPackage(const HiiStringPackage &Package);

class HiiDatabase {
 public:
  struct Package {
    UINT8 Type = 0;
    std::vector<uint8_t> Bytes;               // the package as registered (or last encoded)
    std::unique_ptr<HiiStringPackage> Strings;  // string packages only
    bool StringsChanged = false;              // Bytes must be encoded again
  };
  struct PackageList {
    EFI_HII_HANDLE Handle = nullptr;
    EFI_GUID Guid{};
    EFI_HANDLE DriverHandle = nullptr;
    std::vector<Package> Packages;  // in order, the END package left out
  };

  HiiDatabase();
  ~HiiDatabase();
  HiiDatabase(const HiiDatabase &) = delete;
  HiiDatabase &operator=(const HiiDatabase &) = delete;

  EFI_HII_DATABASE_PROTOCOL *Protocol() { return &Db_.Protocol; }
  EFI_HII_STRING_PROTOCOL *StringProtocol() { return &Str_.Protocol; }
  // The database behind a protocol instance of this class (NULL for none).
  static HiiDatabase *FromProtocol(const EFI_HII_DATABASE_PROTOCOL *This);
  static HiiDatabase *FromProtocol(const EFI_HII_STRING_PROTOCOL *This);

  // --- EFI_HII_DATABASE_PROTOCOL services.
  EFI_STATUS NewPackageList(const EFI_HII_PACKAGE_LIST_HEADER *List, EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle);
  EFI_STATUS RemovePackageList(EFI_HII_HANDLE Handle);
  EFI_STATUS UpdatePackageList(EFI_HII_HANDLE Handle, const EFI_HII_PACKAGE_LIST_HEADER *List);
  EFI_STATUS ListPackageLists(UINT8 PackageType, const EFI_GUID *PackageGuid, UINTN *HandleBufferLength,
                              EFI_HII_HANDLE *Handle);
  EFI_STATUS ExportPackageLists(EFI_HII_HANDLE Handle, UINTN *BufferSize, EFI_HII_PACKAGE_LIST_HEADER *Buffer);
  EFI_STATUS RegisterPackageNotify(UINT8 PackageType, const EFI_GUID *PackageGuid, EFI_HII_DATABASE_NOTIFY Fn,
                                   EFI_HII_DATABASE_NOTIFY_TYPE NotifyType, EFI_HANDLE *NotifyHandle);
  EFI_STATUS UnregisterPackageNotify(EFI_HANDLE NotifyHandle);
  EFI_STATUS GetPackageListHandle(EFI_HII_HANDLE Handle, EFI_HANDLE *DriverHandle);

  // --- EFI_HII_STRING_PROTOCOL services (HiiStrings.cpp).
  EFI_STATUS NewString(EFI_HII_HANDLE Handle, EFI_STRING_ID *StringId, const CHAR8 *Language,
                       const CHAR16 *LanguageName, const CHAR16 *String);
  EFI_STATUS GetString(const CHAR8 *Language, EFI_HII_HANDLE Handle, EFI_STRING_ID StringId, EFI_STRING String,
                       UINTN *StringSize, EFI_FONT_INFO **StringFontInfo);
  EFI_STATUS SetString(EFI_HII_HANDLE Handle, EFI_STRING_ID StringId, const CHAR8 *Language, const CHAR16 *String);
  EFI_STATUS GetLanguages(EFI_HII_HANDLE Handle, CHAR8 *Languages, UINTN *LanguagesSize);
  EFI_STATUS GetSecondaryLanguages(EFI_HII_HANDLE Handle, const CHAR8 *PrimaryLanguage, CHAR8 *SecondaryLanguages,
                                   UINTN *SecondaryLanguagesSize);

  // --- Host API for the configuration routing, the browser and tests.
  const PackageList *Find(EFI_HII_HANDLE Handle) const;
  std::vector<EFI_HII_HANDLE> Handles() const;
  // The list as ExportPackageLists gives it (empty for an unknown handle).
  std::vector<uint8_t> Export(EFI_HII_HANDLE Handle);
  // The forms packages of the list, header included.
  std::vector<std::vector<uint8_t>> FormsPackages(EFI_HII_HANDLE Handle) const;
  // A string as GetString would give it; false when there is none.
  bool String(EFI_HII_HANDLE Handle, std::string_view Language, EFI_STRING_ID Id, std::u16string *Out) const;

 private:
  struct DbInstance {
    EFI_HII_DATABASE_PROTOCOL Protocol;
    HiiDatabase *Owner;
  };
  struct StrInstance {
    EFI_HII_STRING_PROTOCOL Protocol;
    HiiDatabase *Owner;
  };
  struct Notification {
    UINT8 PackageType;
    EFI_GUID PackageGuid;
    EFI_HII_DATABASE_NOTIFY Fn;
    EFI_HII_DATABASE_NOTIFY_TYPE NotifyType;
  };

  void FillProtocols();
  void FillStringProtocol();  // HiiStrings.cpp

  PackageList *Lookup(EFI_HII_HANDLE Handle);
  // Checks and decodes the packages of List.
  EFI_STATUS ParseList(const EFI_HII_PACKAGE_LIST_HEADER *List, std::vector<Package> *Out) const;
  // Brings the bytes of changed string packages up to date.
  EFI_STATUS Encode(PackageList &List);
  void Notify(const PackageList &List, const Package &Pack, EFI_HII_DATABASE_NOTIFY_TYPE Type);
  // The string package of List whose primary language is Language.
  HiiStringPackage *StringPackage(PackageList &List, std::string_view Language);
  static bool HasString(const PackageList &List, EFI_STRING_ID Id);

  DbInstance Db_;
  StrInstance Str_;
  std::map<EFI_HII_HANDLE, std::unique_ptr<PackageList>> Lists_;
  std::vector<EFI_HII_HANDLE> Order_;  // registration order
  std::map<EFI_HANDLE, Notification> Notifications_;
  uintptr_t NextHandle_ = 1;
};

// True when Length bytes of IFR opcodes are well formed: every opcode at
// least a header long and inside the package, every END closing a scope,
// every scope closed.
bool IfrWellFormed(const uint8_t *Ops, size_t Length);

}  // namespace Dxe
