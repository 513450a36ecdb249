/*
 * Makes and removes mounts, either in another process's mount namespace or in the caller's own.
 * For the former, a forked child enters the namespace, runs the step and reports through its exit
 * status, which becomes a bool. ReadOnlyBind works in the caller's namespace and holds its mount
 * for the object's life.
 */
#include "tests/support/read_only_bind.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::test {

namespace {

// Runs step in a child inside the mount namespace of process pid: only a process of one thread
// may enter another mount namespace. True when step answered 0.
template <typename Step>
bool InMountNamespaceOf(pid_t pid, Step step) {
  const std::string ns = "/proc/" + std::to_string(pid) + "/ns/mnt";
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    const int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNS) != 0) _exit(2);
    _exit(step());
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool BindInNamespaceOf(pid_t pid, const std::string& path, BindStep step) {
  return InMountNamespaceOf(pid, [&] {
    if (step == BindStep::kUnbind) return umount2(path.c_str(), MNT_DETACH) == 0 ? 0 : 3;
    if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return 4;
    // A new bind mount does not take the read-only flag, so a remount sets it. If that fails the
    // bind is removed, leaving no writable one behind.
    if (step == BindStep::kBindReadOnly &&
        mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      (void)umount2(path.c_str(), MNT_DETACH);
      return 5;
    }
    return 0;
  });
}

bool MountInNamespaceOf(pid_t pid, const std::string& source, const std::string& target,
                        const char* fstype, const char* options) {
  return InMountNamespaceOf(pid, [&] {
    // An empty source means unmount: fstype and options are then unused.
    if (source.empty()) return umount2(target.c_str(), MNT_DETACH) == 0 ? 0 : 3;
    return mount(source.c_str(), target.c_str(), fstype, 0, options) == 0 ? 0 : 4;
  });
}

ReadOnlyBind::ReadOnlyBind(const std::string& path) : path_(path) {
  bound_ = mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) == 0;
  // The destructor goes by bound_ alone, so a bind that could not be made read-only is removed
  // too.
  read_only_ = bound_ && mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                               nullptr) == 0;
}

ReadOnlyBind::~ReadOnlyBind() {
  if (bound_) umount2(path_.c_str(), MNT_DETACH);
}

}  // namespace qv::test
