// The one thread that runs discovery: it owns the discovery UDP socket (joined to the multicast
// group 224.0.0.88), runs the DHT node on it, multicasts `broadcast` for each of this device's
// info hashes every 10 seconds, announces them in the DHT every 18 seconds, answers other
// devices' broadcasts for hashes it holds, keeps the peers it learns in memory, forgets those
// silent for 360 seconds, and hands every newly seen peer to the peer store.
#ifndef QV_CORE_DISCOVER_DISCOVER_WORKER_H_
#define QV_CORE_DISCOVER_DISCOVER_WORKER_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/discover/dht/dht.h"
#include "core/foundation/base/errors.h"
#include "core/foundation/messaging/message_handler.h"
#include "core/foundation/os/os_thread.h"
#include "core/foundation/os/os_timer.h"
#include "core/foundation/zmq/zmq_poll.h"
#include "kernel.pb.h"

namespace qv {

class IDiscoverDataStore;
class Message;
class OsUdpSocket;
class OsWorkerThread;
class ZmqSocket;

class IDiscoverWorker {
 public:
  static constexpr const char* cmd_uri = "inproc://discover_cmd";
  static constexpr const char* pull_uri = "inproc://discover_pull";

  virtual ~IDiscoverWorker() = default;
  // Called once by start-up with the route port, after the discovery port was validated.
  [[nodiscard]] virtual err_t Initialize(int route_port) = 0;
  // Called by shutdown after the exit broadcast. Returns 0.
  [[nodiscard]] virtual err_t CleanUp() = 0;
  // Called only on the worker thread, by the port-change command.
  [[nodiscard]] virtual err_t SetDiscoverPort(int port) = 0;

  // The process-wide worker.
  static IDiscoverWorker* GetInstance();
};

// One peer learned for one key.
struct SearchNode {
  std::string host;  // address text
  int port;
  int64_t last_seen;  // seconds
  bool is_lan;        // ever seen through the local-network query
};

// The peers learned for one key (an info hash, or "STRANGER").
struct SearchResult {
  std::string hex;
  std::unordered_map<std::string, std::unique_ptr<SearchNode>> ipv4;  // by 6-byte compact peer
  std::unordered_map<std::string, std::unique_ptr<SearchNode>> ipv6;  // by 18-byte compact peer
  std::unordered_map<std::string, size_t> per_host;  // how many of the peers each address holds
};

// Thread contract: Initialize and CleanUp run on a kernel thread, before the worker thread starts
// and after it has ended. The worker thread alone touches the DHT, the loop's sockets, the peers
// in memory, the announcing flags and the store's peer writes. The timer thread only opens its
// own PUSH sockets to post requests. No lock is taken.
class DiscoverWorker : public IRunnable, public IDiscoverWorker, public IOnTimer {
 public:
  // Multicast group of the local-network query.
  static constexpr const char* kGroup = "224.0.0.88";
  // Key of the peers whose hash is none of this device's.
  static constexpr const char* kStranger = "STRANGER";
  static constexpr int64_t kPeerExpireSeconds = 360;
  // Peers kept in memory: in all, and of the strangers (anyone on the network can make those).
  static constexpr size_t kMaxPeers = 65536;
  static constexpr size_t kMaxStrangers = 1024;
  // Peers kept under one key from one address: however many ports it announces, an address is
  // one host, and each new peer costs a device-information question.
  static constexpr size_t kMaxPeersPerHost = 8;

  // Without a store, Initialize makes a DiscoverDataStore and deletes it in CleanUp. A given
  // store is borrowed and must outlive the worker's use of it.
  explicit DiscoverWorker(IDiscoverDataStore* store = nullptr);
  ~DiscoverWorker() override;
  DiscoverWorker(const DiscoverWorker&) = delete;
  DiscoverWorker& operator=(const DiscoverWorker&) = delete;

  int Run() override;
  [[nodiscard]] err_t Initialize(int route_port) override;
  [[nodiscard]] err_t CleanUp() override;
  [[nodiscard]] err_t SetDiscoverPort(int port) override;
  // The announce timer: posts a DhtAnnounceRequest.
  void OnTimer() override;

  // The work of the requests, on the worker thread.
  void DHTAnnounce();
  void DHTBroadcast();
  void CheckPeerExpired();
  void PeerErase(const MsgDiscoverPeerEraseRequest& request);
  [[nodiscard]] err_t SetBackground();
  [[nodiscard]] err_t SetForeground();
  void OnDHTEvent(int event, const unsigned char* info_hash, const void* data, size_t data_len);

  // The clock of last_seen and expiry, in seconds. Set before Initialize (tests).
  void set_clock(std::function<int64_t()> now_s) { now_s_ = std::move(now_s); }

  // The poll of the loop (PollItems by default). Set before Initialize (tests).
  void set_poll_function(PollFunction poll) { poll_ = std::move(poll); }

  // This host's interface addresses and the broadcast addresses of its networks, as raw 4- or
  // 16-byte addresses.
  struct LocalAddresses {
    std::vector<std::string> own;
    std::vector<std::string> broadcast;
  };
  // Where they are read from (the interface list by default). Set before Initialize (tests).
  void set_local_addresses(std::function<LocalAddresses()> read) {
    read_local_addresses_ = std::move(read);
    local_addresses_time_ = -1;
  }

 private:
  // The other two timers' targets: each posts its request to the worker's pull endpoint.
  class BroadcastTimerHandle : public IOnTimer {
   public:
    void OnTimer() override;
  };
  class CheckPeerExpiredOnTimer : public IOnTimer {
   public:
    void OnTimer() override;
  };

  static void DHTCallBack(void* closure, int event, const unsigned char* info_hash,
                          const void* data, size_t data_len);
  // Opens a PUSH socket to pull_uri, sends the request and closes the socket.
  static void Post(Message* request, const char* send_fail_format);

  void ThreadInitialize();
  void Periodic();
  void HandleUdpMsg();
  // A bound discovery socket joined to the group, or null after logging why (*rc).
  std::unique_ptr<OsUdpSocket> OpenUdpSocket(int port, bool name_address, err_t* rc);
  void StartTimers(bool warn);
  void StopTimers();
  SearchResult* FindSerachResult(const std::string& key);
  bool ShouldStoreInfohash(const std::string& info_hash);
  void StorePeer(const unsigned char* entry, const std::string& key, SearchResult* result,
                 bool is_lan);
  void StorePeer6(const unsigned char* entry, const std::string& key, SearchResult* result,
                  bool is_lan);
  // What both do with a compact entry (address, then port in network order): a known peer is
  // refreshed, and stored again once it is first seen on the LAN; a new one is added while key has
  // room.
  void StoreCompactPeer(const unsigned char* entry, bool ipv6, const std::string& key,
                        SearchResult* result, bool is_lan);
  // Room for one more peer from host under key.
  bool HasRoom(const std::string& key, const SearchResult& result, const std::string& host) const;
  // Drops the peer at it from map (a map of result) and returns the next one.
  std::unordered_map<std::string, std::unique_ptr<SearchNode>>::iterator DropPeer(
      SearchResult* result, std::unordered_map<std::string, std::unique_ptr<SearchNode>>* map,
      std::unordered_map<std::string, std::unique_ptr<SearchNode>>::iterator it);
  // A compact entry that is never a peer: martian, a broadcast address of this host's networks, or
  // this device itself (one of its addresses with its route port).
  bool IsUnusablePeer(const unsigned char* entry, bool ipv6);

  std::unique_ptr<OsWorkerThread> thread_;
  std::unique_ptr<OsUdpSocket> udp_socket_;
  std::unique_ptr<ZmqSocket> cmd_socket_;
  std::unique_ptr<ZmqSocket> exit_socket_;
  std::unique_ptr<ZmqSocket> pull_socket_;
  int64_t tosleep_ = 0;   // seconds, as the DHT last asked
  int64_t deadline_ = 0;  // ms at which the DHT is next due
  int route_port_ = 0;
  OsTimer discover_timer_;
  BroadcastTimerHandle broadcast_handle_;
  OsTimer broadcast_timer_;
  CheckPeerExpiredOnTimer check_peer_expired_handle_;
  OsTimer check_peer_expired_timer_;
  std::unordered_map<std::string, std::unique_ptr<SearchResult>> peers_;
  size_t peer_count_ = 0;
  std::map<int, std::unique_ptr<MessageHandler>> cmd_handlers_;
  std::map<int, std::unique_ptr<MessageHandler>> pull_handlers_;
  MessageHandlerMap cmd_map_;
  MessageHandlerMap pull_map_;
  IDiscoverDataStore* store_;  // owned_store_, or the borrowed store given to the constructor
  std::unique_ptr<IDiscoverDataStore> owned_store_;  // made by Initialize, released by CleanUp
  std::unordered_map<std::string, int> announcing_;
  Dht dht_;
  std::function<int64_t()> now_s_;
  std::function<LocalAddresses()> read_local_addresses_;
  LocalAddresses local_addresses_;
  int64_t local_addresses_time_ = -1;  // when local_addresses_ was read; -1: never
  PollFunction poll_ = PollItems;
};

}  // namespace qv

#endif  // QV_CORE_DISCOVER_DISCOVER_WORKER_H_
