// The limits of the platform-facts records, checked once before any record
// is built so that every builder can index its tables freely.
#include "PlatformFactsBuilder.h"

#include <stdexcept>
#include <string>

namespace PlatformFacts {

namespace {

// Each failed check ends here. The throw leaves ValidateBoard at once, so the first violation
// found is the one reported, with place and reason joined, as in "socket 0 controller 1 channel 2
// DIMM 0: too many ranks for its slot".
[[noreturn]] void Refuse(const std::string &Where, const std::string &What)
{
  throw std::invalid_argument(Where + ": " + What);
}

// Logical ranks a DIMM slot can hold: two slots of up to four ranks each,
// or with three DIMMs the second and third slot two ranks each (chip selects
// 4-5 and 8-9).
unsigned RanksOfSlot(std::size_t DimmCount, std::size_t Slot)
{
  // With three DIMMs the limits are 4, 2 and 2, which add up to 8 ranks, the same total as two
  // slots of 4.
  if (DimmCount == 3 && Slot > 0) {
    return 2;
  }
  return 4;
}

void ValidateChannel(const ChannelDescription &Channel, const std::string &Where)
{
  // Must come before the loop: RanksOfSlot gives 4 ranks for every count other than 3, so a fourth
  // DIMM would not be caught there.
  if (Channel.Dimms.size() > MEMORY_MAP_MAX_DIMMS) {
    Refuse(Where, "more than 3 DIMMs");
  }
  for (std::size_t Slot = 0; Slot < Channel.Dimms.size(); Slot++) {
    const DimmDescription &Dimm = Channel.Dimms[Slot];
    std::string DimmWhere = Where + " DIMM " + std::to_string(Slot);
    if (Dimm.Ranks != 1 && Dimm.Ranks != 2 && Dimm.Ranks != 4) {
      Refuse(DimmWhere, "rank count must be 1, 2 or 4");
    }
    // A DIMM of 4 ranks passes in slot 1 of a two-DIMM channel but is refused in slot 1 when a
    // third DIMM is present.
    if (Dimm.Ranks > RanksOfSlot(Channel.Dimms.size(), Slot)) {
      Refuse(DimmWhere, "too many ranks for its slot");
    }
    // Zero needs its own test because 0 % 64 is 0; a size of 96 is refused with remainder 32.
    if (Dimm.SizeMb == 0 || Dimm.SizeMb % 64 != 0) {
      Refuse(DimmWhere, "size must be a non-zero multiple of 64 MB");
    }
  }
  if (Channel.SpareRanks.size() > MEMORY_MAP_MAX_SPARE_RANKS) {
    Refuse(Where, "more than 4 spare ranks");
  }
  if (!Channel.SpareRanks.empty() && Channel.Dimms.empty()) {
    Refuse(Where, "spare ranks on a channel without DIMMs");
  }
  for (uint8_t Rank : Channel.SpareRanks) {
    if (Rank >= MEMORY_MAP_MAX_RANKS) {
      Refuse(Where, "spare rank " + std::to_string(Rank) + " is not a logical rank");
    }
  }
}

}  // namespace

void ValidateBoard(const BoardDescription &Board)
{
  if (Board.Sockets.size() > PLATFORM_MAX_SOCKETS) {
    Refuse("board", "more than 4 sockets");
  }
  if (Board.Tolm % (1U << MEMORY_MAP_UNIT_SHIFT) != 0) {
    Refuse("board", "top of low memory must be a multiple of 64 MB");
  }
  // One bus takes 1 MB of configuration space (32 devices of 8 functions, 4 KB each), so the size
  // in MB is the bus count.
  if (Board.MmcfgSize == 0 || Board.MmcfgSize % SIZE_1MB != 0 || Board.MmcfgSize > 256 * SIZE_1MB) {
    Refuse("board", "PCI Express configuration size must be 1 to 256 buses");
  }
  for (std::size_t S = 0; S < Board.Sockets.size(); S++) {
    const SocketDescription &Socket = Board.Sockets[S];
    std::string Where = "socket " + std::to_string(S);
    // Nothing inside an absent socket is checked, yet it keeps its index, so later sockets are
    // still reported by their position in the list.
    if (!Socket.Present) {
      continue;
    }
    // The limit is inclusive: base and limit may be equal, which leaves one bus.
    if (Socket.Iio.Enabled && Socket.Iio.BusLimit < Socket.Iio.BusBase) {
      Refuse(Where, "IIO bus limit below its base");
    }
    if (Socket.Controllers.size() > 2) {
      Refuse(Where, "more than 2 memory controllers");
    }
    for (std::size_t Mc = 0; Mc < Socket.Controllers.size(); Mc++) {
      const MemoryControllerDescription &Controller = Socket.Controllers[Mc];
      std::string McWhere = Where + " controller " + std::to_string(Mc);
      if (Controller.Channels.size() > MEMORY_MAP_MAX_CHANNELS) {
        Refuse(McWhere, "more than 4 channels");
      }
      for (std::size_t C = 0; C < Controller.Channels.size(); C++) {
        ValidateChannel(Controller.Channels[C], McWhere + " channel " + std::to_string(C));
      }
    }
  }
}

}  // namespace PlatformFacts
