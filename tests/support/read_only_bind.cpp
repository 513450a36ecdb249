#include "tests/support/read_only_bind.h"

#include <sys/mount.h>

namespace qv::test {

ReadOnlyBind::ReadOnlyBind(const std::string& path) : path_(path) {
  bound_ = mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) == 0;
  read_only_ = bound_ && mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                               nullptr) == 0;
}

ReadOnlyBind::~ReadOnlyBind() {
  if (bound_) umount2(path_.c_str(), MNT_DETACH);
}

}  // namespace qv::test
