/*
 * Carries port, memory and configuration accesses to QEMU as qtest text commands and turns the
 * replies back into values. The typed calls build a line and pass through Command, which holds the
 * lock for a whole exchange, while bulk transfers are cut into base64 pieces. The platform
 * overrides sit on top of the typed calls, catch their QemuError and record it through Fail. Fail
 * takes the same non-recursive lock, so it must run only after Command has released it.
 */
#include "QtestBackend.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>

namespace Qemu {

namespace {

// The largest piece one bulk command moves, so that one reply line stays
// within a few MiB.
constexpr size_t BulkChunk = 1u << 20;

// The address port selects a configuration dword; the four ports from the data port up give access
// to its bytes.
constexpr uint16_t PciConfigAddress = 0xCF8;
constexpr uint16_t PciConfigData = 0xCFC;

// The longest result is 0x and 16 digits, 19 characters with the terminator, so the buffer cannot
// overflow.
std::string Hex(uint64_t Value)
{
  char Buffer[24];
  snprintf(Buffer, sizeof(Buffer), "0x%llx", static_cast<unsigned long long>(Value));
  return Buffer;
}

constexpr char Base64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and emits them as four 6-bit digits, padding a short last group
// with '='. The bytes 4D 61 form the group 4D6100h, whose digits 19, 22 and 4 give "TWE=".
std::string EncodeBase64(const uint8_t *Data, size_t Length)
{
  std::string Out;
  Out.reserve((Length + 2) / 3 * 4);
  for (size_t Index = 0; Index < Length; Index += 3) {
    uint32_t Group = uint32_t{Data[Index]} << 16;
    if (Index + 1 < Length) Group |= uint32_t{Data[Index + 1]} << 8;
    if (Index + 2 < Length) Group |= Data[Index + 2];
    Out.push_back(Base64Digits[Group >> 18 & 63]);
    Out.push_back(Base64Digits[Group >> 12 & 63]);
    Out.push_back(Index + 1 < Length ? Base64Digits[Group >> 6 & 63] : '=');
    Out.push_back(Index + 2 < Length ? Base64Digits[Group & 63] : '=');
  }
  return Out;
}

int Base64Value(char C)
{
  if (C >= 'A' && C <= 'Z') return C - 'A';
  if (C >= 'a' && C <= 'z') return C - 'a' + 26;
  if (C >= '0' && C <= '9') return C - '0' + 52;
  if (C == '+') return 62;
  if (C == '/') return 63;
  return -1;
}

// True when Text decodes to exactly Length bytes.
bool DecodeBase64(const std::string &Text, uint8_t *Out, size_t Length)
{
  // Padded base64 has a fixed size for a given length, e.g. 8 characters for 5 bytes, so a short
  // or long reply is refused before anything is written to Out.
  if (Text.size() != (Length + 2) / 3 * 4) return false;
  size_t Written = 0;
  for (size_t Index = 0; Index < Text.size(); Index += 4) {
    uint32_t Group = 0;
    int Digits = 0;
    for (int Offset = 0; Offset < 4; Offset++) {
      char C = Text[Index + Offset];
      if (C == '=') break;
      int Value = Base64Value(C);
      if (Value < 0) return false;
      Group |= uint32_t(Value) << (18 - 6 * Offset);
      Digits++;
    }
    // A group of n digits holds n - 1 whole bytes: four give 3, two give 1. The bound on Written
    // keeps surplus digits from running past the caller's buffer.
    for (int Byte = 0; Byte < Digits - 1 && Written < Length; Byte++) {
      Out[Written++] = static_cast<uint8_t>(Group >> (16 - 8 * Byte));
    }
  }
  // The size check alone is not enough: "TQ==" has the right size for 2 bytes but decodes to 1,
  // and is refused here.
  return Written == Length;
}

// Bit 31 enables the configuration cycle, and the low two register bits are cleared because the
// address names a dword. Bus 0, device 1Fh, function 0, register 41h gives 8000F840h.
uint32_t Cf8Address(uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t Register)
{
  return 0x80000000u | uint32_t{Bus} << 16 | uint32_t(Device & 0x1F) << 11 | uint32_t(Function & 7) << 8 |
         (Register & 0xFCu);
}

}  // namespace

QtestBackend::QtestBackend(int Fd, std::chrono::milliseconds Timeout) : Channel_(Fd, Timeout, "qtest") {}

QtestBackend::~QtestBackend() = default;

// The lock spans sending and receiving, since replies carry nothing to match them to a command and
// two threads could otherwise take each other's.
std::string QtestBackend::Command(const std::string &Line)
{
  std::lock_guard<std::mutex> Guard(Lock_);
  Channel_.SendLine(Line);
  // Counted once the line is sent, so a command whose reply fails or times out counts too. Relaxed
  // order is enough, as no other data depends on the counter.
  RoundTrips_.fetch_add(1, std::memory_order_relaxed);
  for (;;) {
    std::string Reply = Channel_.ReadLine();
    // Interrupt notices come unasked once interception is on; they are not
    // the reply.
    if (Reply.rfind("IRQ ", 0) == 0) {
      continue;
    }
    if (Reply == "OK") {
      return {};
    }
    if (Reply.rfind("OK ", 0) == 0) {
      // "OK 0x1f" returns "0x1f", while a bare "OK" returns an empty string.
      return Reply.substr(3);
    }
    throw QemuError("qtest \"" + Line.substr(0, 64) + "\": " + Reply.substr(0, 200));
  }
}

uint64_t QtestBackend::ValueCommand(const std::string &Line)
{
  std::string Value = Command(Line);
  char *End = nullptr;
  // strtoull reports overflow only through errno and does not clear it on success, so an old value
  // would look like a failure.
  errno = 0;
  unsigned long long Parsed = strtoull(Value.c_str(), &End, 0);
  // The empty test is needed because an empty string parses as 0 with End at the terminator, which
  // would pass for a real reading.
  if (Value.empty() || errno != 0 || *End != '\0') {
    throw QemuError("qtest \"" + Line + "\": unexpected reply \"" + Value.substr(0, 64) + "\"");
  }
  return Parsed;
}

// Reads go through ValueCommand, which insists on a number in the reply; writes use Command
// directly and need only the OK. Either way the call returns after QEMU has answered.
uint8_t QtestBackend::Inb(uint16_t Port) { return static_cast<uint8_t>(ValueCommand("inb " + Hex(Port))); }
uint16_t QtestBackend::Inw(uint16_t Port) { return static_cast<uint16_t>(ValueCommand("inw " + Hex(Port))); }
uint32_t QtestBackend::Inl(uint16_t Port) { return static_cast<uint32_t>(ValueCommand("inl " + Hex(Port))); }
void QtestBackend::Outb(uint16_t Port, uint8_t Value) { Command("outb " + Hex(Port) + " " + Hex(Value)); }
void QtestBackend::Outw(uint16_t Port, uint16_t Value) { Command("outw " + Hex(Port) + " " + Hex(Value)); }
void QtestBackend::Outl(uint16_t Port, uint32_t Value) { Command("outl " + Hex(Port) + " " + Hex(Value)); }

uint8_t QtestBackend::Readb(uint64_t Address) { return static_cast<uint8_t>(ValueCommand("readb " + Hex(Address))); }
uint16_t QtestBackend::Readw(uint64_t Address)
{
  return static_cast<uint16_t>(ValueCommand("readw " + Hex(Address)));
}
uint32_t QtestBackend::Readl(uint64_t Address)
{
  return static_cast<uint32_t>(ValueCommand("readl " + Hex(Address)));
}
uint64_t QtestBackend::Readq(uint64_t Address) { return ValueCommand("readq " + Hex(Address)); }
void QtestBackend::Writeb(uint64_t Address, uint8_t Value) { Command("writeb " + Hex(Address) + " " + Hex(Value)); }
void QtestBackend::Writew(uint64_t Address, uint16_t Value) { Command("writew " + Hex(Address) + " " + Hex(Value)); }
void QtestBackend::Writel(uint64_t Address, uint32_t Value) { Command("writel " + Hex(Address) + " " + Hex(Value)); }
void QtestBackend::Writeq(uint64_t Address, uint64_t Value) { Command("writeq " + Hex(Address) + " " + Hex(Value)); }

// Base64 rather than hex: QEMU encodes and decodes it an order of
// magnitude faster, and the lines are a third shorter.
void QtestBackend::Read(uint64_t Address, void *Buffer, size_t Length)
{
  auto *Out = static_cast<uint8_t *>(Buffer);
  for (size_t Done = 0; Done < Length;) {
    // A length of 180000h takes two round trips, 1 MiB and then 512 KiB; a length of 0 sends
    // nothing.
    size_t Piece = std::min(BulkChunk, Length - Done);
    std::string Line = "b64read " + Hex(Address + Done) + " " + Hex(Piece);
    if (!DecodeBase64(Command(Line), Out + Done, Piece)) {
      throw QemuError("qtest \"" + Line + "\": the reply is not " + std::to_string(Piece) + " bytes of base64");
    }
    Done += Piece;
  }
}

// Each piece is acknowledged before the next is sent, so when one throws, the pieces before it are
// already in guest memory.
void QtestBackend::Write(uint64_t Address, const void *Buffer, size_t Length)
{
  const auto *In = static_cast<const uint8_t *>(Buffer);
  for (size_t Done = 0; Done < Length;) {
    size_t Piece = std::min(BulkChunk, Length - Done);
    Command("b64write " + Hex(Address + Done) + " " + Hex(Piece) + " " + EncodeBase64(In + Done, Piece));
    Done += Piece;
  }
}

uint32_t QtestBackend::PciCf8Read(uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t Register, uint8_t Width)
{
  Outl(PciConfigAddress, Cf8Address(Bus, Device, Function, Register));
  // The low register bits dropped from the address choose the data port instead: register 41h
  // selects dword 40h and is read at CFDh.
  uint16_t Port = static_cast<uint16_t>(PciConfigData + (Register & 3));
  switch (Width) {
    case 1: return Inb(Port);
    case 2: return Inw(Port);
    case 4: return Inl(Port);
    default: throw QemuError("configuration read of width " + std::to_string(Width));
  }
}

void QtestBackend::PciCf8Write(uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t Register, uint8_t Width,
                               uint32_t Value)
{
  Outl(PciConfigAddress, Cf8Address(Bus, Device, Function, Register));
  uint16_t Port = static_cast<uint16_t>(PciConfigData + (Register & 3));
  // Value is cut to the access width, so bits above it are ignored. An unsupported width throws
  // after the address port has been written.
  switch (Width) {
    case 1: Outb(Port, static_cast<uint8_t>(Value)); break;
    case 2: Outw(Port, static_cast<uint16_t>(Value)); break;
    case 4: Outl(Port, Value); break;
    default: throw QemuError("configuration write of width " + std::to_string(Width));
  }
}

// Nothing in this class clears LastError_, so one failed platform access keeps this true for the
// life of the object.
bool QtestBackend::Failed() const
{
  std::lock_guard<std::mutex> Guard(Lock_);
  return !LastError_.empty();
}

std::string QtestBackend::LastError() const
{
  std::lock_guard<std::mutex> Guard(Lock_);
  return LastError_;
}

// Keeps the first message only, because later failures are often just consequences of it.
void QtestBackend::Fail(const std::string &Why)
{
  std::lock_guard<std::mutex> Guard(Lock_);
  if (LastError_.empty()) {
    LastError_ = Why;
  }
}

uint32_t QtestBackend::IoRead(uint16_t Port, uint8_t Width)
{
  try {
    switch (Width) {
      case 1: return Inb(Port);
      case 2: return Inw(Port);
      case 4: return Inl(Port);
      default: break;
    }
    // Reached only for an unsupported width, as the valid cases return from the switch.
    Fail("port read of width " + std::to_string(Width));
  } catch (const QemuError &E) {
    Fail(E.what());
  }
  // All ones in the access width, e.g. FFFFh for width 2. Width 4 is handled apart because
  // shifting a 32-bit value by 32 is undefined.
  return Width >= 4 ? 0xFFFFFFFFu : (1u << (8 * Width)) - 1;
}

// Successful writes return inside the switch, so falling out of it means the width was not 1, 2 or
// 4 and nothing was sent.
void QtestBackend::IoWrite(uint16_t Port, uint8_t Width, uint32_t Value)
{
  try {
    switch (Width) {
      case 1: Outb(Port, static_cast<uint8_t>(Value)); return;
      case 2: Outw(Port, static_cast<uint16_t>(Value)); return;
      case 4: Outl(Port, Value); return;
      default: break;
    }
    Fail("port write of width " + std::to_string(Width));
  } catch (const QemuError &E) {
    Fail(E.what());
  }
}

uint64_t QtestBackend::MmioRead(uint64_t Address, uint8_t Width)
{
  try {
    switch (Width) {
      case 1: return Readb(Address);
      case 2: return Readw(Address);
      case 4: return Readl(Address);
      case 8: return Readq(Address);
      default: break;
    }
    Fail("memory read of width " + std::to_string(Width));
  } catch (const QemuError &E) {
    Fail(E.what());
  }
  // The same all-ones rule in 64 bits: width 4 gives FFFFFFFFh, and width 8 avoids an undefined
  // shift by 64.
  return Width >= 8 ? ~0ULL : (1ULL << (8 * Width)) - 1;
}

// Takes width 8 as well, unlike the port calls. Value is narrowed to the width before it is sent.
void QtestBackend::MmioWrite(uint64_t Address, uint8_t Width, uint64_t Value)
{
  try {
    switch (Width) {
      case 1: Writeb(Address, static_cast<uint8_t>(Value)); return;
      case 2: Writew(Address, static_cast<uint16_t>(Value)); return;
      case 4: Writel(Address, static_cast<uint32_t>(Value)); return;
      case 8: Writeq(Address, Value); return;
      default: break;
    }
    Fail("memory write of width " + std::to_string(Width));
  } catch (const QemuError &E) {
    Fail(E.what());
  }
}

void QtestBackend::LegacyRead(uint32_t Address, void *Buffer, uint32_t Length)
{
  try {
    Read(Address, Buffer, Length);
  } catch (const QemuError &E) {
    // Read may have filled some pieces before it threw, so the whole buffer is overwritten and the
    // caller never sees a mix of real data and filler.
    memset(Buffer, 0xFF, Length);
    Fail(E.what());
  }
}

// Driver code gets no result from this call; a failure shows only through Failed and LastError.
void QtestBackend::LegacyWrite(uint32_t Address, const void *Buffer, uint32_t Length)
{
  try {
    Write(Address, Buffer, Length);
  } catch (const QemuError &E) {
    Fail(E.what());
  }
}

}  // namespace Qemu
