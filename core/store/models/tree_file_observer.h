// The observer on a local tree's File table: every change asks for a sync of that tree with each
// other tree of its sync.
#ifndef QV_CORE_STORE_MODELS_TREE_FILE_OBSERVER_H_
#define QV_CORE_STORE_MODELS_TREE_FILE_OBSERVER_H_

#include <string>

#include "core/store/content/content_observer.h"

namespace qv {

// Runs on the writing thread under the provider's observer lock, so it only sends a message.
class TreeFileObserver : public ContentObserver {
 public:
  TreeFileObserver(int tree_id, int sync_id) : tree_id_(tree_id), sync_id_(sync_id) {}

  void* OnQueryChange() override { return nullptr; }
  void OnHandleChange(void* change) override;

  // Registers a new observer on the File table of tree_uuid and keeps it for as long as the
  // process runs or until the same tree is registered again, which first unregisters the old one,
  // so a tree set up twice is not told twice. False when no provider serves the tree.
  static bool Register(const std::string& tree_uuid, int tree_id, int sync_id);

  int tree_id() const { return tree_id_; }
  int sync_id() const { return sync_id_; }

 private:
  const int tree_id_;
  const int sync_id_;
};

}  // namespace qv

#endif  // QV_CORE_STORE_MODELS_TREE_FILE_OBSERVER_H_
