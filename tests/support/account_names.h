// Account names picked for the bytes of their SHA-1, the hash that discovery sends in binary for
// every account: names whose hash holds a zero byte, bytes with the top bit set, or a last byte
// that reads as a decimal digit (the hash stands right before a decimal key in the datagram).
#ifndef QV_TESTS_SUPPORT_ACCOUNT_NAMES_H_
#define QV_TESTS_SUPPORT_ACCOUNT_NAMES_H_

#include <functional>
#include <string>
#include <vector>

namespace qv::test {

// The first of stem + "0", stem + "1", ... whose 20-byte SHA-1 satisfies want; the same name on
// every run. Empty when none of the first million does.
std::string AccountNameWhoseSha1(const std::string& stem,
                                 const std::function<bool(const std::string& sha1)>& want);

struct AccountName {
  std::string name;
  std::string why;  // what is awkward about its hash, for test traces
};

// Plain names, names known to have failed discovery, and names found for each awkward byte
// pattern of their hash.
std::vector<AccountName> AwkwardAccountNames();

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_ACCOUNT_NAMES_H_
