/*
 * Answers the shell's calls from fields a test sets beforehand and records the calls for it to
 * check afterwards. Startup and Shutdown each hold a LifeCall for their whole run, which logs
 * their order and counts overlaps. The tables are read and written under one non-recursive mutex,
 * while waits and the test's callback run with it released, so other threads can still get in. The
 * atomic counters and the hold flag work without the mutex.
 */
#include "tests/support/app/fake_kernel.h"

#include <chrono>
#include <thread>

#include "core/foundation/base/errors.h"
#include "core/foundation/base/log.h"

namespace qv::shell::testing {

TreeInfo MakeTree(int id, const std::string& uuid, const std::string& root, int device_id,
                  bool is_local) {
  TreeInfo tree;
  tree.tree_id = id;
  tree.tree_uuid = uuid;
  tree.tree_root = root;
  tree.device.device_id = device_id;
  tree.device.device_name = "device" + std::to_string(device_id);
  tree.is_local = is_local;
  tree.is_sync_enabled = true;
  return tree;
}

namespace {

// Marks one start or stop in progress and notes another one running beside it.
class LifeCall {
 public:
  LifeCall(FakeKernel* kernel, char kind) : kernel_(kernel) {
    // fetch_add returns the count before this call, so nonzero means another start or stop is
    // still running. Two that overlap add one to overlaps, counted by the later one.
    if (kernel_->in_life.fetch_add(1) != 0) ++kernel_->overlaps;
    int delay;
    {
      std::lock_guard<std::mutex> lock(kernel_->mutex);
      // Recorded on entry, before any wait, so life_order gives the order in which calls began,
      // not ended.
      kernel_->life_order.push_back(kind);
      delay = kernel_->life_delay_ms;
    }
    // A slow core, as the test asks: the delay is what is tested, not a wait.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  ~LifeCall() { --kernel_->in_life; }

 private:
  FakeKernel* kernel_;
};

}  // namespace

int FakeKernel::Initialize(const char*, const char*, const char* passwd, const char*) {
  std::lock_guard<std::mutex> lock(mutex);
  initialize_passwords.push_back(passwd != nullptr ? passwd : "");
  return initialize_rc;
}

int FakeKernel::Startup(const char*, int port, IEventListener* l, const char* prefix) {
  // Lives until the return, so the hold and the during_startup callback also count as time inside
  // the start.
  LifeCall call(this, 'S');
  if (hold_startup.load()) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (hold_startup.load() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  int rc;
  std::function<void(int)> during;
  {
    std::lock_guard<std::mutex> lock(mutex);
    startup_ports.push_back(port);
    startup_prefixes.push_back(prefix != nullptr ? prefix : "");
    listener = l;
    for (const auto& [level, line] : startup_log)
      RawLog(level, "fake_kernel.cpp", 0, "%s", line.c_str());
    // An entry for the port wins even when its code is 0, so one port can succeed while startup_rc
    // fails the others.
    const auto by_port = startup_rc_by_port.find(port);
    rc = by_port != startup_rc_by_port.end() ? by_port->second : startup_rc;
    // Copied under the lock and called after it is released: a callback that locks mutex or calls
    // a locking method of this fake would otherwise deadlock.
    during = during_startup;
  }
  if (during) during(port);
  return rc;
}

int FakeKernel::QueryTreeStatus(int tree_id, TreeStatus* status) {
  std::lock_guard<std::mutex> lock(mutex);
  if (status != nullptr) *status = TreeStatus();
  // A code set for the tree wins over its waiting folders, and status then stays at its defaults.
  auto it = tree_status_rc.find(tree_id);
  if (it != tree_status_rc.end()) return it->second;
  auto waiting = folders_waiting_for_disk.find(tree_id);
  if (waiting == folders_waiting_for_disk.end() || waiting->second.empty()) return 0;
  // The rest of the tree syncs: its figures are those of a tree at work.
  if (status != nullptr) {
    status->tree_id = tree_id;
    status->num_file_to_download = 3;
    status->num_byte_to_download = 3000;
  }
  return ERR_FOLDER_NOT_MOUNTED;
}

int FakeKernel::QueryFoldersWaitingForDisk(int tree_id, std::vector<std::string>* folders) {
  std::lock_guard<std::mutex> lock(mutex);
  ++folders_waiting_calls;
  folders->clear();
  auto it = folders_waiting_for_disk.find(tree_id);
  if (it != folders_waiting_for_disk.end()) *folders = it->second;
  return 0;
}

void FakeKernel::Shutdown() {
  // Must come before the lock, since the LifeCall constructor takes the same mutex. On return the
  // lock is released first, then in_life drops.
  LifeCall call(this, 'T');
  std::lock_guard<std::mutex> lock(mutex);
  ++shutdowns;
}

int FakeKernel::GetDiscoverPort() {
  std::lock_guard<std::mutex> lock(mutex);
  return discover_port;
}

int FakeKernel::SetDiscoverPort(int port) {
  std::lock_guard<std::mutex> lock(mutex);
  // A refused change leaves the old port in place for GetDiscoverPort.
  if (set_discover_port_rc == 0) discover_port = port;
  return set_discover_port_rc;
}

int FakeKernel::QuerySyncInfo(QuerySyncInfoResult* result) {
  std::lock_guard<std::mutex> lock(mutex);
  if (query_rc != 0) return query_rc;
  result->sync_infos = syncs;
  return 0;
}

int FakeKernel::CreateTree(int sync_id, const char* root, TreeInfo* info) {
  int delay;
  {
    std::lock_guard<std::mutex> lock(mutex);
    delay = create_tree_delay_ms;
  }
  // A slow core makes overlapping callers meet: the delay is what is tested, not a wait.
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  std::lock_guard<std::mutex> lock(mutex);
  // Recorded before the result is decided, so failed attempts are listed too and use up a number.
  // The first call, if it succeeds, yields tree id 101 and a uuid starting 00000001.
  created_trees.emplace_back(sync_id, root);
  if (create_tree_rc != 0) return create_tree_rc;
  *info =
      MakeTree(100 + static_cast<int>(created_trees.size()),
               "0000000" + std::to_string(created_trees.size()) + "-0000-4000-8000-000000000000",
               root, 0, true);
  return 0;
}

int FakeKernel::GetFavoriteStatus(int, const char* path) {
  std::lock_guard<std::mutex> lock(mutex);
  ++favourite_calls;
  auto it = favourite_status.find(path);
  return it != favourite_status.end() ? it->second : 0;
}

int FakeKernel::ListSync(int, const std::string&, ListSyncResult* result) {
  std::lock_guard<std::mutex> lock(mutex);
  if (list_rc != 0) return list_rc;
  result->files = files;
  return 0;
}

int FakeKernel::StartupDownload(int, const std::string&, const std::string&, int* task_id) {
  ++downloads_started;
  if (task_id != nullptr) *task_id = 1;
  return 0;
}

int FakeKernel::QueryDownloadStatus(int task_id, DownloadStatus* status) {
  // StartupDownload hands out task id 1 every time, so any other id is unknown here.
  if (task_id != 1) return 54;
  status->status = 2;
  status->total_num_byte = 10;
  status->num_byte_to_download = 4;
  status->speed_download = 6;
  status->error_code = 9;
  return 0;
}

}  // namespace qv::shell::testing
