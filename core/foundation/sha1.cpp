/*
 * Computes SHA-1 digests through OpenSSL's EVP interface: piecewise with a stream object, in one
 * call over a string, or over a file read in blocks. The stream carries ok_ from Reset through
 * Update to HexDigest, so a failed step makes the later ones do nothing and shows up as false at
 * the end.
 */
#include "core/foundation/sha1.h"

#include <openssl/evp.h>

#include <memory>

#include "core/foundation/abort.h"
#include "core/foundation/hex.h"
#include "core/foundation/log.h"
#include "core/foundation/os_file.h"
#include "core/foundation/std_file.h"

namespace qv {
namespace {

constexpr size_t kBlockSize = 32768;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

}  // namespace

struct Sha1Stream::Ctx {
  MdCtx md;
};

Sha1Stream::Sha1Stream() : ctx_(new Ctx{MdCtx(EVP_MD_CTX_new())}) { (void)Reset(); }

Sha1Stream::~Sha1Stream() = default;

// Also covers a context that could not be allocated: ok_ then stays false and the null pointer is
// not handed to OpenSSL.
bool Sha1Stream::Reset() {
  ok_ = ctx_->md && EVP_DigestInit_ex(ctx_->md.get(), EVP_sha1(), nullptr) == 1;
  return ok_;
}

void Sha1Stream::Update(const void* data, size_t size) {
  if (ok_ && size > 0) ok_ = EVP_DigestUpdate(ctx_->md.get(), data, size) == 1;
}

bool Sha1Stream::HexDigest(std::string* out) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool done = ok_ && EVP_DigestFinal_ex(ctx_->md.get(), digest, &len) == 1;
  // Finalizing uses up the context, so until the next Reset further Update calls do nothing and a
  // second HexDigest returns false.
  ok_ = false;
  if (!done) return false;
  BinToHex('x', std::string(reinterpret_cast<const char*>(digest), len), out);
  return true;
}

int Sha1Bin(const std::string& in, std::string* out) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr) != 1) {
    // Only an allocation failure inside OpenSSL gets here; there is no sane digest to return.
    QV_LOG_E("sha1 digest failed");
    out->clear();
    return -1;
  }
  out->assign(reinterpret_cast<const char*>(digest), len);
  return 0;
}

int Sha1Hex(const std::string& in, std::string* out) {
  std::string bin;
  if (Sha1Bin(in, &bin) != 0) {
    out->clear();
    return -1;
  }
  BinToHex('x', bin, out);
  return 0;
}

err_t FileSha1(const std::string& path, std::string* out) {
  StdFile file;
  if (file.Open(path, "rb") != 0) {
    QV_LOG_W("open %s for sha1 fail: %s", path.c_str(), OsGetLastErr());
    return ERR_OS_IO;
  }
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) {
    QV_LOG_E("sha1 init fail: %s", quorvel_strerror(ERR_OS_IO));
    return ERR_OS_IO;
  }
  std::unique_ptr<unsigned char[]> block(new unsigned char[kBlockSize]);
  for (;;) {
    size_t n = file.Read(block.get(), 1, kBlockSize);
    // A full block means more may follow; a short one is the end or a read error, told apart
    // below. A file of 70000 bytes is read as 32768, 32768 and 4464; one of exactly 32768 needs a
    // second read that gives 0.
    if (n == kBlockSize) {
      // Checked after full blocks, so a file under 32768 bytes is hashed to its end regardless.
      // The caller gets the same code as for a read error, with out untouched.
      if (IsAborted()) {
        QV_LOG_I("sha1 of %s aborted", path.c_str());
        return ERR_OS_IO;
      }
      EVP_DigestUpdate(ctx.get(), block.get(), n);
      continue;
    }
    if (!file.AtEof()) {
      QV_LOG_E("read %s for sha1 fail: %s", path.c_str(), OsGetLastErr());
      return ERR_OS_IO;
    }
    EVP_DigestUpdate(ctx.get(), block.get(), n);
    break;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    QV_LOG_E("sha1 final fail: %s", quorvel_strerror(ERR_OS_IO));
    return ERR_OS_IO;
  }
  BinToHex('x', std::string(reinterpret_cast<const char*>(digest), len), out);
  return ERR_OK;
}

}  // namespace qv
