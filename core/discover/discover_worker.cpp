/*
 * Finds peers for the info hashes the store lists, through the DHT and by multicast on the local
 * network, and keeps them in memory and in the peer table. Run, on the worker thread, polls the
 * UDP socket and the command, pull and exit endpoints; timers only post messages to the pull
 * endpoint, so DHT and peer state stay on that thread. Datagrams pass from HandleUdpMsg into the
 * DHT, which reports through DHTCallBack and OnDHTEvent to StoreCompactPeer. Initialize must open
 * store and sockets before the thread starts, and CleanUp must stop the thread before releasing
 * them.
 */
#include "core/discover/discover_worker.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <zmq.h>

#include <algorithm>
#include <vector>

#include "core/discover/discover_data_store.h"
#include "core/discover/discover_handlers.h"
#include "core/discover/discover_requests.h"
#include "core/foundation/account/config.h"
#include "core/foundation/base/hex.h"
#include "core/foundation/base/log.h"
#include "core/foundation/messaging/message_container.h"
#include "core/foundation/os/ip_addresses.h"
#include "core/foundation/os/os_time.h"
#include "core/foundation/os/os_udp_socket.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_poll.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/store/content/content_provider.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_dht_peer.h"
#include "core/store/sqlite/operation_list.h"
#include "core/store/sqlite/selection.h"

namespace qv {
namespace {

constexpr int kAnnounceIntervalMs = 18000;
constexpr int kBroadcastIntervalMs = 10000;
constexpr int kCheckPeerExpiredIntervalMs = 60000;
const unsigned char kVersion[4] = {'Q', 'U', 'V', 0};
// How long the interface addresses are trusted before they are read again.
constexpr int64_t kLocalAddressesSeconds = 60;

std::string Hex(const std::string& bin) {
  std::string hex;
  BinToHex('x', bin, &hex);
  return hex;
}

// The text of a compact peer entry's address; false, logged, when it cannot be formatted.
bool CompactPeerHost(const unsigned char* entry, bool ipv6, std::string* host) {
  if (!ipv6) {
    // The entry holds the address in network byte order, as sin_addr does, so the bytes are copied
    // unchanged: C0 A8 01 07 becomes 192.168.1.7.
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    memcpy(&sin.sin_addr, entry, 4);
    if (SockAddrToString(&sin, host) != 0 || host->empty()) {
      QV_LOG_E("transform ipv4 addr to str failed.");
      return false;
    }
    return true;
  }
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, entry, text, sizeof(text)) == nullptr) {
    QV_LOG_E("transform ipv6 addr to str failed.");
    return false;
  }
  host->assign(text);
  return true;
}

// The interface list: every address, and the broadcast address of every IPv4 network that has one.
DiscoverWorker::LocalAddresses ReadLocalAddresses() {
  DiscoverWorker::LocalAddresses out;
  ifaddrs* list = nullptr;
  // On failure both lists stay empty, and IsUnusablePeer then rules out no peer by them.
  if (getifaddrs(&list) != 0) return out;
  // Gives the 4 or 16 address bytes in network order, the form they have in a compact peer entry,
  // so IsUnusablePeer can compare the two directly. A missing address or another family gives an
  // empty string, which the loop passes over.
  auto raw = [](const sockaddr* sa) -> std::string {
    if (sa == nullptr) return "";
    if (sa->sa_family == AF_INET) {
      return std::string(
          reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr), 4);
    }
    if (sa->sa_family == AF_INET6) {
      return std::string(
          reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr), 16);
    }
    return "";
  };
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    std::string address = raw(i->ifa_addr);
    if (address.empty()) continue;
    out.own.push_back(address);
    // The broadcast address is computed from the netmask: without a configured one the list
    // reports the interface's own address in its place.
    if (i->ifa_addr->sa_family == AF_INET && i->ifa_netmask != nullptr) {
      uint32_t address4 = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
      uint32_t mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
      // /31 and /32 networks have no broadcast address.
      if (__builtin_popcount(~ntohl(mask)) >= 2) {
        uint32_t broadcast = address4 | ~mask;
        out.broadcast.emplace_back(reinterpret_cast<const char*>(&broadcast), 4);
      }
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

// The worker is built on the first call, and the language makes that construction happen once even
// when threads race for it.
IDiscoverWorker* IDiscoverWorker::GetInstance() {
  static DiscoverWorker worker;
  return &worker;
}

// With a null store, Initialize makes one that the worker owns; a store passed in stays the
// caller's and must outlive the worker. The clock and the interface reader are held as members, so
// expiry and address checks go through them and not straight to the system.
DiscoverWorker::DiscoverWorker(IDiscoverDataStore* store)
    : discover_timer_(kAnnounceIntervalMs, this),
      broadcast_timer_(kBroadcastIntervalMs, &broadcast_handle_),
      check_peer_expired_timer_(kCheckPeerExpiredIntervalMs, &check_peer_expired_handle_),
      store_(store),
      now_s_(OsTimeInS),
      read_local_addresses_(ReadLocalAddresses) {
  cmd_handlers_[MC_SET_DISCOVER_PORT_REQUEST] = std::make_unique<SetDiscoverPortHandler>();
  cmd_handlers_[MC_DISCOVER_PEER_ERASE_REQUEST] = std::make_unique<DiscoverPeerEraseHandler>();
  pull_handlers_[MC_DHT_ANNOUNCE_REQUEST] = std::make_unique<DHTAnnounceHandler>();
  pull_handlers_[MC_BROADCAST_REQUEST] = std::make_unique<DHTBroadcastHandler>();
  pull_handlers_[MC_CHECK_PEER_EXPIRED_REQUEST] = std::make_unique<CheckPeerExpiredHandler>();
  pull_handlers_[MC_DISCOVER_SET_BACKGROUND_REQUEST] = std::make_unique<SetBackgroundHandler>();
  pull_handlers_[MC_DISCOVER_SET_FOREGROUND_REQUEST] = std::make_unique<SetForegroundHandler>();
  // The containers in Run look handlers up through these plain pointers, while cmd_handlers_ and
  // pull_handlers_ keep the ownership; an entry must not be removed there while Run is active.
  for (auto& [code, handler] : cmd_handlers_) cmd_map_[code] = handler.get();
  for (auto& [code, handler] : pull_handlers_) pull_map_[code] = handler.get();
}

DiscoverWorker::~DiscoverWorker() {
  if (thread_ || udp_socket_ || cmd_socket_ || owned_store_) (void)CleanUp();
}

// Sends a request to the worker's own pull endpoint, so that the work is done on the worker thread
// whichever thread calls. Each call makes its own PUSH socket, because a ZeroMQ socket must not be
// used from several threads at once. Without a global context the request is dropped silently, and
// a null format leaves a failed send unlogged.
void DiscoverWorker::Post(Message* request, const char* send_fail_format) {
  ZmqContext* context = GetGlobalContext();
  if (context == nullptr) return;
  ZmqSocket push(context, ZMQ_PUSH, 0);
  if (err_t rc = push.Connect(pull_uri); rc != ERR_OK) {
    QV_LOG_E("Connet to discover port fail: %s", quorvel_strerror(rc));
    return;
  }
  err_t rc = request->SendTo(push);
  if (rc != ERR_OK && send_fail_format != nullptr) {
    RawLog(LOG_ERROR, __FILE__, __LINE__, send_fail_format, quorvel_strerror(rc));
  }
}

void DiscoverWorker::OnTimer() {
  DhtAnnounceRequest request;
  Post(&request, "Send DHTAnnouncetRequest fail : %s");
}

void DiscoverWorker::BroadcastTimerHandle::OnTimer() {
  BroadcastRequest request;
  Post(&request, "Send DHTBroadcastRequsetfail : %s");
}

void DiscoverWorker::CheckPeerExpiredOnTimer::OnTimer() {
  CheckPeerExpiredRequest request;
  Post(&request, nullptr);
}

// Binds a UDP socket to the port on every interface and joins the multicast group. It returns null
// on failure and sets *rc on every path, with ERR_ADDRINUSE kept apart from other socket errors so
// that a caller can tell a taken port. name_address only chooses the log text.
std::unique_ptr<OsUdpSocket> DiscoverWorker::OpenUdpSocket(int port, bool name_address, err_t* rc) {
  char address[32];
  snprintf(address, sizeof(address), "udp://*:%d", port);
  auto socket = std::make_unique<OsUdpSocket>(address);
  int bound = socket->Bind();
  if (bound == EADDRINUSE) {
    QV_LOG_E("port(%d) has been used", port);
    *rc = ERR_ADDRINUSE;
    return nullptr;
  }
  if (bound != 0) {
    if (name_address) {
      QV_LOG_E("udp_socket_.Bind(%s) fail", address);
    } else {
      QV_LOG_E("udp_socket_.Bind() fail");
    }
    *rc = ERR_OS_SOCKET;
    return nullptr;
  }
  if (socket->EnableMulticast(kGroup) != 0) {
    QV_LOG_E("Enable udp broadcast fail");
    *rc = ERR_OS_SOCKET;
    return nullptr;
  }
  *rc = ERR_OK;
  return socket;
}

// Posts one announce and one broadcast at once, since the timers would otherwise bring the first
// only after 18 and 10 seconds. A timer that fails to start is logged, as a warning or an error
// depending on warn, and the others are still started. The pull endpoint must be bound before this
// runs.
void DiscoverWorker::StartTimers(bool warn) {
  auto start = [warn](OsTimer* timer, const char* text) {
    if (timer->Initialize() != 0) {
      if (warn) {
        QV_LOG_W("%s", text);
      } else {
        QV_LOG_E("%s", text);
      }
    }
  };
  OnTimer();
  start(&discover_timer_, "discover_timer_ Initialize failed.");
  broadcast_handle_.OnTimer();
  start(&broadcast_timer_, "broadcast_timer_ Initialize failed.");
  start(&check_peer_expired_timer_, "check_peer_expired_timer_ Initialize failed.");
}

// CleanUp calls this twice, and also when the timers may never have started, so stopping an idle
// timer has to be harmless.
void DiscoverWorker::StopTimers() {
  broadcast_timer_.CleanUp();
  discover_timer_.CleanUp();
  check_peer_expired_timer_.CleanUp();
}

// The store comes first because it supplies the UDP port, and the timers last because their
// requests need the bound pull endpoint. A failure returns at once and leaves what was opened so
// far in place; CleanUp, also called by the destructor, releases it.
err_t DiscoverWorker::Initialize(int route_port) {
  if (store_ == nullptr) {
    owned_store_ = std::make_unique<DiscoverDataStore>();
    store_ = owned_store_.get();
  }
  if (err_t rc = store_->Initialize(); rc != ERR_OK) {
    QV_LOG_E("DiscoverDataStore Initialize fail");
    return rc;
  }
  route_port_ = route_port;

  // A socket left open by an earlier call is kept, as binding the same port a second time could
  // fail.
  if (!udp_socket_) {
    err_t rc;
    udp_socket_ = OpenUdpSocket(store_->GetPort(), false, &rc);
    if (!udp_socket_) return rc;
  }

  ZmqContext* context = GetGlobalContext();
  cmd_socket_ = std::make_unique<ZmqSocket>(context, ZMQ_ROUTER, 0);
  exit_socket_ = std::make_unique<ZmqSocket>(context, ZMQ_SUB, 0);
  pull_socket_ = std::make_unique<ZmqSocket>(context, ZMQ_PULL, 0);
  if (err_t rc = cmd_socket_->Bind(cmd_uri); rc != ERR_OK) {
    QV_LOG_E("DisoverWorker bind cmd(%s) fail : %s", cmd_uri, quorvel_strerror(rc));
    return rc;
  }
  if (err_t rc = exit_socket_->Connect(exit_uri); rc != ERR_OK) {
    QV_LOG_E("DisoverWorker connect exit_backend_uri(%s) fail : %s", exit_uri,
             quorvel_strerror(rc));
    return rc;
  }
  if (err_t rc = pull_socket_->Bind(pull_uri); rc != ERR_OK) {
    QV_LOG_E("DisoverWorker bind pull(%s) fail : %s", pull_uri, quorvel_strerror(rc));
    return rc;
  }

  // From here on the sockets belong to the worker thread: Run polls and reads them, so they must
  // all be bound or connected by now, and no other thread may touch them until CleanUp has stopped
  // it.
  thread_ = std::make_unique<OsWorkerThread>(this, false);
  if (thread_->Startup() != 0) {
    QV_LOG_E("start thread fail");
    // Cleared so that CleanUp does not try to shut down a thread that never ran.
    thread_.reset();
    return ERR_OS_THREAD;
  }

  StartTimers(false);
  return ERR_OK;
}

// Timers stop first so that they post nothing more, then the thread is shut down, and only then
// are the sockets it polls destroyed. A store the worker made is dropped and store_ set to null,
// so that a later Initialize makes a new one; a store passed in is kept.
err_t DiscoverWorker::CleanUp() {
  StopTimers();
  if (thread_) {
    if (thread_->Shutdown() != 0) QV_LOG_E("shutdown discover worker failed");
    thread_.reset();
    // A set-foreground request served before the thread saw the exit broadcast started the
    // timers again.
    StopTimers();
  }
  if (udp_socket_) {
    udp_socket_->Shutdown("rw");
    udp_socket_.reset();
  }
  cmd_socket_.reset();
  exit_socket_.reset();
  pull_socket_.reset();
  if (owned_store_) {
    owned_store_.reset();
    store_ = nullptr;
  }
  return ERR_OK;
}

// The DHT takes a plain function pointer, so the worker travels as closure: each call that passes
// this function must pass this along with it.
void DiscoverWorker::DHTCallBack(void* closure, int event, const unsigned char* info_hash,
                                 const void* data, size_t data_len) {
  static_cast<DiscoverWorker*>(closure)->OnDHTEvent(event, info_hash, data, data_len);
}

// Starts the DHT on the current UDP socket, or with descriptor -1 when there is none. The node id
// must be exactly 20 bytes; with another length, or when dht_init fails, nothing is announced and
// Run keeps serving its endpoints. SetDiscoverPort calls this again after replacing the socket.
void DiscoverWorker::ThreadInitialize() {
  std::string id = store_->GetMyNodeId();
  int fd = udp_socket_ ? udp_socket_->fd() : -1;
  if (id.size() != 20 ||
      dht_.dht_init(fd, -1, reinterpret_cast<const unsigned char*>(id.data()), kVersion) < 0) {
    QV_LOG_E("dht_init() fail.");
    return;
  }
  DHTBroadcast();
  DHTAnnounce();
}

// Gives the DHT a turn without a datagram, for work that depends on time alone, and keeps the
// number of seconds it may wait until the next one.
void DiscoverWorker::Periodic() {
  long tosleep = 0;
  dht_.dht_periodic(nullptr, 0, nullptr, 0, &tosleep, DHTCallBack, this);
  tosleep_ = tosleep;
}

int DiscoverWorker::Run() {
  ThreadInitialize();
  // tosleep_ counts seconds and deadline_ milliseconds: a wait of 3 puts the deadline 3000 ms
  // ahead.
  deadline_ = OsTimeInMs() + tosleep_ * 1000;

  MessageContainer commands(&cmd_map_, true);
  MessageContainer pulls(&pull_map_, false);
  PollBackoff backoff;
  for (;;) {
    zmq_pollitem_t items[4] = {};
    items[0].socket = nullptr;
    items[0].fd = udp_socket_ ? udp_socket_->fd() : -1;
    items[0].events = udp_socket_ ? ZMQ_POLLIN : 0;
    items[1].socket = cmd_socket_->handle();
    items[1].events = ZMQ_POLLIN;
    items[2].socket = pull_socket_->handle();
    items[2].events = ZMQ_POLLIN;
    items[3].socket = exit_socket_->handle();
    items[3].events = ZMQ_POLLIN;
    // A deadline already passed must give 0, since a negative timeout makes zmq_poll wait without
    // end.
    int timeout = static_cast<int>(std::max<int64_t>(0, deadline_ - OsTimeInMs()));
    // Without a socket the first item is left out rather than polled as an invalid descriptor.
    zmq_pollitem_t* first = udp_socket_ ? &items[0] : &items[1];
    int count = udp_socket_ ? 4 : 3;
    PollOutcome outcome = poll_(first, count, timeout, false, /*log_failure=*/false);
    if (outcome == POLL_TERMINATED) break;
    if (outcome == POLL_FAILED) {
      if (backoff.ShouldLog()) {
        QV_LOG_E("zmq_poll failed for discover worker: %s", zmq_strerror(zmq_errno()));
      }
      // The wait also watches the exit socket, so repeated poll failures cannot keep the thread
      // from stopping.
      if (backoff.Wait(exit_socket_->handle())) break;
      continue;
    }
    backoff.Reset();
    if (outcome == POLL_READY) {
      if (udp_socket_ && (items[0].revents & ZMQ_POLLIN)) HandleUdpMsg();
      if (items[1].revents & ZMQ_POLLIN) {
        (void)commands.RecvAndHandleSingleMessage(*cmd_socket_, this);
        // The DHT gets its turn right after a message instead of at the deadline. This renews
        // tosleep_ but leaves deadline_ as it was.
        Periodic();
      }
      if (items[2].revents & ZMQ_POLLIN) {
        (void)pulls.RecvAndHandleSingleMessage(*pull_socket_, this);
        Periodic();
      }
      // Checked last, so a datagram, command or pull message that became ready in the same round
      // is still served before the thread ends.
      if (items[3].revents & ZMQ_POLLIN) break;
    }
    if (OsTimeInMs() >= deadline_) {
      Periodic();
      deadline_ = OsTimeInMs() + tosleep_ * 1000;
    }
  }

  // Done here because DHT and peer state belong to this thread; the DHT may not be running if
  // ThreadInitialize failed.
  if (dht_.running()) (void)dht_.dht_uninit();
  peers_.clear();
  peer_count_ = 0;
  return 0;
}

// Reads one datagram and hands it with its sender to the DHT, whose findings arrive through
// OnDHTEvent during that call. The deadline is then set anew from tosleep_, even when the datagram
// was empty or its sender address too short and it was passed over.
void DiscoverWorker::HandleUdpMsg() {
  std::string data;
  std::string from;
  // Readable by poll yet empty by the time of the read (a datagram dropped on its checksum): a
  // blocking read would hold the thread, and a stop with it.
  if (udp_socket_->RecvFrom(&data, MSG_DONTWAIT, &from) < 0) {
    QV_LOG_E("udp_socket_ receive message failed.");
    return;
  }
  if (from.size() >= sizeof(sockaddr_in) && !data.empty()) {
    // Copied out because the bytes of a std::string need not be aligned for a sockaddr_in.
    sockaddr_in sin;
    memcpy(&sin, from.data(), sizeof(sin));
    // A std::string keeps a zero byte after its last byte: the terminator the DHT requires.
    long tosleep = static_cast<long>(tosleep_);
    dht_.dht_periodic(data.c_str(), data.size(), reinterpret_cast<const sockaddr*>(&sin),
                      sizeof(sin), &tosleep, DHTCallBack, this);
    tosleep_ = tosleep;
  }
  deadline_ = OsTimeInMs() + tosleep_ * 1000;
}

// Starts a search for each of the store's hashes that also announces this device's route port. The
// local IPv4 addresses go along packed at 4 bytes each, so two addresses make 8 bytes.
void DiscoverWorker::DHTAnnounce() {
  std::vector<in_addr> ipv4;
  ListIpAddresses(&ipv4, nullptr);
  std::string addresses;
  for (const in_addr& a : ipv4) addresses.append(reinterpret_cast<const char*>(&a), 4);

  std::vector<std::string> hashes;
  (void)store_->GetInfoHashes(&hashes);
  for (const std::string& hash : hashes) {
    // A flag of 1 means a search for this hash is under way. The announce timer fires every 18
    // seconds, and without the flag it would start a second search beside one still running.
    // OnDHTEvent resets it when the search is done.
    int& flag = announcing_[hash];
    if (flag != 0) continue;
    // Set before the search starts: set afterwards, it would overwrite a reset made from within
    // dht_search.
    flag = 1;
    int rc =
        dht_.dht_search(reinterpret_cast<const unsigned char*>(hash.data()), Config::route_port(),
                        AF_INET, reinterpret_cast<const unsigned char*>(addresses.data()),
                        static_cast<int>(addresses.size()), DHTCallBack, this);
    if (rc == 1) {
      QV_LOG_I("DHT Announce %s", Hex(hash).c_str());
    } else {
      QV_LOG_E("dht_search failed.");
      // No search runs for the hash, so nothing would ever clear the flag again.
      announcing_[hash] = 0;
    }
  }
}

// Asks the local network for peers of each hash by sending to the multicast group. The destination
// is this device's own discover port, so it reaches devices that listen on the same port; the
// route port is sent along as the one to connect to.
void DiscoverWorker::DHTBroadcast() {
  sockaddr_in group{};
  group.sin_family = AF_INET;
  inet_pton(AF_INET, kGroup, &group.sin_addr);
  group.sin_port = htons(static_cast<uint16_t>(Config::discover_port()));
  std::vector<std::string> hashes;
  (void)store_->GetInfoHashes(&hashes);
  for (const std::string& hash : hashes) {
    dht_.broadcast(reinterpret_cast<const unsigned char*>(hash.data()),
                   static_cast<unsigned short>(Config::route_port()),
                   reinterpret_cast<const sockaddr*>(&group), sizeof(group));
  }
}

// Returns the result for a key and creates it on first use, so the pointer is never null. The
// object sits behind a unique_ptr and does not move when peers_ grows; the pointer is valid until
// peers_ is cleared.
SearchResult* DiscoverWorker::FindSerachResult(const std::string& key) {
  std::unique_ptr<SearchResult>& slot = peers_[key];
  if (!slot) {
    slot = std::make_unique<SearchResult>();
    slot->hex = Hex(key);
  }
  return slot.get();
}

// True when the hash is one of those the store lists for this device. The store is asked on each
// call, so a list that changes while the worker runs is followed.
bool DiscoverWorker::ShouldStoreInfohash(const std::string& info_hash) {
  std::vector<std::string> hashes;
  (void)store_->GetInfoHashes(&hashes);
  return std::find(hashes.begin(), hashes.end(), info_hash) != hashes.end();
}

// Checks three limits for a peer not yet held: the total over all hashes, the total under
// kStranger with IPv4 and IPv6 together, and the number of ports of one host within this result.
// The last keeps one host that announces many ports from filling the table.
bool DiscoverWorker::HasRoom(const std::string& key, const SearchResult& result,
                             const std::string& host) const {
  if (peer_count_ >= kMaxPeers) return false;
  if (key == kStranger && result.ipv4.size() + result.ipv6.size() >= kMaxStrangers) return false;
  auto held = result.per_host.find(host);
  return held == result.per_host.end() || held->second < kMaxPeersPerHost;
}

// Removes one peer and keeps both counters in step: the host's count, whose entry goes when it
// reaches 0, and peer_count_. The host is read before the erase destroys its node. It returns the
// next iterator, so a caller can go on walking the map.
std::unordered_map<std::string, std::unique_ptr<SearchNode>>::iterator DiscoverWorker::DropPeer(
    SearchResult* result, std::unordered_map<std::string, std::unique_ptr<SearchNode>>* map,
    std::unordered_map<std::string, std::unique_ptr<SearchNode>>::iterator it) {
  auto held = result->per_host.find(it->second->host);
  if (held != result->per_host.end() && --held->second == 0) result->per_host.erase(held);
  peer_count_--;
  return map->erase(it);
}

void DiscoverWorker::StorePeer(const unsigned char* entry, const std::string& key,
                               SearchResult* result, bool is_lan) {
  StoreCompactPeer(entry, /*ipv6=*/false, key, result, is_lan);
}

void DiscoverWorker::StorePeer6(const unsigned char* entry, const std::string& key,
                                SearchResult* result, bool is_lan) {
  StoreCompactPeer(entry, /*ipv6=*/true, key, result, is_lan);
}

// True for a peer not worth storing: an address the DHT calls martian, a broadcast address of a
// local network, or this device itself.
bool DiscoverWorker::IsUnusablePeer(const unsigned char* entry, bool ipv6) {
  const size_t address_len = ipv6 ? 16 : 4;
  if (Dht::IsMartianPeer(entry, address_len + 2)) return true;
  int64_t now = now_s_();
  // Reads the interfaces at the first call, again once the list is 60 seconds old, and also when
  // the clock has gone back, since the age would otherwise be negative and the old list might stay
  // in use for long.
  if (local_addresses_time_ < 0 || now - local_addresses_time_ >= kLocalAddressesSeconds ||
      now < local_addresses_time_) {
    local_addresses_ = read_local_addresses_();
    local_addresses_time_ = now;
  }
  std::string address(reinterpret_cast<const char*>(entry), address_len);
  auto listed = [&address](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), address) != list.end();
  };
  if (listed(local_addresses_.broadcast)) return true;
  // The port follows the address with its high byte first: 1A E1 is 26 * 256 + 225 = 6881. An own
  // address counts as this device only together with its own route port, so another program on the
  // same host is still accepted.
  int port = (entry[address_len] << 8) | entry[address_len + 1];
  return port == Config::route_port() && listed(local_addresses_.own);
}

// Adds a peer, or refreshes it if its address and port are already held. The usability check comes
// before the lookup, so a held peer that has become unusable is no longer refreshed and expires in
// time.
void DiscoverWorker::StoreCompactPeer(const unsigned char* entry, bool ipv6, const std::string& key,
                                      SearchResult* result, bool is_lan) {
  const size_t address_len = ipv6 ? 16 : 4;
  if (IsUnusablePeer(entry, ipv6)) return;
  std::string compact(reinterpret_cast<const char*>(entry), address_len + 2);
  auto& peers = ipv6 ? result->ipv6 : result->ipv4;
  auto it = peers.find(compact);
  // Looked up before HasRoom, so that peers already held stay fresh when the limits are reached.
  // The database is written only when a peer is first seen on the local network; is_lan is never
  // set back to false here.
  if (it != peers.end()) {
    SearchNode* node = it->second.get();
    node->last_seen = now_s_();
    if (is_lan && !node->is_lan) {
      node->is_lan = true;
      store_->StorePeer(result->hex, node->host, node->port, true, ipv6);
    }
    return;
  }
  std::string host;
  if (!CompactPeerHost(entry, ipv6, &host)) return;
  if (!HasRoom(key, *result, host)) return;
  QV_LOG_I("Found DHTPeer %s", host.c_str());
  auto node = std::make_unique<SearchNode>();
  node->host = host;
  node->port = (entry[address_len] << 8) | entry[address_len + 1];
  node->last_seen = now_s_();
  node->is_lan = is_lan;
  // Read now, because the next line moves node away.
  int port = node->port;
  peers[compact] = std::move(node);
  result->per_host[host]++;
  peer_count_++;
  store_->StorePeer(result->hex, host, port, is_lan, ipv6);
}

// Sorts what the DHT reports, on the worker thread and from within a DHT call. Search results may
// carry many peers, a local network event carries one, and the info hash is 20 bytes in each case.
void DiscoverWorker::OnDHTEvent(int event, const unsigned char* info_hash, const void* data,
                                size_t data_len) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  std::string hash(reinterpret_cast<const char*>(info_hash), 20);
  switch (event) {
    case DHT_EVENT_VALUES: {
      SearchResult* result = FindSerachResult(hash);
      // An entry is 4 address bytes and 2 port bytes. The bound passes over an incomplete tail:
      // with 14 bytes, entries at 0 and 6 are stored and the last 2 bytes ignored.
      for (size_t i = 0; i + 6 <= data_len; i += 6) StorePeer(bytes + i, hash, result, false);
      break;
    }
    case DHT_EVENT_VALUES6: {
      SearchResult* result = FindSerachResult(hash);
      // The same with 16 address bytes and 2 port bytes, so 40 bytes give entries at 0 and 18.
      for (size_t i = 0; i + 18 <= data_len; i += 18) StorePeer6(bytes + i, hash, result, false);
      break;
    }
    case DHT_EVENT_SEARCH_DONE:
    case DHT_EVENT_SEARCH_DONE6: {
      auto it = announcing_.find(hash);
      if (it != announcing_.end()) it->second = 0;
      break;
    }
    case DHT_EVENT_LAN_VALUES:
    case DHT_EVENT_LAN_VALUES6: {
      size_t size = event == DHT_EVENT_LAN_VALUES ? 6 : 18;
      if (data_len < size) break;
      // Peers heard locally for a hash that is not this device's share the one key kStranger, so
      // foreign hashes cannot add keys to peers_ without end and HasRoom can limit them as a
      // group.
      std::string key = ShouldStoreInfohash(hash) ? hash : std::string(kStranger);
      SearchResult* result = FindSerachResult(key);
      if (event == DHT_EVENT_LAN_VALUES) {
        StorePeer(bytes, key, result, true);
      } else {
        StorePeer6(bytes, key, result, true);
      }
      break;
    }
    case DHT_EVENT_BROADCAST:
      // data holds the address of the one who asked. Only questions about this device's own hashes
      // are answered, with the route port.
      if (ShouldStoreInfohash(hash) && data_len > 0) {
        dht_.broadcast_reply(info_hash, static_cast<unsigned short>(Config::route_port()),
                             static_cast<const sockaddr*>(data), static_cast<int>(data_len));
      }
      break;
    default:
      break;
  }
}

// Drops the peers not heard within kPeerExpireSeconds from memory and gathers the matching row
// deletions into one batch, applied after the walk. A SearchResult left without peers stays in
// peers_ for later use.
void DiscoverWorker::CheckPeerExpired() {
  int64_t oldest = now_s_() - kPeerExpireSeconds;
  OperationList batch;
  auto expire = [&](SearchResult* result,
                    std::unordered_map<std::string, std::unique_ptr<SearchNode>>* map,
                    bool is_ipv6) {
    for (auto it = map->begin(); it != map->end();) {
      SearchNode* node = it->second.get();
      // A peer last heard exactly kPeerExpireSeconds ago is still kept.
      if (node->last_seen >= oldest) {
        ++it;
        continue;
      }
      QV_LOG_I("Node(%s) has expired", node->host.c_str());
      // The deletion is built before DropPeer, which destroys the node that host and port are read
      // from.
      DeleteOperation* del =
          batch.NewDelete(TableDHTPeer::URI, "%s = ? AND %s = ? AND %s = %d AND %s = %d",
                          TableDHTPeer::COLUMN_INFO_HASH, TableDHTPeer::COLUMN_PEER_HOST,
                          TableDHTPeer::COLUMN_PEER_PORT, node->port,
                          TableDHTPeer::COLUMN_PEER_IS_IPV6, is_ipv6 ? 1 : 0);
      del->GetSelection()->Put(result->hex);
      del->GetSelection()->Put(node->host);
      it = DropPeer(result, map, it);
    }
  };
  for (auto& [key, result] : peers_) {
    expire(result.get(), &result->ipv4, false);
    expire(result.get(), &result->ipv6, true);
  }
  GetContentResolver()->ApplyBatch(ContentProvider::AUTHORITY, batch);
}

// Forgets either every peer of one hash or just the listed ones. The request names the hash in
// hex, the form in the table, while peers_ is keyed by its binary form, so it is converted for the
// lookup.
void DiscoverWorker::PeerErase(const MsgDiscoverPeerEraseRequest& request) {
  std::string key;
  HexToBin(request.info_hash_hex(), &key);
  auto found = peers_.find(key);
  if (found == peers_.end()) return;
  SearchResult* result = found->second.get();

  if (request.erase_all()) {
    // The maps are cleared whole and not through DropPeer, so peer_count_ and per_host have to be
    // corrected here, the count before the sizes are lost.
    peer_count_ -= result->ipv4.size() + result->ipv6.size();
    result->ipv4.clear();
    result->ipv6.clear();
    result->per_host.clear();
    Selection by_hash("%s = ?", TableDHTPeer::COLUMN_INFO_HASH);
    by_hash.Put(request.info_hash_hex());
    GetContentResolver()->sDelete(TableDHTPeer::URI, by_hash);
    return;
  }

  OperationList batch;
  for (const MsgUri& uri : request.peers()) {
    DeleteOperation* del = batch.NewDelete(
        TableDHTPeer::URI, "%s = ? AND %s = ? AND %s = %d", TableDHTPeer::COLUMN_INFO_HASH,
        TableDHTPeer::COLUMN_PEER_HOST, TableDHTPeer::COLUMN_PEER_PORT, uri.port());
    del->GetSelection()->Put(request.info_hash_hex());
    del->GetSelection()->Put(uri.host());
    auto* map = uri.is_ipv6() ? &result->ipv6 : &result->ipv4;
    // The map is keyed by the compact bytes and the request gives the host as text, so the nodes
    // are searched one by one. The walk must end after DropPeer, which leaves it invalid.
    for (auto it = map->begin(); it != map->end(); ++it) {
      if (it->second->host == uri.host() && it->second->port == uri.port()) {
        (void)DropPeer(result, map, it);
        break;
      }
    }
  }
  GetContentResolver()->ApplyBatch(ContentProvider::AUTHORITY, batch);
}

// Opens the new socket first, so that when the port is taken or fails the old socket, the DHT and
// the peers go on unchanged. The DHT is stopped before the old socket is replaced, because it
// works on that descriptor, and then started again on the new one with no peers in memory.
err_t DiscoverWorker::SetDiscoverPort(int port) {
  err_t rc;
  std::unique_ptr<OsUdpSocket> socket = OpenUdpSocket(port, true, &rc);
  if (!socket) return rc;
  if (dht_.running() && dht_.dht_uninit() < 0) QV_LOG_E("dht_uninit failed.");
  udp_socket_ = std::move(socket);
  peers_.clear();
  peer_count_ = 0;
  ThreadInitialize();
  return ERR_OK;
}

// Stops the timers and closes the UDP socket, but keeps the DHT and the peers in memory. The DHT
// must let go of the descriptor before it is closed, as the system may give the same number to
// another file. A null udp_socket_ then tells Run to poll only its three endpoints.
err_t DiscoverWorker::SetBackground() {
  StopTimers();
  if (udp_socket_) {
    dht_.dht_reset_socket(-1, -1);
    udp_socket_->Shutdown("rw");
    udp_socket_.reset();
  }
  return ERR_OK;
}

// Reopens the UDP socket if SetBackground closed it, hands it to the running DHT and starts the
// timers. The socket becomes udp_socket_ only once the DHT has accepted it; on failure udp_socket_
// stays null and the timers stay stopped, so a later call can try again.
err_t DiscoverWorker::SetForeground() {
  if (!udp_socket_) {
    err_t rc;
    std::unique_ptr<OsUdpSocket> socket = OpenUdpSocket(store_->GetPort(), false, &rc);
    if (!socket) return rc;
    if (dht_.dht_reset_socket(socket->fd(), -1) != 0) {
      QV_LOG_E("dht_reset_socket fail");
      return ERR_OS_SOCKET;
    }
    udp_socket_ = std::move(socket);
  }
  StartTimers(true);
  return ERR_OK;
}

}  // namespace qv
