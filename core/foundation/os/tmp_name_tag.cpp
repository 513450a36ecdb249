/*
 * Makes and recognises tails of temporary names: a random part followed by a mark computed from it
 * with HMAC-SHA256. LoadTmpNameKey reads the key from the data folder or makes a new one, and
 * shares it through SetTmpNameKey. AppendTmpNameTail and IsOwnTmpNameTail both compute the mark
 * with TmpNameTail, so they agree as long as the key stays the same. Without a key, names get a
 * purely random tail and no tail is recognised.
 */
#include "core/foundation/os/tmp_name_tag.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/foundation/base/log.h"
#include "core/foundation/base/mutex.h"
#include "core/foundation/base/unique_fd.h"
#include "core/foundation/os/os_file.h"

namespace qv {

namespace {

constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Less the terminating zero: 26 + 26 + 10 = 62 characters.
constexpr size_t kCharCount = sizeof(kChars) - 1;
constexpr size_t kRandomPart = kTmpNameTailSize / 2;
constexpr size_t kKeyBytes = 32;

Mutex key_mutex;
std::string tmp_name_key GUARDED_BY(key_mutex);

// Spelled out as ranges because isalnum depends on the locale; this accepts exactly the characters
// of kChars.
bool IsAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool AllAlnum(std::string_view text) { return std::all_of(text.begin(), text.end(), IsAlnum); }

std::string Key() {
  // Returns a copy, so the lock is not held while a mark is computed.
  MutexAuto lock(&key_mutex);
  return tmp_name_key;
}

std::string KeyPath(const std::string& data_folder) {
  std::string path = data_folder;
  (void)OsPathAppend(&path, kTmpNameKeyFile);
  return path;
}

// The key kept at path: a regular file of exactly its size (a link there is not followed).
bool ReadKeyFile(const std::string& path, std::string* key) {
  // O_NONBLOCK keeps the open from waiting if a pipe stands at path; the check for a regular file
  // then turns it down.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return false;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeyBytes)) {
    errno = EINVAL;
    return false;
  }
  std::string bytes(kKeyBytes, '\0');
  size_t got = 0;
  while (got < kKeyBytes) {
    const ssize_t n = read(fd.get(), bytes.data() + got, kKeyBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The file ended early although fstat gave the full size. An end of file sets no errno, and
      // the caller reads it.
      if (n == 0) errno = EINVAL;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  *key = std::move(bytes);
  return true;
}

// A new key written whole beside path, then moved onto it: a stop half-way leaves no short key.
bool MakeKeyFile(const std::string& path, std::string* key) {
  std::string bytes(kKeyBytes, '\0');
  if (!OsRandomBytes(bytes.data(), bytes.size())) return false;
  std::string tmp = path + ".";
  if (!OsAppendRandomName(&tmp)) return false;
  UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  // The data is synced before the rename, so path does not come to name a file whose bytes have
  // yet to reach the disk.
  if (!OsWriteAll(fd.get(), bytes.data(), bytes.size()) || fsync(fd.get()) != 0 ||
      rename(tmp.c_str(), path.c_str()) != 0) {
    // unlink may change errno, which the caller logs as the reason for the failure.
    const int saved = errno;
    unlink(tmp.c_str());
    errno = saved;
    return false;
  }
  *key = std::move(bytes);
  return true;
}

}  // namespace

bool LoadTmpNameKey(const std::string& data_folder) {
  const std::string path = KeyPath(data_folder);
  std::string key;
  if (!ReadTmpNameKey(data_folder, &key)) {
    // Taken before another call can change errno. A missing file is normal on first use and is
    // replaced without a warning.
    const bool missing = errno == ENOENT;
    if (!missing) {
      QV_LOG_W("Key of temporary names(%s) cannot be read : %s: a new one is made", path.c_str(),
               OsGetLastErr());
    }
    if (!MakeKeyFile(path, &key)) {
      QV_LOG_W(
          "Key of temporary names(%s) cannot be made : %s: temporaries a crash leaves are not "
          "removed",
          path.c_str(), OsGetLastErr());
      // Drops any key set earlier, so new names fall back to purely random tails.
      SetTmpNameKey(std::string());
      return false;
    }
  }
  SetTmpNameKey(key);
  return true;
}

bool ReadTmpNameKey(const std::string& data_folder, std::string* key) {
  return ReadKeyFile(KeyPath(data_folder), key);
}

void SetTmpNameKey(const std::string& key) {
  MutexAuto lock(&key_mutex);
  tmp_name_key = key;
}

bool AppendTmpNameTail(std::string* name) {
  const std::string key = Key();
  if (key.empty()) return OsAppendRandomName(name, kTmpNameTailSize);
  std::string random;
  if (!OsAppendRandomName(&random, kRandomPart)) return false;
  const std::string tail = TmpNameTail(key, random);
  // Unmarked, the name is still a fresh one: only no sweep will take it.
  if (tail.empty()) return OsAppendRandomName(name, kTmpNameTailSize);
  name->append(tail);
  return true;
}

bool MarkedTmpPath(const std::string& dir, const std::string& prefix, std::string* out) {
  if (out == nullptr) {
    errno = EINVAL;
    return false;
  }
  return OsTempPath(dir, prefix, out, AppendTmpNameTail);
}

bool IsOwnTmpNameTail(std::string_view tail) {
  // The cheap shape test comes first and also guarantees that the substr below stays in range.
  if (tail.size() != kTmpNameTailSize || !AllAlnum(tail)) return false;
  const std::string key = Key();
  if (key.empty()) return false;
  // Recomputes the mark from the tail's own random part; a name made under another key matches
  // only by chance.
  return TmpNameTail(key, tail.substr(0, kRandomPart)) == tail;
}

std::string TmpNameTail(std::string_view key, std::string_view random) {
  if (key.empty() || random.size() != kRandomPart || !AllAlnum(random)) return std::string();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  // The mark is built from the first four digest bytes, so a shorter digest counts as failure.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(random.data()), random.size(), digest,
           &digest_size) == nullptr ||
      digest_size < 4) {
    return std::string();
  }
  // 32 bits spread over the 62^3 marks: each as likely as another to within one part in 10^4.
  uint32_t value = (static_cast<uint32_t>(digest[0]) << 24) |
                   (static_cast<uint32_t>(digest[1]) << 16) |
                   (static_cast<uint32_t>(digest[2]) << 8) | static_cast<uint32_t>(digest[3]);
  std::string tail(random);
  for (size_t i = 0; i < kTmpNameTailSize - kRandomPart; ++i) {
    // Takes base-62 digits, lowest first: a value of 1000 gives 8, 16 and 0, which are the
    // characters I, Q and A.
    tail.push_back(kChars[value % kCharCount]);
    value /= kCharCount;
  }
  return tail;
}

}  // namespace qv
