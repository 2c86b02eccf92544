/*
 * Keeps a sparse store of register values keyed by location and runs counted accesses through a
 * presence check, width masking and hooks. The socket and node entry points only convert the index
 * before they meet in DoRead and DoWrite, while Peek and Poke go straight to the store. Hooks run
 * with the recursive lock held, so a hook can call back into the space on its own thread while
 * other threads wait.
 */
#include "Csr/CsrSpace.h"

#include "VirtualClock.h"

namespace Machine {

namespace {
constexpr uint32_t WidthField = 0x7000;

uint32_t WidthMask(uint32_t CsrId)
{
  uint8_t Width = CsrWidth(CsrId);
  // Width 2 gives (1 << 16) - 1 = FFFFh. Width 4 is handled apart because shifting a 32-bit value
  // by 32 is undefined.
  return Width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * Width)) - 1);
}
}  // namespace

CsrLocation CsrSpace::Locate(uint8_t SocketOrNode, uint8_t BoxInstance, uint32_t CsrId)
{
  return {CsrIsNodeBox(CsrBoxType(CsrId)), SocketOrNode, BoxInstance, CsrId};
}

// Each field has its own bits, so two locations cannot collide: node flag at 48, index at 47:40,
// box instance at 39:32, identifier at 31:0. The flag keeps node 1 apart from socket 1.
uint64_t CsrSpace::Key(const CsrLocation &Where)
{
  // The width bits say how to access a register, not which one it is.
  return (uint64_t{Where.Node} << 48) | (uint64_t{Where.Index} << 40) | (uint64_t{Where.BoxInstance} << 32) |
         (Where.CsrId & ~WidthField);
}

bool CsrSpace::Present(const CsrLocation &Where) const
{
  // Two nodes per socket: with 4 sockets, sockets 0-3 and nodes 0-7 are present.
  return Where.Node ? Where.Index < Sockets_ * 2 : Where.Index < Sockets_;
}

void CsrSpace::Define(uint8_t SocketOrNode, uint8_t BoxInstance, uint32_t CsrId, const CsrRegisterDesc &Desc)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  // Replaces the whole entry, so defining a register again also puts its value back to Desc.Reset.
  // Hooks live in separate maps and stay installed.
  Registers_[Key(Locate(SocketOrNode, BoxInstance, CsrId))] = {Desc.Reset, Desc.RwMask, Desc.W1cMask};
}

void CsrSpace::DefineEverywhere(uint8_t BoxInstance, uint32_t CsrId, const CsrRegisterDesc &Desc)
{
  // Covers the sockets configured at the time of the call; raising the socket count later defines
  // nothing for the new ones.
  int Count = CsrIsNodeBox(CsrBoxType(CsrId)) ? Sockets_ * 2 : Sockets_;
  for (int Index = 0; Index < Count; Index++) Define(static_cast<uint8_t>(Index), BoxInstance, CsrId, Desc);
}

uint32_t CsrSpace::DoRead(const CsrLocation &Where)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  Reads_++;
  if (!Present(Where)) return WidthMask(Where.CsrId);
  auto It = Registers_.find(Key(Where));
  // A read does not create an entry; an undefined register that was never written reads 0 until a
  // hook changes it.
  uint32_t Stored = It == Registers_.end() ? 0 : It->second.Value;
  auto Hook = ReadHooks_.find(Where.CsrId & ~WidthField);
  if (Hook != ReadHooks_.end()) Stored = Hook->second(*this, Where, Stored);
  return Stored & WidthMask(Where.CsrId);
}

void CsrSpace::DoWrite(const CsrLocation &Where, uint32_t Value)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  Writes_++;
  if (!Present(Where)) return;
  uint32_t Lanes = WidthMask(Where.CsrId);
  Value &= Lanes;
  // The first write to an undefined register creates it here with the default masks.
  Register &Reg = Registers_[Key(Where)];
  uint32_t Before = Reg.Value;
  uint32_t Rw = Reg.RwMask & Lanes;
  uint32_t W1c = Reg.W1cMask & Lanes;
  // With RwMask 00FFh, W1cMask FF00h and 1234h stored, a dword write of 10FFh first gives 12FFh,
  // then clears bit 12: 02FFh. Bits outside the access width are in neither mask and keep their
  // value.
  Reg.Value = ((Before & ~Rw) | (Value & Rw)) & ~(Value & W1c);
  CsrWriteRecord Record{Where, Value, Before, Reg.Value, Clock_ ? Clock_->Now() : 0};
  // Logged before the hooks run, so writes made by a hook follow the one that caused them. After
  // holds the value before any hook changed it.
  Log_.push_back(Record);
  auto Hooks = WriteHooks_.find(Where.CsrId & ~WidthField);
  if (Hooks != WriteHooks_.end()) {
    // Copied: a hook may install further hooks.
    std::vector<WriteHook> Run = Hooks->second;
    // Hooks run in the order installed; one added during this loop first runs on the next write.
    for (const WriteHook &Hook : Run) Hook(*this, Record);
  }
}

uint32_t CsrSpace::ReadCsr(uint8_t SocketOrNode, uint8_t BoxInstance, uint32_t CsrId)
{
  return DoRead(Locate(SocketOrNode, BoxInstance, CsrId));
}

void CsrSpace::WriteCsr(uint8_t SocketOrNode, uint8_t BoxInstance, uint32_t CsrId, uint32_t Value)
{
  DoWrite(Locate(SocketOrNode, BoxInstance, CsrId), Value);
}

uint32_t CsrSpace::ReadSocketCsr(uint8_t Socket, uint8_t BoxInstance, uint32_t CsrId)
{
  // Socket 1 maps to node 2, its first controller.
  uint8_t Index = CsrIsNodeBox(CsrBoxType(CsrId)) ? static_cast<uint8_t>(Socket * 2) : Socket;
  return ReadCsr(Index, BoxInstance, CsrId);
}

void CsrSpace::WriteSocketCsr(uint8_t Socket, uint8_t BoxInstance, uint32_t CsrId, uint32_t Value)
{
  uint8_t Index = CsrIsNodeBox(CsrBoxType(CsrId)) ? static_cast<uint8_t>(Socket * 2) : Socket;
  WriteCsr(Index, BoxInstance, CsrId, Value);
}

uint32_t CsrSpace::ReadNodeCsr(uint8_t Node, uint8_t BoxInstance, uint32_t CsrId)
{
  // Nodes 4 and 5 both map to socket 2.
  uint8_t Index = CsrIsNodeBox(CsrBoxType(CsrId)) ? Node : static_cast<uint8_t>(Node / 2);
  return ReadCsr(Index, BoxInstance, CsrId);
}

void CsrSpace::WriteNodeCsr(uint8_t Node, uint8_t BoxInstance, uint32_t CsrId, uint32_t Value)
{
  uint8_t Index = CsrIsNodeBox(CsrBoxType(CsrId)) ? Node : static_cast<uint8_t>(Node / 2);
  WriteCsr(Index, BoxInstance, CsrId, Value);
}

uint32_t CsrSpace::Peek(uint8_t SocketOrNode, uint8_t BoxInstance, uint32_t CsrId) const
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  auto It = Registers_.find(Key(Locate(SocketOrNode, BoxInstance, CsrId)));
  return (It == Registers_.end() ? 0 : It->second.Value) & WidthMask(CsrId);
}

void CsrSpace::Poke(uint8_t SocketOrNode, uint8_t BoxInstance, uint32_t CsrId, uint32_t Value)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  // Presence is not checked, so a value can be stored for an absent socket. The identifier's width
  // still applies: a byte-wide one changes bits 7:0 only.
  Register &Reg = Registers_[Key(Locate(SocketOrNode, BoxInstance, CsrId))];
  uint32_t Lanes = WidthMask(CsrId);
  Reg.Value = (Reg.Value & ~Lanes) | (Value & Lanes);
}

void CsrSpace::OnWrite(uint32_t CsrId, WriteHook Hook)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  WriteHooks_[CsrId & ~WidthField].push_back(std::move(Hook));
}

void CsrSpace::OnRead(uint32_t CsrId, ReadHook Hook)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  // A register has one read hook, and a later one replaces it; write hooks accumulate.
  ReadHooks_[CsrId & ~WidthField] = std::move(Hook);
}

std::vector<CsrWriteRecord> CsrSpace::WriteLog() const
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  // Returns a copy, so the caller can walk it while other threads keep writing.
  return Log_;
}

void CsrSpace::ClearWriteLog()
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  Log_.clear();
}

uint64_t CsrSpace::ReadCount() const
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  return Reads_;
}

uint64_t CsrSpace::WriteCount() const
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  return Writes_;
}

}  // namespace Machine
