// AES-128-CBC of message bodies with the account key: all-zero initialisation vector, PKCS#7
// padding. Peers of one account decrypt each other's bodies with the key both derive from the
// account name.
#ifndef QV_CORE_FOUNDATION_ACCOUNT_AES_CIPHER_H_
#define QV_CORE_FOUNDATION_ACCOUNT_AES_CIPHER_H_

#include <string>

#include "core/foundation/base/errors.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace qv {

class ZmqMsg;

// Thread contract: one object per thread; it holds the key, which is never logged.
class AesCipher {
 public:
  // key: 16 bytes. Any other length makes every operation fail with ERR_CIPHER.
  explicit AesCipher(const std::string& key);
  ~AesCipher();
  AesCipher(const AesCipher&) = delete;
  AesCipher& operator=(const AesCipher&) = delete;

  // Replaces *out with the encrypted frame (input length plus at most one block).
  [[nodiscard]] err_t Encrypt(const ZmqMsg& in, ZmqMsg* out);
  // Replaces *out with the unpadded plaintext. ERR_CIPHER on a bad length or bad padding.
  [[nodiscard]] err_t Decrypt(const ZmqMsg& in, ZmqMsg* out);

 private:
  [[nodiscard]] err_t Run(bool encrypt, const ZmqMsg& in, ZmqMsg* out);

  EVP_CIPHER_CTX* ctx_;
  std::string key_;
};

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_ACCOUNT_AES_CIPHER_H_
