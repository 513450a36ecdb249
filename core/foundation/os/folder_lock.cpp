#include "core/foundation/os/folder_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/foundation/os/os_file.h"

namespace qv {

FolderLock::Outcome FolderLock::Take(const std::string& folder, int* err) {
  Release();
  *err = 0;
  // The folder holds every secret the core keeps: only its user may enter it.
  if (OsCreateDirectory(folder, false, 0700) != 0) {
    *err = errno;
    return kCannotLock;
  }
  std::string path = folder;
  OsPathAppend(&path, kFileName);
  // Read-only: flock needs no more, and an existing lock file opens so even where the folder has
  // become read-only.
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *err = errno;
    return kCannotLock;
  }
  // flock, not a POSIX record lock: a record lock is not seen by other descriptors of the same
  // process, and any close of the file by this process (SQLite's, say) would drop it.
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    *err = errno;
    close(fd);
    return *err == EWOULDBLOCK ? kInUse : kCannotLock;
  }
  fd_ = fd;
  folder_ = folder;
  return kTaken;
}

void FolderLock::Release() {
  if (fd_ < 0) return;
  // Closing the last descriptor of the open file lets the lock go.
  close(fd_);
  fd_ = -1;
  folder_.clear();
}

}  // namespace qv
