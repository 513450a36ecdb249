/*
 * Encrypts or decrypts one whole message per call. Encrypt and Decrypt share Run, which checks the
 * sizes, sets up ctx_ from the key again, and fills a malloc buffer. The output message is touched
 * only once both cipher steps have succeeded.
 */
#include "core/foundation/account/aes_cipher.h"

#include <limits.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include "core/foundation/base/log.h"
#include "core/foundation/zmq/zmq_msg.h"

namespace qv {
namespace {

constexpr size_t kKeySize = 16;
constexpr size_t kBlockSize = 16;

}  // namespace

AesCipher::AesCipher(const std::string& key) : ctx_(EVP_CIPHER_CTX_new()), key_(key) {}

AesCipher::~AesCipher() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(key_.data(), key_.size());
}

err_t AesCipher::Encrypt(const ZmqMsg& in, ZmqMsg* out) { return Run(true, in, out); }

err_t AesCipher::Decrypt(const ZmqMsg& in, ZmqMsg* out) { return Run(false, in, out); }

err_t AesCipher::Run(bool encrypt, const ZmqMsg& in, ZmqMsg* out) {
  if (ctx_ == nullptr || key_.size() != kKeySize) return ERR_CIPHER;
  // OpenSSL takes lengths as int, so this bound keeps the input size and the one extra block
  // within INT_MAX.
  if (in.size() > static_cast<size_t>(INT_MAX) - kBlockSize) return ERR_CIPHER;
  static const unsigned char kZeroIv[kBlockSize] = {0};
  const unsigned char* key = reinterpret_cast<const unsigned char*>(key_.data());
  if (EVP_CipherInit_ex(ctx_, EVP_aes_128_cbc(), nullptr, key, kZeroIv, encrypt ? 1 : 0) != 1) {
    return ERR_CIPHER;
  }
  // One block more than the input holds the padding on the way in and is spare on the way out.
  size_t capacity = in.size() + kBlockSize;
  unsigned char* buf = static_cast<unsigned char*>(malloc(capacity));
  if (buf == nullptr) {
    if (!encrypt) QV_LOG_E("malloc for out_data fail.");
    return ERR_NEW_FAIL;
  }
  int update_len = 0;
  int final_len = 0;
  bool ok = EVP_CipherUpdate(ctx_, buf, &update_len, static_cast<const unsigned char*>(in.data()),
                             static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx_, buf + update_len, &final_len) == 1;
  // Done before the result is checked, so neither outcome leaves the key schedule or a partial
  // block in ctx_.
  EVP_CIPHER_CTX_reset(ctx_);
  if (!ok) {
    free(buf);
    return ERR_CIPHER;
  }
  // Encrypting 5 bytes yields 0 from the update and 16 from the final step, so 16 is passed on.
  return out->AdoptMallocBuffer(buf, static_cast<size_t>(update_len + final_len));
}

}  // namespace qv
