// End-to-end stories of recovery: a device killed in the middle of a transfer, and a tree whose
// disk fills up while files arrive. Nothing is lost, nothing is left behind.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/foundation/os/tmp_name_tag.h"
#include "core/transfer/tmp_data_sweep.h"
#include "tests/integration/e2e_env.h"

namespace qv::test {
namespace {

constexpr const char* kNoSpace = "Disk has no space to write data.";
// A push skipped an entry the full disk had no room for.
constexpr const char* kPutSkip = "Put handler skip file(";

std::string Num(int64_t v) { return std::to_string(v); }

// The names at root of the form of the temporary entries transfers make there.
std::vector<std::string> OwnTmpData(const std::string& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(root, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (IsTmpDataName(name) && !it->is_symlink(ec)) names.push_back(name);
  }
  return names;
}

// Bytes in regular files below path.
int64_t BytesBelow(const std::string& path) {
  int64_t bytes = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) bytes += static_cast<int64_t>(it->file_size(ec));
  }
  return bytes;
}

int CountLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A small file system over a folder for the life of the object: a tmpfs of the given size, taken
// away (lazily, so that a process still in it cannot keep it) by the destructor.
class SmallDisk {
 public:
  SmallDisk(const std::string& path, int mib) : path_(path) {
    std::filesystem::create_directories(path);
    mounted_ = mount("qvtest", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                     ("size=" + std::to_string(mib) + "m,mode=0755").c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool ok() const { return mounted_; }
  bool Resize(int mib) {
    return mount("qvtest", path_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                 ("size=" + std::to_string(mib) + "m,mode=0755").c_str()) == 0;
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

class E2eRecovery : public E2eTest {
 protected:
  // A and B of one account, paired; A holds a sync "docs" over its whole root, B has a tree in
  // it that keeps every file (its sync and tree ids). The rc of A's CreateSync (2 while the API has
  // no body for it).
  int PairedAndKept(int* a_sync, int* b_sync, int* b_tree) {
    FirstRun(0, kAccountAB);
    FirstRun(1, kAccountAB);
    int seen = WaitOnline(A(), "B", true, kPairMs);
    if (seen != 0) {
      EXPECT_EQ(seen, 2) << "B never online on A";
      return seen;
    }
    JsonValue sync = A()->Call("CreateSync docs");
    int rc = static_cast<int>(sync["rc"].Int());
    if (rc != 0) return rc;
    *a_sync = static_cast<int>(sync["info"]["sync_id"].Int());
    EXPECT_NE(AddKeptTree(A(), *a_sync), 0);
    *b_sync = WaitSyncByUuid(B(), SyncUuid(A(), *a_sync), kPairMs);
    EXPECT_NE(*b_sync, 0) << "A's sync never reached B";
    if (*b_sync == 0) return 1;
    *b_tree = AddTree(B(), *b_sync);
    EXPECT_EQ(B()->Rc("AddFavorite " + Num(*b_tree) + " /"), 0);
    return 0;
  }

  // While B's disk is full: B's own file is whole, every other file B holds is one of A's, whole.
  void ExpectNothingPartial(const std::string& own) {
    EXPECT_EQ(ReadFile(B().root + "/own.bin"), own);
    std::map<std::string, std::string> a = Snapshot(A().root);
    for (const auto& [path, sha] : Snapshot(B().root)) {
      if (path == "/own.bin" || sha == "/") continue;
      auto it = a.find(path);
      ASSERT_NE(it, a.end()) << path << " is not A's";
      EXPECT_EQ(sha, it->second) << path << " is partial";
    }
  }

  // At most one line about the full disk for each transfer B's log shows: not one per file or
  // chunk.
  void ExpectFullDiskNamedOncePerTransfer() {
    const std::string text = ReadFile(B().data + ".log");
    const int no_space = CountLines(text, kNoSpace);
    const int transfers = CountLines(text, "Start Sync(") + CountLines(text, "Put handler start");
    EXPECT_LE(no_space, transfers)
        << no_space << " lines for at most " << transfers << " transfers";
  }
};

// B is killed while it receives; what the transfer had written stays in its tree until B starts
// again, and then goes, through the tree's own folder only: a link under such a name that leads
// out of the tree is neither followed nor removed.
TEST_F(E2eRecovery, KilledTransferLeavesNoTemporaryData) {
  WriteFile(A().root + "/big/large.bin", std::string(96 << 20, 'L'));
  MakeSample(A().root, 200, 20000, 5);
  int a_sync = 0, b_sync = 0, b_tree = 0;
  ASSERT_EQ(PairedAndKept(&a_sync, &b_sync, &b_tree), 0);
  // Killed once its temporary folder holds received bytes.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const std::string& name : OwnTmpData(B().root)) {
          if (BytesBelow(B().root + "/" + name) > (1 << 20)) return true;
        }
        return false;
      },
      kSyncMs, 20))
      << "B never received into a temporary folder";
  B()->Kill();
  ASSERT_FALSE(OwnTmpData(B().root).empty());
  // What a received push and a push of B's own would have left had the kill come then, and a
  // look-alike link to data outside the tree. The push's folder is named as B names them.
  std::string key;
  ASSERT_TRUE(ReadTmpNameKey(B().data, &key)) << "B keeps no key of its temporaries";
  const std::string pushed = B().root + "/.qvtm" + TmpNameTail(key, "AbC");
  WriteFile(pushed + "/d/partial.bin", std::string(5000, 'p'));
  WriteFile(pushed + "/.quorvel.meta", "meta");
  WriteFile(B().root + "/.quorvel.meta", "meta");
  const std::string outside = dir_->Sub("outside");
  WriteFile(outside + "/precious.txt", "keep me");
  ASSERT_EQ(symlink(outside.c_str(), (B().root + "/.qvtmLnk456").c_str()), 0);

  Relaunch(B());
  // The sweep runs before any transfer starts, so the planted leftovers are gone at once; the
  // bound leaves room for the syncs that run meanwhile.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return !std::filesystem::exists(pushed) &&
               !std::filesystem::exists(B().root + "/.quorvel.meta");
      },
      kQuietMs, 100))
      << "leftovers of the killed transfers are still there";
  EXPECT_TRUE(WaitTreesEqual(A().root, B().root, 2 * kSyncMs));
  // Once the syncs are done, no temporary data stays.
  EXPECT_TRUE(WaitUntil([&] { return OwnTmpData(B().root).empty(); }, kSyncMs, 100))
      << "left: " << ::testing::PrintToString(OwnTmpData(B().root));
  EXPECT_EQ(ReadFile(outside + "/precious.txt"), "keep me");
  EXPECT_TRUE(std::filesystem::is_symlink(B().root + "/.qvtmLnk456"));
}

// A device stops while it moves a large file to or from a peer that has fallen silent (the
// peer's link is down): the transfer waits on a connection that moves no byte, and the stop ends
// that wait instead of outliving it. The connection's own idle time-out is a minute; a stop takes
// a second or two. Whether B fetches the file or A pushes it, the client of that transfer stops.
TEST_F(E2eRecovery, StopDuringATransferToASilentPeer) {
  WriteFile(A().root + "/big/large.bin", std::string(256 << 20, 'S'));
  int a_sync = 0, b_sync = 0, b_tree = 0;
  ASSERT_EQ(PairedAndKept(&a_sync, &b_sync, &b_tree), 0);
  std::string folder;  // B's temporary folder that the file flows into
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const std::string& name : OwnTmpData(B().root)) {
          if (BytesBelow(B().root + "/" + name) > (4 << 20)) folder = B().root + "/" + name;
        }
        return !folder.empty();
      },
      kSyncMs, 20))
      << "the file never flowed to B";
  // ".qvtm" itself holds what B's own sync fetches; any other is a push A sends.
  Device& client = folder == B().root + "/.qvtm" ? B() : A();
  ASSERT_TRUE(lan_->SetLink(1, false));
  // Nothing more arrives: the client now waits on its connection.
  int64_t before = BytesBelow(folder);
  ASSERT_TRUE(WaitUntil(
      [&] {
        int64_t now = BytesBelow(folder);
        bool still = now == before;
        before = now;
        return still;
      },
      kQuietMs, 500));
  const int status = client->Stop(30000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << client.name << " did not end by itself (status " << status << ")";
  ASSERT_TRUE(lan_->SetLink(1, true));
}

// B's tree lies on a small disk that fills while B fetches A's files. B's own file stays whole,
// no partial file appears under a final name, the temporary data goes, each failed transfer names
// the full disk once, and once there is room the next sync completes.
TEST_F(E2eRecovery, FullDiskDuringGet) {
  SmallDisk disk(B().root, 8);
  if (!disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string own = std::string(1 << 20, 'o');
  WriteFile(B().root + "/own.bin", own);
  for (int i = 0; i < 4; ++i) {
    WriteFile(A().root + "/large/f" + Num(i) + ".bin",
              std::string(3 << 20, static_cast<char>('a' + i)));
  }
  MakeSample(A().root, 40, 30000, 9);
  int a_sync = 0, b_sync = 0, b_tree = 0;
  ASSERT_EQ(PairedAndKept(&a_sync, &b_sync, &b_tree), 0);
  const std::string log = B().data + ".log";
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(log).find(kNoSpace) != std::string::npos; }, kSyncMs,
                        kNodePollMs))
      << "B's disk never filled";

  ExpectNothingPartial(own);
  EXPECT_TRUE(WaitUntil([&] { return OwnTmpData(B().root).empty(); }, kSyncMs, 50))
      << "left: " << ::testing::PrintToString(OwnTmpData(B().root));
  ExpectNothingPartial(own);
  ExpectFullDiskNamedOncePerTransfer();
  // A run of B's own sync stops fetching at the full disk: its later batches are not tried (each
  // would name the full disk again).
  const std::string text = ReadFile(log);
  for (size_t at = text.find("Start Sync("); at != std::string::npos;) {
    const size_t next = text.find("Start Sync(", at + 1);
    const std::string run = text.substr(at, next == std::string::npos ? next : next - at);
    EXPECT_LE(CountLines(run, "Execute task fail : Tar error"), 1) << run;
    at = next;
  }

  ASSERT_TRUE(disk.Resize(64));
  // The next sync after room returns.
  ASSERT_EQ(B()->Rc("SyncOnce " + Num(b_sync)), 0);
  EXPECT_TRUE(WaitTreesEqual(A().root, B().root, 2 * kSyncMs));
  EXPECT_EQ(ReadFile(A().root + "/own.bin"), own);
  EXPECT_TRUE(WaitUntil([&] { return OwnTmpData(B().root).empty(); }, kSyncMs, 100));
}

// The same disk fills while A pushes to B: A's sync starts as soon as A sees its new files and
// holds the pair on B for its push, before B learns of them. The push is refused whole, its
// temporary folder goes, and A's next sync after room returns completes.
TEST_F(E2eRecovery, FullDiskDuringPut) {
  SmallDisk disk(B().root, 16);
  if (!disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string own = std::string(1 << 20, 'o');
  WriteFile(B().root + "/own.bin", own);
  MakeSample(A().root, 40, 30000, 11);
  int a_sync = 0, b_sync = 0, b_tree = 0;
  ASSERT_EQ(PairedAndKept(&a_sync, &b_sync, &b_tree), 0);
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root));
  // A round: room for a little more than what B holds, then new large files on A. Whichever of
  // A's push and B's own fetch reaches the full disk first, nothing is partial or left behind;
  // rounds go on until a push was the one (A's sync usually starts first).
  const std::string log = B().data + ".log";
  bool filled_by_push = false;
  for (int round = 0; round < 6 && !filled_by_push; ++round) {
    SCOPED_TRACE("round " + Num(round));
    struct statvfs vfs;
    ASSERT_EQ(statvfs(B().root.c_str(), &vfs), 0);
    const int64_t used = static_cast<int64_t>(vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
    ASSERT_TRUE(disk.Resize(static_cast<int>(used >> 20) + 2));
    const size_t seen = ReadFile(log).size();
    for (int i = 0; i < 3; ++i) {
      WriteFile(A().root + "/large/r" + Num(round) + "f" + Num(i) + ".bin",
                std::string(3 << 20, static_cast<char>('k' + round * 3 + i)));
    }
    // The full disk is named when it starts; while it lasts, a push that meets it says which
    // entry it skipped.
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::string text = ReadFile(log);
          return text.find(kNoSpace, seen) != std::string::npos ||
                 text.find(kPutSkip, seen) != std::string::npos;
        },
        kSyncMs, kNodePollMs))
        << "B's disk never filled";
    // The entry B was receiving when the disk filled: the last one named before the line.
    const std::string text = ReadFile(log);
    const size_t full = text.find(kNoSpace, seen);
    const size_t put = text.rfind("Put handler transfer file", full);
    const size_t get = text.rfind("Get file:", full);
    filled_by_push = text.find(kPutSkip, seen) != std::string::npos ||
                     (full != std::string::npos && put != std::string::npos &&
                      (get == std::string::npos || put > get));

    ExpectNothingPartial(own);
    EXPECT_TRUE(WaitUntil([&] { return OwnTmpData(B().root).empty(); }, kSyncMs, 50))
        << "left: " << ::testing::PrintToString(OwnTmpData(B().root));
    ExpectNothingPartial(own);
    if (filled_by_push) break;
    // The next round meets a disk that fills anew. While it stays full, B names it no more and
    // B's own fetches wait without a word: after a round B's fetch filled, the next one would
    // show something only if A's push reached B before B's fetch of the new files.
    ASSERT_TRUE(disk.Resize(64));
    ASSERT_TRUE(WaitTreesEqual(A().root, B().root, 2 * kSyncMs));
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::string now = ReadFile(log);
          return CountLines(now, kNoSpace) == CountLines(now, "Disk has room again");
        },
        kSyncMs, kNodePollMs))
        << "the full disk B named never ended";
  }
  EXPECT_TRUE(filled_by_push) << "no push ever met the full disk";
  ExpectFullDiskNamedOncePerTransfer();

  ASSERT_TRUE(disk.Resize(64));
  ASSERT_EQ(A()->Rc("SyncOnce " + Num(a_sync)), 0);
  EXPECT_TRUE(WaitTreesEqual(A().root, B().root, 2 * kSyncMs));
  EXPECT_TRUE(WaitUntil([&] { return OwnTmpData(B().root).empty(); }, kSyncMs, 100));
}

// B's tree has 20 MiB free when A adds four files of 24 MiB, none of which fits, and then edits
// small files. The edits arrive while the large files wait; no large file is partial on B, the
// full disk is named once rather than at every try, B's pair status says why its files wait, and
// once there is room the large files arrive too.
TEST_F(E2eRecovery, AFileThatDoesNotFitHoldsBackNothingElse) {
  SmallDisk disk(B().root, 20);
  if (!disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
  constexpr int kSmall = 12;
  for (int i = 0; i < kSmall; ++i) {
    WriteFile(A().root + "/notes/n" + Num(i) + ".txt",
              std::string(120, static_cast<char>('a' + i)));
  }
  int a_sync = 0, b_sync = 0, b_tree = 0;
  ASSERT_EQ(PairedAndKept(&a_sync, &b_sync, &b_tree), 0);
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root));

  const std::string log = B().data + ".log";
  const size_t before_large = ReadFile(log).size();
  for (int i = 0; i < 4; ++i) {
    WriteFile(A().root + "/large/f" + Num(i) + ".bin",
              std::string(24 << 20, static_cast<char>('p' + i)));
  }
  // B has met the large files.
  ASSERT_TRUE(
      WaitUntil([&] { return ReadFile(log).find(kNoSpace, before_large) != std::string::npos; },
                kSyncMs, kNodePollMs))
      << "B never met the full disk";
  for (int i = 0; i < kSmall; ++i) {
    WriteFile(A().root + "/notes/n" + Num(i) + ".txt", "edited on A " + Num(i));
  }
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (int i = 0; i < kSmall; ++i) {
          const std::string rel = "/notes/n" + Num(i) + ".txt";
          if (ReadFile(B().root + rel) != "edited on A " + Num(i)) return false;
        }
        return true;
      },
      kSyncMs, kNodePollMs))
      << "the small edits never reached B while the large files waited";
  // A large file on B is A's whole file, or absent.
  for (int i = 0; i < 4; ++i) {
    const std::string rel = "/large/f" + Num(i) + ".bin";
    if (access((B().root + rel).c_str(), F_OK) != 0) continue;
    EXPECT_EQ(Sha1OfFile(B().root + rel), Sha1OfFile(A().root + rel)) << rel << " is partial";
  }
  // The large files still wait, and B's status for the pair names the full disk as the cause.
  JsonValue info = SyncInfo(B(), b_sync);
  int a_tree_on_b = 0;
  for (const JsonValue& t : info["trees"].elements()) {
    if (!t["is_local"].Bool()) a_tree_on_b = static_cast<int>(t["tree_id"].Int());
  }
  ASSERT_NE(a_tree_on_b, 0);
  JsonValue pair;
  EXPECT_TRUE(WaitUntil(
      [&] {
        pair = B()->Call("QueryTreePairStatus " + Num(b_tree) + " " + Num(a_tree_on_b));
        return pair["rc"].Int() == 0 && pair["status"]["error_code"].Int() == 40;
      },
      kSyncMs, kNodePollMs))
      << "B's pair status never named why its files wait";
  // Tries go on (a sync every few seconds), the full disk is named once.
  const std::string text = ReadFile(log).substr(before_large);
  EXPECT_EQ(CountLines(text, kNoSpace), 1) << CountLines(text, "Start Sync(") << " syncs";
  EXPECT_EQ(CountLines(text, "Execute task fail : Tar error"), 0);

  // The next sync after room returns fetches what waited.
  ASSERT_TRUE(disk.Resize(160));
  ASSERT_EQ(B()->Rc("SyncOnce " + Num(b_sync)), 0);
  EXPECT_TRUE(WaitTreesEqual(A().root, B().root, 2 * kSyncMs));
  EXPECT_TRUE(WaitUntil(
      [&] {
        pair = B()->Call("QueryTreePairStatus " + Num(b_tree) + " " + Num(a_tree_on_b));
        return pair["rc"].Int() == 0 && pair["status"]["error_code"].Int() == 0;
      },
      kSyncMs, kNodePollMs))
      << "B's pair status still names the full disk";
  EXPECT_TRUE(WaitUntil([&] { return OwnTmpData(B().root).empty(); }, kSyncMs, 100));
}

}  // namespace
}  // namespace qv::test
