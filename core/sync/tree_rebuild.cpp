#include "core/sync/tree_rebuild.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/foundation/base/log.h"
#include "core/foundation/os/os_file.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_tree.h"
#include "core/store/content/tree_provider.h"
#include "core/store/models/device.h"
#include "core/store/models/sync.h"
#include "core/store/models/tree.h"
#include "core/store/peers/remote_meta_store.h"
#include "core/store/sqlite/cursor.h"
#include "core/store/sqlite/selection.h"
#include "core/sync/issue_find_request.h"

namespace qv {
namespace {

// The devices of this account with a normal tree in the sync: those that keep a copy of every
// other tree of it. Each once, in the order of their trees.
std::vector<int32_t> AccountDevicesInSync(int32_t sync_id) {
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
  std::erase_if(devices, [](int32_t id) { return !Device::IsMyDevice(id); });
  return devices;
}

std::vector<std::string> DeviceAddresses(int32_t device_id) {
  static const char* const kColumns[] = {TableDeviceIP::COLUMN_IP};
  Selection selection("%s = %d", TableDeviceIP::COLUMN_DEVICE_ID, device_id);
  std::unique_ptr<ICursor2> cursor =
      GetContentResolver()->sQuery(TableDeviceIP::URI, kColumns, 1, &selection, nullptr);
  std::vector<std::string> addresses;
  while (cursor && cursor->MoveToNext()) addresses.emplace_back(cursor->GetString(0));
  return addresses;
}

// Stores the device's whole copy of the tree, page by page, into the tree's File table (the
// provider being built). True once a page came back empty; *rows counts the rows received.
bool FetchCopy(const Device& device, const std::string& sync_uuid, const TreeWithoutDatabase& tree,
               int64_t* rows) {
  std::string host;  // the first address that answered; later pages go only there
  int64_t since = 0;
  for (;;) {
    // The start-up raised no abort flag yet (it may still be up from the last stop): the batch
    // ends at its time-out alone.
    IssueRequests<IssueFindRequest> batch(nullptr);
    batch.set_timeout(PeerAnswerWaitMs(kFindTimeoutMs));
    const std::vector<std::string> hosts =
        host.empty() ? DeviceAddresses(device.id()) : std::vector<std::string>{host};
    if (hosts.empty()) return false;
    for (const std::string& address : hosts) {
      batch.IssueOneRequest(NewIssueFindRequest(device.id(), address, device.route_port(),
                                                sync_uuid, tree.uuid, tree.uuid, since,
                                                kFindPageLimit));
    }
    IssueFindRequest* answered = batch.RecvNextResponsedRequest();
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
    if (page.stats_size() > kFindPageLimit ||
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

err_t RebuildTreeFromPeers(const std::string& folder, const TreeWithoutDatabase& tree) {
  std::unique_ptr<Sync> sync = Sync::GetByIdWhereStatusNormal(tree.sync_id);
  const std::vector<int32_t> devices =
      sync ? AccountDevicesInSync(tree.sync_id) : std::vector<int32_t>();
  if (devices.empty()) {
    QV_LOG_W("No other device of this account keeps a copy of tree %s", tree.uuid.c_str());
    return ERR_TREE_NOENT;
  }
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
    if (FetchCopy(*device, sync->uuid(), tree, &received)) {
      ++complete;
      rows += received;
    }
  }
  // The last reference: the database closes here.
  (void)GetContentResolver()->DelProvider(TableFile::GenAuthority(tree.uuid), false);
  if (complete == 0 || rows == 0) {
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
  for (const TreeWithoutDatabase& tree : TakeTreesWithoutDatabase()) {
    // A new account's Initialize may have emptied the store since the trees were found.
    if (!Tree::ExistsWhereStatusNormalDeviceLocal(tree.id)) continue;
    if (RebuildTreeFromPeers(folder, tree) == ERR_OK) {
      if (err_t rc = OpenTreeDatabase(folder, tree.uuid); rc != ERR_OK) {
        QV_LOG_E("Open the rebuilt database of tree %s fail : %s", tree.uuid.c_str(),
                 quorvel_strerror(rc));
        return rc;
      }
      continue;
    }
    if (err_t rc = TakeTreeOutOfSync(tree); rc != ERR_OK) return rc;
  }
  return ERR_OK;
}

}  // namespace qv
