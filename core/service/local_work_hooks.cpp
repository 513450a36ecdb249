#include "core/service/local_work_hooks.h"

#include "core/foundation/base/mutex.h"

namespace qv {
namespace {

// Set at start-up, copied out by the workers that run local work.
Mutex hooks_mutex;
LocalWorkHooks registered_hooks GUARDED_BY(hooks_mutex);

}  // namespace

void SetLocalWorkHooks(const LocalWorkHooks& hooks) {
  MutexAuto lock(&hooks_mutex);
  registered_hooks = hooks;
}

LocalWorkHooks GetLocalWorkHooks() {
  MutexAuto lock(&hooks_mutex);
  return registered_hooks;
}

}  // namespace qv
