// The platform side of the hardware interface answered by QEMU's device
// models, through the qtest protocol on a connected socket.
//
// Every access is one round trip: a command line out, one "OK ..." line
// back.  Multi-byte memory (ROM images, DMA buffers, legacy memory) goes
// through the bulk read/write commands, one round trip per chunk, because
// per-word commands would cost a round trip each.
//
// The typed calls (Inb ... Write) throw QemuError and are for host code.
// The PlatformBackend calls are what driver code reaches through Hw*; they
// never throw into driver frames: a failed access reads all ones and a
// failed write is dropped, as on a bus where nobody answers, and the first
// failure is kept for the host to report (Failed, LastError).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "HwBackend.h"
#include "LineChannel.h"

namespace Qemu {

class QtestBackend : public Machine::PlatformBackend {
 public:
  // Takes ownership of Fd, the accepted qtest connection.
  explicit QtestBackend(int Fd, std::chrono::milliseconds Timeout = std::chrono::milliseconds(5000));
  ~QtestBackend() override;
  QtestBackend(const QtestBackend &) = delete;
  QtestBackend &operator=(const QtestBackend &) = delete;
  // How long each later reply may take.
  void SetReplyTimeout(std::chrono::milliseconds Timeout) { Channel_.SetTimeout(Timeout); }

  uint8_t Inb(uint16_t Port);
  uint16_t Inw(uint16_t Port);
  uint32_t Inl(uint16_t Port);
  void Outb(uint16_t Port, uint8_t Value);
  void Outw(uint16_t Port, uint16_t Value);
  void Outl(uint16_t Port, uint32_t Value);

  uint8_t Readb(uint64_t Address);
  uint16_t Readw(uint64_t Address);
  uint32_t Readl(uint64_t Address);
  uint64_t Readq(uint64_t Address);
  void Writeb(uint64_t Address, uint8_t Value);
  void Writew(uint64_t Address, uint16_t Value);
  void Writel(uint64_t Address, uint32_t Value);
  void Writeq(uint64_t Address, uint64_t Value);

  // Guest-physical memory of any length, through the bulk commands.
  void Read(uint64_t Address, void *Buffer, size_t Length);
  void Write(uint64_t Address, const void *Buffer, size_t Length);

  // Configuration space through the legacy CF8/CFC mechanism (registers
  // below 100h only).  Width 1, 2 or 4.
  uint32_t PciCf8Read(uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t Register, uint8_t Width);
  void PciCf8Write(uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t Register, uint8_t Width, uint32_t Value);

  // Command/reply pairs since construction or the last reset.
  uint64_t RoundTrips() const { return RoundTrips_.load(std::memory_order_relaxed); }
  void ResetRoundTrips() { RoundTrips_.store(0, std::memory_order_relaxed); }

  bool Failed() const;
  std::string LastError() const;

  // Machine::PlatformBackend.
  uint32_t IoRead(uint16_t Port, uint8_t Width) override;
  void IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) override;
  uint64_t MmioRead(uint64_t Address, uint8_t Width) override;
  void MmioWrite(uint64_t Address, uint8_t Width, uint64_t Value) override;
  void LegacyRead(uint32_t Address, void *Buffer, uint32_t Length) override;
  void LegacyWrite(uint32_t Address, const void *Buffer, uint32_t Length) override;

 private:
  // One command, one reply; returns what follows "OK".
  std::string Command(const std::string &Line);
  uint64_t ValueCommand(const std::string &Line);
  void Fail(const std::string &Why);

  mutable std::mutex Lock_;
  LineChannel Channel_;
  std::atomic<uint64_t> RoundTrips_{0};
  std::string LastError_;
};

}  // namespace Qemu
