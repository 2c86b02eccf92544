// The HII database: registration, update, removal, listing and export of
// package lists, and package notifications.
#include "HiiDatabase.h"

#include <algorithm>
#include <cstring>

namespace Dxe {

namespace {

// Stores package lists under handles and tells registered functions when packages come and go.
// NewPackageList and UpdatePackageList pass the caller's bytes through ParseList, which checks and
// splits them before the database changes; the export calls join the pieces again, after Encode
// has refreshed altered string packages. Lists_ owns the records, Order_ keeps their registration
// order for listing and export, and both must change together. The Db functions at the end are the
// protocol's entry points and hand each call to the object behind the protocol pointer.
bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

// Copies the header out because a package can start at any byte offset, where a direct read might
// be misaligned. The caller must already know that a whole header is left at At.
EFI_HII_PACKAGE_HEADER ReadPackageHeader(const uint8_t *At)
{
  EFI_HII_PACKAGE_HEADER Header;
  std::memcpy(&Header, At, sizeof(Header));
  return Header;
}

// The GUID of a GUID package (its bytes right after the header).
EFI_GUID PackageGuidOf(const std::vector<uint8_t> &Bytes)
{
  EFI_GUID Guid{};
  // A package too short for a GUID gives all zeros. Notify calls this for other package types too
  // and ignores the result for them.
  if (Bytes.size() >= sizeof(EFI_HII_GUID_PACKAGE_HDR)) {
    std::memcpy(&Guid, Bytes.data() + sizeof(EFI_HII_PACKAGE_HEADER), sizeof(Guid));
  }
  return Guid;
}

}  // namespace

// Walks the opcodes and counts open scopes. A form set holding one form gives depth 1, 2, then 1
// and 0 at the two END opcodes, and passes. An END with no open scope fails at once, and a scope
// still open at the end fails the final test. Zero bytes count as well formed.
bool IfrWellFormed(const uint8_t *Ops, size_t Length)
{
  size_t Depth = 0;
  size_t At = 0;
  while (At < Length) {
    if (Length - At < sizeof(EFI_IFR_OP_HEADER)) {
      return false;
    }
    EFI_IFR_OP_HEADER Op;
    std::memcpy(&Op, Ops + At, sizeof(Op));
    // A length below the header size could keep the walk from moving on, and one beyond the
    // remaining bytes would lead past the buffer. At never exceeds Length, so the subtraction
    // cannot wrap.
    if (Op.Length < sizeof(EFI_IFR_OP_HEADER) || Op.Length > Length - At) {
      return false;
    }
    if (Op.OpCode == EFI_IFR_END_OP) {
      if (Depth == 0) {
        return false;
      }
      Depth--;
    }
    if (Op.Scope) {
      Depth++;
    }
    At += Op.Length;
  }
  return Depth == 0;
}

HiiDatabase::HiiDatabase() { FillProtocols(); }

HiiDatabase::~HiiDatabase() = default;

HiiDatabase::PackageList *HiiDatabase::Lookup(EFI_HII_HANDLE Handle)
{
  auto Found = Lists_.find(Handle);
  // The map holds the record through a unique_ptr, so the pointer stays good while other lists are
  // added or removed, until this list itself is removed.
  return Found == Lists_.end() ? nullptr : Found->second.get();
}

const HiiDatabase::PackageList *HiiDatabase::Find(EFI_HII_HANDLE Handle) const
{
  auto Found = Lists_.find(Handle);
  return Found == Lists_.end() ? nullptr : Found->second.get();
}

// Returns a copy in registration order, so a caller may remove lists while walking it.
std::vector<EFI_HII_HANDLE> HiiDatabase::Handles() const { return Order_; }

// Collects into a local vector and hands it over only at the end, so Out is untouched on failure.
// The only bound is the list's own PackageLength, so the caller must supply that many readable
// bytes.
EFI_STATUS HiiDatabase::ParseList(const EFI_HII_PACKAGE_LIST_HEADER *List, std::vector<Package> *Out) const
{
  EFI_HII_PACKAGE_LIST_HEADER Header;
  std::memcpy(&Header, List, sizeof(Header));
  // The walk starts right after the 20-byte list header, so a smaller total length cannot describe
  // a list. Exactly 20 is accepted and gives no packages.
  if (Header.PackageLength < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) {
    return EFI_INVALID_PARAMETER;
  }
  const auto *Bytes = reinterpret_cast<const uint8_t *>(List);
  size_t At = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  size_t End = Header.PackageLength;
  std::vector<Package> Packages;
  // The END package closes the list; a list that simply runs out at its
  // length is taken as ended there.
  while (At < End) {
    if (End - At < sizeof(EFI_HII_PACKAGE_HEADER)) {
      return EFI_INVALID_PARAMETER;
    }
    EFI_HII_PACKAGE_HEADER Pack = ReadPackageHeader(Bytes + At);
    // Length includes the package's own header. With 12 bytes left, a length of 16 is refused; a
    // length of 0 is refused too, as the walk would never advance.
    if (Pack.Length < sizeof(EFI_HII_PACKAGE_HEADER) || Pack.Length > End - At) {
      return EFI_INVALID_PARAMETER;
    }
    // The END package is not stored, because Export appends a fresh one. Bytes after it are
    // ignored.
    if (Pack.Type == EFI_HII_PACKAGE_END) {
      break;
    }
    Package P;
    P.Type = UINT8(Pack.Type);
    P.Bytes.assign(Bytes + At, Bytes + At + Pack.Length);
    switch (Pack.Type) {
      // This type serves as the match-everything value in ListPackageLists, so no stored package
      // may carry it.
      case EFI_HII_PACKAGE_TYPE_ALL:
        return EFI_INVALID_PARAMETER;
      case EFI_HII_PACKAGE_TYPE_GUID:
        if (Pack.Length < sizeof(EFI_HII_GUID_PACKAGE_HDR)) {
          return EFI_INVALID_PARAMETER;
        }
        break;
      case EFI_HII_PACKAGE_FORMS:
        // The opcodes start directly after the package header, which is therefore left out of the
        // check.
        if (!IfrWellFormed(P.Bytes.data() + sizeof(EFI_HII_PACKAGE_HEADER),
                           P.Bytes.size() - sizeof(EFI_HII_PACKAGE_HEADER))) {
          return EFI_INVALID_PARAMETER;
        }
        break;
      case EFI_HII_PACKAGE_STRINGS: {
        // The decoded strings are kept beside the raw bytes. Encode later rebuilds Bytes from them
        // if they were changed.
        P.Strings = std::make_unique<HiiStringPackage>();
        EFI_STATUS Status = DecodeStringPackage(P.Bytes.data(), P.Bytes.size(), P.Strings.get());
        if (EFI_ERROR(Status)) {
          return Status;
        }
        break;
      }
      default:
        break;
    }
    Packages.push_back(std::move(P));
    At += Pack.Length;
  }
  *Out = std::move(Packages);
  return EFI_SUCCESS;
}

// Calls every registration whose event mask and package type fit this package; GUID packages must
// match in GUID as well. The functions receive pointers into Pack and to the local Guid, so these
// are meant for use during the call only.
void HiiDatabase::Notify(const PackageList &List, const Package &Pack, EFI_HII_DATABASE_NOTIFY_TYPE Type)
{
  EFI_GUID Guid = PackageGuidOf(Pack.Bytes);
  // A notify function may register or drop notifications: walk a copy.
  std::map<EFI_HANDLE, Notification> Current = Notifications_;
  for (const auto &[Handle, N] : Current) {
    // NotifyType is a bit mask: a registration for NEW_PACK and REMOVE_PACK together is called for
    // either, but not for ADD_PACK.
    if ((N.NotifyType & Type) == 0 || N.PackageType != Pack.Type) {
      continue;
    }
    if (Pack.Type == EFI_HII_PACKAGE_TYPE_GUID && !SameGuid(N.PackageGuid, Guid)) {
      continue;
    }
    N.Fn(Pack.Type, Pack.Type == EFI_HII_PACKAGE_TYPE_GUID ? &Guid : nullptr,
         reinterpret_cast<const EFI_HII_PACKAGE_HEADER *>(Pack.Bytes.data()), List.Handle, Type);
  }
}

// Checks the GUID and parses the list before touching the maps, so a refused list leaves no trace
// and causes no notification.
EFI_STATUS HiiDatabase::NewPackageList(const EFI_HII_PACKAGE_LIST_HEADER *List, EFI_HANDLE DriverHandle,
                                       EFI_HII_HANDLE *Handle)
{
  if (List == nullptr || Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_GUID Guid;
  std::memcpy(&Guid, &List->PackageListGuid, sizeof(Guid));
  // A package list GUID names one list in the database.
  for (const auto &[Key, Existing] : Lists_) {
    if (SameGuid(Existing->Guid, Guid)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  auto Record = std::make_unique<PackageList>();
  EFI_STATUS Status = ParseList(List, &Record->Packages);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Handles are never reused, so a stale one cannot reach a newer list.
  Record->Handle = reinterpret_cast<EFI_HII_HANDLE>(NextHandle_++ * 0x10);
  Record->Guid = Guid;
  Record->DriverHandle = DriverHandle;
  // The reference is taken before Record is moved into the map. Moving the unique_ptr does not
  // move the object it points to, so Added stays valid.
  PackageList &Added = *Record;
  Lists_[Record->Handle] = std::move(Record);
  Order_.push_back(Added.Handle);
  *Handle = Added.Handle;
  // Notified only after the list is stored and *Handle is set, so a notify function can already
  // look the handle up.
  for (const Package &Pack : Added.Packages) {
    Notify(Added, Pack, EFI_HII_DATABASE_NOTIFY_NEW_PACK);
  }
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::RemovePackageList(EFI_HII_HANDLE Handle)
{
  PackageList *List = Lookup(Handle);
  if (List == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Notified before the erase, so the handle still resolves and the package bytes still exist
  // while the functions run.
  for (const Package &Pack : List->Packages) {
    Notify(*List, Pack, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);
  }
  std::erase(Order_, Handle);
  Lists_.erase(Handle);
  return EFI_SUCCESS;
}

// Replaces by package type, not package by package. If the record holds forms and strings and the
// new list brings two forms packages, the old forms go, the strings stay and both new ones are
// appended. The list keeps its handle, GUID and driver handle, whatever GUID the new header
// carries.
EFI_STATUS HiiDatabase::UpdatePackageList(EFI_HII_HANDLE Handle, const EFI_HII_PACKAGE_LIST_HEADER *List)
{
  if (List == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PackageList *Record = Lookup(Handle);
  if (Record == nullptr) {
    return EFI_NOT_FOUND;
  }
  std::vector<Package> Incoming;
  // Parsed in full before anything is removed, so a malformed update leaves the old packages in
  // place.
  EFI_STATUS Status = ParseList(List, &Incoming);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Every package type the new list carries replaces the old packages of
  // that type; the other packages stay.
  std::vector<UINT8> Types;
  for (const Package &Pack : Incoming) {
    if (std::find(Types.begin(), Types.end(), Pack.Type) == Types.end()) {
      Types.push_back(Pack.Type);
    }
  }
  std::vector<Package> Kept;
  for (Package &Pack : Record->Packages) {
    if (std::find(Types.begin(), Types.end(), Pack.Type) != Types.end()) {
      Notify(*Record, Pack, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);
    } else {
      Kept.push_back(std::move(Pack));
    }
  }
  Record->Packages = std::move(Kept);
  // Marks where the new packages begin, so the last loop reports only those. It runs after all of
  // them are in the record, so each call sees the finished list.
  size_t First = Record->Packages.size();
  for (Package &Pack : Incoming) {
    Record->Packages.push_back(std::move(Pack));
  }
  for (size_t I = First; I < Record->Packages.size(); I++) {
    Notify(*Record, Record->Packages[I], EFI_HII_DATABASE_NOTIFY_ADD_PACK);
  }
  return EFI_SUCCESS;
}

// Returns the handles of lists with at least one matching package, in registration order. When
// nothing matches, the result is EFI_NOT_FOUND and the caller's length is left as it was.
EFI_STATUS HiiDatabase::ListPackageLists(UINT8 PackageType, const EFI_GUID *PackageGuid, UINTN *HandleBufferLength,
                                         EFI_HII_HANDLE *Handle)
{
  if (HandleBufferLength == nullptr || (*HandleBufferLength > 0 && Handle == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // A GUID must be given exactly when the type is the GUID type; a GUID passed with any other type
  // is refused too.
  if ((PackageType == EFI_HII_PACKAGE_TYPE_GUID) != (PackageGuid != nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HII_HANDLE> Matches;
  for (EFI_HII_HANDLE Key : Order_) {
    const PackageList &List = *Lists_.at(Key);
    // For the match-everything type this is true from the start, so even a list without packages
    // is returned.
    bool Match = PackageType == EFI_HII_PACKAGE_TYPE_ALL;
    for (const Package &Pack : List.Packages) {
      if (Match) {
        break;
      }
      Match = Pack.Type == PackageType &&
              (PackageType != EFI_HII_PACKAGE_TYPE_GUID || SameGuid(PackageGuidOf(Pack.Bytes), *PackageGuid));
    }
    if (Match) {
      Matches.push_back(Key);
    }
  }
  if (Matches.empty()) {
    return EFI_NOT_FOUND;
  }
  // Lengths are in bytes, not handles: three matches on a 64-bit platform need 24. A caller can
  // pass 0 first, then call again with the length it is told.
  UINTN Needed = Matches.size() * sizeof(EFI_HII_HANDLE);
  if (*HandleBufferLength < Needed) {
    *HandleBufferLength = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  *HandleBufferLength = Needed;
  std::memcpy(Handle, Matches.data(), Needed);
  return EFI_SUCCESS;
}

// Rebuilds Bytes only for packages flagged as changed, which must have decoded Strings. An empty
// encoding means failure; that package stays flagged and keeps its old bytes.
EFI_STATUS HiiDatabase::Encode(PackageList &List)
{
  for (Package &Pack : List.Packages) {
    if (Pack.StringsChanged) {
      std::vector<uint8_t> Bytes = EncodeStringPackage(*Pack.Strings);
      if (Bytes.empty()) {
        return EFI_OUT_OF_RESOURCES;
      }
      Pack.Bytes = std::move(Bytes);
      Pack.StringsChanged = false;
    }
  }
  return EFI_SUCCESS;
}

// Returns an empty vector for an unknown handle or a failed encoding. A successful export has at
// least the list header and the END package, so empty always means failure.
std::vector<uint8_t> HiiDatabase::Export(EFI_HII_HANDLE Handle)
{
  PackageList *List = Lookup(Handle);
  if (List == nullptr || EFI_ERROR(Encode(*List))) {
    return {};
  }
  // Leaves room for the header, which is filled in last because its length is known only then. One
  // 100-byte package gives 20 + 100 + 4 = 124.
  std::vector<uint8_t> Out(sizeof(EFI_HII_PACKAGE_LIST_HEADER));
  for (const Package &Pack : List->Packages) {
    Out.insert(Out.end(), Pack.Bytes.begin(), Pack.Bytes.end());
  }
  EFI_HII_PACKAGE_HEADER End{};
  End.Length = sizeof(End);
  End.Type = EFI_HII_PACKAGE_END;
  const auto *EndBytes = reinterpret_cast<const uint8_t *>(&End);
  Out.insert(Out.end(), EndBytes, EndBytes + sizeof(End));
  EFI_HII_PACKAGE_LIST_HEADER Header;
  Header.PackageListGuid = List->Guid;
  Header.PackageLength = UINT32(Out.size());
  std::memcpy(Out.data(), &Header, sizeof(Header));
  return Out;
}

// A null Handle exports every list, one after another in registration order. Each starts with its
// own header, whose length leads to the next. With no lists registered this succeeds with size 0.
EFI_STATUS HiiDatabase::ExportPackageLists(EFI_HII_HANDLE Handle, UINTN *BufferSize,
                                           EFI_HII_PACKAGE_LIST_HEADER *Buffer)
{
  if (BufferSize == nullptr || (*BufferSize > 0 && Buffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Handle != nullptr && Lookup(Handle) == nullptr) {
    return EFI_NOT_FOUND;
  }
  std::vector<uint8_t> All;
  for (EFI_HII_HANDLE Key : Order_) {
    if (Handle != nullptr && Key != Handle) {
      continue;
    }
    std::vector<uint8_t> One = Export(Key);
    // The handle comes from Order_ and so exists, which leaves a failed string encoding as the
    // cause.
    if (One.empty()) {
      return EFI_OUT_OF_RESOURCES;
    }
    All.insert(All.end(), One.begin(), One.end());
  }
  if (*BufferSize < All.size()) {
    *BufferSize = All.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  *BufferSize = All.size();
  // Buffer may be null when there is nothing to copy, so memcpy is skipped then.
  if (!All.empty()) {
    std::memcpy(Buffer, All.data(), All.size());
  }
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::RegisterPackageNotify(UINT8 PackageType, const EFI_GUID *PackageGuid,
                                              EFI_HII_DATABASE_NOTIFY Fn, EFI_HII_DATABASE_NOTIFY_TYPE NotifyType,
                                              EFI_HANDLE *NotifyHandle)
{
  if (Fn == nullptr || NotifyHandle == nullptr || NotifyType == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // The same rule as in ListPackageLists: type and GUID must agree, since Notify compares GUIDs
  // only for GUID packages.
  if ((PackageType == EFI_HII_PACKAGE_TYPE_GUID) != (PackageGuid != nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  Notification N{PackageType, PackageGuid != nullptr ? *PackageGuid : EFI_GUID{}, Fn, NotifyType};
  // Shares the counter with the package lists, but the added 8 keeps the two kinds apart: counter
  // 3 would give 0x30 for a list and 0x38 for a notification.
  EFI_HANDLE Handle = reinterpret_cast<EFI_HANDLE>(NextHandle_++ * 0x10 + 8);
  Notifications_[Handle] = N;
  *NotifyHandle = Handle;
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::UnregisterPackageNotify(EFI_HANDLE NotifyHandle)
{
  // erase returns the number of entries removed, so 0 means the handle was never registered or is
  // already gone.
  return Notifications_.erase(NotifyHandle) == 0 ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::GetPackageListHandle(EFI_HII_HANDLE Handle, EFI_HANDLE *DriverHandle)
{
  if (DriverHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const PackageList *List = Find(Handle);
  // An unknown handle is an invalid parameter here, unlike the update and remove calls, which
  // answer EFI_NOT_FOUND.
  if (List == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *DriverHandle = List->DriverHandle;
  return EFI_SUCCESS;
}

// Returns copies, package headers included, so they outlive later changes to the list. An unknown
// handle gives an empty result, the same as a list without forms.
std::vector<std::vector<uint8_t>> HiiDatabase::FormsPackages(EFI_HII_HANDLE Handle) const
{
  std::vector<std::vector<uint8_t>> Forms;
  if (const PackageList *List = Find(Handle)) {
    for (const Package &Pack : List->Packages) {
      if (Pack.Type == EFI_HII_PACKAGE_FORMS) {
        Forms.push_back(Pack.Bytes);
      }
    }
  }
  return Forms;
}

// --- Protocol entry points.

HiiDatabase *HiiDatabase::FromProtocol(const EFI_HII_DATABASE_PROTOCOL *This)
{
  // Relies on the protocol being the first member of DbInstance, so This must be the pointer the
  // database handed out and not a copy of the structure.
  return This == nullptr ? nullptr : reinterpret_cast<const DbInstance *>(This)->Owner;
}

namespace {

// Declared ahead because FillProtocols needs the addresses, while the bodies follow after it.
EFI_STATUS EFIAPI DbNewPackageList(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_HII_PACKAGE_LIST_HEADER *List,
                                   EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle);
EFI_STATUS EFIAPI DbRemovePackageList(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle);
EFI_STATUS EFIAPI DbUpdatePackageList(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                      const EFI_HII_PACKAGE_LIST_HEADER *List);
EFI_STATUS EFIAPI DbListPackageLists(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                     const EFI_GUID *PackageGuid, UINTN *HandleBufferLength, EFI_HII_HANDLE *Handle);
EFI_STATUS EFIAPI DbExportPackageLists(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                       UINTN *BufferSize, EFI_HII_PACKAGE_LIST_HEADER *Buffer);
EFI_STATUS EFIAPI DbRegisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                          const EFI_GUID *PackageGuid, EFI_HII_DATABASE_NOTIFY Fn,
                                          EFI_HII_DATABASE_NOTIFY_TYPE NotifyType, EFI_HANDLE *NotifyHandle);
EFI_STATUS EFIAPI DbUnregisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HANDLE NotifyHandle);
EFI_STATUS EFIAPI DbFindKeyboardLayouts(const EFI_HII_DATABASE_PROTOCOL *This, UINT16 *KeyGuidBufferLength,
                                        EFI_GUID *KeyGuidBuffer);
EFI_STATUS EFIAPI DbGetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_GUID *KeyGuid,
                                      UINT16 *KeyboardLayoutLength, EFI_HII_KEYBOARD_LAYOUT *KeyboardLayout);
EFI_STATUS EFIAPI DbSetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *This, EFI_GUID *KeyGuid);
EFI_STATUS EFIAPI DbGetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE PackageListHandle,
                                         EFI_HANDLE *DriverHandle);

}  // namespace

// The initialiser is positional, so the functions must stand in the order of the protocol's
// members. Owner ties the structure to this object, which must not move afterwards.
void HiiDatabase::FillProtocols()
{
  Db_.Owner = this;
  Db_.Protocol = EFI_HII_DATABASE_PROTOCOL{
      DbNewPackageList,     DbRemovePackageList,   DbUpdatePackageList, DbListPackageLists,
      DbExportPackageLists, DbRegisterPackageNotify, DbUnregisterPackageNotify, DbFindKeyboardLayouts,
      DbGetKeyboardLayout,  DbSetKeyboardLayout,   DbGetPackageListHandle,
  };
  FillStringProtocol();
}

namespace {

// Like the other forwarding entry points below, it rejects a null This and leaves all other
// argument checks to the method.
EFI_STATUS EFIAPI DbNewPackageList(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_HII_PACKAGE_LIST_HEADER *List,
                                   EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle)
{
  HiiDatabase *Db = HiiDatabase::FromProtocol(This);
  return Db == nullptr ? EFI_INVALID_PARAMETER : Db->NewPackageList(List, DriverHandle, Handle);
}

EFI_STATUS EFIAPI DbRemovePackageList(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle)
{
  HiiDatabase *Db = HiiDatabase::FromProtocol(This);
  return Db == nullptr ? EFI_INVALID_PARAMETER : Db->RemovePackageList(Handle);
}

EFI_STATUS EFIAPI DbUpdatePackageList(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                      const EFI_HII_PACKAGE_LIST_HEADER *List)
{
  HiiDatabase *Db = HiiDatabase::FromProtocol(This);
  return Db == nullptr ? EFI_INVALID_PARAMETER : Db->UpdatePackageList(Handle, List);
}

EFI_STATUS EFIAPI DbListPackageLists(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                     const EFI_GUID *PackageGuid, UINTN *HandleBufferLength, EFI_HII_HANDLE *Handle)
{
  HiiDatabase *Db = HiiDatabase::FromProtocol(This);
  return Db == nullptr ? EFI_INVALID_PARAMETER
                       : Db->ListPackageLists(PackageType, PackageGuid, HandleBufferLength, Handle);
}

EFI_STATUS EFIAPI DbExportPackageLists(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                       UINTN *BufferSize, EFI_HII_PACKAGE_LIST_HEADER *Buffer)
{
  HiiDatabase *Db = HiiDatabase::FromProtocol(This);
  return Db == nullptr ? EFI_INVALID_PARAMETER : Db->ExportPackageLists(Handle, BufferSize, Buffer);
}

EFI_STATUS EFIAPI DbRegisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                          const EFI_GUID *PackageGuid, EFI_HII_DATABASE_NOTIFY Fn,
                                          EFI_HII_DATABASE_NOTIFY_TYPE NotifyType, EFI_HANDLE *NotifyHandle)
{
  HiiDatabase *Db = HiiDatabase::FromProtocol(This);
  return Db == nullptr ? EFI_INVALID_PARAMETER
                       : Db->RegisterPackageNotify(PackageType, PackageGuid, Fn, NotifyType, NotifyHandle);
}

EFI_STATUS EFIAPI DbUnregisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HANDLE NotifyHandle)
{
  HiiDatabase *Db = HiiDatabase::FromProtocol(This);
  return Db == nullptr ? EFI_INVALID_PARAMETER : Db->UnregisterPackageNotify(NotifyHandle);
}

// The platform has no keyboard layout packages to offer.
EFI_STATUS EFIAPI DbFindKeyboardLayouts(const EFI_HII_DATABASE_PROTOCOL *This, UINT16 *KeyGuidBufferLength,
                                        EFI_GUID *KeyGuidBuffer)
{
  // This is not examined, as the answer needs no database state. The two layout calls below do the
  // same: a missing required argument is invalid, anything else is not found.
  return KeyGuidBufferLength == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI DbGetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_GUID *KeyGuid,
                                      UINT16 *KeyboardLayoutLength, EFI_HII_KEYBOARD_LAYOUT *KeyboardLayout)
{
  return KeyboardLayoutLength == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI DbSetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *This, EFI_GUID *KeyGuid)
{
  return KeyGuid == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI DbGetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE PackageListHandle,
                                         EFI_HANDLE *DriverHandle)
{
  HiiDatabase *Db = HiiDatabase::FromProtocol(This);
  return Db == nullptr ? EFI_INVALID_PARAMETER : Db->GetPackageListHandle(PackageListHandle, DriverHandle);
}

}  // namespace

}  // namespace Dxe
