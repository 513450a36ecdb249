#include "core/store/models/tree_file_observer.h"

#include <map>
#include <memory>

#include "core/foundation/base/mutex.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_file.h"

namespace qv {
namespace {

// Observers stay alive while a provider may still call them: a provider holds only a pointer.
Mutex registry_mutex;
std::map<std::string, std::unique_ptr<TreeFileObserver>>* registry GUARDED_BY(registry_mutex) =
    nullptr;

}  // namespace

void TreeFileObserver::OnHandleChange(void* /*change*/) {
  IssueSyncWithLocalTree(sync_id_, tree_id_);
}

bool TreeFileObserver::Register(const std::string& tree_uuid, int tree_id, int sync_id) {
  IContentResolver* resolver = GetContentResolver();
  Uri uri = TableFile::GenUri(tree_uuid);
  MutexAuto lock(&registry_mutex);
  // Never destroyed: providers may outlive every other static object.
  if (registry == nullptr)
    registry = new std::map<std::string, std::unique_ptr<TreeFileObserver>>();
  auto it = registry->find(tree_uuid);
  if (it != registry->end()) {
    // Once unregistered, no notification of this provider can still be running on it.
    (void)resolver->UnregisterContentObserver(uri, it->second.get());
    registry->erase(it);
  }
  auto observer = std::make_unique<TreeFileObserver>(tree_id, sync_id);
  if (!resolver->RegisterContentObserver(uri, true, observer.get())) return false;
  (*registry)[tree_uuid] = std::move(observer);
  return true;
}

}  // namespace qv
