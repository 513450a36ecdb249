// The platform layer's file calls: one stat record and thin, forgiving wrappers of the POSIX
// calls whose rules (what counts as success, when a parent is created, when a target is replaced)
// the sync engine relies on. Paths are UTF-8 byte strings with "/" as separator. Functions return
// 0 for success and -1 (or the value stated) for failure and leave errno as the system set it;
// OsGetLastErr gives its text. All functions are safe to call from any thread.
#ifndef QV_CORE_FOUNDATION_OS_OS_FILE_H_
#define QV_CORE_FOUNDATION_OS_OS_FILE_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

namespace qv {

enum { OS_FILE_TYPE_FILE = 1, OS_FILE_TYPE_DIR = 2 };

// One entry as the scanner sees it.
struct OsFileStat {
  int type = OS_FILE_TYPE_FILE;
  std::string path;    // as OsStat was called with it
  int64_t mtime = -1;  // milliseconds since 1970
  int64_t length = -1;
  int unix_attr = 0;  // permission and special bits (mode & 0xfff)
  // st_dev: where it differs from its parent folder's, a folder is where another file system (a
  // disk, a bind mount of another one) is mounted. A walk leaves it 0 for a link it does not
  // enter: what a link points to is no folder of the walk.
  uint64_t dev = 0;
};

// stat (follows symbolic links). 0 with *out filled for a regular file or a directory; 2 (ENOENT)
// when nothing is there (also when a parent component is not a directory) or the entry is of
// another kind, *out untouched; -1 for any other failure.
int OsStat(const std::string& path, OsFileStat* out);
// An exclusive flock on fd, taken without waiting (retried on EINTR). 0, or errno (EWOULDBLOCK
// when another open file description holds it).
int OsLockNow(int fd);

bool OsExists(const std::string& path);      // access(F_OK)
bool OsFileExists(const std::string& path);  // the entry itself is a regular file (not a link)
bool OsDirExists(const std::string& path);   // a directory, links followed

FILE* OsFopen(const std::string& path, const char* mode);

// unlink; a missing file is success. The flag is not used.
int OsDeleteFile(const std::string& path, bool unused = false);
// rmdir; a missing directory is success, a non-directory is deleted as a file.
int OsDeleteDirectory(const std::string& path);
// Deletes a whole tree bottom-up without following symbolic links (a link is removed, never what
// it points to); the root itself only with with_root. The first failure ends the walk with -1.
// A missing root is success.
int OsDeleteDirectories(const std::string& path, bool with_root);

// mkdir, creating missing parents with the same mode. An existing directory (or a symbolic link
// to one) is success; an existing regular file is replaced by the directory with force, else -1;
// any other existing entry gives -1 with errno EEXIST. The data folder and its "Database" folder
// hold every account secret the core keeps, so their creators pass 0700.
int OsCreateDirectory(const std::string& path, bool force, int mode = 0777);

// Moves from onto to. Without overwrite an existing target (even a dangling link) fails with
// errno EEXIST and both entries stay as they were; the test and the move are one atomic step.
// A missing parent of the target is created and the move tried once more.
int OsRename(const std::string& from, const std::string& to, bool overwrite);

// Sets the modification time (milliseconds, kept to microseconds) and keeps the access time.
// A final symbolic link is not followed: the link itself is changed.
int OsSetMtime(const std::string& path, int64_t mtime_ms);
// chmod with the low 16 bits of mode. A final symbolic link is not followed: the call fails on
// a link instead of changing what it points to.
int OsChmod(const std::string& path, int mode);

// The parent of a path: "." for a bare name or an empty path, "/" for the root or a path of
// slashes only; trailing slashes are ignored. Bare drive forms ("C:", "C:/") come back unchanged.
std::string OsDirName(const std::string& path);
// Appends one "/" when path is not empty and does not end with one, then component. Returns 0.
int OsPathAppend(std::string* path, const std::string& component);

// Fills out with size random bytes from the kernel; false (errno set) when none came.
bool OsRandomBytes(void* out, size_t size);
// Appends count (at most 16) random letters or digits to name; false (errno set) when no random
// bytes came.
bool OsAppendRandomName(std::string* name, size_t count = 6);

// dir + "/" + prefix + six random characters (or what append adds, where given), a name with no
// entry on disk when chosen. The name is not created: the caller creates it and must fail if it
// exists by then. False with a null out, or when no free name is found.
bool OsTempPath(const std::string& dir, const std::string& prefix, std::string* out,
                bool (*append)(std::string* name) = nullptr);

// Marks a path hidden where the platform has such an attribute; a no-op here. Returns 0.
int OsAddHiddenAttr(const std::string& path);

// Writes all size bytes to fd, again after a short write or an interruption; false with errno
// set on failure.
bool OsWriteAll(int fd, const void* data, size_t size);

// Text of the calling thread's current errno.
const char* OsGetLastErr();

// Raises the process's soft limit on open descriptors to its hard limit, as servers do, and
// returns the soft limit in force after (UINT64_MAX when unlimited).
uint64_t OsRaiseDescriptorLimit();

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_OS_OS_FILE_H_
