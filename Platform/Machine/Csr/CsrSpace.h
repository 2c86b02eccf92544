// The processors' configuration-space registers (CSRs), by socket and by
// memory node.
//
// A register is named by a CsrId: box type in bits 31:24, function block in
// 23:16, access width in bytes in 14:12, offset in 11:0; each access also
// carries a box instance (channel, controller, ...).  Registers of the
// memory-controller boxes 0Bh-0Dh belong to a memory node (socket * 2 +
// controller); all others belong to a socket.  Registers have the same
// read-only, read-write and write-1-to-clear semantics as PCI configuration
// registers; a register nobody defined is plain read-write storage.  Every
// write is logged, and a device model can hook writes to a register to act
// on them (start an engine, set a done bit) or hook reads to compute a value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace Machine {

class VirtualClock;

constexpr uint8_t CsrBoxType(uint32_t CsrId) { return static_cast<uint8_t>(CsrId >> 24); }
constexpr uint8_t CsrFunctionBlock(uint32_t CsrId) { return static_cast<uint8_t>(CsrId >> 16); }
constexpr uint16_t CsrOffset(uint32_t CsrId) { return static_cast<uint16_t>(CsrId & 0xFFF); }
// Width 0 in an identifier is taken as a dword.
constexpr uint8_t CsrWidth(uint32_t CsrId)
{
  uint8_t Width = static_cast<uint8_t>((CsrId >> 12) & 7);
  return Width == 0 ? 4 : (Width > 4 ? 4 : Width);
}
constexpr bool CsrIsNodeBox(uint8_t BoxType) { return BoxType >= 0x0B && BoxType <= 0x0D; }

struct CsrRegisterDesc {
  uint32_t Reset = 0;
  uint32_t RwMask = 0xFFFFFFFF;
  uint32_t W1cMask = 0;
};

struct CsrLocation {
  bool Node = false;       // Index is a memory node (else a socket)
  uint8_t Index = 0;
  uint8_t BoxInstance = 0;
  uint32_t CsrId = 0;
};

struct CsrWriteRecord {
  CsrLocation Where;
  uint32_t Value = 0;   // as written (low Width bytes)
  uint32_t Before = 0;
  uint32_t After = 0;
  uint64_t Time = 0;    // virtual ns
};

class CsrSpace {
 public:
  explicit CsrSpace(const VirtualClock *Clock = nullptr) : Clock_(Clock) {}

  // Sockets present; a node is present with its socket.  Accesses to an
  // absent socket or node read all ones and are dropped.
  void SetSocketCount(uint8_t Sockets) { Sockets_ = Sockets; }
  uint8_t SocketCount() const { return Sockets_; }

  // Defines a register at one location (first argument as in ReadCsr), or
  // at the same place of every socket or node.
  void Define(uint8_t SocketOrNode, uint8_t BoxInstance, uint32_t CsrId, const CsrRegisterDesc &Desc);
  void DefineEverywhere(uint8_t BoxInstance, uint32_t CsrId, const CsrRegisterDesc &Desc);

  // The first argument is a memory node for boxes 0Bh-0Dh, a socket otherwise.
  uint32_t ReadCsr(uint8_t SocketOrNode, uint8_t BoxInstance, uint32_t CsrId);
  void WriteCsr(uint8_t SocketOrNode, uint8_t BoxInstance, uint32_t CsrId, uint32_t Value);
  // By socket: a node register is taken from the socket's first controller.
  uint32_t ReadSocketCsr(uint8_t Socket, uint8_t BoxInstance, uint32_t CsrId);
  void WriteSocketCsr(uint8_t Socket, uint8_t BoxInstance, uint32_t CsrId, uint32_t Value);
  // By node: a socket register is taken from the node's socket.
  uint32_t ReadNodeCsr(uint8_t Node, uint8_t BoxInstance, uint32_t CsrId);
  void WriteNodeCsr(uint8_t Node, uint8_t BoxInstance, uint32_t CsrId, uint32_t Value);

  // Stored value, no masks, hooks, log or counting (device models, tests).
  uint32_t Peek(uint8_t SocketOrNode, uint8_t BoxInstance, uint32_t CsrId) const;
  void Poke(uint8_t SocketOrNode, uint8_t BoxInstance, uint32_t CsrId, uint32_t Value);

  // Hooks by register identifier (any location; the record says which).
  using WriteHook = std::function<void(CsrSpace &Space, const CsrWriteRecord &Write)>;
  using ReadHook = std::function<uint32_t(CsrSpace &Space, const CsrLocation &Where, uint32_t Stored)>;
  void OnWrite(uint32_t CsrId, WriteHook Hook);
  void OnRead(uint32_t CsrId, ReadHook Hook);

  std::vector<CsrWriteRecord> WriteLog() const;
  void ClearWriteLog();
  uint64_t ReadCount() const;
  uint64_t WriteCount() const;

 private:
  struct Register {
    uint32_t Value = 0;
    uint32_t RwMask = 0xFFFFFFFF;
    uint32_t W1cMask = 0;
  };
  static CsrLocation Locate(uint8_t SocketOrNode, uint8_t BoxInstance, uint32_t CsrId);
  static uint64_t Key(const CsrLocation &Where);
  bool Present(const CsrLocation &Where) const;
  uint32_t DoRead(const CsrLocation &Where);
  void DoWrite(const CsrLocation &Where, uint32_t Value);

  const VirtualClock *Clock_;
  uint8_t Sockets_ = 4;
  mutable std::recursive_mutex Lock_;
  std::unordered_map<uint64_t, Register> Registers_;
  std::unordered_map<uint32_t, std::vector<WriteHook>> WriteHooks_;
  std::unordered_map<uint32_t, ReadHook> ReadHooks_;
  std::vector<CsrWriteRecord> Log_;
  uint64_t Reads_ = 0;
  uint64_t Writes_ = 0;
};

}  // namespace Machine
