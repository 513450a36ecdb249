/*
 * Forwards the store's tree watch hooks to the sync layer's process-wide monitor and its abort
 * functions.
 */
#include "core/sync/tree_watch.h"

#include "core/store/models/tree_watch_hooks.h"
#include "core/sync/monitor.h"
#include "core/sync/tree_change_observer.h"

namespace qv {
namespace {

class SyncTreeWatchHooks : public ITreeWatchHooks {
 public:
  err_t AddWatchDir(const std::string& root) override { return Monitor::monitor.AddWatchDir(root); }
  err_t DelWatchDir(const std::string& root) override { return Monitor::monitor.DelWatchDir(root); }
  // Without the qv:: qualifier the name would find this method itself and recurse without end.
  void AbortInit() override { qv::AbortInit(); }
  void AbortClear() override { qv::AbortClear(); }
};

SyncTreeWatchHooks hooks;

}  // namespace

void RegisterTreeWatch() { RegisterTreeWatchHooks(&hooks); }

}  // namespace qv
