// Mounts a unit test makes for itself, kept out of every other process: the case runs again in a
// child process that has a mount namespace of its own (as root), so that what it mounts is seen by
// nothing else and goes with the child, however the case ends.
#ifndef QV_TESTS_SUPPORT_PRIVATE_MOUNTS_H_
#define QV_TESTS_SUPPORT_PRIVATE_MOUNTS_H_

#include <string>

namespace qv::test {

// True in the child, where the case goes on. In the test process itself it runs the current case
// in such a child (through its own binary, filtered to that one case, its output shown), fails the
// case there when the child does not end well, and answers false: the caller returns. Without
// the right to make a mount namespace the case is skipped.
bool InPrivateMountNamespace();

// Runs the rest of the calling test body only in its private mount namespace.
#define QV_IN_PRIVATE_MOUNT_NAMESPACE()                 \
  do {                                                  \
    if (!::qv::test::InPrivateMountNamespace()) return; \
  } while (0)

// A fresh ext4 file system of mib MiB in an image file, mounted at path (created when missing)
// through a loop device for the object's life; for what only a real disk file system has (the
// immutable flag). Mount it only inside a private mount namespace. ok() says whether it was made.
class LoopDisk {
 public:
  LoopDisk(const std::string& image, const std::string& path, int mib);
  ~LoopDisk();
  LoopDisk(const LoopDisk&) = delete;
  LoopDisk& operator=(const LoopDisk&) = delete;

  bool ok() const { return mounted_; }
  // Why it could not be made.
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string loop_;
  bool mounted_ = false;
  std::string error_;
};

// Sets (or clears) the immutable flag of the file at path, as chattr +i does; false when the file
// system refuses it.
bool SetImmutable(const std::string& path, bool immutable);

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_PRIVATE_MOUNTS_H_
