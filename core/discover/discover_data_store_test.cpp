/*
 * Runs a real DiscoverDataStore against a content database in a temporary directory and listens at
 * the inner worker's end of its hand-off socket. A stored peer can thus be checked from both
 * sides: the DHTPeer row it leaves and the message it does or does not cause. The fixture has the
 * database open and the PULL socket bound before the store's Initialize, which empties a table and
 * connects to that socket, and takes things down in the opposite order. The supernode lookup is
 * answered by a small HTTP responder on loopback.
 */
#include "core/discover/discover_data_store.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <string>
#include <thread>
#include <vector>

#include "core/discover/discover_requests.h"
#include "core/foundation/account/config.h"
#include "core/foundation/base/hex.h"
#include "core/foundation/os/sha1.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_config.h"
#include "core/store/content/table_dht_peer.h"
#include "core/store/content/table_sync.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/selection.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

// Gives the 40-digit form that StorePeer takes and the dhtid row holds; the ids and hashes the
// store returns are the 20 raw bytes, compared through Sha1Bin instead.
std::string HexSha1(const std::string& text) {
  std::string hex;
  Sha1Hex(text, &hex);
  return hex;
}

struct PeerRow {
  std::string info_hash, host;
  int port;
  bool is_lan, is_ipv6;
  bool operator==(const PeerRow&) const = default;
};

std::vector<PeerRow> PeerRows() {
  std::vector<PeerRow> rows;
  const char* columns[] = {TableDHTPeer::COLUMN_INFO_HASH, TableDHTPeer::COLUMN_PEER_HOST,
                           TableDHTPeer::COLUMN_PEER_PORT, TableDHTPeer::COLUMN_PEER_IS_LAN,
                           TableDHTPeer::COLUMN_PEER_IS_IPV6};
  Selection all;
  auto cursor = GetContentResolver()->sQuery(TableDHTPeer::URI, columns, 5, &all, nullptr);
  while (cursor->MoveToNext()) {
    rows.push_back({cursor->GetString(0), cursor->GetString(1), cursor->GetInt32(2),
                    cursor->GetBool(3), cursor->GetBool(4)});
  }
  return rows;
}

// creator: the device that created it (0 this one); another device's shared sync with no tree
// of this device in it is an offer never taken up.
void InsertSync(const std::string& uuid, int type, int status, int creator = 0) {
  ContentValues values;
  values.Put(TableSync::COLUMN_DEVICE_ID, static_cast<int32_t>(creator));
  values.Put(TableSync::COLUMN_UUID, uuid);
  values.Put(TableSync::COLUMN_NAME, "s");
  values.Put(TableSync::COLUMN_LAST_SYNC, static_cast<int64_t>(-1));
  values.Put(TableSync::COLUMN_TYPE, static_cast<int32_t>(type));
  values.Put(TableSync::COLUMN_STATUS, static_cast<int32_t>(status));
  // A fatal assertion returns only from this helper, so after a failed insert the calling test
  // runs on without the row.
  ASSERT_GT(GetContentResolver()->Insert(TableSync::URI, values, OP_ON_CONFLICT_NONE), 0);
}

class DiscoverDataStoreTest : public ::testing::Test {
 protected:
  static constexpr const char* kShared1 = "0b6f4c1e-3a52-4a8e-9d0c-2f1e5a7b9c01";
  static constexpr const char* kShared2 = "5d2e8f10-7c4b-4e39-a1d6-93b0c2e4f702";

  void SetUp() override {
    GlobalContextInit();
    ASSERT_EQ(StartupContentFramework(dir_.Sub("Database")), ERR_OK);
    Config::set_account_name("alice");
    Config::set_device_uuid("9a7d3c2e-1f4b-4c6d-8e9f-0a1b2c3d4e5f");
    pull_ = std::make_unique<ZmqSocket>(GetGlobalContext(), ZMQ_PULL, 0);
    // Bound before the store connects to the same inproc name; older libzmq releases refuse a
    // connect to a name nobody has bound.
    ASSERT_EQ(pull_->Bind("inproc://inner_pull_fronter"), ERR_OK);
    store_ = std::make_unique<DiscoverDataStore>();
    ASSERT_EQ(store_->Initialize(), ERR_OK);
  }

  void TearDown() override {
    // The store goes first, while the receiving socket and the database it uses are still there.
    store_.reset();
    pull_.reset();
    ShutdownContentFramework();
    Config::ResetToDefaults();
  }

  // The next hand-off to the inner worker, or false when none comes within the wait.
  bool NextHandOff(MsgIssueDeviceInfoRequest* out, int wait_ms = 2000) {
    IssueDeviceInfoRequest request;
    if (request.RecvFrom(*pull_, EL_NONE, wait_ms, nullptr) != ERR_OK) return false;
    *out = request.msg();
    return true;
  }

  test::TempDir dir_;
  std::unique_ptr<ZmqSocket> pull_;
  std::unique_ptr<DiscoverDataStore> store_;
};

TEST_F(DiscoverDataStoreTest, StoresPeersAndHandsOnOnlyNewOnesOfKnownHashes) {
  InsertSync(kShared1, TableSync::TYPE_SHARED, TableSync::STATUS_NORMAL);
  const std::string account = HexSha1("alice");
  const std::string shared = HexSha1(kShared1);

  struct Case {
    const char* name;
    std::string hash;
    std::string host;
    int port;
    bool is_lan;
    bool stored;
    bool handed_on;
    std::string sync_uuid;
  };
  // The cases share one database and run in order. Ports 1023 and 65536 lie just outside the
  // accepted 1024 to 65535, and the fourth case repeats the third's hash, host and port with
  // is_lan changed, so it must update that row and hand nothing on.
  const Case cases[] = {
      {"port below range", account, "10.0.0.2", 1023, false, false, false, ""},
      {"port above range", account, "10.0.0.2", 65536, false, false, false, ""},
      {"first sighting of an own device", account, "10.0.0.2", 1024, false, true, true, ""},
      {"seen again on the local network", account, "10.0.0.2", 1024, true, true, false, ""},
      {"highest port", account, "10.0.0.3", 65535, true, true, true, ""},
      {"shared sync", shared, "10.0.0.4", 9527, true, true, true, kShared1},
      {"stranger", kStrangerInfoHashHex, "10.0.0.5", 9527, true, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->StorePeer(c.hash, c.host, c.port, c.is_lan, false);
    std::vector<PeerRow> rows = PeerRows();
    bool found = false;
    for (const PeerRow& row : rows) {
      // is_lan is not part of the match: on the repeated sighting an unchanged old row, or one
      // left beside a second row, would be found here and fail the check with its stale false.
      if (row.info_hash == c.hash && row.host == c.host && row.port == c.port) {
        found = true;
        EXPECT_EQ(row.is_lan, c.is_lan);
      }
    }
    EXPECT_EQ(found, c.stored);
    MsgIssueDeviceInfoRequest handoff;
    // Absence can only be shown by waiting it out, so the four cases without a hand-off cost 200
    // ms each, while an expected message may take up to 2 seconds.
    bool handed = NextHandOff(&handoff, c.handed_on ? 2000 : 200);
    ASSERT_EQ(handed, c.handed_on);
    if (handed) {
      EXPECT_EQ(handoff.uri().host(), c.host);
      EXPECT_EQ(handoff.uri().port(), c.port);
      EXPECT_FALSE(handoff.uri().is_ipv6());
      EXPECT_EQ(handoff.has_sync_uuid(), !c.sync_uuid.empty());
      EXPECT_EQ(handoff.sync_uuid(), c.sync_uuid);
    }
  }
  // Seven cases less two refused ports and one repeated sighting leave four rows.
  EXPECT_EQ(PeerRows().size(), 4u);
}

TEST_F(DiscoverDataStoreTest, InitializeEmptiesThePeerTable) {
  store_->StorePeer(kStrangerInfoHashHex, "10.0.0.5", 9527, true, false);
  ASSERT_EQ(PeerRows().size(), 1u);
  // A second store on the same database plays the next start of the process; the row was seen
  // above, so only this Initialize can have removed it.
  DiscoverDataStore restarted;
  ASSERT_EQ(restarted.Initialize(), ERR_OK);
  EXPECT_TRUE(PeerRows().empty());
}

TEST_F(DiscoverDataStoreTest, NodeIdIsMadeOnceFromTheDeviceUuid) {
  std::string expected;
  Sha1Bin("9a7d3c2e-1f4b-4c6d-8e9f-0a1b2c3d4e5f", &expected);
  EXPECT_EQ(store_->GetMyNodeId(), expected);
  auto stored = GetContentResolver()->QueryString(TableConfig::URI, TableConfig::COLUMN_VALUE,
                                                  "%s = 'dhtid'", TableConfig::COLUMN_NAME);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, HexSha1("9a7d3c2e-1f4b-4c6d-8e9f-0a1b2c3d4e5f"));

  // The stored id stays when the device uuid changes.
  Config::set_device_uuid("11111111-2222-3333-4444-555555555555");
  // An id recomputed from the new uuid would differ, so equality shows that the stored row is what
  // answers.
  EXPECT_EQ(store_->GetMyNodeId(), expected);
}

TEST_F(DiscoverDataStoreTest, InfoHashesAreTheAccountsThenLiveSharedSyncs) {
  InsertSync(kShared1, TableSync::TYPE_SHARED, TableSync::STATUS_NORMAL);
  InsertSync("7e1f2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b", TableSync::TYPE_NORMAL,
             TableSync::STATUS_NORMAL);
  InsertSync("8e1f2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b", TableSync::TYPE_SHARED,
             TableSync::STATUS_REMOVE);
  InsertSync(kShared2, TableSync::TYPE_SHARED, TableSync::STATUS_NORMAL);
  // Offered by a device of another account and never taken up: a stranger's word, not announced.
  InsertSync("9e1f2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b", TableSync::TYPE_SHARED,
             TableSync::STATUS_NORMAL, 5);

  std::vector<std::string> hashes;
  ASSERT_EQ(store_->GetInfoHashes(&hashes), ERR_OK);
  // Of the five syncs only kShared1 and kShared2 qualify: the others are of normal type, removed,
  // or created by device 5. Comparing whole vectors also fixes the order, account first and then
  // the syncs as inserted.
  std::vector<std::string> expected(3);
  Sha1Bin("alice", &expected[0]);
  Sha1Bin(kShared1, &expected[1]);
  Sha1Bin(kShared2, &expected[2]);
  EXPECT_EQ(hashes, expected);
}

// A tracker on loopback that answers the supernode lookup.
TEST_F(DiscoverDataStoreTest, SupernodeLookupReadsTheTrackersList) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel picks a free port, which getsockname reads back for the
  // tracker address.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
  socklen_t len = sizeof(sin);
  getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len);
  ASSERT_EQ(listen(listener, 1), 0);

  std::string request;
  std::thread tracker([&]() {
    int c = accept(listener, nullptr, nullptr);
    char buf[4096];
    ssize_t n;
    while ((n = recv(c, buf, sizeof(buf), 0)) > 0) request.append(buf, n);
    // Reached only once recv stops returning data, so the lookup has to end its sending side after
    // the request and keep reading. The body has no length header and ends at close; it mixes CRLF
    // and LF line ends and holds one line that is no supernode address.
    std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nudp://10.1.1.1:8848\r\n"
        "junk\r\nudp://10.1.1.2:8848\n";
    send(c, answer.data(), answer.size(), 0);
    close(c);
  });

  store_->set_dht_super_nodes({"udp://10.9.9.9:8848"});
  store_->set_tracker_uri("tcp://127.0.0.1:" + std::to_string(ntohs(sin.sin_port)));
  std::vector<std::string> nodes;
  // Not a fatal assertion: returning before the join would destroy a joinable std::thread, which
  // terminates the process. The join also puts the thread's writes to request before the reads
  // below.
  EXPECT_EQ(store_->GetSuperNodes(&nodes), ERR_OK);
  tracker.join();
  close(listener);

  EXPECT_EQ(nodes, (std::vector<std::string>{"udp://10.9.9.9:8848", "udp://10.1.1.1:8848",
                                             "udp://10.1.1.2:8848"}));
  EXPECT_EQ(request.rfind("POST /supernode HTTP/1.1\r\nHost: 127.0.0.1\r\n", 0), 0u);
  EXPECT_NE(request.find("Content-Type: text/json\r\n"), std::string::npos);
  size_t body = request.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(request[body + 4], '[');
  EXPECT_EQ(request.back(), ']');
}

TEST_F(DiscoverDataStoreTest, SupernodeLookupWithoutTrackerSendsNothing) {
  std::vector<std::string> nodes;
  EXPECT_EQ(store_->GetSuperNodes(&nodes), ERR_OK);
  EXPECT_TRUE(nodes.empty());
}

}  // namespace
}  // namespace qv
