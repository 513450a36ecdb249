#include "core/foundation/os/rooted_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "core/foundation/base/log.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/tmp_name_tag.h"

namespace qv {

namespace {

std::vector<std::string> Components(const std::string& rel) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos < rel.size()) {
    size_t next = rel.find('/', pos);
    if (next == std::string::npos) next = rel.size();
    if (next > pos) parts.push_back(rel.substr(pos, next - pos));
    pos = next + 1;
  }
  return parts;
}

std::string Join(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

bool IsEscapeComponent(const std::string& c) { return c == "." || c == ".."; }

// Component by component without following any symbolic link: the fallback where the kernel
// has no openat2.
int WalkNoFollow(int root_fd, const std::vector<std::string>& parts, int flags, mode_t mode) {
  int fd = dup(root_fd);
  if (fd < 0) return -1;
  for (size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    int f = last ? (flags | O_NOFOLLOW) : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int next = openat(fd, parts[i].c_str(), f, mode);
    int saved = errno;
    close(fd);
    errno = saved;
    if (next < 0) return -1;
    fd = next;
  }
  return fd;
}

// The process's umask as the kernel reports it (read, not set: umask() cannot be read without
// changing it for every thread meanwhile); -1 when it cannot be read.
int ProcessUmask() {
  UniqueFd fd(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  char buf[4096];
  ssize_t n = read(fd.get(), buf, sizeof(buf) - 1);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* line = strstr(buf, "\nUmask:");
  if (line == nullptr) return -1;
  char* end = nullptr;
  const char* digits = line + strlen("\nUmask:");
  const long value = strtol(digits, &end, 8);
  if (end == digits || value < 0 || value > 0777) return -1;
  return static_cast<int>(value);
}

// The prefix of the names the scan never enters nor lists (the tree's temporary folders have it
// too): a copy under way is never taken for a file of the tree.
constexpr char kTmpPrefix[] = ".qvtm";

// renameat2 with or without RENAME_NOREPLACE; on a file system without the flag, the best that can
// be done: test, then move.
int RenameAt(int from_dir, const char* from, int to_dir, const char* to, bool replace) {
  int rc = renameat2(from_dir, from, to_dir, to, replace ? 0 : RENAME_NOREPLACE);
  if (rc != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
    struct stat st;
    if (fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
      return -1;
    }
    rc = renameat(from_dir, from, to_dir, to);
  }
  return rc == 0 ? 0 : -1;
}

// A fresh name of kTmpPrefix and six letters or digits that mark it as this device's own.
bool TmpName(std::string* name) {
  *name = kTmpPrefix;
  return AppendTmpNameTail(name);
}

// Copies what is left of in to out: in the kernel where it can, else through a buffer.
bool CopyContent(int in, int out) {
  bool in_kernel = true;
  for (;;) {
    ssize_t n;
    if (in_kernel) {
      n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        in_kernel = false;
        continue;
      }
    } else {
      char buf[1 << 16];
      n = read(in, buf, sizeof(buf));
      if (n > 0 && !OsWriteAll(out, buf, static_cast<size_t>(n))) return false;
    }
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes the lock that keeps a sweep off the temporary fd just made at name in dir: false when a
// sweep holds it or took the name away first (the copy then goes to another name). A file system
// without locks keeps the temporary unlocked, and there no sweep removes one either.
bool HoldTmp(int dir, const char* name, int fd) {
  if (OsLockNow(fd) == EWOULDBLOCK) return false;
  struct stat mine;
  struct stat there;
  return fstat(fd, &mine) == 0 && fstatat(dir, name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameFile(mine, there);
}

bool SameContent(const struct stat& a, const struct stat& b) {
  return SameFile(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The move of a regular file that the kernel refused to rename across two mounts (EXDEV), even two
// mounts of one disk: its content, mode, owner and times go to a temporary name in the target's
// folder, on the target's own mount, which is then renamed onto the target as the rename would
// have done (replacing or not), and the source goes. Until that last rename nothing stands at the
// target; on failure the temporary goes, and source and target stay as they were. Anything but a
// regular file (a folder, a link) is not moved: EXDEV.
int CopyAcross(int from_dir, const char* from, int to_dir, const char* to, bool replace) {
  UniqueFd in(openat(from_dir, from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat before;
  if (!in) {
    if (errno == ELOOP) errno = EXDEV;
    return -1;
  }
  if (fstat(in.get(), &before) != 0) return -1;
  if (!S_ISREG(before.st_mode)) {
    errno = EXDEV;
    return -1;
  }
  // What would keep the source from going (a read-only mount, say) is known before the copy.
  if (faccessat(from_dir, ".", W_OK | X_OK, AT_EACCESS) != 0) return -1;
  struct stat there;
  if (!replace && fstatat(to_dir, to, &there, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  std::string tmp;
  UniqueFd out;
  for (int attempt = 0; attempt < 100 && !out; ++attempt) {
    if (!TmpName(&tmp)) return -1;
    out.reset(
        openat(to_dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out && errno != EEXIST) return -1;
    // Locked until the copy ends, however it ends: what a crash leaves unlocked a sweep removes.
    if (out && !HoldTmp(to_dir, tmp.c_str(), out.get())) out.reset();
  }
  if (!out) return -1;
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  // Another owner is kept where this process may give it (as root); elsewhere the file is ours.
  bool ok = (fchown(out.get(), before.st_uid, before.st_gid) == 0 || errno == EPERM) &&
            CopyContent(in.get(), out.get()) && fchmod(out.get(), before.st_mode & 0777) == 0 &&
            futimens(out.get(), times) == 0 && fsync(out.get()) == 0;
  if (ok) {
    // Written to while it was copied: the copy may hold half of each, so nothing moves.
    struct stat after;
    if (fstat(in.get(), &after) != 0) {
      ok = false;
    } else if (!SameContent(before, after)) {
      errno = EAGAIN;
      ok = false;
    }
  }
  if (!ok || RenameAt(to_dir, tmp.c_str(), to_dir, to, replace) != 0) {
    const int saved = errno;
    unlinkat(to_dir, tmp.c_str(), 0);
    errno = saved;
    return -1;
  }
  // A new file saved at the source's path meanwhile is not what moved: it stays.
  struct stat now;
  if (fstatat(from_dir, from, &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(before, now)) return 0;
  if (unlinkat(from_dir, from, 0) != 0 && errno != ENOENT) {
    // Not at both paths: a new target goes again; a replaced one cannot come back.
    const int saved = errno;
    if (!replace) unlinkat(to_dir, to, 0);
    errno = saved;
    return -1;
  }
  return 0;
}

// A rename, or where the kernel refuses it across mounts, the move of a regular file by copy.
int MoveAt(int from_dir, const char* from, int to_dir, const char* to, bool replace) {
  if (RenameAt(from_dir, from, to_dir, to, replace) == 0) return 0;
  if (errno != EXDEV) return -1;
  return CopyAcross(from_dir, from, to_dir, to, replace);
}

}  // namespace

bool IsMoveCopyTmpName(std::string_view name) {
  constexpr size_t kPrefix = sizeof(kTmpPrefix) - 1;
  if (name.size() != kPrefix + kTmpNameTailSize || name.substr(0, kPrefix) != kTmpPrefix) {
    return false;
  }
  return std::all_of(name.begin() + kPrefix, name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

int RemoveLeftMoveCopy(const std::string& path) {
  const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  // A user's file of the same form, or another device's temporary, is not ours to take.
  if (!IsMoveCopyTmpName(name) || !IsOwnTmpNameTail(name.substr(sizeof(kTmpPrefix) - 1))) {
    return 0;
  }
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return errno == ENOENT || errno == ELOOP ? 0 : -1;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) return 0;
  // A move under way holds the lock; so does another sweep, which removes it.
  if (OsLockNow(fd.get()) != 0) return 0;
  // The name still holds the file locked here: no move makes that name again while it is taken,
  // each temporary being made new.
  struct stat there;
  if (lstat(path.c_str(), &there) != 0 || !SameFile(st, there)) return 0;
  if (unlink(path.c_str()) != 0) return errno == ENOENT ? 0 : -1;
  QV_LOG_I("Removed %s, left by a move across mounts that did not end", path.c_str());
  return 1;
}

RootedDir::RootedDir(const std::string& root) : root_(root) {
  root_fd_ = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

RootedDir::RootedDir(RootedDir* parent, const std::string& rel)
    : root_((parent->root_ == "/" ? std::string() : parent->root_) + rel) {
  root_fd_ = parent->ok() ? parent->OpenBeneath(rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0) : -1;
}

RootedDir::~RootedDir() {
  ForgetParent();
  if (root_fd_ >= 0) close(root_fd_);
}

int RootedDir::OpenBeneath(const std::string& rel, int flags, mode_t mode) {
  std::vector<std::string> parts = Components(rel);
  for (const std::string& c : parts) {
    if (IsEscapeComponent(c)) {
      errno = EXDEV;
      return -1;
    }
  }
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  std::string path = Join(parts, parts.size());
  long fd = syscall(SYS_openat2, root_fd_, path.c_str(), &how, sizeof(how));
  if (fd < 0 && errno == ENOSYS) return WalkNoFollow(root_fd_, parts, flags | O_CLOEXEC, mode);
  return static_cast<int>(fd);
}

int RootedDir::OpenParent(const std::string& rel, bool create, std::string* last) {
  std::vector<std::string> parts = Components(rel);
  if (parts.empty()) {
    errno = EINVAL;
    return -1;
  }
  *last = parts.back();
  if (IsEscapeComponent(*last)) {
    errno = EXDEV;
    return -1;
  }
  const int dir_flags = O_RDONLY | O_DIRECTORY;
  if (parts.size() == 1) return dup(root_fd_);
  int fd = OpenBeneath(Join(parts, parts.size() - 1), dir_flags, 0);
  if (fd >= 0 || errno != ENOENT || !create) return fd;
  // Create the missing folders one by one, each resolved beneath the root again.
  int parent = dup(root_fd_);
  if (parent < 0) return -1;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (mkdirat(parent, parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
      int saved = errno;
      close(parent);
      errno = saved;
      return -1;
    }
    close(parent);
    parent = OpenBeneath(Join(parts, i + 1), dir_flags, 0);
    if (parent < 0) return -1;
  }
  return parent;
}

namespace {

// Folders remembered by one object, and by all objects of the process together: each holds a
// descriptor, and the process's descriptor limit is shared with everything else.
constexpr size_t kRememberedPerObject = 128;
std::atomic<long> g_remembered{0};

long RememberedBudget() {
  static const long budget = [] {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
      return static_cast<long>(RememberedFoldersBound(UINT64_MAX));
    }
    return static_cast<long>(RememberedFoldersBound(limit.rlim_cur));
  }();
  return budget;
}

}  // namespace

uint64_t RememberedFoldersBound(uint64_t descriptor_limit) {
  return std::clamp<uint64_t>(descriptor_limit / 8, 16, 512);
}

int RootedDir::Remember(const std::string& key, UniqueFd fd) {
  auto found = remembered_.find(key);
  if (found != remembered_.end()) {
    found->second.fd = std::move(fd);
    found->second.used = ++clock_;
    found->second.default_acl = -1;
    last_default_acl_ = &found->second.default_acl;
    return found->second.fd.get();
  }
  // One folder is always kept; beyond it, within both bounds, else in place of the least recently
  // used one.
  if (!remembered_.empty() &&
      (remembered_.size() >= kRememberedPerObject ||
       g_remembered.load(std::memory_order_relaxed) >= RememberedBudget())) {
    auto oldest = remembered_.begin();
    for (auto it = remembered_.begin(); it != remembered_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    remembered_.erase(oldest);
    g_remembered.fetch_sub(1, std::memory_order_relaxed);
  }
  Remembered& entry = remembered_[key];
  g_remembered.fetch_add(1, std::memory_order_relaxed);
  entry.fd = std::move(fd);
  entry.used = ++clock_;
  last_default_acl_ = &entry.default_acl;
  return entry.fd.get();
}

int RootedDir::ParentFolder(const std::vector<std::string>& parts, bool create) {
  last_default_acl_ = nullptr;
  const size_t depth = parts.size() - 1;
  if (depth == 0) {
    last_default_acl_ = &root_default_acl_;
    return root_fd_;
  }
  const std::string key = Join(parts, depth);
  auto found = remembered_.find(key);
  if (found != remembered_.end()) {
    found->second.used = ++clock_;
    last_default_acl_ = &found->second.default_acl;
    return found->second.fd.get();
  }
  // One lookup from the root finds an existing folder; a missing one is made by a walk that
  // starts at its deepest remembered ancestor, or at the root.
  UniqueFd opened(OpenBeneath(key, O_RDONLY | O_DIRECTORY, 0));
  if (opened) return Remember(key, std::move(opened));
  if (errno != ENOENT || !create) return -1;
  size_t start = 0;
  int fd = root_fd_;
  for (size_t n = depth - 1; n > 0; --n) {
    auto ancestor = remembered_.find(Join(parts, n));
    if (ancestor != remembered_.end()) {
      start = n;
      fd = ancestor->second.fd.get();
      break;
    }
  }
  UniqueFd walked;
  for (size_t i = start; i < depth; ++i) {
    const char* name = parts[i].c_str();
    const int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(openat(fd, name, dir_flags));
    if (!next && errno == ENOENT && create) {
      if (mkdirat(fd, name, 0777) != 0 && errno != EEXIST) return -1;
      next.reset(openat(fd, name, dir_flags));
    }
    if (!next && (errno == ELOOP || errno == ENOTDIR)) {
      // A link: followed only as far as it stays beneath the root.
      next.reset(OpenBeneath(Join(parts, i + 1), O_RDONLY | O_DIRECTORY, 0));
    }
    if (!next) return -1;
    walked = std::move(next);
    fd = walked.get();
  }
  return Remember(key, std::move(walked));
}

void RootedDir::ForgetParent() {
  last_default_acl_ = nullptr;
  g_remembered.fetch_sub(static_cast<long>(remembered_.size()), std::memory_order_relaxed);
  remembered_.clear();
}

template <typename Step>
int RootedDir::AtParent(const std::string& rel, bool create, bool* parent_failed, Step step) {
  if (parent_failed != nullptr) *parent_failed = false;
  std::vector<std::string> parts = Components(rel);
  if (parts.empty()) {
    errno = EINVAL;
    return -1;
  }
  for (const std::string& c : parts) {
    if (IsEscapeComponent(c)) {
      errno = EXDEV;
      return -1;
    }
  }
  for (int attempt = 0;; ++attempt) {
    const bool from_cache =
        parts.size() > 1 && remembered_.count(Join(parts, parts.size() - 1)) > 0;
    int dir = ParentFolder(parts, create);
    int rc = dir < 0 ? -1 : step(dir, parts.back().c_str());
    if (rc >= 0 || errno != ENOENT || !from_cache || attempt > 0) {
      if (dir < 0 && parent_failed != nullptr) *parent_failed = true;
      return rc;
    }
    ForgetParent();
  }
}

bool RootedDir::HasDefaultAcl(int fd) {
  int* slot = last_default_acl_;
  if (slot != nullptr && *slot >= 0) return *slot != 0;
  const int saved = errno;
  const ssize_t size = fgetxattr(fd, "system.posix_acl_default", nullptr, 0);
  // Only "none" and "this file system has none" count as none.
  const bool has = !(size < 0 && (errno == ENODATA || errno == EOPNOTSUPP || errno == ENOTSUP));
  errno = saved;
  if (slot != nullptr) *slot = has ? 1 : 0;
  return has;
}

int RootedDir::CreateFile(const std::string& rel, bool* parent_failed, mode_t mode,
                          bool* mode_exact) {
  mode &= 0777;
  if (mode_exact != nullptr) {
    *mode_exact = false;
    if (umask_ == -2) umask_ = ProcessUmask();
  }
  return AtParent(rel, true, parent_failed, [&](int dir, const char* last) {
    // A file made here is a regular file; only one that was there already needs a look.
    UniqueFd fd(openat(dir, last, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd) {
      if (mode_exact != nullptr) {
        *mode_exact =
            umask_ >= 0 && (mode & static_cast<mode_t>(umask_)) == 0 && !HasDefaultAcl(dir);
      }
      return fd.release();
    }
    if (errno != EEXIST) return -1;
    // Non-blocking, so that a fifo cannot hold the open.
    fd.reset(openat(dir, last, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return -1;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      errno = EINVAL;
      return -1;
    }
    return fd.release();
  });
}

int RootedDir::MakeDirectory(const std::string& rel, mode_t mode) {
  mode &= 0777;
  return AtParent(rel, true, nullptr, [mode](int dir, const char* last) {
    if (mkdirat(dir, last, mode) == 0) return 0;
    if (errno != EEXIST) return -1;
    UniqueFd fd(openat(dir, last, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      if (errno == ELOOP) errno = ENOTDIR;
      return -1;
    }
    return fchmod(fd.get(), mode) == 0 ? 1 : -1;
  });
}

int RootedDir::Stat(const std::string& rel, struct stat* st) {
  // A plain entry is examined in its folder in one call; only a final link needs the lookup
  // that follows it beneath the root.
  std::vector<std::string> parts = Components(rel);
  const bool plain = !parts.empty() && std::none_of(parts.begin(), parts.end(), IsEscapeComponent);
  if (plain) {
    int dir = ParentFolder(parts, false);
    if (dir < 0) return -1;
    if (fstatat(dir, parts.back().c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISLNK(st->st_mode)) return 0;
  }
  int fd = OpenBeneath(rel, O_PATH, 0);
  if (fd < 0) return -1;
  int rc = fstat(fd, st);
  int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

int RootedDir::OpenForRead(const std::string& rel, struct stat* st) {
  // Non-blocking, so that a fifo cannot hold the open; reads of a regular file ignore the flag.
  UniqueFd fd(OpenBeneath(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0));
  if (!fd) return -1;
  if (fstat(fd.get(), st) != 0) return -1;
  if (!S_ISREG(st->st_mode)) {
    errno = EINVAL;
    return -1;
  }
  return fd.release();
}

int RootedDir::Lstat(const std::string& rel, struct stat* st) {
  std::string last;
  int dir = OpenParent(rel, false, &last);
  if (dir < 0) return -1;
  int rc = fstatat(dir, last.c_str(), st, AT_SYMLINK_NOFOLLOW);
  int saved = errno;
  close(dir);
  errno = saved;
  return rc;
}

int RootedDir::Rename(const std::string& from, const std::string& to, bool replace) {
  // Folders move: the remembered one may no longer be where its path says.
  ForgetParent();
  std::string from_last;
  int from_dir = OpenParent(from, false, &from_last);
  if (from_dir < 0) return -1;
  std::string to_last;
  int to_dir = OpenParent(to, true, &to_last);
  if (to_dir < 0) {
    int saved = errno;
    close(from_dir);
    errno = saved;
    return -1;
  }
  int rc = MoveAt(from_dir, from_last.c_str(), to_dir, to_last.c_str(), replace);
  int saved = errno;
  close(from_dir);
  close(to_dir);
  errno = saved;
  return rc;
}

int RootedDir::MoveFrom(RootedDir* source, const std::string& from, const std::string& to,
                        bool replace) {
  std::vector<std::string> from_parts = Components(from);
  std::vector<std::string> to_parts = Components(to);
  if (from_parts.empty() || to_parts.empty()) {
    errno = EINVAL;
    return -1;
  }
  for (const auto* parts : {&from_parts, &to_parts}) {
    if (std::any_of(parts->begin(), parts->end(), IsEscapeComponent)) {
      errno = EXDEV;
      return -1;
    }
  }
  int from_dir = source->ParentFolder(from_parts, false);
  if (from_dir < 0) return -1;
  int to_dir = ParentFolder(to_parts, true);
  if (to_dir < 0) return -1;
  if (MoveAt(from_dir, from_parts.back().c_str(), to_dir, to_parts.back().c_str(), replace) != 0) {
    return -1;
  }
  // A folder that moved away may hold the source's remembered folder; this object's own one is
  // a parent of the target and stays where it was.
  const std::string moved = Join(from_parts, from_parts.size());
  for (const auto& [key, entry] : source->remembered_) {
    if (key.compare(0, moved.size(), moved) == 0 &&
        (key.size() == moved.size() || key[moved.size()] == '/')) {
      source->ForgetParent();
      break;
    }
  }
  return 0;
}

int RootedDir::Unlink(const std::string& rel) {
  std::string last;
  int dir = OpenParent(rel, false, &last);
  if (dir < 0) return -1;
  int rc = unlinkat(dir, last.c_str(), 0);
  int saved = errno;
  close(dir);
  errno = saved;
  return rc;
}

int RootedDir::RemoveDirectory(const std::string& rel) {
  ForgetParent();
  std::string last;
  int dir = OpenParent(rel, false, &last);
  if (dir < 0) return -1;
  int rc = unlinkat(dir, last.c_str(), AT_REMOVEDIR);
  int saved = errno;
  close(dir);
  errno = saved;
  return rc;
}

int RootedDir::CreateDirectory(const std::string& rel) {
  std::string last;
  int dir = OpenParent(rel, true, &last);
  if (dir < 0) return -1;
  int rc = 0;
  if (mkdirat(dir, last.c_str(), 0777) != 0) {
    rc = -1;
    if (errno == EEXIST) {
      struct stat st;
      if (Stat(rel, &st) == 0 && S_ISDIR(st.st_mode)) {
        rc = 1;
      } else {
        errno = ENOTDIR;
      }
    }
  }
  int saved = errno;
  close(dir);
  errno = saved;
  return rc;
}

int RootedDir::Chmod(const std::string& rel, mode_t mode) {
  std::string last;
  int dir = OpenParent(rel, false, &last);
  if (dir < 0) return -1;
  mode &= 0777;
  // The C library does this without following a final link (through /proc) and refuses a link
  // with EOPNOTSUPP; it says the same when /proc is missing, so tell the two apart.
  int rc = fchmodat(dir, last.c_str(), mode, AT_SYMLINK_NOFOLLOW);
  if (rc != 0 && errno == EOPNOTSUPP) {
    struct stat st;
    if (fstatat(dir, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
      } else {
        rc = fchmodat(dir, last.c_str(), mode, 0);
      }
    }
  }
  int saved = errno;
  close(dir);
  errno = saved;
  return rc == 0 ? 0 : -1;
}

int RootedDir::SetMtime(const std::string& rel, int64_t mtime_ms) {
  std::string last;
  int dir = OpenParent(rel, false, &last);
  if (dir < 0) return -1;
  int rc = -1;
  struct stat st;
  if (fstatat(dir, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
    } else {
      struct timespec times[2];
      times[0].tv_sec = 0;
      times[0].tv_nsec = UTIME_OMIT;
      int64_t ms = mtime_ms % 1000;
      int64_t sec = mtime_ms / 1000;
      if (ms < 0) {  // times before 1970 round towards the past
        ms += 1000;
        sec -= 1;
      }
      times[1].tv_sec = static_cast<time_t>(sec);
      times[1].tv_nsec = static_cast<long>(ms * 1000000);
      // Not following the last component: should a link be swapped in after the look, its own
      // time changes and nothing it points to.
      rc = utimensat(dir, last.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
  }
  int saved = errno;
  close(dir);
  errno = saved;
  return rc == 0 ? 0 : -1;
}

}  // namespace qv
