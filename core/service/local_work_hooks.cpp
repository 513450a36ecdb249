#include "core/service/local_work_hooks.h"

#include <mutex>

namespace qv {
namespace {

std::mutex hooks_mutex;
LocalWorkHooks registered_hooks;  // guarded by hooks_mutex

}  // namespace

void SetLocalWorkHooks(const LocalWorkHooks& hooks) {
  std::lock_guard<std::mutex> lock(hooks_mutex);
  registered_hooks = hooks;
}

LocalWorkHooks GetLocalWorkHooks() {
  std::lock_guard<std::mutex> lock(hooks_mutex);
  return registered_hooks;
}

}  // namespace qv
