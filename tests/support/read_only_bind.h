// A folder made read-only in place for the life of the object, as a read-only bind mount of a
// user's data folder is: the folder is bound onto itself and the binding remounted read-only.
// Root writes through file modes, so only a mount stops it. Taken away lazily by the destructor,
// so that a process still inside cannot keep it.
#ifndef QV_TESTS_SUPPORT_READ_ONLY_BIND_H_
#define QV_TESTS_SUPPORT_READ_ONLY_BIND_H_

#include <sys/types.h>

#include <string>

namespace qv::test {

// What BindInNamespaceOf does at a path.
enum class BindStep {
  kBind,          // the folder bound onto itself: a mount of its own, read-write
  kBindReadOnly,  // the same, remounted read-only
  kUnbind,        // the binding taken away (lazily)
};

// Does step at path inside the mount namespace of process pid: a device's node runs under
// `ip netns exec`, which gives it a mount namespace of its own, and a mount made there while it
// runs is what it meets. True when it was done.
bool BindInNamespaceOf(pid_t pid, const std::string& path, BindStep step);
// Mounts source (of type fstype, with the file system's options when given) at target, or
// unmounts target (lazily) when source is empty, in the mount namespace of process pid, as above.
bool MountInNamespaceOf(pid_t pid, const std::string& source, const std::string& target,
                        const char* fstype, const char* options = nullptr);

class ReadOnlyBind {
 public:
  explicit ReadOnlyBind(const std::string& path);
  ~ReadOnlyBind();
  ReadOnlyBind(const ReadOnlyBind&) = delete;
  ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;

  // False when the mount could not be made (not root): the caller skips.
  bool ok() const { return read_only_; }

 private:
  std::string path_;
  bool bound_ = false;
  bool read_only_ = false;
};

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_READ_ONLY_BIND_H_
