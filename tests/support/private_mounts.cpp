#include "tests/support/private_mounts.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <linux/fs.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/loop_disks.h"

extern char** environ;

namespace qv::test {

namespace {

// Set in the child to the mount namespace it left, so that a variable inherited from elsewhere
// proves nothing.
constexpr char kVariable[] = "QV_PRIVATE_MOUNTS_FROM";
// The child's exit status when it cannot have a mount namespace of its own.
constexpr int kNoNamespace = 77;

std::string OwnMountNamespace() {
  struct stat st = {};
  if (stat("/proc/self/ns/mnt", &st) != 0) return "";
  return std::to_string(st.st_ino);
}

}  // namespace

bool InPrivateMountNamespace() {
  const std::string own = OwnMountNamespace();
  const char* from = getenv(kVariable);
  if (from != nullptr && !own.empty() && own != from) return true;

  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  char exe[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (info == nullptr || n <= 0) {
    ADD_FAILURE() << "cannot name this test binary or its case";
    return false;
  }
  // Everything the child needs is made before the fork: after it, only system calls.
  std::vector<std::string> args = {
      exe, std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, kVariable, sizeof(kVariable) - 1) != 0) env.emplace_back(*e);
  }
  env.push_back(std::string(kVariable) + "=" + own);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  fflush(stdout);
  fflush(stderr);
  const pid_t child = fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return false;
  }
  if (child == 0) {
    // Nothing mounted below reaches the namespace left behind.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
      _exit(kNoNamespace);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) {
    [] { GTEST_SKIP() << "no mount namespace of its own (not root)"; }();
    return false;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the case failed in a mount namespace of its own (its output is above), status " << status;
  return false;
}

LoopDisk::LoopDisk(const std::string& image, const std::string& path, int mib) : path_(path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (!LoopDisks::Make(image, "ext4", mib)) {
    error_ = "cannot make an ext4 image (e2fsprogs)";
    return;
  }
  // mount(8) attaches the loop device to be freed once the file system is unmounted, also when
  // the namespace ends without this object's destructor.
  const std::string attach = "mount -t ext4 -o loop " + image + " " + path + " 2>&1";
  if (system(attach.c_str()) != 0) {
    error_ = "cannot mount the image through a loop device";
    return;
  }
  mounted_ = true;
}

LoopDisk::~LoopDisk() {
  if (mounted_ && umount2(path_.c_str(), 0) != 0) umount2(path_.c_str(), MNT_DETACH);
}

bool SetImmutable(const std::string& path, bool immutable) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return done;
}

}  // namespace qv::test
