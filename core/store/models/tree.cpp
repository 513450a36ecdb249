/*
 * Loads, creates, moves and removes the stored trees, each a row with a status, and switches on
 * what a local tree needs to be followed. Rows come in through one fixed column list, and the
 * backup type read from the row picks the subclass that is built. A new local tree goes through
 * folder check, checks under a shared lock, provider registration, row insert and then sync list,
 * watch and observer. Removal changes the status and keeps the row. Reports from peers become
 * operations appended to a caller's list, with conditions attached where a change of status needs
 * extra work.
 */
#include "core/store/models/tree.h"

#include <stdarg.h>

#include "core/foundation/account/config.h"
#include "core/foundation/base/log.h"
#include "core/foundation/base/uuid.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/os/os_file.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_tree.h"
#include "core/store/content/tree_provider.h"
#include "core/store/models/api_records.h"
#include "core/store/models/device.h"
#include "core/store/models/path_component.h"
#include "core/store/models/sync.h"
#include "core/store/models/sync_list.h"
#include "core/store/models/tree_conditions.h"
#include "core/store/models/tree_file_observer.h"
#include "core/store/models/tree_folder_record.h"
#include "core/store/models/tree_watch_hooks.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/cursor.h"
#include "core/store/sqlite/operation_list.h"
#include "core/store/sqlite/selection.h"

namespace qv {

// Create lets go of it before the modules start, while SetRoot keeps it until it returns. Both
// take it after the folder check, so that file-system test does not hold up other creations.
Mutex tree_create_mutex;

namespace {

// Positions in full_projs, used as cursor column indexes. The two lists must stay in the same
// order: a column added to one at a different place makes ParseFromCursor read the wrong field.
enum {
  kColId = 0,
  kColUuid,
  kColRoot,
  kColSyncId,
  kColDeviceId,
  kColStatus,
  kColBackupType,
  kColLastFind,
  kColIsEnabled,
};

// Gives null when no row matches, without logging, so each caller decides whether a miss is an
// error. No order is requested, so a condition that matches several rows should not rely on which
// one comes back.
std::unique_ptr<Tree> LoadFirst(const Selection& selection) {
  std::unique_ptr<ICursor2> cursor = GetContentResolver()->sQuery(
      TableTree::URI, Tree::full_projs, Tree::full_projs_count, &selection, nullptr);
  if (!cursor->MoveToNext()) return nullptr;
  return Tree::Generate(cursor.get());
}

// Appends to trees without emptying it; QueryBy does the clearing. A null order_by leaves the
// order of the rows open.
void LoadAll(const Selection& selection, const char* order_by,
             std::vector<std::unique_ptr<Tree>>* trees) {
  std::unique_ptr<ICursor2> cursor = GetContentResolver()->sQuery(
      TableTree::URI, Tree::full_projs, Tree::full_projs_count, &selection, order_by);
  while (cursor->MoveToNext()) trees->push_back(Tree::Generate(cursor.get()));
}

// Reads just the id column and steps once: whether a first row exists is the whole answer.
bool Exists(const Selection& selection) {
  static const char* const kColumns[] = {TableTree::COLUMN_ID};
  std::unique_ptr<ICursor2> cursor =
      GetContentResolver()->sQuery(TableTree::URI, kColumns, 1, &selection, nullptr);
  return cursor->MoveToNext();
}

}  // namespace

// Must match the kCol enum entry for entry, since rows are read by position and not by column
// name.
const char* const Tree::full_projs[] = {
    TableTree::COLUMN_ID,          TableTree::COLUMN_UUID,      TableTree::COLUMN_ROOT,
    TableTree::COLUMN_SYNC_ID,     TableTree::COLUMN_DEVICE_ID, TableTree::COLUMN_STATUS,
    TableTree::COLUMN_BACKUP_TYPE, TableTree::COLUMN_LAST_FIND, TableTree::COLUMN_IS_ENABLED,
};
// Computed here because the header declares the array without a size, so sizeof works only where
// the definition is visible.
const int Tree::full_projs_count = sizeof(Tree::full_projs) / sizeof(Tree::full_projs[0]);

std::unique_ptr<Tree> Tree::Generate(ICursor2* cursor) {
  std::unique_ptr<Tree> tree;
  // The type is not kept as a field: the class chosen here carries it, and type() gives it back. A
  // value that is neither BACKUP_NONE nor BACKUP_SRC lands in the default branch, so a new kind
  // needs its own case here.
  switch (cursor->GetInt32(kColBackupType)) {
    case TableTree::BACKUP_NONE:
      tree = std::make_unique<SyncTree>();
      break;
    case TableTree::BACKUP_SRC:
      tree = std::make_unique<BackupSrcTree>();
      break;
    default:
      tree = std::make_unique<BackupDstTree>();
      break;
  }
  tree->ParseFromCursor(cursor);
  return tree;
}

void Tree::ParseFromCursor(ICursor2* cursor) {
  id_ = cursor->GetInt32(kColId);
  uuid_ = cursor->GetString(kColUuid);
  sync_id_ = cursor->GetInt32(kColSyncId);
  status_ = cursor->GetInt32(kColStatus);
  // For a placeholder row the object keeps an empty root and device -1, so IsLocalTree is false
  // for it and it is not treated as a tree of this device.
  if (status_ != TableTree::STATUS_VCLOCK) {
    root_ = cursor->GetString(kColRoot);
    device_id_ = cursor->GetInt32(kColDeviceId);
  }
  last_find_ = cursor->GetInt64(kColLastFind);
  is_enabled_ = cursor->GetInt32(kColIsEnabled) != 0;
}

std::unique_ptr<Tree> Tree::GetByUuid(const std::string& uuid) {
  // The uuid is bound to the question mark through Put and not formatted into the text, so quotes
  // or percent signs in it cannot change the condition. The other text lookups here do the same.
  Selection selection("%s = ?", TableTree::COLUMN_UUID);
  selection.Put(uuid);
  return LoadFirst(selection);
}

std::unique_ptr<Tree> Tree::GetByUuidWhereStatusNormal(const std::string& uuid) {
  Selection selection("%s = ? AND %s = %d", TableTree::COLUMN_UUID, TableTree::COLUMN_STATUS,
                      TableTree::STATUS_NORMAL);
  selection.Put(uuid);
  std::unique_ptr<Tree> tree = LoadFirst(selection);
  if (!tree) QV_LOG_E("Tree(%s) does not exit", uuid.c_str());
  return tree;
}

std::unique_ptr<Tree> Tree::GetByIdWhereStatusNormal(int id) {
  std::unique_ptr<Tree> tree =
      LoadFirst(Selection("%s = %d AND %s = %d", TableTree::COLUMN_ID, id, TableTree::COLUMN_STATUS,
                          TableTree::STATUS_NORMAL));
  if (!tree) QV_LOG_E("Tree(%d) does not exit", id);
  return tree;
}

std::unique_ptr<Tree> Tree::GetBy(const char* fmt, ...) {
  Selection selection;
  va_list args;
  va_start(args, fmt);
  // Consumes args, so it has to run between va_start and va_end. The finished selection then goes
  // to the overload that does the work; QueryBy, DeleteBy and AppendDeleteBy follow the same
  // pattern.
  selection.SetWhereV(fmt, args);
  va_end(args);
  return GetBy(selection);
}

std::unique_ptr<Tree> Tree::GetBy(const Selection& selection) {
  std::unique_ptr<Tree> tree = LoadFirst(selection);
  if (!tree) QV_LOG_E("Tree does not exit");
  return tree;
}

void Tree::QueryBy(std::vector<std::unique_ptr<Tree>>* trees, const char* fmt, ...) {
  Selection selection;
  va_list args;
  va_start(args, fmt);
  selection.SetWhereV(fmt, args);
  va_end(args);
  QueryBy(trees, selection);
}

void Tree::QueryBy(std::vector<std::unique_ptr<Tree>>* trees, const Selection& selection) {
  trees->clear();
  LoadAll(selection, nullptr, trees);
}

void Tree::QueryBySyncIdWhereStatusNormal(int sync_id, std::vector<std::unique_ptr<Tree>>* trees) {
  QueryBy(trees, "%s = %d AND %s = %d", TableTree::COLUMN_SYNC_ID, sync_id,
          TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
}

int32_t Tree::GetSyncIdByIdWhereStatusNormal(int id) {
  // The fallback -1 doubles as the sign that no normal tree has this id, which is why it is tested
  // right after.
  int32_t sync_id = GetContentResolver()->QueryInt32(
      TableTree::URI, TableTree::COLUMN_SYNC_ID, -1, "%s = %d AND %s = %d", TableTree::COLUMN_ID,
      id, TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
  if (sync_id == -1) QV_LOG_E("Tree(%d) does not exit", id);
  return sync_id;
}

bool Tree::GetTypeWhereStatusNormalDeviceLocal(int id, int* type) {
  static const char* const kColumns[] = {TableTree::COLUMN_BACKUP_TYPE};
  Selection selection("%s = %d AND %s = %d AND %s = %d", TableTree::COLUMN_ID, id,
                      TableTree::COLUMN_DEVICE_ID, TableDevice::LOCAL_DEVICE_ID,
                      TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
  std::unique_ptr<ICursor2> cursor =
      GetContentResolver()->sQuery(TableTree::URI, kColumns, 1, &selection, nullptr);
  // On a miss *type is left untouched, so the caller must look at the result before reading it.
  if (!cursor->MoveToNext()) return false;
  *type = cursor->GetInt32(0);
  return true;
}

bool Tree::ExistsWhereStatusNormal(int id) {
  return Exists(Selection("%s = %d AND %s = %d", TableTree::COLUMN_ID, id, TableTree::COLUMN_STATUS,
                          TableTree::STATUS_NORMAL));
}

bool Tree::ExistsWhereStatusNormalDeviceLocal(int id) {
  return Exists(Selection("%s = %d AND %s = %d AND %s = %d", TableTree::COLUMN_ID, id,
                          TableTree::COLUMN_DEVICE_ID, TableDevice::LOCAL_DEVICE_ID,
                          TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL));
}

bool Tree::ExistsByRootWhereStatusNormalDeviceLocal(const std::string& root) {
  Selection selection("%s = ? AND %s = %d AND %s = %d", TableTree::COLUMN_ROOT,
                      TableTree::COLUMN_DEVICE_ID, TableDevice::LOCAL_DEVICE_ID,
                      TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
  selection.Put(root);
  return Exists(selection);
}

// The longer root must start with the shorter one and have a slash right after it. With /a and
// /a/b the character at index 2 is a slash, so they are nested; with /a and /ab it is b, so they
// are not.
bool Tree::RootsNested(const std::string& a, const std::string& b) {
  const std::string& shorter = a.size() <= b.size() ? a : b;
  const std::string& longer = a.size() <= b.size() ? b : a;
  // Two different roots of equal length cannot contain each other. Leaving here also guarantees
  // that longer has a character at index shorter.size(), which the last line reads.
  if (shorter.size() == longer.size()) return false;
  // The general test fails for the root folder: with / and /a it would look at index 1, find a,
  // and miss the nesting.
  if (shorter == "/") return longer.front() == '/';
  return longer.compare(0, shorter.size(), shorter) == 0 && longer[shorter.size()] == '/';
}

// Looks at trees of the same sync only, so trees of different syncs may lie inside one another.
// Equal roots pass and are left to ExistsByRootWhereStatusNormalDeviceLocal, which both callers
// run afterwards.
err_t Tree::CheckNested(int sync_id, const std::string& root) {
  static const char* const kColumns[] = {TableTree::COLUMN_ROOT};
  Selection selection("%s = %d AND %s = %d AND %s = %d", TableTree::COLUMN_SYNC_ID, sync_id,
                      TableTree::COLUMN_DEVICE_ID, TableDevice::LOCAL_DEVICE_ID,
                      TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
  std::vector<std::string> roots;
  {
    // The roots are copied out first and the cursor is closed at the end of this block, so no
    // query is open during the comparison.
    std::unique_ptr<ICursor2> cursor =
        GetContentResolver()->sQuery(TableTree::URI, kColumns, 1, &selection, nullptr);
    while (cursor->MoveToNext()) roots.emplace_back(cursor->GetString(0));
  }
  for (const std::string& other : roots) {
    if (RootsNested(root, other)) {
      QV_LOG_E("Nested Tree(%s)", root.c_str());
      return ERR_NESTED_TREE;
    }
  }
  return ERR_OK;
}

bool Tree::IsLocalTree() const { return device_id_ == TableDevice::LOCAL_DEVICE_ID; }

// Changes the object and not the row, which still holds the slash. HasChanged compares against
// this field, so on the same object it has to run before this call.
void Tree::FixRootForSync() {
  if (root_ == "/") root_.pop_back();
}

bool Tree::HasChanged(const MsgTree& msg) const {
  if (msg.root() != root_) return true;
  // A report knows two states, normal or removed. A stored row in some other status, such as a
  // placeholder, therefore counts as changed whatever the peer says.
  int32_t reported = msg.is_normal() ? TableTree::STATUS_NORMAL : TableTree::STATUS_REMOVE;
  return status_ != reported;
}

err_t Tree::Create(int sync_id, const std::string& root) {
  // The uuid must be settled before anything else uses it: the provider is built from it, the row
  // stores it and the observer is registered under it.
  if (uuid_.empty()) OsGenUuid(&uuid_);
  root_ = root;
  sync_id_ = sync_id;
  device_id_ = TableDevice::LOCAL_DEVICE_ID;
  status_ = TableTree::STATUS_NORMAL;

  if (!OsDirExists(root)) {
    QV_LOG_E("Nonexistent Directory(%s)", root.c_str());
    return ERR_DIR_NOENT;
  }
  {
    // The nesting test belongs under the lock as well: two creations in one sync at /a and /a/b
    // would otherwise both find no nested tree and both insert.
    MutexAuto lock(&tree_create_mutex);
    if (err_t rc = CheckNested(sync_id, root); rc != ERR_OK) return rc;
    if (!Sync::ExistsWhereStatusNormal(sync_id)) {
      QV_LOG_E("Noent Sync(%d)", sync_id);
      return ERR_SYNC_NOENT;
    }
    // Catches what CheckNested lets through: exactly the same root, in this sync or another one.
    if (ExistsByRootWhereStatusNormalDeviceLocal(root)) {
      QV_LOG_E("Tree(%s) exists", root.c_str());
      return ERR_TREE_EXIST;
    }
    // The provider is created and registered before the insert, so a failure in either step
    // returns before a row has been written.
    auto provider = std::make_unique<TreeProvider>(uuid_);
    if (err_t rc = provider->OnCreate(Config::database_dir()); rc != ERR_OK) {
      QV_LOG_E("Provider(%s) OnCreate fail : %s", uuid_.c_str(), quorvel_strerror(rc));
      return rc;
    }
    if (!GetContentResolver()->AddProvider(std::move(provider))) {
      QV_LOG_E("AddProvider(%s)fail : %s", uuid_.c_str(), quorvel_strerror(ERR_OK));
      return ERR_CONTENT;
    }
    ContentValues values;
    values.Put(TableTree::COLUMN_DEVICE_ID, device_id_);
    values.Put(TableTree::COLUMN_SYNC_ID, sync_id_);
    values.Put(TableTree::COLUMN_STATUS, status_);
    values.Put(TableTree::COLUMN_LAST_FIND, last_find_);
    values.Put(TableTree::COLUMN_UUID, uuid_);
    values.Put(TableTree::COLUMN_ROOT, root_);
    // A virtual call, so the subclass being created decides the stored value, and Generate later
    // rebuilds the same class from it.
    values.Put(TableTree::COLUMN_BACKUP_TYPE, type());
    values.Put(TableTree::COLUMN_IS_ENABLED, is_enabled_);
    InsertResult result =
        GetContentResolver()->InsertEx(TableTree::URI, values, OP_ON_CONFLICT_NONE);
    if (!result.ok || result.changes < 1) {
      QV_LOG_E("Insert new tree fail.");
      return ERR_CONTENT;
    }
    // The new id has to be in place before InitLocalTreeModules, because both the sync list and
    // the observer are set up with it.
    id_ = static_cast<int32_t>(result.row_id);
  }
  // The other devices' trees of the sync are now read at every round of it.
  KeepTreeDatabasesOfJoinedSyncs();
  if (err_t rc = InitLocalTreeModules(); rc != ERR_OK) {
    QV_LOG_E("InitTreeModules for tree(%s) fail : %s", uuid_.c_str(), quorvel_strerror(rc));
    return rc;
  }
  QV_LOG_I("Tree::Create(%s), (%s)", uuid_.c_str(), root_.c_str());
  return ERR_OK;
}

err_t Tree::SetRoot(const std::string& root) {
  root_ = root;
  if (!OsDirExists(root)) {
    QV_LOG_E("Nonexistent Directory(%s)", root.c_str());
    return ERR_DIR_NOENT;
  }
  // Held for the same reason as in Create: a creation must not slip in between check and update.
  MutexAuto lock(&tree_create_mutex);
  if (err_t rc = CheckNested(sync_id_, root); rc != ERR_OK) return rc;
  if (ExistsByRootWhereStatusNormalDeviceLocal(root)) {
    QV_LOG_E("Tree(%s) exists", root.c_str());
    return ERR_TREE_EXIST;
  }
  ContentValues values;
  values.Put(TableTree::COLUMN_ROOT, root_);
  // The condition is on the id, so a count other than 1 means that the row was not updated, for
  // instance because it is gone.
  if (GetContentResolver()->Update(TableTree::URI, values, "%s = %d", TableTree::COLUMN_ID, id_) !=
      1) {
    QV_LOG_E("Update Tree(%d) Root fail", id_);
    return ERR_CONTENT;
  }
  // The folder recorded for the old root says nothing of the new one: its first scan records it.
  ForgetTreeFolderId(uuid_);
  return ERR_OK;
}

// Runs the three steps in order and stops at the first failure; steps already done are not undone.
// Needs uuid, id, root and sync id to be filled, so it follows either a load or the insert in
// Create.
err_t Tree::InitLocalTreeModules() {
  if (err_t rc = AddSyncList(); rc != ERR_OK) {
    QV_LOG_E("AddSyncList(%s) fail : %s", uuid_.c_str(), quorvel_strerror(rc));
    return rc;
  }
  if (err_t rc = GetTreeWatchHooks()->AddWatchDir(root_); rc != ERR_OK) {
    QV_LOG_E("AddWatchDir(%s) fail", root_.c_str());
    return rc;
  }
  if (!TreeFileObserver::Register(uuid_, id_, sync_id_)) {
    QV_LOG_E("RegisterContentObserver(%s) fail", uuid_.c_str());
    return ERR_CONTENT;
  }
  return ERR_OK;
}

err_t Tree::InitAllTreesModules() {
  std::vector<std::unique_ptr<Tree>> trees;
  // Restricted to local trees because rows of other devices have no folder here to watch.
  LoadAll(Selection("%s = %d AND %s = %d", TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL,
                    TableTree::COLUMN_DEVICE_ID, TableDevice::LOCAL_DEVICE_ID),
          TableTree::COLUMN_SYNC_ID, &trees);
  for (const auto& tree : trees) {
    // Watched once its copy is in place (see tree_rebuild.h): until then it has no table.
    if (TreeAwaitsCopy(tree->id())) continue;
    if (err_t rc = tree->InitLocalTreeModules(); rc != ERR_OK) {
      QV_LOG_E("InitTreeModules for tree(%s) fail : %s", tree->uuid().c_str(),
               quorvel_strerror(rc));
      return rc;
    }
  }
  return ERR_OK;
}

// Here this object is the row as stored and msg is the new report. The choice of condition
// compares the two, so the object should be loaded shortly before the call.
void Tree::AppendTreeUpdateOperation(OperationList* list, const MsgTree& msg, int device_id,
                                     int backup_type) const {
  auto op = std::make_unique<UpdateOperation>(TableTree::URI);
  *op->GetSelection() = Selection("%s = ?", TableTree::COLUMN_UUID);
  op->GetSelection()->Put(msg.uuid());
  QV_LOG_I("Will Update Tree(%s)", msg.uuid().c_str());
  ContentValues* values = op->GetContentValues();
  values->Put(TableTree::COLUMN_STATUS,
              msg.is_normal() ? TableTree::STATUS_NORMAL : TableTree::STATUS_REMOVE);
  // A local row keeps its own device id whatever the caller passes; otherwise a peer's report
  // could turn it into a remote tree.
  if (!IsLocalTree()) values->Put(TableTree::COLUMN_DEVICE_ID, static_cast<int32_t>(device_id));
  values->Put(TableTree::COLUMN_ROOT, msg.root());
  values->Put(TableTree::COLUMN_BACKUP_TYPE, static_cast<int32_t>(backup_type));
  // Two transitions carry a condition. A normal local tree reported as removed gets one built from
  // the stored root and id, not from the reported root. A row that was not normal and is reported
  // normal gets one for its provider. Other cases, such as a normal remote tree reported removed,
  // are plain updates.
  if (status_ == TableTree::STATUS_NORMAL && IsLocalTree() && !msg.is_normal()) {
    op->SetCondition(new SingleLocalTreeDeleteCondition(root_, id_), true);
  } else if (status_ != TableTree::STATUS_NORMAL && msg.is_normal()) {
    op->SetCondition(new AddProviderCondition(msg.uuid()), true);
  }
  // release gives the operation up to the list, so op must not be used after this.
  list->AddOperation(op.release());
}

err_t Tree::DeleteById(int id) {
  // Loads whatever the status is, so a placeholder can be marked removed too; a row already
  // removed is treated like a missing one.
  std::unique_ptr<Tree> tree = LoadFirst(Selection("%s = %d", TableTree::COLUMN_ID, id));
  if (!tree || tree->status() == TableTree::STATUS_REMOVE) {
    QV_LOG_E("Tree(%d) does not exit", id);
    return ERR_TREE_NOENT;
  }
  // The release comes before the status change. If the watch or the list cannot be released, the
  // row keeps its status and the deletion can be asked for again.
  if (tree->IsLocalTree()) {
    if (err_t rc = GetTreeWatchHooks()->DelWatchDir(tree->root()); rc != ERR_OK) {
      QV_LOG_E("DelWatchDir(%s) fail", tree->root().c_str());
      return rc;
    }
    if (SyncList::DelSyncList(id) != ERR_OK) {
      QV_LOG_E("DelSyncList(%d) fail.", id);
      return ERR_SYNCLIST;
    }
  }
  ContentValues values;
  values.Put(TableTree::COLUMN_STATUS, TableTree::STATUS_REMOVE);
  if (GetContentResolver()->Update(TableTree::URI, values, "%s = %d", TableTree::COLUMN_ID, id) !=
      1) {
    QV_LOG_E("Delete Tree fail.");
    return ERR_CONTENT;
  }
  return ERR_OK;
}

int32_t Tree::DeleteBy(const char* fmt, ...) {
  Selection selection;
  va_list args;
  va_start(args, fmt);
  selection.SetWhereV(fmt, args);
  va_end(args);
  return DeleteBy(selection);
}

int32_t Tree::DeleteBy(const Selection& selection) {
  // Narrowing to normal rows keeps trees removed earlier out of both the release and the returned
  // count.
  Selection normal = NarrowSelection(selection, TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
  // The condition is evaluated here directly for its releasing effect, and its result does not
  // hold back the update. It has to come first: once the update has run, the rows are no longer
  // normal and the same selection would miss them.
  TreeDeleteCondition release(normal);
  (void)release.Evaluate(nullptr);
  ContentValues values;
  values.Put(TableTree::COLUMN_STATUS, TableTree::STATUS_REMOVE);
  return GetContentResolver()->sUpdate(TableTree::URI, values, normal);
}

void Tree::AppendDeleteBy(OperationList* list, const char* fmt, ...) {
  Selection selection;
  va_list args;
  va_start(args, fmt);
  selection.SetWhereV(fmt, args);
  va_end(args);
  AppendDeleteBy(list, selection);
}

void Tree::AppendDeleteBy(OperationList* list, const Selection& selection) {
  auto op = std::make_unique<UpdateOperation>(TableTree::URI);
  *op->GetSelection() =
      NarrowSelection(selection, TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
  op->GetContentValues()->Put(TableTree::COLUMN_STATUS, TableTree::STATUS_REMOVE);
  // Built from the operation's own narrowed selection, so the trees released are picked by the
  // same condition as the rows updated.
  op->SetCondition(new TreeDeleteCondition(*op->GetSelection()), true);
  list->AddOperation(op.release());
}

void Tree::AppendTreeInsertOpertion(OperationList* list, const MsgTree& msg, int sync_id,
                                    int device_id, int backup_type) {
  QV_LOG_I("Will Insert Tree(%s)", msg.uuid().c_str());
  // NewInsert creates the operation inside the list, so there is no AddOperation here. With the
  // ignore mode, a row that conflicts with an existing one is skipped and the stored row stays as
  // it is.
  InsertOperation* op = list->NewInsert(TableTree::URI, OP_ON_CONFLICT_IGNORE);
  ContentValues* values = op->GetContentValues();
  values->Put(TableTree::COLUMN_STATUS,
              msg.is_normal() ? TableTree::STATUS_NORMAL : TableTree::STATUS_REMOVE);
  values->Put(TableTree::COLUMN_SYNC_ID, static_cast<int32_t>(sync_id));
  values->Put(TableTree::COLUMN_DEVICE_ID, static_cast<int32_t>(device_id));
  values->Put(TableTree::COLUMN_ROOT, msg.root());
  values->Put(TableTree::COLUMN_BACKUP_TYPE, static_cast<int32_t>(backup_type));
  values->Put(TableTree::COLUMN_UUID, msg.uuid());
  values->Put(TableTree::COLUMN_LAST_FIND, TableTree::LAST_FIND_NONE);
  // A tree reported as removed still gets its row, so its uuid is known, but no provider is
  // requested for it.
  if (msg.is_normal()) op->SetCondition(new AddProviderCondition(msg.uuid()), true);
}

void Tree::FillTreeInfo(TreeInfo* info) const {
  info->tree_id = id_;
  info->tree_uuid = uuid_;
  info->tree_root = root_;
}

namespace {

// Shared by both kinds of ToTreeInfo, which differ in how they look up the device. FillTreeInfo
// has run by then, so on ERR_DEVICE_NOENT the record already holds the tree's id, uuid and root
// but no device part.
err_t FillDevicePart(const Tree& tree, const Device* device, TreeInfo* info) {
  if (device == nullptr) return ERR_DEVICE_NOENT;
  device->ToDeviceInfo(&info->device);
  info->is_local = tree.IsLocalTree();
  info->is_sync_enabled = tree.is_enabled();
  return ERR_OK;
}

}  // namespace

// The values returned by the type() overrides must agree with the switch in Generate, or a stored
// tree would come back as another class.
int32_t SyncTree::type() const { return TableTree::BACKUP_NONE; }

err_t SyncTree::ToTreeInfo(TreeInfo* info) const {
  FillTreeInfo(info);
  // Finds the device only while it is online, so a tree of an offline device ends in
  // ERR_DEVICE_NOENT. BackupTree looks it up without regard to status.
  std::unique_ptr<Device> device = Device::GetByIdWhereStatusOnline(device_id());
  return FillDevicePart(*this, device.get(), info);
}

// The result of the list call is dropped, so this step does not stop InitLocalTreeModules. The
// same holds for BackupTree, which asks for the null form in place of the white list.
err_t SyncTree::AddSyncList() {
  (void)SyncList::AddSyncList(id(), SYNC_LIST_WHITE);
  return ERR_OK;
}

err_t BackupTree::ToTreeInfo(TreeInfo* info) const {
  FillTreeInfo(info);
  std::unique_ptr<Device> device = Device::GetById(device_id());
  return FillDevicePart(*this, device.get(), info);
}

err_t BackupTree::AddSyncList() {
  (void)SyncList::AddSyncList(id(), SYNC_LIST_NULL);
  return ERR_OK;
}

int32_t BackupSrcTree::type() const { return TableTree::BACKUP_SRC; }

int32_t BackupDstTree::type() const { return TableTree::BACKUP_DST; }

namespace {

// The backup root recorded in device_id's row, set first from the configured backup root and
// the device's name when the row has none.
err_t GetDeviceBackupRoot(int device_id, std::string* out) {
  static const char* const kColumns[] = {TableDevice::COLUMN_NAME, TableDevice::COLUMN_BACKUP_ROOT};
  std::string name;
  std::string backup_root;
  {
    // The block closes the cursor before the same table is updated further down.
    Selection selection("%s = %d", TableDevice::COLUMN_ID, device_id);
    std::unique_ptr<ICursor2> cursor =
        GetContentResolver()->sQuery(TableDevice::URI, kColumns, 2, &selection, nullptr);
    if (!cursor->MoveToNext()) {
      QV_LOG_E("Noent device(%d)", device_id);
      return ERR_DEVICE_NOENT;
    }
    name = cursor->GetString(0);
    backup_root = cursor->GetString(1);
  }
  // Runs while no root is recorded. Once stored, the value is returned as it is, so a later change
  // of the device's name does not move its backup folder.
  if (backup_root.empty()) {
    // A peer chooses its own name; it must stay one folder under the backup root.
    std::string folder;
    if (err_t rc = MakePathComponent(name, &folder); rc != ERR_OK) {
      QV_LOG_E("Device name (%s) cannot name a folder", name.c_str());
      return rc;
    }
    if (err_t rc = Config::GenDeviceRootForBackup(folder, &backup_root); rc != ERR_OK) {
      QV_LOG_E("GenDeviceRootForBackup(%s) fail : %s", folder.c_str(), quorvel_strerror(rc));
      return rc;
    }
    ContentValues values;
    values.Put(TableDevice::COLUMN_BACKUP_ROOT, backup_root);
    if (GetContentResolver()->Update(TableDevice::URI, values, "%s = %d", TableDevice::COLUMN_ID,
                                     device_id) != 1) {
      QV_LOG_E("Update Device(%d) backup_root fail.", device_id);
      QV_LOG_E("UpdateDeviceBackupRootInDatabase(%d) fail : %s", device_id,
               quorvel_strerror(ERR_CONTENT));
      return ERR_CONTENT;
    }
    // Reached only when a root has just been chosen and stored, so ordinary lookups do not push
    // anything to the devices.
    IssuePushDeviceMeta(device_id);
  }
  *out = backup_root;
  return ERR_OK;
}

// The first "<device root>/<backup name>[_n]" that no normal local tree holds.
err_t GenBackupDstRoot(int device_id, int backup_id, std::string* out) {
  std::unique_ptr<Backup> backup = Backup::GetByIdWhereStatusNormal(backup_id);
  if (!backup) {
    QV_LOG_E("Noent backup(%d)", backup_id);
    return ERR_SYNC_NOENT;
  }
  std::string device_root;
  if (err_t rc = GetDeviceBackupRoot(device_id, &device_root); rc != ERR_OK) return rc;
  std::string folder;
  if (err_t rc = MakePathComponent(backup->name(), &folder); rc != ERR_OK) {
    QV_LOG_E("Backup name (%s) cannot name a folder", backup->name().c_str());
    return rc;
  }
  std::string candidate = device_root + "/" + folder;
  // With a device root /b/pc and a backup named docs, the candidates are /b/pc/docs, /b/pc/docs_1,
  // /b/pc/docs_2 and so on. The test is against tree rows and not the disk, so a leftover folder
  // without a tree is reused. The creation lock is not held here; Tree::Create checks the root
  // again under it.
  for (int n = 1; Tree::ExistsByRootWhereStatusNormalDeviceLocal(candidate); ++n) {
    candidate = device_root + "/" + folder + "_" + std::to_string(n);
  }
  *out = std::move(candidate);
  return ERR_OK;
}

}  // namespace

// device_id serves to find the folder when root is empty and is not stored with the tree:
// Tree::Create writes the local device into the row.
err_t BackupDstTree::Create(int device_id, int backup_id, const std::string& root) {
  std::string target = root;
  if (target.empty()) {
    if (err_t rc = GenBackupDstRoot(device_id, backup_id, &target); rc != ERR_OK) {
      QV_LOG_E("Create Tree for backup(%d) fail : %s", backup_id, quorvel_strerror(rc));
      return rc;
    }
  } else if (OsFileExists(target)) {
    QV_LOG_E("(%s) is a file", target.c_str());
    return ERR_NOT_DIR;
  }
  // Remembers whether the folder was made by this call, so the clean-up at the end leaves a folder
  // that was there before alone.
  bool created = false;
  if (!OsExists(target)) {
    if (OsCreateDirectory(target, false) != 0) {
      if (root.empty()) {
        QV_LOG_E("OsCreateDirectory(%s) fail : %s", target.c_str(), OsGetLastErr());
        QV_LOG_E("Create Tree for backup(%d) fail : %s", backup_id, quorvel_strerror(ERR_OS_IO));
      } else {
        QV_LOG_E("CreateDirector(%s) fail : %s", target.c_str(), OsGetLastErr());
      }
      return ERR_OS_IO;
    }
    created = true;
  }
  // The backup's id is passed as the sync id, since a backup is stored as a sync. The full checks,
  // including nesting, run in there and need the folder to exist, which is why it is created
  // first.
  err_t rc = Tree::Create(backup_id, target);
  if (rc != ERR_OK && created) (void)OsDeleteDirectory(target);
  return rc;
}

}  // namespace qv
