// String packages: decoding the string blocks into strings by id, and
// encoding strings back into blocks.
#include "HiiDatabase.h"

#include <cstring>

namespace Dxe {

namespace {

// Converts between the byte form of a string package and a HiiStringPackage, which holds its
// strings in a map keyed by id. Decoding checks the header first, then walks the blocks from
// StringInfoOffset with a bounded cursor and a running id that string blocks and skip blocks move
// forward. Encoding walks the map in id order, writes skip blocks for the holes and plain UCS-2
// blocks for the text, and fills in the package header last. Font bytes, duplicate blocks and
// extended blocks are consumed when read and are not written again, so a round trip keeps ids and
// text but not the original bytes.
constexpr size_t HeaderFixedSize = __builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, Language);
// Ids are 16 bits wide, but the counters below are 32-bit so that they can stand at 0x10000, one
// past the last id, without wrapping to 0.
constexpr uint32_t MaxStringId = 0xFFFF;

// A cursor over the blocks that refuses to read past the package.
class BlockReader {
 public:
  BlockReader(const uint8_t *Data, size_t Length, size_t At) : Data_(Data), Length_(Length), At_(At) {}

  // Comparing with the remaining length, not with At_ + Bytes, keeps a huge Bytes from overflowing
  // the sum and passing.
  bool Left(size_t Bytes) const { return At_ <= Length_ && Length_ - At_ >= Bytes; }
  size_t At() const { return At_; }
  bool Skip(size_t Bytes)
  {
    if (!Left(Bytes)) {
      return false;
    }
    At_ += Bytes;
    return true;
  }
  template <typename T>
  bool Read(T *Value)
  {
    if (!Left(sizeof(T))) {
      return false;
    }
    // Fields follow one another without padding, so a value may be unaligned; memcpy reads it
    // where a cast pointer could not.
    std::memcpy(Value, Data_ + At_, sizeof(T));
    At_ += sizeof(T);
    return true;
  }
  // A NUL-terminated UCS-2 string; false when the package ends first.
  bool ReadUcs2(std::u16string *Out)
  {
    // Clearing first lets the decoder reuse one string whose contents it has just moved away.
    Out->clear();
    for (;;) {
      CHAR16 C = 0;
      if (!Read(&C)) {
        return false;
      }
      if (C == 0) {
        return true;
      }
      Out->push_back(C);
    }
  }

 private:
  const uint8_t *Data_;
  size_t Length_;
  size_t At_;
};

}  // namespace

// The first tag of a list separated by semicolons: "en-US;fr-FR" gives "en-US". Without a
// semicolon find returns npos and the whole string is the result. The view points into Language
// and must not outlive it.
std::string_view HiiStringPackage::Primary() const
{
  std::string_view All(Language);
  return All.substr(0, All.find(';'));
}

// Builds into a local Result and moves it to *Out at the END block, so on failure *Out is left as
// it was. Length comes from the caller; the length in the package header is not consulted.
EFI_STATUS DecodeStringPackage(const uint8_t *Package, size_t Length, HiiStringPackage *Out)
{
  if (Length < HeaderFixedSize + 1) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 HdrSize = 0;
  UINT32 StringInfoOffset = 0;
  std::memcpy(&HdrSize, Package + __builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize), sizeof(HdrSize));
  std::memcpy(&StringInfoOffset, Package + __builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset),
              sizeof(StringInfoOffset));
  // StringInfoOffset may equal Length here; the first block read then fails and the package is
  // rejected for lack of an END block.
  if (HdrSize < HeaderFixedSize + 1 || HdrSize > Length || StringInfoOffset < HdrSize || StringInfoOffset > Length) {
    return EFI_INVALID_PARAMETER;
  }
  HiiStringPackage Result;
  const uint8_t *Window = Package + __builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageWindow);
  Result.LanguageWindow.assign(Window, Window + sizeof(EFI_HII_STRING_PACKAGE_HDR::LanguageWindow));
  std::memcpy(&Result.LanguageName, Package + __builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName),
              sizeof(EFI_STRING_ID));
  // The language tag must end inside the header.
  const char *Tag = reinterpret_cast<const char *>(Package + HeaderFixedSize);
  // The search is limited to the header, so a result equal to the limit means no NUL was found
  // there. An empty tag is refused too.
  size_t TagLength = strnlen(Tag, HdrSize - HeaderFixedSize);
  if (TagLength == HdrSize - HeaderFixedSize || TagLength == 0) {
    return EFI_INVALID_PARAMETER;
  }
  Result.Language.assign(Tag, TagLength);

  BlockReader Blocks(Package, Length, StringInfoOffset);
  // Numbering starts at 1, so id 0 is never stored and a DUPLICATE block naming it fails.
  uint32_t Id = 1;
  auto Add = [&](std::u16string Text) {
    if (Id > MaxStringId) {
      return false;
    }
    Result.Strings[EFI_STRING_ID(Id++)] = std::move(Text);
    return true;
  };
  for (;;) {
    UINT8 Type = 0;
    if (!Blocks.Read(&Type)) {
      return EFI_INVALID_PARAMETER;  // no END block
    }
    std::u16string Text;
    switch (Type) {
      case EFI_HII_SIBT_END:
        *Out = std::move(Result);
        return EFI_SUCCESS;
      case EFI_HII_SIBT_STRING_UCS2_FONT:
        // The font form has one font byte ahead of the same text. It is dropped, and the plain
        // case does the rest.
        if (!Blocks.Skip(1)) {
          return EFI_INVALID_PARAMETER;
        }
        [[fallthrough]];
      case EFI_HII_SIBT_STRING_UCS2:
        if (!Blocks.ReadUcs2(&Text) || !Add(std::move(Text))) {
          return EFI_INVALID_PARAMETER;
        }
        break;
      case EFI_HII_SIBT_STRINGS_UCS2_FONT:
        if (!Blocks.Skip(1)) {
          return EFI_INVALID_PARAMETER;
        }
        [[fallthrough]];
      case EFI_HII_SIBT_STRINGS_UCS2: {
        UINT16 Count = 0;
        if (!Blocks.Read(&Count)) {
          return EFI_INVALID_PARAMETER;
        }
        // A count of 0 is accepted and defines nothing.
        for (UINT16 I = 0; I < Count; I++) {
          if (!Blocks.ReadUcs2(&Text) || !Add(std::move(Text))) {
            return EFI_INVALID_PARAMETER;
          }
        }
        break;
      }
      case EFI_HII_SIBT_DUPLICATE: {
        EFI_STRING_ID Of = 0;
        if (!Blocks.Read(&Of)) {
          return EFI_INVALID_PARAMETER;
        }
        // Only a string already defined can be duplicated: an id ahead of
        // the decoder would need a second pass and a loop check.
        auto Found = Result.Strings.find(Of);
        if (Found == Result.Strings.end() || !Add(Found->second)) {
          return EFI_INVALID_PARAMETER;
        }
        break;
      }
      case EFI_HII_SIBT_SKIP1: {
        UINT8 Count = 0;
        if (!Blocks.Read(&Count)) {
          return EFI_INVALID_PARAMETER;
        }
        // Skipped ids stay absent from the map: with Id at 3, a count of 4 makes the next string
        // number 7.
        Id += Count;
        break;
      }
      case EFI_HII_SIBT_SKIP2: {
        UINT16 Count = 0;
        if (!Blocks.Read(&Count)) {
          return EFI_INVALID_PARAMETER;
        }
        Id += Count;
        break;
      }
      case EFI_HII_SIBT_EXT1:
      case EFI_HII_SIBT_EXT2:
      case EFI_HII_SIBT_EXT4: {
        // Extended blocks (fonts among them) name their own length, type
        // byte included: step over them whole.
        size_t Start = Blocks.At() - 1;
        UINT8 Type2 = 0;
        uint64_t BlockLength = 0;
        size_t Fixed = 0;
        if (!Blocks.Read(&Type2)) {
          return EFI_INVALID_PARAMETER;
        }
        if (Type == EFI_HII_SIBT_EXT1) {
          UINT8 L = 0;
          if (!Blocks.Read(&L)) {
            return EFI_INVALID_PARAMETER;
          }
          BlockLength = L;
          Fixed = sizeof(EFI_HII_SIBT_EXT1_BLOCK);
        } else if (Type == EFI_HII_SIBT_EXT2) {
          UINT16 L = 0;
          if (!Blocks.Read(&L)) {
            return EFI_INVALID_PARAMETER;
          }
          BlockLength = L;
          Fixed = sizeof(EFI_HII_SIBT_EXT2_BLOCK);
        } else {
          UINT32 L = 0;
          if (!Blocks.Read(&L)) {
            return EFI_INVALID_PARAMETER;
          }
          BlockLength = L;
          Fixed = sizeof(EFI_HII_SIBT_EXT4_BLOCK);
        }
        // The length covers the bytes already read, so only the rest is skipped: an EXT1 block of
        // length 10 has had 3 bytes read and skips 7. The check against Fixed comes first because
        // a smaller length would make the subtraction wrap.
        if (BlockLength < Fixed || !Blocks.Skip(size_t(BlockLength - (Blocks.At() - Start)))) {
          return EFI_INVALID_PARAMETER;
        }
        break;
      }
      case EFI_HII_SIBT_STRING_SCSU:
      case EFI_HII_SIBT_STRING_SCSU_FONT:
      case EFI_HII_SIBT_STRINGS_SCSU:
      case EFI_HII_SIBT_STRINGS_SCSU_FONT:
        // These encodings are known but not decoded; the separate status tells them from a
        // malformed package.
        return EFI_UNSUPPORTED;
      default:
        return EFI_INVALID_PARAMETER;
    }
    // 0x10000 is allowed, since it is where Id stands after string 0xFFFF. A skip beyond that is
    // refused even when no string follows it.
    if (Id > MaxStringId + 1) {
      return EFI_INVALID_PARAMETER;
    }
  }
}

// Returns an empty vector when the package would exceed the maximum length.
std::vector<uint8_t> EncodeStringPackage(const HiiStringPackage &Package)
{
  std::vector<uint8_t> Out(HeaderFixedSize);
  Out.insert(Out.end(), Package.Language.begin(), Package.Language.end());
  Out.push_back(0);
  // The size includes the tag's NUL. The blocks start right after it, so the same value serves as
  // StringInfoOffset.
  UINT32 HdrSize = UINT32(Out.size());
  std::memcpy(Out.data() + __builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize), &HdrSize, sizeof(HdrSize));
  std::memcpy(Out.data() + __builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset), &HdrSize,
              sizeof(HdrSize));
  // A window of another size is not copied, and the field keeps the zeros the vector was created
  // with.
  if (Package.LanguageWindow.size() == sizeof(EFI_HII_STRING_PACKAGE_HDR::LanguageWindow)) {
    std::memcpy(Out.data() + __builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageWindow),
                Package.LanguageWindow.data(), Package.LanguageWindow.size());
  }
  std::memcpy(Out.data() + __builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName), &Package.LanguageName,
              sizeof(EFI_STRING_ID));

  uint32_t Next = 1;
  for (const auto &[Id, Text] : Package.Strings) {
    // The map is in ascending order, so Gap is the number of unused ids before this one. After id
    // 1, Next is 2, and id 5 gives a gap of 3.
    uint32_t Gap = Id - Next;
    while (Gap > 0) {
      if (Gap <= 0xFF) {
        Out.push_back(EFI_HII_SIBT_SKIP1);
        Out.push_back(UINT8(Gap));
        Gap = 0;
      } else {
        // Written low byte first: a first id of 300 leaves a gap of 299, or 0x12B, stored as 2B
        // 01.
        UINT16 Count = UINT16(Gap > 0xFFFF ? 0xFFFF : Gap);
        Out.push_back(EFI_HII_SIBT_SKIP2);
        Out.push_back(UINT8(Count));
        Out.push_back(UINT8(Count >> 8));
        Gap -= Count;
      }
    }
    Out.push_back(EFI_HII_SIBT_STRING_UCS2);
    for (char16_t C : Text) {
      Out.push_back(UINT8(C));
      Out.push_back(UINT8(C >> 8));
    }
    Out.push_back(0);
    Out.push_back(0);
    // Widened before adding, so that id 0xFFFF gives 0x10000 and not 0.
    Next = uint32_t(Id) + 1;
  }
  Out.push_back(EFI_HII_SIBT_END);
  // Checked before the size goes into Header.Length, a 24-bit field that would silently drop the
  // higher bits.
  if (Out.size() > EFI_HII_PACKAGE_MAX_LENGTH) {
    return {};
  }
  EFI_HII_PACKAGE_HEADER Header{};
  Header.Length = UINT32(Out.size());
  Header.Type = EFI_HII_PACKAGE_STRINGS;
  std::memcpy(Out.data(), &Header, sizeof(Header));
  return Out;
}

}  // namespace Dxe
