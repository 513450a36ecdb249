/*
 * Clears the two file-access override bits from the calling thread's effective capabilities in the
 * constructor and puts the saved set back in the destructor, so an object must be destroyed on the
 * thread that built it.
 */
#include "tests/support/file_access_scope.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv::test {
namespace {

constexpr unsigned kDacBits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

// The raw calls act on the calling thread alone (glibc's wrappers would not be per thread).
bool Get(__user_cap_data_struct data[2]) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, data) == 0;
}

bool Set(__user_cap_data_struct data[2]) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

PermissionChecksScope::PermissionChecksScope() {
  __user_cap_data_struct data[2] = {};
  if (!Get(data)) return;
  effective_ = data[0].effective;
  // The permitted set keeps both bits, which is what lets the destructor raise them again.
  data[0].effective &= ~kDacBits;
  ok_ = Set(data);
}

PermissionChecksScope::~PermissionChecksScope() {
  if (!ok_) return;
  __user_cap_data_struct data[2] = {};
  if (!Get(data)) return;
  data[0].effective = effective_;
  (void)Set(data);
}

}  // namespace qv::test
