/*
 * Copies single registers between a caller's buffer and a processor's save-state block. Ordinary
 * registers go through a table that gives each one's offset and size in the block, and a shared
 * width check decides which transfer sizes are allowed. The I/O information, LMA and processor id
 * are not in that table: reading handles them first, and writing therefore finds no slot for them
 * and refuses. Nothing is locked here, and a refused call leaves both the block and the buffer
 * untouched.
 */
#include "SaveState.h"

#include <cstring>

namespace Smm {

namespace {

struct RegisterSlot {
  EFI_SMM_SAVE_STATE_REGISTER Register;
  size_t Offset;
  UINTN Size;
};

// Offset and size both come from the structure field, so changing a field's type or place in
// SMM_CPU_SAVE_STATE carries over to the table without edits.
#define SLOT(Name, Field) {EFI_SMM_SAVE_STATE_REGISTER_##Name, OFFSET_OF(SMM_CPU_SAVE_STATE, Field), \
                           sizeof(SMM_CPU_SAVE_STATE::Field)}
const RegisterSlot Slots[] = {
    SLOT(RAX, Rax), SLOT(RBX, Rbx), SLOT(RCX, Rcx), SLOT(RDX, Rdx), SLOT(RSP, Rsp), SLOT(RBP, Rbp),
    SLOT(RSI, Rsi), SLOT(RDI, Rdi), SLOT(R8, R8),   SLOT(R9, R9),   SLOT(R10, R10), SLOT(R11, R11),
    SLOT(R12, R12), SLOT(R13, R13), SLOT(R14, R14), SLOT(R15, R15), SLOT(RIP, Rip), SLOT(RFLAGS, Rflags),
    SLOT(CR0, Cr0), SLOT(CR3, Cr3), SLOT(CR4, Cr4), SLOT(ES, Es),   SLOT(CS, Cs),   SLOT(SS, Ss),
    SLOT(DS, Ds),   SLOT(FS, Fs),   SLOT(GS, Gs),
};
#undef SLOT

const RegisterSlot *FindSlot(EFI_SMM_SAVE_STATE_REGISTER Register)
{
  for (const RegisterSlot &Slot : Slots) {
    if (Slot.Register == Register) {
      return &Slot;
    }
  }
  return nullptr;
}

// A 64-bit register is read as a whole or as its low half; a segment
// selector as 2, 4 or 8 bytes (zero-extended).
bool WidthFits(const RegisterSlot &Slot, UINTN Width)
{
  // Slots are either 8 bytes wide or, for the selectors, 2 bytes; a new field of another size
  // would fall under the selector rule.
  if (Slot.Size == 8) {
    return Width == 4 || Width == 8;
  }
  return Width == 2 || Width == 4 || Width == 8;
}

}  // namespace

EFI_STATUS ReadSaveStateRegister(const SMM_CPU_SAVE_STATE &State, UINTN Width, EFI_SMM_SAVE_STATE_REGISTER Register,
                                 VOID *Buffer)
{
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  switch (Register) {
    case EFI_SMM_SAVE_STATE_REGISTER_IO:
      if (Width != sizeof(EFI_SMM_SAVE_STATE_IO_INFO)) {
        return EFI_INVALID_PARAMETER;
      }
      // IoValid is set by Dispatch only for the processor that raised a software SMI, so the
      // others report EFI_NOT_FOUND.
      if (!State.IoValid) {
        return EFI_NOT_FOUND;
      }
      memcpy(Buffer, &State.Io, sizeof(State.Io));
      return EFI_SUCCESS;
    case EFI_SMM_SAVE_STATE_REGISTER_LMA:
    case EFI_SMM_SAVE_STATE_REGISTER_PROCESSOR_ID: {
      // Widened to 64 bits first, so that every accepted width can be copied from the same
      // variable; narrower reads get the low bytes.
      UINT64 Value = Register == EFI_SMM_SAVE_STATE_REGISTER_LMA ? State.Lma : State.ProcessorId;
      if (Width != 1 && Width != 2 && Width != 4 && Width != 8) {
        return EFI_INVALID_PARAMETER;
      }
      memcpy(Buffer, &Value, Width);
      return EFI_SUCCESS;
    }
    default:
      break;
  }
  const RegisterSlot *Slot = FindSlot(Register);
  if (Slot == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (!WidthFits(*Slot, Width)) {
    return EFI_INVALID_PARAMETER;
  }
  // Starts at zero because a selector fills only two bytes: CS 0x0038 read with width 4 yields
  // 0x00000038.
  UINT64 Value = 0;
  memcpy(&Value, reinterpret_cast<const UINT8 *>(&State) + Slot->Offset, Slot->Size);
  memcpy(Buffer, &Value, Width);
  return EFI_SUCCESS;
}

EFI_STATUS WriteSaveStateRegister(SMM_CPU_SAVE_STATE &State, UINTN Width, EFI_SMM_SAVE_STATE_REGISTER Register,
                                  const VOID *Buffer)
{
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const RegisterSlot *Slot = FindSlot(Register);
  if (Slot == nullptr) {
    // The pseudo-registers (I/O, LMA, processor id) are facts, not state.
    return EFI_UNSUPPORTED;
  }
  if (!WidthFits(*Slot, Width) || Width > (Slot->Size < 4 ? 8 : Slot->Size)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Value = 0;
  // The old value is loaded first so that a partial write keeps the rest: 0x1111222233334444
  // overwritten with the 4 bytes 0xAAAABBBB becomes 0x11112222AAAABBBB.
  memcpy(&Value, reinterpret_cast<const UINT8 *>(&State) + Slot->Offset, Slot->Size);
  // A 4-byte write to a 64-bit register replaces the low half only.
  memcpy(&Value, Buffer, Width < Slot->Size ? Width : Slot->Size);
  // Stores the slot's own size, not Width, so an 8-byte write to a selector keeps the low two
  // bytes and does not spill into the next field.
  memcpy(reinterpret_cast<UINT8 *>(&State) + Slot->Offset, &Value, Slot->Size);
  return EFI_SUCCESS;
}

}  // namespace Smm
