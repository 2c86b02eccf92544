// Configuration strings: header and element encoding and parsing, and the
// block conversions.
#include "ConfigString.h"

#include <algorithm>
#include <cstring>

namespace Dxe::HiiConfig {

namespace {

constexpr char16_t HexDigits[] = u"0123456789abcdef";

// Returns the digit's value 0 to 15 in either letter case, or -1 for any other character, which
// AllHex relies on to refuse bad input.
int HexValue(char16_t C)
{
  if (C >= u'0' && C <= u'9') {
    return C - u'0';
  }
  if (C >= u'a' && C <= u'f') {
    return C - u'a' + 10;
  }
  if (C >= u'A' && C <= u'F') {
    return C - u'A' + 10;
  }
  return -1;
}

char16_t Lower(char16_t C) { return (C >= u'A' && C <= u'Z') ? char16_t(C - u'A' + u'a') : C; }

// The hex digits from At up to the next '&' or the end.
size_t HexRunEnd(std::u16string_view S, size_t At)
{
  // Stops only at '&' or the end and does not look at the characters, so callers still have to
  // check the run with AllHex, ParseNumber or ParseBytes.
  size_t End = At;
  while (End < S.size() && S[End] != u'&') {
    End++;
  }
  return End;
}

bool AllHex(std::u16string_view S, size_t From, size_t To)
{
  for (size_t I = From; I < To; I++) {
    if (HexValue(S[I]) < 0) {
      return false;
    }
  }
  return true;
}

// A number of at most 16 hex digits (OFFSET, WIDTH, ALTCFG).
bool ParseNumber(std::u16string_view S, size_t From, size_t To, uint64_t *Value)
{
  // An empty run is refused, and 16 digits fill exactly 64 bits, so the shifts below never lose a
  // digit.
  if (To <= From || To - From > 16 || !AllHex(S, From, To)) {
    return false;
  }
  uint64_t V = 0;
  for (size_t I = From; I < To; I++) {
    V = (V << 4) | uint64_t(HexValue(S[I]));
  }
  *Value = V;
  return true;
}

// Hex digit pairs in memory order (GUID, PATH).
bool ParseBytes(std::u16string_view S, size_t From, size_t To, std::vector<uint8_t> *Out)
{
  // An empty run passes and gives no bytes; a caller that needs a fixed size must check it, as
  // ParseHeader does for the GUID.
  if ((To - From) % 2 != 0 || !AllHex(S, From, To)) {
    return false;
  }
  Out->clear();
  for (size_t I = From; I < To; I += 2) {
    Out->push_back(uint8_t(HexValue(S[I]) << 4 | HexValue(S[I + 1])));
  }
  return true;
}

std::u16string NumberText(uint64_t Value)
{
  std::u16string Text;
  // The test comes after the first digit so that zero yields "0" rather than an empty string; 0x1A
  // inserts 'a' first, then '1' in front of it.
  do {
    Text.insert(Text.begin(), HexDigits[Value & 0xF]);
    Value >>= 4;
  } while (Value != 0);
  return Text;
}

}  // namespace

size_t BoundedLength(const CHAR16 *String)
{
  if (String == nullptr) {
    return std::u16string_view::npos;
  }
  // The terminator itself must lie within the limit, so the longest accepted length is
  // MaxConfigStringLength - 1.
  for (size_t Length = 0; Length < MaxConfigStringLength; Length++) {
    if (String[Length] == 0) {
      return Length;
    }
  }
  return std::u16string_view::npos;
}

std::u16string EncodeHex(const void *Bytes, size_t Size)
{
  std::u16string Text;
  Text.reserve(Size * 2);
  const auto *P = static_cast<const uint8_t *>(Bytes);
  for (size_t I = 0; I < Size; I++) {
    Text.push_back(HexDigits[P[I] >> 4]);
    Text.push_back(HexDigits[P[I] & 0xF]);
  }
  return Text;
}

std::u16string EncodeName(std::u16string_view Name)
{
  std::u16string Text;
  for (char16_t C : Name) {
    // The highest four bits come first, so 'A' (0x0041) becomes "0041"; ParseHeader reads the
    // groups back in the same order.
    for (int Shift = 12; Shift >= 0; Shift -= 4) {
      Text.push_back(HexDigits[(C >> Shift) & 0xF]);
    }
  }
  return Text;
}

std::u16string EncodeHeader(const EFI_GUID &Guid, std::u16string_view Name, const void *Path, size_t PathSize)
{
  return u"GUID=" + EncodeHex(&Guid, sizeof(Guid)) + u"&NAME=" + EncodeName(Name) + u"&PATH=" +
         EncodeHex(Path, PathSize);
}

// Bytes points at the element's own first byte; Offset is only printed, never used as an index.
// Offset 0x10 with the two bytes 34 12 gives "&OFFSET=10&WIDTH=2&VALUE=1234".
std::u16string EncodeElement(uint64_t Offset, const uint8_t *Bytes, uint64_t Width)
{
  std::u16string Text = u"&OFFSET=" + NumberText(Offset) + u"&WIDTH=" + NumberText(Width) + u"&VALUE=";
  // The value is the bytes read as one little-endian number: last byte first.
  for (uint64_t I = Width; I > 0; I--) {
    Text.push_back(HexDigits[Bytes[I - 1] >> 4]);
    Text.push_back(HexDigits[Bytes[I - 1] & 0xF]);
  }
  return Text;
}

bool StartsWith(std::u16string_view S, size_t At, std::u16string_view Prefix)
{
  // At is compared first because S.size() - At would wrap around for an index past the end.
  if (At > S.size() || S.size() - At < Prefix.size()) {
    return false;
  }
  for (size_t I = 0; I < Prefix.size(); I++) {
    if (Lower(S[At + I]) != Lower(Prefix[I])) {
      return false;
    }
  }
  return true;
}

// Reads the three fields in fixed order, each starting where the last one's digits stopped. A
// missing label is reported at the place it was expected, a bad value at the start of its own
// label, past the '&'. Out may be null and, like *End, is written only once all three fields are
// good.
bool ParseHeader(std::u16string_view S, ConfigHeader *Out, size_t *End, size_t *ErrorAt)
{
  ConfigHeader Header;
  size_t At = 0;
  if (!StartsWith(S, At, u"GUID=")) {
    *ErrorAt = At;
    return false;
  }
  size_t Stop = HexRunEnd(S, At + 5);
  std::vector<uint8_t> Bytes;
  if (!ParseBytes(S, At + 5, Stop, &Bytes) || Bytes.size() != sizeof(EFI_GUID)) {
    *ErrorAt = At;
    return false;
  }
  std::memcpy(&Header.Guid, Bytes.data(), sizeof(EFI_GUID));

  At = Stop;
  if (!StartsWith(S, At, u"&NAME=")) {
    *ErrorAt = At;
    return false;
  }
  Stop = HexRunEnd(S, At + 6);
  // Each character takes four digits, so the run must be a multiple of four; an empty name is
  // accepted.
  if ((Stop - At - 6) % 4 != 0 || !AllHex(S, At + 6, Stop)) {
    *ErrorAt = At + 1;
    return false;
  }
  for (size_t I = At + 6; I < Stop; I += 4) {
    uint64_t C = 0;
    // The result can be ignored: the check above has already shown that these are four hex digits.
    ParseNumber(S, I, I + 4, &C);
    Header.Name.push_back(char16_t(C));
  }

  At = Stop;
  if (!StartsWith(S, At, u"&PATH=")) {
    *ErrorAt = At;
    return false;
  }
  Stop = HexRunEnd(S, At + 6);
  if (!ParseBytes(S, At + 6, Stop, &Header.Path)) {
    *ErrorAt = At + 1;
    return false;
  }
  *End = Stop;
  if (Out != nullptr) {
    *Out = std::move(Header);
  }
  return true;
}

bool ParseBody(std::u16string_view S, size_t At, bool ValuesRequired, std::vector<BlockElement> *Out, size_t *End,
               size_t *ErrorAt)
{
  Out->clear();
  bool First = true;
  while (At < S.size()) {
    // The '&' is not consumed, so *End points at it and the next header starts one character
    // later.
    if (StartsWith(S, At, u"&GUID=")) {
      break;
    }
    // Elements are joined by '&'; only a body without header starts right
    // at its first element.
    size_t Name = At;
    if (S[At] == u'&') {
      Name = At + 1;
    } else if (!First) {
      *ErrorAt = At;
      return false;
    }
    First = false;
    BlockElement Element;
    Element.Position = Name;
    // No other element is accepted here, and a trailing '&' also fails, with the error at the end
    // of the string.
    if (!StartsWith(S, Name, u"OFFSET=")) {
      *ErrorAt = Name;
      return false;
    }
    size_t Stop = HexRunEnd(S, Name + 7);
    if (!ParseNumber(S, Name + 7, Stop, &Element.Offset) || !StartsWith(S, Stop, u"&WIDTH=")) {
      *ErrorAt = Name;
      return false;
    }
    size_t WidthAt = Stop + 7;
    Stop = HexRunEnd(S, WidthAt);
    // Refusing a sum that wraps lets ConfigToBlock add Offset and Width without checking again;
    // offset ffffffffffffffff with width 1 would sum to 0.
    if (!ParseNumber(S, WidthAt, Stop, &Element.Width) || Element.Width == 0 ||
        Element.Offset + Element.Width < Element.Offset) {
      *ErrorAt = Name;
      return false;
    }
    if (StartsWith(S, Stop, u"&VALUE=")) {
      if (!ValuesRequired) {
        *ErrorAt = Stop + 1;
        return false;
      }
      size_t ValueAt = Stop + 7;
      Stop = HexRunEnd(S, ValueAt);
      size_t Digits = Stop - ValueAt;
      // A value shorter than its width has leading zero bytes; a longer one
      // does not fit the element.
      if (Digits == 0 || Digits > 2 * Element.Width || !AllHex(S, ValueAt, Stop)) {
        *ErrorAt = Name;
        return false;
      }
      Element.HasValue = true;
      // Digits from the least significant end fill bytes from the first;
      // bytes the digits do not reach are zero (kept implicit, so a huge
      // WIDTH costs no memory here).
      Element.Value.assign((Digits + 1) / 2, 0);
      // With VALUE=123, pass 0 pairs '3' with '2' into 0x23, and pass 1 finds only '1' and gives
      // 0x01. An odd digit count thus leaves the top half of the last byte zero.
      for (size_t B = 0; 2 * B < Digits; B++) {
        size_t LoAt = Stop - 1 - 2 * B;
        int Hi = (2 * B + 1 < Digits) ? HexValue(S[LoAt - 1]) : 0;
        Element.Value[B] = uint8_t(Hi << 4 | HexValue(S[LoAt]));
      }
    } else if (ValuesRequired) {
      *ErrorAt = Name;
      return false;
    }
    // Position to End spans the element's text without its leading '&', which BlockToConfig copies
    // as it stands.
    Element.End = Stop;
    Out->push_back(std::move(Element));
    At = Stop;
  }
  *End = At;
  return true;
}

size_t NextHeader(std::u16string_view S, size_t From)
{
  for (size_t I = From; I < S.size(); I++) {
    if (S[I] == u'&' && StartsWith(S, I, u"&GUID=")) {
      return I;
    }
  }
  return S.size();
}

std::vector<std::pair<size_t, size_t>> SplitConfigs(std::u16string_view S)
{
  std::vector<std::pair<size_t, size_t>> Ranges;
  size_t Start = 0;
  while (Start < S.size()) {
    // Searching from Start + 1 and resuming at End + 1 drops the joining '&': "GUID=a&GUID=b"
    // gives [0, 6) and [7, 13).
    size_t End = NextHeader(S, Start + 1);
    Ranges.emplace_back(Start, End);
    Start = End + 1;
  }
  return Ranges;
}

int AltCfgId(std::u16string_view Config)
{
  size_t End = 0;
  size_t ErrorAt = 0;
  if (!ParseHeader(Config, nullptr, &End, &ErrorAt) || !StartsWith(Config, End, u"&ALTCFG=")) {
    return -1;
  }
  size_t Stop = HexRunEnd(Config, End + 8);
  uint64_t Id = 0;
  // Exactly four digits are required, so an id is at most 0xFFFF and cannot be confused with -1.
  if (Stop - End - 8 != 4 || !ParseNumber(Config, End + 8, Stop, &Id)) {
    return -1;
  }
  return int(Id);
}

EFI_STATUS BlockToConfig(std::u16string_view Request, const uint8_t *Block, size_t BlockSize, std::u16string *Config,
                         size_t *ErrorAt)
{
  size_t HeaderEnd = 0;
  if (!ParseHeader(Request, nullptr, &HeaderEnd, ErrorAt)) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<BlockElement> Elements;
  size_t End = 0;
  if (!ParseBody(Request, HeaderEnd, false, &Elements, &End, ErrorAt)) {
    return EFI_INVALID_PARAMETER;
  }
  // ParseBody also stops at a following header, so this limits the request to a single
  // configuration.
  if (End != Request.size()) {
    *ErrorAt = End;
    return EFI_INVALID_PARAMETER;
  }
  // The result is built aside, so *Config stays unchanged when a later element fails.
  std::u16string Out(Request.substr(0, HeaderEnd));
  for (const BlockElement &Element : Elements) {
    // Subtracting after the offset check avoids an overflowing sum. With a block of 8 bytes,
    // offset 6 and width 4 fail because only 2 bytes remain.
    if (Element.Offset > BlockSize || Element.Width > BlockSize - Element.Offset) {
      *ErrorAt = Element.Position;
      return EFI_DEVICE_ERROR;
    }
    // The request's own spelling of OFFSET and WIDTH is kept.
    Out += u'&';
    Out += Request.substr(Element.Position, Element.End - Element.Position);
    Out += u"&VALUE=";
    for (uint64_t I = Element.Width; I > 0; I--) {
      uint8_t B = Block[Element.Offset + I - 1];
      Out.push_back(HexDigits[B >> 4]);
      Out.push_back(HexDigits[B & 0xF]);
    }
  }
  *Config = std::move(Out);
  return EFI_SUCCESS;
}

EFI_STATUS ConfigToBlock(std::u16string_view Resp, uint8_t *Block, size_t *BlockSize, size_t *ErrorAt, size_t *Stop)
{
  size_t At = 0;
  // Without a header At stays 0, and ParseBody accepts a first element that has no '&' before it.
  if (StartsWith(Resp, 0, u"GUID=")) {
    if (!ParseHeader(Resp, nullptr, &At, ErrorAt)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  std::vector<BlockElement> Elements;
  size_t End = 0;
  if (!ParseBody(Resp, At, true, &Elements, &End, ErrorAt)) {
    return EFI_INVALID_PARAMETER;
  }
  *Stop = End;
  // The loop runs on past the first element that does not fit, so Needed covers them all. For a
  // 4-byte block and elements at 0, 4 and 8 of widths 2, 2 and 4, the error names the second while
  // Needed becomes 12.
  uint64_t Needed = 0;
  const BlockElement *Outside = nullptr;
  for (const BlockElement &Element : Elements) {
    Needed = std::max(Needed, Element.Offset + Element.Width);
    if (Outside == nullptr && Element.Offset + Element.Width > *BlockSize) {
      Outside = &Element;
    }
  }
  if (Outside != nullptr) {
    *ErrorAt = Outside->Position;
    *BlockSize = size_t(Needed);
    return Block == nullptr ? EFI_BUFFER_TOO_SMALL : EFI_INVALID_PARAMETER;
  }
  if (Block != nullptr) {
    // Elements are written in string order, so where two overlap the later one wins; bytes that no
    // element covers keep their contents.
    for (const BlockElement &Element : Elements) {
      std::memcpy(Block + Element.Offset, Element.Value.data(), Element.Value.size());
      // ParseBody keeps Value no longer than Width, so this count cannot wrap; VALUE=123 with
      // width 4 stores 23 01 00 00.
      std::memset(Block + Element.Offset + Element.Value.size(), 0, Element.Width - Element.Value.size());
    }
  }
  return EFI_SUCCESS;
}

}  // namespace Dxe::HiiConfig
