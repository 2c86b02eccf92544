// DebugLib: diagnostic messages of driver code.  DEBUG((Level, Format, ...))
// formats with PrintLib (ASCII format) and sends the text to the debug
// port, which the simulated machine writes into the boot log.  Messages of
// a level outside the enabled mask cost only the level test.
#pragma once
#include <Uefi/UefiBaseType.h>

#define DEBUG_INIT 0x00000001U
#define DEBUG_WARN 0x00000002U
#define DEBUG_LOAD 0x00000004U
#define DEBUG_FS 0x00000008U
#define DEBUG_POOL 0x00000010U
#define DEBUG_PAGE 0x00000020U
#define DEBUG_INFO 0x00000040U
#define DEBUG_DISPATCH 0x00000080U
#define DEBUG_VARIABLE 0x00000100U
#define DEBUG_BM 0x00000400U
#define DEBUG_BLKIO 0x00001000U
#define DEBUG_NET 0x00004000U
#define DEBUG_EVENT 0x00080000U
#define DEBUG_GCD 0x00100000U
#define DEBUG_CACHE 0x00200000U
#define DEBUG_VERBOSE 0x00400000U
#define DEBUG_ERROR 0x80000000U

// The debug port (an I/O port that takes one byte of text per write).
#define DEBUG_LIB_PORT 0x402

// Levels printed; everything but DEBUG_VERBOSE and the chatty core levels.
#define DEBUG_LIB_PRINT_LEVEL (DEBUG_ERROR | DEBUG_WARN | DEBUG_INFO | DEBUG_INIT | DEBUG_LOAD)

// Longest message in characters; longer ones are cut.
#define MAX_DEBUG_MESSAGE_LENGTH 0x100

extern "C" {
void EFIAPI DebugPrint(UINTN ErrorLevel, const CHAR8 *Format, ...);
void EFIAPI DebugVPrint(UINTN ErrorLevel, const CHAR8 *Format, VA_LIST Marker);
BOOLEAN EFIAPI DebugPrintLevelEnabled(UINTN ErrorLevel);
BOOLEAN EFIAPI DebugPrintEnabled(void);
// Reports a failed assertion and stops the run (ASSERT does the same).
void EFIAPI DebugAssert(const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description);
BOOLEAN EFIAPI DebugAssertEnabled(void);
}

#define DEBUG(Expression)    \
  do {                       \
    DebugPrint Expression;   \
  } while (FALSE)

#define ASSERT_EFI_ERROR(StatusParameter)                                               \
  do {                                                                                  \
    EFI_STATUS AssertStatus_ = (StatusParameter);                                       \
    if (EFI_ERROR(AssertStatus_)) {                                                     \
      DebugPrint(DEBUG_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", AssertStatus_);   \
      ASSERT(!EFI_ERROR(AssertStatus_));                                                \
    }                                                                                   \
  } while (FALSE)

#define DEBUG_CODE(Expression) \
  do {                         \
    Expression                 \
  } while (FALSE)
#define DEBUG_CODE_BEGIN() do {
#define DEBUG_CODE_END() \
  }                      \
  while (FALSE)
