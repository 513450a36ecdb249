#include "core/foundation/os/folder_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/foundation/os/os_file.h"

namespace qv {
namespace {

int OpenNoWait(const std::string& path, int flags) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

FolderLock::Outcome FolderLock::Take(const std::string& folder, int* err) {
  Release();
  *err = 0;
  // The folder holds every secret the core keeps: only its user may enter it.
  if (OsCreateDirectory(folder, false, 0700) != 0) {
    *err = errno;
    return kCannotLock;
  }
  // Read-only: flock needs no more, and a directory opens so even where it has become read-only.
  // Opening a directory never waits, whatever stands in it.
  const int fd = OpenNoWait(folder, O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    *err = errno;
    return kCannotLock;
  }
  // flock, not a POSIX record lock: a record lock is not seen by other descriptors of the same
  // process, and any close of the file by this process (SQLite's, say) would drop it.
  if (int rc = OsLockNow(fd); rc != 0) {
    *err = rc;
    close(fd);
    return rc == EWOULDBLOCK ? kInUse : kCannotLock;
  }
  // A process of an earlier build holds only the file. Opened without waiting and without
  // following a link, and locked only when it is a regular file: whatever else stands there (a
  // FIFO, a folder, a link, a file this user may not open) no such process can hold.
  std::string legacy_path = folder;
  OsPathAppend(&legacy_path, kLegacyFileName);
  int legacy = OpenNoWait(legacy_path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  struct stat st;
  if (legacy >= 0 && (fstat(legacy, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(legacy);
    legacy = -1;
  }
  if (legacy >= 0) {
    if (int rc = OsLockNow(legacy); rc != 0) {
      close(legacy);
      legacy = -1;
      if (rc == EWOULDBLOCK) {
        *err = rc;
        close(fd);
        return kInUse;
      }
    }
  }
  fd_ = fd;
  legacy_fd_ = legacy;
  folder_ = folder;
  return kTaken;
}

void FolderLock::Release() {
  // Closing the last descriptor of an open file lets its lock go.
  if (legacy_fd_ >= 0) close(legacy_fd_);
  legacy_fd_ = -1;
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  folder_.clear();
}

}  // namespace qv
