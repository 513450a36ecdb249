/*
 * Confines file work to one folder by holding a descriptor of it and resolving paths relative to
 * that descriptor. Paths are cut into components, checked for dot names, then opened by openat2
 * with a beneath-only rule, or by a component walk where the kernel lacks that call. Creating
 * calls first get the parent folder's descriptor and then act on the last name inside it, so
 * swapping a parent for a link in between does not redirect them. Failures come back as -1 with
 * errno, which is saved where a close could overwrite it.
 */
#include "core/foundation/rooted_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

namespace qv {

namespace {

// Empty pieces are dropped: "/a//b" gives "a" and "b", and "/" gives none. Losing the leading
// slash matters, since RESOLVE_BENEATH refuses absolute paths.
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
  // No components means the root itself; an empty path would make openat2 fail.
  return out.empty() ? "." : out;
}

// Refused wherever they stand, so "a/../b" fails even though it would stay inside the folder.
bool IsEscapeComponent(const std::string& c) { return c == "." || c == ".."; }

// Component by component without following any symbolic link: the fallback where the kernel
// has no openat2.
int WalkNoFollow(int root_fd, const std::vector<std::string>& parts, int flags, mode_t mode) {
  int fd = dup(root_fd);
  if (fd < 0) return -1;
  for (size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    // Intermediate components must be real folders; the caller's flags, such as O_CREAT, apply to
    // the last one alone.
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

}  // namespace

RootedDir::RootedDir(const std::string& root) : root_(root) {
  root_fd_ = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

RootedDir::~RootedDir() {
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
  // openat2 fails with EINVAL when a mode is given without a creating flag.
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
  // A duplicate, because the caller closes what it gets and root_fd_ must stay open.
  if (parts.size() == 1) return dup(root_fd_);
  int fd = OpenBeneath(Join(parts, parts.size() - 1), dir_flags, 0);
  if (fd >= 0 || errno != ENOENT || !create) return fd;
  // Create the missing folders one by one, each resolved beneath the root again.
  int parent = dup(root_fd_);
  if (parent < 0) return -1;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // For "/a/b/c" the loop makes a, reopens it, makes b in it and returns "a/b", leaving c to the
    // caller. EEXIST is accepted because the reopen below fails if the entry is not a folder.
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

int RootedDir::CreateFile(const std::string& rel) {
  std::string last;
  int dir = OpenParent(rel, true, &last);
  if (dir < 0) return -1;
  int fd = openat(dir, last.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  int saved = errno;
  close(dir);
  errno = saved;
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

int RootedDir::MakeDirectory(const std::string& rel, mode_t mode) {
  mode &= 0777;
  std::string last;
  int dir = OpenParent(rel, true, &last);
  if (dir < 0) return -1;
  int rc = 0;
  if (mkdirat(dir, last.c_str(), mode) != 0) {
    if (errno != EEXIST) {
      rc = -1;
    } else {
      // Changing the mode through a descriptor makes it hit the folder opened here, not whatever a
      // link of that name points to.
      int fd = openat(dir, last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        if (errno == ELOOP) errno = ENOTDIR;
        rc = -1;
      } else {
        rc = fchmod(fd, mode) == 0 ? 1 : -1;
        int saved = errno;
        close(fd);
        errno = saved;
      }
    }
  }
  int saved = errno;
  close(dir);
  errno = saved;
  return rc;
}

int RootedDir::Stat(const std::string& rel, struct stat* st) {
  // O_PATH examines the entry without opening it for I/O, so a FIFO does not block and no read
  // permission on the file is needed.
  int fd = OpenBeneath(rel, O_PATH, 0);
  if (fd < 0) return -1;
  int rc = fstat(fd, st);
  int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

int RootedDir::OpenForRead(const std::string& rel, struct stat* st) {
  struct stat first;
  if (Stat(rel, &first) != 0) return -1;
  if (!S_ISREG(first.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  // If a FIFO took the file's place after Stat, O_NONBLOCK keeps this open from waiting for a
  // writer. The flag is removed once the checks pass.
  int fd = OpenBeneath(rel, O_RDONLY | O_NONBLOCK, 0);
  if (fd < 0) return -1;
  // The entry may have been swapped between the two looks: serve only what was examined.
  if (fstat(fd, st) != 0 || st->st_ino != first.st_ino || st->st_dev != first.st_dev ||
      !S_ISREG(st->st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace qv
