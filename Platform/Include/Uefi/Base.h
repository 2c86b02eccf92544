// Base types of the firmware environment.  Freestanding: no host header is
// included, so driver code builds the same way it would for a firmware image.
#pragma once

typedef __UINT8_TYPE__ UINT8;
typedef __UINT16_TYPE__ UINT16;
typedef __UINT32_TYPE__ UINT32;
typedef __UINT64_TYPE__ UINT64;
typedef __INT8_TYPE__ INT8;
typedef __INT16_TYPE__ INT16;
typedef __INT32_TYPE__ INT32;
typedef __INT64_TYPE__ INT64;
typedef __UINTPTR_TYPE__ UINTN;
typedef __INTPTR_TYPE__ INTN;
typedef unsigned char BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;  // UCS-2: string literals are written u"..."
typedef void VOID;

static_assert(sizeof(UINTN) == 8, "x64 only");
static_assert(sizeof(CHAR16) == 2, "UCS-2");

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)
#ifndef NULL
#define NULL nullptr
#endif

#define IN
#define OUT
#define OPTIONAL
#define CONST const
#define STATIC static
#define GLOBAL_REMOVE_IF_UNREFERENCED

// UEFI's calling convention on x64 is the Microsoft one.
#define EFIAPI __attribute__((ms_abi))

#define MAX_UINT8 ((UINT8)0xFF)
#define MAX_UINT16 ((UINT16)0xFFFF)
#define MAX_UINT32 ((UINT32)0xFFFFFFFF)
#define MAX_UINT64 ((UINT64)0xFFFFFFFFFFFFFFFFULL)
#define MAX_UINTN MAX_UINT64
#define MAX_INTN ((INTN)0x7FFFFFFFFFFFFFFFLL)
#define MAX_ADDRESS MAX_UINT64
#define MAX_BIT 0x8000000000000000ULL

#define BIT0 0x00000001U
#define BIT1 0x00000002U
#define BIT2 0x00000004U
#define BIT3 0x00000008U
#define BIT4 0x00000010U
#define BIT5 0x00000020U
#define BIT6 0x00000040U
#define BIT7 0x00000080U
#define BIT8 0x00000100U
#define BIT9 0x00000200U
#define BIT10 0x00000400U
#define BIT11 0x00000800U
#define BIT12 0x00001000U
#define BIT13 0x00002000U
#define BIT14 0x00004000U
#define BIT15 0x00008000U
#define BIT16 0x00010000U
#define BIT17 0x00020000U
#define BIT18 0x00040000U
#define BIT19 0x00080000U
#define BIT20 0x00100000U
#define BIT21 0x00200000U
#define BIT22 0x00400000U
#define BIT23 0x00800000U
#define BIT24 0x01000000U
#define BIT25 0x02000000U
#define BIT26 0x04000000U
#define BIT27 0x08000000U
#define BIT28 0x10000000U
#define BIT29 0x20000000U
#define BIT30 0x40000000U
#define BIT31 0x80000000U

#define SIZE_1KB 0x00000400U
#define SIZE_4KB 0x00001000U
#define SIZE_64KB 0x00010000U
#define SIZE_1MB 0x00100000U
#define SIZE_16MB 0x01000000U
#define SIZE_4GB 0x100000000ULL

#define OFFSET_OF(Type, Field) __builtin_offsetof(Type, Field)
#define ARRAY_SIZE(Array) (sizeof(Array) / sizeof((Array)[0]))
#define ALIGN_VALUE(Value, Alignment) ((Value) + (((Alignment) - (Value)) & ((Alignment) - 1)))
#define BASE_CR(Record, Type, Field) ((Type *)((CHAR8 *)(Record) - OFFSET_OF(Type, Field)))
#define SIGNATURE_16(A, B) ((A) | ((B) << 8))
#define SIGNATURE_32(A, B, C, D) (SIGNATURE_16(A, B) | (SIGNATURE_16(C, D) << 16))
#define SIGNATURE_64(A, B, C, D, E, F, G, H) \
  (SIGNATURE_32(A, B, C, D) | ((UINT64)(SIGNATURE_32(E, F, G, H)) << 32))

// Variable argument lists of EFIAPI functions follow the Microsoft ABI.
typedef __builtin_ms_va_list VA_LIST;
#define VA_START(Marker, Parameter) __builtin_ms_va_start(Marker, Parameter)
#define VA_ARG(Marker, TYPE) __builtin_va_arg(Marker, TYPE)
#define VA_END(Marker) __builtin_ms_va_end(Marker)
#define VA_COPY(Dest, Start) __builtin_ms_va_copy(Dest, Start)

// Debug assertions stop the simulation; they never compile to nothing in
// the host build so that a broken invariant is seen at once.
extern "C" void EFIAPI FwAssertFailed(const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description);
#define ASSERT(Expression)                                 \
  do {                                                     \
    if (!(Expression)) {                                   \
      FwAssertFailed(__FILE__, __LINE__, #Expression);     \
    }                                                      \
  } while (false)
