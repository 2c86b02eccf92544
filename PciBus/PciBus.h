// PciBusDxe's private header: the device, bar, pad and host records that
// every part of the driver works on, the module state, and the routines the
// parts call in one another.
//
// The records are packed and their fields sit at fixed offsets: other
// drivers receive pointers into them through the extended-information
// protocol, and the board's porting hooks and init routines receive record
// pointers at every step.  Fields at unaligned offsets are reached by name
// through the packed type (the compiler emits unaligned accesses); a
// PointerVector at an unaligned offset is copied out and back with
// LoadVector/StoreVector before the vector routines see it.
#pragma once
#include <SupportLib.h>

#include <Protocol/BoardPciData.h>
#include <Protocol/BoardPciInitRoutines.h>
#include <Protocol/BusSpecificDriverOverride.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/LoadFile2.h>
#include <Protocol/PciBusExtInfo.h>
#include <Protocol/PciHostBridgeResourceAllocation.h>
#include <Protocol/PciIo.h>
#include <Protocol/PciPlatform.h>
#include <Protocol/PciPortingHooks.h>
#include <Protocol/PciRootBridgeIo.h>
#include <Protocol/S3SaveState.h>

#define PCI_BUS_DRIVER_VERSION 0x00A50105

// Progress codes of the enumeration.
#define PCI_PROGRESS_START 0x02010000           // binding Start entered
#define PCI_PROGRESS_BUS_SCAN 0x02011000        // one bus scanned
#define PCI_PROGRESS_BEFORE_AGGREGATE 0x02011001  // bus numbers settled, resources next
#define PCI_PROGRESS_ALLOCATED 0x02010004       // host bridge placed the windows

// PciDeviceRecord.Kind
#define PCI_KIND_ROOT_BRIDGE 1
#define PCI_KIND_P2P_BRIDGE 2
#define PCI_KIND_CARDBUS_BRIDGE 3
#define PCI_KIND_HOST_FUNCTION 4
#define PCI_KIND_DEVICE 5

// PciBarRecord.Type
#define PCI_BAR_NONE 0
#define PCI_BAR_BUS 1
#define PCI_BAR_IO16 2
#define PCI_BAR_IO32 3
#define PCI_BAR_MEM32 4
#define PCI_BAR_PMEM32 5
#define PCI_BAR_MEM64 6
#define PCI_BAR_PMEM64 7
#define PCI_BAR_IO_SIZING 8
#define PCI_BAR_FILLER_OFFSET 0xFF

// Bit 63 of SupportedAttributes (driver-internal): the cache-line-size
// register takes the platform value.
#define PCI_ATTRIBUTE_CACHE_LINE_SETTABLE 0x8000000000000000ULL

#define PCI_RECORD_SIGNATURE "$QELPCI$"
#define PCI_DEVICE_RECORD_SIZE 890
#define PCI_BRIDGE_RECORD_SIZE 2484

// Porting-hook and init-routine steps.
#define PCI_HOOK_PROBE 1
#define PCI_HOOK_SCAN 2
#define PCI_HOOK_ATTRIBUTES 3
#define PCI_HOOK_INSTALL 4
#define PCI_HOOK_ASPM 6
#define PCI_HOOK_LINK_SPEED 7
#define PCI_HOOK_OPTION_ROM 8
#define PCI_HOOK_OUT_OF_RESOURCES 9
#define PCI_HOOK_PROBE_END 11

// The cache-line HOB: its data byte 19 is the platform cache line in bytes.
#define PCI_CACHE_LINE_HOB_GUID \
  { 0x2E547CB5, 0x40F8, 0x4F3E, { 0x8A, 0xF4, 0x19, 0x52, 0xAA, 0xD5, 0x5A, 0x0C } }
#define PCI_CACHE_LINE_HOB_DATA_OFFSET 19

// The "Setup" variable and "Check_Device".
#define SETUP_VARIABLE_GUID \
  { 0xEC87D643, 0xEBA4, 0x4BB5, { 0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9 } }
// Per-root-bridge "H[%d]R[%d](%a)BSH" variables.
#define PCI_ROOT_VALUE_VARIABLE_GUID \
  { 0xACA9F304, 0x21E2, 0x4852, { 0x98, 0x75, 0x7F, 0xF4, 0x88, 0x1D, 0x67, 0xA5 } }

#pragma pack(push, 1)

struct PciDeviceRecord;

struct PciBarRecord {
  UINT32 Type;     // allocation type (PCI_BAR_*)
  UINT32 BarType;  // type as the register declares it
  UINT64 Base;     // 0: not assigned
  UINT64 Length;   // bytes (buses for PCI_BAR_BUS)
  UINT64 Alignment;
  UINT8 Offset;    // configuration offset; PCI_BAR_FILLER_OFFSET for a filler
  UINT8 Reserved21[15];
  UINT16 ExtOffset;
  PciDeviceRecord *Owner;
};
static_assert(sizeof(PciBarRecord) == 58);
static_assert(OFFSET_OF(PciBarRecord, BarType) == 4);
static_assert(OFFSET_OF(PciBarRecord, Base) == 8);
static_assert(OFFSET_OF(PciBarRecord, Length) == 16);
static_assert(OFFSET_OF(PciBarRecord, Alignment) == 24);
static_assert(OFFSET_OF(PciBarRecord, Offset) == 32);
static_assert(OFFSET_OF(PciBarRecord, ExtOffset) == 48);
static_assert(OFFSET_OF(PciBarRecord, Owner) == 50);

struct PciPadRecord {
  UINT64 WindowAlignment;
  UINT64 SizeMask;
  UINT64 Granularity;
  PciBarRecord Filler;
};
static_assert(sizeof(PciPadRecord) == 82);
static_assert(OFFSET_OF(PciPadRecord, SizeMask) == 8);
static_assert(OFFSET_OF(PciPadRecord, Granularity) == 16);
static_assert(OFFSET_OF(PciPadRecord, Filler) == 24);

struct PciHostRecord {
  PciDeviceRecord *VgaOwner;
  PciDeviceRecord *IdePrimaryOwner;
  PciDeviceRecord *IdeSecondaryOwner;
  BoardPciRecord *BoardHost;
  UINT64 BoardHostIndex;
  PointerVector Roots;  // root-bridge records
  EFI_HANDLE HostHandle;
  EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *ResAlloc;
  EFI_PCI_PLATFORM_PROTOCOL *Platform;
  UINT8 Reserved58[48];
  UINT8 Initialized;
  UINT8 Allocated;
  UINT8 Reserved8A[8];
};
static_assert(sizeof(PciHostRecord) == 146);
static_assert(OFFSET_OF(PciHostRecord, IdePrimaryOwner) == 8);
static_assert(OFFSET_OF(PciHostRecord, IdeSecondaryOwner) == 16);
static_assert(OFFSET_OF(PciHostRecord, BoardHost) == 24);
static_assert(OFFSET_OF(PciHostRecord, BoardHostIndex) == 32);
static_assert(OFFSET_OF(PciHostRecord, Roots) == 40);
static_assert(OFFSET_OF(PciHostRecord, HostHandle) == 64);
static_assert(OFFSET_OF(PciHostRecord, ResAlloc) == 72);
static_assert(OFFSET_OF(PciHostRecord, Platform) == 80);
static_assert(OFFSET_OF(PciHostRecord, Initialized) == 136);
static_assert(OFFSET_OF(PciHostRecord, Allocated) == 137);

// The first nine bytes of PciSetupSettings, copied into every record.
struct PciRecordSettings {
  UINT8 LatencyTimer;
  UINT8 PcixLatencyTimer;
  UINT8 VgaPaletteSnoop;
  UINT8 PerrEnable;
  UINT8 SerrEnable;
  UINT8 Force32BitBars;
  UINT8 PcieSkipped;
  UINT8 NoPcieGen2;
  UINT8 SpareFlag;
};
static_assert(sizeof(PciRecordSettings) == 9);

struct PciDeviceRecord {
  EFI_PCI_IO_PROTOCOL PciIo;
  EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL DriverOverride;
  PciDeviceRecord *OverrideSelf;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridgeIo;
  PciDeviceRecord *Parent;
  PciHostRecord *Host;
  UINT32 Kind;
  UINT8 Installed;
  UINT8 Programmed;
  UINT8 Probed;
  UINT8 Enumerated;
  UINT64 Address;  // root-bridge I/O configuration address of the function
  EFI_HANDLE Handle;
  UINT16 VendorId;
  UINT16 DeviceId;
  UINT8 RevisionId;
  UINT8 ProgIf;
  UINT8 SubClass;
  UINT8 BaseClass;
  UINT8 InterruptPin;
  PciBarRecord Bar[6];
  PciBarRecord RomBar;
  UINT64 SupportedAttributes;
  UINT64 Attributes;
  UINT64 PmCapOffset;
  VOID *PcieCap;
  VOID *PcixCap;
  VOID *SpareRecord;
  UINT8 HasBarQuirk;
  UINT8 Reserved2B8;
  UINT8 NoOptionRom;
  UINT8 Reserved2BA;
  CHAR8 Signature[8];  // "$QELPCI$", no terminator
  UINT8 RecordVersion[3];
  UINT8 HookClaimed;
  UINT8 Dropped;
  UINT8 Reserved2C8[2];
  UINT8 BoardRecordChosen;
  BoardPciRecord *BoardRecord;
  UINT64 BoardMatchCount;
  UINT64 *BoardMatches;
  UINT64 BoardRecordIndex;
  VOID *PirqEntry;
  VOID *ApicEntry;
  UINT16 InitialCommand;
  UINT8 Reserved2FD[2];
  PciDeviceRecord *Function0;
  PointerVector Functions;
  PointerVector RomImages;
  EFI_LOAD_FILE2_PROTOCOL LoadFile2;
  PciDeviceRecord *LoadFile2Self;
  BoardPciInitRoutinesProtocol *InitRoutines;
  PciPortingHooks *PortingHooks;
  PciRecordSettings Settings;
  PointerVector EmbeddedRoms;
  UINT16 RootValue;
};
static_assert(sizeof(PciDeviceRecord) == PCI_DEVICE_RECORD_SIZE);
static_assert(OFFSET_OF(PciDeviceRecord, DriverOverride) == 0x0A0);
static_assert(OFFSET_OF(PciDeviceRecord, OverrideSelf) == 0x0A8);
static_assert(OFFSET_OF(PciDeviceRecord, DevicePath) == 0x0B0);
static_assert(OFFSET_OF(PciDeviceRecord, RootBridgeIo) == 0x0B8);
static_assert(OFFSET_OF(PciDeviceRecord, Parent) == 0x0C0);
static_assert(OFFSET_OF(PciDeviceRecord, Host) == 0x0C8);
static_assert(OFFSET_OF(PciDeviceRecord, Kind) == 0x0D0);
static_assert(OFFSET_OF(PciDeviceRecord, Installed) == 0x0D4);
static_assert(OFFSET_OF(PciDeviceRecord, Programmed) == 0x0D5);
static_assert(OFFSET_OF(PciDeviceRecord, Probed) == 0x0D6);
static_assert(OFFSET_OF(PciDeviceRecord, Enumerated) == 0x0D7);
static_assert(OFFSET_OF(PciDeviceRecord, Address) == 0x0D8);
static_assert(OFFSET_OF(PciDeviceRecord, Handle) == 0x0E0);
static_assert(OFFSET_OF(PciDeviceRecord, VendorId) == 0x0E8);
static_assert(OFFSET_OF(PciDeviceRecord, DeviceId) == 0x0EA);
static_assert(OFFSET_OF(PciDeviceRecord, RevisionId) == 0x0EC);
static_assert(OFFSET_OF(PciDeviceRecord, ProgIf) == 0x0ED);
static_assert(OFFSET_OF(PciDeviceRecord, SubClass) == 0x0EE);
static_assert(OFFSET_OF(PciDeviceRecord, BaseClass) == 0x0EF);
static_assert(OFFSET_OF(PciDeviceRecord, InterruptPin) == 0x0F0);
static_assert(OFFSET_OF(PciDeviceRecord, Bar) == 0x0F1);
static_assert(OFFSET_OF(PciDeviceRecord, RomBar) == 0x24D);
static_assert(OFFSET_OF(PciDeviceRecord, SupportedAttributes) == 0x287);
static_assert(OFFSET_OF(PciDeviceRecord, Attributes) == 0x28F);
static_assert(OFFSET_OF(PciDeviceRecord, PmCapOffset) == 0x297);
static_assert(OFFSET_OF(PciDeviceRecord, PcieCap) == 0x29F);
static_assert(OFFSET_OF(PciDeviceRecord, PcixCap) == 0x2A7);
static_assert(OFFSET_OF(PciDeviceRecord, SpareRecord) == 0x2AF);
static_assert(OFFSET_OF(PciDeviceRecord, HasBarQuirk) == 0x2B7);
static_assert(OFFSET_OF(PciDeviceRecord, NoOptionRom) == 0x2B9);
static_assert(OFFSET_OF(PciDeviceRecord, Signature) == 0x2BB);
static_assert(OFFSET_OF(PciDeviceRecord, RecordVersion) == 0x2C3);
static_assert(OFFSET_OF(PciDeviceRecord, HookClaimed) == 0x2C6);
static_assert(OFFSET_OF(PciDeviceRecord, Dropped) == 0x2C7);
static_assert(OFFSET_OF(PciDeviceRecord, BoardRecordChosen) == 0x2CA);
static_assert(OFFSET_OF(PciDeviceRecord, BoardRecord) == 0x2CB);
static_assert(OFFSET_OF(PciDeviceRecord, BoardMatchCount) == 0x2D3);
static_assert(OFFSET_OF(PciDeviceRecord, BoardMatches) == 0x2DB);
static_assert(OFFSET_OF(PciDeviceRecord, BoardRecordIndex) == 0x2E3);
static_assert(OFFSET_OF(PciDeviceRecord, PirqEntry) == 0x2EB);
static_assert(OFFSET_OF(PciDeviceRecord, ApicEntry) == 0x2F3);
static_assert(OFFSET_OF(PciDeviceRecord, InitialCommand) == 0x2FB);
static_assert(OFFSET_OF(PciDeviceRecord, Function0) == 0x2FF);
static_assert(OFFSET_OF(PciDeviceRecord, Functions) == 0x307);
static_assert(OFFSET_OF(PciDeviceRecord, RomImages) == 0x31F);
static_assert(OFFSET_OF(PciDeviceRecord, LoadFile2) == 0x337);
static_assert(OFFSET_OF(PciDeviceRecord, LoadFile2Self) == 0x33F);
static_assert(OFFSET_OF(PciDeviceRecord, InitRoutines) == 0x347);
static_assert(OFFSET_OF(PciDeviceRecord, PortingHooks) == 0x34F);
static_assert(OFFSET_OF(PciDeviceRecord, Settings) == 0x357);
static_assert(OFFSET_OF(PciDeviceRecord, EmbeddedRoms) == 0x360);
static_assert(OFFSET_OF(PciDeviceRecord, RootValue) == 0x378);

// The bridge form: the device form followed by the bridge part.
struct PciBridgeRecord {
  PciDeviceRecord Device;
  PciBarRecord BusRange;         // Type 1: Base = secondary bus, Length = buses
  PciBarRecord Window[6];        // index k holds type k + 1
  PciBarRecord ReservedWindow[7];
  PciPadRecord Pad[7];           // index = type - 1; index 0 unused
  PointerVector TypeList[7];     // index = type - 1; index 0 unused
  UINT8 Reserved98C[12];
  PointerVector Children;        // records on the secondary bus, in scan order
  // One reserved byte, then the tail that rounds the form up to its
  // allocation size.
  UINT8 Reserved9B0[4];
};
static_assert(sizeof(PciBridgeRecord) == PCI_BRIDGE_RECORD_SIZE);
static_assert(OFFSET_OF(PciBridgeRecord, BusRange) == 0x37A);
static_assert(OFFSET_OF(PciBridgeRecord, Window) == 0x3B4);
static_assert(OFFSET_OF(PciBridgeRecord, ReservedWindow) == 0x510);
static_assert(OFFSET_OF(PciBridgeRecord, Pad) == 0x6A6);
static_assert(OFFSET_OF(PciBridgeRecord, TypeList) == 0x8E4);
static_assert(OFFSET_OF(PciBridgeRecord, Children) == 0x998);
static_assert(OFFSET_OF(PciBridgeRecord, Reserved9B0) == 0x9B0);

// PciSetupSettings: the record settings, then the PCI Express settings.
struct PciSetupSettings {
  PciRecordSettings Record;       // 0-8
  UINT8 PcieRelaxedOrdering;      // 9
  UINT8 PcieExtendedTag;          // 10
  UINT8 PcieNoSnoop;              // 11
  UINT8 PcieMaxPayload;           // 12 (55: take the path value)
  UINT8 PcieMaxReadRequest;       // 13 (55: keep)
  UINT8 PcieSettingUnused1;       // 14
  UINT8 PcieExtendedSynch;        // 15
  UINT8 PcieClockPm;              // 16
  UINT8 PcieLinkRetryCount;       // 17
  UINT16 PcieLinkRetryStall;      // 18-19, microseconds
  UINT8 PcieLinkTrainingMode;     // 20
  UINT8 PcieCompletionTimeout;    // 21
  UINT8 PcieAriForwarding;        // 22
  UINT8 PcieAtomicOpRequester;    // 23
  UINT8 PcieAtomicOpEgressBlock;  // 24
  UINT8 PcieIdoRequest;           // 25
  UINT8 PcieIdoCompletion;        // 26
  UINT8 PcieLtr;                  // 27
  UINT8 PcieE2ePrefixBlock;       // 28
  UINT8 PcieSettingUnused3;       // 29
  UINT8 PcieGen2Option1;          // 30
  UINT8 PcieGen2Option2;          // 31
  UINT8 PcieHwAutoSpeedDisable;   // 32
};
static_assert(sizeof(PciSetupSettings) == 33);
static_assert(OFFSET_OF(PciSetupSettings, PcieRelaxedOrdering) == 9);
static_assert(OFFSET_OF(PciSetupSettings, PcieClockPm) == 16);
static_assert(OFFSET_OF(PciSetupSettings, PcieLinkRetryCount) == 17);
static_assert(OFFSET_OF(PciSetupSettings, PcieLinkRetryStall) == 18);
static_assert(OFFSET_OF(PciSetupSettings, PcieLinkTrainingMode) == 20);
static_assert(OFFSET_OF(PciSetupSettings, PcieCompletionTimeout) == 21);
static_assert(OFFSET_OF(PciSetupSettings, PcieSettingUnused3) == 29);
static_assert(OFFSET_OF(PciSetupSettings, PcieHwAutoSpeedDisable) == 32);

struct PciSetupFlags {
  UINT8 SetupFlag0;
  UINT8 S3SaveRegs;
  UINT8 SetupFlag2;
  UINT8 DeviceCheck;
  UINT8 SriovSupport;
};
static_assert(sizeof(PciSetupFlags) == 5);

#pragma pack(pop)

// The bytes of the "Setup" variable (SetupVariableData) that the drivers
// read; nothing else of its layout is used.
namespace SetupVariableData {
constexpr UINTN NvsFlagSelect = 2;  // 2 bytes
constexpr UINTN NvsOptionByte = 5;
constexpr UINTN PciSetupFlag0 = 6;
constexpr UINTN DeviceCheckMode = 88;  // 2: "Check_Device" decides
constexpr UINTN SriovSupport = 89;
constexpr UINTN PciLatencyTimer = 90;
constexpr UINTN VgaPaletteSnoop = 91;
constexpr UINTN PerrEnable = 92;
constexpr UINTN SerrEnable = 93;
constexpr UINTN PcixLatencyTimer = 94;
constexpr UINTN PcieRelaxedOrdering = 95;
constexpr UINTN PcieExtendedTag = 96;
constexpr UINTN PcieNoSnoop = 97;
constexpr UINTN PcieMaxPayload = 98;
constexpr UINTN PcieMaxReadRequest = 99;
constexpr UINTN PcieSettingUnused1 = 100;
constexpr UINTN PcieExtendedSynch = 101;
constexpr UINTN PcieLinkRetryCount = 102;
constexpr UINTN PcieLinkRetryStall = 103;  // 2 bytes
constexpr UINTN PcieLinkTrainingMode = 105;
constexpr UINTN PcieS3SaveRegs = 106;
constexpr UINTN PcieCompletionTimeout = 107;
constexpr UINTN PcieAriForwarding = 108;
constexpr UINTN PcieAtomicOpRequester = 109;
constexpr UINTN PcieAtomicOpEgressBlock = 110;
constexpr UINTN PcieIdoRequest = 111;
constexpr UINTN PcieIdoCompletion = 112;
constexpr UINTN PcieLtr = 113;
constexpr UINTN PcieE2ePrefixBlock = 114;
constexpr UINTN PcieSettingUnused3 = 115;
constexpr UINTN PcieClockPm = 117;
constexpr UINTN PcieGen2Option1 = 118;
constexpr UINTN PcieGen2Option2 = 119;
constexpr UINTN PcieHwAutoSpeedDisable = 120;
constexpr UINTN PciSetupFlag2 = 121;
constexpr UINTN UsbControllerSwitch = 191;
constexpr UINTN MinimumSize = 192;
}  // namespace SetupVariableData

// Bounds of the "Setup" values that feed hardware waits and register fields.
// The variable is non-volatile and can be rewritten by anyone, so the
// values are clamped before use.
#define PCI_SETUP_MAX_LINK_RETRY_COUNT 10
#define PCI_SETUP_MAX_LINK_RETRY_STALL 1000  // us; a retrain then costs at most about 11 s
#define PCI_SETUP_MAX_PAYLOAD_ENCODING 5      // 4096 bytes; 6 and 7 are reserved
#define PCI_SETUP_PATH_VALUE 55               // payload: take the path value; read request: keep

// The module state (one instance per image).
struct PciBusModule {
  EFI_DRIVER_BINDING_PROTOCOL DriverBinding;
  PciHostRecord *HostRecords;
  UINTN HostCount;
  EFI_S3_SAVE_STATE_PROTOCOL *S3SaveState;
  BoardPciInitRoutinesProtocol *InitRoutinesIf;
  PciPortingHooks *PortingHooksIf;
  BoardPciDataProtocol *BoardPciData;
  BoardPciTableHeader *BoardTable;
  PciSetupSettings *Settings;
  PciSetupFlags *Flags;
  UINT8 CacheLineDwords;
  // Scan counters.
  UINT8 BusCursor;
  UINT8 MaxBus;
  UINT64 BusLimit;
  PointerVector PciePathList;
  // Allocation state.
  UINT64 HostAttributes;
  UINT8 RetryPass;
  UINT8 DroppedThisPass;
  UINT8 OutOfResCopy[54];
  EFI_HANDLE ExtInfoHandle;
};
extern PciBusModule gPciBus;

// Start-up and binding (PciBusEntry.cpp, DriverBinding.cpp).
EFI_STATUS EFIAPI PciBusEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
UINT8 FindCacheLineDwords(const VOID *HobList);
EFI_STATUS EFIAPI PciBusSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI PciBusStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                              EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI PciBusStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                             EFI_HANDLE *ChildHandleBuffer);
EFI_STATUS StartRootBridge(EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *Node);
EFI_STATUS StartChildDevices(EFI_HANDLE Controller, PciBridgeRecord *Bridge, EFI_DEVICE_PATH_PROTOCOL *Node);

// Child protocols (DeviceProtocols.cpp).
PciDeviceRecord *FindDeviceRecordByHandle(EFI_HANDLE Handle);
EFI_STATUS InstallDeviceProtocols(EFI_HANDLE Controller, PciDeviceRecord *Record);
EFI_STATUS UninstallDeviceProtocols(PciDeviceRecord *Record, EFI_HANDLE Controller, PointerVector *ChildList);
EFI_STATUS UninstallSubtree(PciDeviceRecord *Record, EFI_HANDLE Controller, PointerVector *ChildList);

// Setup options and hooks (PciSetup.cpp).
EFI_STATUS ReadPciSetup();
EFI_STATUS CallPortingHook(PciDeviceRecord *Record, UINT32 Step, UINT64 A, UINT64 B, UINT64 C, UINT64 D);
EFI_STATUS CallPciHook(PciDeviceRecord *Record, UINT32 Step, UINT64 A, UINT64 B = 0, UINT64 C = 0, UINT64 D = 0);

// Host bridges, records and the enumeration (HostBridges.cpp, Enumeration.cpp).
EFI_STATUS InitHostBridges(EFI_HANDLE Controller);
EFI_STATUS EnumerateAndAllocate(EFI_HANDLE Controller);
PciDeviceRecord *NewDeviceRecord(BOOLEAN IsBridge, const UINT64 *Address);
// One configuration access of count 1; a width the root bridge refuses
// (EFI_INVALID_PARAMETER) becomes two accesses of half the width.
EFI_STATUS PciConfigAccess(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridgeIo, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                           UINT64 Address, BOOLEAN Write, VOID *Buffer);
inline EFI_STATUS PciConfig16(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridgeIo, UINT64 Address, BOOLEAN Write,
                              VOID *Buffer)
{
  return PciConfigAccess(RootBridgeIo, EfiPciWidthUint16, Address, Write, Buffer);
}
inline EFI_STATUS PciConfig32(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridgeIo, UINT64 Address, BOOLEAN Write,
                              VOID *Buffer)
{
  return PciConfigAccess(RootBridgeIo, EfiPciWidthUint32, Address, Write, Buffer);
}
inline EFI_STATUS PciConfig64(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridgeIo, UINT64 Address, BOOLEAN Write,
                              VOID *Buffer)
{
  return PciConfigAccess(RootBridgeIo, EfiPciWidthUint64, Address, Write, Buffer);
}

// Device records and the bus scan (DeviceRecords.cpp, BusScan.cpp).
EFI_STATUS InitDeviceRecord(PciDeviceRecord *Record, PciDeviceRecord *Parent, UINT32 Ids, UINT32 ClassRev,
                            PciDeviceRecord *Function0);
// Frees a record with what it owns and, for a bridge, its subtree.
VOID FreeRecord(PciDeviceRecord *Record);
// Takes a record out of the lists the scan put it on, then frees it.
VOID DiscardRecord(PciDeviceRecord *Record);
EFI_STATUS EnumerateBus(PciBridgeRecord *Bridge);
BOOLEAN IsPrimaryFunction(const PciDeviceRecord *Record);
EFI_STATUS EnableRomDecode(PciDeviceRecord *Record);
// Mode 2: I/O and memory off; 3: memory and ROM off; 4: I/O, memory and bus master off.
EFI_STATUS DisableDecode(PciDeviceRecord *Record, UINT8 Mode);
EFI_STATUS ProgramBridgeIoWindow(PciBridgeRecord *Bridge, UINT64 Base, UINT64 Length);
EFI_STATUS ProgramBridgePmemWindow(PciBridgeRecord *Bridge, UINT64 Base, UINT64 Length);
VOID CloseBridgeWindows(PciBridgeRecord *Bridge);
EFI_STATUS ProgramBusNumbers(PciBridgeRecord *Bridge);
EFI_STATUS ProgramSubtreeBusNumbers(PciBridgeRecord *Bridge);

// Device probe and BAR sizing (DeviceProbe.cpp, Capabilities.cpp, BarQuirks.cpp).
EFI_STATUS CallPreprocessController(PciDeviceRecord *Record);
EFI_STATUS ProbeDevice(PciDeviceRecord *Record);
EFI_STATUS ProbeSupportedAttributes(PciDeviceRecord *Record);
EFI_STATUS WalkCapabilities(PciDeviceRecord *Record);
// The offset of the extended capability Id (0 when absent).
EFI_STATUS FindExtendedCapability(PciDeviceRecord *Record, UINT16 Id, UINT16 *Offset);
EFI_STATUS SizeRomBar(PciDeviceRecord *Record);
EFI_STATUS SetIdeMode(PciDeviceRecord *Record, BOOLEAN Primary, BOOLEAN Legacy, const UINT8 *ProgIf);

#pragma pack(push, 1)
struct PciBarQuirk {
  UINT32 Action;
  UINT16 VendorId;
  UINT16 DeviceId;
  UINT16 DeviceMask;
  UINT16 Reserved0A;
  UINT32 Key;
  UINT64 Offset;
  UINT64 Reserved18;
  UINT64 Length;
};
static_assert(sizeof(PciBarQuirk) == 40);
static_assert(OFFSET_OF(PciBarQuirk, Key) == 12);
static_assert(OFFSET_OF(PciBarQuirk, Offset) == 16);
static_assert(OFFSET_OF(PciBarQuirk, Length) == 32);
#pragma pack(pop)
#define PCI_QUIRK_FIX_ALIGNMENT 1
#define PCI_QUIRK_FIXED_LENGTH 2
#define PCI_QUIRK_REMOVE 3
#define PCI_QUIRK_FORCE_32BIT 4
#define PCI_QUIRK_KEY_IO 8
#define PCI_QUIRK_KEY_MEMORY 9
#define PCI_QUIRK_KEY_OFFSET 11
const PciBarQuirk *FindBarQuirk(const PciDeviceRecord *Record, const PciBarRecord *Bar, UINT32 Key);
VOID ApplyBarQuirk(PciBarRecord *Bar);

// Resource aggregation, bottom up (Aggregation.cpp).  TypeIndex is 1-6 for
// the allocation types 2-7.  In a retry pass the aggregation also runs the
// out-of-resources drop step on every child it visits.
#define PCI_DEGRADE_IO32 8     // 32-bit I/O to 16-bit I/O
#define PCI_DEGRADE_MEM64 9    // 64-bit memory to 32-bit memory
#define PCI_DEGRADE_PMEM64 10  // 64-bit prefetchable to 32-bit prefetchable
VOID DegradeResourceTypes(PciBridgeRecord *Bridge, UINT8 Which, UINT8 Mode, BOOLEAN Combine);
BOOLEAN FindTypeInSubtree(PciBridgeRecord *Bridge, UINT32 Type);
VOID AggregateBridgeResources(PciBridgeRecord *Bridge);
VOID ClearTypeLists(PciBridgeRecord *Bridge);
EFI_STATUS BuildTypeList(PciBridgeRecord *Bridge, UINTN TypeIndex);
EFI_STATUS CollectTypeBars(DbeIndex *Index, PciBridgeRecord *Bridge, UINTN TypeIndex, BOOLEAN FromDevices);
EFI_STATUS MoveToList(DbeIndex *Index, PointerVector *List, PciBarRecord *Record);
UINT64 NaturalMask(UINT64 Length);

// The out-of-resources record kept in the QelOutOfRes variable: the QWORD
// descriptor of the window that did not fit, then the porting hook's data.
#define PCI_OUT_OF_RES_RECORD_SIZE 54
#define PCI_OUT_OF_RES_HOOK_DATA_OFFSET 46
#define PCI_OUT_OF_RES_VARIABLE_NAME u"QelOutOfRes"
#define PCI_OUT_OF_RES_VARIABLE_GUID \
  { 0xF26DEC72, 0x19CF, 0x4E26, { 0xB1, 0xAD, 0x0F, 0x6A, 0xEF, 0x4F, 0x1D, 0x47 } }
#define PCI_BOOT_FLOW_VARIABLE_NAME u"BootFlow"
#define PCI_BOOT_FLOW_VARIABLE_GUID \
  { 0xEF152FB4, 0x7B2F, 0x427D, { 0xBD, 0xB4, 0x7E, 0x0A, 0x05, 0x82, 0x6E, 0x64 } }
#define PCI_BOOT_FLOW_OUT_OF_RESOURCES 9
EFI_STATUS ReadOutOfResVar(VOID *Dest);
EFI_STATUS WriteOutOfResVar(const VOID *Src);

// Address assignment and register programming, top down (Programming.cpp).
EFI_STATUS ProgramAllResources(PciBridgeRecord *Bridge);
EFI_STATUS AssignTypeWindow(PciBridgeRecord *Bridge, UINTN TypeIndex);
EFI_STATUS ProgramBarOrWindow(PciBarRecord *Bar);
// Turns on (Enable) or off the decoding that Attributes names (I/O 100h,
// memory 200h, bus master 400h) in the command register, as far as the
// record's SupportedAttributes allow, and keeps Attributes in step.
EFI_STATUS SetDeviceAttributes(PciDeviceRecord *Record, UINT64 Attributes, BOOLEAN Enable);

// Interrupt routing (BoardRouting.cpp).
EFI_STATUS MatchBoardRecords(PciDeviceRecord *Record);
EFI_STATUS BuildRoutingEntries(PciDeviceRecord *Record);
EFI_STATUS CollectRoutedDevices(PciBridgeRecord *Bridge, PointerVector *Vector);

// Accesses to a register of a record's function (Offset below 100h).
inline EFI_STATUS RecordConfig8(const PciDeviceRecord *Record, UINT8 Offset, BOOLEAN Write, UINT8 *Value)
{
  return PciConfigAccess(Record->RootBridgeIo, EfiPciWidthUint8, Record->Address | Offset, Write, Value);
}
inline EFI_STATUS RecordConfig16(const PciDeviceRecord *Record, UINT8 Offset, BOOLEAN Write, UINT16 *Value)
{
  return PciConfig16(Record->RootBridgeIo, Record->Address | Offset, Write, Value);
}
inline EFI_STATUS RecordConfig32(const PciDeviceRecord *Record, UINT8 Offset, BOOLEAN Write, UINT32 *Value)
{
  return PciConfig32(Record->RootBridgeIo, Record->Address | Offset, Write, Value);
}
inline EFI_STATUS RecordConfig64(const PciDeviceRecord *Record, UINT8 Offset, BOOLEAN Write, UINT64 *Value)
{
  return PciConfig64(Record->RootBridgeIo, Record->Address | Offset, Write, Value);
}

// Board PCI data (BoardPciData.cpp).
EFI_STATUS LocateBoardPciData();
EFI_STATUS BuildRoutingTables();
EFI_STATUS GetHostBoardRecords(BoardPciRecord ***Records, UINTN *Count);
EFI_STATUS GetChildBoardRecords(BoardPciRecord ***Records, UINTN *Count, UINT64 ParentIndex);
EFI_STATUS GetBoardRecordIndex(const BoardPciRecord *Record, UINT64 *Index);
EFI_STATUS SortRootBoardRecords(BoardPciRecord ***Records, UINTN *Count);

// The PCI I/O template and the extended-information interface.
extern const EFI_PCI_IO_PROTOCOL gPciIoTemplate;
extern PciBusExtInfoProtocol gPciBusExtInfo;

// Byte helpers (the driver links no memory library).
inline VOID PciZero(VOID *Buffer, UINTN Length)
{
  for (UINTN I = 0; I < Length; I++) {
    static_cast<volatile UINT8 *>(Buffer)[I] = 0;
  }
}
inline VOID PciCopy(VOID *Dest, const VOID *Source, UINTN Length)
{
  for (UINTN I = 0; I < Length; I++) {
    static_cast<volatile UINT8 *>(Dest)[I] = static_cast<const UINT8 *>(Source)[I];
  }
}
inline BOOLEAN PciSameGuid(const EFI_GUID *A, const EFI_GUID *B)
{
  return CompareBytes(A, B, sizeof(EFI_GUID)) == 0;
}

// A PointerVector in a packed record may sit at an unaligned offset: the
// vector routines work on an aligned copy.
inline PointerVector LoadVector(const PointerVector *Field)
{
  PointerVector Copy;
  PciCopy(&Copy, Field, sizeof(Copy));
  return Copy;
}
inline VOID StoreVector(PointerVector *Field, const PointerVector &Copy) { PciCopy(Field, &Copy, sizeof(Copy)); }
// Takes the first occurrence of Item out of the vector; FALSE when absent.
BOOLEAN RemoveFromVector(PointerVector *Field, VOID *Item);

inline PciBridgeRecord *AsBridge(PciDeviceRecord *Record) { return reinterpret_cast<PciBridgeRecord *>(Record); }
inline BOOLEAN HasBridgeForm(const PciDeviceRecord *Record)
{
  return Record->Kind == PCI_KIND_ROOT_BRIDGE || Record->Kind == PCI_KIND_P2P_BRIDGE ||
         Record->Kind == PCI_KIND_CARDBUS_BRIDGE;
}
// Device and function numbers of a record's configuration address.
inline UINT8 RecordDevice(const PciDeviceRecord *Record) { return static_cast<UINT8>(Record->Address >> 16); }
inline UINT8 RecordFunction(const PciDeviceRecord *Record) { return static_cast<UINT8>(Record->Address >> 8); }
inline UINT8 RecordBus(const PciDeviceRecord *Record) { return static_cast<UINT8>(Record->Address >> 24); }
