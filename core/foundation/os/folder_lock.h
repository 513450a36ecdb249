// A folder held by one process at a time: an exclusive lock on the folder itself, which the kernel
// lets go when the holder ends, however it ends. Being a lock on the directory, not on a file in it
// nor on an address, nothing done inside the folder (a file removed, replaced or made unreadable
// there) lets a second holder in, and it holds between processes of other network namespaces too
// (a container sharing the folder, another login).
#ifndef QV_CORE_FOUNDATION_OS_FOLDER_LOCK_H_
#define QV_CORE_FOUNDATION_OS_FOLDER_LOCK_H_

#include <string>

namespace qv {

// Thread contract: one thread takes and lets go; the object is not shared.
class FolderLock {
 public:
  // The file in the folder that builds before this one locked instead of the folder. One still
  // running keeps it locked: a regular file found there is locked too, so that such a process
  // shuts this one out. It is neither made nor needed.
  static constexpr const char* kLegacyFileName = ".lock";

  enum Outcome {
    kTaken,  // this object holds the folder now
    kInUse,  // another holder (another process, or another object of this one) has it
    // The folder cannot be made or opened (this user may not, a file stands where it should be),
    // or the system refuses the lock on it; *err says why. Nothing is held.
    kCannotLock,
  };

  FolderLock() = default;
  ~FolderLock() { Release(); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Makes the folder (mode 0700, with its parents) when missing, then takes the lock without
  // waiting; a symbolic link given as the folder is followed, so the lock is on the directory the
  // store lives in. Nothing that stands at a path inside the folder is waited on. The descriptors
  // are closed on exec, so no program this process runs keeps the folder after it ends. Taking a
  // folder while one is held lets the first go.
  Outcome Take(const std::string& folder, int* err);
  // Lets the folder go; nothing when none is held.
  void Release();
  bool held() const { return fd_ >= 0; }
  const std::string& folder() const { return folder_; }

 private:
  int fd_ = -1;         // the folder, locked
  int legacy_fd_ = -1;  // kLegacyFileName when it was a regular file, locked too; else -1
  std::string folder_;
};

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_OS_FOLDER_LOCK_H_
