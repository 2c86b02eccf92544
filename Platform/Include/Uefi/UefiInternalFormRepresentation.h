// HII package formats: the package-list and package headers, the string
// package with its string blocks, and the Internal Forms Representation
// (IFR) opcodes that a forms package is made of.
//
// Every record is byte-packed as it lies in a package; IFR opcodes are not
// aligned in a form set, so fields are read through CopyMem or a
// ReadUnaligned helper, never through a pointer to the field.
#pragma once
#include <Uefi/UefiBaseType.h>

typedef VOID *EFI_HII_HANDLE;
typedef CHAR16 *EFI_STRING;
typedef UINT16 EFI_IMAGE_ID;
typedef UINT16 EFI_QUESTION_ID;
typedef UINT16 EFI_STRING_ID;
typedef UINT16 EFI_FORM_ID;
typedef UINT16 EFI_VARSTORE_ID;
typedef UINT16 EFI_ANIMATION_ID;
typedef UINT16 EFI_DEFAULT_ID;
typedef UINT32 EFI_HII_FONT_STYLE;

#pragma pack(push, 1)

// ---------------------------------------------------------------------------
// Package list and package headers
// ---------------------------------------------------------------------------

typedef struct {
  EFI_GUID PackageListGuid;
  UINT32 PackageLength;  // header included
} EFI_HII_PACKAGE_LIST_HEADER;
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20);

// Length (24 bits, header included) and Type (8 bits) of one package.
typedef struct {
  UINT32 Length : 24;
  UINT32 Type : 8;
} EFI_HII_PACKAGE_HEADER;
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4);

#define EFI_HII_PACKAGE_TYPE_ALL 0x00
#define EFI_HII_PACKAGE_TYPE_GUID 0x01
#define EFI_HII_PACKAGE_FORMS 0x02
#define EFI_HII_PACKAGE_STRINGS 0x04
#define EFI_HII_PACKAGE_FONTS 0x05
#define EFI_HII_PACKAGE_IMAGES 0x06
#define EFI_HII_PACKAGE_SIMPLE_FONTS 0x07
#define EFI_HII_PACKAGE_DEVICE_PATH 0x08
#define EFI_HII_PACKAGE_KEYBOARD_LAYOUT 0x09
#define EFI_HII_PACKAGE_ANIMATIONS 0x0A
#define EFI_HII_PACKAGE_END 0xDF
#define EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN 0xE0
#define EFI_HII_PACKAGE_TYPE_SYSTEM_END 0xFF

// Largest package the 24-bit length can describe.
#define EFI_HII_PACKAGE_MAX_LENGTH 0x00FFFFFFU

typedef struct {
  EFI_HII_PACKAGE_HEADER Header;
  EFI_GUID Guid;
  // UINT8 Data[] follows
} EFI_HII_GUID_PACKAGE_HDR;
static_assert(sizeof(EFI_HII_GUID_PACKAGE_HDR) == 20);

typedef struct {
  EFI_HII_PACKAGE_HEADER Header;
  // IFR opcodes follow
} EFI_HII_FORM_PACKAGE_HDR;
static_assert(sizeof(EFI_HII_FORM_PACKAGE_HDR) == 4);

// ---------------------------------------------------------------------------
// String package
// ---------------------------------------------------------------------------

// Header of a string package. Language is a NUL-terminated ASCII RFC 4646
// tag, so the header runs past this struct: HdrSize gives its real length
// (0x34 for a five-letter tag such as "en-US").
typedef struct {
  EFI_HII_PACKAGE_HEADER Header;
  UINT32 HdrSize;
  UINT32 StringInfoOffset;  // from the package start to the first string block
  CHAR16 LanguageWindow[16];
  EFI_STRING_ID LanguageName;
  CHAR8 Language[1];
} EFI_HII_STRING_PACKAGE_HDR;
static_assert(sizeof(EFI_HII_STRING_PACKAGE_HDR) == 47);
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize) == 4);
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset) == 8);
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageWindow) == 12);
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName) == 44);
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) == 46);

// String block types. Each block starts with its one-byte type; string ids
// are given implicitly, starting at 1 and advancing by one per string and by
// the count of a SKIP block.
#define EFI_HII_SIBT_END 0x00
#define EFI_HII_SIBT_STRING_SCSU 0x10
#define EFI_HII_SIBT_STRING_SCSU_FONT 0x11
#define EFI_HII_SIBT_STRINGS_SCSU 0x12
#define EFI_HII_SIBT_STRINGS_SCSU_FONT 0x13
#define EFI_HII_SIBT_STRING_UCS2 0x14
#define EFI_HII_SIBT_STRING_UCS2_FONT 0x15
#define EFI_HII_SIBT_STRINGS_UCS2 0x16
#define EFI_HII_SIBT_STRINGS_UCS2_FONT 0x17
#define EFI_HII_SIBT_DUPLICATE 0x20
#define EFI_HII_SIBT_SKIP2 0x21
#define EFI_HII_SIBT_SKIP1 0x22
#define EFI_HII_SIBT_EXT1 0x30
#define EFI_HII_SIBT_EXT2 0x31
#define EFI_HII_SIBT_EXT4 0x32
#define EFI_HII_SIBT_FONT 0x40

typedef struct {
  UINT8 BlockType;
} EFI_HII_STRING_BLOCK;
static_assert(sizeof(EFI_HII_STRING_BLOCK) == 1);

typedef struct {
  EFI_HII_STRING_BLOCK Header;
} EFI_HII_SIBT_END_BLOCK;
static_assert(sizeof(EFI_HII_SIBT_END_BLOCK) == 1);

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 SkipCount;
} EFI_HII_SIBT_SKIP1_BLOCK;
static_assert(sizeof(EFI_HII_SIBT_SKIP1_BLOCK) == 2);

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT16 SkipCount;
} EFI_HII_SIBT_SKIP2_BLOCK;
static_assert(sizeof(EFI_HII_SIBT_SKIP2_BLOCK) == 3);

// One NUL-terminated UCS-2 string follows the type byte.
typedef struct {
  EFI_HII_STRING_BLOCK Header;
  CHAR16 StringText[1];
} EFI_HII_SIBT_STRING_UCS2_BLOCK;
static_assert(sizeof(EFI_HII_SIBT_STRING_UCS2_BLOCK) == 3);

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  CHAR16 StringText[1];
} EFI_HII_SIBT_STRING_UCS2_FONT_BLOCK;
static_assert(sizeof(EFI_HII_SIBT_STRING_UCS2_FONT_BLOCK) == 4);

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT16 StringCount;
  CHAR16 StringText[1];
} EFI_HII_SIBT_STRINGS_UCS2_BLOCK;
static_assert(sizeof(EFI_HII_SIBT_STRINGS_UCS2_BLOCK) == 5);

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  UINT16 StringCount;
  CHAR16 StringText[1];
} EFI_HII_SIBT_STRINGS_UCS2_FONT_BLOCK;
static_assert(sizeof(EFI_HII_SIBT_STRINGS_UCS2_FONT_BLOCK) == 6);

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 StringText[1];
} EFI_HII_SIBT_STRING_SCSU_BLOCK;
static_assert(sizeof(EFI_HII_SIBT_STRING_SCSU_BLOCK) == 2);

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  UINT8 StringText[1];
} EFI_HII_SIBT_STRING_SCSU_FONT_BLOCK;
static_assert(sizeof(EFI_HII_SIBT_STRING_SCSU_FONT_BLOCK) == 3);

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT16 StringCount;
  UINT8 StringText[1];
} EFI_HII_SIBT_STRINGS_SCSU_BLOCK;
static_assert(sizeof(EFI_HII_SIBT_STRINGS_SCSU_BLOCK) == 4);

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  UINT16 StringCount;
  UINT8 StringText[1];
} EFI_HII_SIBT_STRINGS_SCSU_FONT_BLOCK;
static_assert(sizeof(EFI_HII_SIBT_STRINGS_SCSU_FONT_BLOCK) == 5);

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  EFI_STRING_ID StringId;
} EFI_HII_SIBT_DUPLICATE_BLOCK;
static_assert(sizeof(EFI_HII_SIBT_DUPLICATE_BLOCK) == 3);

// Extended blocks carry their own length (type byte included) so that a
// reader can step over kinds it does not know.
typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT8 Length;
} EFI_HII_SIBT_EXT1_BLOCK;
static_assert(sizeof(EFI_HII_SIBT_EXT1_BLOCK) == 3);

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT16 Length;
} EFI_HII_SIBT_EXT2_BLOCK;
static_assert(sizeof(EFI_HII_SIBT_EXT2_BLOCK) == 4);

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT32 Length;
} EFI_HII_SIBT_EXT4_BLOCK;
static_assert(sizeof(EFI_HII_SIBT_EXT4_BLOCK) == 6);

// ---------------------------------------------------------------------------
// IFR: opcode header, statement and question headers, values
// ---------------------------------------------------------------------------

typedef struct {
  UINT8 OpCode;
  UINT8 Length : 7;  // whole opcode, header included
  UINT8 Scope : 1;   // 1: opens a scope closed by EFI_IFR_END_OP
} EFI_IFR_OP_HEADER;
static_assert(sizeof(EFI_IFR_OP_HEADER) == 2);

// The longest opcode the 7-bit length can describe.
#define EFI_IFR_MAX_OPCODE_LENGTH 0x7F

typedef struct {
  EFI_STRING_ID Prompt;
  EFI_STRING_ID Help;
} EFI_IFR_STATEMENT_HEADER;
static_assert(sizeof(EFI_IFR_STATEMENT_HEADER) == 4);

typedef struct {
  EFI_IFR_STATEMENT_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  EFI_VARSTORE_ID VarStoreId;
  union {
    EFI_STRING_ID VarName;  // name/value stores
    UINT16 VarOffset;       // buffer stores: byte offset in the buffer
  } VarStoreInfo;
  UINT8 Flags;
} EFI_IFR_QUESTION_HEADER;
static_assert(sizeof(EFI_IFR_QUESTION_HEADER) == 11);
static_assert(__builtin_offsetof(EFI_IFR_QUESTION_HEADER, QuestionId) == 4);
static_assert(__builtin_offsetof(EFI_IFR_QUESTION_HEADER, VarStoreId) == 6);
static_assert(__builtin_offsetof(EFI_IFR_QUESTION_HEADER, VarStoreInfo) == 8);
static_assert(__builtin_offsetof(EFI_IFR_QUESTION_HEADER, Flags) == 10);

// Question flags (EFI_IFR_QUESTION_HEADER.Flags).
#define EFI_IFR_FLAG_READ_ONLY 0x01
#define EFI_IFR_FLAG_CALLBACK 0x04
#define EFI_IFR_FLAG_RESET_REQUIRED 0x10
#define EFI_IFR_FLAG_REST_STYLE 0x20
#define EFI_IFR_FLAG_RECONNECT_REQUIRED 0x40
#define EFI_IFR_FLAG_OPTIONS_ONLY 0x80

typedef struct {
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
} EFI_HII_TIME;
static_assert(sizeof(EFI_HII_TIME) == 3);

typedef struct {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
} EFI_HII_DATE;
static_assert(sizeof(EFI_HII_DATE) == 4);

typedef struct {
  EFI_QUESTION_ID QuestionId;
  EFI_FORM_ID FormId;
  EFI_GUID FormSetGuid;
  EFI_STRING_ID DevicePath;
} EFI_HII_REF;
static_assert(sizeof(EFI_HII_REF) == 22);

typedef union {
  UINT8 u8;
  UINT16 u16;
  UINT32 u32;
  UINT64 u64;
  BOOLEAN b;
  EFI_HII_TIME time;
  EFI_HII_DATE date;
  EFI_STRING_ID string;
  EFI_HII_REF ref;
} EFI_IFR_TYPE_VALUE;
static_assert(sizeof(EFI_IFR_TYPE_VALUE) == 22);

// Value types (ONE_OF_OPTION.Type, DEFAULT.Type).
#define EFI_IFR_TYPE_NUM_SIZE_8 0x00
#define EFI_IFR_TYPE_NUM_SIZE_16 0x01
#define EFI_IFR_TYPE_NUM_SIZE_32 0x02
#define EFI_IFR_TYPE_NUM_SIZE_64 0x03
#define EFI_IFR_TYPE_BOOLEAN 0x04
#define EFI_IFR_TYPE_TIME 0x05
#define EFI_IFR_TYPE_DATE 0x06
#define EFI_IFR_TYPE_STRING 0x07
#define EFI_IFR_TYPE_OTHER 0x08
#define EFI_IFR_TYPE_UNDEFINED 0x09
#define EFI_IFR_TYPE_ACTION 0x0A
#define EFI_IFR_TYPE_BUFFER 0x0B
#define EFI_IFR_TYPE_REF 0x0C

// ---------------------------------------------------------------------------
// IFR opcode numbers
// ---------------------------------------------------------------------------

#define EFI_IFR_FORM_OP 0x01
#define EFI_IFR_SUBTITLE_OP 0x02
#define EFI_IFR_TEXT_OP 0x03
#define EFI_IFR_IMAGE_OP 0x04
#define EFI_IFR_ONE_OF_OP 0x05
#define EFI_IFR_CHECKBOX_OP 0x06
#define EFI_IFR_NUMERIC_OP 0x07
#define EFI_IFR_PASSWORD_OP 0x08
#define EFI_IFR_ONE_OF_OPTION_OP 0x09
#define EFI_IFR_SUPPRESS_IF_OP 0x0A
#define EFI_IFR_LOCKED_OP 0x0B
#define EFI_IFR_ACTION_OP 0x0C
#define EFI_IFR_RESET_BUTTON_OP 0x0D
#define EFI_IFR_FORM_SET_OP 0x0E
#define EFI_IFR_REF_OP 0x0F
#define EFI_IFR_NO_SUBMIT_IF_OP 0x10
#define EFI_IFR_INCONSISTENT_IF_OP 0x11
#define EFI_IFR_EQ_ID_VAL_OP 0x12
#define EFI_IFR_EQ_ID_ID_OP 0x13
#define EFI_IFR_EQ_ID_VAL_LIST_OP 0x14
#define EFI_IFR_AND_OP 0x15
#define EFI_IFR_OR_OP 0x16
#define EFI_IFR_NOT_OP 0x17
#define EFI_IFR_RULE_OP 0x18
#define EFI_IFR_GRAY_OUT_IF_OP 0x19
#define EFI_IFR_DATE_OP 0x1A
#define EFI_IFR_TIME_OP 0x1B
#define EFI_IFR_STRING_OP 0x1C
#define EFI_IFR_REFRESH_OP 0x1D
#define EFI_IFR_DISABLE_IF_OP 0x1E
#define EFI_IFR_ANIMATION_OP 0x1F
#define EFI_IFR_TO_LOWER_OP 0x20
#define EFI_IFR_TO_UPPER_OP 0x21
#define EFI_IFR_MAP_OP 0x22
#define EFI_IFR_ORDERED_LIST_OP 0x23
#define EFI_IFR_VARSTORE_OP 0x24
#define EFI_IFR_VARSTORE_NAME_VALUE_OP 0x25
#define EFI_IFR_VARSTORE_EFI_OP 0x26
#define EFI_IFR_VARSTORE_DEVICE_OP 0x27
#define EFI_IFR_VERSION_OP 0x28
#define EFI_IFR_END_OP 0x29
#define EFI_IFR_MATCH_OP 0x2A
#define EFI_IFR_GET_OP 0x2B
#define EFI_IFR_SET_OP 0x2C
#define EFI_IFR_READ_OP 0x2D
#define EFI_IFR_WRITE_OP 0x2E
#define EFI_IFR_EQUAL_OP 0x2F
#define EFI_IFR_NOT_EQUAL_OP 0x30
#define EFI_IFR_GREATER_THAN_OP 0x31
#define EFI_IFR_GREATER_EQUAL_OP 0x32
#define EFI_IFR_LESS_THAN_OP 0x33
#define EFI_IFR_LESS_EQUAL_OP 0x34
#define EFI_IFR_BITWISE_AND_OP 0x35
#define EFI_IFR_BITWISE_OR_OP 0x36
#define EFI_IFR_BITWISE_NOT_OP 0x37
#define EFI_IFR_SHIFT_LEFT_OP 0x38
#define EFI_IFR_SHIFT_RIGHT_OP 0x39
#define EFI_IFR_ADD_OP 0x3A
#define EFI_IFR_SUBTRACT_OP 0x3B
#define EFI_IFR_MULTIPLY_OP 0x3C
#define EFI_IFR_DIVIDE_OP 0x3D
#define EFI_IFR_MODULO_OP 0x3E
#define EFI_IFR_RULE_REF_OP 0x3F
#define EFI_IFR_QUESTION_REF1_OP 0x40
#define EFI_IFR_QUESTION_REF2_OP 0x41
#define EFI_IFR_UINT8_OP 0x42
#define EFI_IFR_UINT16_OP 0x43
#define EFI_IFR_UINT32_OP 0x44
#define EFI_IFR_UINT64_OP 0x45
#define EFI_IFR_TRUE_OP 0x46
#define EFI_IFR_FALSE_OP 0x47
#define EFI_IFR_TO_UINT_OP 0x48
#define EFI_IFR_TO_STRING_OP 0x49
#define EFI_IFR_TO_BOOLEAN_OP 0x4A
#define EFI_IFR_MID_OP 0x4B
#define EFI_IFR_FIND_OP 0x4C
#define EFI_IFR_TOKEN_OP 0x4D
#define EFI_IFR_STRING_REF1_OP 0x4E
#define EFI_IFR_STRING_REF2_OP 0x4F
#define EFI_IFR_CONDITIONAL_OP 0x50
#define EFI_IFR_QUESTION_REF3_OP 0x51
#define EFI_IFR_ZERO_OP 0x52
#define EFI_IFR_ONE_OP 0x53
#define EFI_IFR_ONES_OP 0x54
#define EFI_IFR_UNDEFINED_OP 0x55
#define EFI_IFR_LENGTH_OP 0x56
#define EFI_IFR_DUP_OP 0x57
#define EFI_IFR_THIS_OP 0x58
#define EFI_IFR_SPAN_OP 0x59
#define EFI_IFR_VALUE_OP 0x5A
#define EFI_IFR_DEFAULT_OP 0x5B
#define EFI_IFR_DEFAULTSTORE_OP 0x5C
#define EFI_IFR_FORM_MAP_OP 0x5D
#define EFI_IFR_CATENATE_OP 0x5E
#define EFI_IFR_GUID_OP 0x5F
#define EFI_IFR_SECURITY_OP 0x60
#define EFI_IFR_MODAL_TAG_OP 0x61
#define EFI_IFR_REFRESH_ID_OP 0x62
#define EFI_IFR_WARNING_IF_OP 0x63
#define EFI_IFR_MATCH2_OP 0x64

// ---------------------------------------------------------------------------
// IFR opcodes: form set, stores, forms
// ---------------------------------------------------------------------------

// FORM_SET; the low two bits of Flags give the number of class GUIDs that
// follow the fixed part (at most 3).
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_STRING_ID FormSetTitle;
  EFI_STRING_ID Help;
  UINT8 Flags;
  // EFI_GUID ClassGuid[Flags & 3] follows
} EFI_IFR_FORM_SET;
static_assert(sizeof(EFI_IFR_FORM_SET) == 23);
#define EFI_IFR_FORM_SET_CLASS_GUID_COUNT_MASK 0x03

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID DefaultName;
  EFI_DEFAULT_ID DefaultId;
} EFI_IFR_DEFAULTSTORE;
static_assert(sizeof(EFI_IFR_DEFAULTSTORE) == 6);

#define EFI_HII_DEFAULT_CLASS_STANDARD 0x0000
#define EFI_HII_DEFAULT_CLASS_MANUFACTURING 0x0001
#define EFI_HII_DEFAULT_CLASS_SAFE 0x0002

// Buffer store; Name is a NUL-terminated ASCII string.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_VARSTORE_ID VarStoreId;
  UINT16 Size;
  UINT8 Name[1];
} EFI_IFR_VARSTORE;
static_assert(sizeof(EFI_IFR_VARSTORE) == 23);
static_assert(__builtin_offsetof(EFI_IFR_VARSTORE, VarStoreId) == 18);
static_assert(__builtin_offsetof(EFI_IFR_VARSTORE, Size) == 20);
static_assert(__builtin_offsetof(EFI_IFR_VARSTORE, Name) == 22);

// Buffer store kept in a UEFI variable of the given attributes.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_VARSTORE_ID VarStoreId;
  EFI_GUID Guid;
  UINT32 Attributes;
  UINT16 Size;
  UINT8 Name[1];
} EFI_IFR_VARSTORE_EFI;
static_assert(sizeof(EFI_IFR_VARSTORE_EFI) == 27);

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_VARSTORE_ID VarStoreId;
  EFI_GUID Guid;
} EFI_IFR_VARSTORE_NAME_VALUE;
static_assert(sizeof(EFI_IFR_VARSTORE_NAME_VALUE) == 20);

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_FORM_ID FormId;
  EFI_STRING_ID FormTitle;
} EFI_IFR_FORM;
static_assert(sizeof(EFI_IFR_FORM) == 6);

// GUIDed opcode: vendor extensions, identified by Guid; data follows.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
} EFI_IFR_GUID;
static_assert(sizeof(EFI_IFR_GUID) == 18);

// ---------------------------------------------------------------------------
// IFR opcodes: statements and questions
// ---------------------------------------------------------------------------

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  UINT8 Flags;
} EFI_IFR_SUBTITLE;
static_assert(sizeof(EFI_IFR_SUBTITLE) == 7);
#define EFI_IFR_FLAGS_HORIZONTAL 0x01

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  EFI_STRING_ID TextTwo;
} EFI_IFR_TEXT;
static_assert(sizeof(EFI_IFR_TEXT) == 8);

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
} EFI_IFR_REF;
static_assert(sizeof(EFI_IFR_REF) == 15);

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
} EFI_IFR_REF2;
static_assert(sizeof(EFI_IFR_REF2) == 17);

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
  EFI_GUID FormSetId;
} EFI_IFR_REF3;
static_assert(sizeof(EFI_IFR_REF3) == 33);

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
  EFI_GUID FormSetId;
  EFI_STRING_ID DevicePath;
} EFI_IFR_REF4;
static_assert(sizeof(EFI_IFR_REF4) == 35);

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
} EFI_IFR_REF5;
static_assert(sizeof(EFI_IFR_REF5) == 13);

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
} EFI_IFR_CHECKBOX;
static_assert(sizeof(EFI_IFR_CHECKBOX) == 14);

// Checkbox flags: the box is checked in the standard / manufacturing
// defaults.
#define EFI_IFR_CHECKBOX_DEFAULT 0x01
#define EFI_IFR_CHECKBOX_DEFAULT_MFG 0x02

// Bounds of a ONE_OF or NUMERIC; the opcode carries only the member that
// matches its size flags, so its length is 14 + 3 * width.
typedef union {
  struct {
    UINT8 MinValue;
    UINT8 MaxValue;
    UINT8 Step;
  } u8;
  struct {
    UINT16 MinValue;
    UINT16 MaxValue;
    UINT16 Step;
  } u16;
  struct {
    UINT32 MinValue;
    UINT32 MaxValue;
    UINT32 Step;
  } u32;
  struct {
    UINT64 MinValue;
    UINT64 MaxValue;
    UINT64 Step;
  } u64;
} MINMAXSTEP_DATA;
static_assert(sizeof(MINMAXSTEP_DATA) == 24);

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
  MINMAXSTEP_DATA data;
} EFI_IFR_NUMERIC;
static_assert(sizeof(EFI_IFR_NUMERIC) == 38);
static_assert(__builtin_offsetof(EFI_IFR_NUMERIC, Flags) == 13);
static_assert(__builtin_offsetof(EFI_IFR_NUMERIC, data) == 14);

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
  MINMAXSTEP_DATA data;
} EFI_IFR_ONE_OF;
static_assert(sizeof(EFI_IFR_ONE_OF) == 38);

// Length of a ONE_OF or NUMERIC opcode whose storage is Width bytes wide.
constexpr UINT8 EfiIfrMinMaxStepOpLength(UINT8 Width)
{
  return (UINT8)(__builtin_offsetof(EFI_IFR_NUMERIC, data) + 3 * Width);
}
static_assert(EfiIfrMinMaxStepOpLength(1) == 17);
static_assert(EfiIfrMinMaxStepOpLength(8) == 38);

// ONE_OF / NUMERIC size flags and NUMERIC display flags.
#define EFI_IFR_NUMERIC_SIZE 0x03
#define EFI_IFR_NUMERIC_SIZE_1 0x00
#define EFI_IFR_NUMERIC_SIZE_2 0x01
#define EFI_IFR_NUMERIC_SIZE_4 0x02
#define EFI_IFR_NUMERIC_SIZE_8 0x03
#define EFI_IFR_DISPLAY 0x30
#define EFI_IFR_DISPLAY_INT_DEC 0x00
#define EFI_IFR_DISPLAY_UINT_DEC 0x10
#define EFI_IFR_DISPLAY_UINT_HEX 0x20

// ONE_OF_OPTION carries only as many value bytes as its Type needs: its
// length is 6 + the value's width.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID Option;
  UINT8 Flags;
  UINT8 Type;
  EFI_IFR_TYPE_VALUE Value;
} EFI_IFR_ONE_OF_OPTION;
static_assert(sizeof(EFI_IFR_ONE_OF_OPTION) == 28);
static_assert(__builtin_offsetof(EFI_IFR_ONE_OF_OPTION, Value) == 6);

// Option flags: the option is the standard / manufacturing default.
#define EFI_IFR_OPTION_DEFAULT 0x10
#define EFI_IFR_OPTION_DEFAULT_MFG 0x20

// DEFAULT inside a question: the question's value in one default store.
// Like ONE_OF_OPTION it carries only the value bytes its Type needs.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_DEFAULT_ID DefaultId;
  UINT8 Type;
  EFI_IFR_TYPE_VALUE Value;
} EFI_IFR_DEFAULT;
static_assert(sizeof(EFI_IFR_DEFAULT) == 27);
static_assert(__builtin_offsetof(EFI_IFR_DEFAULT, Value) == 5);

// DEFAULT whose value is the expression in its scope.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_DEFAULT_ID DefaultId;
  UINT8 Type;
} EFI_IFR_DEFAULT_2;
static_assert(sizeof(EFI_IFR_DEFAULT_2) == 5);

// ---------------------------------------------------------------------------
// IFR opcodes: conditions and expressions
// ---------------------------------------------------------------------------

// SUPPRESS_IF, GRAY_OUT_IF, DISABLE_IF, END and the operators without
// operands in the opcode (AND, OR, NOT, TRUE, FALSE, the comparisons) are a
// bare header.
typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_SUPPRESS_IF;
typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_GRAY_OUT_IF;
typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_DISABLE_IF;
typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_END;
typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_AND;
typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_OR;
typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_NOT;
typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_TRUE;
typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_FALSE;
typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_EQUAL;
typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_NOT_EQUAL;
typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_LESS_THAN;
typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_LESS_EQUAL;
typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_GREATER_THAN;
typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_GREATER_EQUAL;
static_assert(sizeof(EFI_IFR_SUPPRESS_IF) == 2 && sizeof(EFI_IFR_END) == 2);

// The question's value equals Value.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  UINT16 Value;
} EFI_IFR_EQ_ID_VAL;
static_assert(sizeof(EFI_IFR_EQ_ID_VAL) == 6);

// Two questions hold the same value.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId1;
  EFI_QUESTION_ID QuestionId2;
} EFI_IFR_EQ_ID_ID;
static_assert(sizeof(EFI_IFR_EQ_ID_ID) == 6);

// The question's value is one of ListLength values; length 6 + 2 * ListLength.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  UINT16 ListLength;
  UINT16 ValueList[1];
} EFI_IFR_EQ_ID_VAL_LIST;
static_assert(sizeof(EFI_IFR_EQ_ID_VAL_LIST) == 8);

// Pushes the value of a question.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId;
} EFI_IFR_QUESTION_REF1;
static_assert(sizeof(EFI_IFR_QUESTION_REF1) == 4);

typedef struct {
  EFI_IFR_OP_HEADER Header;
  UINT8 Value;
} EFI_IFR_UINT8;
static_assert(sizeof(EFI_IFR_UINT8) == 3);

typedef struct {
  EFI_IFR_OP_HEADER Header;
  UINT16 Value;
} EFI_IFR_UINT16;
static_assert(sizeof(EFI_IFR_UINT16) == 4);

typedef struct {
  EFI_IFR_OP_HEADER Header;
  UINT32 Value;
} EFI_IFR_UINT32;
static_assert(sizeof(EFI_IFR_UINT32) == 6);

typedef struct {
  EFI_IFR_OP_HEADER Header;
  UINT64 Value;
} EFI_IFR_UINT64;
static_assert(sizeof(EFI_IFR_UINT64) == 10);

#pragma pack(pop)

// ---------------------------------------------------------------------------
// GUIDs
// ---------------------------------------------------------------------------

// Class GUID of form sets that belong to platform setup.
#define EFI_HII_PLATFORM_SETUP_FORMSET_GUID \
  { 0x93039971, 0x8545, 0x4B04, { 0xB4, 0x5E, 0x32, 0xEB, 0x83, 0x26, 0x04, 0x0E } }
inline EFI_GUID gEfiHiiPlatformSetupFormsetGuid = EFI_HII_PLATFORM_SETUP_FORMSET_GUID;

// GUIDed-opcode extensions of the form browser: labels, banners, time-out,
// and the form set's class and subclass.
#define EFI_IFR_FORM_EXTENSION_GUID \
  { 0x0F0B1735, 0x87A0, 0x4193, { 0xB2, 0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE } }
inline EFI_GUID gEfiIfrFormExtensionGuid = EFI_IFR_FORM_EXTENSION_GUID;

#define EFI_IFR_EXTEND_OP_LABEL 0x00
#define EFI_IFR_EXTEND_OP_BANNER 0x01
#define EFI_IFR_EXTEND_OP_TIMEOUT 0x02
#define EFI_IFR_EXTEND_OP_CLASS 0x03
#define EFI_IFR_EXTEND_OP_SUBCLASS 0x04

#pragma pack(push, 1)
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;  // EFI_IFR_FORM_EXTENSION_GUID
  UINT8 ExtendOpCode;
  UINT16 Class;
} EFI_IFR_GUID_CLASS;
static_assert(sizeof(EFI_IFR_GUID_CLASS) == 21);

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;  // EFI_IFR_FORM_EXTENSION_GUID
  UINT8 ExtendOpCode;
  UINT16 SubClass;
} EFI_IFR_GUID_SUBCLASS;
static_assert(sizeof(EFI_IFR_GUID_SUBCLASS) == 21);

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;  // EFI_IFR_FORM_EXTENSION_GUID
  UINT8 ExtendOpCode;
  UINT16 Number;
} EFI_IFR_GUID_LABEL;
static_assert(sizeof(EFI_IFR_GUID_LABEL) == 21);
#pragma pack(pop)

// Form-set class values carried by EFI_IFR_GUID_CLASS.
#define EFI_NON_DEVICE_CLASS 0x00
#define EFI_DISK_DEVICE_CLASS 0x01
#define EFI_VIDEO_DEVICE_CLASS 0x02
#define EFI_NETWORK_DEVICE_CLASS 0x04
#define EFI_INPUT_DEVICE_CLASS 0x08
#define EFI_ON_BOARD_DEVICE_CLASS 0x10
#define EFI_OTHER_DEVICE_CLASS 0x20

#define EFI_SETUP_APPLICATION_SUBCLASS 0x00
#define EFI_GENERAL_APPLICATION_SUBCLASS 0x01
#define EFI_FRONT_PAGE_SUBCLASS 0x02
#define EFI_SINGLE_USE_SUBCLASS 0x03
