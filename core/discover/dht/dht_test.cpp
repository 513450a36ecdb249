/*
 * Drives the DHT engine through its public calls, with a fake host that supplies the clock and
 * records the datagrams sent. DhtTest feeds handmade datagrams to one node through dht_periodic,
 * then parses what landed in host_.sent and checks counters and events. DhtPairTest joins several
 * nodes: each send goes into a queue, and Pump delivers it to the members it is addressed to. Time
 * moves only when a test changes host.now, and timed work waits for the next call into the node,
 * so the order of clock changes, ticks and deliveries matters.
 */
#include "core/discover/dht/dht.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/discover/dht/dht_message_reader.h"
#include "core/discover/dht/dht_message_writer.h"
#include "tests/support/discover/fake_dht_host.h"

namespace qv {
namespace {

using namespace std::string_literals;
using test::FakeDhtHost;
using test::Ipv4;

// The pointer is valid only as long as the string; a temporary lasts to the end of the full
// expression.
const unsigned char* U(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The first byte settles the bucket and most distance comparisons, while `fill` keeps the
// remaining bytes equal between ids unless a test varies it.
std::string Id(unsigned char first, unsigned char fill = 0x11) {
  std::string id(20, static_cast<char>(fill));
  id[0] = static_cast<char>(first);
  return id;
}

// The s suffix keeps the trailing zero, which makes the four bytes of a version.
const std::string kVersion = "QUV\0"s;
const std::string kHash = "HHHHHHHHHHHHHHHHHHHH";

struct Event {
  int event;
  std::string hash;
  std::string data;
};

// Copies the hash and the data, so that events can be examined after the call that raised them has
// returned.
void Collect(void* closure, int event, const unsigned char* info_hash, const void* data,
             size_t data_len) {
  auto* events = static_cast<std::vector<Event>*>(closure);
  events->push_back({event, std::string(reinterpret_cast<const char*>(info_hash), 20),
                     std::string(static_cast<const char*>(data), data_len)});
}

// The parsed form of one sent datagram.
struct Out {
  DhtMsgKind kind;
  std::unique_ptr<DhtMessage> msg;
  std::string raw;
};
// The raw bytes are kept beside the parsed form because several tests compare whole messages or
// search for error text.
Out ParseSent(const std::string& raw) {
  Out o{DHT_MSG_NONE, std::make_unique<DhtMessage>(), raw};
  o.kind = ParseDhtMessage(U(raw), raw.size(), o.msg.get());
  return o;
}

// Built from the length, since transaction ids such as "pn\0\0" contain zero bytes.
std::string Tid(const DhtMessage& m) {
  return std::string(reinterpret_cast<const char*>(m.tid), m.tid_len);
}

class DhtTest : public ::testing::Test {
 protected:
  static constexpr int kSocket = 7;

  // Our id starts with 0x00, so it lies in the lower half of the id space and ids from 0x80 up lie
  // in the other half. The second socket is -1, which leaves IPv6 off.
  void SetUp() override {
    myid_ = Id(0x00, 0x22);
    ASSERT_EQ(dht_.dht_init(kSocket, -1, U(myid_), U(kVersion)), 1);
  }

  // Hands one datagram to the node, with the trailing zero byte it requires.
  int Deliver(const std::string& datagram, const sockaddr_in& from) {
    std::string buf = datagram + '\0';
    long tosleep = 0;
    // The length passed leaves out the added zero byte. Timed work that is due may run in the same
    // call, so host_.sent can contain more than the answer.
    return dht_.dht_periodic(buf.data(), datagram.size(), reinterpret_cast<const sockaddr*>(&from),
                             sizeof(from), &tosleep, Collect, &events_);
  }

  // A null datagram makes the call do timed work only.
  void Tick() {
    long tosleep = 0;
    dht_.dht_periodic(nullptr, 0, nullptr, 0, &tosleep, Collect, &events_);
  }

  std::string Ping(const std::string& id, const std::string& tid = "t1") {
    char buf[kDhtSmallMsgSize];
    int n = DhtMessageWriter(U(id), nullptr).Ping(buf, sizeof(buf), U(tid), tid.size());
    return std::string(buf, n);
  }

  // The default transaction id is the one the node puts in its own pings, so an unsolicited pong
  // passes as a reply and its sender becomes a good node.
  std::string Pong(const std::string& id, const std::string& tid = "pn\0\0"s) {
    char buf[kDhtSmallMsgSize];
    int n = DhtMessageWriter(U(id), nullptr).Pong(buf, sizeof(buf), U(tid), tid.size());
    return std::string(buf, n);
  }

  std::string GetPeers(const std::string& id, const std::string& hash) {
    char buf[kDhtSmallMsgSize];
    int n = DhtMessageWriter(U(id), nullptr).GetPeers(buf, sizeof(buf), U("gq"), 2, U(hash));
    return std::string(buf, n);
  }

  std::string Announce(const std::string& id, const std::string& hash, unsigned port,
                       const std::string& hostaddrs, const std::string& token) {
    // The large buffer is needed for announcements with up to 127 IPv4 addresses, 508 bytes of
    // them.
    char buf[kDhtLargeMsgSize];
    int n = DhtMessageWriter(U(id), nullptr)
                .AnnouncePeer(buf, sizeof(buf), U("aq"), 2, U(hash), port, U(hostaddrs),
                              hostaddrs.size(), U(token), token.size());
    return std::string(buf, n);
  }

  // Replies the node sent whose transaction id echoes `tid`.
  std::vector<Out> RepliesTo(const std::string& tid) {
    std::vector<Out> out;
    for (const auto& s : host_.sent) {
      Out o = ParseSent(s.data);
      // Error answers are not parsed as replies, so they are recognized by the raw "y" entry with
      // the value "e".
      if ((o.kind == DHT_MSG_REPLY || o.raw.find("1:y1:ee") != std::string::npos) &&
          Tid(*o.msg) == tid) {
        out.push_back(std::move(o));
      }
    }
    return out;
  }

  // Asks for a token as `from` and returns it.
  std::string TokenFor(const std::string& id, const sockaddr_in& from) {
    // Clears the record of sent datagrams, so callers must not expect earlier ones to remain. An
    // empty result stands for anything but exactly one reply, which is why callers first assert a
    // size of 8.
    host_.sent.clear();
    Deliver(GetPeers(id, kHash), from);
    std::vector<Out> replies = RepliesTo("gq");
    if (replies.size() != 1) return "";
    const DhtMessage& m = *replies[0].msg;
    return std::string(reinterpret_cast<const char*>(m.token), m.token_len);
  }

  // Declared before dht_, which holds a pointer to it: members are destroyed in reverse order, so
  // the host outlives the node.
  FakeDhtHost host_;
  Dht dht_{&host_};
  std::string myid_;
  std::vector<Event> events_;
};

TEST_F(DhtTest, LifecycleErrors) {
  errno = 0;
  // SetUp has already started this node, so a second start is refused as busy.
  EXPECT_EQ(dht_.dht_init(kSocket, -1, U(myid_), U(kVersion)), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(dht_.dht_search(U(kHash), 9527, AF_INET6, nullptr, 0, Collect, &events_), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);

  std::string unterminated = Ping(Id(0x40)) + 'x';
  long tosleep;
  sockaddr_in from = Ipv4("10.0.0.9", 6881);
  // The byte just behind the stated length is 'x' instead of zero, which must be rejected before
  // anything is parsed.
  EXPECT_EQ(dht_.dht_periodic(unterminated.data(), unterminated.size() - 1,
                              reinterpret_cast<sockaddr*>(&from), sizeof(from), &tosleep, Collect,
                              &events_),
            -1);
  EXPECT_EQ(errno, EINVAL);

  EXPECT_EQ(dht_.dht_uninit(), 1);
  EXPECT_EQ(dht_.dht_uninit(), -1);
  EXPECT_EQ(errno, EINVAL);
  // After a full stop the same object can be started again.
  EXPECT_EQ(dht_.dht_init(kSocket, -1, U(myid_), U(kVersion)), 1);
}

// A node whose socket was detached (the app went to the background) still holds its state; it
// must be possible to free it and start it again.
TEST_F(DhtTest, DetachedNodeCanBeFreedAndRestarted) {
  ASSERT_EQ(dht_.dht_reset_socket(-1, -1), 0);
  errno = 0;
  // Without a destination the call fails as well; errno is checked only for the call that names a
  // group.
  EXPECT_EQ(dht_.broadcast(U(kHash), 9527, nullptr, 0), -1);
  sockaddr_in group = Ipv4("224.0.0.88", 8848);
  EXPECT_EQ(dht_.broadcast(U(kHash), 9527, reinterpret_cast<sockaddr*>(&group), sizeof(group)), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
  EXPECT_EQ(dht_.dht_uninit(), 1);
  EXPECT_EQ(dht_.dht_init(kSocket, -1, U(myid_), U(kVersion)), 1);
}

TEST_F(DhtTest, InitFailsWithoutSecret) {
  FakeDhtHost host;
  // The node needs random bytes for its secret. When it can't get them, the start has to fail and
  // leave no buckets behind.
  host.fail_random_bytes = true;
  Dht dht(&host);
  EXPECT_EQ(dht.dht_init(kSocket, -1, U(myid_), nullptr), -1);
  EXPECT_FALSE(dht.running());
  EXPECT_EQ(dht.CountBuckets(AF_INET), 0);
}

TEST_F(DhtTest, AnswersPingsOnlyFromAcceptableSenders) {
  struct Case {
    const char* name;
    std::string datagram;
    sockaddr_in from;
    bool answered;
  };
  // Each case has its own id and address, so a rise in the node count can only come from the case
  // being run.
  const Case cases[] = {
      {"ordinary", Ping(Id(0x40), "t1"), Ipv4("10.0.0.2", 6881), true},
      {"loopback", Ping(Id(0x41), "t1"), Ipv4("127.0.0.1", 6881), false},
      {"multicast", Ping(Id(0x42), "t1"), Ipv4("224.0.0.88", 6881), false},
      {"zero network", Ping(Id(0x43), "t1"), Ipv4("0.1.2.3", 6881), false},
      {"port 0", Ping(Id(0x44), "t1"), Ipv4("10.0.0.3", 0), false},
      {"own id", Ping(myid_, "t1"), Ipv4("10.0.0.4", 6881), false},
      {"zero id", Ping(std::string(20, '\0'), "t1"), Ipv4("10.0.0.5", 6881), false},
      {"error reply", "d1:eli201e3:bade1:t2:t11:y1:ee", Ipv4("10.0.0.6", 6881), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.sent.clear();
    int nodes_before = dht_.CountNodes(AF_INET);
    // The call reports success even for a datagram it ignores; only the missing answer and the
    // unchanged count show the refusal.
    EXPECT_EQ(Deliver(c.datagram, c.from), 1);
    std::vector<Out> replies = RepliesTo("t1");
    ASSERT_EQ(replies.size(), c.answered ? 1u : 0u);
    EXPECT_EQ(dht_.CountNodes(AF_INET), nodes_before + (c.answered ? 1 : 0));
    if (c.answered) {
      char buf[kDhtSmallMsgSize];
      int n = DhtMessageWriter(U(myid_), U(kVersion)).Pong(buf, sizeof(buf), U("t1"), 2);
      // Compares the entire answer byte for byte, so our id and version are covered along with the
      // echoed transaction id.
      EXPECT_EQ(replies[0].raw, std::string(buf, n));
      EXPECT_EQ(test::AddressText(reinterpret_cast<sockaddr*>(&host_.sent[0].to)),
                test::AddressText(reinterpret_cast<const sockaddr*>(&c.from)));
    }
  }
}

TEST_F(DhtTest, RateLimiterDropsQueriesBeyondItsTokens) {
  sockaddr_in from = Ipv4("10.0.0.2", 6881);
  auto answered = [&](int count) {
    int n = 0;
    for (int i = 0; i < count; ++i) {
      host_.sent.clear();
      Deliver(Ping(Id(0x40), "rl"), from);
      n += static_cast<int>(RepliesTo("rl").size());
    }
    return n;
  };
  // The clock stands still, so only the initial 400 tokens are available and the last ping goes
  // unanswered.
  EXPECT_EQ(answered(401), 400);
  // Replies spend no token: a pong from a new node is still taken.
  Deliver(Pong(Id(0x50)), Ipv4("10.0.0.3", 6881));
  EXPECT_EQ(dht_.CountNodes(AF_INET), 2);

  host_.now += 1;
  // One second brings back 100 tokens. Ten seconds would bring 1000, but the store is capped at
  // 400, as the last check shows.
  EXPECT_EQ(answered(101), 100);
  host_.now += 10;
  EXPECT_EQ(answered(401), 400);
}

TEST_F(DhtTest, TokensSurviveOneRotationButNotTwo) {
  sockaddr_in peer = Ipv4("10.0.0.2", 6881);
  const std::string peer_id = Id(0x40);
  const std::string token = TokenFor(peer_id, peer);
  ASSERT_EQ(token.size(), 8u);

  // Reduces an announcement to a short verdict. For a refusal it cuts the message out of the raw
  // bytes, from "Announce_peer" up to "e1:t", where the error list closes and the transaction id
  // begins.
  auto announce_result = [&](const std::string& tok, const sockaddr_in& from) {
    host_.sent.clear();
    Deliver(Announce(peer_id, kHash, 9527, "", tok), from);
    std::vector<Out> replies = RepliesTo("aq");
    if (replies.size() != 1) return std::string("no reply");
    if (replies[0].kind == DHT_MSG_REPLY) return std::string("accepted");
    size_t at = replies[0].raw.find("Announce_peer");
    return replies[0].raw.substr(at, replies[0].raw.find("e1:t") - at);
  };

  EXPECT_EQ(announce_result(token, peer), "accepted");
  // A token is bound to the address and port it was given to.
  EXPECT_EQ(announce_result(token, Ipv4("10.0.0.2", 6882)), "Announce_peer with wrong token");
  // A token of the wrong length gets the same answer as one with the wrong contents.
  EXPECT_EQ(announce_result("short", peer), "Announce_peer with wrong token");

  // Rotation happens within 900 to 2699 seconds.
  host_.now += 2700;
  // 2700 seconds is past the longest interval, so this tick is sure to rotate. The token now
  // matches the previous secret and is still accepted; the second rotation discards that one too.
  Tick();
  EXPECT_EQ(announce_result(token, peer), "accepted");
  host_.now += 2700;
  Tick();
  EXPECT_EQ(announce_result(token, peer), "Announce_peer with wrong token");
}

TEST_F(DhtTest, AnnouncementErrorsAndStoredAddresses) {
  sockaddr_in peer = Ipv4("10.0.0.2", 6881);
  const std::string peer_id = Id(0x40);
  const std::string token = TokenFor(peer_id, peer);
  ASSERT_EQ(token.size(), 8u);
  const std::string zero_hash(20, '\0');

  struct Case {
    const char* name;
    std::string hash;
    unsigned port;
    std::string hostaddrs;
    const char* error;  // null: accepted
    std::vector<std::string> stored;
  };
  const Case cases[] = {
      {"no info hash", zero_hash, 9527, "", "Announce_peer with no info_hash", {}},
      {"port 0", Id(0x61), 0, "", "Announce_peer with forbidden port number", {}},
      {"two addresses",
       Id(0x62),
       9527,
       "\xc0\xa8\x01\x02\xc0\xa8\x01\x03"s,
       nullptr,
       {"\x0a\x00\x00\x02\x25\x37"s, "\xc0\xa8\x01\x02\x25\x37"s, "\xc0\xa8\x01\x03\x25\x37"s}},
      {"unusable host addresses",
       Id(0x64),
       9527,
       "\x00\x00\x00\x00\x7f\x00\x00\x01\xe0\x00\x00\x01\xff\xff\xff\xff\xc0\xa8\x01\x02"s,
       nullptr,
       {"\x0a\x00\x00\x02\x25\x37"s, "\xc0\xa8\x01\x02\x25\x37"s}},
      {"partial address unused",
       Id(0x63),
       9527,
       "\xc0\xa8\x01\x02\xc0\xa8"s,
       nullptr,
       {"\x0a\x00\x00\x02\x25\x37"s, "\xc0\xa8\x01\x02\x25\x37"s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.sent.clear();
    // One token serves all the cases although it was requested for another hash: it is tied to the
    // sender, not to what is announced.
    Deliver(Announce(peer_id, c.hash, c.port, c.hostaddrs, token), peer);
    std::vector<Out> replies = RepliesTo("aq");
    ASSERT_EQ(replies.size(), 1u);
    if (c.error) {
      EXPECT_NE(replies[0].raw.find(c.error), std::string::npos) << replies[0].raw;
      EXPECT_NE(replies[0].raw.find("d1:eli203e"), std::string::npos);
    } else {
      EXPECT_EQ(replies[0].kind, DHT_MSG_REPLY);
    }
    std::vector<std::string> stored;
    // Also checked after a refusal, where the list must be empty.
    for (const auto& p : dht_.StoredPeers(U(c.hash))) stored.emplace_back(p.begin(), p.end());
    EXPECT_EQ(stored, c.stored);
  }

  // get_peers answers with what was stored, and refuses an empty hash.
  host_.sent.clear();
  Deliver(GetPeers(Id(0x41), Id(0x62)), Ipv4("10.0.0.3", 6881));
  std::vector<Out> replies = RepliesTo("gq");
  ASSERT_EQ(replies.size(), 1u);
  // Three peers of 6 bytes each.
  EXPECT_EQ(replies[0].msg->values_len, 18);
  host_.sent.clear();
  Deliver(GetPeers(Id(0x41), zero_hash), Ipv4("10.0.0.3", 6881));
  replies = RepliesTo("gq");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0].raw.find("Get_peers with no info_hash"), std::string::npos);
}

// BitTorrent nodes send "implied_port" beside "port", in either order; the stored port is the one
// the key "port" carries.
TEST_F(DhtTest, AnnouncementFromBitTorrentNodeStoresThePortKey) {
  // The source port differs from the announced 6881, so storing the source port by mistake would
  // show.
  sockaddr_in peer = Ipv4("10.0.0.2", 7000);
  const std::string peer_id = Id(0x40);
  const std::string token = TokenFor(peer_id, peer);
  ASSERT_EQ(token.size(), 8u);
  struct Case {
    const char* name;
    std::string before_hash, after_hash;
  };
  // The last two cases put "port" ahead of "implied_port", which breaks the sorted key order of
  // bencoding, and must still be understood.
  const Case cases[] = {
      {"implied_port 1 before port", "12:implied_porti1e", "4:porti6881e"},
      {"implied_port 0 before port", "12:implied_porti0e", "4:porti6881e"},
      {"implied_port 1 after port", "", "4:porti6881e12:implied_porti1e"},
      {"implied_port 0 after port", "", "4:porti6881e12:implied_porti0e"},
  };
  unsigned char first = 0x70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new hash for each case, so a peer stored by an earlier one can't make a later one pass.
    const std::string hash = Id(first++);
    const std::string datagram = "d1:ad2:id20:" + peer_id + c.before_hash +
                                 "9:info_hash20:" + hash + c.after_hash + "5:token8:" + token +
                                 "e1:q13:announce_peer1:t2:aq1:y1:qe";
    host_.sent.clear();
    Deliver(datagram, peer);
    std::vector<Out> replies = RepliesTo("aq");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].kind, DHT_MSG_REPLY);
    std::vector<std::string> stored;
    for (const auto& p : dht_.StoredPeers(U(hash))) stored.emplace_back(p.begin(), p.end());
    EXPECT_EQ(stored, std::vector<std::string>{"\x0a\x00\x00\x02\x1a\xe1"s});  // port 6881
  }
}

// Nodes and peers that other nodes list are only taken when they can be real: never unspecified,
// loopback (the sender is another host), multicast, broadcast, nor this node itself.
TEST_F(DhtTest, RepliesNeverAddUnusableNodesOrPeers) {
  const sockaddr_in self = Ipv4("10.0.0.1", 6881);
  host_.own = {self};
  const sockaddr_in replier = Ipv4("10.0.0.2", 6881);
  const std::string replier_id = Id(0x40);
  // Gives the search somebody to ask; with an empty table it would finish at once and send no
  // get_peers.
  Deliver(Pong(replier_id), replier);
  ASSERT_EQ(dht_.CountNodes(AF_INET), 1);

  ASSERT_EQ(dht_.dht_search(U(kHash), 0, AF_INET, nullptr, 0, Collect, &events_), 1);
  // The reply built below has to carry the transaction id of the running search, so it is taken
  // from the query just sent.
  std::string tid;
  for (const auto& sent : host_.sent) {
    Out o = ParseSent(sent.data);
    if (o.kind == DHT_MSG_GET_PEERS) tid = Tid(*o.msg);
  }
  ASSERT_EQ(tid.size(), 4u);

  // Builds one compact record of 26 bytes: id, address and port. The sockaddr fields are already
  // in network order and can be copied as they are.
  auto node = [](unsigned char first, const char* dotted, uint16_t port) {
    sockaddr_in sin = Ipv4(dotted, port);
    return Id(first) + std::string(reinterpret_cast<const char*>(&sin.sin_addr), 4) +
           std::string(reinterpret_cast<const char*>(&sin.sin_port), 2);
  };
  const std::string bad_nodes = node(0x41, "0.0.0.0", 6881) + node(0x42, "127.0.0.1", 6881) +
                                node(0x43, "224.0.0.1", 6881) + node(0x44, "10.0.0.1", 6881) +
                                node(0x45, "255.255.255.255", 6881);
  const std::string good_node = node(0x46, "10.0.0.9", 6881);
  // Four unusable addresses with a valid port, then a valid address with port 0.
  const std::string bad_values[] = {"\x00\x00\x00\x00\x25\x37"s, "\x7f\x00\x00\x01\x25\x37"s,
                                    "\xe0\x00\x00\x01\x25\x37"s, "\xff\xff\xff\xff\x25\x37"s,
                                    "\x0a\x00\x00\x07\x00\x00"s};
  const std::string good_value = "\x0a\x00\x00\x07\x25\x37"s;
  std::string values = "6:valuesl";
  for (const std::string& v : bad_values) values += "6:" + v;
  values += "6:" + good_value + "e";
  const std::string nodes = bad_nodes + good_node;
  // Six records of 26 bytes make a node list of 156. The length is computed, so entries can be
  // added without touching the message.
  const std::string reply = "d1:rd2:id20:" + replier_id + "5:nodes" + std::to_string(nodes.size()) +
                            ":" + nodes + "5:token8:TTTTTTTT" + values + "e1:t4:" + tid + "1:y1:re";
  host_.sent.clear();
  events_.clear();
  Deliver(reply, replier);

  EXPECT_EQ(dht_.CountNodes(AF_INET), 2);  // the replier and 10.0.0.9
  std::vector<std::string> handed;
  for (const Event& e : events_) {
    if (e.event == DHT_EVENT_VALUES) handed.push_back(e.data);
  }
  // Only the good value may reach the callback, and without any of the rejected ones around it.
  EXPECT_EQ(handed, std::vector<std::string>{good_value});

  // Nothing is ever sent to an unusable address while the search goes on.
  for (int i = 0; i < 10; ++i) {
    // Steps of 20 seconds exceed the 15 second pause between queries, so each round may ask again.
    host_.now += 20;
    Tick();
  }
  bool asked_good = false;
  for (const auto& sent : host_.sent) {
    const std::string to = test::AddressText(reinterpret_cast<const sockaddr*>(&sent.to));
    SCOPED_TRACE(to);
    EXPECT_TRUE(to == "10.0.0.2:6881" || to == "10.0.0.9:6881");
    // Guards against an empty pass: the good node from the list must really have been contacted.
    asked_good = asked_good || to == "10.0.0.9:6881";
  }
  EXPECT_TRUE(asked_good);
}

TEST_F(DhtTest, StorageIsCappedPerHashAndInAll) {
  sockaddr_in peer = Ipv4("10.0.0.2", 6881);
  const std::string peer_id = Id(0x40);
  const std::string token = TokenFor(peer_id, peer);
  ASSERT_EQ(token.size(), 8u);

  // Each announcement stores the sender and 127 addresses of its own.
  int next_address = 0;
  // next_address runs on across calls, so no address repeats and each one counts as a new peer.
  // All of them start with 11, and the counter fills the other three bytes.
  auto announce = [&](const std::string& hash) {
    std::string addrs;
    for (int i = 0; i < 127; ++i, ++next_address) {
      addrs += "\x0b"s + static_cast<char>(next_address >> 16) +
               static_cast<char>(next_address >> 8) + static_cast<char>(next_address);
    }
    // The whole test takes 579 such seconds, short of the 32 minutes after which stored peers
    // expire and of the 900 seconds before the first possible token rotation.
    host_.now += 1;  // stay clear of the rate limiter
    Deliver(Announce(peer_id, hash, 9527, addrs, token), peer);
  };

  // Offers 17 x 128 = 2176 entries, of which the sender is the same each time, to go past the
  // limit for one hash.
  for (int i = 0; i < 17; ++i) announce(Id(0x70));
  EXPECT_EQ(dht_.StoredPeers(U(Id(0x70))).size(), static_cast<size_t>(Dht::kMaxPeersPerHash));

  // 33 more hashes are offered, but the total limit is reached when 32 are stored, so the last
  // ones get no entry.
  for (int h = 1; h < 34; ++h) {
    for (int i = 0; i < 17; ++i) announce(Id(0x70, static_cast<unsigned char>(h)));
  }
  EXPECT_EQ(dht_.CountStoredPeers(), Dht::kMaxStoredPeers);
  EXPECT_EQ(dht_.CountStoredHashes(), 32);
  // Full storage still answers an announcement as accepted.
  host_.sent.clear();
  announce(Id(0x71));
  std::vector<Out> replies = RepliesTo("aq");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].kind, DHT_MSG_REPLY);
  // The asker is told yes, yet nothing was stored for the new hash.
  EXPECT_TRUE(dht_.StoredPeers(U(Id(0x71))).empty());
}

TEST_F(DhtTest, BrokenRepliesBlacklistTheirSender) {
  struct Case {
    const char* name;
    std::string datagram;
  };
  const std::string id = Id(0x40);
  // Replies must carry a transaction id of 4 bytes and a node list in whole records; 27 is not a
  // multiple of 26.
  const Case cases[] = {
      {"3-byte transaction id", "d1:rd2:id20:" + id + "e1:t3:pn\0" + "1:y1:re"},
      {"27-byte node list",
       "d1:rd2:id20:" + id + "5:nodes27:" + std::string(27, 'n') + "e1:t4:fn\0\0"s + "1:y1:re"},
  };
  int port = 7000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sends from a new port. The blacklist compares ports too, so the earlier case has
    // no influence.
    sockaddr_in from = Ipv4("10.0.0.2", ++port);
    Deliver(c.datagram, from);
    EXPECT_TRUE(dht_.IsBlacklisted(reinterpret_cast<sockaddr*>(&from), sizeof(from)));
    host_.sent.clear();
    // Uses another id to show that the address is blocked, whatever id it claims.
    Deliver(Ping(Id(0x41), "t1"), from);
    EXPECT_TRUE(RepliesTo("t1").empty());
    errno = 0;
    // The block covers our own traffic as well: sending to the address fails with EPERM.
    EXPECT_EQ(dht_.dht_send("x", 1, 0, reinterpret_cast<sockaddr*>(&from), sizeof(from)), -1);
    EXPECT_EQ(errno, EPERM);
  }
}

TEST_F(DhtTest, BlacklistKeepsTheLastTenAddresses) {
  std::vector<sockaddr_in> senders;
  for (int i = 0; i < 11; ++i) {
    senders.push_back(Ipv4("10.0.1.1", static_cast<uint16_t>(8000 + i)));
    // A transaction id of one byte is enough to be blacklisted. The senders differ only in port
    // and so take separate entries; the eleventh overwrites the slot of the first.
    Deliver("d1:rd2:id20:" + Id(0x40) + "e1:t1:x1:y1:re", senders.back());
  }
  EXPECT_FALSE(dht_.IsBlacklisted(reinterpret_cast<sockaddr*>(&senders[0]), sizeof(sockaddr_in)));
  for (int i = 1; i < 11; ++i) {
    EXPECT_TRUE(dht_.IsBlacklisted(reinterpret_cast<sockaddr*>(&senders[i]), sizeof(sockaddr_in)));
  }
}

TEST_F(DhtTest, LocalNetworkQueriesRaiseEventsAndStayOutOfTheTable) {
  char buf[kDhtSmallMsgSize];
  DhtMessageWriter other(U(Id(0x40)), U(kVersion));
  sockaddr_in from = Ipv4("192.168.1.20", 8848);
  const std::string lan_peer = "\xc0\xa8\x01\x14\x25\x37"s;  // 192.168.1.20, route port 9527

  int n = other.Broadcast(buf, sizeof(buf), U(kHash), 9527);
  Deliver(std::string(buf, n), from);
  // A query from the local network raises two events: one with the asker's socket address, so that
  // it can be answered, and one with its address and announced port as a compact peer.
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].event, DHT_EVENT_BROADCAST);
  EXPECT_EQ(events_[0].hash, kHash);
  ASSERT_EQ(events_[0].data.size(), sizeof(sockaddr_in));
  EXPECT_EQ(test::AddressText(reinterpret_cast<const sockaddr*>(events_[0].data.data())),
            "192.168.1.20:8848");
  EXPECT_EQ(events_[1].event, DHT_EVENT_LAN_VALUES);
  EXPECT_EQ(events_[1].data, lan_peer);

  events_.clear();
  n = other.BroadcastReply(buf, sizeof(buf), U(kHash), 9527);
  Deliver(std::string(buf, n), from);
  // An answer raises only the peer event, since there is nobody to reply to.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].event, DHT_EVENT_LAN_VALUES);
  EXPECT_EQ(events_[0].data, lan_peer);

  // Our own query coming back from the group is from self.
  events_.clear();
  // Carries our own id, as a copy looped back by the multicast group would, and must raise
  // nothing.
  n = DhtMessageWriter(U(myid_), U(kVersion)).Broadcast(buf, sizeof(buf), U(kHash), 9527);
  Deliver(std::string(buf, n), Ipv4("192.168.1.10", 8848));
  EXPECT_TRUE(events_.empty());

  // Neither side of the exchange may put its sender into the routing table.
  EXPECT_EQ(dht_.CountNodes(AF_INET), 0);
  for (const auto& s : host_.sent) {
    EXPECT_EQ(ParseSent(s.data).kind, DHT_MSG_FIND_NODE) << "only maintenance may be sent";
  }
}

TEST_F(DhtTest, SearchWithEmptyTableEndsAtOnceAndIsReused) {
  ASSERT_EQ(dht_.dht_search(U(kHash), 9527, AF_INET, nullptr, 0, Collect, &events_), 1);
  // With no candidates there is nobody to wait for, so the search completes inside dht_search,
  // even though a port was given.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].event, DHT_EVENT_SEARCH_DONE);
  EXPECT_EQ(events_[0].hash, kHash);
  int tid = dht_.SearchTid(U(kHash), AF_INET);
  ASSERT_GE(tid, 0);

  host_.now += 100;
  Tick();
  ASSERT_EQ(dht_.dht_search(U(kHash), 9527, AF_INET, nullptr, 0, Collect, &events_), 1);
  // Searching again for the same hash restarts the existing entry: same transaction id, still one
  // search, and a second completion event.
  EXPECT_EQ(dht_.SearchTid(U(kHash), AF_INET), tid);
  EXPECT_EQ(dht_.CountSearches(), 1);
  EXPECT_EQ(events_.size(), 2u);
}

TEST_F(DhtTest, SearchSlotsAreCapped) {
  // Finished searches are recycled once the list is full.
  for (int i = 0; i < Dht::kMaxSearches + 5; ++i) {
    std::string hash = Id(0x30, 0) + "";
    // Two bytes hold the counter, so all the hashes differ and none restarts an earlier search.
    hash[1] = static_cast<char>(i >> 8);
    hash[2] = static_cast<char>(i);
    ASSERT_EQ(dht_.dht_search(U(hash), 9527, AF_INET, nullptr, 0, Collect, &events_), 1);
  }
  // The clock has not moved, so nothing has expired: slots were reused only because the list was
  // full.
  EXPECT_EQ(dht_.CountSearches(), Dht::kMaxSearches);

  // Running ones are not: with a silent node in the table no search can finish.
  ASSERT_EQ(dht_.dht_uninit(), 1);
  ASSERT_EQ(dht_.dht_init(kSocket, -1, U(myid_), U(kVersion)), 1);
  // The ping puts one node in the table. This test does not answer for it, so each search below
  // keeps waiting for its reply.
  Deliver(Ping(Id(0x40)), Ipv4("10.0.0.2", 6881));
  for (int i = 0; i < Dht::kMaxSearches; ++i) {
    std::string hash = Id(0x30, 0);
    hash[1] = static_cast<char>(i >> 8);
    hash[2] = static_cast<char>(i);
    ASSERT_EQ(dht_.dht_search(U(hash), 9527, AF_INET, nullptr, 0, Collect, &events_), 1);
  }
  errno = 0;
  EXPECT_EQ(dht_.dht_search(U(kHash), 9527, AF_INET, nullptr, 0, Collect, &events_), -1);
  // A list full of running searches has no slot to give, and the new request is refused.
  EXPECT_EQ(errno, ENOSPC);
}

TEST_F(DhtTest, FullBucketHoldingOwnIdSplits) {
  // Own id is all 0x00 in its first byte: eight nodes from the upper half fill the only bucket.
  for (int i = 0; i < 8; ++i) {
    // Queries alone do not make a node good, so all eight count as dubious when the bucket is
    // full.
    Deliver(Ping(Id(static_cast<unsigned char>(0x80 + i))), Ipv4("10.0.0.2", 7000 + i));
  }
  EXPECT_EQ(dht_.CountBuckets(AF_INET), 1);
  EXPECT_EQ(dht_.CountNodes(AF_INET), 8);

  // The ninth splits it; the insertion starts over in the split table, where the upper half is
  // still full: it keeps the newcomer as a candidate. Each full-bucket pass pings one dubious
  // node that was not pinged in the last 15 seconds.
  host_.sent.clear();
  // Dubious nodes normally hold back a split, but a table with a single bucket may split
  // regardless.
  Deliver(Ping(Id(0x90)), Ipv4("10.0.0.3", 7100));
  EXPECT_EQ(dht_.CountBuckets(AF_INET), 2);
  EXPECT_EQ(dht_.CountNodes(AF_INET), 8);
  int pings = 0;
  for (const auto& s : host_.sent) {
    Out o = ParseSent(s.data);
    if (o.kind == DHT_MSG_PING && Tid(*o.msg) == "pn\0\0"s) ++pings;
  }
  // One ping comes from the pass before the split and one from the pass after it; the second pass
  // skips the node just pinged and picks another.
  EXPECT_EQ(pings, 2);

  // The lower half holds our own id and has room.
  Deliver(Ping(Id(0x01)), Ipv4("10.0.0.4", 7200));
  EXPECT_EQ(dht_.CountNodes(AF_INET), 9);
}

TEST_F(DhtTest, FindNodeAnswersWithGoodNodesClosestFirst) {
  // Unsolicited pongs make good nodes (they replied).
  const std::string far = Id(0xf0), near = Id(0x41), nearer = Id(0x40, 0x12);
  // Added from far to near, so that the order of the answer can't simply be the order of arrival.
  Deliver(Pong(far), Ipv4("10.0.0.2", 7001));
  Deliver(Pong(near), Ipv4("10.0.0.3", 7002));
  Deliver(Pong(nearer), Ipv4("10.0.0.4", 7003));
  // Known only from a query: not good, not given.
  Deliver(Ping(Id(0x40, 0x13)), Ipv4("10.0.0.5", 7004));

  char buf[kDhtSmallMsgSize];
  // Seen from the target, `nearer` differs first in the second byte, `near` in the lowest bit of
  // the first byte and `far` in its top bit. The node with fill 0x13 would be nearer than all
  // three, since 0x13 ^ 0x11 is 2 against 3 for `nearer`, but it has not replied.
  int n = DhtMessageWriter(U(Id(0x7f)), nullptr)
              .FindNode(buf, sizeof(buf), U("fq"), 2, U(Id(0x40, 0x11)), -1);
  host_.sent.clear();
  Deliver(std::string(buf, n), Ipv4("10.0.0.6", 7005));
  std::vector<Out> replies = RepliesTo("fq");
  ASSERT_EQ(replies.size(), 1u);
  const DhtMessage& m = *replies[0].msg;
  // Three records of 26 bytes: the asker and the node known from a query are both absent.
  ASSERT_EQ(m.nodes_len, 3 * 26);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.nodes), 20), nearer);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.nodes + 26), 20), near);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.nodes + 52), 20), far);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.nodes + 20), 6),
            "\x0a\x00\x00\x04\x1b\x5b"s);
  EXPECT_EQ(m.token_len, 0);
}

// Engines that reach each other through in-memory datagram queues.
class DhtPairTest : public ::testing::Test {
 protected:
  // The engine points at the host and the send hook at the Member, so a Member must not move; this
  // is why the fixture holds them by unique_ptr. The host stands before the engine so that it is
  // destroyed after it.
  struct Member {
    std::string address;
    FakeDhtHost host;
    std::unique_ptr<Dht> dht;
    std::vector<Event> events;
    sockaddr_in sin;
  };
  struct Datagram {
    sockaddr_in from;
    sockaddr_in to;
    std::string data;
  };

  Member* Add(const char* dotted, const std::string& id) {
    auto m = std::make_unique<Member>();
    m->sin = Ipv4(dotted, 8848);
    m->address = test::AddressText(reinterpret_cast<sockaddr*>(&m->sin));
    m->dht = std::make_unique<Dht>(&m->host);
    // A different seed for each member keeps their random choices from running in step.
    m->host.seed = static_cast<uint32_t>(members_.size() + 7);
    Member* raw = m.get();
    // Set before dht_init, so that anything sent during the start is queued as well. The sender's
    // address is filled in here, as a network would do.
    m->host.on_send = [this, raw](const FakeDhtHost::Sent& s) {
      queue_.push_back({raw->sin, s.to, s.data});
    };
    EXPECT_EQ(m->dht->dht_init(3, -1, U(id), U(kVersion)), 1);
    members_.push_back(std::move(m));
    return raw;
  }

  void Deliver(Member* m, const Datagram& d) {
    std::string buf = d.data + '\0';
    long tosleep;
    m->dht->dht_periodic(buf.data(), d.data.size(), reinterpret_cast<const sockaddr*>(&d.from),
                         sizeof(d.from), &tosleep, Collect, &m->events);
  }

  // Delivers queued datagrams until none are left; the multicast group reaches everyone else.
  void Pump() {
    // The guard ends a run in which the nodes would keep answering each other for ever.
    for (int guard = 0; !queue_.empty() && guard < 10000; ++guard) {
      // Copied and removed before delivery, because the receiver may append to the queue while it
      // handles the datagram.
      Datagram d = queue_.front();
      queue_.pop_front();
      std::string to = test::AddressText(reinterpret_cast<sockaddr*>(&d.to));
      for (auto& m : members_) {
        bool group = to.rfind("224.0.0.88:", 0) == 0;
        // Group traffic goes to everyone whose IP differs from the sender's, on any port. Other
        // traffic needs an exact match of address and port, and a datagram for an unknown address
        // is dropped.
        if ((group && m->sin.sin_addr.s_addr != d.from.sin_addr.s_addr) || m->address == to) {
          Deliver(m.get(), d);
        }
      }
    }
  }

  // Advances every clock and runs the timed work.
  void Advance(int seconds) {
    // Nothing is delivered until every clock has moved and each node has done its timed work, so
    // replies are handled at the same time on all sides.
    for (auto& m : members_) {
      m->host.now += seconds;
      long tosleep;
      m->dht->dht_periodic(nullptr, 0, nullptr, 0, &tosleep, Collect, &m->events);
    }
    Pump();
  }

  static bool Has(const std::vector<Event>& events, int event) {
    for (const Event& e : events) {
      if (e.event == event) return true;
    }
    return false;
  }

  std::vector<std::unique_ptr<Member>> members_;
  std::deque<Datagram> queue_;
};

TEST_F(DhtPairTest, AnnouncementIsFoundByALaterLookup) {
  Member* a = Add("10.0.0.1", Id(0x10));
  Member* b = Add("10.0.0.2", Id(0xe0));

  // With no bootstrap, b only learns of a when a queries it.
  char buf[kDhtSmallMsgSize];
  // Forged in a's name. b learns of a from the query, and its pong carries the transaction id a
  // uses for pings, so a takes it as a reply and stores b.
  int n = DhtMessageWriter(U(Id(0x10)), U(kVersion)).Ping(buf, sizeof(buf), U("pn\0\0"s), 4);
  queue_.push_back({a->sin, b->sin, std::string(buf, n)});
  Pump();
  ASSERT_EQ(a->dht->CountNodes(AF_INET), 1);
  ASSERT_EQ(b->dht->CountNodes(AF_INET), 1);

  const std::string addrs = "\xc0\xa8\x01\x07"s;
  ASSERT_EQ(a->dht->dht_search(U(kHash), 9527, AF_INET, U(addrs), 4, Collect, &a->events), 1);
  Pump();
  // Up to 100 seconds in steps of 5, enough for several rounds of the search with their 15 second
  // pauses.
  for (int i = 0; i < 20 && !Has(a->events, DHT_EVENT_SEARCH_DONE); ++i) Advance(5);
  ASSERT_TRUE(Has(a->events, DHT_EVENT_SEARCH_DONE));
  // One peer is a's own address as b saw it and the other is the host address a sent along.
  EXPECT_EQ(b->dht->StoredPeers(U(kHash)).size(), 2u);

  // A lookup without announcing gets both stored peers back.
  a->events.clear();
  // Port 0 makes it a pure lookup, which reuses the finished search for this hash.
  ASSERT_EQ(a->dht->dht_search(U(kHash), 0, AF_INET, nullptr, 0, Collect, &a->events), 1);
  Pump();
  for (int i = 0; i < 20 && !Has(a->events, DHT_EVENT_VALUES); ++i) Advance(5);
  std::string values;
  for (const Event& e : a->events) {
    if (e.event == DHT_EVENT_VALUES) values = e.data;
  }
  // Two peers of 6 bytes; their order is left open and each is searched for separately.
  ASSERT_EQ(values.size(), 12u);
  EXPECT_NE(values.find("\x0a\x00\x00\x01\x25\x37"s), std::string::npos);
  EXPECT_NE(values.find("\xc0\xa8\x01\x07\x25\x37"s), std::string::npos);
}

TEST_F(DhtPairTest, BroadcastIsAnsweredByWhoHoldsTheHash) {
  Member* a = Add("10.0.0.1", Id(0x10));
  Member* b = Add("10.0.0.2", Id(0xe0));
  Member* c = Add("10.0.0.3", Id(0xe1));

  sockaddr_in group = Ipv4("224.0.0.88", 8848);
  ASSERT_GT(a->dht->broadcast(U(kHash), 9527, reinterpret_cast<sockaddr*>(&group), sizeof(group)),
            0);
  // Delivers the query to b and c; a is left out as its sender.
  Pump();
  // b holds the hash and answers the asker alone; c does not.
  for (const Event& e : b->events) {
    if (e.event != DHT_EVENT_BROADCAST) continue;
    // Copied out of the event string because its bytes need not be aligned for a sockaddr_in.
    sockaddr_in asker;
    memcpy(&asker, e.data.data(), sizeof(asker));
    // Answers with port 9528, which differs from the port in the query, so the two can be told
    // apart in the events.
    ASSERT_GT(b->dht->broadcast_reply(U(e.hash), 9528, reinterpret_cast<sockaddr*>(&asker),
                                      sizeof(asker)),
              0);
  }
  Pump();

  ASSERT_EQ(b->events.size(), 2u);
  EXPECT_EQ(b->events[1].data, "\x0a\x00\x00\x01\x25\x37"s);
  ASSERT_EQ(a->events.size(), 1u);
  EXPECT_EQ(a->events[0].event, DHT_EVENT_LAN_VALUES);
  // Shows b's address with the port from the answer: 9528 is 25 38.
  EXPECT_EQ(a->events[0].data, "\x0a\x00\x00\x02\x25\x38"s);
  EXPECT_EQ(c->events.size(), 2u);  // c heard the query but did not answer
  // Discovery on the local network leaves the routing tables of both sides empty.
  EXPECT_EQ(a->dht->CountNodes(AF_INET) + b->dht->CountNodes(AF_INET), 0);
}

}  // namespace
}  // namespace qv
