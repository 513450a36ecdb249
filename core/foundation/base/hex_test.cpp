/*
 * Checks both hex conversions against fixed texts, then feeds the output of one into the other for
 * all 256 byte values.
 */
#include "core/foundation/base/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(HexTest, BinToHexCase) {
  // The length is given because of the zero byte, at which the string would otherwise end after
  // two bytes.
  const std::string bin("\x0a\xff\x00\x9c", 4);
  struct Case {
    char letter;
    const char* hex;
  } cases[] = {{'x', "0aff009c"}, {'X', "0AFF009C"}, {'u', "0AFF009C"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.letter);
    // The old content must be gone afterwards, since the result replaces it.
    std::string out = "old";
    BinToHex(c.letter, bin, &out);
    EXPECT_EQ(out, c.hex);
  }
  std::string out = "old";
  BinToHex('x', "", &out);
  EXPECT_EQ(out, "");
}

TEST(HexTest, HexToBinReadsBothCasesAndIgnoresAnOddTail) {
  struct Case {
    const char* hex;
    std::string bin;
  } cases[] = {
      {"0aff", std::string("\x0a\xff", 2)},
      {"0AfF", std::string("\x0a\xff", 2)},
      {"0aff7", std::string("\x0a\xff", 2)},
      {"7", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    std::string out = "old";
    HexToBin(c.hex, &out);
    EXPECT_EQ(out, c.bin);
  }
}

TEST(HexTest, EveryByteRoundTrips) {
  std::string bin;
  for (int i = 0; i < 256; ++i) bin.push_back(static_cast<char>(i));
  for (char letter : {'x', 'X'}) {
    SCOPED_TRACE(letter);
    std::string hex, back;
    BinToHex(letter, bin, &hex);
    // Two digits for each of the 256 bytes.
    ASSERT_EQ(hex.size(), 512u);
    HexToBin(hex, &back);
    EXPECT_EQ(back, bin);
  }
}

}  // namespace
}  // namespace qv
