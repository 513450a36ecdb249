#include "core/store/models/sync_list.h"

#include <stdio.h>

#include <atomic>

#include "core/foundation/base/log.h"
#include "core/store/content/content_provider.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_sync_list.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/selection.h"

namespace qv {

namespace {

// Deletes a tree's rows without telling observers. DelSyncList runs inside main-database batches
// (the guards that remove local trees), where a notification would take the main provider's
// observer lock while the batch holds the connection mutex: the reverse order of an observer that
// reads the database while that lock is held (the tree watcher), so the two could deadlock.
// Nothing observes the SyncList table.
void DeleteRowsQuietly(int tree_id) {
  auto* resolver = static_cast<ContentResolver*>(GetContentResolver());
  std::shared_ptr<IContentProvider> provider = resolver->FindProvider(ContentProvider::AUTHORITY);
  auto* main = dynamic_cast<ContentProvider*>(provider.get());
  if (main == nullptr || !main->database()->IsOpen()) return;
  char where[64];
  snprintf(where, sizeof(where), "%s = %d", TableSyncList::COLUMN_TREE_ID, tree_id);
  XSQLiteMutexAuto lock(main->database()->mutex());
  (void)main->database()->Delete(TableSyncList::NAME, where);
}

std::atomic<uint64_t> g_generation{0};

void Changed() { g_generation.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace

std::map<int, std::shared_ptr<SyncList>> SyncList::sync_list_map;
Mutex SyncList::sync_list_mutex;
Mutex SyncList::sync_list_map_mutex;

SyncList::~SyncList() = default;

uint64_t SyncList::Generation() { return g_generation.load(std::memory_order_acquire); }

std::string SyncList::Canonical(const char* path) {
  std::string q = path != nullptr ? path : "";
  if (q != "/") q.push_back('/');
  return q;
}

std::shared_ptr<SyncList> SyncList::Find(int tree_id) {
  MutexAuto lock(&sync_list_map_mutex);
  auto it = sync_list_map.find(tree_id);
  return it == sync_list_map.end() ? nullptr : it->second;
}

err_t SyncList::Insert(const char* path) {
  const std::string q = Canonical(path);
  {
    MutexAuto lock(&sync_list_map_mutex);
    int found = trie_.Find(q);
    if (found == TRIE_UNDER || found == TRIE_EXACT) return ERR_SYNCLIST_EXIST;
  }
  IContentResolver* resolver = GetContentResolver();
  // Favourites inside the new one are replaced by it. The prefix is matched byte for byte, so
  // "_" and "%" in a path select nothing else.
  Selection inside(
      ("%s = %d AND " + Selection::PrefixCondition(TableSyncList::COLUMN_PATH)).c_str(),
      TableSyncList::COLUMN_TREE_ID, tree_id_);
  inside.PutPrefix(q);
  (void)resolver->sDelete(TableSyncList::URI, inside);
  ContentValues row;
  row.Put(TableSyncList::COLUMN_TREE_ID, static_cast<int32_t>(tree_id_));
  row.Put(TableSyncList::COLUMN_PATH, q);
  (void)resolver->Insert(TableSyncList::URI, row, OP_ON_CONFLICT_IGNORE);

  MutexAuto lock(&sync_list_map_mutex);
  trie_.Add(q);
  Changed();
  return ERR_OK;
}

err_t SyncList::Remove(const char* path) {
  const std::string q = Canonical(path);
  Selection exact("%s = %d AND %s = ?", TableSyncList::COLUMN_TREE_ID, tree_id_,
                  TableSyncList::COLUMN_PATH);
  exact.Put(q);
  if (GetContentResolver()->sDelete(TableSyncList::URI, exact) <= 0) return ERR_SYNCLIST_NOENT;
  MutexAuto lock(&sync_list_map_mutex);
  trie_.Del(q);
  Changed();
  return ERR_OK;
}

err_t SyncList::List(std::vector<std::string>* paths) {
  paths->clear();
  const char* columns[] = {TableSyncList::COLUMN_PATH};
  std::unique_ptr<ICursor2> cursor = GetContentResolver()->Query(
      TableSyncList::URI, columns, 1, "%s = %d", TableSyncList::COLUMN_TREE_ID, tree_id_);
  while (cursor->MoveToNext()) {
    std::string stored = cursor->GetString(0);
    if (stored.size() > 1 && stored.back() == '/') stored.pop_back();
    paths->push_back(std::move(stored));
  }
  return ERR_OK;
}

int SyncList::GetSyncListPathType(const char* path) {
  int type;
  {
    MutexAuto lock(&sync_list_map_mutex);
    type = trie_.Find(Canonical(path));
  }
  if (type < TRIE_ANCESTOR || type > TRIE_MISS) QV_LOG_E("Invalid type(%d)", type);
  return type;
}

bool WhiteSyncList::NeedSync(const char* path) {
  MutexAuto lock(&sync_list_map_mutex);
  return trie_.Find(Canonical(path)) != TRIE_MISS;
}

err_t NullSyncList::Insert(const char*) { return ERR_OK; }
err_t NullSyncList::List(std::vector<std::string>*) { return ERR_OK; }
err_t NullSyncList::Remove(const char*) { return ERR_OK; }
int NullSyncList::GetSyncListPathType(const char*) { return 0; }
bool NullSyncList::NeedSync(const char*) { return true; }

err_t SyncList::AddSyncList(int tree_id, SyncListType type) {
  MutexAuto writes(&sync_list_mutex);
  std::shared_ptr<SyncList> list;
  if (type == SYNC_LIST_WHITE) {
    list = std::make_shared<WhiteSyncList>(tree_id);
  } else {
    list = std::make_shared<NullSyncList>(tree_id);
  }
  std::vector<std::string> stored;
  (void)list->List(&stored);
  MutexAuto lock(&sync_list_map_mutex);
  for (const std::string& path : stored) list->trie_.Add(Canonical(path.c_str()));
  sync_list_map[tree_id] = std::move(list);
  Changed();
  return ERR_OK;
}

err_t SyncList::DelSyncList(int tree_id) {
  // Called from guards inside main-database batches, with that database's mutex held: only the
  // inner lock is taken here, and never across the delete.
  DeleteRowsQuietly(tree_id);
  std::shared_ptr<SyncList> gone;
  MutexAuto lock(&sync_list_map_mutex);
  auto it = sync_list_map.find(tree_id);
  if (it != sync_list_map.end()) {
    gone = std::move(it->second);
    sync_list_map.erase(it);
  }
  Changed();
  return ERR_OK;
}

void SyncList::Clear() {
  std::map<int, std::shared_ptr<SyncList>> gone;
  MutexAuto lock(&sync_list_map_mutex);
  gone.swap(sync_list_map);
  Changed();
}

err_t SyncList::Insert(int tree_id, const char* path) {
  MutexAuto writes(&sync_list_mutex);
  std::shared_ptr<SyncList> list = Find(tree_id);
  if (!list) return ERR_TREE_NOENT;
  if (err_t rc = list->Insert(path); rc != ERR_OK) return rc;
  // A removal of the tree that ran meanwhile deleted its rows before this insert landed: take
  // the new row away again so no favourite outlives its tree.
  if (Find(tree_id) != list) {
    Selection exact("%s = %d AND %s = ?", TableSyncList::COLUMN_TREE_ID, tree_id,
                    TableSyncList::COLUMN_PATH);
    exact.Put(Canonical(path));
    (void)GetContentResolver()->sDelete(TableSyncList::URI, exact);
  }
  return ERR_OK;
}

err_t SyncList::Remove(int tree_id, const char* path) {
  MutexAuto writes(&sync_list_mutex);
  std::shared_ptr<SyncList> list = Find(tree_id);
  if (!list) return ERR_TREE_NOENT;
  return list->Remove(path);
}

int SyncList::GetSyncListPathType(int tree_id, const char* path) {
  std::shared_ptr<SyncList> list = Find(tree_id);
  if (!list) return TRIE_MISS;
  return list->GetSyncListPathType(path);
}

bool SyncList::NeedSync(int tree_id, const char* path) {
  std::shared_ptr<SyncList> list = Find(tree_id);
  return list && list->NeedSync(path);
}

}  // namespace qv
