// Devices on the simulated I/O port and memory-mapped buses.
//
// A device claims one or more address ranges on a bus and answers the
// accesses that fall into them with the absolute address.  Ranges nobody
// claims read all ones and drop writes, as on a bus where no target answers.
// Every access that reaches a device is counted on that device, so tests and
// benchmarks can see which models were touched and how often.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Machine {

struct AccessCounts {
  uint64_t Reads = 0;
  uint64_t Writes = 0;
  uint64_t ConfigReads = 0;   // PCI configuration cycles (PCI functions only)
  uint64_t ConfigWrites = 0;
};

class BusDevice {
 public:
  explicit BusDevice(std::string Name) : Name_(std::move(Name)) {}
  virtual ~BusDevice() = default;
  BusDevice(const BusDevice &) = delete;
  BusDevice &operator=(const BusDevice &) = delete;

  const std::string &Name() const { return Name_; }

  // Width is 1, 2, 4 or 8 bytes; Address is the bus address of the access.
  virtual uint64_t Read(uint64_t Address, uint8_t Width) = 0;
  virtual void Write(uint64_t Address, uint8_t Width, uint64_t Value) = 0;

  // A device that does its own locking is called without the platform
  // lock held (it may wait for other processors that touch the machine).
  virtual bool Serialised() const { return true; }

  AccessCounts Counts;

 private:
  std::string Name_;
};

// A device made of two functions, for models that live elsewhere (the
// local APIC page of the simulated processors).
class FunctionDevice : public BusDevice {
 public:
  using ReadFn = std::function<uint64_t(uint64_t Address, uint8_t Width)>;
  using WriteFn = std::function<void(uint64_t Address, uint8_t Width, uint64_t Value)>;
  FunctionDevice(std::string Name, ReadFn Read, WriteFn Write, bool Serialised = true)
      : BusDevice(std::move(Name)), Read_(std::move(Read)), Write_(std::move(Write)), Serialised_(Serialised)
  {
  }
  uint64_t Read(uint64_t Address, uint8_t Width) override { return Read_(Address, Width); }
  void Write(uint64_t Address, uint8_t Width, uint64_t Value) override { Write_(Address, Width, Value); }
  bool Serialised() const override { return Serialised_; }

 private:
  ReadFn Read_;
  WriteFn Write_;
  bool Serialised_;
};

// How a device hands the platform a side effect to run once the bus access
// that caused it has completed; without one it runs at once.
using Deferrer = std::function<void(std::function<void()>)>;
inline void RunAfterAccess(const Deferrer &Defer, std::function<void()> Fn)
{
  if (Defer) {
    Defer(std::move(Fn));
  } else {
    Fn();
  }
}

constexpr uint64_t AllOnes(uint8_t Width) { return Width >= 8 ? ~0ULL : ((1ULL << (Width * 8)) - 1); }

// Address decoding for one bus.  Ranges do not overlap; mapping over a
// claimed range fails.  The bus does not own its devices.
class AddressBus {
 public:
  struct Mapping {
    uint64_t Base;
    uint64_t Length;
    BusDevice *Device;
  };

  // False when [Base, Base + Length) overlaps a range already claimed or is empty.
  bool Map(uint64_t Base, uint64_t Length, BusDevice *Device);
  // Removes every range that Device claims.
  void Unmap(BusDevice *Device);
  // Removes the range of Device that starts at Base.
  void Unmap(uint64_t Base, BusDevice *Device);

  BusDevice *Find(uint64_t Address) const;
  std::vector<Mapping> Mappings() const;

 private:
  std::map<uint64_t, Mapping> Ranges_;  // keyed by base
};

}  // namespace Machine
