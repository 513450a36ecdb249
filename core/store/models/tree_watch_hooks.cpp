/*
 * Keeps one process-wide pointer to the registered tree watch hooks and falls back to a static
 * object that refuses the watch calls while none is set.
 */
#include "core/store/models/tree_watch_hooks.h"

#include <atomic>

#include "core/foundation/base/log.h"

namespace qv {
namespace {

class UnregisteredHooks : public ITreeWatchHooks {
 public:
  err_t AddWatchDir(const std::string& /*root*/) override {
    QV_LOG_E("Monitor has not startup.");
    return ERR_KERNEL_NOT_STARTUP;
  }
  err_t DelWatchDir(const std::string& /*root*/) override {
    QV_LOG_I("Monitor has not startup.");
    return ERR_KERNEL_NOT_STARTUP;
  }
  void AbortInit() override {}
  void AbortClear() override {}
};

UnregisteredHooks unregistered;
std::atomic<ITreeWatchHooks*> registered{nullptr};

}  // namespace

void RegisterTreeWatchHooks(ITreeWatchHooks* hooks) { registered.store(hooks); }

ITreeWatchHooks* GetTreeWatchHooks() {
  // Loads the pointer once, so the value tested is the value returned even if a registration comes
  // in between.
  ITreeWatchHooks* hooks = registered.load();
  return hooks != nullptr ? hooks : &unregistered;
}

}  // namespace qv
