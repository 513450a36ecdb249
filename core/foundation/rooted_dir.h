// Disk steps driven by a peer, confined to one folder.
//
// Every path is resolved beneath the folder: symbolic links that stay inside it are followed
// where reading needs them, anything that would lead out of it (a link to elsewhere, an absolute
// link, "..") fails with EXDEV or ELOOP. Writes act on the last component with the *at calls and
// never follow a final symbolic link.
//
// Thread contract: one object per transfer, used by one thread.
#ifndef QV_CORE_FOUNDATION_ROOTED_DIR_H_
#define QV_CORE_FOUNDATION_ROOTED_DIR_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace qv {

class RootedDir {
 public:
  // Opens the folder; ok() is false when it is not an existing folder (errno kept).
  explicit RootedDir(const std::string& root);
  ~RootedDir();
  RootedDir(const RootedDir&) = delete;
  RootedDir& operator=(const RootedDir&) = delete;

  bool ok() const { return root_fd_ >= 0; }
  const std::string& root() const { return root_; }

  // The paths below are relative to the folder and begin with "/" (the form of tree-relative
  // paths); callers have checked them with IsAcceptablePeerPath.

  // Creates or truncates a regular file for writing (missing parent folders are created, 0777
  // before the umask). The descriptor, or -1 with errno.
  int CreateFile(const std::string& rel);
  // Creates a folder with mode & 0777 (parents as above); an existing folder gets that mode.
  // 0 created, 1 existed, -1 failure (errno; ENOTDIR when something else is there).
  int MakeDirectory(const std::string& rel, mode_t mode);
  // Examines an entry, following links that stay inside the folder. 0, or -1 with errno.
  int Stat(const std::string& rel, struct stat* st);
  // Opens a regular file for reading as Stat resolves it; st receives its examination. The
  // descriptor, or -1 with errno (EINVAL when it is not a regular file).
  int OpenForRead(const std::string& rel, struct stat* st);

 private:
  // Opens rel beneath the root with the given open flags.
  int OpenBeneath(const std::string& rel, int flags, mode_t mode);
  // Opens the parent folder of rel (creating missing ones when asked) and gives its last
  // component.
  int OpenParent(const std::string& rel, bool create, std::string* last);

  std::string root_;
  int root_fd_ = -1;
};

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_ROOTED_DIR_H_
