// IoLib: I/O ports and memory-mapped registers.  Every access is one
// processor access of the named width (through Hw/HwInterface.h); the
// read-modify-write forms read once and write once.  Ports and addresses
// are aligned to the access width.
//
// Bit-field forms take bits StartBit..EndBit (inclusive) of the register;
// values and masks are given right-aligned.
#pragma once
#include <Library/RegisterForms.h>

extern "C" {

REGISTER_FORMS_DECLARE(Io, 8)
REGISTER_FORMS_DECLARE(Io, 16)
REGISTER_FORMS_DECLARE(Io, 32)
REGISTER_FORMS_DECLARE(Mmio, 8)
REGISTER_FORMS_DECLARE(Mmio, 16)
REGISTER_FORMS_DECLARE(Mmio, 32)
REGISTER_FORMS_DECLARE(Mmio, 64)

// Count accesses to the same port (a data FIFO).
void EFIAPI IoReadFifo8(UINTN Port, UINTN Count, VOID *Buffer);
void EFIAPI IoReadFifo16(UINTN Port, UINTN Count, VOID *Buffer);
void EFIAPI IoReadFifo32(UINTN Port, UINTN Count, VOID *Buffer);
void EFIAPI IoWriteFifo8(UINTN Port, UINTN Count, const VOID *Buffer);
void EFIAPI IoWriteFifo16(UINTN Port, UINTN Count, const VOID *Buffer);
void EFIAPI IoWriteFifo32(UINTN Port, UINTN Count, const VOID *Buffer);

// Length bytes of consecutive registers from StartAddress, Length a
// multiple of the width.  Return Buffer.
UINT8 *EFIAPI MmioReadBuffer8(UINTN StartAddress, UINTN Length, UINT8 *Buffer);
UINT16 *EFIAPI MmioReadBuffer16(UINTN StartAddress, UINTN Length, UINT16 *Buffer);
UINT32 *EFIAPI MmioReadBuffer32(UINTN StartAddress, UINTN Length, UINT32 *Buffer);
UINT64 *EFIAPI MmioReadBuffer64(UINTN StartAddress, UINTN Length, UINT64 *Buffer);
UINT8 *EFIAPI MmioWriteBuffer8(UINTN StartAddress, UINTN Length, const UINT8 *Buffer);
UINT16 *EFIAPI MmioWriteBuffer16(UINTN StartAddress, UINTN Length, const UINT16 *Buffer);
UINT32 *EFIAPI MmioWriteBuffer32(UINTN StartAddress, UINTN Length, const UINT32 *Buffer);
UINT64 *EFIAPI MmioWriteBuffer64(UINTN StartAddress, UINTN Length, const UINT64 *Buffer);

}  // extern "C"
