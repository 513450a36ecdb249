/*
 * Checks the cipher against a known answer, through round trips at sizes around the block
 * boundary, and on input that must be refused. The tests go through Crypt, which builds a new
 * cipher and new messages for each call, so no state carries over from one case to the next.
 */
#include "core/foundation/account/aes_cipher.h"

#include <gtest/gtest.h>

#include <string>

#include "core/foundation/zmq/zmq_msg.h"

namespace qv {
namespace {

std::string Crypt(bool encrypt, const std::string& key, const std::string& input, err_t* rc) {
  AesCipher cipher(key);
  ZmqMsg in;
  in.SetData(input.data(), input.size());
  ZmqMsg out;
  *rc = encrypt ? cipher.Encrypt(in, &out) : cipher.Decrypt(in, &out);
  return std::string(static_cast<const char*>(out.data()), out.size());
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The explicit length is needed because the first byte is zero, which would otherwise end the
// string at once.
const std::string kKey("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);

// The FIPS-197 single-block vector: with CBC and an all-zero IV the first ciphertext block is the
// block cipher's output itself; PKCS#7 then adds one whole block of padding.
TEST(AesCipherTest, KnownAnswerWithZeroIvAndPadding) {
  const std::string plain("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
  err_t rc;
  std::string cipher_text = Crypt(true, kKey, plain, &rc);
  ASSERT_EQ(rc, ERR_OK);
  ASSERT_EQ(cipher_text.size(), 32u);
  EXPECT_EQ(Hex(cipher_text.substr(0, 16)), "69c4e0d86a7b0430d8cdb78070b4c55a");
  EXPECT_EQ(Crypt(false, kKey, cipher_text, &rc), plain);
  EXPECT_EQ(rc, ERR_OK);
}

TEST(AesCipherTest, RoundTripsAndPaddedSizes) {
  for (size_t size : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    SCOPED_TRACE(size);
    std::string plain(size, '\0');
    for (size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 7);
    err_t rc;
    std::string cipher_text = Crypt(true, kKey, plain, &rc);
    ASSERT_EQ(rc, ERR_OK);
    // Padding is added even to full blocks: 15 bytes become 16, 16 become 32 and 1000 become 1008.
    EXPECT_EQ(cipher_text.size(), (size / 16 + 1) * 16);
    EXPECT_EQ(Crypt(false, kKey, cipher_text, &rc), plain);
    EXPECT_EQ(rc, ERR_OK);
  }
}

TEST(AesCipherTest, FailuresAreCipherErrors) {
  err_t rc;
  std::string good = Crypt(true, kKey, "hello", &rc);
  ASSERT_EQ(rc, ERR_OK);
  // The two key rows stop at the key length check, before any OpenSSL cipher call. The two cipher
  // text rows carry a valid key and fail in the final step, which needs at least one whole block.
  struct Case {
    const char* name;
    bool encrypt;
    std::string key;
    std::string input;
  } cases[] = {
      {"short key", true, "0123456789", "hello"},
      {"empty key (no account set)", false, "", good},
      {"length not a block multiple", false, kKey, good.substr(0, 15)},
      {"empty cipher text", false, kKey, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Crypt(c.encrypt, c.key, c.input, &rc);
    EXPECT_EQ(rc, ERR_CIPHER);
  }
}

}  // namespace
}  // namespace qv
