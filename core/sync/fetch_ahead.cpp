/*
 * Fetches a batch of files on a helper thread while the caller goes on, and keeps the SHA-1 of
 * each expected file that arrives. The caller announces files with Expect, builds a task with
 * NewBatch, runs it with Start, ends it with one Wait or Cancel, and collects sums with Take. The
 * observer given to the task shares its two maps with the caller under one mutex.
 */
#include "core/sync/fetch_ahead.h"

#include <sys/stat.h>
#include <time.h>

#include <utility>

#include "core/foundation/base/log.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/rooted_dir.h"
#include "core/syncbase/file_stat.h"
#include "core/transfer/transfer_server.h"

namespace qv {

namespace {

constexpr char kTarFormat[] = "tar";

}  // namespace

// Keeps a pointer, not a copy: source must stay alive until Take removes it.
void FetchedFiles::Expect(const FileStat& source) {
  MutexAuto lock(&mutex_);
  sources_[source.path] = &source;
}

bool FetchedFiles::Take(const FileStat& source, std::string* sha1) {
  MutexAuto lock(&mutex_);
  // The expectation goes even when no sum is found, so a file whose receipt begins later is
  // refused as unknown.
  sources_.erase(source.path);
  auto it = sha1_.find(source.path);
  if (it == sha1_.end()) return false;
  *sha1 = std::move(it->second);
  sha1_.erase(it);
  return true;
}

// An old sum is dropped first, so a repeated transfer that fails leaves none behind. Mode 0644 is
// returned as it is; 0444 lacks owner write and gives -1, leaving the mode to OnFileReceived.
int FetchedFiles::OnFileReceiving(const std::string& relative_path) {
  MutexAuto lock(&mutex_);
  sha1_.erase(relative_path);
  auto it = sources_.find(relative_path);
  if (it == sources_.end()) return -1;
  const int mode = static_cast<int>(it->second->attr & 0777);
  return (mode & S_IWUSR) != 0 ? mode : -1;
}

bool FetchedFiles::OnFileReceived(const std::string& relative_path, int fd, const std::string& sha1,
                                  int made_mode) {
  FileStat source;
  {
    // Copied under the lock, so the system calls below run without it and without the caller's
    // pointer.
    MutexAuto lock(&mutex_);
    auto it = sources_.find(relative_path);
    if (it == sources_.end()) return false;
    source.attr = it->second->attr;
    source.mtime = it->second->mtime;
  }
  const mode_t mode = static_cast<mode_t>(source.attr) & 0777;
  if (made_mode != static_cast<int>(mode) && fchmod(fd, mode) != 0) {
    QV_LOG_E("Chmod(%s) fail : %s", (tmp_dir_ + relative_path).c_str(), OsGetLastErr());
    return false;
  }
  // For -1500 the division gives -1 s and -500 ms, corrected to -2 s and 500 ms, as tv_nsec may
  // not be negative.
  int64_t ms = source.mtime % 1000;
  int64_t sec = source.mtime / 1000;
  if (ms < 0) {  // times before 1970 round towards the past
    ms += 1000;
    sec -= 1;
  }
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(sec);
  times[1].tv_nsec = static_cast<long>(ms * 1000000);
  if (futimens(fd, times) != 0) {
    QV_LOG_E("Set (%s) Mtime fail : %s", (tmp_dir_ + relative_path).c_str(), OsGetLastErr());
    return false;
  }
  // Stored last, so a sum exists only for a file whose mode and time were set.
  MutexAuto lock(&mutex_);
  sha1_[relative_path] = sha1;
  return true;
}

// fetched_files_ is built from the member tmp_dir_, which must therefore be declared before it.
FetchAhead::FetchAhead(ITransferServer* server, ITaskMonitor* monitor, int32_t local_tree_id,
                       std::string remote_tree_uuid, std::string data_uri, std::string tmp_dir,
                       std::unique_ptr<RootedDir> folder)
    : server_(server),
      monitor_(monitor),
      local_tree_id_(local_tree_id),
      remote_tree_uuid_(std::move(remote_tree_uuid)),
      data_uri_(std::move(data_uri)),
      tmp_dir_(std::move(tmp_dir)),
      folder_(std::move(folder)),
      fetched_files_(tmp_dir_) {}

FetchAhead::~FetchAhead() = default;

std::unique_ptr<IGetTask> FetchAhead::NewBatch() {
  std::unique_ptr<IGetTask> made(
      server_->CreateGetTask(monitor_, local_tree_id_, kTarFormat, remote_tree_uuid_, data_uri_));
  if (made != nullptr) {
    made->SetReceivedObserver(&fetched_files_);
    made->SetTargetFolder(folder_.get());
  }
  return made;
}

// A null batch gets a ready future holding ERR_GENERAL, so Wait and Cancel need no special case.
void FetchAhead::Start(std::unique_ptr<IGetTask> batch, size_t last) {
  last_ = last;
  if (batch == nullptr) {
    std::promise<err_t> failed;
    failed.set_value(ERR_GENERAL);
    rc_ = failed.get_future();
  } else {
    // The helper reads only the task it runs and tmp_dir_, which stays as it is.
    IGetTask* running = batch.get();
    const std::string* tmp_dir = &tmp_dir_;
    rc_ = std::async(std::launch::async, [running, tmp_dir] { return running->Execute(*tmp_dir); });
  }
  task_ = std::move(batch);
  in_flight_ = true;
}

err_t FetchAhead::Wait(size_t* last) {
  const err_t rc = rc_.get();
  *last = last_;
  // Only after get has returned is the helper done with the task.
  task_.reset();
  in_flight_ = false;
  return rc;
}

void FetchAhead::Cancel() {
  // Asked before the wait, which would otherwise last for the whole fetch.
  if (task_ != nullptr) (void)server_->CancelTask(task_->GetTaskId());
  (void)rc_.get();
  task_.reset();
  in_flight_ = false;
}

}  // namespace qv
