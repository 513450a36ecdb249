#include "core/sync/fs_event_task.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "core/foundation/base/abort.h"
#include "core/foundation/base/log.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/os_fs_traverser.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_file.h"
#include "core/store/sqlite/cursor.h"
#include "core/store/sqlite/selection.h"
#include "core/sync/tree_change_observer.h"
#include "core/sync/tree_folder.h"
#include "core/sync/tree_mounts.h"
#include "core/syncbase/file_stat.h"
#include "core/syncbase/path_rules.h"

namespace qv {
namespace {

// A folder itself, not a link to one: a link moved into the tree is recorded as what it points
// to, but what lies behind it is outside the tree and is not walked, as in a refresh.
bool IsRealDirectory(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads of the reported paths before a disk that keeps coming and going leaves them to the scan.
constexpr int kPasses = 3;

}  // namespace

FsEventTask::FsEventTask(const std::string& tree_uuid, int tree_id, int type,
                         const MsgMonitorReportEventRequest& request)
    : ReadFsTask(tree_uuid, request.tree_root(), type), tree_id_(tree_id), request_(request) {
  progress_.emplace(tree_id_, request_.events_size());
}

FsEventTask::~FsEventTask() = default;

bool FsEventTask::Stop() const { return IsAborted() || AbortHasFsTreeDelete(tree_id_); }

std::optional<std::string> FsEventTask::RelativePath(const std::string& path) const {
  const std::string prefix = root() + "/";
  if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) {
    std::string relative = path.substr(root().size());
    // Nothing that a scan would not store either: no ".." or empty components, nothing in or
    // named like an ignored folder, no push metadata file.
    if (IsAcceptablePeerPath(relative)) return relative;
  }
  QV_LOG_W("Event path (%s) is not a path below the tree root (%s)", path.c_str(),
           request_.tree_root().c_str());
  return std::nullopt;
}

err_t FsEventTask::Run() {
  if (StoreDamaged(tree_id_)) return ERR_DATABASE_DAMAGED;
  if (TreeAwaitsCopy(tree_id_)) return ERR_TREE_AWAITING_COPY;
  // A path reported gone from a folder that is not the tree's says nothing of the tree's files.
  if (err_t rc = CheckTreeFolder(tree_id_, tree_uuid(), root()); rc != ERR_OK) return rc;
  // Nor does one in a folder whose disk is not mounted, nor is what it shows now the tree's. A
  // disk that goes while the paths are read leaves them looking gone: they are read again, the
  // disk now waiting.
  for (int pass = 1;; ++pass) {
    const DiskWaits waits(tree_id_, tree_uuid(), root());
    if (!Collect(waits)) return ERR_OK;
    if (!waits.AnyWentSinceJudged()) break;
    DiscardBatch();
    handled_.clear();
    if (pass == kPasses) {
      QV_LOG_W(
          "Tree(%s): a disk of a folder inside came and went while %d reported paths were read: "
          "nothing of them is recorded, the next scan reads them",
          tree_uuid().c_str(), request_.events_size());
      return ERR_OK;
    }
  }
  ApplyBatchTail();
  ReportStoreState(tree_id_, false);
  return error();
}

bool FsEventTask::Collect(const DiskWaits& waits) {
  progress_.reset();
  progress_.emplace(tree_id_, request_.events_size());
  auto waits_for_disk = [&waits](const std::string& relative) {
    const std::string* folder = waits.FolderOf(relative);
    if (folder != nullptr) {
      QV_LOG_I("Event path (%s) lies in folder %s, which waits for its disk: left to it",
               relative.c_str(), folder->c_str());
    }
    return folder != nullptr;
  };
  FsVisitor visitor(request_.tree_root(), tree_id_);
  for (const MsgReportEvent& event : request_.events()) {
    if (Stop()) {
      DiscardBatch();
      return false;
    }
    std::optional<std::string> moved = RelativePath(event.path());
    if (event.type() != ET_MOVE_TO || !moved || waits_for_disk(*moved)) continue;
    if (!IsRealDirectory(event.path())) continue;
    OsFsTraverser walker(event.path(), &visitor);
    // A folder that went away again leaves nothing to collect; its own event says so below.
    (void)walker.traverse();
  }

  progress_.reset();
  progress_.emplace(tree_id_,
                    static_cast<int32_t>(request_.events_size() + visitor.entries().size()));
  for (const std::unique_ptr<FileStat>& entry : visitor.entries()) {
    if (waits.FolderOf(entry->path) != nullptr) continue;
    HandleReportEvent(uri(), entry->path, entry.get());
    progress_->OnFileIndexed(1);
  }

  IContentResolver* resolver = GetContentResolver();
  for (const MsgReportEvent& event : request_.events()) {
    if (Stop()) {
      DiscardBatch();
      return false;
    }
    std::optional<std::string> relative = RelativePath(event.path());
    if (!relative || waits_for_disk(*relative)) continue;
    if (event.type() == ET_DELETE || event.type() == ET_MOVE_FROM) {
      Selection at_path("%s = ?", TableFile::COLUMN_PATH);
      at_path.Put(*relative);
      if (resolver->sQueryInt32(uri(), TableFile::COLUMN_TYPE, 0, at_path) == OS_FILE_TYPE_DIR) {
        AddRemoveDirOp(uri(), *relative);
      }
    }
    OsFileStat stat;
    const int rc = OsStat(event.path(), &stat);
    if (rc == -1) {
      QV_LOG_E("OsStat(%s) fail : %s", event.path().c_str(), strerror(errno));
      continue;
    }
    if (rc == 2) {
      HandleReportEvent(uri(), *relative, nullptr);
    } else {
      FileStat entry(stat, root());
      HandleReportEvent(uri(), *relative, &entry);
    }
    progress_->OnFileIndexed(1);
  }
  return true;
}

void FsEventTask::HandleReportEvent(const Uri& uri, const std::string& path, const FileStat* stat) {
  if (!handled_.insert(path).second) return;
  Selection at_path("%s = ?", TableFile::COLUMN_PATH);
  at_path.Put(path);
  std::unique_ptr<FileStat> row;
  {
    std::unique_ptr<ICursor2> cursor = GetContentResolver()->sQuery(
        uri, FileStat::file_projs_without_remote_vclock,
        FileStat::file_projs_without_remote_vclock_len, &at_path, nullptr);
    if (cursor->MoveToNext()) row = std::make_unique<FileStat>(cursor.get());
  }
  if (stat != nullptr) {
    if (row) {
      AddUpdateFileOp(*stat, *row);
    } else {
      AddInsertFileOp(*stat);
    }
  } else if (row) {
    AddRemoveFileOp(*row);
  }
}

void FsEventTask::AddRemoveDirOp(const Uri& uri, const std::string& path) {
  // A literal prefix: "%" and "_" in a folder name are plain characters, and case counts.
  Selection below(("%s = %d AND " + Selection::PrefixCondition(TableFile::COLUMN_PATH)).c_str(),
                  TableFile::COLUMN_STATUS, TableFile::STATUS_NORMAL);
  below.PutPrefix(path + "/");
  std::vector<FileStat> rows;
  {
    std::unique_ptr<ICursor2> cursor = GetContentResolver()->sQuery(
        uri, FileStat::file_projs_without_remote_vclock,
        FileStat::file_projs_without_remote_vclock_len, &below, nullptr);
    while (cursor->MoveToNext()) rows.emplace_back(cursor.get());
  }
  for (const FileStat& row : rows) {
    if (handled_.insert(row.path).second) AddRemoveFileOp(row);
  }
}

}  // namespace qv
