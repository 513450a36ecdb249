// End-to-end stories: real devices (qvnode processes) in network namespaces on one bridge, driven
// only through the core's API, with their trees checked on disk. A and B share an account, C has
// another. Each story is one test; ctest runs them side by side, each on a network of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "tests/integration/e2e_env.h"
#include "tools/qvnode/command_line.h"

namespace qv::test {
namespace {

using node::QuoteArgument;

// Waits until d sees the named device online (or offline).
#define QV_EXPECT_ONLINE(dev, who, online, timeout_ms)           \
  ASSERT_EQ(WaitOnline((dev), (who), (online), (timeout_ms)), 0) \
      << (dev).name << " never saw " << (who) << ((online) ? " online" : " offline")

std::string Num(int64_t v) { return std::to_string(v); }

class E2eStory : public E2eTest {
 protected:
  // A and B of one account, paired; A holds a sync "docs" over its root, B knows it. Fills the
  // ids; 0, or what failed first (1: B never came online; else the rc of A's CreateSync).
  int PairedWithSync(int* a_sync, int* a_tree, int* b_sync) {
    FirstRun(0, kAccountAB);
    FirstRun(1, kAccountAB);
    int seen = WaitOnline(A(), "B", true, kPairMs);
    if (seen != 0) {
      ADD_FAILURE() << "B never online on A";
      return seen;
    }
    JsonValue sync = A()->Call("CreateSync docs");
    int rc = static_cast<int>(sync["rc"].Int());
    if (rc != 0) return rc;
    *a_sync = static_cast<int>(sync["info"]["sync_id"].Int());
    *a_tree = AddKeptTree(A(), *a_sync);
    *b_sync = WaitSyncByUuid(B(), SyncUuid(A(), *a_sync), kPairMs);
    EXPECT_NE(*b_sync, 0) << "A's sync never reached B";
    return 0;
  }

  // The number of "<path>.conflict.N" files beside path.
  static int ConflictCopies(const std::string& root, const std::string& path) {
    int n = 0;
    for (const auto& [p, sha] : Snapshot(root)) {
      if (p.rfind(path + ".conflict.", 0) == 0) ++n;
    }
    return n;
  }

  static int CountEvents(NodeProcess& node, const std::string& name) {
    int n = 0;
    for (const JsonValue& e : node.Events()) n += e["event"].Str() == name ? 1 : 0;
    return n;
  }
};

// Holds a TCP port on every address of a namespace until destroyed.
class HeldPort {
 public:
  HeldPort(const std::string& ns, int port) {
    InNamespace(ns, [&] {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_ANY);
      ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            listen(fd_, 16) == 0;
    });
  }
  ~HeldPort() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(E2eStory, FirstRunRestart) {
  Device& a = FirstRun(0, kAccountAB);
  EXPECT_EQ(a->Call("GetVersion")["value"].Int(), 12);
  EXPECT_EQ(a->Call("GetDiscoverPort")["value"].Int(), 8848);
  EXPECT_EQ(a->Call("GetRoutePort")["value"].Int(), 9527);
  EXPECT_EQ(a->Call("GetDataPort")["value"].Int(), 9525);
  const std::string uuid = a->Call("GetDeviceUuid")["value"].Str();
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(a->Call("GetAccountName")["value"].Str(), kAccountAB);

  // Stop and start, then kill -9 and a new process: the same device.
  Restart(a);
  EXPECT_EQ(a->Call("GetDeviceUuid")["value"].Str(), uuid);
  EXPECT_EQ(a->Call("GetDeviceName")["value"].Str(), "A");
  a->Kill();
  Relaunch(a);
  EXPECT_EQ(a->Call("GetDeviceUuid")["value"].Str(), uuid);
  EXPECT_EQ(a->Call("GetDataPort")["value"].Int(), 9525);

  // Syncs, trees, favourites and fetched files survive both kinds of restart of B, and nothing is
  // fetched again: B's files keep their inodes.
  MakeSample(a.root, 30, 1000, 1);
  Device& b = FirstRun(1, kAccountAB);
  JsonValue sync = a->Call("CreateSync docs");
  ASSERT_EQ(sync["rc"].Int(), 0);
  int a_sync = static_cast<int>(sync["info"]["sync_id"].Int());
  ASSERT_NE(AddKeptTree(a, a_sync), 0);
  int b_sync = WaitSyncByUuid(b, SyncUuid(a, a_sync), kPairMs);
  ASSERT_NE(b_sync, 0);
  int b_tree = AddTree(b, b_sync);
  ASSERT_EQ(b->Rc("AddFavorite " + Num(b_tree) + " /"), 0);
  std::string b_uuid = b->Call("GetDeviceUuid")["value"].Str();
  std::string b_tree_uuid = LocalTreeUuid(b, b_sync);
  ASSERT_TRUE(WaitTreesEqual(a.root, b.root));
  std::map<std::string, ino_t> inodes;
  for (const auto& [path, sha] : Snapshot(b.root)) inodes[path] = Inode(b.root + path);

  auto same_device = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(b->Call("GetDeviceUuid")["value"].Str(), b_uuid);
    JsonValue info = SyncInfo(b, b_sync);
    EXPECT_EQ(info["sync_name"].Str(), "docs");
    EXPECT_EQ(LocalTreeUuid(b, b_sync), b_tree_uuid);
    EXPECT_EQ(b->Call("GetFavoriteStatus " + Num(b_tree) + " /")["value"].Int(), 1);
    // Paired again, and a few refresh and exchange periods later nothing was rewritten.
    EXPECT_EQ(WaitOnline(b, "A", true, kPairMs), 0);
    // A window watched for what must not happen: not a wait, so it races with nothing.
    std::this_thread::sleep_for(std::chrono::seconds(8));
    EXPECT_TRUE(WaitTreesEqual(a.root, b.root));
    for (const auto& [path, inode] : inodes) EXPECT_EQ(Inode(b.root + path), inode) << path;
  };
  Restart(b);
  same_device("after stop and start");
  b->Kill();
  Relaunch(b);
  same_device("after kill -9");
}

TEST_F(E2eStory, Pairing) {
  FirstRun(0, kAccountAB);
  FirstRun(1, kAccountAB);
  // Without any sync, each device finds the other and records it online.
  QV_EXPECT_ONLINE(A(), "B", true, kPairMs);
  QV_EXPECT_ONLINE(B(), "A", true, kPairMs);

  JsonValue sync = A()->Call("CreateSync docs");
  ASSERT_EQ(sync["rc"].Int(), 0);
  int a_sync = static_cast<int>(sync["info"]["sync_id"].Int());
  ASSERT_NE(AddTree(A(), a_sync), 0);
  std::string tree_uuid = LocalTreeUuid(A(), a_sync);
  int b_sync = WaitSyncByUuid(B(), SyncUuid(A(), a_sync), kPairMs);
  ASSERT_NE(b_sync, 0) << "A's sync never reached B";
  EXPECT_TRUE(WaitUntil([&] { return ListsTree(B(), b_sync, tree_uuid); }, kPairMs, kNodePollMs));
  JsonValue info = SyncInfo(B(), b_sync);
  EXPECT_EQ(info["sync_name"].Str(), "docs");
  EXPECT_FALSE(info["is_share"].Bool());
}

TEST_F(E2eStory, BothWays) {
  int a_sync = 0, a_tree = 0, b_sync = 0;
  MakeSample(A().root, 40, 3000, 2);
  ASSERT_EQ(PairedWithSync(&a_sync, &a_tree, &b_sync), 0);
  ASSERT_NE(b_sync, 0);
  int b_tree = AddTree(B(), b_sync);
  ASSERT_EQ(B()->Rc("AddFavorite " + Num(b_tree) + " /"), 0);
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root));

  // A's side: new (nested), modified, deleted and renamed files.
  auto change = [&](Device& d, const std::string& tag) {
    const std::string& r = d.root;
    WriteFile(r + "/new" + tag + "/deep/er/n.txt", "new on " + tag);
    for (const auto& [path, sha] : Snapshot(r)) {
      if (sha == "/") continue;
      std::string name = std::filesystem::path(path).filename().string();
      if (name == "f0.txt") WriteFile(r + path, "modified on " + tag);
      if (name == "f1.txt") std::filesystem::remove(r + path);
      if (name == "f2.txt") std::filesystem::rename(r + path, r + path + ".renamed" + tag);
    }
  };
  change(A(), "A");
  EXPECT_TRUE(WaitTreesEqual(A().root, B().root));
  EXPECT_EQ(ReadFile(B().root + "/newA/deep/er/n.txt"), "new on A");
  change(B(), "B");
  EXPECT_TRUE(WaitTreesEqual(A().root, B().root));
  EXPECT_EQ(ReadFile(A().root + "/newB/deep/er/n.txt"), "new on B");

  // Every start of a sync was followed by its finish, on both sides.
  for (Device* d : {&A(), &B()}) {
    EXPECT_TRUE(
        WaitUntil([&] { return CountEvents(**d, "SyncStart") == CountEvents(**d, "SyncFinish"); },
                  kQuietMs, kNodePollMs))
        << d->name;
    EXPECT_GT(CountEvents(**d, "SyncStart"), 0) << d->name;
  }
}

TEST_F(E2eStory, Conflicts) {
  int a_sync = 0, a_tree = 0, b_sync = 0;
  WriteFile(A().root + "/f", "original f");
  WriteFile(A().root + "/g", "original g");
  ASSERT_EQ(PairedWithSync(&a_sync, &a_tree, &b_sync), 0);
  ASSERT_NE(b_sync, 0);
  int b_tree = AddTree(B(), b_sync);
  ASSERT_EQ(B()->Rc("AddFavorite " + Num(b_tree) + " /"), 0);
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root));

  // While B is down: f edited on both sides, g deleted on A and edited on B.
  B()->Stop();
  WriteFile(A().root + "/f", "f edited on A");
  WriteFile(B().root + "/f", "f edited on B");
  std::filesystem::remove(A().root + "/g");
  WriteFile(B().root + "/g", "g edited on B");
  // The story: A lives through one refresh period while B is down. Whether A took in its edits
  // before B came back or not, the outcome below is the same, so this races with nothing.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  Relaunch(B());

  ASSERT_TRUE(WaitTreesEqual(A().root, B().root));
  for (Device* d : {&A(), &B()}) {
    SCOPED_TRACE(d->name);
    EXPECT_EQ(ConflictCopies(d->root, "/f"), 1);
    std::multiset<std::string> contents;
    for (const auto& [path, sha] : Snapshot(d->root)) {
      if (path == "/f" || path.rfind("/f.conflict.", 0) == 0) {
        contents.insert(ReadFile(d->root + path));
      }
    }
    EXPECT_EQ(contents, (std::multiset<std::string>{"f edited on A", "f edited on B"}));
    // The edit wins over the delete or is kept beside it: it is not lost.
    bool kept = false;
    for (const auto& [path, sha] : Snapshot(d->root)) {
      if (path.rfind("/g", 0) == 0 && ReadFile(d->root + path) == "g edited on B") kept = true;
    }
    EXPECT_TRUE(kept);
  }
}

TEST_F(E2eStory, Favourites) {
  int a_sync = 0, a_tree = 0, b_sync = 0;
  WriteFile(A().root + "/docs/a.txt", "doc a");
  WriteFile(A().root + "/docs/sub/b.txt", "doc b");
  WriteFile(A().root + "/other/c.txt", "other c");
  ASSERT_EQ(PairedWithSync(&a_sync, &a_tree, &b_sync), 0);
  ASSERT_NE(b_sync, 0);
  int b_tree = AddTree(B(), b_sync);
  ASSERT_EQ(B()->Rc("AddFavorite " + Num(b_tree) + " /docs"), 0);
  const std::pair<const char*, int> statuses[] = {
      {"/docs", 1}, {"/docs/sub", 2}, {"/docs/sub/b.txt", 2}, {"/", 0}, {"/other", 0}};
  for (const auto& [path, status] : statuses) {
    EXPECT_EQ(B()->Call("GetFavoriteStatus " + Num(b_tree) + " " + path)["value"].Int(), status)
        << path;
  }
  EXPECT_TRUE(WaitUntil(
      [&] {
        return ReadFile(B().root + "/docs/a.txt") == "doc a" &&
               ReadFile(B().root + "/docs/sub/b.txt") == "doc b";
      },
      kSyncMs, kNodePollMs));
  // A window watched for what must not happen: not a wait, so it races with nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs / 3));
  EXPECT_FALSE(std::filesystem::exists(B().root + "/other")) << "only /docs is kept on B";

  // Removing the favourite clears B's copy; A keeps its files.
  auto before = Snapshot(A().root);
  ASSERT_EQ(B()->Rc("DelFavorite " + Num(b_tree) + " /docs"), 0);
  EXPECT_FALSE(std::filesystem::exists(B().root + "/docs"));
  // A window watched for what must not happen: not a wait, so it races with nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs / 2));
  EXPECT_EQ(Snapshot(A().root), before);

  // More rows than one page outside /docs, written before /docs/x: x still arrives.
  for (int i = 0; i < 10050; ++i) {
    WriteFile(A().root + "/bulk/" + Num(i % 50) + "/" + Num(i), "bulk " + Num(i));
  }
  WriteFile(A().root + "/docs/x", "the last one");
  ASSERT_EQ(B()->Rc("AddFavorite " + Num(b_tree) + " /docs"), 0);
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(B().root + "/docs/x") == "the last one"; },
                        2 * kSyncMs, kNodePollMs));
  EXPECT_FALSE(std::filesystem::exists(B().root + "/bulk"));
}

TEST_F(E2eStory, OtherAccount) {
  Device& a = FirstRun(0, kAccountAB);
  Device& c = FirstRun(2, kAccountC);
  JsonValue sync = a->Call("CreateSync docs");
  ASSERT_EQ(sync["rc"].Int(), 0);
  int a_sync = static_cast<int>(sync["info"]["sync_id"].Int());
  ASSERT_NE(AddTree(a, a_sync), 0);
  std::string uuid = SyncUuid(a, a_sync);
  // Several discovery rounds: C never learns A's sync, A never counts C as its own.
  std::string seen;
  WaitUntil(
      [&] {
        if (WaitSyncByUuid(c, uuid, 0) != 0) seen = "C lists A's sync";
        if (SeesOnline(a, "C")) seen = "A lists C as its own device";
        if (SyncInfo(a, a_sync)["trees"].size() != 1) seen = "A's sync has a tree beside A's";
        return !seen.empty();
      },
      2 * kQuietMs, 1000);
  EXPECT_EQ(seen, "");
}

TEST_F(E2eStory, Sharing) {
  Device& a = FirstRun(0, kAccountAB);
  Device& c = FirstRun(2, kAccountC);
  WriteFile(a.root + "/shared/one.txt", "from A");
  int a_sync = 0, a_tree = 0;
  JsonValue sync = a->Call("CreateSync docs");
  ASSERT_EQ(sync["rc"].Int(), 0);
  a_sync = static_cast<int>(sync["info"]["sync_id"].Int());
  a_tree = AddKeptTree(a, a_sync);
  ASSERT_NE(a_tree, 0);
  std::string uuid = SyncUuid(a, a_sync);

  // A finds C by device discovery and shares read-only.
  ASSERT_NO_FATAL_FAILURE(ShareByDiscovery(a, a_sync, "C", 1));
  int c_sync = WaitSyncByUuid(c, uuid, kPairMs);
  ASSERT_NE(c_sync, 0) << "the share never reached C";
  JsonValue c_info = SyncInfo(c, c_sync);
  EXPECT_TRUE(c_info["is_share"].Bool());
  EXPECT_EQ(c_info["sync_perm"].Int(), 1);
  // A's cached sync list takes the new share a moment after the answer.
  JsonValue shares;
  EXPECT_TRUE(WaitUntil(
      [&] {
        shares = SyncInfo(a, a_sync)["share_syncs"];
        return shares.size() == 1;
      },
      kPairMs, kNodePollMs));
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0]["sync_perm"].Int(), 1);
  int c_on_a = static_cast<int>(shares[0]["device"]["device_id"].Int());
  int c_tree = AddTree(c, c_sync);
  ASSERT_NE(c_tree, 0);
  ASSERT_EQ(c->Rc("AddFavorite " + Num(c_tree) + " /"), 0);
  std::string c_tree_uuid = LocalTreeUuid(c, c_sync);

  // Read-only: C receives, and what C writes stays on C.
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(c.root + "/shared/one.txt") == "from A"; }, kSyncMs,
                        kNodePollMs));
  WriteFile(c.root + "/fromC1.txt", "C while read-only");
  // A window watched for what must not happen: not a wait, so it races with nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
  EXPECT_FALSE(std::filesystem::exists(a.root + "/fromC1.txt"));

  // Write-only: C sends, and A's new files do not reach C. C may not read A's metadata, so it
  // cannot work out what to push; A takes C's changes when it syncs with C, which every change
  // of A's own tree starts.
  ASSERT_EQ(a->Rc("SetShareSyncPerm " + Num(c_on_a) + " " + Num(a_sync) + " 2"), 0);
  EXPECT_TRUE(
      WaitUntil([&] { return SyncInfo(c, c_sync)["sync_perm"].Int() == 2; }, kPairMs, kNodePollMs));
  WriteFile(c.root + "/fromC2.txt", "C while write-only");
  int nudge = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        WriteFile(a.root + "/fromA2-" + Num(nudge++) + ".txt", "A while C is write-only");
        return ReadFile(a.root + "/fromC2.txt") == "C while write-only";
      },
      kSyncMs, 4000));
  for (int i = 0; i < nudge; ++i) {
    EXPECT_FALSE(std::filesystem::exists(c.root + "/fromA2-" + Num(i) + ".txt"));
  }

  // Read-write: both ways.
  ASSERT_EQ(a->Rc("SetShareSyncPerm " + Num(c_on_a) + " " + Num(a_sync) + " 3"), 0);
  WriteFile(a.root + "/fromA3.txt", "A while read-write");
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(c.root + "/fromA3.txt") == "A while read-write"; },
                        kSyncMs, kNodePollMs));

  // Cancelling removes C's trees from A's sync; C's disconnect answers 0 each time.
  EXPECT_TRUE(WaitUntil([&] { return ListsTree(a, a_sync, c_tree_uuid); }, kPairMs, kNodePollMs));
  ASSERT_EQ(a->Rc("CancelShareSync " + Num(c_on_a) + " " + Num(a_sync)), 0);
  EXPECT_TRUE(WaitUntil([&] { return !ListsTree(a, a_sync, c_tree_uuid); }, kPairMs, kNodePollMs));
  EXPECT_EQ(c->Rc("DisconnectShareSync " + Num(c_sync)), 0);
  EXPECT_EQ(c->Rc("DisconnectShareSync " + Num(c_sync)), 0);
}

// C stops while A first looks, so that discovery ends without it; once A has looked, C goes on,
// and A finds it by looking again and shares with it: a device missed once is not passed over
// for good.
TEST_F(E2eStory, SharingWithADeviceMissedAtTheFirstLook) {
  Device& a = FirstRun(0, kAccountAB);
  Device& c = FirstRun(2, kAccountC);
  JsonValue sync = a->Call("CreateSync docs");
  ASSERT_EQ(sync["rc"].Int(), 0);
  const int a_sync = static_cast<int>(sync["info"]["sync_id"].Int());
  ASSERT_NE(AddKeptTree(a, a_sync), 0);
  const std::string uuid = SyncUuid(a, a_sync);

  ASSERT_EQ(kill(c->pid(), SIGSTOP), 0);
  int misses = 0;
  ShareByDiscovery(a, a_sync, "C", 3, [&] {
    ++misses;
    kill(c->pid(), SIGCONT);
  });
  kill(c->pid(), SIGCONT);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_GE(misses, 1) << "a discovery listed C while it was stopped";
  EXPECT_NE(WaitSyncByUuid(c, uuid, kPairMs), 0) << "the share never reached C";
}

TEST_F(E2eStory, Passphrase) {
  int a_sync = 0, a_tree = 0, b_sync = 0;
  ASSERT_EQ(PairedWithSync(&a_sync, &a_tree, &b_sync), 0);
  ASSERT_NE(b_sync, 0);
  ASSERT_NE(AddTree(B(), b_sync), 0);
  std::string b_tree_uuid = LocalTreeUuid(B(), b_sync);
  ASSERT_TRUE(WaitUntil([&] { return ListsTree(A(), a_sync, b_tree_uuid); }, kPairMs, kNodePollMs));

  ASSERT_EQ(B()->Rc(std::string("SetAccount otherpass9 ") + kPassword), 0);
  EXPECT_TRUE(WaitUntil([&] { return !ListsTree(A(), a_sync, b_tree_uuid); }, kPairMs, kNodePollMs))
      << "B's tree stayed on A after B changed its passphrase";
  ASSERT_EQ(B()->Rc(std::string("SetAccount ") + kAccountAB + " " + kPassword), 0);
  EXPECT_TRUE(WaitUntil([&] { return ListsTree(A(), a_sync, b_tree_uuid); }, kPairMs, kNodePollMs))
      << "B's tree did not come back with the old passphrase";

  // The same passphrase after a restart changes nothing. While B is down A lists no tree of it
  // (an offline device's trees are left out): waited for here, so that the listing below is the
  // one after B came back, not the one from before A heard that B left. Once B is back, its tree
  // is listed again and stays.
  const int status = B()->Stop(60000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_TRUE(WaitUntil([&] { return !ListsTree(A(), a_sync, b_tree_uuid); }, kPairMs, kNodePollMs))
      << "A still listed B's tree while B was down";
  Relaunch(B());
  EXPECT_EQ(B()->Call("GetAccountName")["value"].Str(), kAccountAB);
  ASSERT_TRUE(WaitUntil([&] { return ListsTree(A(), a_sync, b_tree_uuid); }, kPairMs, kNodePollMs));
  EXPECT_FALSE(WaitUntil([&] { return !ListsTree(A(), a_sync, b_tree_uuid); }, kQuietMs, 1000));
  EXPECT_EQ(SyncUuid(B(), b_sync), SyncUuid(A(), a_sync));
}

TEST_F(E2eStory, ExitExpiry) {
  FirstRun(0, kAccountAB);
  FirstRun(1, kAccountAB);
  QV_EXPECT_ONLINE(A(), "B", true, kPairMs);
  // B's Shutdown announces its exit: offline on A at once.
  int status = B()->Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  QV_EXPECT_ONLINE(A(), "B", false, 30000);

  // B's link goes down without a word: offline after the expiry and one address check.
  Relaunch(B());
  QV_EXPECT_ONLINE(A(), "B", true, kPairMs);
  ASSERT_TRUE(lan_->SetLink(1, false));
  QV_EXPECT_ONLINE(A(), "B", false, 60000);
  ASSERT_TRUE(lan_->SetLink(1, true));
}

TEST_F(E2eStory, Ports) {
  // Another program holds the default data and route ports in B's namespace.
  HeldPort data_port(lan_->Node(1), 9525);
  HeldPort route_port(lan_->Node(1), 9527);
  ASSERT_TRUE(data_port.ok() && route_port.ok());
  Device& b = FirstRun(1, kAccountAB);
  int64_t b_data = b->Call("GetDataPort")["value"].Int();
  int64_t b_route = b->Call("GetRoutePort")["value"].Int();
  EXPECT_NE(b_data, 9525);
  EXPECT_NE(b_route, 9527);
  EXPECT_GE(b_data, 1024);
  EXPECT_GE(b_route, 1024);
  EXPECT_EQ(b->Rc("SetRoutePort 80"), 31);
  EXPECT_EQ(b->Rc("SetDataPort 65536"), 31);
  EXPECT_EQ(b->Rc("SetRoutePort 9527"), 30);
  EXPECT_EQ(b->Rc("SetDataPort 9525"), 30);
  EXPECT_EQ(b->Call("GetRoutePort")["value"].Int(), b_route);

  // A pairs with B on B's new ports and syncs on.
  Device& a = FirstRun(0, kAccountAB);
  QV_EXPECT_ONLINE(a, "B", true, kPairMs);
  QV_EXPECT_ONLINE(b, "A", true, kPairMs);
  WriteFile(a.root + "/p/one.txt", "over new ports");
  JsonValue sync = a->Call("CreateSync docs");
  ASSERT_EQ(sync["rc"].Int(), 0);
  int a_sync = static_cast<int>(sync["info"]["sync_id"].Int());
  ASSERT_NE(AddKeptTree(a, a_sync), 0);
  int b_sync = WaitSyncByUuid(b, SyncUuid(a, a_sync), kPairMs);
  ASSERT_NE(b_sync, 0);
  int b_tree = AddTree(b, b_sync);
  ASSERT_EQ(b->Rc("AddFavorite " + Num(b_tree) + " /"), 0);
  EXPECT_TRUE(WaitTreesEqual(a.root, b.root));
}

TEST_F(E2eStory, ListingDownload) {
  int a_sync = 0, a_tree = 0, b_sync = 0;
  WriteFile(A().root + "/a.txt", "file a");
  WriteFile(A().root + "/b.bin", std::string(200000, 'b'));
  WriteFile(A().root + "/dir/c.txt", "file c");
  // A folder named in Chinese, with a subfolder in ASCII and one more in Chinese beneath it.
  const std::string docs = "/\u6587\u6863\u8d44\u6599", march = "\u4e09\u6708";  // 文档资料, 三月
  const std::string summary = "\u603b\u7ed3.txt";                                // 总结.txt
  WriteFile(A().root + docs + "/2024/a.txt", "a");
  WriteFile(A().root + docs + "/2024/" + march + "/b.txt", "b");
  WriteFile(A().root + docs + "/" + summary, "s");
  ASSERT_EQ(PairedWithSync(&a_sync, &a_tree, &b_sync), 0);
  ASSERT_NE(b_sync, 0);
  ASSERT_NE(AddTree(B(), b_sync), 0);

  // B has no favourite: the listing comes from A's metadata, each top-level name once. A's scan
  // may still be running, so the listing is asked until it is complete (a minute apart at most,
  // as a fresh copy is used for 60 s).
  auto list = [](Device& d, int sync_id, const std::string& folder) {
    JsonValue listed = d->Call("ListSync " + Num(sync_id) + " " + QuoteArgument(folder));
    std::multiset<std::string> names;
    for (const JsonValue& f : listed["result"]["files"].elements()) {
      names.insert(f["name"].Str() + (f["type"].Int() == 1 ? "/" : ""));
    }
    return names;
  };
  std::multiset<std::string> names;
  EXPECT_TRUE(WaitUntil(
      [&] {
        names = list(B(), b_sync, docs + "/2024/" + march);
        return names.size() == 1 && list(B(), b_sync, "/").size() == 4;
      },
      kSyncMs, 5000));
  EXPECT_EQ(list(B(), b_sync, "/"),
            (std::multiset<std::string>{"a.txt", "b.bin", "dir/", docs.substr(1) + "/"}));
  // A folder lists its own children only, whatever script its name and its parents' are in, on
  // the device that lists from its peer's copy and on the one that holds the files.
  for (auto [device, sync_id] : {std::pair<Device*, int>{&B(), b_sync}, {&A(), a_sync}}) {
    EXPECT_EQ(list(*device, sync_id, docs), (std::multiset<std::string>{"2024/", summary}));
    EXPECT_EQ(list(*device, sync_id, docs + "/2024"),
              (std::multiset<std::string>{"a.txt", march + "/"}));
    EXPECT_EQ(list(*device, sync_id, docs + "/2024/" + march),
              (std::multiset<std::string>{"b.txt"}));
  }

  // A file that is no favourite downloads on its own, with equal bytes.
  std::string target = dir_->Sub("download/b.bin");
  std::filesystem::create_directories(dir_->Sub("download"));
  JsonValue started =
      B()->Call("StartupDownload " + Num(b_sync) + " /b.bin " + QuoteArgument(target));
  ASSERT_EQ(started["rc"].Int(), 0);
  int task = static_cast<int>(started["task_id"].Int());
  int64_t state = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        state = B()->Call("QueryDownloadStatus " + Num(task))["status"]["status"].Int();
        return state == 3 || state == 4;
      },
      kSyncMs, kNodePollMs));
  EXPECT_EQ(state, 3);
  EXPECT_EQ(Sha1OfFile(target), Sha1OfFile(A().root + "/b.bin"));
  EXPECT_FALSE(std::filesystem::exists(B().root + "/b.bin")) << "a download is not a favourite";
}

TEST_F(E2eStory, KillMidSync) {
  int a_sync = 0, a_tree = 0, b_sync = 0;
  WriteFile(A().root + "/big/large.bin", std::string(96 << 20, 'L'));
  MakeSample(A().root, 200, 20000, 3);
  ASSERT_EQ(PairedWithSync(&a_sync, &a_tree, &b_sync), 0);
  ASSERT_NE(b_sync, 0);
  int b_tree = AddTree(B(), b_sync);
  ASSERT_EQ(B()->Rc("AddFavorite " + Num(b_tree) + " /"), 0);
  // Killed while a transfer of its tree runs.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return B()->Call("QueryTreeStatus " + Num(b_tree))["status"]["is_transfering"].Bool();
      },
      kSyncMs, 100));
  B()->Kill();
  Relaunch(B());
  EXPECT_TRUE(WaitTreesEqual(A().root, B().root, 2 * kSyncMs));
}

TEST_F(E2eStory, ShutdownUnderLoad) {
  int a_sync = 0, a_tree = 0, b_sync = 0;
  WriteFile(A().root + "/big/large.bin", std::string(256 << 20, 'S'));
  ASSERT_EQ(PairedWithSync(&a_sync, &a_tree, &b_sync), 0);
  ASSERT_NE(b_sync, 0);
  int b_tree = AddTree(B(), b_sync);
  ASSERT_EQ(B()->Rc("AddFavorite " + Num(b_tree) + " /"), 0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return B()->Call("QueryTreeStatus " + Num(b_tree))["status"]["is_transfering"].Bool();
      },
      kSyncMs, 100));
  // In a large transfer: B stops by itself, within the bound (a kill would show in the status).
  int status = B()->Stop(60000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  // With a silent peer (B's link down while B runs) and a Find page asked of A: A stops too.
  Relaunch(B());
  QV_EXPECT_ONLINE(A(), "B", true, kPairMs);
  std::thread listing([&] { B()->Call("ListSync " + Num(b_sync) + " /", 30000); });
  ASSERT_TRUE(lan_->SetLink(1, false));
  status = A()->Stop(60000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  listing.join();
  ASSERT_TRUE(lan_->SetLink(1, true));
}

// Accepts every connection waiting on a listening socket; appends each peer's address.
void AcceptAll(int listen_fd, std::vector<std::string>* peers) {
  fcntl(listen_fd, F_SETFL, fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  while (true) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    int fd = accept(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len);
    if (fd < 0) break;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    peers->push_back(text);
    close(fd);
  }
}

TEST_F(E2eStory, ReportOff) {
  // Listeners on port 80: one in C's namespace, where B is told to report, and one in A's own.
  HeldPort at_c(lan_->Node(2), 80);
  HeldPort at_a(lan_->Node(0), 80);
  ASSERT_TRUE(at_c.ok() && at_a.ok());
  A().extra_args = {"--report-period-ms", "1000"};
  B().extra_args = {"--report-period-ms", "1000", "--report-host", Lan::Address(2),
                    "--report-timeout-s", "2"};
  FirstRun(0, kAccountAB);
  FirstRun(1, kAccountAB);
  // B, with a host, reports: the listener works. A has run as many report periods by then and,
  // without a host, has sent nothing anywhere.
  std::vector<std::string> at_c_peers, at_a_peers;
  EXPECT_TRUE(WaitUntil(
      [&] {
        AcceptAll(at_c.fd(), &at_c_peers);
        return std::count(at_c_peers.begin(), at_c_peers.end(), Lan::Address(1)) >= 2;
      },
      kPairMs, kNodePollMs));
  AcceptAll(at_a.fd(), &at_a_peers);
  EXPECT_EQ(std::count(at_c_peers.begin(), at_c_peers.end(), Lan::Address(0)), 0);
  EXPECT_TRUE(at_a_peers.empty());
}

}  // namespace
}  // namespace qv::test
