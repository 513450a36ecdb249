// A folder held by one process at a time: an exclusive lock on a file in it, which the kernel lets
// go when the holder ends, however it ends. Being a lock on the file itself, not on an address, it
// holds between processes of other network namespaces too (a container sharing the folder, another
// login).
#ifndef QV_CORE_FOUNDATION_OS_FOLDER_LOCK_H_
#define QV_CORE_FOUNDATION_OS_FOLDER_LOCK_H_

#include <string>

namespace qv {

// Thread contract: one thread takes and lets go; the object is not shared.
class FolderLock {
 public:
  // The lock file's name in the folder.
  static constexpr const char* kFileName = ".lock";

  enum Outcome {
    kTaken,  // this object holds the folder now
    kInUse,  // another holder (another process, or another object of this one) has it
    // The folder or its lock file cannot be made or opened (it cannot be written, a file stands
    // where it should be); *err says why. Nothing is held.
    kCannotLock,
  };

  FolderLock() = default;
  ~FolderLock() { Release(); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Makes the folder (mode 0700, with its parents) and its lock file when missing, then takes the
  // lock without waiting. The descriptor is closed on exec, so no program this process runs keeps
  // the folder after it ends. Taking a folder while one is held lets the first go.
  Outcome Take(const std::string& folder, int* err);
  // Lets the folder go; nothing when none is held.
  void Release();
  bool held() const { return fd_ >= 0; }
  const std::string& folder() const { return folder_; }

 private:
  int fd_ = -1;
  std::string folder_;
};

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_OS_FOLDER_LOCK_H_
