#include "QtestBackend.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>

namespace Qemu {

namespace {

// The largest piece one bulk command moves: a reply line of at most twice
// this in hex digits.
constexpr size_t BulkChunk = 1u << 20;

constexpr uint16_t PciConfigAddress = 0xCF8;
constexpr uint16_t PciConfigData = 0xCFC;

std::string Hex(uint64_t Value)
{
  char Buffer[24];
  snprintf(Buffer, sizeof(Buffer), "0x%llx", static_cast<unsigned long long>(Value));
  return Buffer;
}

int HexDigit(char C)
{
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

uint32_t Cf8Address(uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t Register)
{
  return 0x80000000u | uint32_t{Bus} << 16 | uint32_t(Device & 0x1F) << 11 | uint32_t(Function & 7) << 8 |
         (Register & 0xFCu);
}

}  // namespace

QtestBackend::QtestBackend(int Fd, std::chrono::milliseconds Timeout) : Channel_(Fd, Timeout, "qtest") {}

QtestBackend::~QtestBackend() = default;

std::string QtestBackend::Command(const std::string &Line)
{
  std::lock_guard<std::mutex> Guard(Lock_);
  Channel_.SendLine(Line);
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
      return Reply.substr(3);
    }
    throw QemuError("qtest \"" + Line.substr(0, 64) + "\": " + Reply.substr(0, 200));
  }
}

uint64_t QtestBackend::ValueCommand(const std::string &Line)
{
  std::string Value = Command(Line);
  char *End = nullptr;
  errno = 0;
  unsigned long long Parsed = strtoull(Value.c_str(), &End, 0);
  if (Value.empty() || errno != 0 || *End != '\0') {
    throw QemuError("qtest \"" + Line + "\": unexpected reply \"" + Value.substr(0, 64) + "\"");
  }
  return Parsed;
}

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

void QtestBackend::Read(uint64_t Address, void *Buffer, size_t Length)
{
  auto *Out = static_cast<uint8_t *>(Buffer);
  for (size_t Done = 0; Done < Length;) {
    size_t Piece = std::min(BulkChunk, Length - Done);
    std::string Line = "read " + Hex(Address + Done) + " " + Hex(Piece);
    std::string Data = Command(Line);
    // The reply is "0x" and two hex digits per byte, in address order.
    if (Data.size() != 2 + 2 * Piece || Data.compare(0, 2, "0x") != 0) {
      throw QemuError("qtest \"" + Line + "\": reply of " + std::to_string(Data.size()) + " characters");
    }
    for (size_t Index = 0; Index < Piece; Index++) {
      int High = HexDigit(Data[2 + 2 * Index]);
      int Low = HexDigit(Data[3 + 2 * Index]);
      if (High < 0 || Low < 0) {
        throw QemuError("qtest \"" + Line + "\": reply is not hex");
      }
      Out[Done + Index] = static_cast<uint8_t>(High << 4 | Low);
    }
    Done += Piece;
  }
}

void QtestBackend::Write(uint64_t Address, const void *Buffer, size_t Length)
{
  static const char Digits[] = "0123456789abcdef";
  const auto *In = static_cast<const uint8_t *>(Buffer);
  for (size_t Done = 0; Done < Length;) {
    size_t Piece = std::min(BulkChunk, Length - Done);
    std::string Line = "write " + Hex(Address + Done) + " " + Hex(Piece) + " 0x";
    Line.reserve(Line.size() + 2 * Piece);
    for (size_t Index = 0; Index < Piece; Index++) {
      Line.push_back(Digits[In[Done + Index] >> 4]);
      Line.push_back(Digits[In[Done + Index] & 0xF]);
    }
    Command(Line);
    Done += Piece;
  }
}

uint32_t QtestBackend::PciCf8Read(uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t Register, uint8_t Width)
{
  Outl(PciConfigAddress, Cf8Address(Bus, Device, Function, Register));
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
  switch (Width) {
    case 1: Outb(Port, static_cast<uint8_t>(Value)); break;
    case 2: Outw(Port, static_cast<uint16_t>(Value)); break;
    case 4: Outl(Port, Value); break;
    default: throw QemuError("configuration write of width " + std::to_string(Width));
  }
}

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
    Fail("port read of width " + std::to_string(Width));
  } catch (const QemuError &E) {
    Fail(E.what());
  }
  return Width >= 4 ? 0xFFFFFFFFu : (1u << (8 * Width)) - 1;
}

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
  return Width >= 8 ? ~0ULL : (1ULL << (8 * Width)) - 1;
}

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
    memset(Buffer, 0xFF, Length);
    Fail(E.what());
  }
}

void QtestBackend::LegacyWrite(uint32_t Address, const void *Buffer, uint32_t Length)
{
  try {
    Write(Address, Buffer, Length);
  } catch (const QemuError &E) {
    Fail(E.what());
  }
}

}  // namespace Qemu
