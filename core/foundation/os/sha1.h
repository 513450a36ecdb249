// SHA-1 of strings and of file contents. The lower-case hex form is what the core stores and
// exchanges: content hashes of file rows, the account token, discovery hashes.
#ifndef QV_CORE_FOUNDATION_OS_SHA1_H_
#define QV_CORE_FOUNDATION_OS_SHA1_H_

#include <stddef.h>

#include <memory>
#include <string>

#include "core/foundation/base/errors.h"

namespace qv {

// The digest of bytes fed piece by piece, so that data can be hashed as it passes by once.
class Sha1Stream {
 public:
  Sha1Stream();
  ~Sha1Stream();
  Sha1Stream(const Sha1Stream&) = delete;
  Sha1Stream& operator=(const Sha1Stream&) = delete;

  // Starts a new digest; false when the library could not set one up.
  bool Reset();
  void Update(const void* data, size_t size);
  // The digest of everything since Reset as 40 lower-case hex digits; false on failure. The
  // stream must be Reset before it is fed again.
  bool HexDigest(std::string* out);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  bool ok_ = false;
};

// The 20-byte digest of in's bytes into *out. Returns 0.
int Sha1Bin(const std::string& in, std::string* out);
// The digest as 40 lower-case hex digits. Returns 0.
int Sha1Hex(const std::string& in, std::string* out);

// Lower-case hex digest of a file's contents, read in blocks of 32 KiB. The abort flag is polled
// after every full block, so hashing a large file ends soon after shutdown begins. ERR_OS_IO when
// the file cannot be opened or read, or when the flag is raised; *out is written only on success.
[[nodiscard]] err_t FileSha1(const std::string& path, std::string* out);

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_OS_SHA1_H_
