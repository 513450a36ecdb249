// The routing table of the node: buckets, node insertion and splitting, the blacklist and
// maintenance queries.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <algorithm>

#include "core/discover/dht/dht.h"
#include "core/discover/dht/dht_ids.h"

namespace qv {

using dht_ids::id_cmp;
using dht_ids::lowbit;
using dht_ids::xorcmp;

namespace {

constexpr int kWant4 = 1;
constexpr int kWant6 = 2;

// Zeroes the whole storage first, so no bytes of a longer earlier address stay behind when a slot
// is reused. The length is clamped to the storage size, and that clamped value is what gets
// recorded.
void SetAddress(sockaddr_storage* ss, int* sslen, const sockaddr* sa, int salen) {
  memset(ss, 0, sizeof(*ss));
  int n = std::min<int>(salen, sizeof(*ss));
  memcpy(ss, sa, n);
  *sslen = n;
}

const sockaddr* AsSockaddr(const sockaddr_storage& ss) {
  return reinterpret_cast<const sockaddr*>(&ss);
}

}  // namespace

Dht::Table* Dht::table(int af) {
  if (af == AF_INET) return &buckets_;
  if (af == AF_INET6) return &buckets6_;
  return nullptr;
}

const Dht::Table* Dht::table(int af) const {
  if (af == AF_INET) return &buckets_;
  if (af == AF_INET6) return &buckets6_;
  return nullptr;
}

int Dht::CountNodes(int af) const {
  const Table* t = table(af);
  int count = 0;
  if (t) {
    for (const auto& b : *t) count += b->count;
  }
  return count;
}

int Dht::CountBuckets(int af) const {
  const Table* t = table(af);
  return t ? static_cast<int>(t->size()) : 0;
}

bool Dht::is_martian(const sockaddr* sa, int salen) {
  static const unsigned char kZeroes[16] = {};
  static const unsigned char kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (sa->sa_family == AF_INET && salen >= static_cast<int>(sizeof(sockaddr_in))) {
    const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(sa);
    const unsigned char* address = reinterpret_cast<const unsigned char*>(&sin->sin_addr);
    return sin->sin_port == 0 || address[0] == 0 || address[0] == 127 || address[0] >= 224;
  }
  if (sa->sa_family == AF_INET6 && salen >= static_cast<int>(sizeof(sockaddr_in6))) {
    const sockaddr_in6* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const unsigned char* address = reinterpret_cast<const unsigned char*>(&sin6->sin6_addr);
    // The mask keeps the top two bits of the second byte, which matches link-local fe80::/10: for
    // fe9a, 0x9a & 0xc0 is 0x80 and the address is refused, while fec0 gives 0xc0 and passes this
    // test. The last two tests refuse ::, ::1 and IPv4-mapped addresses.
    return sin6->sin6_port == 0 || address[0] == 0xff ||
           (address[0] == 0xfe && (address[1] & 0xc0) == 0x80) ||
           (memcmp(address, kZeroes, 15) == 0 && (address[15] == 0 || address[15] == 1)) ||
           memcmp(address, kV4Prefix, 12) == 0;
  }
  // Unknown families and short addresses cannot be answered and are never taken.
  return true;
}

// Takes the compact form, an address followed by a port in network order: 4 + 2 bytes or 16 + 2.
// The port is copied without conversion because sockaddr fields use network order too. Any other
// length counts as unusable.
bool Dht::IsMartianPeer(const unsigned char* compact, size_t len) {
  if (len == 6) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    memcpy(&sin.sin_addr, compact, 4);
    memcpy(&sin.sin_port, compact + 4, 2);
    return is_martian(reinterpret_cast<const sockaddr*>(&sin), sizeof(sin));
  }
  if (len == 18) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    memcpy(&sin6.sin6_addr, compact, 16);
    memcpy(&sin6.sin6_port, compact + 16, 2);
    return is_martian(reinterpret_cast<const sockaddr*>(&sin6), sizeof(sin6));
  }
  return true;
}

// is_martian has to come first: it rejects other families and short addresses, so the later checks
// see only IPv4 or IPv6 and the choice between two sockets is complete.
bool Dht::unusable_node(const sockaddr* sa, int salen) {
  if (is_martian(sa, salen) || node_blacklisted(sa, salen)) return true;
  int s = sa->sa_family == AF_INET6 ? dht_socket6_ : dht_socket_;
  return host_->IsOwnAddress(s, sa, salen);
}

// Buckets are sorted by their first id, and the result is the last one that starts at or below
// `id`. Bucket 0 is taken without a comparison, so it must start at the bottom of the id space.
// Returns -1 for an unknown family or an empty table. A split shifts the indexes behind it, so
// look an index up again after one.
int Dht::find_bucket(const unsigned char* id, int af) const {
  const Table* t = table(af);
  if (t == nullptr || t->empty()) return -1;
  int found = 0;
  for (int i = 1; i < static_cast<int>(t->size()); ++i) {
    if (id_cmp(id, (*t)[i]->first) < 0) break;
    found = i;
  }
  return found;
}

// The range is half open: the bucket's own first id belongs to it, the next bucket's does not, and
// the last bucket has no upper end. The family and the index must be valid, since neither is
// checked.
bool Dht::in_bucket(const unsigned char* id, int af, int index) const {
  const Table& t = *table(af);
  if (id_cmp(t[index]->first, id) > 0) return false;
  if (index + 1 < static_cast<int>(t.size())) return id_cmp(id, t[index + 1]->first) < 0;
  return true;
}

// The pointer refers to a list element, so it survives a split, which relinks elements instead of
// copying them. It ends when the node is erased, and new_node may overwrite a bad node in place
// with another id.
Dht::Node* Dht::find_node(const unsigned char* id, int af) {
  int index = find_bucket(id, af);
  if (index < 0) return nullptr;
  for (Node& n : (*table(af))[index]->nodes) {
    if (id_cmp(n.id, id) == 0) return &n;
  }
  return nullptr;
}

// A node must have replied within two hours, been heard from within 15 minutes and have at most
// two queries outstanding. One known only from its own queries has reply_time 0 and is therefore
// not good.
bool Dht::node_good(const Node& n) const {
  return n.pinged_count <= 2 && n.reply_time >= now_ - 7200 && n.time >= now_ - 900;
}

// Counts a query sent to the node; new_node clears the count when a reply arrives. From the third
// unanswered one the node may be replaced, so the bucket's waiting candidate is pinged. Pass -1 as
// the index when the bucket is not known.
void Dht::pinged(Node* n, int af, int index) {
  n->pinged_count++;
  n->pinged_time = now_;
  if (n->pinged_count >= 3) {
    if (index < 0) index = find_bucket(n->id, af);
    if (index >= 0) send_cached_ping((*table(af))[index].get());
  }
}

// The slot is emptied whatever the send returned, so a candidate gets one ping and makes way for
// the next. The length 4 is given explicitly because the transaction id contains zero bytes.
void Dht::send_cached_ping(Bucket* b) {
  if (b->cachedlen == 0) return;
  debugf("Sending ping to cached node.\n");
  int rc = send_ping(AsSockaddr(b->cached), b->cachedlen,
                     reinterpret_cast<const unsigned char*>("pn\0\0"), 4);
  (void)rc;
  b->cachedlen = 0;
  memset(&b->cached, 0, sizeof(b->cached));
}

// `confirm` grades the evidence: 0 leaves both times at zero, 1 records that the node was heard
// from, 2 records a reply as well. Returns the stored node, or null when it was refused or merely
// kept as the bucket's candidate.
Dht::Node* Dht::new_node(const unsigned char* id, const sockaddr* sa, int salen, int confirm) {
  int af = sa->sa_family;
  int index = find_bucket(id, af);
  if (index < 0) return nullptr;
  if (id_cmp(id, myid_) == 0) return nullptr;
  if (unusable_node(sa, salen)) return nullptr;

  Table& t = *table(af);
  Bucket* b = t[index].get();
  // Only the bucket whose range covers our own id may be split, so the table grows finer towards
  // our id while distant ranges stay coarse.
  bool mybucket = in_bucket(myid_, af, index);
  if (confirm == 2) b->time = now_;

  for (Node& n : b->nodes) {
    if (id_cmp(n.id, id) != 0) continue;
    // An unconfirmed mention may change the address only if the node has been silent for over 15
    // minutes, so hearsay does not displace the address of a node heard from recently.
    if (confirm || n.time < now_ - 15 * 60) {
      // Known node: the address may have changed.
      SetAddress(&n.ss, &n.sslen, sa, salen);
    }
    if (confirm) n.time = now_;
    if (confirm >= 2) {
      n.reply_time = now_;
      n.pinged_count = 0;
      n.pinged_time = 0;
    }
    return &n;
  }

  // New node.
  if (mybucket) {
    if (af == AF_INET) {
      mybucket_grow_time_ = now_;
    } else {
      mybucket6_grow_time_ = now_;
    }
  }

  // With confirm 0 the time is 0, which makes the node dubious from the start and lets the next
  // mention update its address.
  auto fill = [&](Node* n) {
    memcpy(n->id, id, 20);
    SetAddress(&n->ss, &n->sslen, sa, salen);
    n->time = confirm ? now_ : 0;
    n->reply_time = confirm >= 2 ? now_ : 0;
    n->pinged_time = 0;
    n->pinged_count = 0;
  };

  // A bad node that has not been queried for a while is replaced in place.
  for (Node& n : b->nodes) {
    // The 15 second wait gives the answer to the last query time to arrive before the node loses
    // its place.
    if (n.pinged_count >= 3 && n.pinged_time < now_ - 15) {
      fill(&n);
      return &n;
    }
  }

  if (b->count < kBucketSize) {
    b->nodes.emplace_front();
    fill(&b->nodes.front());
    b->count++;
    return &b->nodes.front();
  }

  // The bucket is full: ping a dubious node, and split when that is allowed.
  bool dubious = false;
  // Sends at most one ping per pass and skips nodes pinged in the last 15 seconds. The count is
  // raised here directly and not through pinged(), so the cached candidate is left alone.
  for (Node& n : b->nodes) {
    if (node_good(n)) continue;
    dubious = true;
    if (n.pinged_time < now_ - 15) {
      debugf("Sending ping to dubious node.\n");
      int rc =
          send_ping(AsSockaddr(n.ss), n.sslen, reinterpret_cast<const unsigned char*>("pn\0\0"), 4);
      (void)rc;
      n.pinged_count++;
      n.pinged_time = now_;
      break;
    }
  }

  // A dubious node may soon free its place, so it holds back a split, except while the table is a
  // single bucket.
  if (mybucket && (!dubious || t.size() == 1)) {
    debugf("Splitting.\n");
    // The insertion starts over because the indexes have shifted and the id may belong to the new
    // half. The recursion ends because each split fixes one more bit, and split_bucket returns
    // false when none is left.
    if (split_bucket(af, index)) return new_node(id, sa, salen, confirm);
  }

  // No space for this node: keep it as a candidate.
  if (confirm || b->cachedlen == 0) {
    SetAddress(&b->cached, &b->cachedlen, sa, salen);
  }
  return nullptr;
}

bool Dht::split_bucket(int af, int index) {
  Table& t = *table(af);
  Bucket* b = t[index].get();
  int next_low = index + 1 < static_cast<int>(t.size()) ? lowbit(t[index + 1]->first) : -1;
  // p is the first bit, counted from the top, that the range leaves open. With buckets starting at
  // 00... and 80..., splitting the first gives p = 1, and 0x80 >> 1 makes the new bucket start at
  // 40.... At 160 all bits are fixed.
  int p = std::max(lowbit(b->first), next_low) + 1;
  if (p >= 160) return false;

  auto nb = std::make_unique<Bucket>();
  memcpy(nb->first, b->first, 20);
  nb->first[p / 8] |= 0x80 >> (p % 8);
  nb->af = af;
  nb->count = 0;
  // Both halves keep the old time, so a split does not postpone maintenance for either.
  nb->time = b->time;
  nb->cachedlen = 0;
  memset(&nb->cached, 0, sizeof(nb->cached));

  send_cached_ping(b);

  // The nodes are taken out before the new bucket goes in, so that find_bucket sorts them by the
  // new boundary. The counts are kept by hand and must follow each splice. All nodes may land in
  // the same half, which can then be full again.
  std::list<Node> nodes;
  nodes.swap(b->nodes);
  b->count = 0;
  t.insert(t.begin() + index + 1, std::move(nb));

  // Re-insert every node where it now belongs; each goes to the head of its bucket.
  while (!nodes.empty()) {
    int to = find_bucket(nodes.front().id, af);
    Bucket* target = t[to].get();
    target->nodes.splice(target->nodes.begin(), nodes, nodes.begin());
    target->count++;
  }
  return true;
}

void Dht::expire_buckets(int af) {
  Table* t = table(af);
  if (t) {
    for (auto& b : *t) {
      bool changed = false;
      for (auto it = b->nodes.begin(); it != b->nodes.end();) {
        // The limit is one above the three at which new_node may replace a node, so a bad node
        // leaves without a successor only after a further unanswered query. The room gained is
        // offered to the candidate.
        if (it->pinged_count >= 4) {
          it = b->nodes.erase(it);
          b->count--;
          changed = true;
        } else {
          ++it;
        }
      }
      if (changed) send_cached_ping(b.get());
    }
  }
  // The next run is due in 120 to 359 seconds.
  expire_stuff_time_ = now_ + 120 + RandomBelow(240);
}

// A null id records only the address. With an id, the count is set to 3 and pinged() makes it 4,
// which is where expire_buckets erases the node. Searches drop it at once, so SearchNode pointers
// held across this call may dangle.
void Dht::blacklist_node(const unsigned char* id, const sockaddr* sa, int salen) {
  debugf("Blacklisting broken node.\n");
  if (id) {
    // Make the node easy to discard.
    if (Node* n = find_node(id, sa->sa_family)) {
      n->pinged_count = 3;
      pinged(n, sa->sa_family, -1);
    }
    // Discard it from any searches in progress.
    for (Search& sr : searches_) {
      std::erase_if(sr.nodes, [id](const SearchNode& sn) { return id_cmp(sn.id, id) == 0; });
    }
  }
  // And make sure we don't hear from it again.
  SetAddress(&blacklist_[next_blacklisted_], &blacklist_len_[next_blacklisted_], sa, salen);
  // The array is a ring: once it is full, the oldest entry is overwritten.
  next_blacklisted_ = (next_blacklisted_ + 1) % kBlacklistSize;
}

// The whole sockaddr is compared, port included, so another port on the same host is a separate
// entry.
bool Dht::node_blacklisted(const sockaddr* sa, int salen) const {
  if (host_->dht_blacklisted(sa, salen)) return true;
  for (int i = 0; i < kBlacklistSize; ++i) {
    if (blacklist_len_[i] == salen && memcmp(&blacklist_[i], sa, salen) == 0) return true;
  }
  return false;
}

bool Dht::IsBlacklisted(const sockaddr* sa, int salen) const { return node_blacklisted(sa, salen); }

Dht::Node* Dht::random_node(Bucket* b) {
  if (b->count == 0) return nullptr;
  int nn = static_cast<int>(RandomBelow(b->count));
  auto it = b->nodes.begin();
  std::advance(it, nn);
  return &*it;
}

// The bucket to ask from around `index`: itself; or the next one when it is empty or, else, now
// and then; replaced by the preceding one when that holds nodes and the chosen one is empty or,
// else, now and then.
int Dht::ChooseNearbyBucket(int af, int index) {
  Table& t = *table(af);
  int q = index;
  // When the bucket and both neighbours hold nodes, even draws pick the preceding one in 1/8 of
  // calls, the next one in 7/64 and the bucket itself in 49/64. The pick can still be empty, so
  // callers must handle a null random_node.
  if (index + 1 < static_cast<int>(t.size()) && (t[index]->count == 0 || RandomBelow(8) == 0)) {
    q = index + 1;
  }
  if (t[q]->count == 0 || RandomBelow(8) == 0) {
    if (index > 0 && t[index - 1]->count > 0) q = index - 1;
  }
  return q;
}

// Returns 1 after sending one query and 0 when nothing could be sent. Sending does not refresh the
// bucket's time; only a reply stored through new_node does, so an unanswered bucket is still due
// at the next call.
int Dht::bucket_maintenance(int af) {
  Table* t = table(af);
  if (t == nullptr) return 0;
  for (int index = 0; index < static_cast<int>(t->size()); ++index) {
    Bucket* b = (*t)[index].get();
    if (b->time >= now_ - 600) continue;

    // This bucket hasn't seen any positive confirmation for a long time: pick a random id in
    // its range and send find_node to a node nearby.
    unsigned char id[20];
    int next_low = index + 1 < static_cast<int>(t->size()) ? lowbit((*t)[index + 1]->first) : -1;
    int p = std::max(lowbit(b->first), next_low) + 1;
    if (p >= 160) {
      memcpy(id, b->first, 20);
    } else {
      // Keeps the first p bits of the bucket's range and randomizes the rest. For p = 11 one byte
      // is copied, then 0xff00 >> 3 truncates to 0xe0, which keeps three bits of the second byte.
      // For p = 8 the mask is 0 and the second byte is fully random.
      memcpy(id, b->first, p / 8);
      int byte = p / 8;
      int bits = p % 8;
      unsigned char top = static_cast<unsigned char>(0xff00 >> bits);
      id[byte] = static_cast<unsigned char>((b->first[byte] & top) |
                                            (host_->Random() & static_cast<unsigned char>(~top)));
      for (int i = byte + 1; i < 20; ++i) id[i] = static_cast<unsigned char>(host_->Random());
    }

    int q = ChooseNearbyBucket(af, index);
    Bucket* qb = (*t)[q].get();
    Node* n = random_node(qb);
    if (n == nullptr) continue;

    int want = -1;
    // With both sockets open, nodes of both families are requested when the other table has room
    // around this id, and otherwise about once in 37 times.
    if (dht_socket_ >= 0 && dht_socket6_ >= 0) {
      int other = find_bucket(id, af == AF_INET ? AF_INET6 : AF_INET);
      const Table* ot = table(af == AF_INET ? AF_INET6 : AF_INET);
      if (other >= 0 && (*ot)[other]->count < kBucketSize) {
        want = kWant4 | kWant6;
      } else if (RandomBelow(37) == 0) {
        want = kWant4 | kWant6;
      }
    }
    debugf("Sending find_node for bucket maintenance.\n");
    int rc = send_find_node(AsSockaddr(n->ss), n->sslen,
                            reinterpret_cast<const unsigned char*>("fn\0\0"), 4, id, want);
    (void)rc;
    // The node came from bucket q, which may differ from the overdue one.
    pinged(n, af, q);
    // In order to avoid sending queries back-to-back, give up for now and reschedule us soon.
    return 1;
  }
  return 0;
}

// The target shares 19 bytes with our id, so the answer brings nodes close to us. Returns 1 even
// if no node was there to ask, and 0 only without a table.
int Dht::neighbourhood_maintenance(int af) {
  int index = find_bucket(myid_, af);
  if (index < 0) return 0;
  unsigned char id[20];
  memcpy(id, myid_, 19);
  id[19] = static_cast<unsigned char>(host_->Random() & 0xff);

  int q = ChooseNearbyBucket(af, index);
  Node* n = random_node((*table(af))[q].get());
  if (n) {
    int want = dht_socket_ >= 0 && dht_socket6_ >= 0 ? (kWant4 | kWant6) : -1;
    debugf("Sending find_node for%s neighborhood maintenance.\n", af == AF_INET6 ? " IPv6" : "");
    int rc = send_find_node(AsSockaddr(n->ss), n->sslen,
                            reinterpret_cast<const unsigned char*>("fn\0\0"), 4, id, want);
    (void)rc;
    pinged(n, af, q);
  }
  return 1;
}

// Merges the good nodes of one bucket into `nodes`, which stays sorted by distance to `id`, and
// returns the new count. Call it for several buckets with the same array, all of one family
// because the record size depends on it. The array needs room for kBucketSize records.
int Dht::buffer_closest_nodes(unsigned char* nodes, int numnodes, const unsigned char* id,
                              const Bucket& b) const {
  int size = b.af == AF_INET ? 26 : 38;
  for (const Node& n : b.nodes) {
    if (!node_good(n)) continue;
    unsigned char buf[38];
    memcpy(buf, n.id, 20);
    if (b.af == AF_INET) {
      const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(&n.ss);
      memcpy(buf + 20, &sin->sin_addr, 4);
      memcpy(buf + 24, &sin->sin_port, 2);
    } else {
      const sockaddr_in6* sin6 = reinterpret_cast<const sockaddr_in6*>(&n.ss);
      memcpy(buf + 20, &sin6->sin6_addr, 16);
      memcpy(buf + 36, &sin6->sin6_port, 2);
    }
    int i;
    bool duplicate = false;
    for (i = 0; i < numnodes; ++i) {
      if (id_cmp(n.id, nodes + size * i) == 0) {
        duplicate = true;
        break;
      }
      if (xorcmp(n.id, nodes + size * i, id) < 0) break;
    }
    if (duplicate || i == kBucketSize) continue;
    // With 8 records and a new one at i = 2, the count stays 8 and records 2 to 6 move up one
    // place, overwriting the farthest. With 3 records and i = 3, the count becomes 4 and nothing
    // moves.
    if (numnodes < kBucketSize) numnodes++;
    if (i < numnodes - 1) {
      memmove(nodes + size * (i + 1), nodes + size * i, size * (numnodes - i - 1));
    }
    memcpy(nodes + size * i, buf, size);
  }
  return numnodes;
}

}  // namespace qv
