// The SMM system table and the SMI handler interfaces, member for member in
// the order the PI specification gives.  SMM drivers reach every SMM core
// service through this table (gSmst).
#pragma once
#include <Uefi/UefiSpec.h>

// Declared ahead of its body because the install-configuration-table function type takes a pointer
// to the table that also holds that function.
struct EFI_SMM_SYSTEM_TABLE2;

#define SMM_SMST_SIGNATURE SIGNATURE_32('S', 'M', 'S', 'T')
// Major revision in the upper 16 bits, minor in the lower: the value is 0x00010046.
#define EFI_SMM_SYSTEM_TABLE2_REVISION ((1 << 16) | 70)

// ---- CPU I/O as the SMM core offers it (EFI_SMM_CPU_IO2_PROTOCOL) ----

#define EFI_SMM_CPU_IO2_PROTOCOL_GUID \
  { 0x3242A9D8, 0xCE70, 0x4AA0, { 0x95, 0x5D, 0x5E, 0x7B, 0x14, 0x0D, 0xE4, 0xD2 } }
// An inline variable, so all sources including this header share one object without a separate
// definition. It is not const, which lets its address go to services taking a plain EFI_GUID
// pointer.
inline EFI_GUID gEfiSmmCpuIo2ProtocolGuid = EFI_SMM_CPU_IO2_PROTOCOL_GUID;

// The value is the base-2 logarithm of the access width in bytes, and Count is in units of that
// width: SMM_IO_UINT32 (2) with Count 3 moves 3 << 2 = 12 bytes, which Buffer must hold.
typedef enum { SMM_IO_UINT8 = 0, SMM_IO_UINT16 = 1, SMM_IO_UINT32 = 2, SMM_IO_UINT64 = 3 } EFI_SMM_IO_WIDTH;

struct EFI_SMM_CPU_IO2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMM_CPU_IO2)(const EFI_SMM_CPU_IO2_PROTOCOL *This, EFI_SMM_IO_WIDTH Width,
                                            UINT64 Address, UINTN Count, VOID *Buffer);
typedef struct {
  EFI_SMM_CPU_IO2 Read;
  EFI_SMM_CPU_IO2 Write;
} EFI_SMM_IO_ACCESS2;

// Mem and Io share one function type, so the compiler cannot catch a port number passed to Mem or
// a memory address passed to Io.
struct EFI_SMM_CPU_IO2_PROTOCOL {
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
};
static_assert(sizeof(EFI_SMM_CPU_IO2_PROTOCOL) == 32);

// ---- Services of the table ----

typedef EFI_STATUS(EFIAPI *EFI_SMM_INSTALL_CONFIGURATION_TABLE2)(const EFI_SMM_SYSTEM_TABLE2 *SystemTable,
                                                                 const EFI_GUID *Guid, VOID *Table,
                                                                 UINTN TableSize);
typedef EFI_STATUS(EFIAPI *EFI_SMM_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_SMM_FREE_POOL)(VOID *Buffer);
// Memory is read as well as written: for the address-bound allocation types it carries the wanted
// address or upper limit in, so set it before the call.
typedef EFI_STATUS(EFIAPI *EFI_SMM_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                                   UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS(EFIAPI *EFI_SMM_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);

typedef VOID(EFIAPI *EFI_AP_PROCEDURE)(VOID *Buffer);
// ProcArguments reaches Procedure as its Buffer. Procedure returns nothing, so results must come
// back through that buffer, which has to stay valid until Procedure finishes.
typedef EFI_STATUS(EFIAPI *EFI_SMM_STARTUP_THIS_AP)(EFI_AP_PROCEDURE Procedure, UINTN CpuNumber,
                                                    VOID *ProcArguments);

typedef EFI_STATUS(EFIAPI *EFI_SMM_NOTIFY_FN)(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_REGISTER_PROTOCOL_NOTIFY)(const EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function,
                                                             VOID **Registration);

// An SMI handler.  Context is what the dispatcher registered it with,
// CommBuffer what the source of this SMI passes along.
typedef EFI_STATUS(EFIAPI *EFI_SMM_HANDLER_ENTRY_POINT2)(EFI_HANDLE DispatchHandle, const VOID *Context,
                                                         VOID *CommBuffer, UINTN *CommBufferSize);
typedef EFI_STATUS(EFIAPI *EFI_SMM_INTERRUPT_MANAGE)(const EFI_GUID *HandlerType, const VOID *Context,
                                                     VOID *CommBuffer, UINTN *CommBufferSize);
// DispatchHandle receives the handle that the unregister service takes later; a driver that may
// remove its handler must keep it.
typedef EFI_STATUS(EFIAPI *EFI_SMM_INTERRUPT_REGISTER)(EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                                       const EFI_GUID *HandlerType, EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_INTERRUPT_UNREGISTER)(EFI_HANDLE DispatchHandle);

struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  // Four bytes of padding follow this 32-bit member, moving the next pointer from 0x24 to 0x28.
  UINT32 SmmFirmwareRevision;
  EFI_SMM_INSTALL_CONFIGURATION_TABLE2 SmmInstallConfigurationTable;
  // Held by value, not by pointer, so it takes 32 bytes of the table and its size shifts every
  // later member.
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  EFI_SMM_ALLOCATE_POOL SmmAllocatePool;
  EFI_SMM_FREE_POOL SmmFreePool;
  EFI_SMM_ALLOCATE_PAGES SmmAllocatePages;
  EFI_SMM_FREE_PAGES SmmFreePages;
  EFI_SMM_STARTUP_THIS_AP SmmStartupThisAp;
  // Which processor runs the SMI dispatch, how many there are and where
  // each one's saved state lies.
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  // This array and CpuSaveState are both indexed by processor number, below NumberOfCpus; check an
  // entry's size here before reading that far into its save state.
  UINTN *CpuSaveStateSize;
  VOID **CpuSaveState;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *SmmConfigurationTable;
  EFI_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE SmmUninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY SmmRegisterProtocolNotify;
  EFI_LOCATE_HANDLE SmmLocateHandle;
  EFI_LOCATE_PROTOCOL SmmLocateProtocol;
  EFI_SMM_INTERRUPT_MANAGE SmiManage;
  EFI_SMM_INTERRUPT_REGISTER SmiHandlerRegister;
  EFI_SMM_INTERRUPT_UNREGISTER SmiHandlerUnRegister;
};
static_assert(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable) == 0x28);
// SmmIo starts at 0x30 and takes 0x20 bytes, giving 0x50.
static_assert(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 0x50);
static_assert(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmStartupThisAp) == 0x70);
static_assert(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, CpuSaveState) == 0x90);
static_assert(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 0xA8);
static_assert(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmiManage) == 0xD8);
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 0xF0);

// ---- SMRAM descriptors (SMM Access2 capabilities) ----

#define EFI_SMRAM_OPEN 0x00000001ULL
// The state values are separate bits that combine in RegionState: closed, locked and cacheable is
// 0x2 | 0x4 | 0x8 = 0xE. Test them with a mask, not for equality.
#define EFI_SMRAM_CLOSED 0x00000002ULL
#define EFI_SMRAM_LOCKED 0x00000004ULL
#define EFI_CACHEABLE 0x00000008ULL
#define EFI_ALLOCATED 0x00000010ULL
#define EFI_NEEDS_TESTING 0x00000020ULL
#define EFI_NEEDS_ECC_INITIALIZATION 0x00000040ULL

// The region covers PhysicalStart up to, but not including, PhysicalStart + PhysicalSize. CpuStart
// is the address the processor uses to reach it and may differ from PhysicalStart.
typedef struct {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
} EFI_SMRAM_DESCRIPTOR;
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32);
