// The UEFI variable store of the host DXE core.
//
// Variables are kept in memory, in creation order.  Non-volatile ones are
// written to a file after every successful change once a path is set, so a
// later boot of the same machine (a new store that loads that file) sees
// them; volatile ones live for one boot.  Two stores of fixed size stand in
// for the flash region and the volatile region; each variable takes a
// record header, its name and its data from its store.
//
// After ExitBootServices (SetAtRuntime(true)) only variables with runtime
// access are visible, volatile ones become read-only, and only runtime,
// non-volatile variables can be written.
#pragma once

#include <Uefi/Uefi.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Dxe {

struct Variable {
  EFI_GUID Guid;
  std::u16string Name;
  UINT32 Attributes;  // as stored: never includes EFI_VARIABLE_APPEND_WRITE
  std::vector<uint8_t> Data;
};

class VariableStore {
 public:
  // What each variable costs in its store beyond its name and data, like
  // the record header of a flash variable store.
  static constexpr uint64_t RecordHeaderSize = 64;
  static constexpr uint64_t DefaultStoreSize = 0x40000;
  static constexpr uint64_t DefaultMaxVariableSize = 0x10000;

  // StoreSize bounds the non-volatile store and, separately, the volatile
  // one.  MaxVariableSize bounds one variable's record (header, name with
  // its terminator, data).
  explicit VariableStore(uint64_t StoreSize = DefaultStoreSize, uint64_t MaxVariableSize = DefaultMaxVariableSize);
  ~VariableStore();
  VariableStore(const VariableStore &) = delete;
  VariableStore &operator=(const VariableStore &) = delete;

  // --- The runtime services, with the UEFI statuses.
  EFI_STATUS GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize, VOID *Data);
  EFI_STATUS GetNextVariableName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid);
  EFI_STATUS SetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                         const VOID *Data);
  EFI_STATUS QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumStorageSize, UINT64 *RemainingStorageSize,
                               UINT64 *MaximumVariableSize);

  // Points the variable slots of Rt at this instance and makes it the
  // active one.
  void Install(EFI_RUNTIME_SERVICES &Rt);
  static VariableStore *Active();

  // ExitBootServices has run (true) or a new boot starts (false).
  void SetAtRuntime(bool AtRuntime);
  bool AtRuntime() const;

  // --- Failure injection: the Nth SetVariable from now (1 = the next) that
  // would change the store fails with Status and changes nothing.  0 cancels.
  void FailWrite(uint64_t Nth, EFI_STATUS Status = EFI_DEVICE_ERROR);
  // SetVariable calls so far that would change the store (injected
  // failures included).
  uint64_t WriteCount() const;

  // --- Persistence.  Load replaces every variable by the non-volatile ones
  // in Path (a missing file is an empty store) and keeps Path for saving.
  // A file that cannot be read or is damaged leaves the store empty and
  // returns false with a reason.
  bool Load(const std::string &Path, std::string *Error = nullptr);
  // Saves the non-volatile variables to Path now.
  bool Save(const std::string &Path, std::string *Error = nullptr) const;
  // Saves to Path after every successful non-volatile change (empty: never).
  void PersistTo(const std::string &Path);

  // --- Enumeration for the boot runner and tests (every variable, whatever
  // the runtime state).
  std::vector<Variable> Variables() const;
  bool Find(const std::u16string &Name, const EFI_GUID &Guid, Variable *Out = nullptr) const;
  // Bytes used in the non-volatile (true) or volatile store.
  uint64_t Used(bool NonVolatile) const;

  // Writes Dir/<GUID>-<Name> (the data bytes alone) for every variable and
  // Dir/index.txt (GUID, name, attributes, size per line), replacing what a
  // previous call wrote there.
  bool WriteVariableDirectory(const std::string &Dir, std::string *Error = nullptr) const;

  // 8-4-4-4-12 upper-case hexadecimal.
  static std::string FormatGuid(const EFI_GUID &Guid);
  // The name as UTF-8.
  static std::string ToUtf8(const std::u16string &Name);

 private:
  static uint64_t RecordSize(const Variable &Var);
  std::vector<Variable>::iterator Lookup(const std::u16string &Name, const EFI_GUID &Guid);
  bool Visible(const Variable &Var) const;
  // Reads a NUL-terminated name of bounded length; false when unterminated.
  bool ReadName(const CHAR16 *Name, std::u16string *Out) const;
  EFI_STATUS Commit(std::vector<Variable> &&Next, bool NonVolatileChange);

  mutable std::recursive_mutex Lock_;
  std::vector<Variable> Vars_;
  uint64_t StoreSize_;
  uint64_t MaxVariableSize_;
  bool AtRuntime_ = false;
  uint64_t Writes_ = 0;
  uint64_t FailAt_ = 0;
  EFI_STATUS FailStatus_ = EFI_DEVICE_ERROR;
  std::string PersistPath_;
};

}  // namespace Dxe
