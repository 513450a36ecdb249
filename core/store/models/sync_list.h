// Selective-sync lists: the favourite paths of each tree, stored in the table SyncList of the main
// database and mirrored in a path trie that answers, for any path, whether it lies on, under or
// above a favourite.
#ifndef QV_CORE_STORE_MODELS_SYNC_LIST_H_
#define QV_CORE_STORE_MODELS_SYNC_LIST_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/foundation/base/errors.h"
#include "core/foundation/base/mutex.h"
#include "core/syncbase/trie.h"

namespace qv {

enum SyncListType {
  SYNC_LIST_WHITE = 0,  // only the favourites, their contents and the folders above them
  SYNC_LIST_NULL = 1,   // everything; nothing is stored
};

// Paths are tree-relative and begin with "/". Lists store and look up the canonical form, the
// path with "/" appended (except "/" itself), so that /a never matches /ab.
//
// Thread contract: any thread calls the static operations. Two locks keep them from deadlocking
// with the main database's connection mutex, which guards inside main-database batches reach (they
// remove the lists of removed trees):
//  - sync_list_mutex (outer) serialises the writes of favourites (AddSyncList, Insert, Remove)
//    and is held across their database statements, so it is always taken before a database
//    mutex and never while one is held;
//  - sync_list_map_mutex (inner) guards the map and every trie; it is never held across a
//    database call, so it may be taken while a database mutex is held (DelSyncList, Clear and the
//    lookups do only that).
// Lists are shared: a caller keeps the list it looked up alive while a concurrent removal takes
// it out of the map.
class SyncList {
 public:
  virtual ~SyncList();
  SyncList(const SyncList&) = delete;
  SyncList& operator=(const SyncList&) = delete;

  // The operations of one list; reached through the static forms below.
  [[nodiscard]] virtual err_t Insert(const char* path);
  [[nodiscard]] virtual err_t List(std::vector<std::string>* paths);
  [[nodiscard]] virtual err_t Remove(const char* path);
  virtual int GetSyncListPathType(const char* path);
  virtual bool NeedSync(const char* path) = 0;

  // Builds the tree's list of the given kind from its stored rows and replaces the list the tree
  // had. Returns 0.
  [[nodiscard]] static err_t AddSyncList(int tree_id, SyncListType type);
  // Deletes the tree's rows and drops its list. Returns 0. Safe inside a main-database batch.
  [[nodiscard]] static err_t DelSyncList(int tree_id);
  // Drops every list; the rows stay.
  static void Clear();
  // ERR_TREE_NOENT for a tree without a list; ERR_SYNCLIST_EXIST when a favourite already covers
  // the path. Favourites inside the new one are replaced by it.
  [[nodiscard]] static err_t Insert(int tree_id, const char* path);
  // ERR_TREE_NOENT for a tree without a list; ERR_SYNCLIST_NOENT unless the path is a favourite.
  [[nodiscard]] static err_t Remove(int tree_id, const char* path);
  // TRIE_ANCESTOR, TRIE_UNDER, TRIE_EXACT or TRIE_MISS; 0 for a null list, TRIE_MISS for a tree
  // without a list.
  static int GetSyncListPathType(int tree_id, const char* path);
  // False for a tree without a list.
  static bool NeedSync(int tree_id, const char* path);

  // The canonical form of a path.
  static std::string Canonical(const char* path);
  // Grows with every change of any list (favourites, a list made, replaced or dropped), after the
  // change is visible to NeedSync: equal values read before two uses mean the same lists.
  static uint64_t Generation();

  static std::map<int, std::shared_ptr<SyncList>> sync_list_map GUARDED_BY(sync_list_map_mutex);
  static Mutex sync_list_mutex;
  static Mutex sync_list_map_mutex;

 protected:
  explicit SyncList(int tree_id) : tree_id_(tree_id) {}

  Trie trie_ GUARDED_BY(sync_list_map_mutex);
  const int tree_id_;

 private:
  static std::shared_ptr<SyncList> Find(int tree_id);
};

// Only what is listed, its contents and the folders leading to it are synchronised.
class WhiteSyncList : public SyncList {
 public:
  explicit WhiteSyncList(int tree_id) : SyncList(tree_id) {}
  bool NeedSync(const char* path) override;
};

// Everything is synchronised and nothing is stored (backup trees).
class NullSyncList : public SyncList {
 public:
  explicit NullSyncList(int tree_id) : SyncList(tree_id) {}
  err_t Insert(const char* path) override;
  err_t List(std::vector<std::string>* paths) override;
  err_t Remove(const char* path) override;
  int GetSyncListPathType(const char* path) override;
  bool NeedSync(const char* path) override;
};

}  // namespace qv

#endif  // QV_CORE_STORE_MODELS_SYNC_LIST_H_
