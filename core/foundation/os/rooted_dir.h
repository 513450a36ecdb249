// Disk steps driven by a peer, confined to one folder.
//
// Every path is resolved beneath the folder: symbolic links that stay inside it are followed
// where reading needs them, anything that would lead out of it (a link to elsewhere, an absolute
// link, "..") fails with EXDEV or ELOOP. Writes act on the last component with the *at calls and
// never follow a final symbolic link.
//
// The folders that held the last entries stay open (a bounded number of them), so that their
// entries, and folders just below them, are reached without walking from the root again.
//
// Thread contract: one object per transfer, used by one thread.
#ifndef QV_CORE_FOUNDATION_OS_ROOTED_DIR_H_
#define QV_CORE_FOUNDATION_OS_ROOTED_DIR_H_

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/foundation/base/unique_fd.h"

namespace qv {

// How many folders the RootedDir objects of a process that may hold descriptor_limit descriptors
// keep open between calls, all together: an eighth of the limit, so that hundreds of databases
// held open beside them still leave sockets their share.
uint64_t RememberedFoldersBound(uint64_t descriptor_limit);

// Whether name (a last component) has the form of the temporary a move across mounts (see
// Rename) copies into: ".qvtm" and six letters or digits, a name the scan never enters nor lists.
// The form alone does not make it this device's.
bool IsMoveCopyTmpName(std::string_view name);

// Removes the regular file at path (absolute; a link there is not followed) when its name is that
// of a temporary this device made (its last characters carry the mark of this device's key, see
// tmp_name_tag.h) and no move under way writes it: a move holds a lock on its temporary from its
// making to its end, which a crash of the process lets go. 1 removed, 0 left (another name, a
// user's file or another device's temporary of that form, any such name while the process has
// no key, another kind of entry, one a move writes, a file system without locks), -1 with errno
// when it could not be removed.
int RemoveLeftMoveCopy(const std::string& path);

class RootedDir {
 public:
  // Opens the folder; ok() is false when it is not an existing folder (errno kept).
  explicit RootedDir(const std::string& root);
  // Opens the folder rel beneath parent (resolved as Stat does, a final link not followed).
  RootedDir(RootedDir* parent, const std::string& rel);
  ~RootedDir();
  RootedDir(const RootedDir&) = delete;
  RootedDir& operator=(const RootedDir&) = delete;

  bool ok() const { return root_fd_ >= 0; }
  const std::string& root() const { return root_; }

  // The paths below are relative to the folder and begin with "/" (the form of tree-relative
  // paths); callers have checked them with IsAcceptablePeerPath.

  // Creates or truncates a regular file for writing (missing parent folders are created, 0777
  // before the umask); a new file is made with mode & 0777 before the umask. The descriptor, or
  // -1 with errno; *parent_failed (when given) tells whether the parent folder could not be made
  // or opened. *mode_exact (when given) tells whether the file is new and its permission bits are
  // mode & 0777 as they stand: no bit of it is in the umask and its folder has no default ACL
  // (which would set them otherwise), so no change of mode is needed.
  int CreateFile(const std::string& rel, bool* parent_failed = nullptr, mode_t mode = 0666,
                 bool* mode_exact = nullptr);
  // Creates a folder with mode & 0777 (parents as above); an existing folder gets that mode.
  // 0 created, 1 existed, -1 failure (errno; ENOTDIR when something else is there).
  int MakeDirectory(const std::string& rel, mode_t mode);
  // Examines an entry, following links that stay inside the folder. 0, or -1 with errno. The
  // entries of the remembered folder are examined there (see ForgetFolders).
  int Stat(const std::string& rel, struct stat* st);
  // Opens a regular file for reading as Stat resolves it, in one lookup; st receives its
  // examination. The descriptor, or -1 with errno: EINVAL when it is not a regular file, st then
  // holding what is there.
  int OpenForRead(const std::string& rel, struct stat* st);

  // The calls below change entries in place (the sync engine's disk steps). Parent folders
  // resolve beneath the root as above; the last component is never followed, so a symbolic link
  // there is acted on (moved, removed) as a link or refused, never used to reach its target.

  // Examines the entry itself: a final symbolic link is reported as a link. 0, or -1 with errno.
  int Lstat(const std::string& rel, struct stat* st);
  // Moves from onto to. A missing parent folder of to is created (as CreateFile does). Without
  // replace an existing target (even a dangling link) fails with EEXIST and both entries stay as
  // they were: the test and the move are one atomic step (renameat2 with RENAME_NOREPLACE). With
  // replace an existing target is replaced atomically. A regular file whose move the kernel
  // refuses because from and to lie on two mounts (a folder of the tree that is a disk or a bind
  // mount of its own) is copied, with its mode and times, to a temporary ".qvtm" name beside to
  // (marked as this device's own), which is then moved onto to as above, and from is removed:
  // nothing half-written ever stands at to, and on failure the temporary goes and both entries
  // stay as they were. The temporary is locked while it is written, so that RemoveLeftMoveCopy
  // takes only what a crash left. A
  // folder or a link across mounts fails with EXDEV, as does any path that leads out of the root.
  // 0, or -1 with errno.
  int Rename(const std::string& from, const std::string& to, bool replace);
  // Removes a file or a symbolic link (the link itself); EISDIR for a folder. 0, or -1 with errno
  // (ENOENT when nothing is there).
  int Unlink(const std::string& rel);
  // Removes an empty folder: ENOTEMPTY while it holds entries, ENOTDIR for anything that is not a
  // folder (a link to one included). 0, or -1 with errno (ENOENT when nothing is there).
  int RemoveDirectory(const std::string& rel);
  // Creates a folder with 0777 before the umask (missing parents as CreateFile). An existing
  // folder, or a link that resolves to one beneath the root, is left as it is. 0 created,
  // 1 existed, -1 failure (errno; ENOTDIR when something else is there).
  int CreateDirectory(const std::string& rel);
  // Sets mode & 0777. ELOOP on a final symbolic link. 0, or -1 with errno.
  int Chmod(const std::string& rel, mode_t mode);
  // Sets the modification time (milliseconds since 1970) and keeps the access time. ELOOP on a
  // final symbolic link. 0, or -1 with errno.
  int SetMtime(const std::string& rel, int64_t mtime_ms);
  // Moves the entry from (beneath source, another open folder) onto to beneath this folder, as
  // Rename does (across mounts too), through the remembered folders of both. 0, or -1 with
  // errno.
  int MoveFrom(RootedDir* source, const std::string& from, const std::string& to, bool replace);

  // Drops the remembered folder, so that the next step walks from the root again. A long-lived
  // object calls this where folders may have moved behind its back (another process's moves).
  void ForgetFolders() { ForgetParent(); }

 private:
  // Opens rel beneath the root with the given open flags.
  int OpenBeneath(const std::string& rel, int flags, mode_t mode);
  // Opens the parent folder of rel (creating missing ones when asked) and gives its last
  // component.
  int OpenParent(const std::string& rel, bool create, std::string* last);
  // Closes the remembered folder (folders were moved or removed).
  void ForgetParent();
  // The folder holding the last of parts (missing ones created when asked): a descriptor
  // borrowed from this object (the root or the remembered folder), or -1 with errno.
  int ParentFolder(const std::vector<std::string>& parts, bool create);
  // Runs step on the parent folder of rel and its last component; a step that fails with ENOENT
  // in the remembered folder (removed meanwhile) is tried once more from the root.
  template <typename Step>
  int AtParent(const std::string& rel, bool create, bool* parent_failed, Step step);

  std::string root_;
  int root_fd_ = -1;
  // Remembers fd as the folder key (its path relative to the root, "a/b"), making room within
  // the bounds; the descriptor stays borrowed from this object.
  int Remember(const std::string& key, UniqueFd fd);

  // Whether the folder fd holds a default ACL (asked once per remembered folder): the state
  // slot of the folder ParentFolder gave last.
  bool HasDefaultAcl(int fd);

  struct Remembered {
    UniqueFd fd;
    uint64_t used = 0;
    int default_acl = -1;  // -1 not asked yet, else 0 or 1
  };
  int root_default_acl_ = -1;
  int* last_default_acl_ = nullptr;  // the slot of the folder ParentFolder gave last
  int umask_ = -2;                   // the process's umask, read once; -1 when unknown
  // The remembered folders by their path relative to the root ("a/b"), at most a few dozen, and
  // a bounded number in the whole process (see rooted_dir.cpp).
  std::unordered_map<std::string, Remembered> remembered_;
  uint64_t clock_ = 0;
};

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_OS_ROOTED_DIR_H_
