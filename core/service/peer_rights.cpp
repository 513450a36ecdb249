#include "core/service/peer_rights.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "core/foundation/base/log.h"
#include "core/foundation/base/mutex.h"
#include "core/foundation/messaging/worker.h"
#include "core/service/issue_device_info_handler.h"
#include "core/service/peer_address.h"
#include "core/service/peer_messages.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/content/table_share_sync.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/device.h"
#include "core/store/models/sync.h"
#include "core/store/peers/store_device.h"
#include "core/store/sqlite/selection.h"

namespace qv {
namespace {

// A refused sender is asked who it is at most this often: a stranger that keeps naming a tree
// cannot make this device call it in a loop. At most kAskedMax senders are remembered; when more
// name trees, the one asked longest ago is forgotten first, so that no number of strangers can
// keep a device that moved from being asked.
constexpr auto kAskAgainAfter = std::chrono::seconds(60);
constexpr size_t kAskedMax = 1024;

bool IsRecordedAddress(int device_id, const std::string& host) {
  const char* columns[] = {TableDeviceIP::COLUMN_IP};
  std::unique_ptr<ICursor2> cursor = GetContentResolver()->Query(
      TableDeviceIP::URI, columns, 1, "%s = %d", TableDeviceIP::COLUMN_DEVICE_ID, device_id);
  while (cursor && cursor->MoveToNext()) {
    const char* ip = cursor->GetString(0);
    if (ip != nullptr && SameHostAddress(ip, host)) return true;
  }
  return false;
}

// The (device, address) pairs asked about lately, and when, for every thread that checks rights.
// mutex guards asked and is held only for the map's own operations.
struct AskedLately {
  Mutex mutex;
  std::map<std::pair<int, std::string>, std::chrono::steady_clock::time_point> asked
      GUARDED_BY(mutex);
};

// False when the pair was asked about within kAskAgainAfter.
bool FirstAskInAWhile(int device_id, const std::string& host) {
  static AskedLately lately;
  const auto now = std::chrono::steady_clock::now();
  MutexAuto lock(&lately.mutex);
  for (auto it = lately.asked.begin(); it != lately.asked.end();) {
    it = now - it->second >= kAskAgainAfter ? lately.asked.erase(it) : std::next(it);
  }
  const auto key = std::make_pair(device_id, host);
  if (lately.asked.count(key) != 0) return false;
  if (lately.asked.size() >= kAskedMax) {
    lately.asked.erase(
        std::min_element(lately.asked.begin(), lately.asked.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  lately.asked.emplace(key, now);
  return true;
}

// An honest device whose address changed asks from an address not yet recorded for it: ask that
// address who it is (at the account's level for this account's devices, about the sync for a
// sharing one), so that its answer records the address and its next request passes.
void AskWhoIsAt(int device_id, int sync_id, const std::string& host) {
  if (host.empty() || IsLoopbackHost(host) || !FirstAskInAWhile(device_id, host)) return;
  std::unique_ptr<Device> device = Device::GetById(device_id);
  if (!device || device->route_port() <= 0) return;
  DeviceInfoQuestion question;
  question.host = CanonicalHostAddress(host);
  question.port = device->route_port();
  question.is_ipv6 = question.host.find(':') != std::string::npos;
  if (!device->is_mine()) {
    std::unique_ptr<Sync> sync = Sync::GetBy("%s = %d", TableSync::COLUMN_ID, sync_id);
    if (!sync) return;
    question.has_sync = true;
    question.sync_uuid = sync->uuid();
  }
  QueueDeviceInfoQuestion(question);
}

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  const std::string canonical = CanonicalHostAddress(host);
  struct in_addr v4;
  if (inet_pton(AF_INET, canonical.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  struct in6_addr v6;
  return inet_pton(AF_INET6, canonical.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

int DeviceOfPeerAddress(const std::string& host) {
  if (host.empty()) return -1;
  if (IsLoopbackHost(host)) return TableDevice::LOCAL_DEVICE_ID;
  Selection selection("%s = ?", TableDeviceIP::COLUMN_IP);
  selection.Put(CanonicalHostAddress(host));
  return GetContentResolver()->sQueryInt32(TableDeviceIP::URI, TableDeviceIP::COLUMN_DEVICE_ID, -1,
                                           selection);
}

bool IsKnownPeerAddress(const std::string& host) {
  const int device_id = DeviceOfPeerAddress(host);
  return device_id == TableDevice::LOCAL_DEVICE_ID || IsKnownDevice(device_id);
}

bool LoadKnownPeerAddresses(std::set<std::string>* addresses) {
  std::map<int, std::vector<std::string>> by_device;
  {
    const char* columns[] = {TableDeviceIP::COLUMN_DEVICE_ID, TableDeviceIP::COLUMN_IP};
    std::unique_ptr<ICursor2> cursor =
        GetContentResolver()->sQuery(TableDeviceIP::URI, columns, 2, nullptr, nullptr);
    if (!cursor) return false;
    while (cursor->MoveToNext()) {
      const char* ip = cursor->GetString(1);
      if (ip != nullptr) by_device[cursor->GetInt32(0)].push_back(CanonicalHostAddress(ip));
    }
  }
  // The cursor is gone before the devices are asked about: it holds the database.
  for (const auto& [device_id, ips] : by_device) {
    if (!IsKnownDevice(device_id)) continue;
    addresses->insert(ips.begin(), ips.end());
  }
  return true;
}

std::vector<Uri> KnownPeerTables() {
  return {TableDeviceIP::URI, TableDevice::URI, TableShareSync::URI, TableSync::URI,
          TableTree::URI};
}

err_t CheckPeerRight(int asker_device_id, int sync_id, PeerAccess access, const std::string& host) {
  if (asker_device_id == TableDevice::LOCAL_DEVICE_ID) {
    if (IsLoopbackHost(host)) return ERR_OK;
    QV_LOG_W("Refuse a local tree asked from (%s)", host.c_str());
    return ERR_PERMISSION_DENY;
  }
  if (asker_device_id < 0) {
    QV_LOG_W("Refuse a tree request from an address of no device (%s)", host.c_str());
    return ERR_PERMISSION_DENY;
  }
  // A tree uuid travels in clear text and proves nothing: the request must come from an address
  // recorded for the device whose tree asks.
  if (!IsRecordedAddress(asker_device_id, host)) {
    QV_LOG_W("Refuse a request for the tree of device(%d) from (%s)", asker_device_id,
             host.c_str());
    AskWhoIsAt(asker_device_id, sync_id, host);
    return ERR_PERMISSION_DENY;
  }
  if (Device::IsMyDevice(asker_device_id)) return ERR_OK;
  std::unique_ptr<Sync> sync = Sync::GetBy("%s = %d", TableSync::COLUMN_ID, sync_id);
  if (!sync) return ERR_PERMISSION_DENY;
  if (sync->device_id() == TableDevice::LOCAL_DEVICE_ID) {
    int perm = -1;
    if (GetShareSyncPerm(asker_device_id, sync_id, &perm) != ERR_OK) {
      QV_LOG_W("Device(%d) has no share of sync(%d)", asker_device_id, sync_id);
      return ERR_PERMISSION_DENY;
    }
    const bool allowed =
        perm == TableSync::PERM_RDWR ||
        (access == PEER_READ ? perm == TableSync::PERM_RDONLY : perm == TableSync::PERM_WRONLY);
    if (!allowed) {
      QV_LOG_W("Device(%d) may not %s sync(%d) with permission %d", asker_device_id,
               access == PEER_READ ? "read" : "write", sync_id, perm);
      return ERR_PERMISSION_DENY;
    }
    return ERR_OK;
  }
  if (sync->device_id() == asker_device_id) return ERR_OK;
  QV_LOG_W("Device(%d) is not the creator of sync(%d)", asker_device_id, sync_id);
  return ERR_PERMISSION_DENY;
}

std::string RequestPeerAddress(void* context) {
  if (context == nullptr) return std::string();
  std::string address;
  if (!DecodePeerEnvelope(static_cast<Worker*>(context)->request_identity(), nullptr, &address)) {
    return std::string();
  }
  return address;
}

}  // namespace qv
