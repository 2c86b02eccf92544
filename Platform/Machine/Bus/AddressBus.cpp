/*
 * Decodes an address on one bus to the device that claims it. Map refuses overlaps, and Find
 * relies on that to look at a single candidate. Mappings returns a copy of the table in base
 * order.
 */
#include "Bus/AddressBus.h"

namespace Machine {

bool AddressBus::Map(uint64_t Base, uint64_t Length, BusDevice *Device)
{
  // The last test catches a range that wraps past the top of the address space.
  if (Length == 0 || Device == nullptr || Base + Length - 1 < Base) {
    return false;
  }
  uint64_t Last = Base + Length - 1;
  auto Next = Ranges_.lower_bound(Base);
  if (Next != Ranges_.end() && Next->second.Base <= Last) {
    return false;
  }
  if (Next != Ranges_.begin()) {
    const Mapping &Before = std::prev(Next)->second;
    if (Before.Base + Before.Length - 1 >= Base) {
      return false;
    }
  }
  Ranges_.emplace(Base, Mapping{Base, Length, Device});
  return true;
}

void AddressBus::Unmap(BusDevice *Device)
{
  for (auto It = Ranges_.begin(); It != Ranges_.end();) {
    It = (It->second.Device == Device) ? Ranges_.erase(It) : std::next(It);
  }
}

void AddressBus::Unmap(uint64_t Base, BusDevice *Device)
{
  auto It = Ranges_.find(Base);
  if (It != Ranges_.end() && It->second.Device == Device) {
    Ranges_.erase(It);
  }
}

BusDevice *AddressBus::Find(uint64_t Address) const
{
  // The range before the first one starting above Address is the only one that can hold it.
  auto It = Ranges_.upper_bound(Address);
  if (It == Ranges_.begin()) {
    return nullptr;
  }
  const Mapping &Range = std::prev(It)->second;
  return (Address - Range.Base < Range.Length) ? Range.Device : nullptr;
}

std::vector<AddressBus::Mapping> AddressBus::Mappings() const
{
  std::vector<Mapping> Out;
  for (const auto &Entry : Ranges_) {
    Out.push_back(Entry.second);
  }
  return Out;
}

}  // namespace Machine
