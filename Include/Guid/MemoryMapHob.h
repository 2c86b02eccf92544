// The memory map left by the memory reference code as a GUID HOB: memory
// ranges per node, the node, channel and DIMM records with their RAS modes,
// the source-address-decoder rules, the XMP timing profiles and a few flags.
// The record is the HOB's data, which starts right after the GUID extension
// header.  Only the bytes the drivers read are named; the rest of the
// producer's record is reserved.  Values "in 64 MB units" are shifted left
// by 26 to give bytes.
//
// Topology: memory node = socket * 2 + memory controller (8 nodes), up to 4
// channels per node, up to 3 DIMMs per channel, up to 8 logical ranks per
// channel.
#pragma once
#include <Guid/GuidHobRecord.h>
#include <Uefi/UefiBaseType.h>

#define MEMORY_MAP_HOB_GUID \
  { 0xF8870015, 0x6994, 0x4B98, { 0x95, 0xA2, 0xBD, 0x56, 0xDA, 0x91, 0xC0, 0x7F } }
inline EFI_GUID gMemoryMapHobGuid = MEMORY_MAP_HOB_GUID;

#define MEMORY_MAP_HOB_DATA_OFFSET 0x18
static_assert(MEMORY_MAP_HOB_DATA_OFFSET == sizeof(EFI_HOB_GUID_TYPE));

#define MEMORY_MAP_MAX_ELEMENTS 32
#define MEMORY_MAP_MAX_SOCKETS 4
#define MEMORY_MAP_MAX_NODES 8
#define MEMORY_MAP_MAX_CHANNELS 4
#define MEMORY_MAP_MAX_DIMMS 3
#define MEMORY_MAP_MAX_RANKS 8
#define MEMORY_MAP_MAX_SPARE_RANKS 4
#define MEMORY_MAP_MAX_SAD_RULES 12
#define MEMORY_MAP_XMP_PROFILES 2
#define MEMORY_MAP_UNIT_SHIFT 26          // 64 MB units

// MemoryMapNode.McLayout.  OWN_CHANNELS: each of the socket's controllers
// (one, or two of up to four channels) numbers its channels 0-3 as the
// socket does.  SPLIT_CHANNELS: two controllers of two channels each share
// the socket's channel numbers; the odd node holds socket channels 2 and 3
// as its own channels 0 and 1.
#define MEMORY_MAP_MC_LAYOUT_OWN_CHANNELS 1
#define MEMORY_MAP_MC_LAYOUT_SPLIT_CHANNELS 2

// MemoryMapNode.DimmType
#define MEMORY_MAP_DIMM_TYPE_RDIMM 0
#define MEMORY_MAP_DIMM_TYPE_UDIMM 1
#define MEMORY_MAP_DIMM_TYPE_SODIMM 2
#define MEMORY_MAP_DIMM_TYPE_LRDIMM 9

// MemoryMapNode.DramType
#define MEMORY_MAP_DRAM_TYPE_DDR3 11
#define MEMORY_MAP_DRAM_TYPE_DDR4 12

// MemoryMapNode.RasMode and RasMode2
#define MEMORY_MAP_RAS_MIRROR BIT0
#define MEMORY_MAP_RAS_LOCKSTEP BIT1
#define MEMORY_MAP_RAS_RANK_SPARING BIT2
#define MEMORY_MAP_RAS2_DEVICE_TAGGING BIT0
#define MEMORY_MAP_RAS2_PATROL_SPARING BIT2

// MemoryMapChannel.Flags: device tagging allowed only in lockstep.
#define MEMORY_MAP_CHANNEL_TAG_LOCKSTEP_ONLY BIT4
// MemoryMapDimm.Flags: ECC on an unbuffered DIMM.
#define MEMORY_MAP_DIMM_FLAG_UDIMM_ECC BIT3

// MemoryMapChannel.SpareRank entry of an unused spare slot.
#define MEMORY_MAP_NO_SPARE_RANK 0xFF

// XmpProfileMask values.
#define MEMORY_MAP_XMP_NONE 0
#define MEMORY_MAP_XMP_PROFILE1 1
#define MEMORY_MAP_XMP_PROFILE1_AND_2 3

#pragma pack(push, 1)

struct MemoryMapElement {
  UINT8 Node;                   // memory node of the range
  UINT32 Base;                  // 64 MB units
  UINT32 Size;                  // 64 MB units
};
static_assert(sizeof(MemoryMapElement) == 9);
static_assert(OFFSET_OF(MemoryMapElement, Base) == 1);
static_assert(OFFSET_OF(MemoryMapElement, Size) == 5);

struct MemoryMapDimm {
  UINT8 Present;
  UINT8 X4;                     // non-zero: x4 devices
  UINT8 RankCount;              // 1, 2 or 4
  UINT8 Reserved03;
  UINT8 PowerKey0;              // keys of the DIMM power table
  UINT8 PowerKey1;
  UINT8 PowerKey2;              // bits 3:0: ranks code
  UINT8 Flags;                  // MEMORY_MAP_DIMM_FLAG_*
  UINT32 Size;                  // 64 MB units (Size / 16 is GB)
  UINT16 VendorId;              // JEDEC manufacturer code
  UINT8 Reserved0E[42 - 0x0E];
};
static_assert(sizeof(MemoryMapDimm) == 42);
static_assert(OFFSET_OF(MemoryMapDimm, X4) == 0x01);
static_assert(OFFSET_OF(MemoryMapDimm, RankCount) == 0x02);
static_assert(OFFSET_OF(MemoryMapDimm, PowerKey0) == 0x04);
static_assert(OFFSET_OF(MemoryMapDimm, PowerKey1) == 0x05);
static_assert(OFFSET_OF(MemoryMapDimm, PowerKey2) == 0x06);
static_assert(OFFSET_OF(MemoryMapDimm, Flags) == 0x07);
static_assert(OFFSET_OF(MemoryMapDimm, Size) == 0x08);
static_assert(OFFSET_OF(MemoryMapDimm, VendorId) == 0x0C);

struct MemoryMapChannel {
  UINT8 Enabled;
  UINT8 Flags;                  // MEMORY_MAP_CHANNEL_*
  UINT8 DimmCount;              // 3: a three-DIMM channel
  UINT8 Reserved03;
  UINT8 SpareRank[MEMORY_MAP_MAX_SPARE_RANKS];  // logical rank of spare k, or none
  UINT8 Reserved08[0x0C - 0x08];
  UINT8 RankPresent;            // bit r: logical rank r present
  UINT8 Reserved0D[0xE9 - 0x0D];
  MemoryMapDimm Dimm[MEMORY_MAP_MAX_DIMMS];
};
static_assert(sizeof(MemoryMapChannel) == 359);
static_assert(OFFSET_OF(MemoryMapChannel, Flags) == 0x01);
static_assert(OFFSET_OF(MemoryMapChannel, DimmCount) == 0x02);
static_assert(OFFSET_OF(MemoryMapChannel, SpareRank) == 0x04);
static_assert(OFFSET_OF(MemoryMapChannel, RankPresent) == 0x0C);
static_assert(OFFSET_OF(MemoryMapChannel, Dimm) == 0xE9);

struct MemoryMapSadChannel {
  UINT8 Channel;                // channel of the SAD rule with the same index
  UINT8 Reserved[3];
};
static_assert(sizeof(MemoryMapSadChannel) == 4);

struct MemoryMapSadRule {
  UINT8 Valid;
  UINT8 Reserved01[3];
  UINT32 Limit;                 // exclusive end, 64 MB units
  UINT32 BaseLow;               // base = (BaseHigh << 32 | BaseLow), 64 MB units
  UINT32 BaseHigh;
};
static_assert(sizeof(MemoryMapSadRule) == 16);
static_assert(OFFSET_OF(MemoryMapSadRule, Limit) == 0x4);
static_assert(OFFSET_OF(MemoryMapSadRule, BaseLow) == 0x8);
static_assert(OFFSET_OF(MemoryMapSadRule, BaseHigh) == 0xC);

struct MemoryMapNode {
  UINT8 Enabled;
  UINT8 McLayout;               // MEMORY_MAP_MC_LAYOUT_*
  UINT8 Reserved002;
  UINT8 DimmType;               // MEMORY_MAP_DIMM_TYPE_*
  UINT16 DramType;              // MEMORY_MAP_DRAM_TYPE_*
  UINT8 Reserved006;
  UINT8 Flags;                  // bit 1 selects the DIMM power table's ranks variant
  UINT16 SpeedCode;             // 0, 2, 4, 6, 8: speed index 0 to 4
  UINT8 Reserved00A[0x014 - 0x00A];
  UINT8 RasMode;                // MEMORY_MAP_RAS_*
  UINT8 RasMode2;               // MEMORY_MAP_RAS2_*
  UINT8 Reserved016[0x019 - 0x016];
  MemoryMapChannel Channel[MEMORY_MAP_MAX_CHANNELS];
  UINT8 Reserved5B5[0x5E5 - 0x5B5];
  MemoryMapSadChannel SadChannel[MEMORY_MAP_MAX_SAD_RULES];
  UINT8 Reserved615[0x6D5 - 0x615];
  MemoryMapSadRule Sad[MEMORY_MAP_MAX_SAD_RULES];
};
static_assert(sizeof(MemoryMapNode) == 1941);
static_assert(OFFSET_OF(MemoryMapNode, McLayout) == 0x001);
static_assert(OFFSET_OF(MemoryMapNode, DimmType) == 0x003);
static_assert(OFFSET_OF(MemoryMapNode, DramType) == 0x004);
static_assert(OFFSET_OF(MemoryMapNode, Flags) == 0x007);
static_assert(OFFSET_OF(MemoryMapNode, SpeedCode) == 0x008);
static_assert(OFFSET_OF(MemoryMapNode, RasMode) == 0x014);
static_assert(OFFSET_OF(MemoryMapNode, RasMode2) == 0x015);
static_assert(OFFSET_OF(MemoryMapNode, Channel) == 0x019);
static_assert(OFFSET_OF(MemoryMapNode, SadChannel) == 0x5E5);
static_assert(OFFSET_OF(MemoryMapNode, Sad) == 0x6D5);

// DIMM timing values of one XMP profile, copied into the DIMM timing
// questions of the setup record.
struct XmpProfile {
  UINT8 CasLatency;
  UINT8 Trp;
  UINT8 Trcd;
  UINT8 Trrd;
  UINT8 Reserved4;
  UINT8 Twtr;
  UINT8 Tras;
  UINT8 Trtp;
  UINT8 Twr;
  UINT8 Tfaw;
  UINT8 Tcwl;
  UINT8 Trc;
  UINT8 CommandTiming;
  UINT8 DramFrequency;
  UINT8 MemoryVoltage;
  UINT8 Reserved15[20 - 15];
  UINT16 RefreshRate;
  UINT16 Trfc;
  UINT8 Reserved24[26 - 24];
};
static_assert(sizeof(XmpProfile) == 26);
static_assert(OFFSET_OF(XmpProfile, Trp) == 1);
static_assert(OFFSET_OF(XmpProfile, Trcd) == 2);
static_assert(OFFSET_OF(XmpProfile, Trrd) == 3);
static_assert(OFFSET_OF(XmpProfile, Twtr) == 5);
static_assert(OFFSET_OF(XmpProfile, Tras) == 6);
static_assert(OFFSET_OF(XmpProfile, Trtp) == 7);
static_assert(OFFSET_OF(XmpProfile, Twr) == 8);
static_assert(OFFSET_OF(XmpProfile, Tfaw) == 9);
static_assert(OFFSET_OF(XmpProfile, Tcwl) == 10);
static_assert(OFFSET_OF(XmpProfile, Trc) == 11);
static_assert(OFFSET_OF(XmpProfile, CommandTiming) == 12);
static_assert(OFFSET_OF(XmpProfile, DramFrequency) == 13);
static_assert(OFFSET_OF(XmpProfile, MemoryVoltage) == 14);
static_assert(OFFSET_OF(XmpProfile, RefreshRate) == 20);
static_assert(OFFSET_OF(XmpProfile, Trfc) == 22);

// The record as far as the drivers read it: the memory RAS driver keeps a
// copy of exactly these bytes.
struct MemoryMapHob {
  UINT8 Reserved0000;
  UINT8 ElementCount;           // valid Element entries; see MemoryMapElementCount
  MemoryMapElement Element[MEMORY_MAP_MAX_ELEMENTS];
  MemoryMapNode Node[MEMORY_MAP_MAX_NODES];
  UINT8 Reserved3DCA[0x4259 - 0x3DCA];
  UINT8 XmpProfileMask;         // MEMORY_MAP_XMP_*
  UINT8 PowerSavingsCapable;    // non-zero: the full set of power-saving modes
  UINT8 Reserved425B;
  UINT8 ErrorInitMode;          // how the error handler treats errors left from before reset
  UINT8 Reserved425D[0x4277 - 0x425D];
  XmpProfile Xmp[MEMORY_MAP_XMP_PROFILES];
};

#pragma pack(pop)

static_assert(sizeof(MemoryMapHob) == 17067);
static_assert(OFFSET_OF(MemoryMapHob, ElementCount) == 0x0001);
static_assert(OFFSET_OF(MemoryMapHob, Element) == 0x0002);
static_assert(OFFSET_OF(MemoryMapHob, Node) == 0x0122);
static_assert(OFFSET_OF(MemoryMapHob, XmpProfileMask) == 0x4259);
static_assert(OFFSET_OF(MemoryMapHob, PowerSavingsCapable) == 0x425A);
static_assert(OFFSET_OF(MemoryMapHob, ErrorInitMode) == 0x425C);
static_assert(OFFSET_OF(MemoryMapHob, Xmp) == 0x4277);
