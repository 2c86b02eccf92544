// BaseLib: strings, linked lists, 64-bit arithmetic, bit fields, unaligned
// accesses and the processor instructions drivers use.
//
// Safe string functions (the ...S forms) return RETURN_SUCCESS or an error
// and never write past DestMax characters; DestMax counts characters
// including the terminating NUL.
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Uefi/ListEntry.h>

// Longest string (in characters, NUL excluded) the safe string functions
// accept; longer sources are treated as unterminated.
#define MAX_UNICODE_STRING_LENGTH 1000000U
#define MAX_ASCII_STRING_LENGTH 1000000U

// TestSignature is dropped by the expansion, so it is never evaluated and a record of the wrong
// type is not detected here. The result is only the address of Field moved back to the start of
// TYPE.
#define CR(Record, TYPE, Field, TestSignature) BASE_CR(Record, TYPE, Field)

#ifndef MIN
// The chosen argument is evaluated twice, so keep side effects out: with i = 3, MIN(i++, 5)
// compares 3, yields 4 and leaves i at 5. Mixed signedness follows the usual conversions: MIN(-1,
// 1U) compares as unsigned and gives 1.
#define MIN(a, b) (((a) < (b)) ? (a) : (b))
#endif
#ifndef MAX
#define MAX(a, b) (((a) > (b)) ? (a) : (b))
#endif
#ifndef ABS
// Negation happens in the promoted type of the argument, so the most negative value of a signed
// type such as INT64 has no representable result.
#define ABS(a) (((a) < 0) ? (-(a)) : (a))
#endif

extern "C" {

// ---- UCS-2 strings ----
UINTN EFIAPI StrLen(const CHAR16 *String);
// Size in bytes with the terminator, ready for an allocation or CopyMem: L"abc" gives (3 + 1) * 2
// = 8.
UINTN EFIAPI StrSize(const CHAR16 *String);
// MaxSize counts characters. Returns 0 for NULL, and MaxSize itself when no NUL is found within
// that many, which is how a caller recognises an unterminated buffer.
UINTN EFIAPI StrnLenS(const CHAR16 *String, UINTN MaxSize);
UINTN EFIAPI StrnSizeS(const CHAR16 *String, UINTN MaxSize);
// Only zero or the sign of the result is meaningful for ordering; characters compare by code
// value, not by language rules.
INTN EFIAPI StrCmp(const CHAR16 *FirstString, const CHAR16 *SecondString);
INTN EFIAPI StrnCmp(const CHAR16 *FirstString, const CHAR16 *SecondString, UINTN Length);
// Returns a pointer into String, not a copy, or NULL when there is no match. An empty SearchString
// matches at the start.
CHAR16 *EFIAPI StrStr(const CHAR16 *String, const CHAR16 *SearchString);
RETURN_STATUS EFIAPI StrCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source);
// Copies at most Length characters and then adds a NUL, so DestMax must exceed the number copied:
// taking 3 characters of a longer source needs DestMax of at least 4.
RETURN_STATUS EFIAPI StrnCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length);
// DestMax is the size of the whole destination, not the room left in it: appending L"cd" to L"ab"
// needs 2 + 2 + 1 = 5. Destination must already hold a terminated string.
RETURN_STATUS EFIAPI StrCatS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source);
RETURN_STATUS EFIAPI StrnCatS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length);
// Conversion stops at the first character that is not a digit, so "12ab" gives 12. Text without
// digits gives 0, the same as a real zero; the strict forms below let a caller tell these apart
// through EndPointer.
UINTN EFIAPI StrDecimalToUintn(const CHAR16 *String);
UINT64 EFIAPI StrDecimalToUint64(const CHAR16 *String);
// An "0x" prefix is optional: "0x1F" and "1F" both give 31.
UINTN EFIAPI StrHexToUintn(const CHAR16 *String);
UINT64 EFIAPI StrHexToUint64(const CHAR16 *String);
// Strict forms: *EndPointer (optional) is set to the first character not
// converted; RETURN_UNSUPPORTED when the value does not fit (Data is then
// MAX_UINTN), RETURN_INVALID_PARAMETER for NULL arguments.
RETURN_STATUS EFIAPI StrDecimalToUintnS(const CHAR16 *String, CHAR16 **EndPointer, UINTN *Data);
RETURN_STATUS EFIAPI StrHexToUintnS(const CHAR16 *String, CHAR16 **EndPointer, UINTN *Data);
RETURN_STATUS EFIAPI StrDecimalToUint64S(const CHAR16 *String, CHAR16 **EndPointer, UINT64 *Data);
RETURN_STATUS EFIAPI StrHexToUint64S(const CHAR16 *String, CHAR16 **EndPointer, UINT64 *Data);
CHAR16 EFIAPI CharToUpper(CHAR16 Char);

// ---- ASCII strings ----
UINTN EFIAPI AsciiStrLen(const CHAR8 *String);
// One byte per character here, so "abc" gives 4 where StrSize gives 8.
UINTN EFIAPI AsciiStrSize(const CHAR8 *String);
UINTN EFIAPI AsciiStrnLenS(const CHAR8 *String, UINTN MaxSize);
UINTN EFIAPI AsciiStrnSizeS(const CHAR8 *String, UINTN MaxSize);
INTN EFIAPI AsciiStrCmp(const CHAR8 *FirstString, const CHAR8 *SecondString);
INTN EFIAPI AsciiStrnCmp(const CHAR8 *FirstString, const CHAR8 *SecondString, UINTN Length);
CHAR8 *EFIAPI AsciiStrStr(const CHAR8 *String, const CHAR8 *SearchString);
RETURN_STATUS EFIAPI AsciiStrCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source);
RETURN_STATUS EFIAPI AsciiStrnCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source, UINTN Length);
RETURN_STATUS EFIAPI AsciiStrCatS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source);
RETURN_STATUS EFIAPI AsciiStrnCatS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source, UINTN Length);
UINTN EFIAPI AsciiStrDecimalToUintn(const CHAR8 *String);
UINT64 EFIAPI AsciiStrDecimalToUint64(const CHAR8 *String);
UINTN EFIAPI AsciiStrHexToUintn(const CHAR8 *String);
UINT64 EFIAPI AsciiStrHexToUint64(const CHAR8 *String);
RETURN_STATUS EFIAPI AsciiStrDecimalToUintnS(const CHAR8 *String, CHAR8 **EndPointer, UINTN *Data);
RETURN_STATUS EFIAPI AsciiStrHexToUintnS(const CHAR8 *String, CHAR8 **EndPointer, UINTN *Data);
RETURN_STATUS EFIAPI AsciiStrDecimalToUint64S(const CHAR8 *String, CHAR8 **EndPointer, UINT64 *Data);
RETURN_STATUS EFIAPI AsciiStrHexToUint64S(const CHAR8 *String, CHAR8 **EndPointer, UINT64 *Data);
CHAR8 EFIAPI AsciiCharToUpper(CHAR8 Char);

// ---- conversions ----
RETURN_STATUS EFIAPI AsciiStrToUnicodeStrS(const CHAR8 *Source, CHAR16 *Destination, UINTN DestMax);
// Characters above 0xFF have no 8-bit form and are stored as '?'.
RETURN_STATUS EFIAPI UnicodeStrToAsciiStrS(const CHAR16 *Source, CHAR8 *Destination, UINTN DestMax);

// ---- linked lists ----
LIST_ENTRY *EFIAPI InitializeListHead(LIST_ENTRY *ListHead);
// Links Entry directly after the head, so repeated calls build a stack: inserting A, B, C is
// walked as C, B, A. Entry must not be on a list already, or that list's links are broken.
LIST_ENTRY *EFIAPI InsertHeadList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry);
// Links Entry directly before the head, which makes it the last node, so a walk from GetFirstNode
// sees entries in insertion order.
LIST_ENTRY *EFIAPI InsertTailList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry);
// Unlinks Entry and returns the node that followed it.
LIST_ENTRY *EFIAPI RemoveEntryList(const LIST_ENTRY *Entry);
// An empty list is a head linked to itself, so the head must have been initialised before this
// test.
BOOLEAN EFIAPI IsListEmpty(const LIST_ENTRY *ListHead);
LIST_ENTRY *EFIAPI GetFirstNode(const LIST_ENTRY *List);
// After the last node this returns List itself, not NULL, so loops end with IsNull. When the loop
// removes or frees Node, fetch the next node first.
LIST_ENTRY *EFIAPI GetNextNode(const LIST_ENTRY *List, const LIST_ENTRY *Node);
LIST_ENTRY *EFIAPI GetPreviousNode(const LIST_ENTRY *List, const LIST_ENTRY *Node);
// TRUE when Node is the head itself, i.e. a walk has come round.
BOOLEAN EFIAPI IsNull(const LIST_ENTRY *List, const LIST_ENTRY *Node);
// TRUE for the last real node, one step before IsNull becomes TRUE.
BOOLEAN EFIAPI IsNodeAtEnd(const LIST_ENTRY *List, const LIST_ENTRY *Node);

// ---- arithmetic ----
UINT64 EFIAPI LShiftU64(UINT64 Operand, UINTN Count);
UINT64 EFIAPI RShiftU64(UINT64 Operand, UINTN Count);
// Copies bit 63 into the vacated bits: 0x8000000000000000 shifted by 4 gives 0xF800000000000000,
// where RShiftU64 gives 0x0800000000000000.
UINT64 EFIAPI ARShiftU64(UINT64 Operand, UINTN Count);
UINT32 EFIAPI LRotU32(UINT32 Operand, UINTN Count);
UINT32 EFIAPI RRotU32(UINT32 Operand, UINTN Count);
UINT64 EFIAPI LRotU64(UINT64 Operand, UINTN Count);
UINT64 EFIAPI RRotU64(UINT64 Operand, UINTN Count);
UINT64 EFIAPI MultU64x32(UINT64 Multiplicand, UINT32 Multiplier);
UINT64 EFIAPI MultU64x64(UINT64 Multiplicand, UINT64 Multiplier);
INT64 EFIAPI MultS64x64(INT64 Multiplicand, INT64 Multiplier);
UINT64 EFIAPI DivU64x32(UINT64 Dividend, UINT32 Divisor);
UINT32 EFIAPI ModU64x32(UINT64 Dividend, UINT32 Divisor);
UINT64 EFIAPI DivU64x32Remainder(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder);
UINT64 EFIAPI DivU64x64Remainder(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder);
// Division truncates toward zero and the remainder takes the sign of the dividend: -7 by 2 gives
// -3, remainder -1. Divisor must not be zero.
INT64 EFIAPI DivS64x64Remainder(INT64 Dividend, INT64 Divisor, INT64 *Remainder);
// Bit index of the highest / lowest set bit, -1 for 0.
INTN EFIAPI HighBitSet32(UINT32 Operand);
INTN EFIAPI HighBitSet64(UINT64 Operand);
INTN EFIAPI LowBitSet32(UINT32 Operand);
INTN EFIAPI LowBitSet64(UINT64 Operand);
// Largest power of two not above Operand, 0 for 0.
UINT32 EFIAPI GetPowerOfTwo32(UINT32 Operand);
UINT64 EFIAPI GetPowerOfTwo64(UINT64 Operand);
UINT16 EFIAPI SwapBytes16(UINT16 Value);
UINT32 EFIAPI SwapBytes32(UINT32 Value);
UINT64 EFIAPI SwapBytes64(UINT64 Value);

// ---- bit fields: bits StartBit..EndBit inclusive, EndBit below the width ----
UINT8 EFIAPI BitFieldRead8(UINT8 Operand, UINTN StartBit, UINTN EndBit);
// Value is given unshifted and must fit the field: writing 1 to bits 2..4 of 0xFF clears them to
// 0xE3, then sets bit 2, giving 0xE7.
UINT8 EFIAPI BitFieldWrite8(UINT8 Operand, UINTN StartBit, UINTN EndBit, UINT8 Value);
UINT8 EFIAPI BitFieldOr8(UINT8 Operand, UINTN StartBit, UINTN EndBit, UINT8 OrData);
// AndData is aligned to StartBit and bits outside the field are kept: 0xFF with bits 4..7 and
// AndData 0x3 gives 0x3F.
UINT8 EFIAPI BitFieldAnd8(UINT8 Operand, UINTN StartBit, UINTN EndBit, UINT8 AndData);
UINT8 EFIAPI BitFieldAndThenOr8(UINT8 Operand, UINTN StartBit, UINTN EndBit, UINT8 AndData, UINT8 OrData);
UINT16 EFIAPI BitFieldRead16(UINT16 Operand, UINTN StartBit, UINTN EndBit);
UINT16 EFIAPI BitFieldWrite16(UINT16 Operand, UINTN StartBit, UINTN EndBit, UINT16 Value);
UINT16 EFIAPI BitFieldOr16(UINT16 Operand, UINTN StartBit, UINTN EndBit, UINT16 OrData);
UINT16 EFIAPI BitFieldAnd16(UINT16 Operand, UINTN StartBit, UINTN EndBit, UINT16 AndData);
UINT16 EFIAPI BitFieldAndThenOr16(UINT16 Operand, UINTN StartBit, UINTN EndBit, UINT16 AndData, UINT16 OrData);
UINT32 EFIAPI BitFieldRead32(UINT32 Operand, UINTN StartBit, UINTN EndBit);
UINT32 EFIAPI BitFieldWrite32(UINT32 Operand, UINTN StartBit, UINTN EndBit, UINT32 Value);
UINT32 EFIAPI BitFieldOr32(UINT32 Operand, UINTN StartBit, UINTN EndBit, UINT32 OrData);
UINT32 EFIAPI BitFieldAnd32(UINT32 Operand, UINTN StartBit, UINTN EndBit, UINT32 AndData);
UINT32 EFIAPI BitFieldAndThenOr32(UINT32 Operand, UINTN StartBit, UINTN EndBit, UINT32 AndData, UINT32 OrData);
UINT64 EFIAPI BitFieldRead64(UINT64 Operand, UINTN StartBit, UINTN EndBit);
UINT64 EFIAPI BitFieldWrite64(UINT64 Operand, UINTN StartBit, UINTN EndBit, UINT64 Value);
UINT64 EFIAPI BitFieldOr64(UINT64 Operand, UINTN StartBit, UINTN EndBit, UINT64 OrData);
UINT64 EFIAPI BitFieldAnd64(UINT64 Operand, UINTN StartBit, UINTN EndBit, UINT64 AndData);
UINT64 EFIAPI BitFieldAndThenOr64(UINT64 Operand, UINTN StartBit, UINTN EndBit, UINT64 AndData, UINT64 OrData);

// ---- checksums ----
UINT8 EFIAPI CalculateSum8(const UINT8 *Buffer, UINTN Length);
// The byte that makes the buffer's 8-bit sum zero (ACPI table checksums).
UINT8 EFIAPI CalculateCheckSum8(const UINT8 *Buffer, UINTN Length);
UINT16 EFIAPI CalculateSum16(const UINT16 *Buffer, UINTN Length);
// Length is still in bytes and must be a multiple of the element size. The result is the two's
// complement of the sum: a sum of 0x1234 gives 0xEDCC.
UINT16 EFIAPI CalculateCheckSum16(const UINT16 *Buffer, UINTN Length);
UINT32 EFIAPI CalculateSum32(const UINT32 *Buffer, UINTN Length);
UINT32 EFIAPI CalculateCheckSum32(const UINT32 *Buffer, UINTN Length);

// ---- unaligned accesses (no alignment assumed for Buffer) ----
UINT16 EFIAPI ReadUnaligned16(const UINT16 *Buffer);
UINT16 EFIAPI WriteUnaligned16(UINT16 *Buffer, UINT16 Value);
// The low 24 bits of the three bytes at Buffer.
UINT32 EFIAPI ReadUnaligned24(const UINT32 *Buffer);
// Stores three bytes only; the fourth byte of the UINT32 that Buffer points to stays as it was.
UINT32 EFIAPI WriteUnaligned24(UINT32 *Buffer, UINT32 Value);
UINT32 EFIAPI ReadUnaligned32(const UINT32 *Buffer);
UINT32 EFIAPI WriteUnaligned32(UINT32 *Buffer, UINT32 Value);
UINT64 EFIAPI ReadUnaligned64(const UINT64 *Buffer);
UINT64 EFIAPI WriteUnaligned64(UINT64 *Buffer, UINT64 Value);

// ---- processor ----
[[noreturn]] void EFIAPI CpuDeadLoop(void);
// Belongs in the body of every spin loop: it gives the simulated machine a point to switch to the
// processor being waited for.
void EFIAPI CpuPause(void);
UINT64 EFIAPI AsmReadMsr64(UINT32 Index);
UINT64 EFIAPI AsmWriteMsr64(UINT32 Index, UINT64 Value);
// A read followed by a write of the same register, not one atomic step, so an interrupt handler
// that changes the register in between loses its update. Returns the value written.
UINT64 EFIAPI AsmMsrOr64(UINT32 Index, UINT64 OrData);
UINT64 EFIAPI AsmMsrAnd64(UINT32 Index, UINT64 AndData);
UINT64 EFIAPI AsmMsrAndThenOr64(UINT32 Index, UINT64 AndData, UINT64 OrData);
UINT64 EFIAPI AsmMsrBitFieldRead64(UINT32 Index, UINTN StartBit, UINTN EndBit);
UINT64 EFIAPI AsmMsrBitFieldWrite64(UINT32 Index, UINTN StartBit, UINTN EndBit, UINT64 Value);
UINT64 EFIAPI AsmMsrBitFieldOr64(UINT32 Index, UINTN StartBit, UINTN EndBit, UINT64 OrData);
UINT64 EFIAPI AsmMsrBitFieldAnd64(UINT32 Index, UINTN StartBit, UINTN EndBit, UINT64 AndData);
UINT64 EFIAPI AsmMsrBitFieldAndThenOr64(UINT32 Index, UINTN StartBit, UINTN EndBit, UINT64 AndData, UINT64 OrData);
UINT32 EFIAPI AsmReadMsr32(UINT32 Index);
// Writes the whole register with its upper 32 bits zero; use a 64-bit form when those bits must
// survive.
UINT32 EFIAPI AsmWriteMsr32(UINT32 Index, UINT32 Value);
// Register outputs are optional (NULL skips them).  Returns Index.
UINT32 EFIAPI AsmCpuid(UINT32 Index, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);
// Needed for leaves that have sub-leaves, such as 4 or 7, where SubIndex selects the one reported.
UINT32 EFIAPI AsmCpuidEx(UINT32 Index, UINT32 SubIndex, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);
void EFIAPI AsmWbinvd(void);
// Covers only the cache line containing LinearAddress, so a larger buffer needs one call per line.
void *EFIAPI AsmFlushCacheLine(void *LinearAddress);
UINT64 EFIAPI AsmReadTsc(void);
void EFIAPI EnableInterrupts(void);
void EFIAPI DisableInterrupts(void);
// Returns the interrupt state before the call.
BOOLEAN EFIAPI SaveAndDisableInterrupts(void);
// Pass the value returned by SaveAndDisableInterrupts to end a critical section. Calling
// EnableInterrupts instead would turn interrupts on inside an outer section that had them off.
BOOLEAN EFIAPI SetInterruptState(BOOLEAN InterruptState);
BOOLEAN EFIAPI GetInterruptState(void);

}  // extern "C"
