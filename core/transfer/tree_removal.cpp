#include "core/transfer/tree_removal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "core/foundation/base/unique_fd.h"

namespace qv {

namespace {

// One folder on the way down: the names read from it are removed one by one.
struct Level {
  std::string name;  // in its parent
  dev_t dev;
  ino_t ino;
  std::vector<std::string> names;
  size_t next = 0;
  bool failed = false;  // something below stays, so the folder itself cannot go
};

// Opens the folder `name` of parent for emptying, first giving its owner rwx when this process
// owns it (a peer may have sent 0000, 0500 or 0300). Never follows a link. *st receives the
// examination of what was opened.
UniqueFd OpenFolder(int parent, const std::string& name, struct stat* st) {
  if (fstatat(parent, name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return UniqueFd();
  if (!S_ISDIR(st->st_mode)) {
    errno = ENOTDIR;
    return UniqueFd();
  }
  if (st->st_uid == geteuid() && (st->st_mode & S_IRWXU) != S_IRWXU) {
    // A failure shows in the open or in the removals below. The C library refuses the
    // no-follow form where it cannot do it (no /proc): the entry was just seen to be a folder.
    const mode_t mode = (st->st_mode & 07777) | S_IRWXU;
    if (fchmodat(parent, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0 && errno == EOPNOTSUPP) {
      fchmodat(parent, name.c_str(), mode, 0);
    }
  }
  UniqueFd fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || fstat(fd.get(), st) != 0) return UniqueFd();
  return fd;
}

}  // namespace

int RemoveTreeAt(int dir_fd, const std::string& name) {
  struct stat st;
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? 0 : -1;
  }
  if (!S_ISDIR(st.st_mode)) return unlinkat(dir_fd, name.c_str(), 0);
  UniqueFd cur = OpenFolder(dir_fd, name, &st);
  if (!cur) return -1;
  const dev_t dev = st.st_dev;
  int first_errno = 0;
  auto fail = [&first_errno]() {
    if (first_errno == 0) first_errno = errno;
  };

  // Depth first with one folder open: the way back up goes through "..", checked against the
  // folder recorded on the way down, so that the depth costs memory for names, not descriptors.
  std::vector<Level> stack;
  stack.push_back(Level{name, st.st_dev, st.st_ino, {}, 0, false});
  if (!ReadFolderNames(cur.get(), &stack.back().names)) return -1;
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next < top.names.size()) {
      const std::string& entry = top.names[top.next++];
      struct stat est;
      if (fstatat(cur.get(), entry.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
          fail();
          top.failed = true;
        }
        continue;
      }
      if (!S_ISDIR(est.st_mode)) {
        if (unlinkat(cur.get(), entry.c_str(), 0) != 0 && errno != ENOENT) {
          fail();
          top.failed = true;
        }
        continue;
      }
      if (unlinkat(cur.get(), entry.c_str(), AT_REMOVEDIR) == 0) continue;  // already empty
      UniqueFd child = OpenFolder(cur.get(), entry, &est);
      if (child && est.st_dev != dev) {
        child.reset();
        errno = EXDEV;
      }
      Level next{entry, est.st_dev, est.st_ino, {}, 0, false};
      if (!child || !ReadFolderNames(child.get(), &next.names)) {
        fail();
        top.failed = true;
        continue;
      }
      stack.push_back(std::move(next));
      cur = std::move(child);
      continue;
    }

    // Every entry of this folder has had its turn: climb to the parent and remove the folder.
    Level done = std::move(stack.back());
    stack.pop_back();
    UniqueFd parent;
    int parent_fd = dir_fd;
    if (!stack.empty()) {
      parent.reset(openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat pst;
      if (!parent || fstat(parent.get(), &pst) != 0 || pst.st_dev != stack.back().dev ||
          pst.st_ino != stack.back().ino) {
        // Moved away while being emptied: stop rather than remove anywhere else.
        if (parent) errno = EXDEV;
        fail();
        errno = first_errno;
        return -1;
      }
      parent_fd = parent.get();
    }
    if (done.failed) {
      if (!stack.empty()) stack.back().failed = true;
    } else if (unlinkat(parent_fd, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      fail();
      if (!stack.empty()) stack.back().failed = true;
    }
    cur = std::move(parent);
  }
  if (first_errno != 0) {
    errno = first_errno;
    return -1;
  }
  return 0;
}

bool ReadFolderNames(int fd, std::vector<std::string>* names) {
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  DIR* dir = fdopendir(own);
  if (dir == nullptr) {
    UniqueFd closer(own);
    return false;
  }
  // The copy shares the position of fd: start from the top whatever was read before.
  rewinddir(dir);
  errno = 0;
  while (dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names->emplace_back(entry->d_name);
    }
  }
  int saved = errno;
  closedir(dir);
  errno = saved;
  return saved == 0;
}

}  // namespace qv
