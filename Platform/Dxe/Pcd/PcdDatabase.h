// The dynamic PCD database of the host DXE core, served through
// PCD_PROTOCOL.
//
// The board declares each token with its width and initial value; drivers
// then read and write it through the protocol by token number.  A Set on
// an undeclared token returns EFI_NOT_FOUND and one of another width
// EFI_INVALID_PARAMETER; the protocol's Get calls cannot report an error,
// so they return 0 (or NULL) and the misuse is logged for tests.  Every Set
// is recorded in call order with its status, so a test can check what a
// driver set.
#pragma once

#include <Protocol/Pcd.h>
#include <Uefi/Uefi.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Dxe {

enum class PcdWidth { Uint8, Uint16, Uint32, Uint64, Bool, Pointer };

struct PcdSetRecord {
  UINTN Token;
  PcdWidth Width;              // the width of the Set call
  uint64_t Value;              // scalar value set (0 for pointer sets)
  std::vector<uint8_t> Bytes;  // bytes given to SetPtr
  EFI_STATUS Status;
};

class PcdDatabase {
 public:
  PcdDatabase();
  ~PcdDatabase();
  PcdDatabase(const PcdDatabase &) = delete;
  PcdDatabase &operator=(const PcdDatabase &) = delete;

  // --- Declarations by the board (throw std::invalid_argument on token 0,
  // which no PCD uses, on a token declared twice, or on a value too large).
  void Declare(UINTN Token, PcdWidth Width, uint64_t Value);
  void DeclarePointer(UINTN Token, UINTN MaxSize, const void *Value = nullptr, UINTN Size = 0);

  // The protocol, with its slots reaching this database; it becomes the
  // active one.  The core installs it under gPcdProtocolGuid.
  PCD_PROTOCOL *Protocol();
  static PcdDatabase *Active();

  // --- The protocol's services.
  void SetSku(UINTN SkuId);
  uint64_t Get(UINTN Token, PcdWidth Width);
  VOID *GetPtr(UINTN Token);
  UINTN GetSize(UINTN Token);
  EFI_STATUS Set(UINTN Token, PcdWidth Width, uint64_t Value);
  EFI_STATUS SetPtr(UINTN Token, UINTN *SizeOfBuffer, const VOID *Buffer);

  // --- Host API for tests and the boot runner.
  bool Declared(UINTN Token) const;
  // The current value of a scalar token, or the bytes of a pointer token.
  uint64_t Value(UINTN Token) const;
  std::vector<uint8_t> Bytes(UINTN Token) const;
  UINTN Sku() const;
  const std::vector<PcdSetRecord> &Sets() const { return Sets_; }
  // Gets of undeclared tokens or of the wrong width, as text.
  const std::vector<std::string> &Misuses() const { return Misuses_; }
  void ClearLogs();

 private:
  struct Token {
    PcdWidth Width;
    std::vector<uint8_t> Storage;  // the value; for pointers MaxSize bytes
    UINTN Size;                    // bytes in use
    UINTN MaxSize;                 // bytes it may hold
  };

  Token *Find(UINTN Number, PcdWidth Width, const char *Call);

  mutable std::recursive_mutex Lock_;
  std::map<UINTN, Token> Tokens_;
  UINTN Sku_ = 0;
  PCD_PROTOCOL Protocol_;
  std::vector<PcdSetRecord> Sets_;
  std::vector<std::string> Misuses_;
};

}  // namespace Dxe
