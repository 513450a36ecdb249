#include "tests/support/read_only_bind.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::test {

bool BindInNamespaceOf(pid_t pid, const std::string& path, BindStep step) {
  const std::string ns = "/proc/" + std::to_string(pid) + "/ns/mnt";
  // Only a process of one thread may enter another mount namespace: a child does it.
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    const int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNS) != 0) _exit(2);
    if (step == BindStep::kUnbind) _exit(umount2(path.c_str(), MNT_DETACH) == 0 ? 0 : 3);
    if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(4);
    if (step == BindStep::kBindReadOnly &&
        mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      (void)umount2(path.c_str(), MNT_DETACH);
      _exit(5);
    }
    _exit(0);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ReadOnlyBind::ReadOnlyBind(const std::string& path) : path_(path) {
  bound_ = mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) == 0;
  read_only_ = bound_ && mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                               nullptr) == 0;
}

ReadOnlyBind::~ReadOnlyBind() {
  if (bound_) umount2(path_.c_str(), MNT_DETACH);
}

}  // namespace qv::test
