/*
 * Finds account names by brute force, hashing numbered candidates until a predicate accepts the
 * raw SHA-1, and puts them in one table with fixed names, each with a note on its hash.
 */
#include "tests/support/account_names.h"

#include "core/foundation/os/sha1.h"

namespace qv::test {
namespace {

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

bool HasByte(const std::string& bytes, const std::function<bool(unsigned char)>& pred) {
  for (unsigned char c : bytes) {
    if (pred(c)) return true;
  }
  return false;
}

}  // namespace

std::string AccountNameWhoseSha1(const std::string& stem,
                                 const std::function<bool(const std::string& sha1)>& want) {
  // The count starts at 0 and each candidate depends only on the stem, so the result is
  // reproducible. A last byte that is a digit has 10 of 256 values, so about 26 tries are
  // expected.
  for (int i = 0; i < 1000000; ++i) {
    std::string name = stem + std::to_string(i);
    std::string sha1;
    Sha1Bin(name, &sha1);
    if (want(sha1)) return name;
  }
  return "";
}

std::vector<AccountName> AwkwardAccountNames() {
  auto last_is_digit = [](const std::string& h) { return IsDigit(h[19]); };
  auto has_zero = [](const std::string& h) {
    return HasByte(h, [](unsigned char c) { return c == 0; });
  };
  auto high_first_and_zero = [&](const std::string& h) {
    // The cast matters where char is signed: byte 0x80 would read as -128 and never compare as >=
    // 0x80.
    return static_cast<unsigned char>(h[0]) >= 0x80 && has_zero(h);
  };
  auto zero_last = [](const std::string& h) { return h[19] == 0; };
  // Byte 19 must be a digit here, so the zero byte lies among the first 19.
  auto zero_then_digit = [&](const std::string& h) { return has_zero(h) && last_is_digit(h); };
  auto high_then_digit = [](const std::string& h) {
    return static_cast<unsigned char>(h[18]) >= 0x80 && IsDigit(h[19]);
  };
  return {
      {"alice", "plain"},
      {"bob", "plain"},
      {"demopass1", "plain"},
      {"alicepass1", "hash begins with 0xbd and ends with '7'"},
      {AccountNameWhoseSha1("digit", last_is_digit), "hash ends with a digit byte"},
      {AccountNameWhoseSha1("zero", has_zero), "hash holds a zero byte"},
      {AccountNameWhoseSha1("zerolast", zero_last), "hash ends with a zero byte"},
      {AccountNameWhoseSha1("highzero", high_first_and_zero),
       "hash begins with a byte >= 0x80 and holds a zero byte"},
      {AccountNameWhoseSha1("zerodigit", zero_then_digit),
       "hash holds a zero byte and ends with a digit byte"},
      {AccountNameWhoseSha1("high", high_then_digit),
       "hash ends with a byte >= 0x80 and a digit byte"},
  };
}

}  // namespace qv::test
