/*
 * Deletes a path and, for a folder, everything below it, depth first. RemoveTree handles plain
 * files and links itself and hands an opened folder to EmptyFolder, which works relative to folder
 * descriptors and calls itself for subfolders. Failures do not stop the walk; they go through
 * Fail, and an entry that has already vanished counts as removed.
 */
#include "app/platform/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace qv::platform {

namespace {

// Where one removal reports its first failure.
struct Outcome {
  QString* error;          // may be null
  RemoveFailure* failure;  // never null
};

// Keeps the first failure only: if d/a/f cannot be deleted, removing d/a and d then fails as well,
// but the report still names d/a/f. Values already set by the caller are kept too, so both should
// arrive empty.
bool Fail(Outcome& out, const std::string& what, int err) {
  if (out.error != nullptr && out.error->isEmpty()) {
    *out.error = QString::fromStdString(what + ": " + std::strerror(err));
  }
  if (out.failure->error_number == 0) {
    out.failure->path = QString::fromStdString(what);
    out.failure->error_number = err;
  }
  return false;
}

// Empties the folder open as dir_fd (which this function closes) and everything below it.
bool EmptyFolder(int dir_fd, const std::string& shown, Outcome& out) {
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    // Saved first because close may change errno; the descriptor is still ours, as fdopendir takes
    // it over only on success.
    int err = errno;
    close(dir_fd);
    return Fail(out, shown, err);
  }
  // Names are gathered before any deletion, so the folder does not change while readdir walks it.
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  bool ok = true;
  for (const std::string& name : names) {
    struct stat st;
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) ok = Fail(out, shown + "/" + name, errno);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      int child = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        ok = Fail(out, shown + "/" + name, errno);
        continue;
      }
      if (!EmptyFolder(child, shown + "/" + name, out)) ok = false;
      if (unlinkat(dirfd(dir), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        ok = Fail(out, shown + "/" + name, errno);
      }
    } else if (unlinkat(dirfd(dir), name.c_str(), 0) != 0 && errno != ENOENT) {
      ok = Fail(out, shown + "/" + name, errno);
    }
  }
  closedir(dir);
  return ok;
}

}  // namespace

bool RemoveTree(const QString& path, QString* error, RemoveFailure* failure) {
  RemoveFailure own;
  Outcome out{error, failure != nullptr ? failure : &own};
  const std::string p = path.toStdString();
  if (p.empty()) return Fail(out, "empty path", EINVAL);
  struct stat st;
  // lstat describes a link itself, so a link to a folder fails the directory test below and is
  // unlinked.
  if (lstat(p.c_str(), &st) != 0) return errno == ENOENT ? true : Fail(out, p, errno);
  if (!S_ISDIR(st.st_mode)) {
    return unlink(p.c_str()) == 0 || errno == ENOENT ? true : Fail(out, p, errno);
  }
  int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(out, p, errno);
  bool ok = EmptyFolder(fd, p, out);
  if (rmdir(p.c_str()) != 0 && errno != ENOENT) ok = Fail(out, p, errno);
  return ok;
}

}  // namespace qv::platform
