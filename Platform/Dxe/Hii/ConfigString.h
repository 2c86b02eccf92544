// Configuration strings: the routing header (GUID, NAME, PATH), the
// OFFSET/WIDTH/VALUE elements, and the conversions between a string and a
// binary block that the configuration routing offers.
//
// Every parser here works on a bounded view of the caller's string and
// reports where it stopped as an index into it, which the protocol layer
// turns into the caller's Progress pointer.
#pragma once

#include <Uefi/UefiBaseType.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Dxe::HiiConfig {

// The decoded routing header of one configuration.
struct ConfigHeader {
  EFI_GUID Guid{};
  std::u16string Name;
  std::vector<uint8_t> Path;  // device path bytes, end node included
};

// One OFFSET/WIDTH[/VALUE] element of a configuration body.
struct BlockElement {
  uint64_t Offset = 0;
  uint64_t Width = 0;
  bool HasValue = false;
  std::vector<uint8_t> Value;  // low bytes first; bytes past its size are zero
  size_t Position = 0;         // index of "OFFSET=" in the string
  size_t End = 0;              // index just past the element
};

// The longest string the parsers read: a caller's string with no
// terminator within this many characters is refused.
constexpr size_t MaxConfigStringLength = 16 * 1024 * 1024;

// Length of a NUL-terminated string, or npos when unterminated within
// MaxConfigStringLength.
size_t BoundedLength(const CHAR16 *String);

// Hex encodings of the header parts: bytes in memory order, two lower-case
// digits each; the name four digits per character.
std::u16string EncodeHex(const void *Bytes, size_t Size);
std::u16string EncodeName(std::u16string_view Name);
std::u16string EncodeHeader(const EFI_GUID &Guid, std::u16string_view Name, const void *Path, size_t PathSize);
// "&OFFSET=<o>&WIDTH=<w>&VALUE=<v>" for Width bytes at Offset of Block.
std::u16string EncodeElement(uint64_t Offset, const uint8_t *Bytes, uint64_t Width);

// True when S starts with Prefix (ASCII, compared case-insensitively).
bool StartsWith(std::u16string_view S, size_t At, std::u16string_view Prefix);

// Parses the header that starts at S[0] ("GUID=...&NAME=...&PATH=...").
// On success *End is the index of the '&' after PATH (or of the end).
// On failure *ErrorAt is the index of the first character in error.
bool ParseHeader(std::u16string_view S, ConfigHeader *Out, size_t *End, size_t *ErrorAt);

// Parses the body elements from index At (at a '&' or, for a body without
// header, at "OFFSET="), up to the end of S or the '&' that starts the
// next header ("&GUID=").  ValuesRequired: every element must carry VALUE
// (a response); otherwise none may (a request).  *End is where parsing
// stopped; on failure *ErrorAt is the element in error.
bool ParseBody(std::u16string_view S, size_t At, bool ValuesRequired, std::vector<BlockElement> *Out, size_t *End,
               size_t *ErrorAt);

// Index of the next "&GUID=" at or after From, or S.size().
size_t NextHeader(std::u16string_view S, size_t From);

// Splits a string of several configurations joined by '&' into the
// [start, end) ranges of each (every one starting with "GUID=").
std::vector<std::pair<size_t, size_t>> SplitConfigs(std::u16string_view S);

// The ALTCFG id of a configuration (the element right after its header),
// or -1 when it has none.
int AltCfgId(std::u16string_view Config);

// BlockToConfig: Request is a header with OFFSET/WIDTH elements; Config
// gets the header and each element with its VALUE from Block.
// EFI_INVALID_PARAMETER for a malformed request, EFI_DEVICE_ERROR when an
// element lies outside the block; *ErrorAt then names it.
EFI_STATUS BlockToConfig(std::u16string_view Request, const uint8_t *Block, size_t BlockSize, std::u16string *Config,
                         size_t *ErrorAt);

// ConfigToBlock: writes each element of Resp (header optional) into Block.
// The whole string is checked before any byte is written, so a malformed
// or out-of-bounds element leaves the block untouched: a caller's buffer
// is never written past *BlockSize.  EFI_INVALID_PARAMETER for a malformed
// string (*ErrorAt the element) or, with Block given, for an element that
// does not fit (*BlockSize then holds the size needed); with Block NULL the
// size needed is returned with EFI_BUFFER_TOO_SMALL.  *Stop is where
// parsing stopped (the end, or the next header).
EFI_STATUS ConfigToBlock(std::u16string_view Resp, uint8_t *Block, size_t *BlockSize, size_t *ErrorAt,
                         size_t *Stop);

}  // namespace Dxe::HiiConfig
