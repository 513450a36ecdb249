// What the store's tree models need from the layers above when trees come and go: the event
// monitor watches the root of every local tree, and the tree watcher follows the Tree table. The
// store only declares the calls; core/sync registers their implementation at start-up.
#ifndef QV_CORE_STORE_MODELS_TREE_WATCH_HOOKS_H_
#define QV_CORE_STORE_MODELS_TREE_WATCH_HOOKS_H_

#include <string>

#include "core/foundation/base/errors.h"

namespace qv {

class ITreeWatchHooks {
 public:
  virtual ~ITreeWatchHooks() = default;
  // Starts and stops watching a local tree's root for file events.
  [[nodiscard]] virtual err_t AddWatchDir(const std::string& root) = 0;
  [[nodiscard]] virtual err_t DelWatchDir(const std::string& root) = 0;
  // The tree watcher: takes in every tree of the Tree table and starts observing it; stops
  // observing and forgets every tree.
  virtual void AbortInit() = 0;
  virtual void AbortClear() = 0;
};

// hooks: borrowed, must outlive every later call; null goes back to the stand-in. Called by
// start-up before any worker runs.
void RegisterTreeWatchHooks(ITreeWatchHooks* hooks);

// The registered hooks, or a stand-in that acts as a monitor that was never started (both watch
// calls give ERR_KERNEL_NOT_STARTUP) and a tree watcher that does nothing.
ITreeWatchHooks* GetTreeWatchHooks();

}  // namespace qv

#endif  // QV_CORE_STORE_MODELS_TREE_WATCH_HOOKS_H_
