/*
 * Copies the sync core's plain records into Qt value models and saves and loads most of those
 * models through platform::Coder. A null record gives a default model or an empty list.
 * SyncInfoIOS::initWith() is the widest path: it converts the creator, the shares and the trees
 * with the smaller converters, asks QuSyncManager about the favourite mark and QuKernel about the
 * local folder, and may have a local tree created. TreeInfoIOS also builds disk paths for entries,
 * and LocalFolderState turns the core's folder errors into words for a whole tree or one path.
 */
#include "app/shell/sync_models.h"

#include <QRegularExpression>
#include <algorithm>

#include "app/platform/safe_join.h"
#include "app/shell/platform_log.h"
#include "app/shell/qu_error_words.h"
#include "app/shell/qu_kernel.h"
#include "app/shell/qu_sync_manager.h"
#include "core/foundation/base/errors.h"

namespace qv::shell {

namespace {

// Bytes that are not valid UTF-8 become replacement characters, so such a name does not convert
// back to the same bytes.
QString Text(const std::string& bytes) { return QString::fromUtf8(bytes); }

}  // namespace

// Accepts just the 36-character lowercase form, 8-4-4-4-12. queryTempPathFor() uses the uuid as a
// folder name, and this form leaves no room for a slash or dots. \A and \z tie the match to the
// whole string; $ would also let a trailing newline pass.
bool IsTreeUuid(const QString& uuid) {
  static const QRegularExpression kForm(
      QStringLiteral("\\A[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\z"));
  return kForm.match(uuid).hasMatch();
}

// ---- DeviceInfoIOS ----

DeviceInfoIOS DeviceInfoIOS::deviceInfoIOSWithObject(const DeviceInfo* info) {
  DeviceInfoIOS device;
  if (info == nullptr) return device;
  device.device_id = info->device_id;
  device.device_name = Text(info->device_name);
  device.device_type = info->device_type;
  device.is_mine = info->is_mine;
  device.is_backup = info->is_backup;
  device.backup_root = Text(info->backup_root);
  return device;
}

bool DeviceInfoIOS::isEqual(const DeviceInfoIOS& other) const {
  return device_id == other.device_id && device_name == other.device_name &&
         device_type == other.device_type && is_mine == other.is_mine &&
         is_backup == other.is_backup;
}

// The key strings are the stored format, and InitWithCoder() looks up the same ones. A key renamed
// on one side only loses its value on load, and renaming both cuts off data saved earlier.
void DeviceInfoIOS::EncodeWithCoder(platform::Coder& coder) const {
  coder.EncodeInteger(device_id, QStringLiteral("device_id"));
  coder.EncodeObject(device_name, QStringLiteral("device_name"));
  coder.EncodeInteger(device_type, QStringLiteral("device_type"));
  coder.EncodeBool(is_mine, QStringLiteral("is_mine"));
  coder.EncodeBool(is_backup, QStringLiteral("is_backup"));
  coder.EncodeObject(backup_root, QStringLiteral("backup_root"));
}

void DeviceInfoIOS::InitWithCoder(const platform::Coder& coder) {
  device_id = static_cast<int>(coder.DecodeIntegerForKey(QStringLiteral("device_id")));
  device_name = coder.DecodeObjectForKey(QStringLiteral("device_name")).toString();
  device_type = static_cast<int>(coder.DecodeIntegerForKey(QStringLiteral("device_type")));
  is_mine = coder.DecodeBoolForKey(QStringLiteral("is_mine"));
  is_backup = coder.DecodeBoolForKey(QStringLiteral("is_backup"));
  backup_root = coder.DecodeObjectForKey(QStringLiteral("backup_root")).toString();
}

// ---- TreeInfoIOS ----

TreeInfoIOS TreeInfoIOS::treeInfo2Model(const TreeInfo* info) {
  TreeInfoIOS tree;
  if (info == nullptr) return tree;
  tree.tree_id = info->tree_id;
  tree.tree_uuid = Text(info->tree_uuid);
  tree.tree_root = Text(info->tree_root);
  tree.device = DeviceInfoIOS::deviceInfoIOSWithObject(&info->device);
  tree.is_local = info->is_local;
  tree.is_sync_enabled = info->is_sync_enabled;
  return tree;
}

TreeInfoIOS TreeInfoIOS::treeInfo2ModelSingle(const TreeInfo* info) { return treeInfo2Model(info); }

// A join that SafeJoin refuses is logged and answered with a null string, so callers have to test
// for an empty result before they use it as a path.
QString TreeInfoIOS::queryFullPathFor(const FileMetaIOS& meta) const {
  std::optional<QString> full = platform::SafeJoin(tree_root, meta.path);
  if (!full) {
    QU_DLOG("refused entry path(%s) in tree(%s)", meta.path.toUtf8().constData(),
            tree_uuid.toUtf8().constData());
    return QString();
  }
  return *full;
}

// Builds <tmp root>/<tree_uuid>/<entry path>, or a null string when a part is refused or there is
// no tmp root. The uuid folder keeps entries with the same path in different trees apart.
QString TreeInfoIOS::queryTempPathFor(const FileMetaIOS& meta) const {
  if (!IsTreeUuid(tree_uuid)) {
    QU_DLOG("refused tree uuid(%s)", tree_uuid.toUtf8().constData());
    return QString();
  }
  const QString tmp = QuKernel::getAppTmpPathRoot();
  if (tmp.isEmpty()) return QString();
  // Joined in two steps so that the entry path is judged against this tree's own folder and not
  // against the tmp root that all trees share. If the first join fails, the second is skipped and
  // both end in the same refusal below.
  std::optional<QString> tree_tmp = platform::SafeJoin(tmp, tree_uuid);
  std::optional<QString> full =
      tree_tmp ? platform::SafeJoin(*tree_tmp, meta.path) : std::optional<QString>();
  if (!full) {
    QU_DLOG("refused entry path(%s) in tree(%s)", meta.path.toUtf8().constData(),
            tree_uuid.toUtf8().constData());
    return QString();
  }
  return *full;
}

bool TreeInfoIOS::isEqual(const TreeInfoIOS& other) const {
  return tree_id == other.tree_id && tree_uuid == other.tree_uuid && tree_root == other.tree_root &&
         device == other.device && is_local == other.is_local &&
         is_sync_enabled == other.is_sync_enabled;
}

void TreeInfoIOS::EncodeWithCoder(platform::Coder& coder) const {
  coder.EncodeInteger(tree_id, QStringLiteral("tree_id"));
  coder.EncodeObject(tree_uuid, QStringLiteral("tree_uuid"));
  coder.EncodeObject(tree_root, QStringLiteral("tree_root"));
  coder.EncodeCoding(device, QStringLiteral("device"));
  coder.EncodeBool(is_local, QStringLiteral("is_local"));
}

void TreeInfoIOS::InitWithCoder(const platform::Coder& coder) {
  tree_id = static_cast<int>(coder.DecodeIntegerForKey(QStringLiteral("tree_id")));
  tree_uuid = coder.DecodeObjectForKey(QStringLiteral("tree_uuid")).toString();
  tree_root = coder.DecodeObjectForKey(QStringLiteral("tree_root")).toString();
  // Reset first, so that whatever DecodeCoding() does not fill in holds a default and not a value
  // from the former device.
  device = DeviceInfoIOS();
  coder.DecodeCoding(QStringLiteral("device"), device);
  is_local = coder.DecodeBoolForKey(QStringLiteral("is_local"));
}

// ---- ShareSyncInfoIOS ----

QString ShareSyncInfoIOS::perm_string() const {
  // The words for 1 to 4 are read-only, write-only, read-write and disconnected. Any other code, 0
  // included, gives a null string, so a caller can tell that there is nothing to show.
  switch (sync_perm) {
    case 1:
      return QStringLiteral("只读");
    case 2:
      return QStringLiteral("只写");
    case 3:
      return QStringLiteral("读写");
    case 4:
      return QStringLiteral("断开连接");
    default:
      return QString();
  }
}

std::vector<ShareSyncInfoIOS> ShareSyncInfoIOS::shareSyncInfosWithSync(const SyncInfo* info) {
  std::vector<ShareSyncInfoIOS> shares;
  if (info == nullptr) return shares;
  for (const ShareSyncInfo& record : info->share_syncs) {
    ShareSyncInfoIOS share;
    share.device = DeviceInfoIOS::deviceInfoIOSWithObject(&record.device);
    share.sync_perm = record.sync_perm;
    shares.push_back(std::move(share));
  }
  return shares;
}

bool ShareSyncInfoIOS::isEqual(const ShareSyncInfoIOS& other) const {
  return device == other.device && sync_perm == other.sync_perm;
}

void ShareSyncInfoIOS::EncodeWithCoder(platform::Coder& coder) const {
  coder.EncodeCoding(device, QStringLiteral("device"));
  coder.EncodeInteger(sync_perm, QStringLiteral("sync_perm"));
}

void ShareSyncInfoIOS::InitWithCoder(const platform::Coder& coder) {
  device = DeviceInfoIOS();
  coder.DecodeCoding(QStringLiteral("device"), device);
  sync_perm = static_cast<int>(coder.DecodeIntegerForKey(QStringLiteral("sync_perm")));
}

// ---- FileMetaIOS ----

FileMetaIOS FileMetaIOS::fileMeta2Model(const FileMeta* meta, const QString& parent_dir) {
  // Only name, type and path come from the record; the flags is_local, isFavourited and
  // tmp_file_exist keep their defaults until other code sets them.
  FileMetaIOS entry;
  if (meta == nullptr) return entry;
  entry.name = Text(meta->name);
  entry.type = meta->type;
  // Written in place, one allocation: a listing makes thousands of these.
  const bool slash = !parent_dir.endsWith(QLatin1Char('/'));
  // The size must match the writes below exactly, since the buffer starts uninitialized. Parent
  // "/a" and name "b" give 2 + 1 + 1 = 4 for "/a/b"; parent "/" already ends in a slash, so 1 + 0
  // + 1 = 2 for "/b". An empty parent also gets the slash and yields "/b". The name is measured
  // after its conversion, in UTF-16 units and not in bytes.
  entry.path = QString(parent_dir.size() + (slash ? 1 : 0) + entry.name.size(), Qt::Uninitialized);
  QChar* out = std::copy(parent_dir.cbegin(), parent_dir.cend(), entry.path.data());
  if (slash) *out++ = QLatin1Char('/');
  std::copy(entry.name.cbegin(), entry.name.cend(), out);
  return entry;
}

// Compares just the three flags. Path, name and type are not looked at, so the caller has to pair
// up models of the same entry first.
bool FileMetaIOS::shouldUpdateWith(const FileMetaIOS& other) const {
  return is_local != other.is_local || isFavourited != other.isFavourited ||
         tmp_file_exist != other.tmp_file_exist;
}

void FileMetaIOS::EncodeWithCoder(platform::Coder& coder) const {
  coder.EncodeObject(path, QStringLiteral("path"));
  coder.EncodeObject(name, QStringLiteral("name"));
  coder.EncodeInteger(type, QStringLiteral("type"));
  coder.EncodeBool(is_local, QStringLiteral("is_local"));
  coder.EncodeBool(isFavourited, QStringLiteral("isFavourited"));
  coder.EncodeBool(tmp_file_exist, QStringLiteral("tmp_file_exist"));
}

void FileMetaIOS::InitWithCoder(const platform::Coder& coder) {
  path = coder.DecodeObjectForKey(QStringLiteral("path")).toString();
  name = coder.DecodeObjectForKey(QStringLiteral("name")).toString();
  type = static_cast<int>(coder.DecodeIntegerForKey(QStringLiteral("type")));
  is_local = coder.DecodeBoolForKey(QStringLiteral("is_local"));
  isFavourited = coder.DecodeBoolForKey(QStringLiteral("isFavourited"));
  tmp_file_exist = coder.DecodeBoolForKey(QStringLiteral("tmp_file_exist"));
}

// ---- TreeStatusIOS ----

TreeStatusIOS TreeStatusIOS::treeStatus2Model(const TreeStatus* status) {
  TreeStatusIOS model;
  if (status == nullptr) return model;
  model.tree_id = status->tree_id;
  model.num_file_to_index = status->num_file_to_index;
  model.num_file_to_download = status->num_file_to_download;
  model.num_byte_to_download = status->num_byte_to_download;
  model.speed_download = status->speed_download;
  model.num_file_to_upload = status->num_file_to_upload;
  model.num_byte_to_upload = status->num_byte_to_upload;
  model.speed_upload = status->speed_upload;
  model.is_transfering = status->is_transfering;
  return model;
}

bool TreeStatusIOS::isEqual(const TreeStatusIOS& other) const {
  return tree_id == other.tree_id && num_byte_to_download == other.num_byte_to_download &&
         num_file_to_index == other.num_file_to_index &&
         num_file_to_download == other.num_file_to_download &&
         speed_download == other.speed_download && num_file_to_upload == other.num_file_to_upload &&
         speed_upload == other.speed_upload;
}

// ---- LocalFolderState ----

LocalFolderState LocalFolderState::ofTree(int tree_id) {
  // Only the return code of the status query matters here; the numbers it fills in are dropped.
  // Three codes describe a folder that cannot be used now and are kept. Success and any other
  // failure alike give the default state, so a default result does not prove that the query
  // worked.
  LocalFolderState state;
  QuKernel* kernel = QuKernel::sharedQuKernel();
  TreeStatus status;
  const int rc = kernel->QueryTreeStatus(tree_id, &status);
  if (rc != ERR_FOLDER_NOT_MOUNTED && rc != ERR_TREE_AWAITING_COPY && rc != ERR_PERMISSION_DENY) {
    return state;
  }
  state.code = rc;
  // 71 is the core's answer for the synced folder missing and for folders inside it that wait
  // for their disk; the names tell the two apart.
  std::vector<std::string> folders;
  // Names are taken only when their query succeeds. If it fails or names nothing, waiting stays
  // empty and at() and words() treat the state as one of the whole synced folder.
  if (rc == ERR_FOLDER_NOT_MOUNTED && kernel->QueryFoldersWaitingForDisk(tree_id, &folders) == 0) {
    for (const std::string& folder : folders) state.waiting.push_back(Text(folder));
  }
  return state;
}

// Narrows a tree's state to one path. Only a state that names waiting folders can be narrowed; any
// other holds for the whole tree and is returned unchanged. A path in none of the named folders
// gets the default state, and one inside gets a state naming just the first folder that matches.
LocalFolderState LocalFolderState::at(const QString& path) const {
  if (code != ERR_FOLDER_NOT_MOUNTED || waiting.empty()) return *this;
  for (const QString& folder : waiting) {
    // The slash test keeps siblings apart: for folder "/a/b", the path "/a/b/c" has '/' at index 4
    // and matches, while "/a/bc" has 'c' there and does not. Equality is tested first, so a path
    // that reaches at() is longer than the folder and the index is in range.
    if (path == folder || (path.startsWith(folder) && path.at(folder.size()) == QLatin1Char('/'))) {
      return LocalFolderState{code, {folder}};
    }
  }
  return LocalFolderState();
}

QString LocalFolderState::words() const {
  if (code == 0) return QString();
  // Tested before the general wording, because the same code also stands for the synced folder
  // itself missing, where there are no names to list.
  if (code == ERR_FOLDER_NOT_MOUNTED && !waiting.empty()) {
    return QuErrorWords::foldersWaitingForDisk(waiting);
  }
  return QuErrorWords::folderState(code);
}

// ---- SyncInfoIOS ----

SyncInfoIOS SyncInfoIOS::initWith(const SyncInfo* info) {
  // More than a copy: it queries the kernel and the manager and can create a local tree, so
  // converting a record has effects beyond the returned model.
  SyncInfoIOS sync;
  if (info == nullptr) return sync;
  sync.sync_id = info->sync_id;
  sync.sync_uuid = Text(info->sync_uuid);
  sync.sync_name = Text(info->sync_name);
  sync.last_sync = info->last_sync;
  sync.sync_perm = info->sync_perm;
  sync.creator = DeviceInfoIOS::deviceInfoIOSWithObject(&info->creator);
  sync.share_syncs = ShareSyncInfoIOS::shareSyncInfosWithSync(info);
  QuSyncManager* manager = QuSyncManager::sharedQuSyncManager();
  bool has_local = false;
  for (const TreeInfo& record : info->trees) {
    sync.trees.push_back(TreeInfoIOS::treeInfo2Model(&record));
    if (record.is_local) {
      has_local = true;
      // The favourite mark of a sync is that of its local tree's root, "/". Should a record list
      // several local trees, the last one decides both this and local_folder.
      sync.isFavourite = manager->isFavorateFile(QStringLiteral("/"), sync.trees.back()) != 0;
      sync.local_folder = LocalFolderState::ofTree(record.tree_id);
    }
  }
  // A record that lists a local tree ends here, and createLocalTree() is reached only without one.
  // A record with no trees at all is returned as it is, with nothing created.
  if (has_local) {
    manager->forgetCreatedTree(sync.sync_uuid);
    return sync;
  }
  if (sync.trees.empty()) return sync;
  // Has to come after the fields above are filled, since the manager is handed the model built so
  // far. On failure the model is still returned, just without a local tree, and the next
  // conversion of such a record tries again.
  std::optional<TreeInfoIOS> created = manager->createLocalTree(sync);
  if (!created) {
    QU_DLOG("Failed creating tree for sync(%s, %s)", sync.sync_name.toUtf8().constData(),
            sync.sync_uuid.toUtf8().constData());
    return sync;
  }
  QU_DLOG("Creating local tree for sync(%s, %s, %s)", sync.sync_name.toUtf8().constData(),
          sync.sync_uuid.toUtf8().constData(), created->tree_root.toUtf8().constData());
  // The new tree joins the list after the loop, so isFavourite and local_folder keep their
  // defaults in this model.
  sync.trees.push_back(*created);
  return sync;
}

// Asks the core again, so the answer can differ from local_folder, which holds the state at the
// time of conversion. Without a local tree it gives the default state.
LocalFolderState SyncInfoIOS::localFolderNow() const {
  for (const TreeInfoIOS& tree : trees) {
    if (tree.is_local) return LocalFolderState::ofTree(tree.tree_id);
  }
  return LocalFolderState();
}

int SyncInfoIOS::deviceCount() const {
  // isNull() is true for a uuid that was never set, as in a model made from a null record, but
  // false for one that is merely empty. Otherwise each tree counts as one device, a local tree
  // added by initWith() included.
  if (sync_uuid.isNull()) return 0;
  return static_cast<int>(trees.size());
}

// Trees and shares are compared in order, so the same trees listed in another order make two
// models unequal. last_sync is not compared: a new sync time alone leaves them equal.
bool SyncInfoIOS::isEqual(const SyncInfoIOS& other) const {
  if (this == &other) return true;
  return sync_id == other.sync_id && sync_uuid == other.sync_uuid && sync_name == other.sync_name &&
         is_share == other.is_share && fileCnt == other.fileCnt &&
         isFavourite == other.isFavourite && trees == other.trees && sync_perm == other.sync_perm &&
         creator == other.creator && share_syncs == other.share_syncs &&
         local_folder == other.local_folder;
}

void SyncInfoIOS::EncodeWithCoder(platform::Coder& coder) const {
  coder.EncodeInteger(sync_id, QStringLiteral("sync_id"));
  coder.EncodeObject(sync_uuid, QStringLiteral("sync_uuid"));
  coder.EncodeObject(sync_name, QStringLiteral("sync_name"));
  coder.EncodeInteger(last_sync, QStringLiteral("last_sync"));
  coder.EncodeBool(is_share, QStringLiteral("is_share"));
  // The list holds pointers into trees, so trees must not change until EncodeCodingList() has
  // returned.
  std::vector<const platform::Coding*> tree_list;
  for (const TreeInfoIOS& tree : trees) tree_list.push_back(&tree);
  coder.EncodeCodingList(tree_list, QStringLiteral("trees"));
  coder.EncodeInteger(fileCnt, QStringLiteral("fileCnt"));
  // The key is spelled differently from the field, and InitWithCoder() reads this same spelling.
  // Matching it to the field would lose the mark in data already saved.
  coder.EncodeBool(isFavourite, QStringLiteral("isFavorite"));
  coder.EncodeInteger(sync_perm, QStringLiteral("sync_perm"));
  coder.EncodeCoding(creator, QStringLiteral("creator"));
  std::vector<const platform::Coding*> share_list;
  for (const ShareSyncInfoIOS& share : share_syncs) share_list.push_back(&share);
  coder.EncodeCodingList(share_list, QStringLiteral("share_syncs"));
}

void SyncInfoIOS::InitWithCoder(const platform::Coder& coder) {
  sync_id = static_cast<int>(coder.DecodeIntegerForKey(QStringLiteral("sync_id")));
  sync_uuid = coder.DecodeObjectForKey(QStringLiteral("sync_uuid")).toString();
  sync_name = coder.DecodeObjectForKey(QStringLiteral("sync_name")).toString();
  last_sync = coder.DecodeIntegerForKey(QStringLiteral("last_sync"));
  is_share = coder.DecodeBoolForKey(QStringLiteral("is_share"));
  // Cleared because the loop appends: a model holding 2 trees that loads a list of 2 would
  // otherwise end up with 4. The same goes for share_syncs below.
  trees.clear();
  for (const platform::Coder& inner : coder.DecodeCoderList(QStringLiteral("trees"))) {
    TreeInfoIOS tree;
    tree.InitWithCoder(inner);
    trees.push_back(std::move(tree));
  }
  fileCnt = coder.DecodeIntegerForKey(QStringLiteral("fileCnt"));
  isFavourite = coder.DecodeBoolForKey(QStringLiteral("isFavorite"));
  sync_perm = static_cast<int>(coder.DecodeIntegerForKey(QStringLiteral("sync_perm")));
  creator = DeviceInfoIOS();
  coder.DecodeCoding(QStringLiteral("creator"), creator);
  share_syncs.clear();
  for (const platform::Coder& inner : coder.DecodeCoderList(QStringLiteral("share_syncs"))) {
    ShareSyncInfoIOS share;
    share.InitWithCoder(inner);
    share_syncs.push_back(std::move(share));
  }
}

}  // namespace qv::shell
