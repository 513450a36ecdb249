/*
 * Runs one node of a BitTorrent-style DHT from the caller's own loop. The caller hands a received
 * datagram to dht_periodic, which parses it, answers a request or feeds a reply to the search it
 * belongs to, then does the timed upkeep and reports how long the caller may sleep. Outgoing
 * messages are composed by writer_ into a stack buffer and leave through dht_send, which picks the
 * socket by address family. dht_init has to succeed first, because a non-null writer_ is also the
 * sign that the node is running. Results reach the caller through the callback.
 */
#include "core/discover/dht/dht.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "core/discover/dht/dht_ids.h"
#include "core/discover/dht/dht_message_reader.h"
#include "core/discover/dht/dht_message_writer.h"

namespace qv {

using dht_ids::id_cmp;
using dht_ids::is_zero;
using dht_ids::make_tid;
using dht_ids::tid_match;

namespace {

constexpr int kErrorCode = 203;
constexpr int kRateTokens = 400;
constexpr int kRateRefillPerSecond = 100;

// The compact peers of `peers` (whole `unit`-byte entries) that are not martian.
std::string UsablePeers(const unsigned char* peers, int len, int unit) {
  std::string out;
  // A trailing partial entry is dropped: with len 20 and unit 6 the entries at 0, 6 and 12 are
  // checked and the last 2 bytes are ignored.
  for (int i = 0; i + unit <= len; i += unit) {
    if (!Dht::IsMartianPeer(peers + i, unit)) {
      out.append(reinterpret_cast<const char*>(peers + i), unit);
    }
  }
  return out;
}

}  // namespace

// A host passed in stays the caller's and must remain valid while the node is in use; own_host_ is
// filled just for the null case.
Dht::Dht(IDhtHost* host) {
  if (host == nullptr) {
    own_host_ = std::make_unique<SystemDhtHost>();
    host = own_host_.get();
  }
  host_ = host;
}

Dht::~Dht() = default;

// Flushes after each message, so the log is up to date even if the process dies right after.
// Without a debug stream it does nothing.
void Dht::debugf(const char* fmt, ...) const {
  if (dht_debug_ == nullptr) return;
  va_list args;
  va_start(args, fmt);
  vfprintf(dht_debug_, fmt, args);
  va_end(args);
  fflush(dht_debug_);
}

// Bytes outside 32 to 126 become dots, so packet contents cannot put control characters in the
// log. It does not flush; the debugf that callers issue next does.
void Dht::debug_printable(const unsigned char* buf, size_t len) const {
  if (dht_debug_ == nullptr) return;
  for (size_t i = 0; i < len; ++i) {
    putc(buf[i] >= 32 && buf[i] <= 126 ? buf[i] : '.', dht_debug_);
  }
}

// Returns 1, or -1 with errno set, and EBUSY if state from an earlier start remains. A negative
// socket means that family is not used and gets no bucket table.
int Dht::dht_init(int s, int s6, const unsigned char* id, const unsigned char* v) {
  if (writer_ || dht_socket_ >= 0 || dht_socket6_ >= 0 || !buckets_.empty() || !buckets6_.empty()) {
    errno = EBUSY;
    return -1;
  }
  searches_.clear();
  numsearches_ = 0;
  storage_.clear();
  numstorage_ = 0;
  stored_peers_ = 0;

  // Tables built before the failure must go, or the next dht_init would be refused with EBUSY.
  // errno is saved because freeing memory may change it.
  auto fail = [this]() {
    int saved = errno;
    buckets_.clear();
    buckets6_.clear();
    errno = saved;
    return -1;
  };
  // A table starts as a single bucket whose lower bound is the zero id, so it covers the whole id
  // space.
  auto make_table = [](Table* t, int af) {
    auto b = std::make_unique<Bucket>();
    b->af = af;
    memset(b->first, 0, 20);
    b->count = 0;
    b->time = 0;
    b->cachedlen = 0;
    memset(&b->cached, 0, sizeof(b->cached));
    t->push_back(std::move(b));
  };
  if (s >= 0) {
    if (host_->SetNonBlocking(s) < 0) return fail();
    make_table(&buckets_, AF_INET);
  }
  if (s6 >= 0) {
    if (host_->SetNonBlocking(s6) < 0) return fail();
    make_table(&buckets6_, AF_INET6);
  }

  memcpy(myid_, id, 20);
  now_ = host_->Now();
  mybucket_grow_time_ = now_;
  mybucket6_grow_time_ = now_;
  confirm_nodes_time_ = now_ + RandomBelow(3);
  // Kept to 16 bits, the width in which a search number is read back from a transaction id.
  search_id_ = static_cast<uint16_t>(host_->Random() & 0xffff);
  search_time_ = 0;
  next_blacklisted_ = 0;
  memset(blacklist_, 0, sizeof(blacklist_));
  memset(blacklist_len_, 0, sizeof(blacklist_len_));
  token_bucket_time_ = now_;
  token_bucket_tokens_ = kRateTokens;
  memset(secret_, 0, sizeof(secret_));
  memset(oldsecret_, 0, sizeof(oldsecret_));
  // This is the last step that can fail, so the sockets and writer_ are set after it and a failed
  // start does not look like a running node. It needs now_, from which the next rotation is timed.
  if (rotate_secrets() < 0) return fail();

  dht_socket_ = s;
  dht_socket6_ = s6;
  writer_ = std::make_unique<DhtMessageWriter>(myid_, v);
  expire_buckets(AF_INET);
  expire_buckets(AF_INET6);
  return 1;
}

int Dht::dht_uninit() {
  // A node whose sockets were detached still holds its state, so "running" is what counts here;
  // otherwise a detached node could never be freed nor started again.
  if (!writer_) {
    errno = EINVAL;
    return -1;
  }
  // The sockets are forgotten, not closed; closing them is left to the caller.
  dht_socket_ = -1;
  dht_socket6_ = -1;
  buckets_.clear();
  buckets6_.clear();
  storage_.clear();
  numstorage_ = 0;
  stored_peers_ = 0;
  searches_.clear();
  numsearches_ = 0;
  writer_.reset();
  return 1;
}

// Both sockets are prepared before either is stored, so a failure keeps the old pair in use. A
// negative value detaches that family, and sends to it then fail with EAFNOSUPPORT. No bucket
// table is created here for a family that had none.
int Dht::dht_reset_socket(int s, int s6) {
  if (s >= 0 && host_->SetNonBlocking(s) < 0) return -1;
  if (s6 >= 0 && host_->SetNonBlocking(s6) < 0) return -1;
  dht_socket_ = s;
  dht_socket6_ = s6;
  return 0;
}

// Refills when the bucket is empty, by the time since the last refill and not since it ran dry. If
// that was 2 seconds ago it gets 200 tokens; from 4 seconds on it gets the full 400. Within the
// same second it gets 0 and the request is refused. A clock that went back counts as 0 seconds.
bool Dht::token_bucket() {
  if (token_bucket_tokens_ == 0) {
    int64_t seconds = std::max<int64_t>(0, now_ - token_bucket_time_);
    token_bucket_tokens_ =
        static_cast<int>(std::min<int64_t>(kRateTokens, kRateRefillPerSecond * seconds));
    token_bucket_time_ = now_;
  }
  if (token_bucket_tokens_ == 0) return false;
  --token_bucket_tokens_;
  return true;
}

// Call it with buflen 0 when just the timers need to run. A packet must be followed by a zero
// byte, so buf needs buflen + 1 readable bytes; without that zero the call returns -1 before
// TimedWork and does not write *tosleep.
int Dht::dht_periodic(const void* buf, size_t buflen, const sockaddr* from, int fromlen,
                      long* tosleep, dht_callback* callback, void* closure) {
  if (!writer_) {
    // Nothing to run; the caller may still poll its socket, so keep it from spinning.
    *tosleep = 60;
    errno = EINVAL;
    return -1;
  }
  // Read once per call, so the packet handling and the timed work below share one time.
  now_ = host_->Now();

  if (buflen > 0) {
    const unsigned char* data = static_cast<const unsigned char*>(buf);
    if (from == nullptr || is_martian(from, fromlen)) {
      debugf("Received packet from martian address.\n");
    } else if (node_blacklisted(from, fromlen)) {
      debugf("Received packet from blacklisted node.\n");
    } else {
      if (data[buflen] != '\0') {
        debugf("Unterminated message.\n");
        errno = EINVAL;
        return -1;
      }
      HandleMessage(data, buflen, from, fromlen, callback, closure);
    }
  }

  TimedWork(tosleep, callback, closure);
  return 1;
}

// Filters come before any state changes: unparseable messages, errors and zero ids go first, then
// our own messages, then requests over the rate limit. What is left is dispatched by kind.
void Dht::HandleMessage(const unsigned char* buf, size_t len, const sockaddr* from, int fromlen,
                        dht_callback* callback, void* closure) {
  // About 6 KiB: kept off the stack of the thread that drives the node.
  auto m = std::make_unique<DhtMessage>();
  const char* why = "";
  int kind = ParseDhtMessage(buf, len, m.get(), &why);
  if (kind == DHT_MSG_NONE || kind == DHT_MSG_ERROR || is_zero(m->id)) {
    debugf("Unparseable message: %s ", why);
    debug_printable(buf, len);
    debugf("\n");
    return;
  }
  // A broadcast can come back to the node that sent it.
  if (id_cmp(m->id, myid_) == 0) {
    debugf("Received message from self.\n");
    return;
  }
  // Relies on the enum placing requests after DHT_MSG_REPLY. Replies cost no token, so a flood of
  // requests cannot starve our own searches of their answers.
  if (kind > DHT_MSG_REPLY && !token_bucket()) {
    debugf("Dropping request due to rate limiting.\n");
    return;
  }

  switch (kind) {
    case DHT_MSG_REPLY:
      HandleReply(*m, from, fromlen, callback, closure);
      break;
    case DHT_MSG_PING:
      debugf("Ping (%d)!\n", m->tid_len);
      // The last argument says how well the node is known: 2 when it answered a request of ours, 1
      // when it merely sent us something, 0 when another node told us about it.
      new_node(m->id, from, fromlen, 1);
      send_pong(from, fromlen, m->tid, m->tid_len);
      break;
    case DHT_MSG_FIND_NODE:
      debugf("Find node!\n");
      new_node(m->id, from, fromlen, 1);
      send_closest_nodes(from, fromlen, m->tid, m->tid_len, m->target, m->want, 0, nullptr, nullptr,
                         0);
      break;
    case DHT_MSG_GET_PEERS:
      debugf("Get_peers!\n");
      new_node(m->id, from, fromlen, 1);
      if (is_zero(m->info_hash)) {
        debugf("Eek!  Got get_peers with no info_hash.\n");
        send_error(from, fromlen, m->tid, m->tid_len, kErrorCode, "Get_peers with no info_hash");
      } else {
        // The token goes out with the reply, and the sender has to return it in a later
        // announce_peer. Stored peers are limited to the sender's own address family; if there are
        // none, it still gets nodes and the token.
        unsigned char token[8];
        make_token(from, false, token);
        send_closest_nodes(from, fromlen, m->tid, m->tid_len, m->info_hash, m->want,
                           from->sa_family, find_storage(m->info_hash), token, 8);
      }
      break;
    case DHT_MSG_ANNOUNCE_PEER:
      debugf("Announce peer!\n");
      new_node(m->id, from, fromlen, 1);
      HandleAnnounce(*m, from, fromlen);
      break;
    case DHT_MSG_BROADCAST:
      // A broadcast raises two events: this one carries the sender's socket address, so the caller
      // can answer it, and the fallthrough then reports the sender as a peer, just as for a
      // broadcast reply.
      callback(closure, DHT_EVENT_BROADCAST, m->info_hash, from, fromlen);
      [[fallthrough]];
    case DHT_MSG_BROADCAST_REPLY: {
      // The port value is stored low byte first: the sender wrote its route port swapped, so the
      // two bytes read in network order give the route port back.
      unsigned char peer[18];
      uint16_t value = static_cast<uint16_t>(m->port);
      if (from->sa_family == AF_INET) {
        memcpy(peer, &reinterpret_cast<const sockaddr_in*>(from)->sin_addr, 4);
        // A parsed port of 0xE11A is stored as the bytes 1A E1, which read in network order give
        // 0x1AE1, or 6881.
        peer[4] = value & 0xff;
        peer[5] = value >> 8;
        callback(closure, DHT_EVENT_LAN_VALUES, m->info_hash, peer, 6);
      } else if (from->sa_family == AF_INET6) {
        memcpy(peer, &reinterpret_cast<const sockaddr_in6*>(from)->sin6_addr, 16);
        peer[16] = value & 0xff;
        peer[17] = value >> 8;
        callback(closure, DHT_EVENT_LAN_VALUES6, m->info_hash, peer, 18);
      }
      break;
    }
    default:
      break;
  }
}

// The echoed transaction id says what is being answered: two letters name the request and the
// other two bytes hold the search number for "ap" and "gp". No table of open requests is needed
// for this.
void Dht::HandleReply(const DhtMessage& m, const sockaddr* from, int fromlen,
                      dht_callback* callback, void* closure) {
  if (m.tid_len != 4) {
    debugf("Broken node truncates transaction ids: ");
    debug_printable(m.tid, m.tid_len);
    debugf("\n");
    blacklist_node(m.id, from, fromlen);
    return;
  }
  uint16_t ttid = 0;
  if (tid_match(m.tid, m.tid_len, "pn", nullptr)) {
    debugf("Pong!\n");
    new_node(m.id, from, fromlen, 2);
    return;
  }
  if (tid_match(m.tid, m.tid_len, "ap", &ttid)) {
    debugf("Got reply to announce_peer.\n");
    // Looked up by number and family together. If the search is gone, the reply still shows that
    // the sender is alive, so it is kept at level 1.
    Search* sr = find_search(ttid, from->sa_family);
    if (sr == nullptr) {
      debugf("Unknown search!\n");
      new_node(m.id, from, fromlen, 1);
      return;
    }
    new_node(m.id, from, fromlen, 2);
    // Clears the pending request and marks the node as acked. A sender that is not in the search's
    // list changes nothing here.
    for (SearchNode& n : sr->nodes) {
      if (id_cmp(n.id, m.id) == 0) {
        n.request_time = 0;
        n.reply_time = now_;
        n.acked = true;
        n.pinged_count = 0;
        break;
      }
    }
    // See if we can announce to the next node.
    search_send_get_peers(sr, nullptr);
    return;
  }
  bool gp = tid_match(m.tid, m.tid_len, "gp", &ttid);
  if (!gp && !tid_match(m.tid, m.tid_len, "fn", nullptr)) {
    debugf("Unexpected reply: ");
    debug_printable(m.tid, m.tid_len);
    debugf("\n");
    return;
  }
  Search* sr = gp ? find_search(ttid, from->sa_family) : nullptr;
  // An IPv4 entry is 20 id bytes, 4 address bytes and 2 port bytes, 26 in all; an IPv6 entry is 20
  // + 16 + 2 = 38. So 52 bytes of nodes are two entries, while 50 bytes get the sender
  // blacklisted.
  if (m.nodes_len % 26 != 0 || m.nodes6_len % 38 != 0) {
    debugf("Unexpected length for node info!\n");
    blacklist_node(m.id, from, fromlen);
  } else if (gp && sr == nullptr) {
    debugf("Unknown search!\n");
    new_node(m.id, from, fromlen, 1);
  } else {
    new_node(m.id, from, fromlen, 2);
    for (int i = 0; i < m.nodes_len / 26; ++i) {
      const unsigned char* ni = m.nodes + i * 26;
      if (id_cmp(ni, myid_) == 0) continue;
      sockaddr_in sin;
      memset(&sin, 0, sizeof(sin));
      sin.sin_family = AF_INET;
      // Address and port arrive in network order, which is what the socket address holds, so they
      // are copied without swapping.
      memcpy(&sin.sin_addr, ni + 20, 4);
      memcpy(&sin.sin_port, ni + 24, 2);
      if (unusable_node(reinterpret_cast<sockaddr*>(&sin), sizeof(sin))) continue;
      new_node(ni, reinterpret_cast<sockaddr*>(&sin), sizeof(sin), 0);
      // Nodes of both families enter the routing tables, but a search takes those of its own
      // family.
      if (sr && sr->af == AF_INET) {
        insert_search_node(ni, reinterpret_cast<sockaddr*>(&sin), sizeof(sin), sr, false, nullptr,
                           0);
      }
    }
    for (int i = 0; i < m.nodes6_len / 38; ++i) {
      const unsigned char* ni = m.nodes6 + i * 38;
      if (id_cmp(ni, myid_) == 0) continue;
      sockaddr_in6 sin6;
      memset(&sin6, 0, sizeof(sin6));
      sin6.sin6_family = AF_INET6;
      memcpy(&sin6.sin6_addr, ni + 20, 16);
      memcpy(&sin6.sin6_port, ni + 36, 2);
      if (unusable_node(reinterpret_cast<sockaddr*>(&sin6), sizeof(sin6))) continue;
      new_node(ni, reinterpret_cast<sockaddr*>(&sin6), sizeof(sin6), 0);
      if (sr && sr->af == AF_INET6) {
        insert_search_node(ni, reinterpret_cast<sockaddr*>(&sin6), sizeof(sin6), sr, false, nullptr,
                           0);
      }
    }
    // Since we received a reply, the number of requests in flight has decreased by one.
    if (sr) search_send_get_peers(sr, nullptr);
  }

  if (sr) {
    // The sender joins the search as a node that has replied, together with its token, which a
    // later announce_peer to it must carry.
    insert_search_node(m.id, from, fromlen, sr, true, m.token, m.token_len);
    // Peers that can never be reached are not handed on.
    std::string values = UsablePeers(m.values, m.values_len, 6);
    if (!values.empty()) {
      // The data lives in a local string, so the callback has to copy what it wants to keep. sr is
      // used again below, so the callback must not stop the node or remove the search.
      callback(closure, DHT_EVENT_VALUES, sr->id, values.data(), values.size());
    }
    std::string values6 = UsablePeers(m.values6, m.values6_len, 18);
    if (!values6.empty()) {
      callback(closure, DHT_EVENT_VALUES6, sr->id, values6.data(), values6.size());
    }
  }
}

// Nothing is stored until the info hash, token and port have passed; a failure of any of them is
// answered with an error. The token is derived from the sender's address and port, so it shows
// that the sender received an earlier reply there.
void Dht::HandleAnnounce(const DhtMessage& m, const sockaddr* from, int fromlen) {
  if (is_zero(m.info_hash)) {
    debugf("Announce_peer with no info_hash.\n");
    send_error(from, fromlen, m.tid, m.tid_len, kErrorCode, "Announce_peer with no info_hash");
    return;
  }
  if (!token_match(m.token, m.token_len, from)) {
    debugf("Incorrect token for announce_peer.\n");
    send_error(from, fromlen, m.tid, m.tid_len, kErrorCode, "Announce_peer with wrong token");
    return;
  }
  if (m.port == 0) {
    debugf("Announce_peer with forbidden port %d.\n", m.port);
    send_error(from, fromlen, m.tid, m.tid_len, kErrorCode,
               "Announce_peer with forbidden port number");
    return;
  }
  unsigned short port = static_cast<unsigned short>(m.port);
  storage_store(m.info_hash, from, port);
  // The announcing device's own addresses are stored under the same port, each in a copy of the
  // sender's socket address; a trailing partial address is not used.
  if (from->sa_family == AF_INET) {
    for (int i = 0; i + 4 <= m.hostaddrs_len; i += 4) {
      sockaddr_in sin;
      memcpy(&sin, from, sizeof(sin));
      memcpy(&sin.sin_addr, m.hostaddrs + i, 4);
      storage_store(m.info_hash, reinterpret_cast<sockaddr*>(&sin), port);
    }
  } else if (from->sa_family == AF_INET6) {
    for (int i = 0; i + 16 <= m.hostaddrs_len; i += 16) {
      sockaddr_in6 sin6;
      memcpy(&sin6, from, sizeof(sin6));
      memcpy(&sin6.sin6_addr, m.hostaddrs + i, 16);
      storage_store(m.info_hash, reinterpret_cast<sockaddr*>(&sin6), port);
    }
  }
  // Even if storage failed, the peer's announcement is answered as accepted.
  send_pong(from, fromlen, m.tid, m.tid_len);
}

// Runs the jobs that are due, then sets *tosleep to the time left until confirm_nodes_time_ or
// search_time_, whichever comes first. Secret rotation and expiry do not shorten the sleep; they
// run at the first call after they fall due.
void Dht::TimedWork(long* tosleep, dht_callback* callback, void* closure) {
  // A failed rotation does not move rotate_secrets_time_, so it is tried again at the next call.
  if (now_ >= rotate_secrets_time_) rotate_secrets();

  if (now_ >= expire_stuff_time_) {
    expire_buckets(AF_INET);
    expire_buckets(AF_INET6);
    expire_storage();
    expire_searches();
  }

  // search_time_ 0 means no search is waiting. Searches stepped less than 5 seconds ago are passed
  // over. The second loop picks the earliest next time among the unfinished ones, after the steps
  // may have finished some: a step_time of 1000 and a random 4 give 1019.
  if (search_time_ > 0 && now_ >= search_time_) {
    for (Search& sr : searches_) {
      if (!sr.done && sr.step_time + 5 <= now_) search_step(&sr, callback, closure);
    }
    search_time_ = 0;
    for (Search& sr : searches_) {
      if (sr.done) continue;
      int64_t tm = sr.step_time + 15 + RandomBelow(10);
      if (search_time_ == 0 || search_time_ > tm) search_time_ = tm;
    }
  }

  if (now_ >= confirm_nodes_time_) {
    int soon = 0;
    soon |= bucket_maintenance(AF_INET);
    soon |= bucket_maintenance(AF_INET6);
    // The neighbourhood is looked after when the buckets needed nothing, and just for a family
    // whose own bucket grew in the last 150 seconds. Work in either place brings the next check to
    // within 5 to 24 seconds instead of 60 to 179.
    if (!soon) {
      if (mybucket_grow_time_ >= now_ - 150) soon |= neighbourhood_maintenance(AF_INET);
      if (mybucket6_grow_time_ >= now_ - 150) soon |= neighbourhood_maintenance(AF_INET6);
    }
    // Given the timeouts in bucket_maintenance, with a 22-second period we can refresh the
    // whole table in about 20 minutes.
    confirm_nodes_time_ = now_ + (soon ? 5 + RandomBelow(20) : 60 + RandomBelow(120));
  }

  *tosleep = confirm_nodes_time_ > now_ ? static_cast<long>(confirm_nodes_time_ - now_) : 0;
  if (search_time_ > 0) {
    if (search_time_ <= now_) {
      *tosleep = 0;
    } else if (*tosleep > search_time_ - now_) {
      *tosleep = static_cast<long>(search_time_ - now_);
    }
  }
}

// Common way out for the messages composed in this class, so the blacklist holds for answers as
// well as requests. Returns -1 with EINVAL for no address, EPERM for a blacklisted one and
// EAFNOSUPPORT when the family has no socket.
int Dht::dht_send(const void* buf, size_t len, int flags, const sockaddr* to, int tolen) {
  if (to == nullptr || tolen <= 0) {
    errno = EINVAL;
    return -1;
  }
  if (node_blacklisted(to, tolen)) {
    debugf("Attempting to send to blacklisted node.\n");
    errno = EPERM;
    return -1;
  }
  int s = -1;
  if (to->sa_family == AF_INET) {
    s = dht_socket_;
  } else if (to->sa_family == AF_INET6) {
    s = dht_socket6_;
  }
  if (s < 0) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  return static_cast<int>(host_->SendTo(s, buf, len, flags, to, tolen));
}

// Like the other send_ methods, it uses writer_ unchecked, so the node must be running. A negative
// length from the writer means nothing is sent.
int Dht::send_ping(const sockaddr* sa, int salen, const unsigned char* tid, int tid_len) {
  char buf[kDhtSmallMsgSize];
  int n = writer_->Ping(buf, sizeof(buf), tid, tid_len);
  if (n < 0) return -1;
  debugf("Sending ping.\n");
  return dht_send(buf, n, 0, sa, salen);
}

// Also serves as the positive answer to announce_peer.
int Dht::send_pong(const sockaddr* sa, int salen, const unsigned char* tid, int tid_len) {
  char buf[kDhtSmallMsgSize];
  int n = writer_->Pong(buf, sizeof(buf), tid, tid_len);
  if (n < 0) return -1;
  return dht_send(buf, n, 0, sa, salen);
}

int Dht::send_find_node(const sockaddr* sa, int salen, const unsigned char* tid, int tid_len,
                        const unsigned char* target, int want) {
  char buf[kDhtSmallMsgSize];
  int n = writer_->FindNode(buf, sizeof(buf), tid, tid_len, target, want);
  if (n < 0) return -1;
  return dht_send(buf, n, 0, sa, salen);
}

int Dht::send_get_peers(const sockaddr* sa, int salen, const unsigned char* tid, int tid_len,
                        const unsigned char* info_hash) {
  char buf[kDhtSmallMsgSize];
  int n = writer_->GetPeers(buf, sizeof(buf), tid, tid_len, info_hash);
  if (n < 0) return -1;
  return dht_send(buf, n, 0, sa, salen);
}

int Dht::send_announce_peer(const sockaddr* sa, int salen, const unsigned char* tid, int tid_len,
                            const unsigned char* info_hash, unsigned short port,
                            const unsigned char* hostaddrs, int hostaddrs_len,
                            const unsigned char* token, int token_len) {
  char buf[kDhtSmallMsgSize];
  int n = writer_->AnnouncePeer(buf, sizeof(buf), tid, tid_len, info_hash, port, hostaddrs,
                                hostaddrs_len, token, token_len);
  if (n < 0) return -1;
  return dht_send(buf, n, 0, sa, salen);
}

int Dht::send_error(const sockaddr* sa, int salen, const unsigned char* tid, int tid_len, int code,
                    const char* message) {
  char buf[kDhtSmallMsgSize];
  int n = writer_->Error(buf, sizeof(buf), tid, tid_len, code, message);
  if (n < 0) return -1;
  return dht_send(buf, n, 0, sa, salen);
}

// Answers find_node, with no storage or token, and get_peers, with both where available. In want,
// bit 1 asks for IPv4 nodes and bit 2 for IPv6, so 3 gives both; a negative value falls back to
// the family of the receiver.
int Dht::send_closest_nodes(const sockaddr* sa, int salen, const unsigned char* tid, int tid_len,
                            const unsigned char* id, int want, int af, const Storage* st,
                            const unsigned char* token, int token_len) {
  unsigned char nodes[kBucketSize * 26];
  unsigned char nodes6[kBucketSize * 38];
  int numnodes = 0;
  int numnodes6 = 0;

  if (want < 0) want = sa->sa_family == AF_INET ? 1 : 2;
  // Looks at the id's own bucket and its neighbours on both sides, because close nodes may lie
  // just across a bucket border. The count is carried from call to call, and out has room for
  // kBucketSize entries. A family without a table yields no nodes.
  auto gather = [&](int family, unsigned char* out, int* count) {
    int index = find_bucket(id, family);
    if (index < 0) return;
    const Table& t = *table(family);
    *count = buffer_closest_nodes(out, *count, id, *t[index]);
    if (index + 1 < static_cast<int>(t.size())) {
      *count = buffer_closest_nodes(out, *count, id, *t[index + 1]);
    }
    if (index > 0) *count = buffer_closest_nodes(out, *count, id, *t[index - 1]);
  };
  if (want & 1) gather(AF_INET, nodes, &numnodes);
  if (want & 2) gather(AF_INET6, nodes6, &numnodes6);

  std::vector<std::string> values;
  bool give_values = st != nullptr && !st->peers.empty();
  if (give_values) {
    int len = af == AF_INET ? 4 : 16;
    // The random start spreads requests over the peers when there are more than the 50 that fit in
    // one answer. The loop wraps around once: with 3 peers and start 2 it visits 2, 0, 1.
    // give_values ensures the size is not 0 here.
    size_t start = RandomBelow(static_cast<uint32_t>(st->peers.size()));
    size_t j = start;
    do {
      const Peer& p = st->peers[j];
      if (p.len == len) {
        std::string item(reinterpret_cast<const char*>(p.ip), len);
        // Ports are stored in host order, so this one is swapped for the wire. An item is 6 bytes
        // for IPv4 and 18 for IPv6.
        uint16_t port = htons(p.port);
        item.append(reinterpret_cast<const char*>(&port), 2);
        values.push_back(std::move(item));
      }
      j = (j + 1) % st->peers.size();
    } while (j != start && values.size() < 50);
  }

  char buf[kDhtLargeMsgSize];
  int n = writer_->NodesPeers(buf, sizeof(buf), tid, tid_len, nodes, numnodes * 26, nodes6,
                              numnodes6 * 38, token, token_len, give_values ? &values : nullptr);
  if (n < 0) return -1;
  return dht_send(buf, n, 0, sa, salen);
}

int Dht::broadcast(const unsigned char* info_hash, unsigned short port, const sockaddr* to,
                   int tolen) {
  return SendBroadcast(&DhtMessageWriter::Broadcast, info_hash, port, to, tolen);
}

int Dht::broadcast_reply(const unsigned char* info_hash, unsigned short port, const sockaddr* to,
                         int tolen) {
  return SendBroadcast(&DhtMessageWriter::BroadcastReply, info_hash, port, to, tolen);
}

// Shared path of broadcast and broadcast_reply, which differ just in the writer method passed as
// compose. A node that is not running gives EINVAL.
int Dht::SendBroadcast(BroadcastComposer compose, const unsigned char* info_hash,
                       unsigned short port, const sockaddr* to, int tolen) {
  if (!writer_) {
    errno = EINVAL;
    return -1;
  }
  char buf[kDhtSmallMsgSize];
  int n = (writer_.get()->*compose)(buf, sizeof(buf), info_hash, port);
  if (n < 0) return -1;
  return dht_send(buf, n, 0, to, tolen);
}

// The current secret must be copied before it is overwritten, so that tokens given out under it
// are still accepted until the next rotation. That comes 900 to 2699 seconds later. Too few random
// bytes count as a failure with EIO.
int Dht::rotate_secrets() {
  memcpy(oldsecret_, secret_, sizeof(secret_));
  int rc = host_->dht_random_bytes(secret_, sizeof(secret_));
  if (rc < 0) return -1;
  if (rc != static_cast<int>(sizeof(secret_))) {
    errno = EIO;
    return -1;
  }
  rotate_secrets_time_ = now_ + 900 + RandomBelow(1800);
  return 1;
}

// Hashes the secret with the sender's address and port into 8 bytes. The same sender gets the same
// token while the secret lasts, so issued tokens need not be stored.
void Dht::make_token(const sockaddr* sa, bool old, unsigned char* token_return) const {
  const void* ip = nullptr;
  int iplen = 0;
  uint16_t port = 0;
  if (sa->sa_family == AF_INET) {
    const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(sa);
    ip = &sin->sin_addr;
    iplen = 4;
    port = ntohs(sin->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const sockaddr_in6* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip = &sin6->sin6_addr;
    iplen = 16;
    port = ntohs(sin6->sin6_port);
  } else {
    memset(token_return, 0, 8);
    return;
  }
  dht_hash(token_return, 8, old ? oldsecret_ : secret_, 8, ip, iplen, &port, 2);
}

// Recomputes the token and compares, first with the current secret and then with the previous one,
// so a rotation between get_peers and announce_peer does no harm. The length is checked first
// because memcmp reads 8 bytes.
bool Dht::token_match(const unsigned char* token, int token_len, const sockaddr* sa) const {
  if (token_len != 8) return false;
  unsigned char t[8];
  make_token(sa, false, t);
  if (memcmp(t, token, 8) == 0) return true;
  make_token(sa, true, t);
  return memcmp(t, token, 8) == 0;
}

}  // namespace qv
