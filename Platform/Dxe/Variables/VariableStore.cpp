// GetVariable, GetNextVariableName, SetVariable and QueryVariableInfo.
// The file format and the output directory are in VariableFile.cpp.
#include "VariableStore.h"

#include <atomic>
#include <cstring>

namespace Dxe {

namespace {

// SetVariable treats a request with neither of these bits as a delete, while QueryVariableInfo
// refuses it.
constexpr UINT32 AccessAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 AuthenticatedAttributes =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
// A request with a bit outside this set is refused. The authenticated bits are included so that
// they get EFI_UNSUPPORTED later rather than EFI_INVALID_PARAMETER here.
constexpr UINT32 KnownAttributes = EFI_VARIABLE_NON_VOLATILE | AccessAttributes |
                                   EFI_VARIABLE_HARDWARE_ERROR_RECORD | AuthenticatedAttributes |
                                   EFI_VARIABLE_APPEND_WRITE;

// The service table holds plain function pointers with no object argument, so the thunks find
// their store through this one process-wide pointer.
std::atomic<VariableStore *> ActiveInstance{nullptr};

EFI_STATUS EFIAPI GetVariableThunk(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize, VOID *Data)
{
  // Looked up on each call, so the table keeps working when another store is installed and answers
  // EFI_NOT_READY once the active one is destroyed.
  VariableStore *Store = VariableStore::Active();
  return Store == nullptr ? EFI_NOT_READY : Store->GetVariable(Name, Guid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI GetNextVariableNameThunk(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid)
{
  VariableStore *Store = VariableStore::Active();
  return Store == nullptr ? EFI_NOT_READY : Store->GetNextVariableName(NameSize, Name, Guid);
}

EFI_STATUS EFIAPI SetVariableThunk(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize, VOID *Data)
{
  VariableStore *Store = VariableStore::Active();
  return Store == nullptr ? EFI_NOT_READY : Store->SetVariable(Name, Guid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI QueryVariableInfoThunk(UINT32 Attributes, UINT64 *MaximumStorageSize,
                                         UINT64 *RemainingStorageSize, UINT64 *MaximumVariableSize)
{
  VariableStore *Store = VariableStore::Active();
  return Store == nullptr
             ? EFI_NOT_READY
             : Store->QueryVariableInfo(Attributes, MaximumStorageSize, RemainingStorageSize, MaximumVariableSize);
}

}  // namespace

// StoreSize limits volatile and non-volatile variables separately, each against the full figure.
// MaxVariableSize bounds one record including its header and name.
VariableStore::VariableStore(uint64_t StoreSize, uint64_t MaxVariableSize)
    : StoreSize_(StoreSize), MaxVariableSize_(MaxVariableSize)
{
}

VariableStore::~VariableStore()
{
  VariableStore *Self = this;
  // Clears the pointer only if it still names this store, so destroying an older store does not
  // disconnect one installed after it. Self is a copy because a failed exchange overwrites the
  // expected value.
  ActiveInstance.compare_exchange_strong(Self, nullptr);
}

VariableStore *VariableStore::Active()
{
  return ActiveInstance.load(std::memory_order_acquire);
}

void VariableStore::Install(EFI_RUNTIME_SERVICES &Rt)
{
  Rt.GetVariable = GetVariableThunk;
  Rt.GetNextVariableName = GetNextVariableNameThunk;
  Rt.SetVariable = SetVariableThunk;
  Rt.QueryVariableInfo = QueryVariableInfoThunk;
  // Published last with release order, which pairs with the acquire load in Active: a thread that
  // sees the pointer also sees the finished table. The latest Install wins for every table whose
  // entries are these thunks.
  ActiveInstance.store(this, std::memory_order_release);
}

void VariableStore::SetAtRuntime(bool AtRuntime)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  AtRuntime_ = AtRuntime;
}

bool VariableStore::AtRuntime() const
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  return AtRuntime_;
}

void VariableStore::FailWrite(uint64_t Nth, EFI_STATUS Status)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  // A countdown over writes that pass validation. With Nth = 2 the next write proceeds, the second
  // returns Status and changes nothing, and later ones proceed again. Zero disarms it.
  FailAt_ = Nth;
  FailStatus_ = Status;
}

uint64_t VariableStore::WriteCount() const
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  // Counts attempts that passed validation, including those that then failed by FailWrite or in
  // Commit.
  return Writes_;
}

// --- Helpers ----------------------------------------------------------

uint64_t VariableStore::RecordSize(const Variable &Var)
{
  // The name is charged with a terminator although the file stores none. A four-character name
  // with 4 bytes of data costs (4 + 1) * 2 + 4 = 14 bytes plus the header.
  return RecordHeaderSize + (Var.Name.size() + 1) * sizeof(CHAR16) + Var.Data.size();
}

bool VariableStore::ReadName(const CHAR16 *Name, std::u16string *Out) const
{
  // A name longer than the largest record could never be stored; stop
  // there rather than run through memory looking for a terminator.
  uint64_t Limit = MaxVariableSize_ / sizeof(CHAR16);
  // With a maximum of 1024 bytes the limit is 512 units, so at most 513 are read, the last of
  // which must be the terminator. Load applies the same bound to names.
  for (uint64_t Length = 0; Length <= Limit; Length++) {
    if (Name[Length] == 0) {
      Out->assign(Name, Length);
      return true;
    }
  }
  return false;
}

// Callers hold the lock and must not use the iterator after Vars_ is replaced. It finds hidden
// variables too, so callers test Visible themselves.
std::vector<Variable>::iterator VariableStore::Lookup(const std::u16string &Name, const EFI_GUID &Guid)
{
  for (auto It = Vars_.begin(); It != Vars_.end(); ++It) {
    if (It->Name == Name && It->Guid == Guid) {
      return It;
    }
  }
  return Vars_.end();
}

bool VariableStore::Visible(const Variable &Var) const
{
  return !AtRuntime_ || (Var.Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
}

uint64_t VariableStore::Used(bool NonVolatile) const
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  uint64_t Total = 0;
  for (const Variable &Var : Vars_) {
    // Both sides are reduced to bool, so one loop can total either class.
    if (((Var.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) == NonVolatile) {
      Total += RecordSize(Var);
    }
  }
  return Total;
}

std::vector<Variable> VariableStore::Variables() const
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  // Returns a copy, which the caller can go on using after the lock is released.
  return Vars_;
}

// Ignores runtime visibility, unlike GetVariable. A null Out just asks whether the variable
// exists.
bool VariableStore::Find(const std::u16string &Name, const EFI_GUID &Guid, Variable *Out) const
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  for (const Variable &Var : Vars_) {
    if (Var.Name == Name && Var.Guid == Guid) {
      if (Out != nullptr) {
        *Out = Var;
      }
      return true;
    }
  }
  return false;
}

// --- GetVariable ------------------------------------------------------

EFI_STATUS VariableStore::GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                                      UINTN *DataSize, VOID *Data)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  std::u16string Key;
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr || !ReadName(Name, &Key)) {
    return EFI_INVALID_PARAMETER;
  }
  auto It = Lookup(Key, *Guid);
  // At runtime a hidden variable looks the same as a missing one. The end test must come before
  // Visible, which dereferences the iterator.
  if (Key.empty() || It == Vars_.end() || !Visible(*It)) {
    return EFI_NOT_FOUND;
  }
  // The attributes come back with EFI_BUFFER_TOO_SMALL too, so a probe
  // with a zero size learns both.
  if (Attributes != nullptr) {
    *Attributes = It->Attributes;
  }
  if (*DataSize < It->Data.size()) {
    *DataSize = It->Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // Tested after the size, so a caller may probe with a null buffer and a zero size.
  if (Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A loaded record may have no data, and then there may be no valid pointer to copy from.
  if (!It->Data.empty()) {
    std::memcpy(Data, It->Data.data(), It->Data.size());
  }
  *DataSize = It->Data.size();
  return EFI_SUCCESS;
}

// --- GetNextVariableName ----------------------------------------------

EFI_STATUS VariableStore::GetNextVariableName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  if (NameSize == nullptr || Name == nullptr || Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The current name must end within the buffer the caller says it has.
  UINTN Chars = *NameSize / sizeof(CHAR16);
  UINTN Length = 0;
  while (Length < Chars && Name[Length] != 0) {
    Length++;
  }
  // No terminator was found. This also catches a size of 0 or 1, which gives no whole character.
  if (Length == Chars) {
    return EFI_INVALID_PARAMETER;
  }
  std::u16string Current(Name, Length);

  auto Next = Vars_.begin();
  // An empty name starts the walk and its GUID is ignored. Otherwise the walk resumes after the
  // named variable, in Vars_ order, which is creation order.
  if (!Current.empty()) {
    auto It = Lookup(Current, *Guid);
    // A name that is unknown, hidden or deleted since the last call gives no position to continue
    // from.
    if (It == Vars_.end() || !Visible(*It)) {
      return EFI_INVALID_PARAMETER;
    }
    Next = It + 1;
  }
  while (Next != Vars_.end() && !Visible(*Next)) {
    ++Next;
  }
  if (Next == Vars_.end()) {
    return EFI_NOT_FOUND;
  }
  UINTN Needed = (Next->Name.size() + 1) * sizeof(CHAR16);
  // Only the size is changed here, so the caller can enlarge the buffer and repeat the call with
  // the same name. A four-character name needs 10 bytes.
  if (*NameSize < Needed) {
    *NameSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Needed includes the terminator that c_str supplies.
  std::memcpy(Name, Next->Name.c_str(), Needed);
  *Guid = Next->Guid;
  *NameSize = Needed;
  return EFI_SUCCESS;
}

// --- SetVariable ------------------------------------------------------

EFI_STATUS VariableStore::SetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                                      const VOID *Data)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  std::u16string Key;
  if (Name == nullptr || Guid == nullptr || !ReadName(Name, &Key) || Key.empty()) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataSize != 0 && Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Attributes & ~KnownAttributes) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // This store does not verify signed writes.
  if ((Attributes & AuthenticatedAttributes) != 0) {
    return EFI_UNSUPPORTED;
  }
  // Runtime access needs boot-service access too; a hardware error record
  // is non-volatile and reachable at runtime.
  if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  constexpr UINT32 HardwareErrorNeeds = EFI_VARIABLE_NON_VOLATILE | AccessAttributes;
  if ((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0 &&
      (Attributes & HardwareErrorNeeds) != HardwareErrorNeeds) {
    return EFI_INVALID_PARAMETER;
  }

  bool Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  // Append is a request, not a property of the variable. Left in, it would make the comparison
  // with the existing attributes fail on each append.
  UINT32 Stored = Attributes & ~static_cast<UINT32>(EFI_VARIABLE_APPEND_WRITE);
  // No access attributes, or no data without append, deletes.
  bool Delete = (Stored & AccessAttributes) == 0 || (DataSize == 0 && !Append);

  auto It = Lookup(Key, *Guid);
  bool Exists = It != Vars_.end() && Visible(*It);
  if (It != Vars_.end() && !Visible(*It)) {
    // A boot-services variable cannot be reached, nor replaced, at runtime.
    return EFI_INVALID_PARAMETER;
  }
  if (AtRuntime_) {
    // This comes before the delete logic, so a volatile variable can be neither changed nor
    // deleted at runtime.
    if (Exists && (It->Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      return EFI_WRITE_PROTECTED;
    }
    // Deletes are exempt because they may pass no attributes at all.
    if (!Delete && (Stored & (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS)) !=
                       (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // A variable keeps the attributes it was created with; only a delete by
  // clearing the access attributes may name others.
  if (Exists && (Stored & AccessAttributes) != 0 && Stored != It->Attributes) {
    return EFI_INVALID_PARAMETER;
  }
  if (Delete && !Exists) {
    return EFI_NOT_FOUND;
  }
  // Also reached when the variable does not exist: it returns success, creates none and is not
  // counted as a write.
  if (!Delete && Append && DataSize == 0) {
    // Appending nothing changes nothing.
    return EFI_SUCCESS;
  }

  // The change is made on a copy, so each early return below leaves Vars_ untouched.
  std::vector<Variable> Next = Vars_;
  // The iterator belongs to Vars_, so its position is carried over as an offset. For a missing
  // variable that gives Next.end(), which is not dereferenced: such a delete has already returned,
  // and the other uses test Exists.
  auto Target = Next.begin() + (It - Vars_.begin());
  bool NonVolatile;
  if (Delete) {
    // Taken from the stored variable, because a delete may name no attributes and the removal must
    // still reach the file.
    NonVolatile = (Target->Attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
    Next.erase(Target);
  } else {
    const auto *Bytes = static_cast<const uint8_t *>(Data);
    Variable Updated;
    if (Exists) {
      // Starting from the old record keeps its attributes and, for an append, the data that the
      // new bytes follow.
      Updated = *Target;
      if (!Append) {
        Updated.Data.clear();
      }
    } else {
      Updated = Variable{*Guid, Key, Stored, {}};
    }
    Updated.Data.insert(Updated.Data.end(), Bytes, Bytes + DataSize);
    // Checked on the result, so an append is refused when old and new data together exceed the
    // limit.
    if (RecordSize(Updated) > MaxVariableSize_) {
      return EFI_INVALID_PARAMETER;
    }
    NonVolatile = (Stored & EFI_VARIABLE_NON_VOLATILE) != 0;
    // The old record is taken out first so that a replacement is not charged twice. With 900 of
    // 1000 bytes used, growing a 200-byte record to 280 gives 700 + 280 = 980 and fits. The
    // attributes match by now, so the old record is part of this total.
    uint64_t Before = Used(NonVolatile) - (Exists ? RecordSize(*Target) : 0);
    if (Before + RecordSize(Updated) > StoreSize_) {
      return EFI_OUT_OF_RESOURCES;
    }
    if (Exists) {
      *Target = std::move(Updated);
    } else {
      Next.push_back(std::move(Updated));
    }
  }
  Writes_++;
  // The failure armed by FailWrite strikes before Commit, so neither the list nor the file
  // changes. Once the countdown reaches zero it stays disarmed.
  if (FailAt_ != 0 && --FailAt_ == 0) {
    return FailStatus_;
  }
  return Commit(std::move(Next), NonVolatile);
}

EFI_STATUS VariableStore::Commit(std::vector<Variable> &&Next, bool NonVolatileChange)
{
  // The new list must be in place before saving because Save writes from Vars_; the old one is
  // kept for the rollback. Volatile changes skip the file.
  std::vector<Variable> Previous = std::move(Vars_);
  Vars_ = std::move(Next);
  if (NonVolatileChange && !PersistPath_.empty() && !Save(PersistPath_)) {
    // The flash write failed: the store keeps what it had.
    Vars_ = std::move(Previous);
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

// --- QueryVariableInfo ------------------------------------------------

EFI_STATUS VariableStore::QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumStorageSize,
                                            UINT64 *RemainingStorageSize, UINT64 *MaximumVariableSize)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  if (MaximumStorageSize == nullptr || RemainingStorageSize == nullptr || MaximumVariableSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Unlike in SetVariable, no access bits is an error here, since there is no delete to express.
  if ((Attributes & AccessAttributes) == 0 || (Attributes & ~KnownAttributes) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Storage reachable only by boot services cannot be queried at runtime.
  if (AtRuntime_ && (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Attributes & AuthenticatedAttributes) != 0) {
    return EFI_UNSUPPORTED;
  }
  // Volatile and non-volatile use are measured apart, as in SetVariable. Load does not check the
  // total, so use can exceed the store size; the remainder is then reported as zero instead of
  // wrapping.
  uint64_t InUse = Used((Attributes & EFI_VARIABLE_NON_VOLATILE) != 0);
  *MaximumStorageSize = StoreSize_;
  *RemainingStorageSize = InUse < StoreSize_ ? StoreSize_ - InUse : 0;
  // The largest name and data one variable may have together.
  *MaximumVariableSize = MaxVariableSize_ > RecordHeaderSize ? MaxVariableSize_ - RecordHeaderSize : 0;
  return EFI_SUCCESS;
}

}  // namespace Dxe
