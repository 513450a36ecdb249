// Searches (lookups of an info hash that end with an announcement) and the storage of peers
// announced to this node.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>

#include <algorithm>

#include "core/discover/dht/dht.h"
#include "core/discover/dht/dht_ids.h"

namespace qv {

using dht_ids::id_cmp;
using dht_ids::make_tid;
using dht_ids::xorcmp;

namespace {

// Used both to recycle a finished search and to drop any search that has stood still this long.
constexpr int64_t kSearchExpireTime = 62 * 60;
// A search moves on once this many of the nearest live nodes have replied, or acknowledged, in its
// current phase.
constexpr int kLiveNodesPerStep = 8;
constexpr int kGetPeersPerStep = 3;

const sockaddr* AsSockaddr(const sockaddr_storage& ss) {
  return reinterpret_cast<const sockaddr*>(&ss);
}

}  // namespace

Dht::Search* Dht::find_search(uint16_t tid, int af) {
  for (Search& sr : searches_) {
    if (sr.tid == tid && sr.af == af) return &sr;
  }
  return nullptr;
}

// The 16-bit id is widened to int so that -1 can mean that there is no such search.
int Dht::SearchTid(const unsigned char* id, int af) const {
  for (const Search& sr : searches_) {
    if (sr.af == af && id_cmp(sr.id, id) == 0) return sr.tid;
  }
  return -1;
}

// A slot for a new search: the oldest finished search when it has expired or the list is full,
// else a new one while there is room.
Dht::Search* Dht::new_search() {
  Search* oldest = nullptr;
  for (Search& sr : searches_) {
    if (sr.done && (oldest == nullptr || oldest->step_time > sr.step_time)) oldest = &sr;
  }
  // A recycled slot still holds the old search, so the caller must reset its fields. Running
  // searches are not recycled: with a full list of them the result is null.
  if (oldest && (oldest->step_time < now_ - kSearchExpireTime || numsearches_ >= kMaxSearches)) {
    return oldest;
  }
  if (numsearches_ < kMaxSearches) {
    searches_.emplace_front();
    numsearches_++;
    return &searches_.front();
  }
  return nullptr;
}

// Keeps sr->nodes sorted by distance to the searched id and at most kSearchNodes long. A known
// node is updated in place. Null means the wrong family, or a full list of nearer nodes. The
// pointer refers into a vector and is valid until the next insertion or removal.
Dht::SearchNode* Dht::insert_search_node(const unsigned char* id, const sockaddr* sa, int salen,
                                         Search* sr, bool replied, const unsigned char* token,
                                         int token_len) {
  if (sa->sa_family != sr->af) {
    debugf("Attempted to insert node in the wrong family.\n");
    return nullptr;
  }
  size_t i;
  SearchNode* n = nullptr;
  for (i = 0; i < sr->nodes.size(); ++i) {
    if (id_cmp(id, sr->nodes[i].id) == 0) {
      n = &sr->nodes[i];
      break;
    }
    if (xorcmp(id, sr->nodes[i].id, sr->id) < 0) break;
  }
  if (n == nullptr) {
    if (i == kSearchNodes) return nullptr;
    SearchNode fresh{};
    memcpy(fresh.id, id, 20);
    sr->nodes.insert(sr->nodes.begin() + i, fresh);
    // i is below kSearchNodes here, so the node dropped from the end is the farthest older one and
    // not the one just inserted.
    if (sr->nodes.size() > kSearchNodes) sr->nodes.pop_back();
    n = &sr->nodes[i];
  }

  memset(&n->ss, 0, sizeof(n->ss));
  n->sslen = std::min<int>(salen, sizeof(n->ss));
  memcpy(&n->ss, sa, n->sslen);

  // A reply clears the failure count, which gives the announcement phase its own three attempts.
  if (replied) {
    n->replied = true;
    n->reply_time = now_;
    n->request_time = 0;
    n->pinged_count = 0;
  }
  if (token) {
    // An overlong token is ignored, but the node stays in the list with the token it had before.
    if (token_len >= 40) {
      debugf("Eek!  Overlong token.\n");
    } else {
      memcpy(n->token, token, token_len);
      n->token_len = token_len;
    }
  }
  return n;
}

void Dht::insert_search_bucket(int af, int index, Search* sr) {
  if (index < 0) return;
  for (const Node& n : (*table(af))[index]->nodes) {
    insert_search_node(n.id, AsSockaddr(n.ss), n.sslen, sr, false, nullptr, 0);
  }
}

// Returns 1 if a query went out, so the caller can count them. With a null `n` the last eligible
// node is taken, the farthest of them since the list is sorted. A node passed in must meet the
// same conditions: no reply yet, fewer than three tries and none in the last 15 seconds.
int Dht::search_send_get_peers(Search* sr, SearchNode* n) {
  auto eligible = [this](const SearchNode& sn) {
    return sn.pinged_count < 3 && !sn.replied && sn.request_time < now_ - 15;
  };
  if (n == nullptr) {
    for (SearchNode& sn : sr->nodes) {
      if (eligible(sn)) n = &sn;
    }
  }
  if (n == nullptr || !eligible(*n)) return 0;

  debugf("Sending get_peers.\n");
  unsigned char tid[4];
  make_tid(tid, "gp", sr->tid);
  int rc = send_get_peers(AsSockaddr(n->ss), n->sslen, tid, 4, sr->id);
  (void)rc;
  n->pinged_count++;
  n->request_time = now_;
  // If the node happens to be in our main routing table, mark it as pinged.
  if (Node* node = find_node(n->id, n->ss.ss_family)) pinged(node, n->ss.ss_family, -1);
  return 1;
}

// Advances a search through its phases: query until the nearest live nodes have replied, then
// announce if a port is set, then report. Each call does one round and relies on replies updating
// the nodes between calls. An empty node list passes every test and finishes at once.
void Dht::search_step(Search* sr, dht_callback* callback, void* closure) {
  bool all_replied = true;
  int j = 0;
  for (const SearchNode& n : sr->nodes) {
    // Three unanswered queries make a node dead. Skipping it keeps a silent node from blocking the
    // search, but also draws a farther node into the eight, which can send the search back to
    // querying.
    if (n.pinged_count >= 3) continue;
    if (!n.replied) {
      all_replied = false;
      break;
    }
    if (++j >= kLiveNodesPerStep) break;
  }

  bool done = false;
  if (all_replied) {
    // Port 0 asks for a lookup without an announcement.
    if (sr->port == 0) {
      done = true;
    } else {
      bool all_acked = true;
      j = 0;
      for (SearchNode& n : sr->nodes) {
        if (n.pinged_count >= 3) continue;
        // A proposed extension: nodes that give no token do not take announcements.
        if (n.token_len == 0) n.acked = true;
        if (!n.acked) {
          all_acked = false;
          debugf("Sending announce_peer.\n");
          unsigned char tid[4];
          make_tid(tid, "ap", sr->tid);
          int rc = send_announce_peer(AsSockaddr(n.ss), n.sslen, tid, 4, sr->id, sr->port,
                                      sr->hostaddrs, sr->hostaddrs_len, n.token, n.token_len);
          (void)rc;
          n.pinged_count++;
          n.request_time = now_;
          if (Node* node = find_node(n.id, n.ss.ss_family)) pinged(node, n.ss.ss_family, -1);
        }
        if (++j >= kLiveNodesPerStep) break;
      }
      if (all_acked) {
        done = true;
      } else {
        sr->step_time = now_;
        return;
      }
    }
  } else {
    // A query round needs more than 15 seconds since the last step; a new search has step_time 0
    // and starts at once.
    if (sr->step_time + 15 >= now_) return;
    j = 0;
    for (SearchNode& n : sr->nodes) {
      j += search_send_get_peers(sr, &n);
      if (j >= kGetPeersPerStep) break;
    }
    sr->step_time = now_;
    return;
  }

  if (done) {
    sr->done = true;
    callback(closure, sr->af == AF_INET ? DHT_EVENT_SEARCH_DONE : DHT_EVENT_SEARCH_DONE6, sr->id,
             nullptr, 0);
    // The time of finishing starts the period after which the slot may be recycled or expired.
    sr->step_time = now_;
  }
}

// Starts a search, or restarts the one with the same id and family under its old transaction id.
// Returns 1, or -1 with errno set. The callback may run before this returns, because the first
// step is taken here.
int Dht::dht_search(const unsigned char* id, int port, int af, const unsigned char* hostaddrs,
                    int hostaddrs_len, dht_callback* callback, void* closure) {
  const Table* t = table(af);
  if (t == nullptr || t->empty()) {
    errno = EAFNOSUPPORT;
    return -1;
  }

  Search* sr = nullptr;
  for (Search& s : searches_) {
    if (s.af == af && id_cmp(s.id, id) == 0) {
      sr = &s;
      break;
    }
  }
  if (sr) {
    // Reuse it, keeping the candidates that are still worth asking.
    sr->done = false;
    // This also drops nodes that have not replied yet, since their reply_time is 0.
    std::erase_if(sr->nodes, [this](const SearchNode& n) {
      return n.pinged_count >= 3 || n.reply_time < now_ - 7200;
    });
    for (SearchNode& n : sr->nodes) {
      // Tokens are discarded and the replies forgotten, so each remaining node is queried again
      // and supplies a fresh token before any announcement.
      n.pinged_count = 0;
      n.token_len = 0;
      n.replied = false;
      n.acked = false;
    }
  } else {
    sr = new_search();
    if (sr == nullptr) {
      errno = ENOSPC;
      return -1;
    }
    sr->af = af;
    sr->tid = search_id_++;
    sr->step_time = 0;
    memcpy(sr->id, id, 20);
    sr->done = false;
    sr->nodes.clear();
  }

  sr->port = static_cast<uint16_t>(port);
  int unit = af == AF_INET ? 4 : 16;
  // A list that does not divide into whole addresses is dropped entirely: 6 bytes for IPv4 leave a
  // remainder of 2, so none of it is used.
  if (hostaddrs && hostaddrs_len > 0 && hostaddrs_len % unit == 0) {
    sr->hostaddrs_len = std::min(hostaddrs_len, kMaxHostaddrs);
    memcpy(sr->hostaddrs, hostaddrs, sr->hostaddrs_len);
  } else {
    sr->hostaddrs_len = 0;
  }

  int index = find_bucket(id, af);
  insert_search_bucket(af, index, sr);
  // Neighbouring buckets, and then the one around our own id, are added only while the list is
  // short. Overlaps do no harm because insert_search_node finds ids already listed.
  if (static_cast<int>(sr->nodes.size()) < kSearchNodes) {
    if (index + 1 < static_cast<int>(t->size())) insert_search_bucket(af, index + 1, sr);
    if (index > 0) insert_search_bucket(af, index - 1, sr);
  }
  if (static_cast<int>(sr->nodes.size()) < kSearchNodes) {
    insert_search_bucket(af, find_bucket(myid_, af), sr);
  }

  search_step(sr, callback, closure);
  search_time_ = now_;
  return 1;
}

void Dht::expire_searches() {
  for (auto it = searches_.begin(); it != searches_.end();) {
    // Applies to running searches too. numsearches_ has to follow each removal, because new_search
    // relies on it for the limit.
    if (it->step_time < now_ - kSearchExpireTime) {
      it = searches_.erase(it);
      numsearches_--;
    } else {
      ++it;
    }
  }
}

Dht::Storage* Dht::find_storage(const unsigned char* id) {
  for (Storage& st : storage_) {
    if (id_cmp(st.id, id) == 0) return &st;
  }
  return nullptr;
}

std::vector<std::vector<unsigned char>> Dht::StoredPeers(const unsigned char* info_hash) const {
  std::vector<std::vector<unsigned char>> out;
  for (const Storage& st : storage_) {
    if (id_cmp(st.id, info_hash) != 0) continue;
    for (const Peer& p : st.peers) {
      std::vector<unsigned char> item(p.ip, p.ip + p.len);
      // The port is written high byte first, which gives the compact form: 9527 is 0x2537 and
      // becomes 25 37.
      item.push_back(static_cast<unsigned char>(p.port >> 8));
      item.push_back(static_cast<unsigned char>(p.port & 0xff));
      out.push_back(std::move(item));
    }
  }
  return out;
}

// Returns 1 for a new peer, 0 for a refreshed one and -1 when refused. The stored port is the
// argument, but is_martian also checks the port inside `sa`, so that must be non-zero too.
int Dht::storage_store(const unsigned char* id, const sockaddr* sa, unsigned short port) {
  const unsigned char* ip;
  int len;
  if (sa->sa_family == AF_INET) {
    ip =
        reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    len = 4;
  } else if (sa->sa_family == AF_INET6) {
    ip = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    len = 16;
  } else {
    return -1;
  }
  // Announced host addresses come from the peer: none that can never be reached is kept.
  if (is_martian(sa, len == 4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6))) return -1;

  // Known peers are refreshed before any limit is checked, so they can stay alive while the
  // storage is full.
  Storage* st = find_storage(id);
  if (st) {
    for (Peer& p : st->peers) {
      if (p.len == len && p.port == port && memcmp(p.ip, ip, len) == 0) {
        // Already there: only the time changes.
        p.time = now_;
        return 0;
      }
    }
  }
  if (stored_peers_ >= kMaxStoredPeers) return -1;
  if (st == nullptr) {
    // Both global limits are checked before the entry is created, so a refusal leaves no hash
    // without peers.
    if (numstorage_ >= kMaxHashes) return -1;
    storage_.emplace_front();
    st = &storage_.front();
    memcpy(st->id, id, 20);
    numstorage_++;
  }
  if (static_cast<int>(st->peers.size()) >= kMaxPeersPerHash) return -1;
  Peer p{};
  p.time = now_;
  memcpy(p.ip, ip, len);
  p.len = len;
  p.port = port;
  st->peers.push_back(p);
  stored_peers_++;
  return 1;
}

void Dht::expire_storage() {
  for (auto it = storage_.begin(); it != storage_.end();) {
    std::vector<Peer>& peers = it->peers;
    size_t i = 0;
    while (i < peers.size()) {
      if (peers[i].time < now_ - 32 * 60) {
        // The last peer fills the gap, and i stays put so that the moved one is examined as well.
        // The order of peers is not preserved.
        peers[i] = peers.back();
        peers.pop_back();
        stored_peers_--;
      } else {
        ++i;
      }
    }
    if (peers.empty()) {
      it = storage_.erase(it);
      numstorage_--;
    } else {
      ++it;
    }
  }
}

}  // namespace qv
