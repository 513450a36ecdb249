// Runs this test binary again as the nobody user, for cases that must meet the permission checks
// an ordinary user meets (capabilities dropped by one thread are not enough where a whole process
// has to run without them). Another program (a device's qvnode) can be copied in its place.
//
// The clone and its build tree may sit in a folder that user cannot enter (root's home, any
// mktemp -d folder), and so may the files the sanitizer options name. The child therefore runs a
// copy of the binary from a folder of its own that the user can read, with copies of the
// suppression files and flag files its ASAN_OPTIONS, TSAN_OPTIONS, UBSAN_OPTIONS and LSAN_OPTIONS
// name, that folder as its working folder, and no log path or test output file in the clone:
// its sanitizer reports go to its stderr, which the test's output shows.
//
// Thread contract: made, used and destroyed on the test's thread.
#ifndef QV_TESTS_SUPPORT_UNPRIVILEGED_SELF_H_
#define QV_TESTS_SUPPORT_UNPRIVILEGED_SELF_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace qv::test {

class UnprivilegedSelf {
 public:
  // Makes the folder and the copies; error() tells when that failed. Needs root. With binary,
  // that program is copied and started instead of this test binary.
  explicit UnprivilegedSelf(const std::string& binary = "");
  // Removes the folder and everything in it.
  ~UnprivilegedSelf();
  UnprivilegedSelf(const UnprivilegedSelf&) = delete;
  UnprivilegedSelf& operator=(const UnprivilegedSelf&) = delete;

  // Empty when the copies are ready.
  const std::string& error() const { return error_; }
  const std::string& folder() const { return folder_; }
  // The copy of the program, which the nobody user may run.
  const std::string& binary() const { return binary_; }

  // Starts the copy as nobody:nogroup without supplementary groups, with args after the program
  // name and env ("NAME=value" each) added to this process's environment as rewritten above. The
  // child's pid, or -1 when it could not be forked. The caller reaps it.
  pid_t Start(const std::vector<std::string>& args, const std::vector<std::string>& env) const;

  // The environment Start gives the child, without the caller's additions: every sanitizer
  // option that names a file points at its copy; log_path and GTEST_OUTPUT are left out.
  const std::vector<std::string>& child_environment() const { return environment_; }

 private:
  // Copies from into the folder under a name of its own, readable by everyone; "" on failure.
  std::string Copy(const std::string& from, mode_t mode);
  // One sanitizer option variable's value with its file options pointed at copies.
  std::string Rewrite(const std::string& options);

  std::string error_;
  std::string folder_;
  std::string binary_;
  int copies_ = 0;
  std::vector<std::string> environment_;
};

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_UNPRIVILEGED_SELF_H_
