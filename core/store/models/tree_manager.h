// Per-tree and per-tree-pair transfer statistics, kept in memory only: what the front end shows as
// files and bytes left and the current speed of each tree and pair.
#ifndef QV_CORE_STORE_MODELS_TREE_MANAGER_H_
#define QV_CORE_STORE_MODELS_TREE_MANAGER_H_

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/base/atomic_int.h"
#include "core/foundation/base/errors.h"
#include "core/foundation/base/mutex.h"
#include "core/foundation/os/os_timer.h"
#include "core/store/models/api_records.h"
#include "core/store/sqlite/store_fault.h"

namespace qv {

// The kind of work, as the statistics count it.
enum StatusType {
  STATUS_TYPE_UPLOAD = 0,    // this device sends
  STATUS_TYPE_DOWNLOAD = 1,  // this device receives
  STATUS_TYPE_INDEX = 2,     // indexing by a scan
};

class ITreeStat {
 public:
  virtual ~ITreeStat() = default;
  virtual void OnFileIndexed(int32_t n) = 0;
  virtual void OnFileTransfered(StatusType type, int32_t n) = 0;
  virtual void OnFileSkiped(StatusType type, int32_t n) = 0;
  virtual void OnByteTransfered(StatusType type, int64_t bytes) = 0;
  virtual void OnByteSkiped(StatusType type, int64_t bytes) = 0;
  virtual void OnTreeStatBegin(StatusType type, int32_t files, int64_t bytes) = 0;
  virtual void OnTreeStatEnd(StatusType type, int32_t files, int64_t bytes) = 0;
  virtual void QueryTreeStatus(TreeStatus* status) = 0;
  virtual void CalcSpeed() = 0;
};

class ITreePairStat {
 public:
  virtual ~ITreePairStat() = default;
  virtual void OnFileTransfered(StatusType type, int32_t n) = 0;
  virtual void OnFileSkiped(StatusType type, int32_t n) = 0;
  virtual void OnFileTransfer(StatusType type, const std::string& path) = 0;
  virtual void OnByteTransfered(StatusType type, int64_t bytes) = 0;
  virtual void OnByteSkiped(StatusType type, int64_t bytes) = 0;
  virtual void OnTreeStatBegin(StatusType type, int32_t files, int64_t bytes) = 0;
  virtual void OnTreeStatEnd(StatusType type, int32_t files, int64_t bytes) = 0;
  virtual void SetStaticFileToUpload(int32_t n) = 0;
  virtual void SetStaticFileToDownload(int32_t n) = 0;
  virtual void SetStaticFileConsistent(int32_t n) = 0;
  virtual void SetStaticByteToUpload(int64_t n) = 0;
  virtual void SetStaticByteToDownload(int64_t n) = 0;
  virtual void SetStaticByteConsistent(int64_t n) = 0;
  // Why files of the pair wait to be received (TreePairStatus::error_code); 0 once none does.
  virtual void SetWaitCause(err_t cause) = 0;
};

class ITreeManager {
 public:
  virtual ~ITreeManager() = default;
  [[nodiscard]] virtual err_t StartupTimer() = 0;
  [[nodiscard]] virtual err_t ShutdownTimer() = 0;
  virtual void OnTaskBegin(int32_t local_id, int32_t remote_id, StatusType type, int32_t files,
                           int64_t bytes) = 0;
  virtual void OnTaskEnd(int32_t local_id, int32_t remote_id, StatusType type, int32_t files,
                         int64_t bytes) = 0;
  virtual std::shared_ptr<ITreeStat> GetTreeStat(int32_t tree_id) = 0;
  virtual std::shared_ptr<ITreePairStat> GetTreePairStat(int32_t local_id, int32_t remote_id) = 0;
  [[nodiscard]] virtual err_t QueryTreeStatus(int32_t tree_id, TreeStatus* status) = 0;
  [[nodiscard]] virtual err_t QueryTreePairStatus(int32_t local_id, int32_t remote_id,
                                                  TreePairStatus* status) = 0;
  virtual void OnTimer() = 0;
  // The tree's database as the last work on it found it (NONE once it is sound again), with the
  // file's path. While it has a fault the tree's pairs never read as consistent; while it is
  // damaged the queries about the tree answer ERR_DATABASE_DAMAGED.
  virtual void SetTreeStoreFault(int32_t tree_id, StoreFault fault, const std::string& path) = 0;
  // Files a scan found on disk that the tree's database could not record (0 once a scan recorded
  // all): they count as files to index, and as files to upload in the tree's pairs.
  virtual void SetFilesNotRecorded(int32_t tree_id, int32_t files) = 0;
  virtual int32_t GetFilesNotRecorded(int32_t tree_id) = 0;
  // Whether the tree's folder on disk is there and is the folder the tree was made on: ERR_OK, or
  // why not (ERR_DIR_NOENT, ERR_FOLDER_NOT_MOUNTED). While it is not, the queries about the tree
  // and its pairs answer ERR_FOLDER_NOT_MOUNTED with every figure 0. Returns the state before.
  virtual err_t SetTreeFolderState(int32_t tree_id, err_t state) = 0;
  virtual err_t GetTreeFolderState(int32_t tree_id) = 0;
  // Whether the folder, there as recorded, can be read and written: ERR_OK, or
  // ERR_PERMISSION_DENY (a root this device may not read, a folder in it it may not read, a
  // read-only file system). While it cannot, the queries about the tree and its pairs answer
  // ERR_PERMISSION_DENY, their figures filled: what cannot be read or written does not sync.
  // Returns the state before.
  virtual err_t SetTreeAccessFault(int32_t tree_id, err_t fault) = 0;
  virtual err_t GetTreeAccessFault(int32_t tree_id) = 0;
  // The folders inside the tree that wait for their disk (tree-relative, e.g. "/sub": one mounted
  // there at the last scan, not mounted now). While any does, the queries about the tree answer
  // ERR_FOLDER_NOT_MOUNTED with their figures filled: the rest of the tree syncs. Returns how many
  // waited before.
  virtual int32_t SetFoldersWaitingForDisk(int32_t tree_id,
                                           const std::vector<std::string>& folders) = 0;
  // Those folders, as last set; none while the tree's own folder is missing, whose answer is about
  // the whole tree and not about a folder inside it.
  virtual std::vector<std::string> GetFoldersWaitingForDisk(int32_t tree_id) = 0;
  // Files of the pair that the remote tree's device sent and this device could not write into
  // the local tree's folder, with their bytes: what the pair's last sync left to download after
  // it failed to apply some of it (or what a received push could not apply). 0 once a sync lands
  // them. While any wait they count as files to download in the tree's status and in the pair's
  // figures, so neither reads as in step. Kept in memory only: a start syncs every pair anyway.
  // Returns the files waiting before.
  virtual int32_t SetFilesWaiting(int32_t local_id, int32_t remote_id, int32_t files,
                                  int64_t bytes) = 0;
  // The remote trees of the local tree's pairs that have files waiting.
  virtual std::vector<int32_t> PairsWithFilesWaiting(int32_t local_id) = 0;
  // Forgets every wait (the core starts or stops; a pair is gone).
  virtual void ForgetFilesWaiting() = 0;
};

// Counters of one tree. Every counter is an atomic so transfer, scan and API threads need no lock;
// the flag is a plain bool written by begin and end only.
class TreeStat : public ITreeStat {
 public:
  void OnFileIndexed(int32_t n) override;
  void OnFileTransfered(StatusType type, int32_t n) override;
  void OnFileSkiped(StatusType type, int32_t n) override;
  void OnByteTransfered(StatusType type, int64_t bytes) override;
  void OnByteSkiped(StatusType type, int64_t bytes) override;
  void OnTreeStatBegin(StatusType type, int32_t files, int64_t bytes) override;
  void OnTreeStatEnd(StatusType type, int32_t files, int64_t bytes) override;
  void QueryTreeStatus(TreeStatus* status) override;
  void CalcSpeed() override;

  void ZeroSpeed();
  // The progress line of the speed timer, empty when the tree is idle.
  std::string ProgressLine() const;

  void SetStoreFault(StoreFault fault, const std::string& path);
  StoreFault store_fault() const { return static_cast<StoreFault>(store_fault_.load()); }
  // True, with the file's path, the first time a query answers the damage of the tree's
  // database, so that answer is logged once with the file it concerns.
  bool FirstDamageAnswer(std::string* path);
  void SetFilesNotRecorded(int32_t files) { files_not_recorded_.store(files); }
  int32_t files_not_recorded() const { return files_not_recorded_.load(); }
  err_t ExchangeFolderState(err_t state) {
    return static_cast<err_t>(folder_state_.exchange(state));
  }
  err_t folder_state() const { return static_cast<err_t>(folder_state_.load()); }
  err_t ExchangeAccessFault(err_t fault) {
    return static_cast<err_t>(access_fault_.exchange(fault));
  }
  err_t access_fault() const { return static_cast<err_t>(access_fault_.load()); }
  // Sets the names and their count together; returns the count before.
  int32_t ExchangeFoldersWaitingForDisk(const std::vector<std::string>& folders);
  int32_t folders_waiting_for_disk() const { return folders_waiting_for_disk_.load(); }
  std::vector<std::string> folders_waiting_for_disk_names();

 private:
  AtomicInt32 num_file_to_index_;
  AtomicInt32 num_file_to_download_;
  AtomicInt32 num_file_to_upload_;
  AtomicInt64 num_byte_to_download_;
  AtomicInt64 num_byte_to_upload_;
  AtomicInt64 byte_downloaded_this_second_;
  AtomicInt64 byte_uploaded_this_second_;
  AtomicInt64 speed_download_;
  AtomicInt64 speed_upload_;
  std::atomic<bool> is_transfering_{false};
  std::atomic<int32_t> files_not_recorded_{0};
  std::atomic<int> store_fault_{STORE_FAULT_NONE};
  std::atomic<int> folder_state_{ERR_OK};
  std::atomic<int> access_fault_{ERR_OK};
  // The count, read by every status query without a lock; the names behind it under
  // path_mutex_, written only together with it.
  std::atomic<int32_t> folders_waiting_for_disk_{0};
  Mutex path_mutex_;
  std::string store_path_ GUARDED_BY(path_mutex_);
  bool damage_answered_ GUARDED_BY(path_mutex_) = false;
  std::vector<std::string> waiting_names_ GUARDED_BY(path_mutex_);
};

// Counters of one (local tree, remote tree) pair, every field under mutex_.
class TreePairStat : public ITreePairStat {
 public:
  void OnFileTransfered(StatusType type, int32_t n) override;
  void OnFileSkiped(StatusType type, int32_t n) override;
  void OnFileTransfer(StatusType type, const std::string& path) override;
  void OnByteTransfered(StatusType type, int64_t bytes) override;
  void OnByteSkiped(StatusType type, int64_t bytes) override;
  void OnTreeStatBegin(StatusType type, int32_t files, int64_t bytes) override;
  void OnTreeStatEnd(StatusType type, int32_t files, int64_t bytes) override;
  void SetStaticFileToUpload(int32_t n) override;
  void SetStaticFileToDownload(int32_t n) override;
  void SetStaticFileConsistent(int32_t n) override;
  void SetStaticByteToUpload(int64_t n) override;
  void SetStaticByteToDownload(int64_t n) override;
  void SetStaticByteConsistent(int64_t n) override;
  void SetWaitCause(err_t cause) override;

  // See ITreeManager::SetFilesWaiting; returns the files before.
  int32_t SetFilesWaiting(int32_t files, int64_t bytes);
  int32_t files_waiting();
  int64_t bytes_waiting();
  // What waits beyond what a transfer of the pair counts now: a sync fetching the waiting files
  // again counts them already.
  int32_t files_waiting_beyond_transfer();
  int64_t bytes_waiting_beyond_transfer();

  void QueryTreePairStatus(TreePairStatus* status);
  void CalcSpeed();
  void ZeroSpeed();

 private:
  Mutex mutex_;
  TreePairStatus s_ GUARDED_BY(mutex_);  // ids unused
  int64_t byte_downloaded_this_second_ GUARDED_BY(mutex_) = 0;
  int64_t byte_uploaded_this_second_ GUARDED_BY(mutex_) = 0;
  int32_t files_waiting_ GUARDED_BY(mutex_) = 0;
  int64_t bytes_waiting_ GUARDED_BY(mutex_) = 0;
};

// Process-wide, reached with GetTreeManager. Lock order: timer_mutex_ before maps_mutex_ before a
// pair's own mutex. The speed timer runs only while some transfer holds it.
class TreeManager : public ITreeManager, public IOnTimer {
 public:
  TreeManager();
  ~TreeManager() override;

  [[nodiscard]] err_t StartupTimer() override;
  [[nodiscard]] err_t ShutdownTimer() override;
  void OnTaskBegin(int32_t local_id, int32_t remote_id, StatusType type, int32_t files,
                   int64_t bytes) override;
  void OnTaskEnd(int32_t local_id, int32_t remote_id, StatusType type, int32_t files,
                 int64_t bytes) override;
  std::shared_ptr<ITreeStat> GetTreeStat(int32_t tree_id) override;
  std::shared_ptr<ITreePairStat> GetTreePairStat(int32_t local_id, int32_t remote_id) override;
  [[nodiscard]] err_t QueryTreeStatus(int32_t tree_id, TreeStatus* status) override;
  [[nodiscard]] err_t QueryTreePairStatus(int32_t local_id, int32_t remote_id,
                                          TreePairStatus* status) override;
  void OnTimer() override;
  void SetTreeStoreFault(int32_t tree_id, StoreFault fault, const std::string& path) override;
  void SetFilesNotRecorded(int32_t tree_id, int32_t files) override;
  int32_t GetFilesNotRecorded(int32_t tree_id) override;
  err_t SetTreeFolderState(int32_t tree_id, err_t state) override;
  err_t GetTreeFolderState(int32_t tree_id) override;
  err_t SetTreeAccessFault(int32_t tree_id, err_t fault) override;
  err_t GetTreeAccessFault(int32_t tree_id) override;
  int32_t SetFoldersWaitingForDisk(int32_t tree_id,
                                   const std::vector<std::string>& folders) override;
  std::vector<std::string> GetFoldersWaitingForDisk(int32_t tree_id) override;
  int32_t SetFilesWaiting(int32_t local_id, int32_t remote_id, int32_t files,
                          int64_t bytes) override;
  std::vector<int32_t> PairsWithFilesWaiting(int32_t local_id) override;
  void ForgetFilesWaiting() override;

  static TreeManager s_instance_;

 private:
  std::shared_ptr<TreeStat> TreeStatLocked(int32_t tree_id) REQUIRES(maps_mutex_);
  std::shared_ptr<TreePairStat> PairStatLocked(int32_t local_id, int32_t remote_id)
      REQUIRES(maps_mutex_);
  // Adds the files waiting in the pairs of the tree (-1: of every tree) to its files to download.
  void AddFilesWaitingLocked(int32_t tree_id, TreeStatus* status) REQUIRES(maps_mutex_);

  Mutex maps_mutex_;
  Mutex timer_mutex_;
  int32_t timer_count_ GUARDED_BY(timer_mutex_) = 0;
  std::unique_ptr<OsTimer> timer_ GUARDED_BY(timer_mutex_);
  std::map<int32_t, std::shared_ptr<TreeStat>> tree_stats_ GUARDED_BY(maps_mutex_);
  std::map<std::pair<int32_t, int32_t>, std::shared_ptr<TreePairStat>> pair_stats_
      GUARDED_BY(maps_mutex_);
};

ITreeManager* GetTreeManager();

}  // namespace qv

#endif  // QV_CORE_STORE_MODELS_TREE_MANAGER_H_
