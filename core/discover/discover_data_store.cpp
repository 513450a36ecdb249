/*
 * Gives the discover node its stored state: a port, a 20-byte id, the hashes to announce, the
 * peers found so far and the addresses to start from. Initialize has to run first, because it
 * connects the push socket and empties the peer table that StorePeer relies on. StorePeer records
 * a peer and, when it is new, matches its hash against the account name and the shared syncs, then
 * passes it to the inner worker through IssueDeviceInfo.
 */
#include "core/discover/discover_data_store.h"

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <zmq.h>

#include "core/discover/discover_requests.h"
#include "core/foundation/account/config.h"
#include "core/foundation/base/hex.h"
#include "core/foundation/base/log.h"
#include "core/foundation/os/ip_addresses.h"
#include "core/foundation/os/os_tcp_socket.h"
#include "core/foundation/os/sha1.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_config.h"
#include "core/store/content/table_dht_peer.h"
#include "core/store/content/table_sync.h"
#include "core/store/peers/store_device.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/selection.h"

namespace qv {
namespace {

// An inproc endpoint is only reachable inside one ZMQ context, so the receiving end must use the
// global context too.
constexpr const char* kInnerPullFronter = "inproc://inner_pull_fronter";
// A hand-off that cannot be queued within this time is dropped: the discover thread must never
// block on a stalled inner worker, or it could not see the exit broadcast.
constexpr int kHandOffTimeoutMs = 100;
// Bounds of the unused tracker exchange.
constexpr int kTrackerTimeoutSeconds = 10;
constexpr size_t kTrackerMaxAnswer = 64 * 1024;

// The live shared syncs this device announces, in query order: an offer never taken up is a
// stranger's word, neither announced nor asked about.
std::vector<std::string> QuerySharedSyncUuids() { return AnnouncedSharedSyncUuids(); }

std::string Sha1HexOf(const std::string& text) {
  std::string hex;
  Sha1Hex(text, &hex);
  return hex;
}

}  // namespace

DiscoverDataStore::DiscoverDataStore() = default;

DiscoverDataStore::~DiscoverDataStore() = default;

err_t DiscoverDataStore::Initialize() {
  if (ZmqContext* context = GetGlobalContext()) {
    auto push = std::make_unique<ZmqSocket>(context, ZMQ_PUSH, 0);
    int timeout = kHandOffTimeoutMs;
    if (push->valid()) {
      zmq_setsockopt(push->handle(), ZMQ_SNDTIMEO, &timeout, sizeof(timeout));
    }
    (void)push->Connect(kInnerPullFronter);
    push_ = std::move(push);
  }
  // Rows left from an earlier run would make StorePeer take those peers for known ones and never
  // hand them on, so the table starts empty.
  Selection every_row;
  GetContentResolver()->sDelete(TableDHTPeer::URI, every_row);
  return ERR_OK;
}

int DiscoverDataStore::GetPort() { return Config::discover_port(); }

// Returns the stored id decoded from hex, or else the SHA-1 of the device uuid. That hash is 40
// hex digits, hence 20 bytes, and the same uuid gives the same id again, so a failed insert is
// only logged.
std::string DiscoverDataStore::GetMyNodeId() {
  std::string hex;
  Selection by_name("%s = ?", TableConfig::COLUMN_NAME);
  by_name.Put(kConfigNameDhtId);
  bool stored = GetContentResolver()->sQueryString(TableConfig::URI, TableConfig::COLUMN_VALUE,
                                                   &hex, by_name);
  std::string id;
  if (stored) HexToBin(hex, &id);
  if (!stored || id.size() != 20) {
    // Also when the stored text is not an id: the node needs exactly 20 bytes.
    hex = Sha1HexOf(Config::device_uuid());
    // Only a missing row is written. A stored value of the wrong length stays as it is, and the id
    // is derived anew on each call.
    if (!stored) {
      ContentValues values;
      values.Put(TableConfig::COLUMN_NAME, kConfigNameDhtId);
      values.Put(TableConfig::COLUMN_VALUE, hex);
      if (GetContentResolver()->Insert(TableConfig::URI, values, OP_ON_CONFLICT_IGNORE) < 0) {
        QV_LOG_E("insert myid to TableConfig fialed.");
      }
    }
    HexToBin(hex, &id);
  }
  return id;
}

// Appends binary hashes, the account name first and then the shared syncs. StorePeer compares
// against the hex form of the same strings, so a new kind of hash added here needs a matching
// branch there.
err_t DiscoverDataStore::GetInfoHashes(std::vector<std::string>* list) {
  std::string hash;
  Sha1Bin(Config::account_name(), &hash);
  list->push_back(hash);
  for (const std::string& uuid : QuerySharedSyncUuids()) {
    Sha1Bin(uuid, &hash);
    list->push_back(hash);
  }
  return ERR_OK;
}

err_t DiscoverDataStore::GetShareSyncs(std::vector<std::string>* list) {
  for (std::string& uuid : QuerySharedSyncUuids()) list->push_back(std::move(uuid));
  return ERR_OK;
}

err_t DiscoverDataStore::StorePort(int port) {
  Config::set_discover_port(port);
  return ERR_OK;
}

void DiscoverDataStore::StorePeer(const std::string& info_hash_hex, const std::string& host,
                                  int port, bool is_lan, bool is_ipv6) {
  // Ports 1024 and 65535 are accepted; 1023 and 65536 are dropped before they touch the table.
  if (port < 1024 || port > 65535) {
    QV_LOG_W("Recv Invalid port(%d)", port);
    return;
  }
  auto make_values = [&]() {
    ContentValues values;
    values.Put(TableDHTPeer::COLUMN_INFO_HASH, info_hash_hex);
    values.Put(TableDHTPeer::COLUMN_PEER_HOST, host);
    values.Put(TableDHTPeer::COLUMN_PEER_PORT, static_cast<int32_t>(port));
    values.Put(TableDHTPeer::COLUMN_PEER_IS_LAN, is_lan);
    values.Put(TableDHTPeer::COLUMN_PEER_IS_IPV6, is_ipv6);
    return values;
  };

  // A peer already in the table only gets its flags; it was handed on when it was new.
  Selection same_peer("%s = ? AND %s = ? AND %s = %d", TableDHTPeer::COLUMN_INFO_HASH,
                      TableDHTPeer::COLUMN_PEER_HOST, TableDHTPeer::COLUMN_PEER_PORT, port);
  // The two Put calls fill the question marks in order, hash before host; the port is already
  // formatted into the text.
  same_peer.Put(info_hash_hex);
  same_peer.Put(host);
  if (GetContentResolver()->sUpdate(TableDHTPeer::URI, make_values(), same_peer) > 0) return;

  if (GetContentResolver()->Insert(TableDHTPeer::URI, make_values(), OP_ON_CONFLICT_IGNORE) < 0) {
    QV_LOG_E("Failed to save Peer information to database");
    return;
  }

  // The match is an exact text comparison, so info_hash_hex must use the same letter case as
  // Sha1Hex. A null uuid marks an account peer.
  if (info_hash_hex == Sha1HexOf(Config::account_name())) {
    IssueDeviceInfo(host, port, nullptr, is_ipv6);
    return;
  }
  std::vector<std::string> syncs;
  (void)GetShareSyncs(&syncs);
  // A hash cannot be turned back into a uuid, so each candidate is hashed and compared. With no
  // match the peer stays in the table but is not handed on.
  for (const std::string& uuid : syncs) {
    if (Sha1HexOf(uuid) == info_hash_hex) {
      IssueDeviceInfo(host, port, &uuid, is_ipv6);
      return;
    }
  }
}

void DiscoverDataStore::IssueDeviceInfo(const std::string& host, int port,
                                        const std::string* sync_uuid, bool is_ipv6) {
  // The socket is absent when Initialize found no global context.
  if (!push_) return;
  QV_LOG_I("Send IssueDeviceInfoRequest(%s:%d)", host.c_str(), port);
  IssueDeviceInfoRequest request;
  MsgUri* uri = request.mutable_msg()->mutable_uri();
  uri->set_host(host);
  uri->set_port(port);
  uri->set_is_ipv6(is_ipv6);
  if (sync_uuid) request.mutable_msg()->set_sync_uuid(*sync_uuid);
  (void)request.SendTo(*push_);
}

// Appends the configured nodes first, then those the tracker returns. Tracker failures still
// return ERR_OK, so the caller keeps the configured ones.
err_t DiscoverDataStore::GetSuperNodes(std::vector<std::string>* list) {
  for (const std::string& node : dht_super_nodes_) list->push_back(node);
  if (tracker_uri_.empty()) return ERR_OK;

  std::vector<in_addr> ipv4;
  if (ListIpAddresses(&ipv4, nullptr) != 0) {
    QV_LOG_W("Failed to ListIpAddress");
    ipv4.clear();
  }
  std::string json = "[";
  for (size_t i = 0; i < ipv4.size(); ++i) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = ipv4[i];
    std::string dotted;
    SockAddrToString(&sin, &dotted);
    // The longest item, with a 15-character address and a five-digit port, takes 37 characters.
    char item[96];
    snprintf(item, sizeof(item), "{\"uri\":\"udp://%s:%d\"}", dotted.c_str(),
             Config::discover_port());
    if (i > 0) json += ", ";
    json += item;
  }
  json += "]";

  std::string host;
  size_t begin = tracker_uri_.find("://");
  begin = begin == std::string::npos ? 0 : begin + 3;
  size_t end = tracker_uri_.find(':', begin);
  host = tracker_uri_.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  // Keeps the header within the 512-byte buffer below; a cut there would lose the length or the
  // blank line.
  if (host.size() > 100) host.resize(100);

  OsTcpSocket socket(tracker_uri_);
  if (socket.Connect() != 0) {
    QV_LOG_E("OsTcpSocket Connect failed: %s", tracker_uri_.c_str());
    return ERR_OK;
  }
  timeval timeout{kTrackerTimeoutSeconds, 0};
  socket.SetSockOpt(SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  socket.SetSockOpt(SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  char head[512];
  snprintf(head, sizeof(head),
           "POST /supernode HTTP/1.1\r\nHost: %s\r\nContent-Type: text/json\r\n"
           "Content-Length: %d\r\n\r\n",
           host.c_str(), static_cast<int>(json.size()));
  std::string request = std::string(head) + json;
  if (socket.Send(request, 0) != static_cast<ssize_t>(request.size())) {
    QV_LOG_E("OsTcpSocket Send failed!");
    return ERR_OK;
  }
  socket.Shutdown("w");

  std::string answer;
  char buf[4096];
  // Reads until the peer closes, an error or timeout occurs, or the cap is reached; whatever
  // arrived is parsed. The cap is tested before each read, so the answer can grow to 65535 + 4096
  // bytes.
  while (answer.size() < kTrackerMaxAnswer) {
    ssize_t n = socket.Recv(buf, sizeof(buf), 0);
    if (n <= 0) break;
    answer.append(buf, n);
  }

  size_t pos = 0;
  // Splits at the newline and leaves any carriage return in place: "a\r\nb" yields "a\r", then
  // "b", then false.
  auto next_line = [&](std::string* line) {
    if (pos >= answer.size()) return false;
    size_t nl = answer.find('\n', pos);
    *line = answer.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? answer.size() : nl + 1;
    return true;
  };
  std::string line;
  int status = 0;
  // The skipped version is not counted by sscanf, so "HTTP/1.1 200 OK" gives a result of 1 and a
  // status of 200.
  if (!next_line(&line) || sscanf(line.c_str(), "HTTP/%*s %d", &status) != 1 || status != 200) {
    QV_LOG_E("get supernode form tracker receive status not OK.");
    return ERR_OK;
  }
  // Skips the headers; a line holding just "\r" is the blank one that ends them.
  while (next_line(&line) && line != "\r" && !line.empty()) {
  }
  while (next_line(&line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only lines starting with the udp scheme are taken, so other body text is ignored.
    if (line.rfind("udp://", 0) == 0) list->push_back(line);
  }
  return ERR_OK;
}

}  // namespace qv
