/*
 * Keeps a table of numbered configuration values and serves it through a struct of function
 * pointers. The constructor fills the slots with free functions, which look up the active database
 * and forward to its member functions, the scalar ones adding the width their slot stands for.
 * Protocol() has to run first, since it makes a database active. Tokens are declared once, then
 * read and written under one lock. Each write that reaches the database is logged with its status,
 * while a refused read returns zero or null.
 */
#include "PcdDatabase.h"

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace Dxe {

namespace {

// One pointer for the whole process: with several databases, the one whose Protocol() was called
// last receives the calls, whichever table they are made through.
std::atomic<PcdDatabase *> ActiveInstance{nullptr};

// The default case covers Uint64 but would also give 8 for Pointer, so Declare turns pointers away
// before it calls this.
UINTN ScalarSize(PcdWidth Width)
{
  switch (Width) {
    case PcdWidth::Uint8:
    case PcdWidth::Bool:
      return 1;
    case PcdWidth::Uint16:
      return 2;
    case PcdWidth::Uint32:
      return 4;
    default:
      return 8;
  }
}

// Indexed by the enumerator's value, so the names must stay in the order of PcdWidth.
const char *WidthName(PcdWidth Width)
{
  static const char *const Names[] = {"8", "16", "32", "64", "Bool", "Ptr"};
  return Names[static_cast<int>(Width)];
}

// The thunks reach the active database: PCD_PROTOCOL has no This pointer.
template <typename T, PcdWidth Width>
T EFIAPI GetThunk(UINTN Token)
{
  PcdDatabase *Db = PcdDatabase::Active();
  return Db == nullptr ? T(0) : static_cast<T>(Db->Get(Token, Width));
}

// With no active database there is no log to write to, so the call leaves no record and only the
// status tells the caller.
template <typename T, PcdWidth Width>
EFI_STATUS EFIAPI SetThunk(UINTN Token, T Value)
{
  PcdDatabase *Db = PcdDatabase::Active();
  return Db == nullptr ? EFI_NOT_READY : Db->Set(Token, Width, Value);
}

VOID EFIAPI SetSkuThunk(UINTN SkuId)
{
  if (PcdDatabase *Db = PcdDatabase::Active()) {
    Db->SetSku(SkuId);
  }
}

VOID *EFIAPI GetPtrThunk(UINTN Token)
{
  PcdDatabase *Db = PcdDatabase::Active();
  return Db == nullptr ? nullptr : Db->GetPtr(Token);
}

UINTN EFIAPI GetSizeThunk(UINTN Token)
{
  PcdDatabase *Db = PcdDatabase::Active();
  return Db == nullptr ? 0 : Db->GetSize(Token);
}

EFI_STATUS EFIAPI SetPtrThunk(UINTN Token, UINTN *SizeOfBuffer, VOID *Buffer)
{
  PcdDatabase *Db = PcdDatabase::Active();
  return Db == nullptr ? EFI_NOT_READY : Db->SetPtr(Token, SizeOfBuffer, Buffer);
}

}  // namespace

PcdDatabase::PcdDatabase()
{
  Protocol_.SetSku = SetSkuThunk;
  Protocol_.Get8 = GetThunk<UINT8, PcdWidth::Uint8>;
  Protocol_.Get16 = GetThunk<UINT16, PcdWidth::Uint16>;
  Protocol_.Get32 = GetThunk<UINT32, PcdWidth::Uint32>;
  Protocol_.Get64 = GetThunk<UINT64, PcdWidth::Uint64>;
  Protocol_.GetPtr = GetPtrThunk;
  Protocol_.GetBool = GetThunk<BOOLEAN, PcdWidth::Bool>;
  Protocol_.GetSize = GetSizeThunk;
  Protocol_.Set8 = SetThunk<UINT8, PcdWidth::Uint8>;
  Protocol_.Set16 = SetThunk<UINT16, PcdWidth::Uint16>;
  Protocol_.Set32 = SetThunk<UINT32, PcdWidth::Uint32>;
  Protocol_.Set64 = SetThunk<UINT64, PcdWidth::Uint64>;
  Protocol_.SetPtr = SetPtrThunk;
  Protocol_.SetBool = SetThunk<BOOLEAN, PcdWidth::Bool>;
}

PcdDatabase::~PcdDatabase()
{
  PcdDatabase *Self = this;
  // Clears the pointer only if it still names this database, so destroying an older one leaves a
  // newer active one in place. The exchange writes the value it found into its first argument on a
  // mismatch, hence the local copy of this.
  ActiveInstance.compare_exchange_strong(Self, nullptr);
}

PcdDatabase *PcdDatabase::Active()
{
  return ActiveInstance.load(std::memory_order_acquire);
}

// Each call makes this database the active one again. The release store pairs with the acquire
// load in Active(), so a thread that sees the pointer also sees the declarations made before it.
// The returned table is a member and lives only as long as the database.
PCD_PROTOCOL *PcdDatabase::Protocol()
{
  ActiveInstance.store(this, std::memory_order_release);
  return &Protocol_;
}

// --- Declarations -------------------------------------------------------

void PcdDatabase::Declare(UINTN Number, PcdWidth Width, uint64_t Value)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  if (Width == PcdWidth::Pointer) {
    throw std::invalid_argument("declare pointer PCDs with DeclarePointer");
  }
  UINTN Size = ScalarSize(Width);
  if (Number == 0 || Tokens_.count(Number) != 0) {
    throw std::invalid_argument("PCD token 0 or declared twice: " + std::to_string(Number));
  }
  // For a Uint8 token, 0x100 >> 8 leaves 1 and is refused, while 0xFF leaves 0 and passes.
  // Eight-byte tokens skip the test, because shifting a 64-bit value by 64 is undefined.
  if (Size < 8 && (Value >> (Size * 8)) != 0) {
    throw std::invalid_argument("PCD value wider than its token: " + std::to_string(Number));
  }
  if (Width == PcdWidth::Bool && Value > 1) {
    throw std::invalid_argument("boolean PCD neither 0 nor 1: " + std::to_string(Number));
  }
  Token Entry{Width, std::vector<uint8_t>(Size), Size, Size};
  // Takes the first Size bytes of the 64-bit value, which are its low bytes on a little-endian
  // machine: 0x1234 in a Uint16 token is stored as 34 12.
  std::memcpy(Entry.Storage.data(), &Value, Size);
  Tokens_.emplace(Number, std::move(Entry));
}

// Size may be smaller than MaxSize, and the unused rest of the storage starts as zeros. A maximum
// of 0 still allocates one byte, so GetPtr has a real address to return.
void PcdDatabase::DeclarePointer(UINTN Number, UINTN MaxSize, const void *Value, UINTN Size)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  if (Number == 0 || Tokens_.count(Number) != 0) {
    throw std::invalid_argument("PCD token 0 or declared twice: " + std::to_string(Number));
  }
  if (Size > MaxSize || (Size != 0 && Value == nullptr)) {
    throw std::invalid_argument("pointer PCD value larger than its maximum: " + std::to_string(Number));
  }
  // The storage is allocated once at its maximum size, so the pointer
  // GetPtr returns stays valid across later sets.
  Token Entry{PcdWidth::Pointer, std::vector<uint8_t>(MaxSize == 0 ? 1 : MaxSize), Size, MaxSize};
  if (Size != 0) {
    std::memcpy(Entry.Storage.data(), Value, Size);
  }
  Tokens_.emplace(Number, std::move(Entry));
}

// --- Services -----------------------------------------------------------

PcdDatabase::Token *PcdDatabase::Find(UINTN Number, PcdWidth Width, const char *Call)
{
  auto It = Tokens_.find(Number);
  if (It == Tokens_.end()) {
    Misuses_.push_back(std::string(Call) + WidthName(Width) + " of undeclared token " + std::to_string(Number));
    return nullptr;
  }
  if (It->second.Width != Width) {
    Misuses_.push_back(std::string(Call) + WidthName(Width) + " of " + WidthName(It->second.Width) + " token " +
                       std::to_string(Number));
    return nullptr;
  }
  return &It->second;
}

// The id is only stored for Sku() to report; token lookups do not depend on it.
void PcdDatabase::SetSku(UINTN SkuId)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  Sku_ = SkuId;
}

uint64_t PcdDatabase::Get(UINTN Number, PcdWidth Width)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  Token *Entry = Find(Number, Width, "Get");
  if (Entry == nullptr) {
    return 0;
  }
  // Must start at zero, since narrower tokens overwrite only some of its eight bytes.
  uint64_t Value = 0;
  std::memcpy(&Value, Entry->Storage.data(), ScalarSize(Width));
  return Value;
}

VOID *PcdDatabase::GetPtr(UINTN Number)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  // Any declared token may be read through its address.
  auto It = Tokens_.find(Number);
  if (It == Tokens_.end()) {
    Misuses_.push_back("GetPtr of undeclared token " + std::to_string(Number));
    return nullptr;
  }
  return It->second.Storage.data();
}

// An undeclared token gives 0 without a misuse entry, unlike Get and GetPtr.
UINTN PcdDatabase::GetSize(UINTN Number)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  auto It = Tokens_.find(Number);
  return It == Tokens_.end() ? 0 : It->second.Size;
}

EFI_STATUS PcdDatabase::Set(UINTN Number, PcdWidth Width, uint64_t Value)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  // Normalised before storing and logging, so a set of 0x80 is both kept and recorded as 1.
  if (Width == PcdWidth::Bool) {
    Value = Value != 0 ? 1 : 0;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  auto It = Tokens_.find(Number);
  if (It == Tokens_.end()) {
    Status = EFI_NOT_FOUND;
  } else if (It->second.Width != Width) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    std::memcpy(It->second.Storage.data(), &Value, ScalarSize(Width));
  }
  // Reached on failure too, so refused sets appear in the log with the value that was tried.
  Sets_.push_back(PcdSetRecord{Number, Width, Value, {}, Status});
  return Status;
}

EFI_STATUS PcdDatabase::SetPtr(UINTN Number, UINTN *SizeOfBuffer, const VOID *Buffer)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  PcdSetRecord Record{Number, PcdWidth::Pointer, 0, {}, EFI_SUCCESS};
  auto It = Tokens_.find(Number);
  // Comes first because the later branches read *SizeOfBuffer. A bad argument therefore yields
  // EFI_INVALID_PARAMETER even when the token is undeclared.
  if (SizeOfBuffer == nullptr || (*SizeOfBuffer != 0 && Buffer == nullptr)) {
    Record.Status = EFI_INVALID_PARAMETER;
  } else if (It == Tokens_.end()) {
    Record.Status = EFI_NOT_FOUND;
  } else if (It->second.Width != PcdWidth::Pointer) {
    Record.Status = EFI_INVALID_PARAMETER;
  } else if (*SizeOfBuffer > It->second.MaxSize) {
    // Larger than the token holds: nothing is stored, and the caller
    // learns the maximum.
    Record.Status = EFI_INVALID_PARAMETER;
    *SizeOfBuffer = It->second.MaxSize;
  } else {
    // The record gets its own copy of the bytes, so later sets do not alter it. Refused sets leave
    // Bytes empty.
    const auto *Bytes = static_cast<const uint8_t *>(Buffer);
    Record.Bytes.assign(Bytes, Bytes + *SizeOfBuffer);
    // A null Buffer is allowed with size 0, but memcpy must not be given a null pointer even then.
    if (*SizeOfBuffer != 0) {
      std::memcpy(It->second.Storage.data(), Buffer, *SizeOfBuffer);
    }
    // A shorter value leaves the old bytes behind it in storage; Size marks where the current
    // value ends.
    It->second.Size = *SizeOfBuffer;
  }
  Sets_.push_back(std::move(Record));
  return Sets_.back().Status;
}

// --- Host API -----------------------------------------------------------

bool PcdDatabase::Declared(UINTN Number) const
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  return Tokens_.count(Number) != 0;
}

// Returns 0 for undeclared and pointer tokens without logging, so use Declared() to tell those
// from a stored 0.
uint64_t PcdDatabase::Value(UINTN Number) const
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  auto It = Tokens_.find(Number);
  if (It == Tokens_.end() || It->second.Width == PcdWidth::Pointer) {
    return 0;
  }
  uint64_t Value = 0;
  std::memcpy(&Value, It->second.Storage.data(), It->second.Size);
  return Value;
}

// Also works for scalar tokens, giving their bytes in memory order. The result is a copy, unlike
// the live address from GetPtr.
std::vector<uint8_t> PcdDatabase::Bytes(UINTN Number) const
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  auto It = Tokens_.find(Number);
  if (It == Tokens_.end()) {
    return {};
  }
  return std::vector<uint8_t>(It->second.Storage.begin(), It->second.Storage.begin() + It->second.Size);
}

UINTN PcdDatabase::Sku() const
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  return Sku_;
}

// Empties both logs but keeps the tokens, their current values and the SKU id.
void PcdDatabase::ClearLogs()
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  Sets_.clear();
  Misuses_.clear();
}

}  // namespace Dxe
