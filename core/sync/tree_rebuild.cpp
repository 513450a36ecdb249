#include "core/sync/tree_rebuild.h"

#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/base/abort.h"
#include "core/foundation/base/log.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/os/os_file.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_tree.h"
#include "core/store/content/tree_provider.h"
#include "core/store/models/device.h"
#include "core/store/models/sync.h"
#include "core/store/models/tree.h"
#include "core/store/models/usn_content.h"
#include "core/store/peers/remote_meta_store.h"
#include "core/store/sqlite/cursor.h"
#include "core/store/sqlite/selection.h"
#include "core/sync/issue_find_request.h"
#include "core/sync/tree_change_observer.h"
#include "core/syncbase/usn.h"

namespace qv {
namespace {

// The devices of this account with a normal tree in the sync: those that keep a copy of every
// other tree of it. Each once, in the order of their trees.
std::vector<int32_t> AccountDevicesInSync(int32_t sync_id, CopyAsk ask) {
  std::vector<int32_t> devices;
  {
    static const char* const kColumns[] = {TableTree::COLUMN_DEVICE_ID};
    Selection selection("%s = %d AND %s = %d AND %s > 0", TableTree::COLUMN_SYNC_ID, sync_id,
                        TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL,
                        TableTree::COLUMN_DEVICE_ID);
    std::unique_ptr<ICursor2> cursor =
        GetContentResolver()->sQuery(TableTree::URI, kColumns, 1, &selection, TableTree::COLUMN_ID);
    while (cursor && cursor->MoveToNext()) {
      const int32_t id = cursor->GetInt32(0);
      if (std::find(devices.begin(), devices.end(), id) == devices.end()) devices.push_back(id);
    }
  }
  std::erase_if(devices, [ask](int32_t id) {
    if (!Device::IsMyDevice(id)) return true;
    if (ask != COPY_ASK_ONLINE_DEVICES) return false;
    std::unique_ptr<Device> device = Device::GetById(id);
    return !device || !device->online();
  });
  return devices;
}

// In ascending order, so that two lists compare equal whatever order the table gives.
std::vector<std::string> DeviceAddresses(int32_t device_id) {
  static const char* const kColumns[] = {TableDeviceIP::COLUMN_IP};
  Selection selection("%s = %d", TableDeviceIP::COLUMN_DEVICE_ID, device_id);
  std::unique_ptr<ICursor2> cursor =
      GetContentResolver()->sQuery(TableDeviceIP::URI, kColumns, 1, &selection, nullptr);
  std::vector<std::string> addresses;
  while (cursor && cursor->MoveToNext()) addresses.emplace_back(cursor->GetString(0));
  std::sort(addresses.begin(), addresses.end());
  return addresses;
}

// The wait for a first page, given up as soon as the device is recorded at other addresses than
// the ones it was asked at: a device seen again at a new address is asked there at once, not
// after the old address has had its whole time-out. Also gives up whenever the inner check does.
class AddressesMoved : public IssueRequestsAbort {
 public:
  AddressesMoved(IssueRequestsAbort* inner, int32_t device_id, std::vector<std::string> asked)
      : inner_(inner), device_id_(device_id), asked_(std::move(asked)) {}
  bool IsAborted() override {
    if (inner_ != nullptr && inner_->IsAborted()) return true;
    moved_ = DeviceAddresses(device_id_) != asked_;
    return moved_;
  }
  bool moved() const { return moved_; }

 private:
  IssueRequestsAbort* const inner_;
  const int32_t device_id_;
  const std::vector<std::string> asked_;
  bool moved_ = false;
};

// Stores the device's whole copy of the tree, page by page, into the tree's File table (the
// provider being built). True once a page came back empty; *rows counts the rows received. The
// first page is small and has first_page_ms; each later one has kCopyPageTimeoutMs from the
// arrival of the one before, so a slow link that keeps delivering is waited for and a device that
// went silent is not.
bool FetchCopy(const Device& device, const std::string& sync_uuid, const TreeWithoutDatabase& tree,
               IssueRequestsAbort* abort, int first_page_ms, int64_t* rows) {
  std::string host;  // the first address that answered; later pages go only there
  int64_t since = 0;
  for (;;) {
    const int limit = host.empty() ? kCopyFirstPageRows : kFindPageLimit;
    const std::vector<std::string> hosts =
        host.empty() ? DeviceAddresses(device.id()) : std::vector<std::string>{host};
    if (hosts.empty()) return false;
    // The first page is asked at every address recorded for the device, for as long as those
    // are its addresses.
    AddressesMoved moved(abort, device.id(), hosts);
    IssueRequests<IssueFindRequest> batch(host.empty() ? &moved : abort);
    batch.set_timeout(PeerAnswerWaitMs(host.empty() ? first_page_ms : kCopyPageTimeoutMs));
    for (const std::string& address : hosts) {
      batch.IssueOneRequest(NewIssueFindRequest(device.id(), address, device.route_port(),
                                                sync_uuid, tree.uuid, tree.uuid, since, limit));
    }
    IssueFindRequest* answered = batch.RecvNextResponsedRequest();
    if (answered == nullptr && moved.moved()) {
      std::string addresses;
      QV_LOG_I(
          "Device(%d) is recorded at other addresses now: its copy of tree %s is asked for "
          "there, no longer at %s",
          device.id(), tree.uuid.c_str(), GetRemoteIpString(batch, &addresses));
      continue;
    }
    if (answered == nullptr) {
      std::string addresses;
      QV_LOG_W("Device(%d) did not answer for its copy of tree %s: %s", device.id(),
               tree.uuid.c_str(), GetRemoteIpString(batch, &addresses));
      return false;
    }
    if (answered->error != ERR_OK) {
      QV_LOG_W("Device(%d) gave no copy of tree %s : %s", device.id(), tree.uuid.c_str(),
               quorvel_strerror(answered->error));
      return false;
    }
    if (host.empty()) host = answered->host;
    const MsgRemoteMeta& page = answered->answer().remote_meta();
    if (page.stats_size() > limit ||
        (page.stats_size() > 0 && page.stats(page.stats_size() - 1).usn() <= since)) {
      QV_LOG_E("Find page refused: %d rows, last usn not after %lld", page.stats_size(),
               static_cast<long long>(since));
      return false;
    }
    if (err_t rc = StoreRemoteMeta(tree.sync_id, tree.uuid.c_str(), page); rc != ERR_OK) {
      QV_LOG_E("Store the copy of tree %s from device(%d) fail : %s", tree.uuid.c_str(),
               device.id(), quorvel_strerror(rc));
      return false;
    }
    if (page.stats_size() == 0) return true;
    *rows += page.stats_size();
    since = page.stats(page.stats_size() - 1).usn();
  }
}

void RemoveFile(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    (void)unlink((path + suffix).c_str());
  }
}

// A rename is kept across a power cut only once the folder itself is written.
void SyncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

}  // namespace

err_t RebuildTreeFromPeers(const std::string& folder, const TreeWithoutDatabase& tree,
                           CopyAsk ask) {
  std::unique_ptr<Sync> sync = Sync::GetByIdWhereStatusNormal(tree.sync_id);
  const std::vector<int32_t> devices =
      sync ? AccountDevicesInSync(tree.sync_id, ask) : std::vector<int32_t>();
  if (devices.empty()) {
    if (ask == COPY_ASK_EVERY_DEVICE) {
      QV_LOG_W("No other device of this account keeps a copy of tree %s", tree.uuid.c_str());
    }
    return ERR_TREE_NOENT;
  }
  // The start raised no abort flag yet (it may still be up from the last stop): its batches end
  // at their time-out alone. Later, the shutdown's flag ends a copy under way.
  IssueRequestsAbort* abort = ask == COPY_ASK_EVERY_DEVICE ? nullptr : GetDefaultAbort();
  // At the start a device that is off costs no more than the find time-out; one seen online since
  // is given as long for its first page as for the others, a slow link being no reason to wait on.
  const int first_page_ms = ask == COPY_ASK_EVERY_DEVICE ? kFindTimeoutMs : kCopyPageTimeoutMs;
  // Built beside the real name and moved there whole, so a stop half-way leaves the tree still
  // without its database, asked for again at the next start.
  const std::string name = tree.uuid + ".db.rebuild";
  std::string building = folder;
  OsPathAppend(&building, name);
  std::string final_path = folder;
  OsPathAppend(&final_path, tree.uuid + ".db");
  RemoveFile(building);
  {
    auto provider = std::make_unique<TreeProvider>(tree.uuid, name);
    if (err_t rc = provider->OnCreate(folder); rc != ERR_OK) {
      QV_LOG_E("Create %s fail : %s", building.c_str(), quorvel_strerror(rc));
      RemoveFile(building);
      return rc;
    }
    if (!GetContentResolver()->AddProvider(std::move(provider))) {
      RemoveFile(building);
      return ERR_CONTENT;
    }
  }
  int complete = 0;
  int64_t rows = 0;
  for (int32_t id : devices) {
    std::unique_ptr<Device> device = Device::GetById(id);
    if (!device || device->route_port() <= 0) continue;
    int64_t received = 0;
    // Copies merge: per path the row with the highest usn, the latest state of it any of them saw.
    if (FetchCopy(*device, sync->uuid(), tree, abort, first_page_ms, &received)) {
      ++complete;
      rows += received;
    }
  }
  // The last reference: the database closes here.
  (void)GetContentResolver()->DelProvider(TableFile::GenAuthority(tree.uuid), false);
  // A whole copy of no rows is a copy: the device has the tree and saw nothing in it yet.
  if (complete == 0 || !Tree::ExistsWhereStatusNormalDeviceLocal(tree.id)) {
    QV_LOG_W("No device of this account gave a copy of tree %s", tree.uuid.c_str());
    RemoveFile(building);
    return ERR_TREE_NOENT;
  }
  if (rename(building.c_str(), final_path.c_str()) != 0) {
    QV_LOG_E("Rename %s fail : %s", building.c_str(), OsGetLastErr());
    RemoveFile(building);
    return ERR_OS_IO;
  }
  SyncFolder(folder);
  QV_LOG_W(
      "Tree %s rebuilt from the copies of %d device(s) of this account (%lld rows); its folder %s "
      "is scanned again",
      tree.uuid.c_str(), complete, static_cast<long long>(rows), tree.root.c_str());
  return ERR_OK;
}

err_t RebuildTreesWithoutDatabase(const std::string& folder) {
  for (const TreeWithoutDatabase& tree : TreesAwaitingCopy()) {
    // A new account's Initialize may have emptied the store since the trees were found.
    if (!Tree::ExistsWhereStatusNormalDeviceLocal(tree.id)) {
      EndAwaitingCopy(tree.id);
      continue;
    }
    if (RebuildTreeFromPeers(folder, tree, COPY_ASK_EVERY_DEVICE) == ERR_OK) {
      if (err_t rc = OpenTreeDatabase(folder, tree.uuid); rc != ERR_OK) {
        QV_LOG_E("Open the rebuilt database of tree %s fail : %s", tree.uuid.c_str(),
                 quorvel_strerror(rc));
        return rc;
      }
      EndAwaitingCopy(tree.id);
      continue;
    }
    QV_LOG_W(
        "Tree %s has no database and no copy of its rows yet: it waits in its sync for a copy, its "
        "folder %s stays as it is",
        tree.uuid.c_str(), tree.root.c_str());
  }
  return ERR_OK;
}

namespace {

// The rebuilt database of a tree that waited while the workers ran: opened, the usn counter
// raised past the rows the peers last saw (what this device writes next must come after them for
// the peers to fetch it), then the tree works as any other: watched, scanned and synced.
void PutRebuiltTreeInPlace(const std::string& folder, const TreeWithoutDatabase& tree) {
  if (err_t rc = OpenTreeDatabase(folder, tree.uuid); rc != ERR_OK) {
    QV_LOG_E("Open the rebuilt database of tree %s fail : %s", tree.uuid.c_str(),
             quorvel_strerror(rc));
    return;
  }
  int64_t highest = 0;
  if (GetTreeMaxUsnFromContent(tree.uuid, &highest) == ERR_OK) {
    for (int64_t now = usn.value(); now <= highest; now = usn.value()) {
      (void)usn.FetchAndInc(highest + 1 - now);
    }
  }
  EndAwaitingCopy(tree.id);
  std::unique_ptr<Tree> local = Tree::GetByIdWhereStatusNormal(tree.id);
  if (!local) return;
  if (err_t rc = local->InitLocalTreeModules(); rc != ERR_OK) {
    QV_LOG_E("InitTreeModules for tree(%s) fail : %s", tree.uuid.c_str(), quorvel_strerror(rc));
  }
  IssueRefresh(tree.id);
  // Its pairs were refused while it waited, and nothing else asks for them again soon.
  std::vector<int32_t> others;
  {
    static const char* const kColumns[] = {TableTree::COLUMN_ID};
    Selection selection("%s = %d AND %s = %d AND %s != %d", TableTree::COLUMN_SYNC_ID, tree.sync_id,
                        TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL, TableTree::COLUMN_ID,
                        tree.id);
    std::unique_ptr<ICursor2> cursor =
        GetContentResolver()->sQuery(TableTree::URI, kColumns, 1, &selection, TableTree::COLUMN_ID);
    while (cursor->MoveToNext()) others.push_back(cursor->GetInt32(0));
  }
  std::vector<std::pair<int, int>> pairs;
  for (int32_t other : others) pairs.emplace_back(tree.id, other);
  for (const auto& [local, other] : IssueSyncs(pairs)) MarkPairForSync(local, other);
}

}  // namespace

TreeCopyAsker::TreeCopyAsker(std::string folder) : folder_(std::move(folder)) {}

TreeCopyAsker::~TreeCopyAsker() { Stop(); }

int TreeCopyAsker::Start() {
  {
    MutexAuto lock(&mutex_);
    stop_ = false;
    ask_ = true;
  }
  if (int rc = OsThread::Startup(); rc != 0) return rc;
  // A device seen online, or a new address of one, is a chance to get the copy.
  (void)GetContentResolver()->RegisterContentObserver(TableDevice::URI, false, &watcher_);
  (void)GetContentResolver()->RegisterContentObserver(TableDeviceIP::URI, false, &watcher_);
  return 0;
}

void TreeCopyAsker::Stop() {
  if (!IsStarted()) return;
  (void)GetContentResolver()->UnregisterContentObserver(TableDevice::URI, &watcher_);
  (void)GetContentResolver()->UnregisterContentObserver(TableDeviceIP::URI, &watcher_);
  {
    MutexAuto lock(&mutex_);
    stop_ = true;
  }
  wake_.Broadcast();
  (void)OsThread::Shutdown();
}

void TreeCopyAsker::AskSoon() {
  {
    MutexAuto lock(&mutex_);
    ask_ = true;
  }
  wake_.Broadcast();
}

void TreeCopyAsker::AskOnce() {
  for (const TreeWithoutDatabase& tree : TreesAwaitingCopy()) {
    if (IsAborted()) return;
    if (!Tree::ExistsWhereStatusNormalDeviceLocal(tree.id)) {
      EndAwaitingCopy(tree.id);
      continue;
    }
    if (RebuildTreeFromPeers(folder_, tree, COPY_ASK_ONLINE_DEVICES) == ERR_OK) {
      PutRebuiltTreeInPlace(folder_, tree);
    }
  }
}

int TreeCopyAsker::Run() {
  // Many rows of the Device table change at once when devices report: one ask serves them all.
  constexpr Clock::duration kGap = std::chrono::seconds(1);
  Clock::time_point last;
  for (;;) {
    {
      MutexAuto lock(&mutex_);
      for (;;) {
        if (stop_ || IsAborted()) return 0;
        const Clock::time_point due = ask_ ? last + kGap : last + kAskEvery;
        if (Clock::now() >= due) break;
        wake_.WaitUntil(&mutex_, due);
      }
      ask_ = false;
    }
    last = Clock::now();
    AskOnce();
  }
}

}  // namespace qv
