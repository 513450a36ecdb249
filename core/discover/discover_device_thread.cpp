#include "core/discover/discover_device_thread.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/discover/discover_requests.h"
#include "core/foundation/account/config.h"
#include "core/foundation/base/log.h"
#include "core/foundation/base/uuid.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/os/os_socket_address.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/content/table_dht_peer.h"
#include "core/store/content/table_sync.h"
#include "core/store/models/sync.h"
#include "core/store/peers/store_device.h"
#include "core/store/sqlite/selection.h"

namespace qv {
namespace {

constexpr const char* kInnerPullFronter = "inproc://inner_pull_fronter";

struct PeerAddress {
  std::string host;
  int port;
  bool is_ipv6;
};

// The addresses recorded for devices this device knows (see IsKnownDevice), each with that
// device's route port.
std::map<std::string, int> KnownDeviceHosts() {
  std::map<int, std::vector<std::string>> by_device;
  {
    const char* columns[] = {TableDeviceIP::COLUMN_DEVICE_ID, TableDeviceIP::COLUMN_IP};
    Selection all;
    auto cursor = GetContentResolver()->sQuery(TableDeviceIP::URI, columns, 2, &all, nullptr);
    while (cursor && cursor->MoveToNext()) {
      const char* ip = cursor->GetString(1);
      if (ip != nullptr) by_device[cursor->GetInt32(0)].emplace_back(ip);
    }
  }
  // The cursor is gone before the devices are asked about: it holds the database.
  std::map<std::string, int> hosts;
  for (const auto& [device_id, ips] : by_device) {
    if (!IsKnownDevice(device_id)) continue;
    const int route_port =
        GetContentResolver()->QueryInt32(TableDevice::URI, TableDevice::COLUMN_ROUTE_PORT, 0,
                                         "%s = %d", TableDevice::COLUMN_ID, device_id);
    for (const std::string& ip : ips) hosts.emplace(ip, route_port);
  }
  return hosts;
}

// The host text as addresses are recorded, so that a peer's host and a recorded address compare.
std::string HostKey(const std::string& host) {
  std::string recorded;
  return RecordableHostAddress(host, &recorded) ? recorded : host;
}

// The recorded peers to ask, each address once, at most kMaxAddresses. Whoever broadcasts first
// holds the first rows of the table, and one host may announce many ports, so rows are not taken
// in table order: first every host once, the hosts recorded for known devices before the others
// and, among each, the host first heard latest before the others; a host is asked at its known
// device's route port when it announced that one, else at the port it first announced latest.
// Further ports of a host come after every host has had its turn.
std::vector<PeerAddress> RecordedPeers() {
  std::vector<PeerAddress> rows;
  {
    std::set<std::tuple<std::string, int, bool>> seen;
    const char* columns[] = {TableDHTPeer::COLUMN_PEER_HOST, TableDHTPeer::COLUMN_PEER_PORT,
                             TableDHTPeer::COLUMN_PEER_IS_IPV6};
    Selection all;
    // A row is added when its peer is first heard, and updated in place after: the newest row
    // was first heard latest.
    auto cursor = GetContentResolver()->sQuery(TableDHTPeer::URI, columns, 3, &all, "rowid DESC");
    while (cursor && cursor->MoveToNext()) {
      const char* host = cursor->GetString(0);
      if (host == nullptr) continue;
      PeerAddress peer{host, cursor->GetInt32(1), cursor->GetBool(2)};
      if (seen.insert({peer.host, peer.port, peer.is_ipv6}).second) rows.push_back(std::move(peer));
    }
  }
  const std::map<std::string, int> known = KnownDeviceHosts();
  // Each host's rows, newest first, and the hosts in the order they are asked.
  std::map<std::string, std::vector<size_t>> of_host;
  std::vector<std::string> known_hosts;
  std::vector<std::string> other_hosts;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string key = HostKey(rows[i].host);
    std::vector<size_t>& indices = of_host[key];
    if (indices.empty()) (known.count(key) > 0 ? known_hosts : other_hosts).push_back(key);
    indices.push_back(i);
  }
  std::vector<bool> taken(rows.size(), false);
  std::vector<PeerAddress> peers;
  auto take = [&](size_t i) {
    if (taken[i] || static_cast<int>(peers.size()) >= DiscoverDeviceThread::kMaxAddresses) return;
    taken[i] = true;
    peers.push_back(rows[i]);
  };
  for (const std::vector<std::string>* hosts : {&known_hosts, &other_hosts}) {
    for (const std::string& key : *hosts) {
      const std::vector<size_t>& indices = of_host[key];
      size_t pick = indices.front();
      const auto port = known.find(key);
      for (size_t i : indices) {
        if (port != known.end() && rows[i].port == port->second) pick = i;
      }
      take(pick);
    }
  }
  for (size_t i = 0; i < rows.size(); ++i) take(i);
  if (peers.size() < rows.size()) {
    QV_LOG_W("Device discovery asks %zu of %zu peer addresses, every host first", peers.size(),
             rows.size());
  }
  return peers;
}

// Hands an address to the inner worker as a newly found peer of this account would be.
// The router stops before this thread does: the hand-off waits a bounded time for it, so a
// router closed after the connect cannot hold this thread's stop.
void HandOffPeer(const std::string& host, int port, bool is_ipv6) {
  if (GetGlobalContext() == nullptr) return;
  IssuePushSocket push(kInnerPullFronter);
  IssueDeviceInfoRequest request;
  MsgUri* uri = request.mutable_msg()->mutable_uri();
  uri->set_host(host);
  uri->set_port(port);
  uri->set_is_ipv6(is_ipv6);
  QV_LOG_I("Send IssueDeviceInfoRequest(%s:%d)", host.c_str(), port);
  push.Send(&request);
}

}  // namespace

IssueDeviceMetaReq::IssueDeviceMetaReq(const std::string& peer_host, int peer_port,
                                       bool peer_is_ipv6)
    : is_ipv6(peer_is_ipv6) {
  host = peer_host;
  port = peer_port;
  device_id = -1;
  is_encrypt = false;
}

int32_t DiscoveredDeviceType(int msg_type) {
  switch (msg_type) {
    case DT_LINUX:
      return API_DEVICE_MAC_LINUX;
    case DT_ANDROID:
      return API_DEVICE_ANDROID;
    case DT_WINDOWS:
      return API_DEVICE_WINDOWS;
    case DT_MAC:
      return API_DEVICE_MAC_LINUX;
    default:
      return API_DEVICE_IOS;
  }
}

DiscoverDeviceThread::DiscoverDeviceThread(int sync_id)
    : abort_(this),
      batch_(std::make_unique<IssueRequests<IssueDeviceMetaReq>>(&abort_)),
      sync_id_(sync_id) {
  batch_->set_timeout(kTimeoutMs);
}

DiscoverDeviceThread::~DiscoverDeviceThread() {
  Abort();
  Shutdown();
}

void DiscoverDeviceThread::TakeAnswer(const IssueDeviceMetaReq& request, const std::string& my_uuid,
                                      const std::string& my_token) {
  const MsgDevice& device = request.answer().device();
  if (device.uuid() == my_uuid) return;
  if (!IsValidUuid(device.uuid())) {
    QV_LOG_W("DeviceMetaRequest fail : %s", quorvel_strerror(ERR_INVALID_UUID));
    return;
  }
  {
    MutexAuto lock(&mutex_);
    for (const auto& listed : devices_) {
      if (listed->uuid == device.uuid() && listed->host == request.host) return;
    }
  }

  auto found = std::make_unique<DiscoveredDevice>();
  found->name = device.name();
  found->uuid = device.uuid();
  found->host = request.host;
  found->route_port = device.route_port();
  found->data_port = device.data_port();
  found->type = DiscoveredDeviceType(device.type());
  found->is_mine = request.answer().token() == my_token;
  found->is_ipv6 = request.is_ipv6;

  Selection by_uuid("%s = ?", TableDevice::COLUMN_UUID);
  by_uuid.Put(device.uuid());
  int32_t device_id =
      GetContentResolver()->sQueryInt32(TableDevice::URI, TableDevice::COLUMN_ID, -1, by_uuid);
  int perm = 0;
  found->is_shared = device_id >= 0 && GetShareSyncPerm(device_id, sync_id_, &perm) == ERR_OK &&
                     perm != TableSync::PERM_DISCONNECT;

  bool is_mine = found->is_mine;
  {
    MutexAuto lock(&mutex_);
    found->index = static_cast<int32_t>(devices_.size());
    devices_.push_back(std::move(found));
  }
  // An unencrypted answer proves nothing: any host that once asked this device can replay its
  // token. Such a device is listed but not stored as one of this account's; the inner worker's
  // encrypted exchange of device information decides that, as for any newly found peer.
  if (is_mine) HandOffPeer(request.host, request.port, request.is_ipv6);
}

int DiscoverDeviceThread::Run() {
  for (const PeerAddress& peer : RecordedPeers()) {
    batch_->IssueOneRequest(new IssueDeviceMetaReq(peer.host, peer.port, peer.is_ipv6));
  }
  const std::string my_uuid = Config::device_uuid();
  const std::string my_token = Config::token_sha1();

  while (IssueDeviceMetaReq* request = batch_->RecvNextResponsedRequest()) {
    if (request->error != ERR_OK) {
      QV_LOG_W("DeviceMetaRequest fail : %s", quorvel_strerror(request->error));
      continue;
    }
    TakeAnswer(*request, my_uuid, my_token);
  }
  batch_->UpdateDeviceInDatabase();

  MutexAuto lock(&mutex_);
  done_ = true;
  return 0;
}

void DiscoverDeviceThread::GetResult(DiscoverDeviceResult* result) {
  MutexAuto lock(&mutex_);
  result->is_done = done_;
  shown_ = std::max(shown_, devices_.size());
  for (const auto& device : devices_) {
    DeviceInfo info;
    info.device_id = device->index;
    info.device_name = device->name;
    info.device_type = device->type;
    info.is_mine = device->is_mine;
    info.is_backup = false;
    info.is_online = false;
    info.is_shared = device->is_shared;
    info.host = device->host;
    info.backup_root.clear();
    info.version = 0;
    result->devices.push_back(std::move(info));
  }
}

err_t DiscoverDeviceThread::GetDevice(int device_index, DiscoveredDevice* device) {
  MutexAuto lock(&mutex_);
  if (device_index < 0 || device_index >= static_cast<int>(devices_.size())) {
    return ERR_DEVICE_NOENT;
  }
  *device = *devices_[device_index];
  device->is_done = done_;
  device->unseen_hosts.clear();
  for (size_t i = shown_; i < devices_.size(); ++i) {
    const DiscoveredDevice& other = *devices_[i];
    if (other.uuid == device->uuid && other.host != device->host) {
      device->unseen_hosts.push_back(other.host);
    }
  }
  return ERR_OK;
}

}  // namespace qv
