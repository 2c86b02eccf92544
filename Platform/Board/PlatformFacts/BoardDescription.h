// The parts of a board that the platform-facts records describe: sockets
// with their IIO stack and memory controllers, channels and DIMMs, and the
// processor and platform flags the reference code would report.  Host code:
// the board's JSON description is turned into this before the records are
// built.
#pragma once
#include <Guid/MemoryMapHob.h>

#include <array>
#include <cstdint>
#include <vector>

namespace PlatformFacts {

struct DimmDescription {
  uint32_t SizeMb = 8192;       // a multiple of 64 MB
  uint8_t Ranks = 2;            // 1, 2 or 4
  bool X4 = false;              // x4 devices (else x8)
  bool Ecc = true;              // reported for unbuffered DIMMs only
  uint16_t VendorId = 0;        // JEDEC manufacturer code
};

struct ChannelDescription {
  std::vector<DimmDescription> Dimms;   // populated slots from slot 0 up; none: channel absent
  std::vector<uint8_t> SpareRanks;      // logical ranks held as spares, at most 4
  bool TagOnlyInLockstep = false;       // device tagging only in lockstep
};

struct MemoryControllerDescription {
  // Channels of this controller, by its own channel number, at most 4.  A
  // socket whose two controllers have at most two channels each splits the
  // socket's channel numbers 0-3 between them (controller 1 holds 2 and 3).
  std::vector<ChannelDescription> Channels;
};

struct IioPortDescription {
  bool Enabled = false;
  uint8_t MaxWidth = 0;         // link widths in lanes
  uint8_t LinkWidth = 0;
  uint8_t LinkSpeed = 0;        // link generation
};

struct IioStackDescription {
  bool Enabled = true;
  bool IoApic = true;           // the stack's IOAPIC is present
  uint8_t BusBase = 0;
  uint8_t BusLimit = 0xFF;      // the root bridge ends one bus below
  uint16_t IoBase = 0;
  uint16_t IoLimit = 0;
  uint32_t MmiolBase = 0;
  uint32_t MmiolLimit = 0;
  uint64_t MmiohBase = 0;
  uint64_t MmiohLimit = 0;
  uint32_t VtdBase = 0;
  std::array<IioPortDescription, 11> Ports{};  // port 0 is the DMI port
};

struct SocketDescription {
  bool Present = true;
  uint8_t UncoreBus = 0xFF;
  uint32_t ProximityDomain = 0;
  uint8_t MaxRatio = 0;
  uint8_t MinRatio = 0;
  IioStackDescription Iio;
  std::vector<MemoryControllerDescription> Controllers;  // one or two; none: no memory

  // Two controllers of at most two channels each.
  bool SplitChannels() const
  {
    return Controllers.size() == 2 && Controllers[0].Channels.size() <= 2 && Controllers[1].Channels.size() <= 2;
  }
};

struct MemoryDescription {
  uint16_t DramType = MEMORY_MAP_DRAM_TYPE_DDR4;
  uint8_t DimmType = MEMORY_MAP_DIMM_TYPE_RDIMM;
  uint16_t SpeedCode = 4;       // 0, 2, 4, 6, 8: speed index 0 to 4
  uint8_t NodeFlags = 0;
  uint8_t RasMode = 0;          // MEMORY_MAP_RAS_*
  uint8_t RasMode2 = 0;         // MEMORY_MAP_RAS2_*
  uint8_t XmpProfileMask = MEMORY_MAP_XMP_NONE;
  std::array<XmpProfile, MEMORY_MAP_XMP_PROFILES> Xmp{};
  bool PowerSavingsCapable = false;
  uint8_t ErrorInitMode = 0;
};

struct BoardDescription {
  uint8_t BoardType = 0;
  uint64_t MmcfgBase = 0x80000000;
  uint32_t MmcfgSize = 0x10000000;      // 256 buses
  uint32_t Tolm = 0x80000000;           // top of low memory
  bool X2ApicMode = false;
  bool X2ApicIrSupport = true;
  bool InterruptRemapSupport = true;
  bool AtsSupport = true;
  std::array<uint8_t, 2> IsocVtdEnable{};
  bool DmaEnginePresent = true;
  uint8_t CpuType = 1;
  uint8_t CpuSubType = 0;
  uint8_t CpuStepping = 0;
  bool QpiFastMode = true;
  uint8_t QpiLinkSpeed = 3;             // 8.0 GT/s
  uint32_t RcRevision = 0;
  uint32_t PlatformAddress = 0;
  uint8_t PlatformOption = 0;
  uint16_t NodeMaskReference = 0;
  bool ClusterOnDie = false;
  std::vector<SocketDescription> Sockets;  // index = socket id, at most 4
  MemoryDescription Memory;
};

// Where a board places socket s's DMA-remapping registers when its
// description does not say: one 8 KB block per socket, clear of the MMIO
// windows the sockets' root bridges route.
inline uint32_t DefaultVtdBase(unsigned Socket)
{
  return 0xFED90000U + Socket * 0x2000U;
}

// A board of 1 to 4 sockets laid out the usual way: the bus, I/O and MMIO
// space split evenly between the sockets' IIO stacks, two controllers of two
// channels per socket with DimmsPerChannel DDR4 RDIMMs of 8 GB in each.
BoardDescription MakeReferenceBoard(unsigned SocketCount, unsigned DimmsPerChannel = 1);

}  // namespace PlatformFacts
