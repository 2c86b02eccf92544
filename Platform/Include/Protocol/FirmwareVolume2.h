// The firmware-volume protocol: files and their sections by name, as the
// DXE core publishes one instance per firmware volume it processes.
#pragma once
#include <Uefi/UefiSpec.h>
#include <Pi/PiFirmwareFile.h>

#define EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID \
  { 0x220E73B6, 0x6BDB, 0x4413, { 0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A } }
inline EFI_GUID gEfiFirmwareVolume2ProtocolGuid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;

typedef UINT64 EFI_FV_ATTRIBUTES;
typedef UINT32 EFI_FV_WRITE_POLICY;

// For reading and for writing there are two capability bits, telling whether the state can be
// disabled or enabled, and a status bit with the current state. Locking has one capability bit and
// one status bit. A volume with 0x06 set can have reads enabled and has them enabled now.
#define EFI_FV2_READ_DISABLE_CAP 0x0000000000000001ULL
#define EFI_FV2_READ_ENABLE_CAP 0x0000000000000002ULL
#define EFI_FV2_READ_STATUS 0x0000000000000004ULL
#define EFI_FV2_WRITE_DISABLE_CAP 0x0000000000000008ULL
#define EFI_FV2_WRITE_ENABLE_CAP 0x0000000000000010ULL
#define EFI_FV2_WRITE_STATUS 0x0000000000000020ULL
#define EFI_FV2_LOCK_CAP 0x0000000000000040ULL
#define EFI_FV2_LOCK_STATUS 0x0000000000000080ULL
#define EFI_FV2_WRITE_POLICY_RELIABLE 0x0000000000000100ULL

#define EFI_FV_UNRELIABLE_WRITE 0x00000000
#define EFI_FV_RELIABLE_WRITE 0x00000001

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;

// One file of a WriteFile call. FileData points to an array of NumberOfFiles such records. A
// BufferSize of zero asks for the named file to be deleted.
typedef struct {
  EFI_GUID *NameGuid;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID *Buffer;
  UINT32 BufferSize;
} EFI_FV_WRITE_FILE_DATA;

typedef EFI_STATUS(EFIAPI *EFI_FV_GET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                 EFI_FV_ATTRIBUTES *FvAttributes);
// FvAttributes goes both ways: the wanted settings on entry, the resulting settings on successful
// return. Keep a copy if the request is needed afterwards.
typedef EFI_STATUS(EFIAPI *EFI_FV_SET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                 EFI_FV_ATTRIBUTES *FvAttributes);
// *Buffer NULL: the volume allocates the buffer from boot-services pool and
// the caller frees it.  Otherwise *BufferSize bytes at most are written and
// EFI_WARN_BUFFER_TOO_SMALL reports a truncated copy.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_FILE)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                                            VOID **Buffer, UINTN *BufferSize, EFI_FV_FILETYPE *FoundType,
                                            EFI_FV_FILE_ATTRIBUTES *FileAttributes, UINT32 *AuthenticationStatus);
// Returns the data of the SectionInstance-th section of SectionType (the
// section header is not part of it), allocated as ReadFile does.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_SECTION)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                                               EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID **Buffer,
                                               UINTN *BufferSize, UINT32 *AuthenticationStatus);
typedef EFI_STATUS(EFIAPI *EFI_FV_WRITE_FILE)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, UINT32 NumberOfFiles,
                                             EFI_FV_WRITE_POLICY WritePolicy, EFI_FV_WRITE_FILE_DATA *FileData);
// Walks the files one per call. The caller supplies Key, a buffer of KeySize bytes, zeroes it to
// start, and passes it back unchanged because it holds the volume's position. FileType is both
// filter and result, so a search across types must set it again before each call. EFI_NOT_FOUND
// ends the walk.
typedef EFI_STATUS(EFIAPI *EFI_FV_GET_NEXT_FILE)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key,
                                                EFI_FV_FILETYPE *FileType, EFI_GUID *NameGuid,
                                                EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size);
// *BufferSize is the buffer's capacity on entry and the size of the data on return. SetInfo takes
// its size by value, as nothing is returned through it.
typedef EFI_STATUS(EFIAPI *EFI_FV_GET_INFO)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *InformationType,
                                           UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FV_SET_INFO)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *InformationType,
                                           UINTN BufferSize, const VOID *Buffer);

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_FV_GET_ATTRIBUTES GetVolumeAttributes;
  EFI_FV_SET_ATTRIBUTES SetVolumeAttributes;
  EFI_FV_READ_FILE ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  EFI_FV_WRITE_FILE WriteFile;
  EFI_FV_GET_NEXT_FILE GetNextFile;
  // Bytes that GetNextFile's Key must have. It is read from the instance because each volume
  // driver chooses its own key layout. With 64-bit pointers it sits at 0x30 and is followed by 4
  // bytes of padding, which puts ParentHandle at 0x38.
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  EFI_FV_GET_INFO GetInfo;
  EFI_FV_SET_INFO SetInfo;
};
// These offsets are the binary interface between separately built images, so members may not be
// moved or inserted. ReadSection is the fourth pointer, hence 3 * 8 = 0x18.
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 0x18);
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 0x38);
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 0x50);
