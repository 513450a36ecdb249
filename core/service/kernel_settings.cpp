#include "core/service/kernel_settings.h"

#include "core/foundation/base/mutex.h"

namespace qv {
namespace {

// Set by the program before the kernel starts, copied out by the kernel's threads.
Mutex settings_mutex;
KernelSettings settings GUARDED_BY(settings_mutex);

}  // namespace

KernelSettings GetKernelSettings() {
  MutexAuto lock(&settings_mutex);
  return settings;
}

void SetKernelSettings(const KernelSettings& value) {
  MutexAuto lock(&settings_mutex);
  settings = value;
}

}  // namespace qv
