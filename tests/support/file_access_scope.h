// Lets a test running as root meet the permission checks an ordinary user meets, so a folder
// with mode 000 is unreadable to the code under test.
#ifndef QV_TESTS_SUPPORT_FILE_ACCESS_SCOPE_H_
#define QV_TESTS_SUPPORT_FILE_ACCESS_SCOPE_H_

namespace qv::test {

// Drops CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from the calling thread's effective set for the
// life of the object and raises them again after. Capabilities are per thread, so other threads
// keep theirs. Without those capabilities (not root) it changes nothing.
class PermissionChecksScope {
 public:
  PermissionChecksScope();
  ~PermissionChecksScope();
  PermissionChecksScope(const PermissionChecksScope&) = delete;
  PermissionChecksScope& operator=(const PermissionChecksScope&) = delete;

  // False when the capabilities could not be read or changed.
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  unsigned effective_ = 0;
};

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_FILE_ACCESS_SCOPE_H_
