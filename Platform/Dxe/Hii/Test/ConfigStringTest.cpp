// ConfigToBlock and BlockToConfig through the routing protocol: well-formed
// strings, elements outside the block, and malformed strings, with the
// Progress each leaves.
#include "HiiFixture.h"

namespace Dxe::Test {
namespace {

// Checks the two conversions between a configuration string and a block of bytes, in both
// directions and then as a round trip. The tables pair each string with the status, the output and
// the position where Progress must stop. Successful and failing cases share one loop, so a failing
// case also proves that the block is unchanged or that no string is returned. The tests share one
// header H and one eight-byte block, and each works on its own copy when it writes.
class ConfigStringTest : public HiiTest {
 protected:
  std::vector<uint8_t> Path{0x01, 0x04, 0x05, 0x00, 0xAA, 0x7F, 0xFF, 0x04, 0x00};
  // Built from Path, so it must stay declared after it: members are initialized in declaration
  // order.
  std::u16string H = HiiConfig::EncodeHeader(gStoreGuid, u"Store", Path.data(), Path.size());
  // Byte N holds 0x10 + N, so a byte written to or read from the wrong place shows in the
  // comparison.
  const std::vector<uint8_t> Initial{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
};

// Where Progress ended: an index into the string, or npos for "at the
// terminator".
constexpr size_t AtEnd = std::u16string::npos;

// Error positions are written relative to H. H.size() + 1 is the first element's "OFFSET", just
// past the ampersand that follows the header.
TEST_F(ConfigStringTest, ConfigToBlockCases)
{
  struct Case {
    const char *What;
    std::u16string Resp;
    EFI_STATUS Status;
    std::vector<uint8_t> Block;  // expected afterwards
    size_t Progress;             // AtEnd, or index of the element in error
    // Stays 8 on success and for malformed strings. For an element outside the block it becomes
    // the size that element needs, unless offset plus width cannot be represented.
    UINTN BlockSize;             // expected *BlockSize afterwards
  };
  // Bytes 7 and 8 of an eight-byte block: one too many, so the size needed is 9.
  const std::u16string Oob = u"&OFFSET=7&WIDTH=2&VALUE=0102";
  // "bbaa" puts 0xAA at the lower offset because the digits are read as one number and stored low
  // byte first. Where a valid element comes before the bad one, its 26 characters and the next
  // ampersand put the error at H.size() + 27, and byte 0 must still be 0x10. In the odd-length
  // name case, "GUID=" and its 32 digits take 37 characters and the ampersand one more, so "NAME"
  // is at 38.
  const std::vector<Case> Cases = {
      {"value is little-endian", H + u"&OFFSET=0&WIDTH=2&VALUE=bbaa", EFI_SUCCESS,
       {0xAA, 0xBB, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}, AtEnd, 8},
      {"body without header", u"OFFSET=4&WIDTH=1&VALUE=7f", EFI_SUCCESS,
       {0x10, 0x11, 0x12, 0x13, 0x7F, 0x15, 0x16, 0x17}, AtEnd, 8},
      {"several elements, upper-case digits", H + u"&OFFSET=6&WIDTH=2&VALUE=ABCD&OFFSET=0&WIDTH=1&VALUE=01",
       EFI_SUCCESS, {0x01, 0x11, 0x12, 0x13, 0x14, 0x15, 0xCD, 0xAB}, AtEnd, 8},
      {"short value has leading zero bytes", H + u"&OFFSET=2&WIDTH=3&VALUE=5", EFI_SUCCESS,
       {0x10, 0x11, 0x05, 0x00, 0x00, 0x15, 0x16, 0x17}, AtEnd, 8},
      {"last byte of the block", H + u"&OFFSET=7&WIDTH=1&VALUE=ee", EFI_SUCCESS,
       {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0xEE}, AtEnd, 8},
      {"element past the end", H + Oob, EFI_INVALID_PARAMETER, Initial, H.size() + 1, 9},
      {"nothing written when a later element is outside", H + u"&OFFSET=0&WIDTH=1&VALUE=99" + Oob,
       EFI_INVALID_PARAMETER, Initial, H.size() + 27, 9},
      {"huge width", H + u"&OFFSET=0&WIDTH=ffffffff&VALUE=01", EFI_INVALID_PARAMETER, Initial, H.size() + 1,
       0xFFFFFFFF},
      {"offset and width wrap around", H + u"&OFFSET=ffffffffffffffff&WIDTH=2&VALUE=00", EFI_INVALID_PARAMETER,
       Initial, H.size() + 1, 8},
      {"value longer than its width", H + u"&OFFSET=0&WIDTH=1&VALUE=123", EFI_INVALID_PARAMETER, Initial,
       H.size() + 1, 8},
      {"value missing", H + u"&OFFSET=0&WIDTH=1", EFI_INVALID_PARAMETER, Initial, H.size() + 1, 8},
      {"value not hex", H + u"&OFFSET=0&WIDTH=1&VALUE=zz", EFI_INVALID_PARAMETER, Initial, H.size() + 1, 8},
      {"empty value", H + u"&OFFSET=0&WIDTH=1&VALUE=", EFI_INVALID_PARAMETER, Initial, H.size() + 1, 8},
      {"zero width", H + u"&OFFSET=0&WIDTH=0&VALUE=00", EFI_INVALID_PARAMETER, Initial, H.size() + 1, 8},
      {"offset of 17 digits", H + u"&OFFSET=00000000000000000&WIDTH=1&VALUE=00", EFI_INVALID_PARAMETER, Initial,
       H.size() + 1, 8},
      {"unknown element", H + u"&FOO=1", EFI_INVALID_PARAMETER, Initial, H.size() + 1, 8},
      {"truncated GUID", u"GUID=0011&NAME=0041&PATH=00&OFFSET=0&WIDTH=1&VALUE=00", EFI_INVALID_PARAMETER, Initial, 0,
       8},
      {"name of odd length", u"GUID=" + H.substr(5, 32) + u"&NAME=004&PATH=00&OFFSET=0&WIDTH=1&VALUE=00",
       EFI_INVALID_PARAMETER, Initial, 38, 8},
  };
  for (const Case &T : Cases) {
    SCOPED_TRACE(T.What);
    // A fresh copy for each case, so one case's writes cannot hide or cause another's failure.
    std::vector<uint8_t> Block = Initial;
    UINTN Size = Block.size();
    EFI_STRING Progress = nullptr;
    EXPECT_EQ(Routing->ConfigToBlock(Routing, const_cast<CHAR16 *>(C(T.Resp)), Block.data(), &Size, &Progress),
              T.Status);
    EXPECT_EQ(Block, T.Block);
    EXPECT_EQ(Size, T.BlockSize);
    size_t Expected = T.Progress == AtEnd ? T.Resp.size() : T.Progress;
    // Progress points into the caller's string, so subtracting its start gives an index.
    EXPECT_EQ(size_t(Progress - C(T.Resp)), Expected);
  }
}

// The second configuration would set byte 1 to 0x02, so 0x11 there shows that it was not applied.
// Progress stops on the ampersand before the second header, 26 characters after H, unlike an
// error, which points past the ampersand.
TEST_F(ConfigStringTest, ConfigToBlockStopsAtTheNextConfiguration)
{
  std::u16string Two = H + u"&OFFSET=0&WIDTH=1&VALUE=01&" + H + u"&OFFSET=1&WIDTH=1&VALUE=02";
  std::vector<uint8_t> Block = Initial;
  UINTN Size = Block.size();
  EFI_STRING Progress = nullptr;
  ASSERT_EQ(Routing->ConfigToBlock(Routing, const_cast<CHAR16 *>(C(Two)), Block.data(), &Size, &Progress),
            EFI_SUCCESS);
  EXPECT_EQ(Block[0], 0x01);
  EXPECT_EQ(Block[1], 0x11);
  EXPECT_EQ(size_t(Progress - C(Two)), H.size() + 26);
}

TEST_F(ConfigStringTest, ConfigToBlockWithoutBlockReportsTheSizeNeeded)
{
  // Numbers in the string are hexadecimal: offset 0x10 plus width 4 needs 0x14 bytes, more than
  // the 8 offered.
  std::u16string Resp = H + u"&OFFSET=10&WIDTH=4&VALUE=01020304";
  UINTN Size = 8;
  EFI_STRING Progress = nullptr;
  EXPECT_EQ(Routing->ConfigToBlock(Routing, const_cast<CHAR16 *>(C(Resp)), nullptr, &Size, &Progress),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 0x14u);
  EXPECT_EQ(Routing->ConfigToBlock(Routing, nullptr, nullptr, &Size, &Progress), EFI_INVALID_PARAMETER);
  // A null block is a size query only when there is somewhere to put the size.
  EXPECT_EQ(Routing->ConfigToBlock(Routing, const_cast<CHAR16 *>(C(Resp)), nullptr, nullptr, &Progress),
            EFI_INVALID_PARAMETER);
}

// Here an element outside the block is EFI_DEVICE_ERROR, while ConfigToBlock reports
// EFI_INVALID_PARAMETER for the same mistake.
TEST_F(ConfigStringTest, BlockToConfigCases)
{
  struct Case {
    const char *What;
    std::u16string Request;
    EFI_STATUS Status;
    std::u16string Config;  // expected on success
    size_t Progress;        // AtEnd, or the index in error
  };
  // Values are printed highest byte first, so bytes 0x10 and 0x11 become "1110". An element such
  // as "&OFFSET=0&WIDTH=1" has 17 characters, which puts whatever follows its ampersand at
  // H.size() + 18. For the trailing ampersand that index is the terminator itself.
  const std::vector<Case> Cases = {
      {"one element", H + u"&OFFSET=0&WIDTH=2", EFI_SUCCESS, H + u"&OFFSET=0&WIDTH=2&VALUE=1110", AtEnd},
      {"whole block", H + u"&OFFSET=0&WIDTH=8", EFI_SUCCESS, H + u"&OFFSET=0&WIDTH=8&VALUE=1716151413121110",
       AtEnd},
      {"the request's spelling is kept", H + u"&OFFSET=0006&WIDTH=0002&OFFSET=1&WIDTH=1", EFI_SUCCESS,
       H + u"&OFFSET=0006&WIDTH=0002&VALUE=1716&OFFSET=1&WIDTH=1&VALUE=11", AtEnd},
      {"header alone", H, EFI_SUCCESS, H, AtEnd},
      {"element past the end", H + u"&OFFSET=7&WIDTH=2", EFI_DEVICE_ERROR, u"", H.size() + 1},
      {"element far past the end", H + u"&OFFSET=1&WIDTH=1&OFFSET=100&WIDTH=1", EFI_DEVICE_ERROR, u"",
       H.size() + 18},
      {"a request carries no value", H + u"&OFFSET=0&WIDTH=1&VALUE=00", EFI_INVALID_PARAMETER, u"", H.size() + 18},
      {"no header", u"OFFSET=0&WIDTH=1", EFI_INVALID_PARAMETER, u"", 0},
      {"width missing", H + u"&OFFSET=0&WIDTH=", EFI_INVALID_PARAMETER, u"", H.size() + 1},
      {"offset not hex", H + u"&OFFSET=g&WIDTH=1", EFI_INVALID_PARAMETER, u"", H.size() + 1},
      {"trailing ampersand", H + u"&OFFSET=0&WIDTH=1&", EFI_INVALID_PARAMETER, u"", H.size() + 18},
  };
  for (const Case &T : Cases) {
    SCOPED_TRACE(T.What);
    EFI_STRING Config = nullptr;
    EFI_STRING Progress = nullptr;
    EXPECT_EQ(Routing->BlockToConfig(Routing, const_cast<CHAR16 *>(C(T.Request)), Initial.data(), Initial.size(),
                                     &Config, &Progress),
              T.Status);
    size_t Expected = T.Progress == AtEnd ? T.Request.size() : T.Progress;
    EXPECT_EQ(size_t(Progress - C(T.Request)), Expected);
    if (T.Status == EFI_SUCCESS) {
      EXPECT_EQ(A(Take(Config)), A(T.Config));
    } else {
      // Config starts as null, so this checks that a failed call hands out no partial string.
      EXPECT_EQ(Config, nullptr);
    }
  }
}

TEST_F(ConfigStringTest, BlockToConfigAndBackIsTheSameBlock)
{
  // 300 bytes is more than two hexadecimal digits can count, so the width is the three-digit 12c.
  std::vector<uint8_t> Block(300);
  for (size_t I = 0; I < Block.size(); I++) {
    // The factor 7 is odd, so no value repeats within 256 consecutive bytes, and a shifted or
    // reversed block would not compare equal.
    Block[I] = uint8_t(I * 7 + 3);
  }
  std::u16string Request = H + u"&OFFSET=0&WIDTH=12c";
  EFI_STRING Config = nullptr;
  EFI_STRING Progress = nullptr;
  ASSERT_EQ(Routing->BlockToConfig(Routing, const_cast<CHAR16 *>(C(Request)), Block.data(), Block.size(), &Config,
                                   &Progress),
            EFI_SUCCESS);
  std::u16string Text = Take(Config);
  // Filled with zeros, unlike the pattern, so a match has to come from the string.
  std::vector<uint8_t> Back(300, 0);
  UINTN Size = Back.size();
  ASSERT_EQ(Routing->ConfigToBlock(Routing, const_cast<CHAR16 *>(C(Text)), Back.data(), &Size, &Progress),
            EFI_SUCCESS);
  EXPECT_EQ(Back, Block);
}

}  // namespace
}  // namespace Dxe::Test
