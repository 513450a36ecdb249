#include "core/foundation/os/os_file.h"

#include <errno.h>
#include <fcntl.h>
#include <fts.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

namespace qv {
namespace {

bool IsDriveForm(const std::string& path) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (path.size() == 2) return letter(path[0]) && path[1] == ':';
  if (path.size() == 3) return letter(path[0]) && path[1] == ':' && path[2] == '/';
  return false;
}

// What an existing entry at path means for a directory that should be there: 0 when it is one
// (links followed), 1 when it is a regular file that force may replace, -1 otherwise.
int ExistingEntryKind(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) return 0;
  if (S_ISREG(st.st_mode)) return 1;
  struct stat target;
  if (S_ISLNK(st.st_mode) && stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) return 0;
  return -1;
}

// The move itself when an existing target must stay: one atomic step, so nothing can slip in
// between a test and the rename.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: the best we can do is test, then move.
  struct stat st;
  if (lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
}

int MoveOnce(const std::string& from, const std::string& to, bool overwrite) {
  if (overwrite) return rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
  return RenameNoReplace(from, to);
}

}  // namespace

int OsStat(const std::string& path, OsFileStat* out) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // A parent that is no longer a directory means the entry is gone, just as ENOENT does.
    if (errno == ENOENT || errno == ENOTDIR) return ENOENT;
    return -1;
  }
  int type;
  if (S_ISREG(st.st_mode)) {
    type = OS_FILE_TYPE_FILE;
  } else if (S_ISDIR(st.st_mode)) {
    type = OS_FILE_TYPE_DIR;
  } else {
    return ENOENT;
  }
  out->type = type;
  out->path = path;
  out->mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  out->length = static_cast<int64_t>(st.st_size);
  out->unix_attr = static_cast<int>(st.st_mode & 0xfff);
  out->dev = static_cast<uint64_t>(st.st_dev);
  return 0;
}

int OsLockNow(int fd) {
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

bool OsExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool OsFileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool OsDirExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FILE* OsFopen(const std::string& path, const char* mode) { return fopen(path.c_str(), mode); }

int OsDeleteFile(const std::string& path, bool /*unused*/) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  return -1;
}

int OsDeleteDirectory(const std::string& path) {
  if (rmdir(path.c_str()) == 0 || errno == ENOENT) return 0;
  if (errno == ENOTDIR) return OsDeleteFile(path);
  return -1;
}

int OsDeleteDirectories(const std::string& path, bool with_root) {
  char* roots[] = {const_cast<char*>(path.c_str()), nullptr};
  FTS* fts = fts_open(roots, FTS_NOCHDIR | FTS_PHYSICAL, nullptr);
  if (fts == nullptr) return errno == ENOENT ? 0 : -1;
  int result = 0;
  for (;;) {
    errno = 0;
    FTSENT* ent = fts_read(fts);
    if (ent == nullptr) {
      if (errno != 0) result = -1;
      break;
    }
    int rc = 0;
    switch (ent->fts_info) {
      case FTS_NS:
        // Gone before we got to it (or no root at all): nothing left to delete there.
        if (ent->fts_errno == ENOENT) continue;
        [[fallthrough]];
      case FTS_DNR:
      case FTS_ERR:
        // Contents we cannot see cannot be deleted; do not report the tree as gone.
        errno = ent->fts_errno;
        rc = -1;
        break;
      case FTS_DP:
        if (ent->fts_level == FTS_ROOTLEVEL && !with_root) continue;
        rc = rmdir(ent->fts_accpath);
        break;
      case FTS_F:
      case FTS_SL:
      case FTS_SLNONE:
        if (ent->fts_level == FTS_ROOTLEVEL && !with_root) continue;
        rc = unlink(ent->fts_accpath);
        break;
      default:
        break;
    }
    if (rc != 0) {
      result = -1;
      break;
    }
  }
  int saved = errno;
  fts_close(fts);
  errno = saved;
  return result;
}

int OsCreateDirectory(const std::string& path, bool force, int mode) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return 0;
    if (errno == ENOENT) {
      if (attempt > 0) return -1;
      std::string parent = OsDirName(path);
      if (parent == path) return -1;
      if (int rc = OsCreateDirectory(parent, force, mode); rc != 0) return rc;
      continue;
    }
    if (errno != EEXIST) return -1;
    int kind = ExistingEntryKind(path);
    if (kind == 0) return 0;
    // A regular file that force replaces gets one more mkdir; anything else that is not a
    // directory cannot serve as one, and saying it can would only move the failure to the caller.
    if (kind == 1 && force && attempt == 0) {
      if (unlink(path.c_str()) != 0) return -1;
      continue;
    }
    errno = EEXIST;
    return -1;
  }
  return -1;
}

int OsRename(const std::string& from, const std::string& to, bool overwrite) {
  if (MoveOnce(from, to, overwrite) == 0) return 0;
  int saved = errno;
  std::string parent = OsDirName(to);
  if (OsDirExists(parent)) {
    errno = saved;
    return -1;
  }
  if (OsCreateDirectory(parent, false) != 0) return -1;
  return MoveOnce(from, to, overwrite);
}

int OsSetMtime(const std::string& path, int64_t mtime_ms) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  struct timespec times[2];
  times[0] = st.st_atim;
  int64_t ms = mtime_ms % 1000;
  int64_t sec = mtime_ms / 1000;
  if (ms < 0) {  // times before 1970 round towards the past, as a timeval wants
    ms += 1000;
    sec -= 1;
  }
  times[1].tv_sec = static_cast<time_t>(sec);
  times[1].tv_nsec = static_cast<long>(ms * 1000000);
  return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}

int OsChmod(const std::string& path, int mode) {
  mode_t bits = static_cast<mode_t>(mode & 0xffff);
  if (fchmodat(AT_FDCWD, path.c_str(), bits, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  if (errno != EOPNOTSUPP) return -1;
  // The C library refuses links with EOPNOTSUPP, but also says so when it cannot reach /proc to
  // do the job; tell the two apart.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return chmod(path.c_str(), bits) == 0 ? 0 : -1;
}

std::string OsDirName(const std::string& path) {
  if (path.empty()) return ".";
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return IsDriveForm(path) ? path : ".";
  // "a//b" names the same parent as "a/b".
  size_t parent_end = path.find_last_not_of('/', slash);
  if (parent_end == std::string::npos) return "/";
  return path.substr(0, parent_end + 1);
}

int OsPathAppend(std::string* path, const std::string& component) {
  if (!path->empty() && path->back() != '/') path->push_back('/');
  path->append(component);
  return 0;
}

bool OsRandomBytes(void* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = getrandom(static_cast<char*>(out) + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

bool OsAppendRandomName(std::string* name, size_t count) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[16];
  count = std::min(count, sizeof(bytes));
  if (!OsRandomBytes(bytes, count)) return false;
  for (size_t i = 0; i < count; ++i) name->push_back(kChars[bytes[i] % (sizeof(kChars) - 1)]);
  return true;
}

bool OsTempPath(const std::string& dir, const std::string& prefix, std::string* out,
                bool (*append)(std::string* name)) {
  if (out == nullptr) return false;
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name = dir + "/" + prefix;
    if (!(append != nullptr ? append(&name) : OsAppendRandomName(&name))) return false;
    struct stat st;
    if (lstat(name.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return false;
    *out = std::move(name);
    return true;
  }
  errno = EEXIST;
  return false;
}

int OsAddHiddenAttr(const std::string& /*path*/) { return 0; }

const char* OsGetLastErr() {
  // strerror's buffer is shared between threads; each thread gets its own here.
  thread_local char buf[256];
  return strerror_r(errno, buf, sizeof(buf));
}

bool OsWriteAll(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

uint64_t OsRaiseDescriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur != limit.rlim_max) {
    const rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = soft;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace qv
