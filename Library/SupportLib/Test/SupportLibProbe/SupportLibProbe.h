// What the probe images and their test share.
#pragma once
#include <Uefi/UefiBaseType.h>

#define PROBE_VARIABLE_GUID \
  { 0x6B3E0F6A, 0x2C1D, 0x4E55, { 0x9A, 0x41, 0x0D, 0x7C, 0x52, 0x18, 0xE3, 0x90 } }
// Reported in SMM when there are no SMM runtime services to read through.
#define PROBE_CODE_NO_RUNTIME 0x0300FFFFu
