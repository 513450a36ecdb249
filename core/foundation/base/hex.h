// Hex text of binary strings, in both directions.
#ifndef QV_CORE_FOUNDATION_BASE_HEX_H_
#define QV_CORE_FOUNDATION_BASE_HEX_H_

#include <string>

namespace qv {

// Replaces *hex with two digits per byte of bin, high half first: lower-case digits when
// case_letter is 'x', upper-case for any other letter.
void BinToHex(char case_letter, const std::string& bin, std::string* hex);

// Replaces *bin with one byte per pair of characters of hex; a trailing odd character is
// ignored. Digits 0-9, a-f and A-F are read; the text is not validated, and any other character
// reads as 0.
void HexToBin(const std::string& hex, std::string* bin);

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_BASE_HEX_H_
