#include "core/service/kernel_settings.h"

#include <mutex>

namespace qv {
namespace {

std::mutex settings_mutex;
KernelSettings settings;  // guarded by settings_mutex

}  // namespace

KernelSettings GetKernelSettings() {
  std::lock_guard<std::mutex> lock(settings_mutex);
  return settings;
}

void SetKernelSettings(const KernelSettings& value) {
  std::lock_guard<std::mutex> lock(settings_mutex);
  settings = value;
}

}  // namespace qv
