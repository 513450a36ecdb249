/*
 * Keeps counts of the work left for each local tree and each pair of local and remote tree, and
 * answers status queries from them. Callers report through the stat objects, held by shared_ptr in
 * two maps, or report whole tasks through OnTaskBegin and OnTaskEnd. A timer turns the bytes moved
 * since its last tick into speeds. Before giving figures, the queries check for a damaged
 * database, rows still awaited and a missing folder. Locks are taken in the order timer_mutex_,
 * maps_mutex_, then a stat's own mutex; keep to it, or two threads can block each other.
 */
#include "core/store/models/tree_manager.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "core/foundation/base/log.h"
#include "core/foundation/base/string_format.h"
#include "core/store/content/content_framework.h"

namespace qv {

// ---- TreeStat ----

void TreeStat::OnFileIndexed(int32_t n) { num_file_to_index_.FetchAndSub(n); }

// Indexed files do not pass here but through OnFileIndexed, so STATUS_TYPE_INDEX changes nothing.
// The subtraction has no floor: reporting more files than were announced takes the count below
// zero.
void TreeStat::OnFileTransfered(StatusType type, int32_t n) {
  if (type == STATUS_TYPE_DOWNLOAD) num_file_to_download_.FetchAndSub(n);
  if (type == STATUS_TYPE_UPLOAD) num_file_to_upload_.FetchAndSub(n);
}

// For the file count a skipped file is as finished as a transferred one; the two differ only in
// bytes, where OnByteSkiped leaves the speed alone.
void TreeStat::OnFileSkiped(StatusType type, int32_t n) { OnFileTransfered(type, n); }

// Bytes count twice, off what is left and onto the current second: with 1000 bytes left, 300
// transferred leave 700 and add 300 to the next speed.
void TreeStat::OnByteTransfered(StatusType type, int64_t bytes) {
  if (type == STATUS_TYPE_DOWNLOAD) {
    num_byte_to_download_.FetchAndSub(bytes);
    byte_downloaded_this_second_.FetchAndInc(bytes);
  } else if (type == STATUS_TYPE_UPLOAD) {
    num_byte_to_upload_.FetchAndSub(bytes);
    byte_uploaded_this_second_.FetchAndInc(bytes);
  }
}

void TreeStat::OnByteSkiped(StatusType type, int64_t bytes) {
  // Skipped bytes leave the counts but never count towards the speed.
  if (type == STATUS_TYPE_DOWNLOAD) num_byte_to_download_.FetchAndSub(bytes);
  if (type == STATUS_TYPE_UPLOAD) num_byte_to_upload_.FetchAndSub(bytes);
}

// Adds to the counts instead of setting them, so tasks that overlap on one tree sum up. Indexing
// has no byte count, so bytes is ignored for it.
void TreeStat::OnTreeStatBegin(StatusType type, int32_t files, int64_t bytes) {
  switch (type) {
    case STATUS_TYPE_INDEX:
      num_file_to_index_.FetchAndInc(files);
      break;
    case STATUS_TYPE_DOWNLOAD:
      num_file_to_download_.FetchAndInc(files);
      num_byte_to_download_.FetchAndInc(bytes);
      break;
    case STATUS_TYPE_UPLOAD:
      num_file_to_upload_.FetchAndInc(files);
      num_byte_to_upload_.FetchAndInc(bytes);
      break;
  }
  is_transfering_ = true;
}

// Takes off what the task announced but did not report as done or skipped. A task begun with 10
// files that reported 7 must end with 3 for the count to return to where it was; ending with 10
// would take the 7 off twice.
void TreeStat::OnTreeStatEnd(StatusType type, int32_t files, int64_t bytes) {
  switch (type) {
    case STATUS_TYPE_INDEX:
      num_file_to_index_.FetchAndSub(files);
      break;
    case STATUS_TYPE_DOWNLOAD:
      num_file_to_download_.FetchAndSub(files);
      num_byte_to_download_.FetchAndSub(bytes);
      break;
    case STATUS_TYPE_UPLOAD:
      num_file_to_upload_.FetchAndSub(files);
      num_byte_to_upload_.FetchAndSub(bytes);
      break;
  }
  is_transfering_ = false;
}

// Reads the counters one by one without a common lock, so the figures may lie a moment apart.
// Leaves status->tree_id alone: TreeManager sets it.
void TreeStat::QueryTreeStatus(TreeStatus* status) {
  // Files the database could not record are still to be indexed, whatever the scan that met
  // them counted.
  status->num_file_to_index = num_file_to_index_.value() + files_not_recorded_.load();
  status->num_file_to_download = num_file_to_download_.value();
  status->num_byte_to_download = num_byte_to_download_.value();
  status->speed_download = speed_download_.value();
  status->num_file_to_upload = num_file_to_upload_.value();
  status->num_byte_to_upload = num_byte_to_upload_.value();
  status->speed_upload = speed_upload_.value();
  status->is_transfering = is_transfering_;
}

// Path and fault change under one lock, so FirstDamageAnswer cannot pair a new fault with an old
// path.
void TreeStat::SetStoreFault(StoreFault fault, const std::string& path) {
  MutexAuto lock(&path_mutex_);
  store_path_ = path;
  // Any state other than damage lets the message be logged again, so damage that comes back later
  // is reported anew; setting the same damage twice is not.
  if (fault != STORE_FAULT_DAMAGED) damage_answered_ = false;
  store_fault_.store(fault);
}

// True once for each spell of damage. The test and the mark share one lock, so two queries at the
// same time cannot both log it. *path is left as it was when the answer is false.
bool TreeStat::FirstDamageAnswer(std::string* path) {
  MutexAuto lock(&path_mutex_);
  if (store_fault_.load() != STORE_FAULT_DAMAGED || damage_answered_) return false;
  damage_answered_ = true;
  *path = store_path_;
  return true;
}

// Returns the number of folders that waited before, so a caller can tell a change from a repeat.
// Names and count are replaced under the same lock.
int32_t TreeStat::ExchangeFoldersWaitingForDisk(const std::vector<std::string>& folders) {
  MutexAuto lock(&path_mutex_);
  waiting_names_ = folders;
  return folders_waiting_for_disk_.exchange(static_cast<int32_t>(folders.size()));
}

std::vector<std::string> TreeStat::folders_waiting_for_disk_names() {
  MutexAuto lock(&path_mutex_);
  return waiting_names_;
}

namespace {

// The answer to a query about a tree whose database is damaged; said once per tree with the file.
err_t DamageAnswer(int32_t tree_id, TreeStat* stat) {
  std::string path;
  if (stat->FirstDamageAnswer(&path)) {
    QV_LOG_E("Tree(%d) answers \"%s\": its database %s is damaged", tree_id,
             quorvel_strerror(ERR_DATABASE_DAMAGED), path.c_str());
  }
  return ERR_DATABASE_DAMAGED;
}

}  // namespace

// The bytes gathered since the last call are taken as bytes per second, so the figure holds only
// while the timer calls this once a second.
void TreeStat::CalcSpeed() {
  speed_upload_.set_value(byte_uploaded_this_second_.value());
  speed_download_.set_value(byte_downloaded_this_second_.value());
  byte_uploaded_this_second_.set_value(0);
  byte_downloaded_this_second_.set_value(0);
}

// Needed when the timer stops: with no further tick to replace it, the last speed would stay in
// every later status.
void TreeStat::ZeroSpeed() {
  speed_upload_.set_value(0);
  speed_download_.set_value(0);
}

namespace {

// The estimate is added only for a speed other than 0, which also keeps the division below from
// dividing by zero.
std::string TransferPart(const char* verb, int32_t files, int64_t bytes, int64_t speed) {
  std::string size_text, part;
  HumanFileSize(bytes, &size_text);
  StringFormat(&part, "%s %d files, left %s bytes", verb, files, size_text.c_str());
  if (speed != 0) {
    std::string speed_text, time_text;
    HumanSpeed(static_cast<double>(speed), &speed_text);
    // Whole seconds, rounded down: 2500 bytes left at 1000 a second give 2.
    HumanTime(static_cast<int>(bytes / speed), &time_text);
    std::string eta;
    StringFormat(&eta, "[ %s, etc: %s ]", speed_text.c_str(), time_text.c_str());
    part += eta;
  }
  return part;
}

}  // namespace

// Joins a part for each kind of work whose count is not 0, with a bare comma between them. Empty
// when there is no work, which OnTimer takes as nothing to log.
std::string TreeStat::ProgressLine() const {
  std::string line;
  auto append = [&line](const std::string& part) {
    if (!line.empty()) line += ",";
    line += part;
  };
  if (int32_t n = num_file_to_index_.value(); n != 0) {
    std::string part;
    StringFormat(&part, "Indexing %d files", n);
    append(part);
  }
  if (int32_t n = num_file_to_upload_.value(); n != 0) {
    append(TransferPart("uploading", n, num_byte_to_upload_.value(), speed_upload_.value()));
  }
  if (int32_t n = num_file_to_download_.value(); n != 0) {
    append(TransferPart("downloading", n, num_byte_to_download_.value(), speed_download_.value()));
  }
  return line;
}

// ---- TreePairStat ----

void TreePairStat::OnFileTransfered(StatusType type, int32_t n) {
  // One mutex guards all fields of a pair, so QueryTreePairStatus copies counts, speeds and file
  // names that belong to the same moment.
  MutexAuto lock(&mutex_);
  if (type == STATUS_TYPE_DOWNLOAD) s_.num_file_to_download -= n;
  if (type == STATUS_TYPE_UPLOAD) s_.num_file_to_upload -= n;
}

// Takes no lock itself, because OnFileTransfered takes it.
void TreePairStat::OnFileSkiped(StatusType type, int32_t n) { OnFileTransfered(type, n); }

// Keeps only the path named last in each direction; it stays in the status until OnTreeStatEnd
// clears it.
void TreePairStat::OnFileTransfer(StatusType type, const std::string& path) {
  MutexAuto lock(&mutex_);
  if (type == STATUS_TYPE_DOWNLOAD) s_.download_file = path;
  if (type == STATUS_TYPE_UPLOAD) s_.upload_file = path;
}

void TreePairStat::OnByteTransfered(StatusType type, int64_t bytes) {
  MutexAuto lock(&mutex_);
  if (type == STATUS_TYPE_DOWNLOAD) {
    s_.num_byte_to_download -= bytes;
    byte_downloaded_this_second_ += bytes;
  } else if (type == STATUS_TYPE_UPLOAD) {
    s_.num_byte_to_upload -= bytes;
    byte_uploaded_this_second_ += bytes;
  }
}

// The bytes leave what is left to do but not the bytes of this second, so skipping a large file
// causes no jump in the speed.
void TreePairStat::OnByteSkiped(StatusType type, int64_t bytes) {
  MutexAuto lock(&mutex_);
  if (type == STATUS_TYPE_DOWNLOAD) s_.num_byte_to_download -= bytes;
  if (type == STATUS_TYPE_UPLOAD) s_.num_byte_to_upload -= bytes;
}

// Only the two directions have counts here. OnTaskBegin does not call this for indexing, which
// concerns one tree and no pair.
void TreePairStat::OnTreeStatBegin(StatusType type, int32_t files, int64_t bytes) {
  MutexAuto lock(&mutex_);
  if (type == STATUS_TYPE_DOWNLOAD) {
    s_.num_file_to_download += files;
    s_.num_byte_to_download += bytes;
  } else if (type == STATUS_TYPE_UPLOAD) {
    s_.num_file_to_upload += files;
    s_.num_byte_to_upload += bytes;
  }
  s_.is_transfering = true;
}

// As in TreeStat, files and bytes are the part not yet reported. The path of the finished
// direction is cleared so that the status names no file that is no longer moving.
void TreePairStat::OnTreeStatEnd(StatusType type, int32_t files, int64_t bytes) {
  MutexAuto lock(&mutex_);
  if (type == STATUS_TYPE_DOWNLOAD) {
    s_.num_file_to_download -= files;
    s_.num_byte_to_download -= bytes;
    s_.download_file.clear();
  } else if (type == STATUS_TYPE_UPLOAD) {
    s_.num_file_to_upload -= files;
    s_.num_byte_to_upload -= bytes;
    s_.upload_file.clear();
  }
  s_.is_transfering = false;
}

// The static setters replace a figure instead of adding to it: they hold the result of the last
// comparison of the two trees, and transfers do not count them down. Queries correct them only in
// the copy they hand out.
void TreePairStat::SetStaticFileToUpload(int32_t n) {
  MutexAuto lock(&mutex_);
  s_.static_num_file_to_upload = n;
}
void TreePairStat::SetStaticFileToDownload(int32_t n) {
  MutexAuto lock(&mutex_);
  s_.static_num_file_to_download = n;
}
void TreePairStat::SetStaticFileConsistent(int32_t n) {
  MutexAuto lock(&mutex_);
  s_.static_num_file_consistent = n;
}
void TreePairStat::SetStaticByteToUpload(int64_t n) {
  MutexAuto lock(&mutex_);
  s_.static_num_byte_to_upload = n;
}
void TreePairStat::SetStaticByteToDownload(int64_t n) {
  MutexAuto lock(&mutex_);
  s_.static_num_byte_to_download = n;
}
void TreePairStat::SetStaticByteConsistent(int64_t n) {
  MutexAuto lock(&mutex_);
  s_.static_num_byte_consistent = n;
}

// Goes out as error_code in the pair's status and stays until the next call replaces it; neither
// the end of a task nor a change in the waiting files resets it.
void TreePairStat::SetWaitCause(err_t cause) {
  MutexAuto lock(&mutex_);
  s_.error_code = cause;
}

// Replaces both figures and returns the file count from before, so a caller can see waiting begin
// (0 before) or end.
int32_t TreePairStat::SetFilesWaiting(int32_t files, int64_t bytes) {
  MutexAuto lock(&mutex_);
  const int32_t before = files_waiting_;
  files_waiting_ = files;
  bytes_waiting_ = bytes;
  return before;
}

int32_t TreePairStat::files_waiting() {
  MutexAuto lock(&mutex_);
  return files_waiting_;
}

int64_t TreePairStat::bytes_waiting() {
  MutexAuto lock(&mutex_);
  return bytes_waiting_;
}

// Waiting files that are already being downloaded are in the tree's own count, so only the rest is
// given here. With 10 waiting and 4 in transfer it is 6, and the tree's 4 plus 6 make 10 again.
// The inner max keeps a count below zero from raising the result; the outer one gives 0 when more
// files are in transfer than wait.
int32_t TreePairStat::files_waiting_beyond_transfer() {
  MutexAuto lock(&mutex_);
  return std::max(files_waiting_ - std::max(s_.num_file_to_download, 0), 0);
}

// The same rule in bytes. The type is spelled out because std::max cannot deduce one type from an
// int64_t and the int 0.
int64_t TreePairStat::bytes_waiting_beyond_transfer() {
  MutexAuto lock(&mutex_);
  return std::max<int64_t>(bytes_waiting_ - std::max<int64_t>(s_.num_byte_to_download, 0), 0);
}

void TreePairStat::QueryTreePairStatus(TreePairStatus* status) {
  MutexAuto lock(&mutex_);
  // The copy of s_ overwrites the whole status, so the ids the caller filled in are put aside and
  // restored after it.
  int32_t local_id = status->local_tree_id;
  int32_t remote_id = status->remote_tree_id;
  *status = s_;
  status->local_tree_id = local_id;
  status->remote_tree_id = remote_id;
  // A push that could not be applied leaves the last comparison's figures behind: what waits is
  // still to be downloaded.
  status->static_num_file_to_download =
      std::max(status->static_num_file_to_download, files_waiting_);
  // The larger of the two, not their sum, because the comparison may already hold what waits: 500
  // bytes compared and 800 waiting give 800.
  status->static_num_byte_to_download =
      std::max(status->static_num_byte_to_download, bytes_waiting_);
}

// Copy and reset happen under the lock that OnByteTransfered takes, so bytes reported meanwhile
// count towards the next second.
void TreePairStat::CalcSpeed() {
  MutexAuto lock(&mutex_);
  s_.speed_download = byte_downloaded_this_second_;
  s_.speed_upload = byte_uploaded_this_second_;
  byte_downloaded_this_second_ = 0;
  byte_uploaded_this_second_ = 0;
}

void TreePairStat::ZeroSpeed() {
  MutexAuto lock(&mutex_);
  s_.speed_download = 0;
  s_.speed_upload = 0;
}

// ---- TreeManager ----

TreeManager TreeManager::s_instance_;

// The manager is a static object, so the pointer is not the caller's to delete.
ITreeManager* GetTreeManager() { return &TreeManager::s_instance_; }

TreeManager::TreeManager() = default;

TreeManager::~TreeManager() {
  // The timer must not fire into a manager that is going away.
  MutexAuto lock(&timer_mutex_);
  // timer_ is set only while starts outnumber shutdowns, so after balanced calls there is nothing
  // to clean up here.
  if (timer_) timer_->CleanUp();
  timer_.reset();
}

// The caller holds maps_mutex_. An unknown id gets its stat on first use, and nothing here erases
// an entry, so all callers share one stat for a tree. The shared_ptr lets them use it after the
// lock is released.
std::shared_ptr<TreeStat> TreeManager::TreeStatLocked(int32_t tree_id) {
  auto& entry = tree_stats_[tree_id];
  if (!entry) entry = std::make_shared<TreeStat>();
  return entry;
}

// As TreeStatLocked, also under maps_mutex_. The key is ordered: local 1 with remote 2 is another
// pair than local 2 with remote 1.
std::shared_ptr<TreePairStat> TreeManager::PairStatLocked(int32_t local_id, int32_t remote_id) {
  auto& entry = pair_stats_[{local_id, remote_id}];
  if (!entry) entry = std::make_shared<TreePairStat>();
  return entry;
}

std::shared_ptr<ITreeStat> TreeManager::GetTreeStat(int32_t tree_id) {
  MutexAuto lock(&maps_mutex_);
  return TreeStatLocked(tree_id);
}

std::shared_ptr<ITreePairStat> TreeManager::GetTreePairStat(int32_t local_id, int32_t remote_id) {
  MutexAuto lock(&maps_mutex_);
  return PairStatLocked(local_id, remote_id);
}

// Indexing touches no pair, so remote_id does not matter for it and no pair entry is made.
void TreeManager::OnTaskBegin(int32_t local_id, int32_t remote_id, StatusType type, int32_t files,
                              int64_t bytes) {
  std::shared_ptr<TreeStat> tree;
  std::shared_ptr<TreePairStat> pair;
  {
    MutexAuto lock(&maps_mutex_);
    tree = TreeStatLocked(local_id);
    if (type != STATUS_TYPE_INDEX) pair = PairStatLocked(local_id, remote_id);
  }
  // Counted outside the map lock, which covers only the lookup.
  tree->OnTreeStatBegin(type, files, bytes);
  if (pair) pair->OnTreeStatBegin(type, files, bytes);
}

void TreeManager::OnTaskEnd(int32_t local_id, int32_t remote_id, StatusType type, int32_t files,
                            int64_t bytes) {
  MutexAuto lock(&maps_mutex_);
  // Looked up with find, so that the end of a task never begun makes no entry with counts below
  // zero.
  if (auto it = tree_stats_.find(local_id); it != tree_stats_.end()) {
    it->second->OnTreeStatEnd(type, files, bytes);
  }
  if (type == STATUS_TYPE_INDEX) return;
  if (auto it = pair_stats_.find({local_id, remote_id}); it != pair_stats_.end()) {
    it->second->OnTreeStatEnd(type, files, bytes);
  }
}

// A tree_id of -1 asks for the sum over all trees. Damage is answered first, then rows still
// awaited, then a missing folder; these come with the figures left at zero. ERR_FOLDER_NOT_MOUNTED
// may also come with figures filled in, when only folders inside a tree wait for their disk, and
// an access fault always does. A caller cannot take an error code to mean that there are no
// figures.
err_t TreeManager::QueryTreeStatus(int32_t tree_id, TreeStatus* status) {
  MutexAuto lock(&maps_mutex_);
  *status = TreeStatus();
  status->tree_id = tree_id;
  if (tree_id == -1) {
    // A sum that holds a tree whose database is damaged is no figure to trust.
    for (const auto& [id, stat] : tree_stats_) {
      if (stat->store_fault() == STORE_FAULT_DAMAGED) return DamageAnswer(id, stat.get());
    }
    // Nor is one that leaves out a tree doing no work while it waits for a copy of its rows.
    if (!TreesAwaitingCopy().empty()) return ERR_TREE_AWAITING_COPY;
    // Nor is one that holds a tree whose folder is not there to count.
    for (const auto& [id, stat] : tree_stats_) {
      // A loop of its own, after the one for damage, so the answer does not depend on the order of
      // the trees: damage in one is told even if the folder of a tree before it is missing.
      if (stat->folder_state() != ERR_OK) return ERR_FOLDER_NOT_MOUNTED;
    }
    // A tree that cannot read or write its folder, or one of whose folders waits for its disk,
    // still counts; the answer says it is not all.
    err_t access = ERR_OK;
    bool disk_waited = false;
    for (const auto& [id, stat] : tree_stats_) {
      TreeStatus one;
      stat->QueryTreeStatus(&one);
      status->num_file_to_index += one.num_file_to_index;
      status->num_file_to_download += one.num_file_to_download;
      status->num_byte_to_download += one.num_byte_to_download;
      status->speed_download += one.speed_download;
      status->num_file_to_upload += one.num_file_to_upload;
      status->num_byte_to_upload += one.num_byte_to_upload;
      status->speed_upload += one.speed_upload;
      status->is_transfering = status->is_transfering || one.is_transfering;
      // The code does not say which tree it belongs to; with several faults the last one met
      // stays.
      if (stat->access_fault() != ERR_OK) access = stat->access_fault();
      if (stat->folders_waiting_for_disk() > 0) disk_waited = true;
    }
    // Added once after the loop, since it already covers the pairs of all trees; inside it, the
    // waiting files would count again for each tree.
    AddFilesWaitingLocked(-1, status);
    return disk_waited ? ERR_FOLDER_NOT_MOUNTED : access;
  }
  if (auto it = tree_stats_.find(tree_id); it != tree_stats_.end()) {
    if (it->second->store_fault() == STORE_FAULT_DAMAGED)
      return DamageAnswer(tree_id, it->second.get());
  }
  // Asked outside the map lookup, because a tree may wait for its rows before anything has made a
  // stat for it.
  if (TreeAwaitsCopy(tree_id)) return ERR_TREE_AWAITING_COPY;
  if (auto it = tree_stats_.find(tree_id); it != tree_stats_.end()) {
    if (it->second->folder_state() != ERR_OK) return ERR_FOLDER_NOT_MOUNTED;
    it->second->QueryTreeStatus(status);
    AddFilesWaitingLocked(tree_id, status);
    // Comes after the figures are filled in: they hold for the rest of the tree. It takes
    // precedence over an access fault.
    if (it->second->folders_waiting_for_disk() > 0) return ERR_FOLDER_NOT_MOUNTED;
    return it->second->access_fault();
  }
  // A tree without a stat has no work of its own, but SetFilesWaiting makes only a pair entry, so
  // files may still wait for it.
  AddFilesWaitingLocked(tree_id, status);
  return ERR_OK;
}

// The caller holds maps_mutex_. Adds for each pair of the local tree, or of all trees for -1, what
// waits and is not already in the tree's download count.
void TreeManager::AddFilesWaitingLocked(int32_t tree_id, TreeStatus* status) {
  for (const auto& [ids, pair] : pair_stats_) {
    if (tree_id != -1 && ids.first != tree_id) continue;
    status->num_file_to_download += pair->files_waiting_beyond_transfer();
    status->num_byte_to_download += pair->bytes_waiting_beyond_transfer();
  }
}

// Makes the pair if it is new, so files can wait before any transfer has begun. Returns the file
// count that waited before.
int32_t TreeManager::SetFilesWaiting(int32_t local_id, int32_t remote_id, int32_t files,
                                     int64_t bytes) {
  std::shared_ptr<TreePairStat> pair;
  {
    MutexAuto lock(&maps_mutex_);
    pair = PairStatLocked(local_id, remote_id);
  }
  return pair->SetFilesWaiting(files, bytes);
}

// Sets the waiting figures of all pairs to zero but keeps the entries, so stats that callers hold
// stay the ones in the map.
void TreeManager::ForgetFilesWaiting() {
  MutexAuto lock(&maps_mutex_);
  for (auto& [ids, pair] : pair_stats_) (void)pair->SetFilesWaiting(0, 0);
}

std::vector<int32_t> TreeManager::PairsWithFilesWaiting(int32_t local_id) {
  MutexAuto lock(&maps_mutex_);
  std::vector<int32_t> remotes;
  for (const auto& [ids, pair] : pair_stats_) {
    if (ids.first == local_id && pair->files_waiting() > 0) remotes.push_back(ids.second);
  }
  return remotes;
}

// Both trees' databases matter, since the comparison read a table from each, but folder, access
// and unrecorded files are asked of the local tree only. An unknown pair gives zeros, and the
// checks still run.
err_t TreeManager::QueryTreePairStatus(int32_t local_id, int32_t remote_id,
                                       TreePairStatus* status) {
  MutexAuto lock(&maps_mutex_);
  *status = TreePairStatus();
  status->local_tree_id = local_id;
  status->remote_tree_id = remote_id;
  // The tree does no work while it waits for a copy of its rows: none of its figures is true.
  if (TreeAwaitsCopy(local_id)) return ERR_TREE_AWAITING_COPY;
  if (auto it = pair_stats_.find({local_id, remote_id}); it != pair_stats_.end()) {
    it->second->QueryTreePairStatus(status);
  }
  // The comparison read the two tables; what the database of either tree could not record is
  // not in them, so nothing may read as consistent meanwhile.
  StoreFault fault = STORE_FAULT_NONE;
  int32_t not_recorded = 0;
  err_t access = ERR_OK;
  // The local tree comes first, so its missing folder is answered before damage in the remote
  // tree's database.
  for (int32_t id : {local_id, remote_id}) {
    auto it = tree_stats_.find(id);
    // No stat means that no fault was ever reported for this tree.
    if (it == tree_stats_.end()) continue;
    if (it->second->store_fault() == STORE_FAULT_DAMAGED) {
      // The last comparison's figures came from a table that cannot be trusted.
      *status = TreePairStatus();
      status->local_tree_id = local_id;
      status->remote_tree_id = remote_id;
      return DamageAnswer(id, it->second.get());
    }
    if (id == local_id && it->second->folder_state() != ERR_OK) {
      // The comparison's figures describe a folder that is not there.
      *status = TreePairStatus();
      status->local_tree_id = local_id;
      status->remote_tree_id = remote_id;
      return ERR_FOLDER_NOT_MOUNTED;
    }
    if (it->second->store_fault() != STORE_FAULT_NONE) fault = it->second->store_fault();
    if (id == local_id) {
      not_recorded = it->second->files_not_recorded();
      access = it->second->access_fault();
    }
  }
  // What the folder could not give or take is not known to be in step.
  if (fault != STORE_FAULT_NONE || not_recorded > 0 || access != ERR_OK) {
    // The consistent figures drop to zero as a whole, because which files are affected is not
    // known here. With 10 files to upload and 5 not recorded the status shows 15 to upload and 0
    // consistent. A store fault other than damage shows only in this way, as the code returned is
    // the access fault's.
    status->static_num_file_consistent = 0;
    status->static_num_byte_consistent = 0;
    status->static_num_file_to_upload += not_recorded;
  }
  return access;
}

// Makes the stat if needed, so a fault reported before the tree's first task is kept. The map lock
// ends before the stat's own lock is taken; the shared_ptr keeps the stat alive in between.
void TreeManager::SetTreeStoreFault(int32_t tree_id, StoreFault fault, const std::string& path) {
  std::shared_ptr<TreeStat> stat;
  {
    MutexAuto lock(&maps_mutex_);
    stat = TreeStatLocked(tree_id);
  }
  stat->SetStoreFault(fault, path);
}

// The count appears in two places: QueryTreeStatus adds it to the files to index,
// QueryTreePairStatus to the files to upload.
void TreeManager::SetFilesNotRecorded(int32_t tree_id, int32_t files) {
  std::shared_ptr<TreeStat> stat;
  {
    MutexAuto lock(&maps_mutex_);
    stat = TreeStatLocked(tree_id);
  }
  stat->SetFilesNotRecorded(files);
}

// Asking makes no entry: an unknown tree has 0 files not recorded. The two getters below likewise
// answer ERR_OK for it.
int32_t TreeManager::GetFilesNotRecorded(int32_t tree_id) {
  MutexAuto lock(&maps_mutex_);
  auto it = tree_stats_.find(tree_id);
  return it == tree_stats_.end() ? 0 : it->second->files_not_recorded();
}

// Any state but ERR_OK keeps the tree's figures back, and those of the sum over all trees. The
// queries then answer ERR_FOLDER_NOT_MOUNTED whatever code was set here; only GetTreeFolderState
// gives the code itself.
err_t TreeManager::SetTreeFolderState(int32_t tree_id, err_t state) {
  std::shared_ptr<TreeStat> stat;
  {
    MutexAuto lock(&maps_mutex_);
    stat = TreeStatLocked(tree_id);
  }
  return stat->ExchangeFolderState(state);
}

err_t TreeManager::GetTreeFolderState(int32_t tree_id) {
  MutexAuto lock(&maps_mutex_);
  auto it = tree_stats_.find(tree_id);
  return it == tree_stats_.end() ? ERR_OK : it->second->folder_state();
}

// Unlike the folder state, this code is what the queries return, together with the figures.
err_t TreeManager::SetTreeAccessFault(int32_t tree_id, err_t fault) {
  std::shared_ptr<TreeStat> stat;
  {
    MutexAuto lock(&maps_mutex_);
    stat = TreeStatLocked(tree_id);
  }
  return stat->ExchangeAccessFault(fault);
}

err_t TreeManager::GetTreeAccessFault(int32_t tree_id) {
  MutexAuto lock(&maps_mutex_);
  auto it = tree_stats_.find(tree_id);
  return it == tree_stats_.end() ? ERR_OK : it->second->access_fault();
}

// Replaces the whole list and returns how many folders waited before; an empty list ends the
// waiting.
int32_t TreeManager::SetFoldersWaitingForDisk(int32_t tree_id,
                                              const std::vector<std::string>& folders) {
  std::shared_ptr<TreeStat> stat;
  {
    MutexAuto lock(&maps_mutex_);
    stat = TreeStatLocked(tree_id);
  }
  return stat->ExchangeFoldersWaitingForDisk(folders);
}

std::vector<std::string> TreeManager::GetFoldersWaitingForDisk(int32_t tree_id) {
  std::shared_ptr<TreeStat> stat;
  {
    MutexAuto lock(&maps_mutex_);
    auto it = tree_stats_.find(tree_id);
    if (it == tree_stats_.end()) return {};
    stat = it->second;
  }
  // A scan that finds the tree's folder missing ends before it judges the folders inside: the
  // names it set before are no news while the whole folder is away.
  if (stat->folder_state() != ERR_OK) return {};
  return stat->folders_waiting_for_disk_names();
}

// Starts are counted, and only the first creates the timer; each successful one needs its own
// ShutdownTimer.
err_t TreeManager::StartupTimer() {
  MutexAuto lock(&timer_mutex_);
  if (timer_count_ != 0) {
    ++timer_count_;
    return ERR_OK;
  }
  // Held in a local until Initialize succeeds, so a failure leaves timer_ empty and the count at
  // 0, and the next start tries again. The period of 1000 ms is what makes the bytes of one tick a
  // speed per second.
  auto timer = std::make_unique<OsTimer>(1000, this);
  if (timer->Initialize() != 0) {
    RawLog(LOG_ERROR, __FILE__, __LINE__, "Timer init fail: %s", strerror(errno));
    return ERR_OS_TIMER;
  }
  timer_ = std::move(timer);
  timer_count_ = 1;
  return ERR_OK;
}

err_t TreeManager::ShutdownTimer() {
  MutexAuto lock(&timer_mutex_);
  // A shutdown that follows a failed start has nothing to release; counting it would leave the
  // count negative and the next start would not start the timer.
  if (timer_count_ <= 0) return ERR_OK;
  // Other starts still need the timer; only the last shutdown goes on.
  if (--timer_count_ != 0) return ERR_OK;
  err_t rc = ERR_OK;
  // A failed cleanup is logged and returned, but the timer is dropped all the same: the count is
  // already 0, and the next start makes a new one.
  if (timer_->CleanUp() != 0) {
    RawLog(LOG_ERROR, __FILE__, __LINE__, "Timer cleanup fail: %s", strerror(errno));
    rc = ERR_OS_TIMER;
  }
  timer_.reset();
  // Taken only after the timer is gone. OnTimer needs this lock, so holding it during CleanUp
  // could block both if CleanUp waits for a tick in progress.
  MutexAuto maps_lock(&maps_mutex_);
  for (auto& [id, stat] : tree_stats_) stat->ZeroSpeed();
  for (auto& [ids, stat] : pair_stats_) stat->ZeroSpeed();
  return rc;
}

// Takes maps_mutex_ but not timer_mutex_, which ShutdownTimer holds while it stops the timer.
void TreeManager::OnTimer() {
  MutexAuto lock(&maps_mutex_);
  for (auto& [id, stat] : tree_stats_) {
    // Comes before ProgressLine, so the line shows the speed of the second just ended.
    stat->CalcSpeed();
    std::string line = stat->ProgressLine();
    if (!line.empty()) RawLog(LOG_INFO, __FILE__, __LINE__, "%s", line.c_str());
  }
  // Pairs keep byte counts of their own, so their speeds are worked out here too; only trees are
  // logged.
  for (auto& [ids, stat] : pair_stats_) stat->CalcSpeed();
}

}  // namespace qv
