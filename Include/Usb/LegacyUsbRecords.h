// The records the legacy USB SMM driver shares with the DXE USB driver: the
// per-controller-type operation table, the controller and device records,
// the class-driver entry, the quirk and skip-list entries, the legacy
// request block and the one large record, UsbGlobalData, that the DXE
// driver lays out and publishes through UsbSupportProtocol.
//
// All records are packed and little endian.  Gaps are the DXE driver's own
// bytes; the legacy driver neither reads nor writes them.  Host-controller
// and class operations return 0 for success and 0xFF for failure.
#pragma once
#include <Uefi/Uefi.h>

// ---- Code values -----------------------------------------------------------

// HcRecord.Type.  The operation record of a controller is
// HcOps[(Type >> 4) - 1].
#define USB_HC_UHCI 0x10
#define USB_HC_OHCI 0x20
#define USB_HC_EHCI 0x30
#define USB_HC_XHCI 0x40
#define USB_HC_TYPE_COUNT 4

// UsbDeviceRecord.DeviceType (and a class driver's interface-check result).
#define USB_DEVICE_NONE 0
#define USB_DEVICE_HID 1
#define USB_DEVICE_HUB 3
#define USB_DEVICE_MASS_STORAGE 4
#define USB_DEVICE_GENERIC 6
#define USB_DEVICE_SMART_CARD 8

#define USB_OP_SUCCESS 0x00
#define USB_OP_FAILURE 0xFF

// RootPortStatus: one byte from GetRootPortStatus and the hub's port status.
#define USB_PORT_CONNECTED 0x01
#define USB_PORT_LOW_SPEED 0x02
#define USB_PORT_FULL_SPEED 0x04
#define USB_PORT_SUPER_SPEED 0x08  // none of bits 1-3: high speed
#define USB_PORT_CONNECT_CHANGED 0x10
#define USB_PORT_ENABLED 0x20
#define USB_PORT_STATUS_VALID 0x40
#define USB_PORT_UNREADABLE 0xFF
// The device speed code from a port status: 0 high, 1 low, 2 full, 4 SuperSpeed.
constexpr UINT8 UsbSpeedFromPortStatus(UINT8 Status) { return static_cast<UINT8>((Status >> 1) & 7); }

// HcRecord.Flags.
#define HC_FLAG_RUNNING 0x01
#define HC_FLAG_SUSPENDED 0x02
#define HC_FLAG_STARTED_BY_REQUEST 0x08
#define HC_FLAG_POLLED 0x10  // served by the periodic timer, no USB SMI
#define HC_FLAG_OWNERSHIP_CHANGE 0x20
#define HC_FLAG_RATE_MATCHING_HUB 0x40

// UsbDeviceRecord.Flags.
#define USB_DEV_PRESENT 0x001
#define USB_DEV_CONFIGURED 0x002
#define USB_DEV_KEEP 0x004
#define USB_DEV_EARLIER_INTERFACE 0x008
#define USB_DEV_SLOT_COPY 0x010
#define USB_DEV_REMOVING 0x020
#define USB_DEV_RESERVED_BY_UEFI 0x040
#define USB_DEV_GONE 0x080
#define USB_DEV_ANNOUNCED 0x100

// UsbDeviceRecord.HidKind.
#define USB_HID_KEYBOARD 0x01
#define USB_HID_POINTER 0x02
#define USB_HID_TOUCH 0x04

// UsbGlobalData.Flags.
#define USB_GLOBAL_LEGACY_OWNS 0x00000001
#define USB_GLOBAL_UEFI_ACTIVE 0x00000002
#define USB_GLOBAL_OUTSIDE_SINKS 0x00000008
#define USB_GLOBAL_TRAP_ENABLED 0x00000100
#define USB_GLOBAL_SLOT126_USED 0x00000200
#define USB_GLOBAL_SLOT125_USED 0x00000400
#define USB_GLOBAL_SLOT127_USED 0x00000800
#define USB_GLOBAL_MICE_NOT_POLLED 0x00008000

// UsbGlobalData.TransferError.
#define USB_XFER_BULK_STALL 0x01
#define USB_XFER_BULK_TIMEOUT 0x02
#define USB_XFER_CONTROL_STALL 0x04
#define USB_XFER_GIVE_UP 0x40

// UsbGlobalData.TransferStatus.
#define USB_XFER_STATUS_STALL 0x20
#define USB_XFER_STATUS_TIMEOUT 0x40

#define USB_DEVICE_RECORDS 53  // record 0 is the enumeration scratch record
#define USB_MAX_KEYBOARDS 15
#define USB_CALLBACK_SLOTS 50
#define USB_RESULT_LOG_ENTRIES 48
#define USB_CLASS_DRIVER_SLOTS 7

// ---- The legacy request block ---------------------------------------------

// Byte 0 function, byte 1 sub-function, byte 2 status; the rest depends on
// the function.  The SMI handler works on a copy of this many bytes: the
// largest span any request function reads or writes.
#define USB_API_REQUEST_SIZE 0x30

#define USB_API_SUCCESS 0x00
#define USB_API_NOT_PROVIDED 0x20
#define USB_API_UNSUPPORTED 0xF0
#define USB_API_FAILURE 0xFF

#pragma pack(1)

struct UsbApiRequest {
  UINT8 Function;
  UINT8 SubFunction;
  UINT8 Status;
  UINT8 Data[USB_API_REQUEST_SIZE - 3];
};
static_assert(sizeof(UsbApiRequest) == USB_API_REQUEST_SIZE);

struct HcRecord;
struct UsbDeviceRecord;

// ---- The host-controller operation table ----------------------------------

typedef UINT8(EFIAPI *HC_START)(HcRecord *Hc);
typedef UINT8(EFIAPI *HC_STOP)(HcRecord *Hc);
typedef UINT8(EFIAPI *HC_ENUMERATE_PORTS)(HcRecord *Hc);
typedef UINT8(EFIAPI *HC_DISABLE_INTERRUPTS)(HcRecord *Hc);
typedef UINT8(EFIAPI *HC_ENABLE_INTERRUPTS)(HcRecord *Hc);
typedef UINT8(EFIAPI *HC_PROCESS_INTERRUPT)(HcRecord *Hc);
typedef UINT8(EFIAPI *HC_GET_ROOT_PORT_STATUS)(HcRecord *Hc, UINT8 Port);
typedef UINT8(EFIAPI *HC_DISABLE_ROOT_PORT)(HcRecord *Hc, UINT8 Port);
typedef UINT8(EFIAPI *HC_ENABLE_ROOT_PORT)(HcRecord *Hc, UINT8 Port);
// Request: low byte bmRequestType, high byte bRequest.  Returns the bytes
// moved in the data stage (0 when none or on failure).
typedef UINT16(EFIAPI *HC_CONTROL_TRANSFER)(HcRecord *Hc, UsbDeviceRecord *Device, UINT16 Request, UINT16 Index,
                                            UINT16 Value, VOID *Buffer, UINT16 Length);
// Direction 0x80 IN, 0 OUT.  Returns the bytes moved.
typedef UINT32(EFIAPI *HC_BULK_TRANSFER)(HcRecord *Hc, UsbDeviceRecord *Device, UINT8 Direction, VOID *Buffer,
                                         UINT32 Length);
typedef UINT16(EFIAPI *HC_INTERRUPT_TRANSFER)(HcRecord *Hc, UsbDeviceRecord *Device, VOID *Buffer, UINT16 Length);
typedef UINT8(EFIAPI *HC_STOP_POLLING)(HcRecord *Hc, UsbDeviceRecord *Device);
typedef UINT8(EFIAPI *HC_START_POLLING)(HcRecord *Hc, UsbDeviceRecord *Device);
typedef UINT8(EFIAPI *HC_STOP_REPEAT_TIMER)(HcRecord *Hc);
typedef UINT8(EFIAPI *HC_START_REPEAT_TIMER)(HcRecord *Hc);
typedef UINT8(EFIAPI *HC_CONFIGURE_ENDPOINTS)(HcRecord *Hc, UsbDeviceRecord *Device, UINT8 *ConfigurationDescriptor);
typedef UINT8(EFIAPI *HC_INIT_DEVICE_DATA)(HcRecord *Hc, UsbDeviceRecord *Device, UINT8 PortStatus, VOID **Context);
typedef UINT8(EFIAPI *HC_RELEASE_DEVICE_DATA)(HcRecord *Hc, UsbDeviceRecord *Device);
typedef UINT8(EFIAPI *HC_RESET_ROOT_PORT)(HcRecord *Hc, UINT8 Port);
typedef UINT8(EFIAPI *HC_CLEAR_ENDPOINT_STATE)(HcRecord *Hc, UsbDeviceRecord *Device, UINT8 EndpointAddress);
typedef UINT8(EFIAPI *HC_GLOBAL_SUSPEND)(HcRecord *Hc);

struct HcDriverOps {
  UINT8 Header[8];
  HC_START Start;                                // slot 0
  HC_STOP Stop;                                  // slot 1
  HC_ENUMERATE_PORTS EnumeratePorts;             // slot 2
  HC_DISABLE_INTERRUPTS DisableInterrupts;       // slot 3
  HC_ENABLE_INTERRUPTS EnableInterrupts;         // slot 4
  HC_PROCESS_INTERRUPT ProcessInterrupt;         // slot 5
  HC_GET_ROOT_PORT_STATUS GetRootPortStatus;     // slot 6
  HC_DISABLE_ROOT_PORT DisableRootPort;          // slot 7
  HC_ENABLE_ROOT_PORT EnableRootPort;            // slot 8
  HC_CONTROL_TRANSFER ControlTransfer;           // slot 9
  HC_BULK_TRANSFER BulkTransfer;                 // slot 10
  HC_INTERRUPT_TRANSFER InterruptTransfer;       // slot 11
  HC_STOP_POLLING StopPolling;                   // slot 12
  HC_START_POLLING StartPolling;                 // slot 13
  HC_STOP_REPEAT_TIMER StopRepeatTimer;          // slot 14
  HC_START_REPEAT_TIMER StartRepeatTimer;        // slot 15
  HC_CONFIGURE_ENDPOINTS ConfigureEndpoints;     // slot 16
  HC_INIT_DEVICE_DATA InitDeviceData;            // slot 17
  HC_RELEASE_DEVICE_DATA ReleaseDeviceData;      // slot 18
  HC_RESET_ROOT_PORT ResetRootPort;              // slot 19
  HC_CLEAR_ENDPOINT_STATE ClearEndpointState;    // slot 20, null but on xHCI
  HC_GLOBAL_SUSPEND GlobalSuspend;               // slot 21
};
static_assert(sizeof(HcDriverOps) == 0xB8);
static_assert(OFFSET_OF(HcDriverOps, Start) == 0x08);
static_assert(OFFSET_OF(HcDriverOps, ProcessInterrupt) == 0x08 + 5 * 8);
static_assert(OFFSET_OF(HcDriverOps, ControlTransfer) == 0x08 + 9 * 8);
static_assert(OFFSET_OF(HcDriverOps, StartRepeatTimer) == 0x08 + 15 * 8);
static_assert(OFFSET_OF(HcDriverOps, InitDeviceData) == 0x08 + 17 * 8);
static_assert(OFFSET_OF(HcDriverOps, ClearEndpointState) == 0x08 + 20 * 8);
static_assert(OFFSET_OF(HcDriverOps, GlobalSuspend) == 0x08 + 21 * 8);

// ---- The controller record -------------------------------------------------

struct HcRecord {
  UINT8 Number;               // 1-based index in Controllers
  UINT8 Type;                 // USB_HC_*
  UINT8 Reserved02[6];
  UINT64 FrameList;           // periodic frame list (EHCI, UHCI) or HCCA (OHCI)
  UINT64 RegisterBase;
  UINT8 PortCount;
  UINT8 Reserved19;
  UINT16 PciLocation;         // bus << 8 | device << 3 | function
  UINT8 Reserved1C[4];
  VOID *DriverBlock;          // the controller driver's fixed schedule elements
  UINT16 FrameListSize;
  UINT8 CapLength;
  UINT8 Reserved2B;
  UINT32 ScheduleBytes;       // written by the EHCI and OHCI starts, read by neither
  UINT32 HcsParams;
  UINT32 HccParams;
  UINT32 Flags;               // HC_FLAG_*
  UINT8 LegacyCapOffset;
  UINT8 DebugPort;
  UINT8 Reserved3E[2];
  VOID *Private;              // the controller driver's own record
  UINT8 Reserved48[8];
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;
  UINT8 Reserved58[0x10];
  UINT16 PciVendorId;
  UINT16 PciDeviceId;
  UINT8 Reserved6C[4];
  EFI_HANDLE UsbSmiHandle;    // registration of the controller's USB SMI, 0 = none
};
static_assert(sizeof(HcRecord) == 0x78);
static_assert(OFFSET_OF(HcRecord, Type) == 0x01);
static_assert(OFFSET_OF(HcRecord, FrameList) == 0x08);
static_assert(OFFSET_OF(HcRecord, RegisterBase) == 0x10);
static_assert(OFFSET_OF(HcRecord, PortCount) == 0x18);
static_assert(OFFSET_OF(HcRecord, PciLocation) == 0x1A);
static_assert(OFFSET_OF(HcRecord, DriverBlock) == 0x20);
static_assert(OFFSET_OF(HcRecord, FrameListSize) == 0x28);
static_assert(OFFSET_OF(HcRecord, CapLength) == 0x2A);
static_assert(OFFSET_OF(HcRecord, ScheduleBytes) == 0x2C);
static_assert(OFFSET_OF(HcRecord, HcsParams) == 0x30);
static_assert(OFFSET_OF(HcRecord, HccParams) == 0x34);
static_assert(OFFSET_OF(HcRecord, Flags) == 0x38);
static_assert(OFFSET_OF(HcRecord, LegacyCapOffset) == 0x3C);
static_assert(OFFSET_OF(HcRecord, DebugPort) == 0x3D);
static_assert(OFFSET_OF(HcRecord, Private) == 0x40);
static_assert(OFFSET_OF(HcRecord, DevicePath) == 0x50);
static_assert(OFFSET_OF(HcRecord, PciVendorId) == 0x68);
static_assert(OFFSET_OF(HcRecord, PciDeviceId) == 0x6A);
static_assert(OFFSET_OF(HcRecord, UsbSmiHandle) == 0x70);

// ---- The class-driver entry ------------------------------------------------

typedef UINT8(EFIAPI *CLASS_DRIVER_INIT)(VOID);
// Returns the device type the driver serves the interface as, or 0xFF.
typedef UINT8(EFIAPI *CLASS_DRIVER_CHECK_INTERFACE)(UsbDeviceRecord *Device, UINT8 Class, UINT8 SubClass,
                                                    UINT8 Protocol);
// Returns the device record on success, or null.
typedef UsbDeviceRecord *(EFIAPI *CLASS_DRIVER_CONFIGURE)(HcRecord *Hc, UsbDeviceRecord *Device,
                                                          UINT8 *ConfigurationDescriptor, UINT16 InterfaceOffset,
                                                          UINT16 TotalLength);
typedef UINT8(EFIAPI *CLASS_DRIVER_DISCONNECT)(UsbDeviceRecord *Device);
typedef UINT8(EFIAPI *CLASS_DRIVER_API_REQUEST)(UsbDeviceRecord *Device, UsbApiRequest *Request);

struct ClassDriverEntry {
  UINT8 Type;      // nominal device type; non-zero = entry present
  UINT8 Class;     // informative
  UINT8 SubClass;
  UINT8 Protocol;
  UINT8 Reserved04[4];
  CLASS_DRIVER_INIT Init;                      // may be null
  CLASS_DRIVER_CHECK_INTERFACE CheckInterface;
  CLASS_DRIVER_CONFIGURE Configure;
  CLASS_DRIVER_DISCONNECT Disconnect;
  CLASS_DRIVER_API_REQUEST ApiRequest;         // may be null
};
static_assert(sizeof(ClassDriverEntry) == 0x30);
static_assert(OFFSET_OF(ClassDriverEntry, Init) == 0x08);
static_assert(OFFSET_OF(ClassDriverEntry, CheckInterface) == 0x10);
static_assert(OFFSET_OF(ClassDriverEntry, Configure) == 0x18);
static_assert(OFFSET_OF(ClassDriverEntry, Disconnect) == 0x20);
static_assert(OFFSET_OF(ClassDriverEntry, ApiRequest) == 0x28);

// ---- The device record -----------------------------------------------------

struct UsbDeviceRecord {
  UINT32 Flags;               // USB_DEV_*
  UINT8 DeviceType;
  UINT8 Reserved05;
  UINT16 VendorId;
  UINT16 ProductId;
  UINT8 Address;
  UINT8 HcNumber;
  UINT8 Parent;               // HcRecord.Number | 0x80 on a root port, else the hub's address
  UINT8 Port;                 // 1-based
  UINT8 Speed;                // 0 high, 1 low, 2 full, 4 SuperSpeed
  UINT8 Lun;
  UINT16 MaxPacket0;
  UINT8 ConfigurationCount;
  UINT8 ConfigurationValue;
  UINT8 Interface;
  UINT8 AlternateSetting;
  UINT8 CallbackId;
  UINT8 Reserved17;
  VOID *PollBuffer;
  VOID *PollSchedule;
  UINT8 HubPortCount;
  UINT8 HubPowerOnToGood;     // 2 ms units
  UINT8 Reserved2A[6];
  UsbDeviceRecord *Main;      // storage: the record of logical unit 0
  UINT16 ToggleIn;
  UINT16 ToggleOut;
  UINT8 Reserved3C[2];
  UINT16 PollMaxPacket;
  UINT8 PollEndpoint;
  UINT8 BulkInEndpoint;
  UINT8 BulkOutEndpoint;
  UINT8 InterfaceClass;
  UINT8 InterfaceSubClass;
  UINT8 InterfaceProtocol;
  UINT8 StorageArea46[0x1E];
  UINT16 BulkInMaxPacket;
  UINT16 BulkOutMaxPacket;
  UINT16 Quirks;
  UINT8 StorageArea6A[0x0E];
  ClassDriverEntry *ClassDriver;
  UINT8 StorageArea80[8];
  VOID *UefiRing;             // generic device: the DXE driver's data ring
  UINT8 StorageArea90[0x48];
  VOID *HcContext;
  UINT8 HubDepth;
  UINT8 ReservedE1[7];
  VOID *PollData;
  UINT8 SmartCard[48];
  UINT8 HidReports[24];
  UINT8 HidKind;              // USB_HID_*
  UINT8 PollInterval;
  UINT16 PollLength;
  UINT16 HubPortsConnected;
  UINT8 Reserved13E[2];
  VOID *HeldKeyRing;
  VOID *KeyEventRing;
};
static_assert(sizeof(UsbDeviceRecord) == 0x150);
static_assert(OFFSET_OF(UsbDeviceRecord, DeviceType) == 0x04);
static_assert(OFFSET_OF(UsbDeviceRecord, VendorId) == 0x06);
static_assert(OFFSET_OF(UsbDeviceRecord, ProductId) == 0x08);
static_assert(OFFSET_OF(UsbDeviceRecord, Address) == 0x0A);
static_assert(OFFSET_OF(UsbDeviceRecord, HcNumber) == 0x0B);
static_assert(OFFSET_OF(UsbDeviceRecord, Parent) == 0x0C);
static_assert(OFFSET_OF(UsbDeviceRecord, Port) == 0x0D);
static_assert(OFFSET_OF(UsbDeviceRecord, Speed) == 0x0E);
static_assert(OFFSET_OF(UsbDeviceRecord, Lun) == 0x0F);
static_assert(OFFSET_OF(UsbDeviceRecord, MaxPacket0) == 0x10);
static_assert(OFFSET_OF(UsbDeviceRecord, ConfigurationCount) == 0x12);
static_assert(OFFSET_OF(UsbDeviceRecord, ConfigurationValue) == 0x13);
static_assert(OFFSET_OF(UsbDeviceRecord, Interface) == 0x14);
static_assert(OFFSET_OF(UsbDeviceRecord, AlternateSetting) == 0x15);
static_assert(OFFSET_OF(UsbDeviceRecord, CallbackId) == 0x16);
static_assert(OFFSET_OF(UsbDeviceRecord, PollBuffer) == 0x18);
static_assert(OFFSET_OF(UsbDeviceRecord, PollSchedule) == 0x20);
static_assert(OFFSET_OF(UsbDeviceRecord, HubPortCount) == 0x28);
static_assert(OFFSET_OF(UsbDeviceRecord, HubPowerOnToGood) == 0x29);
static_assert(OFFSET_OF(UsbDeviceRecord, Main) == 0x30);
static_assert(OFFSET_OF(UsbDeviceRecord, ToggleIn) == 0x38);
static_assert(OFFSET_OF(UsbDeviceRecord, ToggleOut) == 0x3A);
static_assert(OFFSET_OF(UsbDeviceRecord, PollMaxPacket) == 0x3E);
static_assert(OFFSET_OF(UsbDeviceRecord, PollEndpoint) == 0x40);
static_assert(OFFSET_OF(UsbDeviceRecord, BulkInEndpoint) == 0x41);
static_assert(OFFSET_OF(UsbDeviceRecord, BulkOutEndpoint) == 0x42);
static_assert(OFFSET_OF(UsbDeviceRecord, InterfaceClass) == 0x43);
static_assert(OFFSET_OF(UsbDeviceRecord, InterfaceSubClass) == 0x44);
static_assert(OFFSET_OF(UsbDeviceRecord, InterfaceProtocol) == 0x45);
static_assert(OFFSET_OF(UsbDeviceRecord, BulkInMaxPacket) == 0x64);
static_assert(OFFSET_OF(UsbDeviceRecord, BulkOutMaxPacket) == 0x66);
static_assert(OFFSET_OF(UsbDeviceRecord, Quirks) == 0x68);
static_assert(OFFSET_OF(UsbDeviceRecord, ClassDriver) == 0x78);
static_assert(OFFSET_OF(UsbDeviceRecord, UefiRing) == 0x88);
static_assert(OFFSET_OF(UsbDeviceRecord, HcContext) == 0xD8);
static_assert(OFFSET_OF(UsbDeviceRecord, HubDepth) == 0xE0);
static_assert(OFFSET_OF(UsbDeviceRecord, PollData) == 0xE8);
static_assert(OFFSET_OF(UsbDeviceRecord, SmartCard) == 0xF0);
static_assert(OFFSET_OF(UsbDeviceRecord, HidReports) == 0x120);
static_assert(OFFSET_OF(UsbDeviceRecord, HidKind) == 0x138);
static_assert(OFFSET_OF(UsbDeviceRecord, PollInterval) == 0x139);
static_assert(OFFSET_OF(UsbDeviceRecord, PollLength) == 0x13A);
static_assert(OFFSET_OF(UsbDeviceRecord, HubPortsConnected) == 0x13C);
static_assert(OFFSET_OF(UsbDeviceRecord, HeldKeyRing) == 0x140);
static_assert(OFFSET_OF(UsbDeviceRecord, KeyEventRing) == 0x148);

// ---- Quirks, skip list and the generic device ring -------------------------

struct DeviceQuirkEntry {
  UINT16 VendorId;
  UINT16 ProductId;
  UINT8 ClassOverride;     // 0 = keep
  UINT8 SubClassOverride;
  UINT8 ProtocolOverride;
  UINT8 Reserved;
  UINT16 Quirks;           // bit 2 ignore the device; bit 11 the port is the debug port
};
static_assert(sizeof(DeviceQuirkEntry) == 10);
static_assert(OFFSET_OF(DeviceQuirkEntry, Quirks) == 8);

#define USB_QUIRK_IGNORE 0x0004
#define USB_QUIRK_DEBUG_PORT 0x0800

// SkipListEntry.Kind and .Mode.
#define USB_SKIP_ALL_CONTROLLERS 1
#define USB_SKIP_MODE_EXACT_PORT 0
#define USB_SKIP_MODE_ONLY_PORT 1
#define USB_SKIP_MODE_CLASS_AT_DEPTH 2

// The table ends at the first entry whose PciLocation is 0.
struct SkipListEntry {
  UINT8 Kind;
  UINT8 Mode;
  UINT16 PciLocation;
  UINT8 RootPort;          // 0 = any port of the controller
  UINT8 Reserved05[3];
  UINT32 PortPath;         // hub ports below the root port, nearest the root in the lowest nibble
  UINT8 Class;             // interface class, 0 = any
  UINT8 Reserved0D[3];
};
static_assert(sizeof(SkipListEntry) == 16);
static_assert(OFFSET_OF(SkipListEntry, PciLocation) == 0x02);
static_assert(OFFSET_OF(SkipListEntry, RootPort) == 0x04);
static_assert(OFFSET_OF(SkipListEntry, PortPath) == 0x08);
static_assert(OFFSET_OF(SkipListEntry, Class) == 0x0C);

// The DXE driver's data ring of a generic device (offsets in bytes).
struct UefiDataRing {
  UINT8 *Data;
  INT32 Size;
  INT32 Write;
  INT32 Read;
  INT32 Reserved14;
  INT32 ItemLength;
  INT32 Reserved1C;
};
static_assert(sizeof(UefiDataRing) == 0x20);
static_assert(OFFSET_OF(UefiDataRing, Size) == 0x08);
static_assert(OFFSET_OF(UefiDataRing, Write) == 0x0C);
static_assert(OFFSET_OF(UefiDataRing, Read) == 0x10);
static_assert(OFFSET_OF(UefiDataRing, ItemLength) == 0x18);

// A completion routine of CallbackTable: called by a controller driver on a
// good completion; the result byte is ignored.
typedef UINT8(EFIAPI *USB_COMPLETION_CALLBACK)(HcRecord *Hc, UsbDeviceRecord *Device, VOID *Element, UINT8 *Data,
                                               UINT32 Length);

// The storage command block of UsbGlobalData.
struct UsbStorageCommand {
  UINT8 *Cdb;
  UINT8 CdbLength;
  UINT8 Direction;         // 0x80 in, 0 out
  UINT8 Reserved0A[6];
  VOID *Data;
  UINT32 DataLength;
  UINT16 DropBefore;
  UINT16 DropAfter;
  UINT8 Reserved20[8];
};
static_assert(sizeof(UsbStorageCommand) == 40);

// ---- The shared record -----------------------------------------------------

// The stand-in layout's size; a DXE driver's record holds at least the
// fields up to MassStorageSupport, the span the legacy driver uses.
#define USB_GLOBAL_DATA_SIZE 0x5800
#define USB_GLOBAL_DATA_USED 0x57CE

struct UsbGlobalData {
  UINT8 Reserved0000[8];
  UINT32 Flags;                                   // 0x0008 USB_GLOBAL_*
  UINT16 ResultLog[USB_RESULT_LOG_ENTRIES];       // 0x000C
  UINT8 ResultCount;                              // 0x006C
  UINT8 Reserved006D[3];
  HcDriverOps HcOps[USB_HC_TYPE_COUNT];           // 0x0070 UHCI, OHCI, EHCI, xHCI
  ClassDriverEntry ClassDrivers[USB_CLASS_DRIVER_SLOTS];      // 0x0350
  ClassDriverEntry LateClassDrivers[USB_CLASS_DRIVER_SLOTS];  // 0x04A0
  UsbDeviceRecord Devices[USB_DEVICE_RECORDS];    // 0x05F0
  HcRecord **Controllers;                         // 0x4B80, index = Number - 1
  UINT8 ControllerCount;                          // 0x4B88
  UINT8 Reserved4B89[7];
  UsbDeviceRecord StorageSlot126;                 // 0x4B90
  UsbDeviceRecord StorageSlot125;                 // 0x4CE0
  UsbDeviceRecord StorageSlot127;                 // 0x4E30
  UINT8 Reserved4F80[8];
  USB_COMPLETION_CALLBACK CallbackTable[USB_CALLBACK_SLOTS];  // 0x4F88, id = index + 1
  UINT64 FreeAddresses;                           // 0x5118
  UINT8 PortScanBusy;                             // 0x5120
  UINT8 Reserved5121[3];
  UINT32 PoolBlockCount;                          // 0x5124
  UINT8 *PoolBase;                                // 0x5128
  UINT32 PoolBitmapBytes;                         // 0x5130
  UINT8 Reserved5134[4];
  UINT32 *PoolBitmap;                             // 0x5138, bit set = free
  UINT16 HubPortStatus[2];                        // 0x5140 status word, change word
  UINT8 HeldKeyState[16];                         // 0x5144
  UINT8 HeldKeyOwners[16];                        // 0x5154
  UINT8 HeldKeys[16];                             // 0x5164
  UINT8 ScanRing[128];                            // 0x5174
  UINT8 CurrentUsage;                             // 0x51F4
  UINT8 KeyState;                                 // 0x51F5
  UINT8 LedCommand;                               // 0x51F6
  UINT8 LedUpdateBusy;                            // 0x51F7
  UINT8 Reserved51F8;
  UINT8 CurrentKeyCode;                           // 0x51F9
  UINT8 KbdSpare;                                 // 0x51FA
  UINT8 Reserved51FB;
  UINT8 CurrentKeyboardBit;                       // 0x51FC
  UINT8 Reserved51FD;
  UINT16 TypematicWord;                           // 0x51FE
  UINT16 RepeatCounter;                           // 0x5200
  UINT16 RepeatLimit;                             // 0x5202
  UINT8 Reserved5204[4];
  UINT8 *ScanRingWrite;                           // 0x5208
  UINT8 *ScanRingRead;                            // 0x5210
  UINT8 *HeldKeysEnd;                             // 0x5218
  UINT8 StorageBusy;                              // 0x5220
  UINT8 Reserved5221;
  UINT8 ReportKeys[16];                           // 0x5222
  UINT8 KbcCommandByte;                           // 0x5232
  UINT8 Reserved5233[13];
  UINT8 KbcAccessFlag;                            // 0x5240
  UINT8 Reserved5241[7];
  HcRecord *KbdServiceController;                 // 0x5248
  HcRecord *RepeatController;                     // 0x5250
  UsbDeviceRecord *CurrentKeyboard;               // 0x5258
  UsbDeviceRecord *Keyboards[USB_MAX_KEYBOARDS];  // 0x5260
  UINT8 PointerButtons;                           // 0x52D8
  UINT8 Reserved52D9[3];
  INT32 PointerSums[3];                           // 0x52DC X, Y, wheel
  UINT8 MouseRing[15];                            // 0x52E8
  UINT8 Reserved52F7[2];
  UINT8 AbsButtons;                               // 0x52F9
  UINT16 AbsPointer[5];                           // 0x52FA X, Y, 0, X maximum, Y maximum
  UINT8 Reserved5304[0x6C];
  UINT8 *MouseRingWrite;                          // 0x5370
  UINT8 *MouseRingRead;                           // 0x5378
  UINT8 Reserved5380[8];
  UINT8 *SmallPage;                               // 0x5388
  UINT8 *SectorPage;                              // 0x5390
  UINT8 CbiStatus[2];                             // 0x5398
  UINT8 Reserved539A[6];
  UsbApiRequest *PendingRequest;                  // 0x53A0
  UINT32 BotTag;                                  // 0x53A8
  UINT8 ReadyTries;                               // 0x53AC
  UINT8 Reserved53AD;
  UINT16 CommandTimeout;                          // 0x53AE ms, 0 = none
  UsbStorageCommand StorageCommand;               // 0x53B0
  UINT8 Reserved53D8[2];
  UINT8 GeometryScratch[27];                      // 0x53DA
  UINT8 Reserved53F5;
  UINT16 TransferTimeout;                         // 0x53F6 ms
  UINT8 TransferError;                            // 0x53F8 USB_XFER_*
  UINT8 Reserved53F9[3];
  UINT32 TransferStatus;                          // 0x53FC
  UINT8 Reserved5400[8];
  UINT8 RootScanActive;                           // 0x5408
  UINT8 Reserved5409;
  UINT8 NoEnumeration;                            // 0x540A
  UINT8 Reserved540B[5];
  HcRecord *RootHubPollOwner;                     // 0x5410
  UINT8 UseBuiltInSinks;                          // 0x5418
  UINT8 SlotPolicy[3];                            // 0x5419
  UINT8 ReadyTriesBase;                           // 0x541C
  UINT8 HubPowerWait;                             // 0x541D s
  UINT8 Reserved541E;
  UINT8 StopXhciAtHandOff;                        // 0x541F
  UINT8 StopEhciAtHandOff;                        // 0x5420
  UINT8 StopOhciAtHandOff;                        // 0x5421
  UINT8 Reserved5422;
  UINT8 EmulatedCount[3];                         // 0x5423
  UINT8 EmulationTable[18];                       // 0x5426
  UsbDeviceRecord **NewDeviceQueue;               // 0x5438
  UINT32 NewDeviceQueueSize;                      // 0x5440 entries
  UINT32 NewDeviceQueueWrite;                     // 0x5444
  UINT32 NewDeviceQueueRead;                      // 0x5448
  UINT8 Reserved544C[4];
  VOID *CardEventRing;                            // 0x5450
  UINT32 CardEventRingSize;                       // 0x5458
  UINT32 CardEventRingWrite;                      // 0x545C
  UINT32 CardEventRingRead;                       // 0x5460
  UINT8 Reserved5464[0x324];
  SkipListEntry *SkipTable;                       // 0x5788, null = no skip list
  UINT8 Reserved5790[0x0C];
  UINT16 OhciStopWait;                            // 0x579C ms
  UINT8 Reserved579E[0x0C];
  UINT16 StorageSpinUpDelay;                      // 0x57AA ms
  UINT8 Reserved57AC[0x21];
  UINT8 MassStorageSupport;                       // 0x57CD
  UINT8 Reserved57CE[USB_GLOBAL_DATA_SIZE - 0x57CE];
};

#pragma pack()

static_assert(sizeof(UsbGlobalData) == USB_GLOBAL_DATA_SIZE);
static_assert(OFFSET_OF(UsbGlobalData, Flags) == 0x0008);
static_assert(OFFSET_OF(UsbGlobalData, ResultLog) == 0x000C);
static_assert(OFFSET_OF(UsbGlobalData, ResultCount) == 0x006C);
static_assert(OFFSET_OF(UsbGlobalData, HcOps) == 0x0070);
static_assert(OFFSET_OF(UsbGlobalData, ClassDrivers) == 0x0350);
static_assert(OFFSET_OF(UsbGlobalData, LateClassDrivers) == 0x04A0);
static_assert(OFFSET_OF(UsbGlobalData, Devices) == 0x05F0);
static_assert(OFFSET_OF(UsbGlobalData, Controllers) == 0x4B80);
static_assert(OFFSET_OF(UsbGlobalData, ControllerCount) == 0x4B88);
static_assert(OFFSET_OF(UsbGlobalData, StorageSlot126) == 0x4B90);
static_assert(OFFSET_OF(UsbGlobalData, StorageSlot125) == 0x4CE0);
static_assert(OFFSET_OF(UsbGlobalData, StorageSlot127) == 0x4E30);
static_assert(OFFSET_OF(UsbGlobalData, CallbackTable) == 0x4F88);
static_assert(OFFSET_OF(UsbGlobalData, FreeAddresses) == 0x5118);
static_assert(OFFSET_OF(UsbGlobalData, PortScanBusy) == 0x5120);
static_assert(OFFSET_OF(UsbGlobalData, PoolBlockCount) == 0x5124);
static_assert(OFFSET_OF(UsbGlobalData, PoolBase) == 0x5128);
static_assert(OFFSET_OF(UsbGlobalData, PoolBitmapBytes) == 0x5130);
static_assert(OFFSET_OF(UsbGlobalData, PoolBitmap) == 0x5138);
static_assert(OFFSET_OF(UsbGlobalData, HubPortStatus) == 0x5140);
static_assert(OFFSET_OF(UsbGlobalData, HeldKeyState) == 0x5144);
static_assert(OFFSET_OF(UsbGlobalData, HeldKeyOwners) == 0x5154);
static_assert(OFFSET_OF(UsbGlobalData, HeldKeys) == 0x5164);
static_assert(OFFSET_OF(UsbGlobalData, ScanRing) == 0x5174);
static_assert(OFFSET_OF(UsbGlobalData, CurrentUsage) == 0x51F4);
static_assert(OFFSET_OF(UsbGlobalData, KeyState) == 0x51F5);
static_assert(OFFSET_OF(UsbGlobalData, LedCommand) == 0x51F6);
static_assert(OFFSET_OF(UsbGlobalData, LedUpdateBusy) == 0x51F7);
static_assert(OFFSET_OF(UsbGlobalData, CurrentKeyCode) == 0x51F9);
static_assert(OFFSET_OF(UsbGlobalData, KbdSpare) == 0x51FA);
static_assert(OFFSET_OF(UsbGlobalData, CurrentKeyboardBit) == 0x51FC);
static_assert(OFFSET_OF(UsbGlobalData, TypematicWord) == 0x51FE);
static_assert(OFFSET_OF(UsbGlobalData, RepeatCounter) == 0x5200);
static_assert(OFFSET_OF(UsbGlobalData, RepeatLimit) == 0x5202);
static_assert(OFFSET_OF(UsbGlobalData, ScanRingWrite) == 0x5208);
static_assert(OFFSET_OF(UsbGlobalData, ScanRingRead) == 0x5210);
static_assert(OFFSET_OF(UsbGlobalData, HeldKeysEnd) == 0x5218);
static_assert(OFFSET_OF(UsbGlobalData, StorageBusy) == 0x5220);
static_assert(OFFSET_OF(UsbGlobalData, ReportKeys) == 0x5222);
static_assert(OFFSET_OF(UsbGlobalData, KbcCommandByte) == 0x5232);
static_assert(OFFSET_OF(UsbGlobalData, KbcAccessFlag) == 0x5240);
static_assert(OFFSET_OF(UsbGlobalData, KbdServiceController) == 0x5248);
static_assert(OFFSET_OF(UsbGlobalData, RepeatController) == 0x5250);
static_assert(OFFSET_OF(UsbGlobalData, CurrentKeyboard) == 0x5258);
static_assert(OFFSET_OF(UsbGlobalData, Keyboards) == 0x5260);
static_assert(OFFSET_OF(UsbGlobalData, PointerButtons) == 0x52D8);
static_assert(OFFSET_OF(UsbGlobalData, PointerSums) == 0x52DC);
static_assert(OFFSET_OF(UsbGlobalData, MouseRing) == 0x52E8);
static_assert(OFFSET_OF(UsbGlobalData, AbsButtons) == 0x52F9);
static_assert(OFFSET_OF(UsbGlobalData, AbsPointer) == 0x52FA);
static_assert(OFFSET_OF(UsbGlobalData, MouseRingWrite) == 0x5370);
static_assert(OFFSET_OF(UsbGlobalData, MouseRingRead) == 0x5378);
static_assert(OFFSET_OF(UsbGlobalData, SmallPage) == 0x5388);
static_assert(OFFSET_OF(UsbGlobalData, SectorPage) == 0x5390);
static_assert(OFFSET_OF(UsbGlobalData, CbiStatus) == 0x5398);
static_assert(OFFSET_OF(UsbGlobalData, PendingRequest) == 0x53A0);
static_assert(OFFSET_OF(UsbGlobalData, BotTag) == 0x53A8);
static_assert(OFFSET_OF(UsbGlobalData, ReadyTries) == 0x53AC);
static_assert(OFFSET_OF(UsbGlobalData, CommandTimeout) == 0x53AE);
static_assert(OFFSET_OF(UsbGlobalData, StorageCommand) == 0x53B0);
static_assert(OFFSET_OF(UsbGlobalData, GeometryScratch) == 0x53DA);
static_assert(OFFSET_OF(UsbGlobalData, TransferTimeout) == 0x53F6);
static_assert(OFFSET_OF(UsbGlobalData, TransferError) == 0x53F8);
static_assert(OFFSET_OF(UsbGlobalData, TransferStatus) == 0x53FC);
static_assert(OFFSET_OF(UsbGlobalData, RootScanActive) == 0x5408);
static_assert(OFFSET_OF(UsbGlobalData, NoEnumeration) == 0x540A);
static_assert(OFFSET_OF(UsbGlobalData, RootHubPollOwner) == 0x5410);
static_assert(OFFSET_OF(UsbGlobalData, UseBuiltInSinks) == 0x5418);
static_assert(OFFSET_OF(UsbGlobalData, SlotPolicy) == 0x5419);
static_assert(OFFSET_OF(UsbGlobalData, ReadyTriesBase) == 0x541C);
static_assert(OFFSET_OF(UsbGlobalData, HubPowerWait) == 0x541D);
static_assert(OFFSET_OF(UsbGlobalData, StopXhciAtHandOff) == 0x541F);
static_assert(OFFSET_OF(UsbGlobalData, StopEhciAtHandOff) == 0x5420);
static_assert(OFFSET_OF(UsbGlobalData, StopOhciAtHandOff) == 0x5421);
static_assert(OFFSET_OF(UsbGlobalData, EmulatedCount) == 0x5423);
static_assert(OFFSET_OF(UsbGlobalData, EmulationTable) == 0x5426);
static_assert(OFFSET_OF(UsbGlobalData, NewDeviceQueue) == 0x5438);
static_assert(OFFSET_OF(UsbGlobalData, NewDeviceQueueSize) == 0x5440);
static_assert(OFFSET_OF(UsbGlobalData, NewDeviceQueueWrite) == 0x5444);
static_assert(OFFSET_OF(UsbGlobalData, NewDeviceQueueRead) == 0x5448);
static_assert(OFFSET_OF(UsbGlobalData, CardEventRing) == 0x5450);
static_assert(OFFSET_OF(UsbGlobalData, CardEventRingSize) == 0x5458);
static_assert(OFFSET_OF(UsbGlobalData, CardEventRingWrite) == 0x545C);
static_assert(OFFSET_OF(UsbGlobalData, CardEventRingRead) == 0x5460);
static_assert(OFFSET_OF(UsbGlobalData, SkipTable) == 0x5788);
static_assert(OFFSET_OF(UsbGlobalData, OhciStopWait) == 0x579C);
static_assert(OFFSET_OF(UsbGlobalData, StorageSpinUpDelay) == 0x57AA);
static_assert(OFFSET_OF(UsbGlobalData, MassStorageSupport) == 0x57CD);
static_assert(OFFSET_OF(UsbGlobalData, MassStorageSupport) + 1 == USB_GLOBAL_DATA_USED);
