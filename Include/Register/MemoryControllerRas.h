// Memory-controller registers of the correctable-error machinery and the
// few uncore registers the memory RAS driver touches at start, as CsrId
// values (box type, function block, width, offset) with their bits.  Used by
// the driver and by the simulated memory controller alike.
//
// Access: "socket" registers take the socket and box instance 0; "node"
// registers take the memory node and the box instance given.
#pragma once
#include <Uefi/UefiBaseType.h>

// Socket: legacy-region (PAM) segments 0C0000h-0EFFFFh and 0F0000h-0FFFFFh.
#define CSR_LEGACY_REGION_PAM0 0x01004040u
#define CSR_LEGACY_REGION_PAM1 0x01004044u
#define LEGACY_REGION_PAM0_ALL_DRAM 0x33333330u   // every segment read and write DRAM
#define LEGACY_REGION_PAM1_ALL_DRAM 0x00333333u

// Socket: bit 23 set = the socket's memory power states are locked out.
#define CSR_MPST_CAPABILITY 0x0A034090u
#define MPST_CAPABILITY_LOCKED BIT23
// Node (box instance 0FFh): bits 3:0 enable the memory power-state service.
#define CSR_MPST_NODE_CONTROL 0x0B0040B0u
#define MPST_NODE_CONTROL_ENABLE 0x0Fu

// Socket: the corrected-error overflow signal.  Bit 1 is set by hardware
// when a rank overflows while bit 16 (armed) is set, and cleared by writing
// 0; software re-arms by writing bit 16 set and bit 1 clear.
#define CSR_CORRECTED_OVERFLOW_SIGNAL 0x08004064u
#define OVERFLOW_SIGNAL_ACTIVE BIT1
#define OVERFLOW_SIGNAL_ARMED BIT16

// Node, box instance = channel: bits 7:0 overflow bit of logical rank 0-7,
// write 1 to clear.
#define CSR_RANK_OVERFLOW 0x0C014134u
#define RANK_OVERFLOW_MASK 0xFFu

// Node, channel: two 15-bit correctable-error counters per register, at
// + 4 * (rank / 2): the even rank in bits 14:0 with its overflow flag in
// bit 15, the odd rank in bits 30:16 with its flag in bit 31.  The flags are
// write-1-to-clear.
#define CSR_RANK_ERROR_COUNTER 0x0C014104u
#define RANK_COUNTER_EVEN_COUNT 0x00007FFFu
#define RANK_COUNTER_EVEN_FLAG BIT15
#define RANK_COUNTER_ODD_COUNT 0x7FFF0000u
#define RANK_COUNTER_ODD_FLAG BIT31
#define RANK_COUNTER_MAX 0x7FFFu

// Node, channel: the overflow thresholds, laid out as the counters (the
// even rank's in bits 14:0, the odd rank's in bits 30:16), at + 4 * (rank / 2).
#define CSR_RANK_ERROR_THRESHOLD 0x0C01411Cu

// Node, channel, byte register at + rank: the rank's device tag.  Bits 5:0
// failing device, bit 7 tag enable.
#define CSR_DEVICE_TAG 0x0C011140u
#define DEVICE_TAG_DEVICE_MASK 0x3Fu
#define DEVICE_TAG_ENABLE BIT7

constexpr UINT32 RankErrorCounterCsr(UINT8 Rank) { return CSR_RANK_ERROR_COUNTER + 4u * (Rank / 2u); }
constexpr UINT32 RankErrorThresholdCsr(UINT8 Rank) { return CSR_RANK_ERROR_THRESHOLD + 4u * (Rank / 2u); }
constexpr UINT32 DeviceTagCsr(UINT8 Rank) { return CSR_DEVICE_TAG + Rank; }
