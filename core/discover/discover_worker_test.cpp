/*
 * Checks the discovery worker from two sides. One fixture calls its event, expiry and erase
 * methods directly on the test's thread, with a clock the test can move and a store that records
 * what it is given. The other starts the real thread on real sockets in a private network
 * namespace, where a plain UDP socket plays the other device and ZeroMQ sockets stand for the rest
 * of the program. What goes in is a compact peer or a broadcast; what is checked is the store
 * call, the database row, the hand-off message or the datagram sent back. The direct tests never
 * call Initialize, while the loop tests must publish the exit broadcast before CleanUp.
 */
#include "core/discover/discover_worker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/discover/dht/dht_message_reader.h"
#include "core/discover/dht/dht_message_writer.h"
#include "core/discover/discover_data_store.h"
#include "core/discover/discover_requests.h"
#include "core/foundation/account/config.h"
#include "core/foundation/base/hex.h"
#include "core/foundation/base/log.h"
#include "core/foundation/os/sha1.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_dht_peer.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/selection.h"
#include "tests/support/account_names.h"
#include "tests/support/discover/private_netns.h"
#include "tests/support/exit_broadcast.h"
#include "tests/support/failing_poll.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace qv {
namespace {

using namespace std::string_literals;

// Gives the raw 20-byte digest, the form in which DHT events and messages carry a hash; HexOf
// turns it into the text used for rows and store calls.
std::string Sha1B(const std::string& s) {
  std::string out;
  Sha1Bin(s, &out);
  return out;
}

std::string HexOf(const std::string& bin) {
  std::string out;
  BinToHex('x', bin, &out);
  return out;
}

// The pointer borrows the bytes of s. Passing a temporary works only when the pointer is used up
// within the same full expression.
const unsigned char* U(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

struct PeerRow {
  std::string info_hash, host;
  int port;
  bool is_lan;
};

std::vector<PeerRow> PeerRows() {
  std::vector<PeerRow> rows;
  // The order here fixes the column numbers read in the loop below: 0 hash, 1 host, 2 port, 3 LAN
  // flag. Change both together.
  const char* columns[] = {TableDHTPeer::COLUMN_INFO_HASH, TableDHTPeer::COLUMN_PEER_HOST,
                           TableDHTPeer::COLUMN_PEER_PORT, TableDHTPeer::COLUMN_PEER_IS_LAN};
  // A selection with no condition added matches the whole table, so tests can also count rows they
  // did not expect.
  Selection all;
  auto cursor = GetContentResolver()->sQuery(TableDHTPeer::URI, columns, 4, &all, nullptr);
  while (cursor->MoveToNext()) {
    rows.push_back(
        {cursor->GetString(0), cursor->GetString(1), cursor->GetInt32(2), cursor->GetBool(3)});
  }
  return rows;
}

// Reads the table afresh on each call, so it can be polled while the worker thread is still
// writing. The LAN flag is not compared.
bool HasRow(const std::string& hash_hex, const std::string& host, int port) {
  for (const PeerRow& r : PeerRows()) {
    if (r.info_hash == hash_hex && r.host == host && r.port == port) return true;
  }
  return false;
}

// Records what the worker hands to the store.
class FakeStore : public IDiscoverDataStore {
 public:
  // The fields follow the parameter order of StorePeer, which fills them by position.
  struct Call {
    std::string hex, host;
    int port;
    bool is_lan, is_ipv6;
  };
  // The hashes that count as this device's own. A peer announced under a hash outside this list is
  // filed as a stranger.
  std::vector<std::string> hashes;
  // Kept in call order and cleared by the tests between steps, so its size tells how many peers
  // the worker handed on in that step. Clearing it does not make the worker forget a peer.
  std::vector<Call> calls;

  err_t Initialize() override { return ERR_OK; }
  int GetPort() override { return Config::discover_port(); }
  std::string GetMyNodeId() override { return std::string(20, 'W'); }
  err_t GetSuperNodes(std::vector<std::string>*) override { return ERR_OK; }
  err_t GetInfoHashes(std::vector<std::string>* list) override {
    // Appends to the caller's list and leaves what is already in it.
    list->insert(list->end(), hashes.begin(), hashes.end());
    return ERR_OK;
  }
  err_t StorePort(int) override { return ERR_OK; }
  void StorePeer(const std::string& hex, const std::string& host, int port, bool is_lan,
                 bool is_ipv6) override {
    calls.push_back({hex, host, port, is_lan, is_ipv6});
  }
};

// The worker's handling of DHT events, expiry and erasure, driven directly without its thread.
class DiscoverWorkerEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalContextInit();
    ASSERT_EQ(StartupContentFramework(dir_.Sub("Database")), ERR_OK);
    Config::set_account_name("alice");
    // Must be the digest of the account name set just above, since the same value is given to the
    // fake store as the device's only own hash.
    own_ = Sha1B("alice");
    store_.hashes = {own_};
    // The stores made here hand peers on; something must take them, or ZeroMQ would keep them
    // for whichever socket binds the endpoint next.
    inner_ = std::make_unique<ZmqSocket>(GetGlobalContext(), ZMQ_PULL, 0);
    ASSERT_EQ(inner_->Bind("inproc://inner_pull_fronter"), ERR_OK);
    // The clock reads now_ at each call, so a test moves time by changing the field, without
    // sleeping.
    worker_.set_clock([this]() { return now_; });
  }
  void TearDown() override {
    // An inproc name can be bound by one socket at a time within a context, so the socket is
    // released here for the next test's SetUp to bind it again.
    inner_.reset();
    ShutdownContentFramework();
    Config::ResetToDefaults();
  }

  // The entry's length picks the event: 6 bytes are an IPv4 address and port (4 + 2); otherwise
  // the entry is taken as the 18-byte IPv6 form (16 + 2).
  void Lan(const std::string& hash, const std::string& compact) {
    worker_.OnDHTEvent(compact.size() == 6 ? DHT_EVENT_LAN_VALUES : DHT_EVENT_LAN_VALUES6, U(hash),
                       compact.data(), compact.size());
  }

  test::TempDir dir_;
  std::unique_ptr<ZmqSocket> inner_;
  // Declared before worker_, so it is destroyed after it: the worker only borrows the store.
  FakeStore store_;
  DiscoverWorker worker_{&store_};
  int64_t now_ = 1700000000;
  std::string own_;
};

// The same peer is handed on twice at most: when first seen, and again when first seen on the LAN.
// The second Lan call for it therefore adds nothing, and the hash of "bob", not being in the
// store's list, turns into the stranger key.
TEST_F(DiscoverWorkerEventsTest, StoresEachPeerOnceAndMarksLanSightingsOnce) {
  // The port is in network order: 0x25 * 256 + 0x37 = 9472 + 55 = 9527. The s suffix is needed
  // because the bytes contain zeros, at which a plain literal would be cut off.
  const std::string peer = "\x0a\x00\x00\x02\x25\x37"s;  // 10.0.0.2, port 9527
  worker_.OnDHTEvent(DHT_EVENT_VALUES, U(own_), peer.data(), peer.size());
  Lan(own_, peer);
  Lan(own_, peer);
  Lan(Sha1B("bob"), "\x0a\x00\x00\x03\x25\x38"s);
  // 2 + 13 + 1 address bytes and 2 port bytes make the 18-byte entry for fd00::1, port 9529.
  const std::string peer6 = "\xfd\x00"s + std::string(13, '\0') + "\x01\x25\x39"s;
  Lan(own_, peer6);
  // A values event carries whole entries only.
  const std::string two_and_a_half = peer + "\x0a\x00\x00\x04\x25\x37"s + "\x0a\x00\x00";
  worker_.OnDHTEvent(DHT_EVENT_VALUES, U(own_), two_and_a_half.data(), two_and_a_half.size());

  struct Expected {
    std::string hex, host;
    int port;
    bool is_lan, is_ipv6;
  };
  const Expected expected[] = {
      {HexOf(own_), "10.0.0.2", 9527, false, false},
      {HexOf(own_), "10.0.0.2", 9527, true, false},
      {kStrangerInfoHashHex, "10.0.0.3", 9528, true, false},
      {HexOf(own_), "fd00::1", 9529, true, true},
      {HexOf(own_), "10.0.0.4", 9527, false, false},
  };
  // Checked with ASSERT because the loop below indexes calls by the expected count and would read
  // past its end if there were fewer.
  ASSERT_EQ(store_.calls.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(store_.calls[i].hex, expected[i].hex);
    EXPECT_EQ(store_.calls[i].host, expected[i].host);
    EXPECT_EQ(store_.calls[i].port, expected[i].port);
    EXPECT_EQ(store_.calls[i].is_lan, expected[i].is_lan);
    EXPECT_EQ(store_.calls[i].is_ipv6, expected[i].is_ipv6);
  }
}

// A peer list may hold addresses that are never a peer, or this device itself; none is handed on.
TEST_F(DiscoverWorkerEventsTest, UnusablePeersAreNotHandedOn) {
  Config::set_route_port(9527);
  // Replaces the real interface list, so the outcome does not depend on the addresses of the
  // machine running the test.
  worker_.set_local_addresses([]() {
    DiscoverWorker::LocalAddresses local;
    local.own = {"\x0a\x00\x00\x01"s};
    local.broadcast = {"\x0a\x00\x00\xff"s};
    return local;
  });
  const std::string unusable[] = {
      "\x00\x00\x00\x00\x25\x37"s,  // 0.0.0.0
      "\x00\x01\x02\x03\x25\x37"s,  // 0.1.2.3
      "\x7f\x00\x00\x01\x25\x37"s,  // loopback, from another host
      "\xe0\x00\x00\x01\x25\x37"s,  // multicast
      "\xff\xff\xff\xff\x25\x37"s,  // broadcast
      "\x0a\x00\x00\xff\x25\x37"s,  // this host's network broadcast
      "\x0a\x00\x00\x01\x25\x37"s,  // this device: own address and route port
      "\x0a\x00\x00\x02\x00\x00"s,  // port 0
  };
  // The eight entries go in once as a single 48-byte event and then one by one as LAN sightings,
  // so both ways in are covered, and one bad entry must not let the next through.
  std::string values;
  for (const std::string& v : unusable) values += v;
  worker_.OnDHTEvent(DHT_EVENT_VALUES, U(own_), values.data(), values.size());
  for (const std::string& v : unusable) Lan(own_, v);
  const std::string unusable6[] = {
      std::string(16, '\0') + "\x25\x37"s,                   // ::
      std::string(15, '\0') + "\x01\x25\x37"s,               // ::1
      "\xff\x02"s + std::string(13, '\0') + "\x01\x25\x37"s  // ff02::1
  };
  for (const std::string& v : unusable6) {
    worker_.OnDHTEvent(DHT_EVENT_VALUES6, U(own_), v.data(), v.size());
  }
  EXPECT_TRUE(store_.calls.empty());

  // The own address on another port is another device on this host.
  const std::string neighbour = "\x0a\x00\x00\x01\x25\x38"s;
  worker_.OnDHTEvent(DHT_EVENT_VALUES, U(own_), neighbour.data(), neighbour.size());
  ASSERT_EQ(store_.calls.size(), 1u);
  EXPECT_EQ(store_.calls[0].host, "10.0.0.1");
  EXPECT_EQ(store_.calls[0].port, 9528);
}

TEST_F(DiscoverWorkerEventsTest, PeersInMemoryAreCapped) {
  // Spreads n over the last three address bytes, so 256 becomes 10.0.1.0. Each n is a different
  // address with the same port, which keeps the per-address limit out of play and leaves only the
  // total limits to be tested.
  auto compact = [](uint32_t n) {
    std::string c(6, '\0');
    c[0] = 10;
    c[1] = static_cast<char>(n >> 16);
    c[2] = static_cast<char>(n >> 8);
    c[3] = static_cast<char>(n);
    c[4] = 0x25;
    c[5] = 0x37;
    return c;
  };
  const std::string stranger_hash = Sha1B("mallory");
  // Offers 1034 strangers, of which the first 1024 are handed on; a refused peer never reaches the
  // store.
  for (uint32_t i = 0; i < DiscoverWorker::kMaxStrangers + 10; ++i) Lan(stranger_hash, compact(i));
  EXPECT_EQ(store_.calls.size(), DiscoverWorker::kMaxStrangers);

  store_.calls.clear();
  // The strangers still hold their places in the total, so of 65536 own peers offered, 65536 -
  // 1024 = 64512 find room.
  for (uint32_t i = 0; i < DiscoverWorker::kMaxPeers; ++i) Lan(own_, compact(i));
  EXPECT_EQ(store_.calls.size(), DiscoverWorker::kMaxPeers - DiscoverWorker::kMaxStrangers);
}

// One address announcing the account's hash with ever new ports is one host: it keeps a few
// peers, each of which is asked who it is, and leaves room for every other address.
TEST_F(DiscoverWorkerEventsTest, OneAddressHoldsAFewPeersHoweverManyPortsItAnnounces) {
  auto v4 = [](uint8_t last, int port) {
    // The two spaces only make room for the port bytes written next; port 2000, for example,
    // becomes 0x07 0xD0.
    std::string c = "\x0a\x00\x00"s + static_cast<char>(last) + "  ";
    c[4] = static_cast<char>(port >> 8);
    c[5] = static_cast<char>(port);
    return c;
  };
  auto v6 = [](uint8_t last, int port) {
    std::string c = "\xfd\x00"s + std::string(13, '\0') + static_cast<char>(last) + "  ";
    c[16] = static_cast<char>(port >> 8);
    c[17] = static_cast<char>(port);
    return c;
  };
  struct Case {
    const char* name;
    // A plain function pointer, so the builders must stay free of captures; the unary plus in the
    // table converts each lambda to one.
    std::string (*compact)(uint8_t, int);
    std::string hash;
  };
  const Case cases[] = {
      {"IPv4, the account's hash", +v4, own_},
      {"IPv6, the account's hash", +v6, own_},
      {"IPv4, a stranger's hash", +v4, Sha1B("mallory")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.calls.clear();
    // Of 6000 ports the first eight, 2000 to 2007, are kept, and the later ones are refused while
    // the address is full.
    for (int port = 2000; port < 8000; ++port) Lan(c.hash, c.compact(2, port));
    EXPECT_EQ(store_.calls.size(), DiscoverWorker::kMaxPeersPerHost);
    // Another address is not crowded out, and the flooding one gains nothing by repeating.
    Lan(c.hash, c.compact(3, 9527));
    // The address is still full, so this sighting adds no call and the count stops at nine.
    Lan(c.hash, c.compact(2, 9527));
    ASSERT_EQ(store_.calls.size(), DiscoverWorker::kMaxPeersPerHost + 1);
    EXPECT_EQ(store_.calls.back().port, 9527);
  }

  // Expiry gives the address its room back.
  now_ += DiscoverWorker::kPeerExpireSeconds + 1;
  worker_.CheckPeerExpired();
  store_.calls.clear();
  for (int port = 2000; port < 3000; ++port) Lan(own_, v4(2, port));
  EXPECT_EQ(store_.calls.size(), DiscoverWorker::kMaxPeersPerHost);

  // So does erasing one of its peers, by one slot.
  MsgDiscoverPeerEraseRequest erase;
  erase.set_info_hash_hex(HexOf(own_));
  MsgUri* uri = erase.add_peers();
  uri->set_host("10.0.0.2");
  // Port 2000 is among the eight just kept again (2000 to 2007). Erasing it frees one slot, which
  // port 3000 takes in the loop below, while 3001 and later are refused.
  uri->set_port(2000);
  worker_.PeerErase(erase);
  store_.calls.clear();
  for (int port = 3000; port < 4000; ++port) Lan(own_, v4(2, port));
  EXPECT_EQ(store_.calls.size(), 1u);
}

TEST_F(DiscoverWorkerEventsTest, ExpiryForgetsSilentPeersAndTheirRows) {
  // The fake store writes no rows, so this test and the next use the real one. It is declared
  // before the worker that borrows it and so outlives it.
  DiscoverDataStore real;
  ASSERT_EQ(real.Initialize(), ERR_OK);
  DiscoverWorker worker(&real);
  int64_t now = 1700000000;
  worker.set_clock([&now]() { return now; });
  auto lan = [&](const std::string& compact) {
    worker.OnDHTEvent(DHT_EVENT_LAN_VALUES, U(own_), compact.data(), compact.size());
  };
  const std::string old_peer = "\x0a\x00\x00\x02\x25\x37"s,
                    newer_peer = "\x0a\x00\x00\x03\x25\x37"s;
  lan(old_peer);
  // The gap puts the two peers on either side of the 360-second limit when expiry runs.
  now += 2;
  lan(newer_peer);
  ASSERT_EQ(PeerRows().size(), 2u);

  now += 359;  // 361 s after the first sighting, 359 after the second
  worker.CheckPeerExpired();
  EXPECT_FALSE(HasRow(HexOf(own_), "10.0.0.2", 9527));
  EXPECT_TRUE(HasRow(HexOf(own_), "10.0.0.3", 9527));

  // Forgotten in memory too: the next sighting is new again.
  lan(old_peer);
  EXPECT_TRUE(HasRow(HexOf(own_), "10.0.0.2", 9527));
}

TEST_F(DiscoverWorkerEventsTest, PeerEraseTouchesOnlyHashesSeenSinceStart) {
  DiscoverDataStore real;
  ASSERT_EQ(real.Initialize(), ERR_OK);
  DiscoverWorker worker(&real);
  const std::string unseen_hex = HexOf(Sha1B("carol"));
  {
    // Written straight to the table, so the worker holds no peers for this hash in memory, as with
    // a row left by an earlier run.
    ContentValues row;
    row.Put(TableDHTPeer::COLUMN_INFO_HASH, unseen_hex);
    row.Put(TableDHTPeer::COLUMN_PEER_HOST, "10.0.0.9");
    row.Put(TableDHTPeer::COLUMN_PEER_PORT, static_cast<int32_t>(9527));
    row.Put(TableDHTPeer::COLUMN_PEER_IS_LAN, true);
    row.Put(TableDHTPeer::COLUMN_PEER_IS_IPV6, false);
    ASSERT_GE(GetContentResolver()->Insert(TableDHTPeer::URI, row, OP_ON_CONFLICT_NONE), 0);
  }
  for (const std::string& c :
       {"\x0a\x00\x00\x02\x25\x37"s, "\x0a\x00\x00\x03\x25\x37"s, "\x0a\x00\x00\x04\x25\x37"s}) {
    worker.OnDHTEvent(DHT_EVENT_LAN_VALUES, U(own_), c.data(), c.size());
  }
  ASSERT_EQ(PeerRows().size(), 4u);

  MsgDiscoverPeerEraseRequest erase;
  erase.set_info_hash_hex(unseen_hex);
  // Even a request to erase everything must leave the row alone, because the hash is unknown to
  // this worker.
  erase.set_erase_all(true);
  worker.PeerErase(erase);
  EXPECT_TRUE(HasRow(unseen_hex, "10.0.0.9", 9527));

  erase.set_info_hash_hex(HexOf(own_));
  // With the flag off, only the peers listed in the request go.
  erase.set_erase_all(false);
  MsgUri* uri = erase.add_peers();
  uri->set_host("10.0.0.3");
  uri->set_port(9527);
  uri->set_is_ipv6(false);
  worker.PeerErase(erase);
  EXPECT_FALSE(HasRow(HexOf(own_), "10.0.0.3", 9527));
  EXPECT_TRUE(HasRow(HexOf(own_), "10.0.0.2", 9527));

  // The list is emptied so that the result rests on the flag alone.
  erase.clear_peers();
  erase.set_erase_all(true);
  worker.PeerErase(erase);
  // Four rows at first, less the one erased by name and the two erased now, leave the unseen
  // hash's row.
  EXPECT_EQ(PeerRows().size(), 1u);
}

// The worker's loop on real sockets, inside a network namespace of the test's own.
class DiscoverWorkerLoopTest : public ::testing::Test {
 protected:
  // The tests also use the ports after it: +1 is the peer's own socket, +2 the port made busy and
  // +3 the free port moved to.
  static constexpr int kPort = 18848;
  static constexpr int kRoutePort = 9527;
  // Travels inside the broadcast and differs from the UDP port the peer sends from, so a stored
  // 9600 shows that the port was read from the message and not from the sender's address.
  static constexpr int kPeerRoutePort = 9600;

  void SetUp() override {
    netns_ = std::make_unique<test::PrivateNetns>(
        std::vector<std::string>{"10.77.0.1/24", "10.77.0.2/24"});
    // GoogleTest still calls TearDown after a skip here, which is why TearDown looks at the
    // namespace first.
    if (!netns_->ok()) GTEST_SKIP() << netns_->error();
    GlobalContextInit();
    ASSERT_EQ(StartupContentFramework(dir_.Sub("Database")), ERR_OK);
    Config::set_account_name("alice");
    Config::set_device_uuid("9a7d3c2e-1f4b-4c6d-8e9f-0a1b2c3d4e5f");
    Config::set_discover_port(kPort);
    Config::set_route_port(kRoutePort);
    // Bound before the worker starts, so the exit broadcast has its endpoint for the whole life of
    // the loop.
    exit_ = std::make_unique<ZmqSocket>(GetGlobalContext(), ZMQ_PUB, 0);
    ASSERT_EQ(exit_->Bind(exit_uri), ERR_OK);
    inner_ = std::make_unique<ZmqSocket>(GetGlobalContext(), ZMQ_PULL, 0);
    ASSERT_EQ(inner_->Bind("inproc://inner_pull_fronter"), ERR_OK);
    worker_ = std::make_unique<DiscoverWorker>();
    // Starts as a failure, so a callback that never ran cannot pass for success.
    err_t rc = ERR_GENERAL;
    // A socket belongs to the network namespace of the thread that opens it, so both the worker's
    // start and the peer's socket have to happen inside this call.
    netns_->Run([&]() {
      rc = worker_->Initialize(kRoutePort);
      peer_ = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in sin = Address("10.77.0.2", kPort + 1);
      bind(peer_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    });
    ASSERT_EQ(rc, ERR_OK);
    ASSERT_GE(peer_, 0);
  }

  void TearDown() override {
    if (!netns_->ok()) return;
    if (worker_) {
      // The order matters: the exit broadcast ends the loop, CleanUp follows it, and only then are
      // the sockets and the database that the worker uses taken away.
      ZmqMsg empty;
      (void)empty.SendTo(*exit_, 0);
      EXPECT_EQ(worker_->CleanUp(), ERR_OK);
      worker_.reset();
    }
    if (peer_ >= 0) close(peer_);
    inner_.reset();
    exit_.reset();
    ShutdownContentFramework();
    Config::ResetToDefaults();
  }

  static sockaddr_in Address(const char* dotted, int port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &sin.sin_addr);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    return sin;
  }

  // The peer multicasts a broadcast for `hash` to the group at `port`.
  void PeerBroadcast(const std::string& hash, int port = kPort) {
    char buf[kDhtSmallMsgSize];
    // The temporary strings live until Broadcast returns, since it is all one expression.
    int n = DhtMessageWriter(U(std::string(20, 'P')), U("QUV\0"s))
                .Broadcast(buf, sizeof(buf), U(hash), kPeerRoutePort);
    sockaddr_in group = Address("224.0.0.88", port);
    sendto(peer_, buf, n, 0, reinterpret_cast<sockaddr*>(&group), sizeof(group));
  }

  // The next datagram the peer receives within ms, or "".
  std::string PeerReceive(int ms) {
    pollfd p{peer_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return "";
    char buf[2048];
    ssize_t n = recv(peer_, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, n) : "";
  }

  // Takes the message off the queue, so a second call waits for a further hand-off; out is written
  // only on success.
  bool NextHandOff(MsgIssueDeviceInfoRequest* out, int ms) {
    IssueDeviceInfoRequest request;
    if (request.RecvFrom(*inner_, EL_NONE, ms, nullptr) != ERR_OK) return false;
    *out = request.msg();
    return true;
  }

  // Sends a command and returns the outcome of its reply.
  err_t Command(Message* request, Message* response) {
    ZmqSocket req(GetGlobalContext(), ZMQ_REQ, 0);
    if (err_t rc = req.Connect(IDiscoverWorker::cmd_uri); rc != ERR_OK) return rc;
    if (err_t rc = request->SendTo(req); rc != ERR_OK) return rc;
    return response->RecvFrom(req, EL_NONE, 10000, nullptr);
  }

  // Returns nothing because ASSERT macros need a void function; a failure here ends this helper,
  // not the calling test. The request is only queued, so callers must wait for its effect.
  void Post(Message* request) {
    ZmqSocket push(GetGlobalContext(), ZMQ_PUSH, 0);
    ASSERT_EQ(push.Connect(IDiscoverWorker::pull_uri), ERR_OK);
    ASSERT_EQ(request->SendTo(push), ERR_OK);
  }

  // Broadcasts until the worker answers (it may still be starting), within a bounded time.
  std::string BroadcastUntilAnswered(const std::string& hash, int port = kPort) {
    // At most 25 tries of 200 ms, about 5 seconds. Sending again matters because a datagram that
    // arrives before the socket is open is lost.
    for (int i = 0; i < 25; ++i) {
      PeerBroadcast(hash, port);
      std::string answer = PeerReceive(200);
      if (!answer.empty()) return answer;
    }
    return "";
  }

  std::unique_ptr<test::PrivateNetns> netns_;
  test::TempDir dir_;
  std::unique_ptr<ZmqSocket> exit_;
  std::unique_ptr<ZmqSocket> inner_;
  std::unique_ptr<DiscoverWorker> worker_;
  int peer_ = -1;
};

TEST_F(DiscoverWorkerLoopTest, AnswersOwnAccountAndHandsThePeerOnOnce) {
  const std::string own = Sha1B("alice");
  std::string answer = BroadcastUntilAnswered(own);
  ASSERT_FALSE(answer.empty());
  DhtMessage m;
  ASSERT_EQ(ParseDhtMessage(U(answer), answer.size(), &m), DHT_MSG_BROADCAST_REPLY);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m.info_hash), 20), own);
  EXPECT_EQ(m.port, DhtSwapPortBytes(kRoutePort));

  MsgIssueDeviceInfoRequest handoff;
  ASSERT_TRUE(NextHandOff(&handoff, 5000));
  EXPECT_EQ(handoff.uri().host(), "10.77.0.2");
  EXPECT_EQ(handoff.uri().port(), kPeerRoutePort);
  EXPECT_FALSE(handoff.has_sync_uuid());
  EXPECT_TRUE(HasRow(HexOf(own), "10.77.0.2", kPeerRoutePort));

  // Seen again: answered, not handed on again.
  ASSERT_FALSE(BroadcastUntilAnswered(own).empty());
  // Silence for 300 ms is taken as proof; the first hand-off was already read off the queue above.
  EXPECT_FALSE(NextHandOff(&handoff, 300));
}

// The account hash travels in binary right before the port: devices pair whatever its bytes.
TEST_F(DiscoverWorkerLoopTest, PairsWhateverTheBytesOfTheAccountHash) {
  for (const test::AccountName& account : test::AwkwardAccountNames()) {
    SCOPED_TRACE(account.name + ": " + account.why);
    ASSERT_FALSE(account.name.empty());
    // The worker keeps running while the account changes, so it has to take up the new hash
    // without a restart. The peer's address stays the same but falls under a new key, so it is
    // handed on again for each account.
    Config::set_account_name(account.name);
    const std::string own = Sha1B(account.name);

    // Answers to an earlier account's broadcasts may still be on their way.
    DhtMessage m{};
    DhtMsgKind kind = DHT_MSG_NONE;
    for (int i = 0; i < 25; ++i) {
      PeerBroadcast(own);
      std::string answer = PeerReceive(200);
      kind = ParseDhtMessage(U(answer), answer.size(), &m);
      if (kind == DHT_MSG_BROADCAST_REPLY &&
          std::string(reinterpret_cast<char*>(m.info_hash), 20) == own) {
        break;
      }
      // Forgets a late answer to the previous account, so that one arriving on the last try does
      // not pass the check below.
      kind = DHT_MSG_NONE;
    }
    ASSERT_EQ(kind, DHT_MSG_BROADCAST_REPLY);
    EXPECT_EQ(m.port, DhtSwapPortBytes(kRoutePort));

    MsgIssueDeviceInfoRequest handoff;
    ASSERT_TRUE(NextHandOff(&handoff, 5000));
    EXPECT_EQ(handoff.uri().host(), "10.77.0.2");
    EXPECT_EQ(handoff.uri().port(), kPeerRoutePort);
    EXPECT_TRUE(HasRow(HexOf(own), "10.77.0.2", kPeerRoutePort));
  }
}

TEST_F(DiscoverWorkerLoopTest, OtherAccountIsKeptAsStrangerAndNotAnswered) {
  PeerBroadcast(Sha1B("bob"));
  // Once the row exists the broadcast has been handled, so the silence checked next means a
  // refusal and not a slow worker.
  ASSERT_TRUE(
      test::WaitUntil([]() { return HasRow(kStrangerInfoHashHex, "10.77.0.2", kPeerRoutePort); }));
  EXPECT_EQ(PeerReceive(300), "");
  MsgIssueDeviceInfoRequest handoff;
  EXPECT_FALSE(NextHandOff(&handoff, 300));
}

TEST_F(DiscoverWorkerLoopTest, PortChangeKeepsTheOldPortOnFailure) {
  int blocker = -1;
  netns_->Run([&]() {
    blocker = socket(AF_INET, SOCK_DGRAM, 0);
    // Holding the port on the wildcard address makes the worker's own bind to it fail with
    // ERR_ADDRINUSE.
    sockaddr_in sin = Address("0.0.0.0", kPort + 2);
    bind(blocker, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
  });
  SetDiscoverPortRequest request;
  request.mutable_msg()->set_new_port(kPort + 2);
  SetDiscoverPortResponse response;
  EXPECT_EQ(Command(&request, &response), ERR_ADDRINUSE);
  close(blocker);
  EXPECT_EQ(Config::discover_port(), kPort);
  // An answer on the old port shows that the failed change left the working socket in place, not
  // just the setting.
  EXPECT_FALSE(BroadcastUntilAnswered(Sha1B("alice")).empty());

  request.mutable_msg()->set_new_port(kPort + 3);
  EXPECT_EQ(Command(&request, &response), ERR_OK);
  EXPECT_EQ(Config::discover_port(), kPort + 3);
  EXPECT_FALSE(BroadcastUntilAnswered(Sha1B("alice"), kPort + 3).empty());
}

TEST_F(DiscoverWorkerLoopTest, BackgroundReleasesThePortAndForegroundTakesItBack) {
  DiscoverSetBackgroundRequest background;
  Post(&background);
  // The port is free once the worker has let go of its socket.
  bool released = test::WaitUntil([&]() {
    // Each probe closes its socket again, so the test does not itself keep the port from the next
    // probe or from the worker's return to the foreground.
    bool free = false;
    netns_->Run([&]() {
      int s = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in sin = Address("0.0.0.0", kPort);
      free = bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0;
      close(s);
    });
    return free;
  });
  ASSERT_TRUE(released);

  DiscoverSetForegroundRequest foreground;
  Post(&foreground);
  EXPECT_FALSE(BroadcastUntilAnswered(Sha1B("alice")).empty());
}

TEST_F(DiscoverWorkerLoopTest, PeerEraseCommandIsAnswered) {
  // The hash must be known to the worker first, as erasing skips unseen ones. The answer alone
  // does not prove that the row is written, hence the wait after it.
  ASSERT_FALSE(BroadcastUntilAnswered(Sha1B("alice")).empty());
  ASSERT_TRUE(test::WaitUntil([]() { return !PeerRows().empty(); }));
  DiscoverPeerEraseRequest request;
  request.mutable_msg()->set_info_hash_hex(HexOf(Sha1B("alice")));
  request.mutable_msg()->set_erase_all(true);
  DiscoverPeerEraseResponse response;
  EXPECT_EQ(Command(&request, &response), ERR_OK);
  // Checked without waiting: the reply has arrived, so the erasure is expected to be complete.
  EXPECT_TRUE(PeerRows().empty());
}

// A poll that keeps failing neither spins nor floods the log, and the exit broadcast still ends
// the loop.
TEST_F(DiscoverWorkerLoopTest, FailingPollBacksOffLogsOnceAndLeavesOnExit) {
  auto publish_exit = [this]() {
    ZmqMsg empty;
    (void)empty.SendTo(*exit_, 0);
  };
  // The worker of the fixture makes way for one whose poll fails.
  ASSERT_NO_FATAL_FAILURE(test::ShutdownUnderExitBroadcast(
      [this]() { EXPECT_EQ(worker_->CleanUp(), ERR_OK); }, *exit_, "discover worker"));
  worker_ = std::make_unique<DiscoverWorker>();
  test::LogCapture log;
  // Installed after the first worker has ended, so the count below covers the failing worker
  // alone.
  LogInitialize(&log);
  test::FailingPoll poll;
  // Has to come before Initialize, which starts the thread that uses it.
  worker_->set_poll_function(poll.function());
  err_t rc = ERR_GENERAL;
  netns_->Run([&]() { rc = worker_->Initialize(kRoutePort); });
  ASSERT_EQ(rc, ERR_OK);
  // At least five failures must have happened before the limits are checked; otherwise a single
  // log line would prove nothing.
  EXPECT_TRUE(poll.WaitAttempts(5));
  EXPECT_LE(poll.attempts(), poll.MostAttemptsWithBackoff());
  EXPECT_EQ(log.Count("zmq_poll failed for discover worker"), 1);
  EXPECT_TRUE(test::ShutdownWhileFailing(
      &poll, [this]() { EXPECT_EQ(worker_->CleanUp(), ERR_OK); }, publish_exit));
  // Detaches the capture before it goes out of scope at the end of the test.
  LogInitialize(nullptr);
  // Already cleaned up, so it is released here while poll still exists; the null pointer makes
  // TearDown skip a second CleanUp.
  worker_.reset();
}

}  // namespace
}  // namespace qv
