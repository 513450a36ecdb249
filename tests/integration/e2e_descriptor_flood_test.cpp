// Every flood a neighbour on the LAN can stage, all at once, against a device that is syncing:
// bursts of route connections from many addresses and from one, transfer connections that never
// finish their head, discovery broadcasts and DHT queries. A runs under a descriptor limit lower
// than a desktop session's, with the floods scaled to it, so that a part of the process that takes
// descriptors without bound reaches the limit here as it would reach 1,024 under the full floods.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/discover/dht/dht_message_writer.h"
#include "core/foundation/os/sha1.h"
#include "core/store/peers/store_device.h"
#include "kernel.pb.h"
#include "tests/integration/e2e_env.h"
#include "tests/support/descriptor_watch.h"
#include "tests/support/held_peer_connection.h"
#include "tests/support/route_request.h"
#include "tests/support/store/store_count.h"
#include "tests/support/store/tree_databases.h"
#include "tools/qvnode/command_line.h"

namespace qv::test {
namespace {

constexpr int kDataPort = 9525;
constexpr int kDiscoverPort = 8848;
constexpr int kFirstSilentPort = 20000;
constexpr int kSilentPorts = 8;

// One flood: body runs again and again on a thread in namespace ns until the object is destroyed.
class Flood {
 public:
  Flood(const std::string& ns, std::function<void(const std::atomic<bool>& stop)> body) {
    thread_ = std::thread([this, ns, body = std::move(body)] {
      InNamespace(ns, [&] {
        while (!stop_) body(stop_);
      });
    });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Datagrams to host's discovery port, `per_second` of them, each from the next of sources, made
// by write (which is given the datagram's number).
void SendDatagrams(const std::vector<std::string>& sources, const std::string& host, int per_second,
                   const std::function<int(int n, char* buf, size_t size)>& write,
                   const std::atomic<bool>& stop) {
  std::vector<int> sockets;
  for (const std::string& source : sources) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0) {
      sockets.push_back(fd);
    } else if (fd >= 0) {
      close(fd);
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDiscoverPort);
  inet_pton(AF_INET, host.c_str(), &to.sin_addr);
  const auto period = std::chrono::microseconds(1000000 / per_second);
  auto next = std::chrono::steady_clock::now();
  for (int n = 0; !stop && !sockets.empty(); ++n) {
    char buf[1024];
    const int len = write(n, buf, sizeof(buf));
    if (len > 0) {
      (void)sendto(sockets[static_cast<size_t>(n) % sockets.size()], buf, static_cast<size_t>(len),
                   0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    next += period;
    std::this_thread::sleep_until(next);
  }
  for (int fd : sockets) close(fd);
}

class E2eDescriptorFlood : public E2eTest {
 protected:
  // A and B of one account keeping one sync in step, first written on A and through to B, then A
  // held to limit descriptors. *files: the tree databases in A's store by then (TreeDatabasesOfA).
  void SyncingUnderALimit(Device& a, Device& b, const std::string& first, const rlimit& limit,
                          int* files) {
    ASSERT_EQ(WaitOnline(a, "B", true, kPairMs), 0) << "B never online on A";
    JsonValue sync = a->Call("CreateSync docs");
    ASSERT_EQ(sync["rc"].Int(), 0);
    const int a_sync = static_cast<int>(sync["info"]["sync_id"].Int());
    ASSERT_NE(AddKeptTree(a, a_sync), 0);
    const int b_sync = WaitSyncByUuid(b, SyncUuid(a, a_sync), kPairMs);
    ASSERT_NE(b_sync, 0) << "A's sync never reached B";
    ASSERT_NE(AddKeptTree(b, b_sync), 0);
    b_tree_uuid_ = LocalTreeUuid(b, b_sync);
    ASSERT_FALSE(b_tree_uuid_.empty());
    WriteFile(a.root + "/before.txt", first);
    ASSERT_TRUE(WaitTreesEqual(a.root, b.root)) << Transcripts();
    ASSERT_EQ(0, prlimit(a->pid(), RLIMIT_NOFILE, &limit, nullptr));
    *files = TreeDatabasesOfA(a.data + "/Database");
  }

  // The tree databases in A's store at folder, B's folder's own left out: it comes once B's rows
  // do, whenever A next asks B for them, and says nothing of what the steps under test made.
  int TreeDatabasesOfA(const std::string& folder) const {
    const bool has_b =
        !b_tree_uuid_.empty() && std::filesystem::exists(folder + "/" + b_tree_uuid_ + ".db");
    return CountTreeDatabases(folder).files - (has_b ? 1 : 0);
  }

  std::string b_tree_uuid_;  // B's folder in the sync SyncingUnderALimit made
};

TEST_F(E2eDescriptorFlood, EveryFloodAtOnceLeavesDescriptorsToSpare) {
  // The full mix (hosts at 200 addresses, route bursts of 1,500 connections, 2,000 transfer
  // connections, 80 broadcasts and 300 DHT queries a second, 10,000 files, a 1,024 limit) at
  // half its rate, with route bursts of 200 (the passing peak of large bursts is the subject of
  // the route-burst stories, and its spread on a loaded machine would hide the rest), under a
  // lower limit: what the device-information questions hold then decides between descriptors to
  // spare and none.
  constexpr double kScale = 0.5;
  constexpr rlim_t kLimit = 576;
  constexpr int kFiles = 2000;
  const int addresses = 150;
  const int route_burst = static_cast<int>(400 * kScale);
  const int transfer_burst = static_cast<int>(2000 * kScale);
  const int broadcasts_per_s = static_cast<int>(80 * kScale);
  const int queries_per_s = static_cast<int>(300 * kScale);

  rlimit own{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &own));
  constexpr rlim_t kOwnNeeded = 8192;
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < kOwnNeeded) {
    GTEST_SKIP() << "needs " << kOwnNeeded
                 << " descriptors for the floods' ends, the hard limit is " << own.rlim_max;
  }
  own.rlim_cur = own.rlim_max == RLIM_INFINITY ? kOwnNeeded : std::min<rlim_t>(own.rlim_max, 65536);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &own));

  Device& a = FirstRun(0, kAccountAB);
  Device& b = FirstRun(1, kAccountAB);
  ASSERT_EQ(WaitOnline(a, "B", true, kPairMs), 0) << "B never online on A";
  JsonValue sync = a->Call("CreateSync docs");
  ASSERT_EQ(sync["rc"].Int(), 0);
  const int a_sync = static_cast<int>(sync["info"]["sync_id"].Int());
  ASSERT_NE(AddKeptTree(a, a_sync), 0);
  const int b_sync = WaitSyncByUuid(b, SyncUuid(a, a_sync), kPairMs);
  ASSERT_NE(b_sync, 0) << "A's sync never reached B";
  ASSERT_NE(AddKeptTree(b, b_sync), 0);
  ASSERT_TRUE(WaitTreesEqual(a.root, b.root)) << Transcripts();
  const rlimit limit{kLimit, kLimit};
  ASSERT_EQ(0, prlimit(a->pid(), RLIMIT_NOFILE, &limit, nullptr));

  ASSERT_EQ(lan_->Exec(2, "for i in $(seq 30 " + std::to_string(30 + addresses - 1) +
                              "); do ip addr add 10.78.0.$i/24 dev eth0 || exit 1; done"),
            0);
  std::vector<std::string> sources;
  for (int i = 0; i < addresses; ++i) sources.push_back("10.78.0." + std::to_string(30 + i));
  const std::vector<std::string> one = {Lan::Address(2)};
  const std::string a_host = Lan::Address(0);
  const std::string ns = lan_->Node(2);
  std::string account_hash;
  (void)Sha1Bin(kAccountAB, &account_hash);
  const auto* hash = reinterpret_cast<const unsigned char*>(account_hash.data());

  // The ports the broadcasts announce: listeners that never accept, so that once their backlog
  // is full a connection to them waits as one to a silent host does.
  std::vector<int> silent;
  InNamespace(ns, [&] {
    for (int i = 0; i < kSilentPorts; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(static_cast<uint16_t>(kFirstSilentPort + i));
      int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
      if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0 &&
          listen(fd, 1) == 0) {
        silent.push_back(fd);
      } else if (fd >= 0) {
        close(fd);
      }
    }
  });
  ASSERT_EQ(static_cast<int>(silent.size()), kSilentPorts);

  test::DescriptorWatch watch(a->pid(), 10, /*describe=*/true);
  std::vector<std::unique_ptr<Flood>> floods;
  // Route bursts, from every address and from one in turn, each held a moment.
  floods.push_back(std::make_unique<Flood>(ns, [&](const std::atomic<bool>&) {
    for (const std::vector<std::string>* from : {&std::as_const(sources), &one}) {
      HeldPeerBurst burst(*from, a_host, kRoutePort, route_burst, 5000);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }));
  // Transfer connections that never finish their head (the greeting is no head line).
  floods.push_back(std::make_unique<Flood>(ns, [&](const std::atomic<bool>&) {
    HeldPeerBurst burst(sources, a_host, kDataPort, transfer_burst, 5000);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }));
  // Broadcasts naming A's account, each from another address and port.
  floods.push_back(std::make_unique<Flood>(ns, [&](const std::atomic<bool>& stop) {
    DhtMessageWriter writer(reinterpret_cast<const unsigned char*>("BROADCASTBROADCAST00"),
                            reinterpret_cast<const unsigned char*>("QUV\0"));
    SendDatagrams(
        sources, a_host, broadcasts_per_s,
        [&](int n, char* buf, size_t size) {
          return writer.Broadcast(buf, size, hash,
                                  static_cast<uint16_t>(kFirstSilentPort + n % kSilentPorts));
        },
        stop);
  }));
  // DHT queries of every kind, each from a node id of its own.
  floods.push_back(std::make_unique<Flood>(ns, [&](const std::atomic<bool>& stop) {
    std::mt19937 random(7);
    SendDatagrams(
        sources, a_host, queries_per_s,
        [&](int n, char* buf, size_t size) {
          unsigned char id[20];
          for (unsigned char& byte : id) byte = static_cast<unsigned char>(random());
          DhtMessageWriter writer(id, reinterpret_cast<const unsigned char*>("QUV\0"));
          const unsigned char tid[4] = {'q', 'q', static_cast<unsigned char>(n >> 8),
                                        static_cast<unsigned char>(n)};
          const unsigned char token[8] = {};
          switch (n % 4) {
            case 0:
              return writer.Ping(buf, size, tid, 4);
            case 1:
              return writer.FindNode(buf, size, tid, 4, id, 1);
            case 2:
              return writer.GetPeers(buf, size, tid, 4, hash);
            default:
              return writer.AnnouncePeer(buf, size, tid, 4, hash, 2000 + n % 60000, nullptr, 0,
                                         token, 8);
          }
        },
        stop);
  }));

  // While all of it goes on, a batch of new files on A reaches B.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto written_at = std::chrono::steady_clock::now();
  MakeSample(a.root + "/flooded", kFiles, 512, 11);
  EXPECT_TRUE(WaitTreesEqual(a.root, b.root)) << Transcripts();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - written_at).count();
  floods.clear();
  for (int fd : silent) close(fd);
  const int most_fds = watch.Stop();
  printf("%d files reached B in %.1f s; at most %d of %d descriptors open on A: %s\n", kFiles, took,
         most_fds, static_cast<int>(kLimit), watch.AtMost().c_str());
  EXPECT_LT(most_fds, static_cast<int>(kLimit) * 7 / 8) << watch.AtMost();
  for (const std::string& path : {a.data + ".log", a.data + ".log.err"}) {
    const std::string log = ReadFile(path);
    EXPECT_EQ(log.find("accept fail"), std::string::npos) << path;
    EXPECT_EQ(log.find("Too many open files"), std::string::npos) << path;
    EXPECT_EQ(log.find("unable to open database file"), std::string::npos) << path;
  }
}

// The first column of the first row the SQL query gives of A's store, as text; empty when there
// is none.
std::string TextInStore(const std::string& db_path, const std::string& query) {
  sqlite3* db = nullptr;
  std::string text;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
      text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return text;
}

// A stranger's plain share offer of the sync gift it says it created, naming `folders` folders
// numbered from `first`.
MsgShareSyncRequest StrangersOffer(const std::string& gift, int first, int folders) {
  MsgShareSyncRequest offer;
  MsgDevice* giver = offer.mutable_device();
  giver->set_uuid("6a1f0c2e-0000-4000-8000-000000000002");
  giver->set_name("giver");
  giver->set_route_port(kRoutePort);
  giver->set_data_port(kDataPort);
  giver->set_type(DT_LINUX);
  MsgSync* offered = giver->add_syncs();
  offered->set_uuid(gift);
  offered->set_name("gift");
  offered->set_type(ST_SHARED);
  offered->set_is_normal(true);
  offered->set_perm(SP_RDWR);
  *offered->mutable_creator() = *giver;
  offered->mutable_creator()->clear_syncs();
  for (int i = first; i < first + folders; ++i) {
    char uuid[37];
    snprintf(uuid, sizeof(uuid), "6a1f0c2e-0001-4000-8000-%012d", i);
    MsgTree* tree = offered->add_trees();
    tree->set_uuid(uuid);
    tree->set_root("/gift/" + std::to_string(i));
    tree->set_is_normal(true);
  }
  return offer;
}

// One plain share offer from a stranger, naming 1,100 folders of a sync it says it created,
// against A under a 1,024-descriptor limit: A takes the offer into its store, yet the folders cost
// it no database file and no descriptor, and A and B go on syncing both ways with descriptors to
// spare. A clean restart under the same limit starts and syncs the same.
TEST_F(E2eDescriptorFlood, AStrangersOfferNamingManyFoldersTakesNothingDown) {
  constexpr rlim_t kLimit = 1024;
  constexpr int kFolders = 1100;
  Device& a = FirstRun(0, kAccountAB);
  Device& b = FirstRun(1, kAccountAB);
  const rlimit limit{kLimit, kLimit};
  int files_before = 0;
  ASSERT_NO_FATAL_FAILURE(SyncingUnderALimit(a, b, "before the offer", limit, &files_before));
  const std::string database = a.data + "/Database";

  const std::string gift = "6a1f0c2e-0000-4000-8000-000000000001";
  const MsgShareSyncRequest offer = StrangersOffer(gift, 0, kFolders);
  test::DescriptorWatch watch(a->pid(), 10, /*describe=*/true);
  Reply reply;
  InNamespace(lan_->Node(2), [&] {
    reply = Ask(Lan::Address(2), Lan::Address(0), MC_SHARE_SYNC_REQUEST, offer.SerializeAsString());
  });
  ASSERT_TRUE(reply.got && reply.head.code() == MC_SHARE_SYNC_RESPONSE) << "A did not answer";
  const std::string offered_rows =
      "SELECT COUNT(*) FROM Tree WHERE sync_id IN (SELECT id FROM Sync WHERE uuid = '" + gift +
      "')";
  ASSERT_TRUE(
      WaitUntil([&] { return CountInStore(database + "/Quorvel.db", offered_rows) == kFolders; },
                kSyncMs, kNodePollMs))
      << "the offer's folders never reached A's store";
  EXPECT_EQ(TreeDatabasesOfA(database), files_before) << "the offer's folders got files";

  auto both_ways = [&](const std::string& tag) {
    WriteFile(a.root + "/a-" + tag + ".txt", "from A " + tag);
    EXPECT_TRUE(WaitTreesEqual(a.root, b.root)) << tag << Transcripts();
    WriteFile(b.root + "/b-" + tag + ".txt", "from B " + tag);
    EXPECT_TRUE(WaitTreesEqual(a.root, b.root)) << tag << Transcripts();
  };
  both_ways("after-offer");
  int most_fds = watch.Stop();
  printf("after the offer: at most %d of %d descriptors open on A: %s\n", most_fds,
         static_cast<int>(kLimit), watch.AtMost().c_str());
  EXPECT_LT(most_fds, static_cast<int>(kLimit) / 2) << watch.AtMost();

  // A clean stop, and a start under the same limit from the first descriptor on.
  const int status = a->Stop(60000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  Relaunch(a, [&](pid_t pid) { ASSERT_EQ(0, prlimit(pid, RLIMIT_NOFILE, &limit, nullptr)); });
  EXPECT_EQ(CountInStore(database + "/Quorvel.db", offered_rows), kFolders);
  test::DescriptorWatch restarted(a->pid(), 10, /*describe=*/true);
  both_ways("after-restart");
  most_fds = restarted.Stop();
  printf("after the restart: at most %d of %d descriptors open on A: %s\n", most_fds,
         static_cast<int>(kLimit), restarted.AtMost().c_str());
  EXPECT_LT(most_fds, static_cast<int>(kLimit) / 2) << restarted.AtMost();
  EXPECT_EQ(TreeDatabasesOfA(database), files_before);
  for (const std::string& path : {a.data + ".log", a.data + ".log.err"}) {
    const std::string log = ReadFile(path);
    EXPECT_EQ(log.find("Too many open files"), std::string::npos) << path;
    EXPECT_EQ(log.find("unable to open database file"), std::string::npos) << path;
  }
}

// A stranger re-offers one sync again and again, as fast as A answers, naming new folders each
// time, against A under a 1,024-descriptor limit while A and B sync: A keeps only the last offer's
// folders (a re-offer replaces what its sender said before), its descriptors stay well below the
// limit and come back down once the offers stop, the two go on syncing both ways, and a restart
// under the same limit starts over that store and syncs the same.
TEST_F(E2eDescriptorFlood, FastReOffersOfOneSyncWithNewFoldersKeepOnlyTheLast) {
  constexpr rlim_t kLimit = 1024;
  constexpr int kOffers = 240;
  constexpr int kFolders = 100;
  Device& a = FirstRun(0, kAccountAB);
  Device& b = FirstRun(1, kAccountAB);
  const rlimit limit{kLimit, kLimit};
  int files_before = 0;
  ASSERT_NO_FATAL_FAILURE(SyncingUnderALimit(a, b, "before the offers", limit, &files_before));
  const std::string database = a.data + "/Database";

  const std::string gift = "6a1f0c2e-0000-4000-8000-000000000003";
  test::DescriptorWatch watch(a->pid(), 10, /*describe=*/true);
  int answered = 0;
  InNamespace(lan_->Node(2), [&] {
    for (int n = 0; n < kOffers; ++n) {
      const MsgShareSyncRequest offer = StrangersOffer(gift, n * kFolders, kFolders);
      const Reply reply =
          Ask(Lan::Address(2), Lan::Address(0), MC_SHARE_SYNC_REQUEST, offer.SerializeAsString());
      if (reply.got && reply.head.code() == MC_SHARE_SYNC_RESPONSE) ++answered;
    }
  });
  EXPECT_EQ(answered, kOffers);
  const std::string offered_rows =
      "SELECT COUNT(*) FROM Tree WHERE sync_id IN (SELECT id FROM Sync WHERE uuid = '" + gift +
      "')";
  EXPECT_EQ(CountInStore(database + "/Quorvel.db", offered_rows), kFolders);
  const int most_fds = watch.Stop();
  printf("during the offers: at most %d of %d descriptors open on A: %s\n", most_fds,
         static_cast<int>(kLimit), watch.AtMost().c_str());
  EXPECT_LT(most_fds, static_cast<int>(kLimit) / 2) << watch.AtMost();
  auto both_ways = [&](const std::string& tag) {
    WriteFile(a.root + "/a-" + tag + ".txt", "from A " + tag);
    EXPECT_TRUE(WaitTreesEqual(a.root, b.root)) << tag << Transcripts();
    WriteFile(b.root + "/b-" + tag + ".txt", "from B " + tag);
    EXPECT_TRUE(WaitTreesEqual(a.root, b.root)) << tag << Transcripts();
  };
  both_ways("after-offers");

  const int status = a->Stop(60000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  Relaunch(a, [&](pid_t pid) { ASSERT_EQ(0, prlimit(pid, RLIMIT_NOFILE, &limit, nullptr)); });
  EXPECT_EQ(CountInStore(database + "/Quorvel.db", offered_rows), kFolders);
  both_ways("after-restart");
  EXPECT_EQ(TreeDatabasesOfA(database), files_before);
  for (const std::string& path : {a.data + ".log", a.data + ".log.err"}) {
    const std::string log = ReadFile(path);
    EXPECT_EQ(log.find("Too many open files"), std::string::npos) << path;
  }
}

// A stranger's offer naming as many folders as one offer may, taken up by A (a folder of A's
// added to it) under a 1,024-descriptor limit while A and B keep "docs" in step. The new folder's
// first scan reads what A holds of the offered folders and makes no database for them, which hold
// no row: before, it made one per offered folder in turn, for tens of seconds in which no other
// folder of A was scanned, so A's own new files in docs waited. A file written in docs as the
// offer is taken up reaches B, and one written on B reaches A; a restart under the same limit
// makes no database for them either.
TEST_F(E2eDescriptorFlood, TakingUpAnOfferOfThousandsOfFoldersLeavesTheOtherSyncsScanned) {
  constexpr rlim_t kLimit = 1024;
  constexpr int kFolders = kMaxSyncFoldersOfOthers;
  Device& a = FirstRun(0, kAccountAB);
  Device& b = FirstRun(1, kAccountAB);
  const rlimit limit{kLimit, kLimit};
  int files_before = 0;
  ASSERT_NO_FATAL_FAILURE(SyncingUnderALimit(a, b, "before the offer", limit, &files_before));
  const std::string database = a.data + "/Database";

  const std::string gift = "6a1f0c2e-0000-4000-8000-000000000004";
  const MsgShareSyncRequest offer = StrangersOffer(gift, 0, kFolders);
  // Storing an offer of the most folders takes a while on a loaded machine: only a hang fails.
  constexpr int kLargeOfferMs = 120000;
  Reply reply;
  InNamespace(lan_->Node(2), [&] {
    reply = Ask(Lan::Address(2), Lan::Address(0), MC_SHARE_SYNC_REQUEST, offer.SerializeAsString(),
                kLargeOfferMs);
  });
  ASSERT_TRUE(reply.got && reply.head.code() == MC_SHARE_SYNC_RESPONSE) << "A did not answer";
  const std::string offered_rows =
      "SELECT COUNT(*) FROM Tree WHERE device_id <> 0 AND sync_id IN (SELECT id FROM Sync WHERE "
      "uuid = '" +
      gift + "')";
  ASSERT_TRUE(
      WaitUntil([&] { return CountInStore(database + "/Quorvel.db", offered_rows) == kFolders; },
                kSyncMs, kNodePollMs))
      << "the offer's folders never reached A's store";
  // Taken up by its id in the store: the sync list leaves out an offer whose sender never
  // answered as itself at its address.
  const int a_gift =
      CountInStore(database + "/Quorvel.db", "SELECT id FROM Sync WHERE uuid = '" + gift + "'");
  ASSERT_GT(a_gift, 0);

  // The folder A takes the offer up with, holding a file its first scan records.
  const std::string gift_root = a.root + "-gift";
  ASSERT_TRUE(std::filesystem::create_directories(gift_root));
  WriteFile(gift_root + "/taken.txt", "taken up");
  JsonValue tree =
      a->Call("CreateTree " + std::to_string(a_gift) + " " + node::QuoteArgument(gift_root));
  ASSERT_EQ(tree["rc"].Int(), 0);
  WriteFile(a.root + "/a-after-take-up.txt", "from A, as the offer is taken up");
  const std::string own_tree =
      TextInStore(database + "/Quorvel.db", "SELECT uuid FROM Tree WHERE id = " +
                                                std::to_string(tree["info"]["tree_id"].Int()));
  ASSERT_FALSE(own_tree.empty());
  ASSERT_TRUE(WaitUntil(
      [&] {
        return CountInStore(database + "/" + own_tree + ".db",
                            "SELECT COUNT(*) FROM File WHERE path = '/taken.txt'") == 1;
      },
      kSyncMs, kNodePollMs))
      << "the taken-up folder's first scan never recorded its file";
  EXPECT_TRUE(WaitTreesEqual(a.root, b.root)) << Transcripts();
  // This device's new folder has a database; none of the offered folders, which hold no row.
  EXPECT_EQ(TreeDatabasesOfA(database), files_before + 1);
  WriteFile(b.root + "/b-after-take-up.txt", "from B");
  EXPECT_TRUE(WaitTreesEqual(a.root, b.root)) << Transcripts();

  // A clean restart under the same limit makes none either, and syncs as before.
  const int status = a->Stop(60000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  Relaunch(a, [&](pid_t pid) { ASSERT_EQ(0, prlimit(pid, RLIMIT_NOFILE, &limit, nullptr)); });
  WriteFile(a.root + "/a-after-restart.txt", "from A, restarted");
  EXPECT_TRUE(WaitTreesEqual(a.root, b.root)) << Transcripts();
  EXPECT_EQ(TreeDatabasesOfA(database), files_before + 1);
}

// B of A's account holds a sync of many folders, most of them empty (disabled, so that B does not
// sync them with one another), and A takes it up: every fetch of an empty folder is answered with
// no row. Once A has fetched every one of B's folders and holds the files of the few that hold
// any, A's store keeps a database for those alone and for its own folder: none for a folder that
// never held a row here.
TEST_F(E2eDescriptorFlood, TakingUpASyncOfManyEmptyFoldersMakesNoDatabaseForThem) {
  // Enough empty folders that a file for each could not pass for a few made otherwise.
  constexpr int kFolders = 100;
  constexpr int kWithFiles = 3;
  Device& a = FirstRun(0, kAccountAB);
  Device& b = FirstRun(1, kAccountAB);
  ASSERT_EQ(WaitOnline(a, "B", true, kPairMs), 0) << "B never online on A";
  JsonValue sync = b->Call("CreateSync many");
  ASSERT_EQ(sync["rc"].Int(), 0);
  const int b_sync = static_cast<int>(sync["info"]["sync_id"].Int());
  // The empty folders first, each disabled at once; then those with a file of their own, kept
  // whole so that B lends their files.
  std::vector<std::string> with_files;
  for (int i = kWithFiles; i < kFolders + kWithFiles; ++i) {
    const bool empty = i < kFolders;
    const int n = empty ? i : i - kFolders;
    const std::string root = b.root + "-many/" + std::to_string(n);
    ASSERT_TRUE(std::filesystem::create_directories(root));
    if (!empty) {
      WriteFile(root + "/file" + std::to_string(n) + ".txt", "from folder " + std::to_string(n));
      with_files.push_back(root);
    }
    const JsonValue tree =
        b->Call("CreateTree " + std::to_string(b_sync) + " " + node::QuoteArgument(root));
    ASSERT_EQ(tree["rc"].Int(), 0) << root;
    const std::string id = std::to_string(tree["info"]["tree_id"].Int());
    ASSERT_EQ(b->Rc((empty ? "DisableSync " : "AddFavorite ") + id + (empty ? "" : " /")), 0);
  }
  const std::string database = a.data + "/Database";
  const int a_sync = WaitSyncByUuid(a, SyncUuid(b, b_sync), kPairMs);
  ASSERT_NE(a_sync, 0) << "B's sync never reached A";
  const std::string b_folders =
      "SELECT COUNT(*) FROM Tree WHERE device_id <> 0 AND sync_id = " + std::to_string(a_sync);
  ASSERT_TRUE(
      WaitUntil([&] { return CountInStore(database + "/Quorvel.db", b_folders) == kFolders; },
                kSyncMs, kNodePollMs))
      << "B's folders never all reached A's store";
  const int files_before = CountTreeDatabases(database).files;

  ASSERT_NE(AddKeptTree(a, a_sync), 0);
  // A fetch answered to its end marks the folder as fetched. A sync per folder, one after another
  // on two loaded cores: the bound is that of several changes crossing.
  int fetched = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        fetched = CountInStore(database + "/Quorvel.db", b_folders + " AND last_find <> -1");
        return fetched == kFolders;
      },
      3 * kSyncMs, kNodePollMs))
      << "A fetched " << fetched << " of B's " << kFolders << " folders" << Transcripts();
  for (const std::string& root : with_files) EXPECT_TRUE(WaitTreesEqual(a.root, root));
  // Stopped, A runs no sync that could still make a file.
  const int status = a->Stop(60000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(CountTreeDatabases(database).files, files_before + 1 + kWithFiles);
  std::vector<std::string> without_rows;
  for (const auto& entry : std::filesystem::directory_iterator(database)) {
    const std::string name = entry.path().filename().string();
    if (IsTreeDatabaseName(name) &&
        CountInStore(entry.path().string(), "SELECT COUNT(*) FROM File") <= 0) {
      without_rows.push_back(name);
    }
  }
  EXPECT_TRUE(without_rows.empty())
      << without_rows.size() << " without a row, first "
      << (without_rows.empty() ? std::string() : without_rows.front());
}

}  // namespace
}  // namespace qv::test
