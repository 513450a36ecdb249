// The distributed-hash-table node of discovery: routing table, searches, peer storage, write
// tokens, rate limiting and maintenance, plus the local-network `broadcast` query and its
// `broadcast_repley` answer. Message bytes are DhtMessageWriter's and ParseDhtMessage's.
#ifndef QV_CORE_DISCOVER_DHT_DHT_H_
#define QV_CORE_DISCOVER_DHT_DHT_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>

#include <list>
#include <memory>
#include <vector>

#include "core/discover/dht/dht_host.h"

namespace qv {

class DhtMessageWriter;
struct DhtMessage;

// Events raised through the callback.
enum {
  DHT_EVENT_NONE = 0,
  DHT_EVENT_VALUES = 1,        // a get_peers reply of a search carried IPv4 peers (6 bytes each)
  DHT_EVENT_VALUES6 = 2,       // the same with IPv6 peers (18 bytes each)
  DHT_EVENT_SEARCH_DONE = 3,   // an IPv4 search ended
  DHT_EVENT_SEARCH_DONE6 = 4,  // an IPv6 search ended
  DHT_EVENT_LAN_VALUES = 5,    // broadcast or broadcast_repley from IPv4: one compact peer
  DHT_EVENT_LAN_VALUES6 = 6,   // the same from IPv6 (18 bytes)
  DHT_EVENT_BROADCAST = 7,     // a broadcast arrived: data is the sender's socket address
};

typedef void dht_callback(void* closure, int event, const unsigned char* info_hash,
                          const void* data, size_t data_len);

// Thread contract: every operation, callbacks included, runs on the one thread that drives the
// node; nothing is locked. The process runs one node (the discover worker's); tests make more.
class Dht {
 public:
  // Fixed limits of the node's state.
  static constexpr int kBucketSize = 8;
  static constexpr int kSearchNodes = 14;
  static constexpr int kMaxSearches = 1024;
  static constexpr int kMaxHashes = 16384;
  static constexpr int kMaxPeersPerHash = 2048;
  // All stored peers together; without it announcements could fill memory hash by hash.
  static constexpr int kMaxStoredPeers = 65536;
  static constexpr int kMaxHostaddrs = 512;
  static constexpr int kBlacklistSize = 10;

  // `host` is borrowed and must outlive the node; null gives the node a SystemDhtHost of its own.
  explicit Dht(IDhtHost* host = nullptr);
  ~Dht();
  Dht(const Dht&) = delete;
  Dht& operator=(const Dht&) = delete;

  // Starts the node on an IPv4 socket `s` and an IPv6 socket `s6` (-1 for none) with a 20-byte
  // id and a 4-byte version (or null). 1, or -1 with errno (EBUSY when already running).
  int dht_init(int s, int s6, const unsigned char* id, const unsigned char* v);
  // Frees all state. 1, or -1 with EINVAL when the node is not running.
  int dht_uninit();
  // Swaps the sockets of a running node and keeps its state; -1 for a socket detaches it. 0 or -1.
  int dht_reset_socket(int s, int s6);
  // Starts or restarts the lookup of `id` in family `af`, announcing `port` with `hostaddrs` at
  // its end when `port` is not 0. 1, or -1 with EAFNOSUPPORT or ENOSPC.
  int dht_search(const unsigned char* id, int port, int af, const unsigned char* hostaddrs,
                 int hostaddrs_len, dht_callback* callback, void* closure);
  // Handles one datagram (`buflen` > 0, and buf[buflen] must be a zero byte) or none, then the
  // timed work due; *tosleep receives the seconds until the node wants to be called again.
  // 1, or -1 with EINVAL for an unterminated datagram or a node that is not running.
  int dht_periodic(const void* buf, size_t buflen, const sockaddr* from, int fromlen, long* tosleep,
                   dht_callback* callback, void* closure);
  // Sends the local-network query / answer for `info_hash` carrying `port` (the route port).
  // Bytes sent, or -1 with errno.
  int broadcast(const unsigned char* info_hash, unsigned short port, const sockaddr* to, int tolen);
  int broadcast_reply(const unsigned char* info_hash, unsigned short port, const sockaddr* to,
                      int tolen);
  // Sends on the socket of the destination's family: EPERM for a blacklisted destination,
  // EAFNOSUPPORT without such a socket.
  int dht_send(const void* buf, size_t len, int flags, const sockaddr* to, int tolen);

  // Diagnostic lines go here when set (borrowed; null writes nothing).
  void set_debug(FILE* f) { dht_debug_ = f; }

  // Read-only views of the state, for tests and diagnostics.
  bool running() const { return writer_ != nullptr; }
  int CountNodes(int af) const;
  int CountBuckets(int af) const;
  int CountSearches() const { return numsearches_; }
  int CountStoredHashes() const { return numstorage_; }
  int CountStoredPeers() const { return stored_peers_; }
  // Stored peers of one hash as compact peers (address, port in network order).
  std::vector<std::vector<unsigned char>> StoredPeers(const unsigned char* info_hash) const;
  // The transaction number of the search of (id, af), or -1 when there is none.
  int SearchTid(const unsigned char* id, int af) const;
  bool IsBlacklisted(const sockaddr* sa, int salen) const;

  // Addresses that are never a node or a peer: port 0; IPv4 0.0.0.0/8, loopback 127.0.0.0/8 and
  // everything from 224.0.0.0 up (multicast, reserved, broadcast); IPv6 ::, ::1, ff00::/8,
  // fe80::/10 and IPv4-mapped. Loopback is refused too because a sender on loopback is itself
  // refused, so a loopback address always comes from another host, where it means that host.
  static bool is_martian(const sockaddr* sa, int salen);
  // The same for a compact peer (address, then port in network order; 6 or 18 bytes).
  static bool IsMartianPeer(const unsigned char* compact, size_t len);

 private:
  struct Node {
    unsigned char id[20];
    sockaddr_storage ss;
    int sslen;
    int64_t time;
    int64_t reply_time;
    int64_t pinged_time;
    int pinged_count;
  };
  struct Bucket {
    int af;
    unsigned char first[20];
    int count;
    int64_t time;
    std::list<Node> nodes;  // newest first
    sockaddr_storage cached;
    int cachedlen;
  };
  struct SearchNode {
    unsigned char id[20];
    sockaddr_storage ss;
    int sslen;
    int64_t request_time;
    int64_t reply_time;
    int pinged_count;
    unsigned char token[40];
    int token_len;
    bool replied;
    bool acked;
  };
  struct Search {
    uint16_t tid;
    int af;
    int64_t step_time;
    unsigned char id[20];
    uint16_t port;
    unsigned char hostaddrs[kMaxHostaddrs];
    int hostaddrs_len;
    bool done;
    std::vector<SearchNode> nodes;  // ascending distance to id, at most kSearchNodes
  };
  struct Peer {
    int64_t time;
    unsigned char ip[16];
    int len;
    uint16_t port;
  };
  struct Storage {
    unsigned char id[20];
    std::vector<Peer> peers;
  };
  using Table = std::vector<std::unique_ptr<Bucket>>;  // ascending `first`

  // Receiving.
  void HandleMessage(const unsigned char* buf, size_t len, const sockaddr* from, int fromlen,
                     dht_callback* callback, void* closure);
  void HandleReply(const DhtMessage& m, const sockaddr* from, int fromlen, dht_callback* callback,
                   void* closure);
  void HandleAnnounce(const DhtMessage& m, const sockaddr* from, int fromlen);
  bool token_bucket();
  void TimedWork(long* tosleep, dht_callback* callback, void* closure);

  // Sending.
  // broadcast and broadcast_reply differ only in the message the writer composes.
  using BroadcastComposer = int (DhtMessageWriter::*)(char*, size_t, const unsigned char*,
                                                      uint16_t) const;
  int SendBroadcast(BroadcastComposer compose, const unsigned char* info_hash, unsigned short port,
                    const sockaddr* to, int tolen);
  int send_ping(const sockaddr* sa, int salen, const unsigned char* tid, int tid_len);
  int send_pong(const sockaddr* sa, int salen, const unsigned char* tid, int tid_len);
  int send_find_node(const sockaddr* sa, int salen, const unsigned char* tid, int tid_len,
                     const unsigned char* target, int want);
  int send_get_peers(const sockaddr* sa, int salen, const unsigned char* tid, int tid_len,
                     const unsigned char* info_hash);
  int send_announce_peer(const sockaddr* sa, int salen, const unsigned char* tid, int tid_len,
                         const unsigned char* info_hash, unsigned short port,
                         const unsigned char* hostaddrs, int hostaddrs_len,
                         const unsigned char* token, int token_len);
  int send_closest_nodes(const sockaddr* sa, int salen, const unsigned char* tid, int tid_len,
                         const unsigned char* id, int want, int af, const Storage* st,
                         const unsigned char* token, int token_len);
  int send_error(const sockaddr* sa, int salen, const unsigned char* tid, int tid_len, int code,
                 const char* message);

  // Routing table.
  Table* table(int af);
  const Table* table(int af) const;
  int find_bucket(const unsigned char* id, int af) const;
  bool in_bucket(const unsigned char* id, int af, int index) const;
  Node* find_node(const unsigned char* id, int af);
  bool node_good(const Node& n) const;
  Node* new_node(const unsigned char* id, const sockaddr* sa, int salen, int confirm);
  bool split_bucket(int af, int index);
  void pinged(Node* n, int af, int index);
  void send_cached_ping(Bucket* b);
  void expire_buckets(int af);
  void blacklist_node(const unsigned char* id, const sockaddr* sa, int salen);
  bool node_blacklisted(const sockaddr* sa, int salen) const;
  // Martian, blacklisted, or this node itself: never a routing node nor a search candidate.
  bool unusable_node(const sockaddr* sa, int salen);
  Node* random_node(Bucket* b);
  int ChooseNearbyBucket(int af, int index);
  int bucket_maintenance(int af);
  int neighbourhood_maintenance(int af);
  int buffer_closest_nodes(unsigned char* nodes, int numnodes, const unsigned char* id,
                           const Bucket& b) const;

  // Searches.
  Search* find_search(uint16_t tid, int af);
  Search* new_search();
  SearchNode* insert_search_node(const unsigned char* id, const sockaddr* sa, int salen, Search* sr,
                                 bool replied, const unsigned char* token, int token_len);
  void insert_search_bucket(int af, int index, Search* sr);
  void search_step(Search* sr, dht_callback* callback, void* closure);
  int search_send_get_peers(Search* sr, SearchNode* n);
  void expire_searches();

  // Storage and tokens.
  Storage* find_storage(const unsigned char* id);
  int storage_store(const unsigned char* id, const sockaddr* sa, unsigned short port);
  void expire_storage();
  int rotate_secrets();
  void make_token(const sockaddr* sa, bool old, unsigned char* token_return) const;
  bool token_match(const unsigned char* token, int token_len, const sockaddr* sa) const;

  void debugf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void debug_printable(const unsigned char* buf, size_t len) const;
  int64_t RandomBelow(uint32_t n) { return static_cast<int64_t>(host_->Random() % n); }

  std::unique_ptr<IDhtHost> own_host_;
  IDhtHost* host_;
  FILE* dht_debug_ = nullptr;

  int dht_socket_ = -1;
  int dht_socket6_ = -1;
  unsigned char myid_[20] = {};
  std::unique_ptr<DhtMessageWriter> writer_;  // set while running

  int64_t now_ = 0;
  int64_t mybucket_grow_time_ = 0;
  int64_t mybucket6_grow_time_ = 0;
  int64_t confirm_nodes_time_ = 0;
  int64_t search_time_ = 0;
  int64_t expire_stuff_time_ = 0;
  int64_t rotate_secrets_time_ = 0;

  unsigned char secret_[8] = {};
  unsigned char oldsecret_[8] = {};

  int token_bucket_tokens_ = 0;
  int64_t token_bucket_time_ = 0;

  sockaddr_storage blacklist_[kBlacklistSize] = {};
  int blacklist_len_[kBlacklistSize] = {};
  int next_blacklisted_ = 0;

  Table buckets_;
  Table buckets6_;
  std::list<Search> searches_;  // newest first
  int numsearches_ = 0;
  uint16_t search_id_ = 0;
  std::list<Storage> storage_;  // newest first
  int numstorage_ = 0;
  int stored_peers_ = 0;
};

}  // namespace qv

#endif  // QV_CORE_DISCOVER_DHT_DHT_H_
