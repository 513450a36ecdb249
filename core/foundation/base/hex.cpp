/*
 * Turns bytes into pairs of hex digits and back, working out each digit's value from its character
 * range.
 */
#include "core/foundation/base/hex.h"

#include <utility>

namespace qv {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

void BinToHex(char case_letter, const std::string& bin, std::string* hex) {
  const char* digits = case_letter == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string text;
  text.reserve(bin.size() * 2);
  // The unsigned type keeps the shift non-negative: 0x9c gives the indexes 9 and 12.
  for (unsigned char byte : bin) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0f]);
  }
  // Built aside so that bin and hex may be the same string.
  *hex = std::move(text);
}

void HexToBin(const std::string& hex, std::string* bin) {
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  // Testing i + 1 keeps the second read inside the text and ends the loop at once on empty input.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>((DigitValue(hex[i]) << 4) | DigitValue(hex[i + 1])));
  }
  *bin = std::move(bytes);
}

}  // namespace qv
