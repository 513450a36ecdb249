#include "app/shell/qu_sync_manager.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <algorithm>
#include <memory>

#include "app/platform/safe_join.h"
#include "app/shell/platform_log.h"
#include "app/shell/qu_debug_utils.h"
#include "app/shell/qu_kernel.h"

namespace qv::shell {

namespace {

std::mutex g_class_mutex;
std::unique_ptr<QuSyncManager> g_shared;  // guarded by g_class_mutex

bool Exists(const QString& path) { return !path.isEmpty() && QFileInfo::exists(path); }

bool IsAscii(const std::string& bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The names in a folder (hidden ones and dangling links too); none when it is not there.
QSet<QString> NamesIn(const QString& folder) {
  QSet<QString> names;
  if (folder.isEmpty()) return names;
  const QStringList list =
      QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  for (const QString& name : list) names.insert(name);
  return names;
}

}  // namespace

int FavouriteStatusFromCore(int core_status) {
  switch (core_status) {
    case 0:
      return 0;
    case 1:
    case 2:
      return 1;
    default:
      return -1;
  }
}

QString SyncFolderComponent(const QString& text) {
  QString component;
  component.reserve(text.size());
  for (QChar c : text) {
    const bool unsafe = c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 ||
                        c.unicode() == 0x7f;
    component.append(unsafe ? QChar(QLatin1Char('_')) : c);
  }
  if (component.isEmpty() || component == QLatin1String(".") || component == QLatin1String("..")) {
    return QString();
  }
  return component;
}

QuSyncManager* QuSyncManager::sharedQuSyncManager() {
  std::lock_guard<std::mutex> lock(g_class_mutex);
  if (!g_shared) {
    g_shared.reset(new QuSyncManager);
    g_shared->Initialize();
  }
  return g_shared.get();
}

void QuSyncManager::ResetForTesting() {
  std::lock_guard<std::mutex> lock(g_class_mutex);
  g_shared.reset();
}

std::optional<std::vector<SyncInfoIOS>> QuSyncManager::querySyncInfo() {
  QuerySyncInfoResult result;
  if (QuKernel::singleInstance()->QuerySyncInfo(&result) != 0) return std::nullopt;
  std::vector<SyncInfoIOS> syncs;
  for (const SyncInfo& record : result.sync_infos) {
    SyncInfoIOS sync = SyncInfoIOS::initWith(&record);
    if (sync.sync_perm != API_SYNC_PERM_DISCONNECT && !sync.trees.empty()) {
      syncs.push_back(std::move(sync));
    }
  }
  QU_DLOG("%lu syncs polled2", static_cast<unsigned long>(result.sync_infos.size()));
  return syncs;
}

std::optional<std::vector<FileMetaIOS>> QuSyncManager::listFilesForSync(const SyncInfoIOS& sync,
                                                                        const TreeInfoIOS& tree,
                                                                        const QString& path) {
  const int folder_status = isFavorateFile(path, sync);
  ListSyncResult result;
  const QByteArray folder = path.toUtf8();
  if (QuKernel::singleInstance()->ListSync(sync.sync_id, folder.constData(), &result) != 0) {
    return std::nullopt;
  }
  const QString root = treeRootForSync(sync);
  // Every entry's path is the folder's path, "/" and its name (fileMeta2Model), so the folder is
  // joined onto the local root once and each name only has to be one component.
  const QString parent = path.endsWith(QLatin1Char('/')) ? path.chopped(1) : path;
  const platform::SafeChildJoin local_join(root, parent);
  // What of this folder is on the device, read once per listing: its local copy and its preview
  // downloads. Only names found there are checked one by one; a folder that has neither costs
  // two look-ups whatever its size.
  std::optional<QString> local_folder =
      root.isEmpty() ? std::nullopt : platform::SafeJoin(root, path);
  const QSet<QString> local_names = local_folder ? NamesIn(*local_folder) : QSet<QString>();
  FileMetaIOS folder_entry;
  folder_entry.path = path;
  const QString tmp_folder = tree.queryTempPathFor(folder_entry);
  const QSet<QString> tmp_names = NamesIn(tmp_folder);
  // Inside a favourite folder every entry is one; otherwise each entry's own status counts, asked
  // in the first local tree with the entry's path in the bytes isFavorateFile would send.
  const bool all_favourite = folder_status == 1;
  const TreeInfoIOS* local_tree = nullptr;
  for (const TreeInfoIOS& t : sync.trees) {
    if (t.is_local) {
      local_tree = &t;
      break;
    }
  }
  QByteArray entry_bytes = parent.toUtf8() + '/';
  const qsizetype parent_size = entry_bytes.size();
  QuKernel* kernel = QuKernel::singleInstance();
  std::vector<FileMetaIOS> entries;
  entries.reserve(result.files.size());
  for (const FileMeta& record : result.files) {
    FileMetaIOS entry = FileMetaIOS::fileMeta2Model(&record, path);
    if (!local_join.Accepts(entry.name)) {
      // A name or path that would leave the sync's folders: the row stays, with no flags, and
      // nothing on disk or in the core is asked about it.
      QU_DLOG("refused entry(%s) in sync(%s)", entry.path.toUtf8().constData(),
              sync.sync_uuid.toUtf8().constData());
      entries.push_back(std::move(entry));
      continue;
    }
    entry.is_local = local_names.contains(entry.name) && Exists(*local_join.Join(entry.name));
    if (all_favourite) {
      entry.isFavourited = true;
    } else if (local_tree != nullptr) {
      entry_bytes.truncate(parent_size);
      // An ASCII name is its own UTF-8 form; any other goes through the decoded name, whose
      // bytes differ from the core's where those were not valid UTF-8.
      if (IsAscii(record.name)) {
        entry_bytes.append(record.name.data(), static_cast<qsizetype>(record.name.size()));
      } else {
        entry_bytes.append(entry.name.toUtf8());
      }
      entry.isFavourited = FavouriteStatusFromCore(kernel->GetFavoriteStatus(
                               local_tree->tree_id, entry_bytes.constData())) == 1;
    }
    entry.tmp_file_exist =
        tmp_names.contains(entry.name) && Exists(tmp_folder + QLatin1Char('/') + entry.name);
    entries.push_back(std::move(entry));
  }
  return entries;
}

QString QuSyncManager::treeRootForSync(const SyncInfoIOS& sync) {
  const QString folder = QuKernel::getAppSyncdirRootPath();
  if (folder.isEmpty()) return QString();
  const QString component =
      SyncFolderComponent(sync.sync_uuid.left(5) + QLatin1Char('-') + sync.sync_name);
  if (component.isNull()) return QString();
  const QString root = QuDebugUtils::composeValidPathNameWithPath(folder, component, 0);
  if (root.isEmpty()) return QString();
  // The composed root must be one folder directly in "local_sync_dir", also after the cut.
  const QString name = root.mid(folder.size() + 1);
  std::optional<QString> checked = platform::SafeJoin(folder, name);
  if (!checked || name.isEmpty() || name.contains(QLatin1Char('/'))) return QString();
  return *checked;
}

int QuSyncManager::isFavorateFile(const QString& path, const TreeInfoIOS& tree) {
  const QByteArray bytes = path.toUtf8();
  return FavouriteStatusFromCore(
      QuKernel::singleInstance()->GetFavoriteStatus(tree.tree_id, bytes.constData()));
}

int QuSyncManager::isFavorateFile(const QString& path, const SyncInfoIOS& sync) {
  for (const TreeInfoIOS& tree : sync.trees) {
    if (tree.is_local) return isFavorateFile(path, tree);
  }
  return -1;
}

void QuSyncManager::updateTreeRoot(TreeInfoIOS& tree, const SyncInfoIOS& sync) {
  tree.tree_root = treeRootForSync(sync);
}

QString QuSyncManager::fsPathForFile(const FileMetaIOS& meta, const QString& relative_path,
                                     const SyncInfoIOS& sync) {
  const QString root = treeRootForSync(sync);
  if (root.isEmpty()) return QString();
  std::optional<QString> folder = platform::SafeJoin(root, relative_path);
  std::optional<QString> full = folder ? platform::SafeJoin(*folder, meta.path) : std::nullopt;
  return full ? *full : QString();
}

std::optional<TreeInfoIOS> QuSyncManager::createLocalTree(const SyncInfoIOS& sync) {
  const QString root = treeRootForSync(sync);
  if (root.isEmpty()) return std::nullopt;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (auto it = created_.find(sync.sync_uuid); it != created_.end()) return it->second;
  std::optional<TreeInfoIOS> tree;
  if (QuKernel::CteateTreeWithSync(sync.sync_id, root, &tree) != 0 || !tree) return std::nullopt;
  created_[sync.sync_uuid] = *tree;
  return tree;
}

void QuSyncManager::forgetCreatedTree(const QString& sync_uuid) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  created_.erase(sync_uuid);
}

}  // namespace qv::shell
