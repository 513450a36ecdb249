#include "core/foundation/os/sha1.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>

#include "core/foundation/base/abort.h"
#include "core/foundation/base/hex.h"
#include "core/foundation/base/log.h"
#include "core/foundation/base/unique_fd.h"
#include "core/foundation/os/os_file.h"

namespace qv {
namespace {

constexpr size_t kBlockSize = 32768;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Fetched once: looking the method up for every digest costs about as much as hashing a small
// file. Kept for the life of the process.
const EVP_MD* Sha1Method() {
  static const EVP_MD* method = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return fetched != nullptr ? fetched : EVP_sha1();
  }();
  return method;
}

}  // namespace

struct Sha1Stream::Ctx {
  MdCtx md;
};

Sha1Stream::Sha1Stream() : ctx_(new Ctx{MdCtx(EVP_MD_CTX_new())}) { (void)Reset(); }

Sha1Stream::~Sha1Stream() = default;

bool Sha1Stream::Reset() {
  ok_ = ctx_->md && EVP_DigestInit_ex(ctx_->md.get(), Sha1Method(), nullptr) == 1;
  return ok_;
}

void Sha1Stream::Update(const void* data, size_t size) {
  if (ok_ && size > 0) ok_ = EVP_DigestUpdate(ctx_->md.get(), data, size) == 1;
}

bool Sha1Stream::HexDigest(std::string* out) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool done = ok_ && EVP_DigestFinal_ex(ctx_->md.get(), digest, &len) == 1;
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
  // Plain reads into one block per thread and one digest state per thread: a tree scan hashes
  // many small files, and buffered streams and fresh allocations would cost more than the hash.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    QV_LOG_W("open %s for sha1 fail: %s", path.c_str(), OsGetLastErr());
    return ERR_OS_IO;
  }
  thread_local Sha1Stream stream;
  thread_local std::unique_ptr<unsigned char[]> block(new unsigned char[kBlockSize]);
  if (!stream.Reset()) {
    QV_LOG_E("sha1 init fail: %s", quorvel_strerror(ERR_OS_IO));
    return ERR_OS_IO;
  }
  size_t filled = 0;
  for (;;) {
    ssize_t n = read(fd.get(), block.get() + filled, kBlockSize - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      QV_LOG_E("read %s for sha1 fail: %s", path.c_str(), OsGetLastErr());
      return ERR_OS_IO;
    }
    filled += static_cast<size_t>(n);
    if (filled == kBlockSize) {
      if (IsAborted()) {
        QV_LOG_I("sha1 of %s aborted", path.c_str());
        return ERR_OS_IO;
      }
      stream.Update(block.get(), filled);
      filled = 0;
      continue;
    }
    if (n == 0) break;
  }
  stream.Update(block.get(), filled);
  std::string hex;
  if (!stream.HexDigest(&hex)) {
    QV_LOG_E("sha1 final fail: %s", quorvel_strerror(ERR_OS_IO));
    return ERR_OS_IO;
  }
  *out = std::move(hex);
  return ERR_OK;
}

}  // namespace qv
