// End-to-end stories of what B sends that A's folder cannot take for a while: a folder of A's tree
// mounted read-only, a folder A's user may not write, a file of another kind at the path, a disk
// too small for the file. What cannot land waits: a move stays a move rather than coming back as
// the old paths, nothing is fetched again at every refresh, the tree reads as waiting rather than
// in step, and once the cause is gone what waited lands and the tree answers 0 again.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/base/errors.h"
#include "tests/integration/e2e_env.h"
#include "tests/support/loop_disks.h"
#include "tests/support/private_mounts.h"
#include "tests/support/read_only_bind.h"
#include "tests/support/small_disk.h"

namespace qv::test {
namespace {
// Named, so that the unity build's other stories' helpers of the same names do not meet these.
namespace waiting {

// A dozen refreshes of three seconds: long enough for a fetch repeated at each refresh to show.
constexpr int kWatchMs = 36000;

std::string Num(int64_t v) { return std::to_string(v); }

// The lines of text that end with needle ("Get file: /sub/x.bin" and not "/sub/x.bin.1").
int LinesEndingWith(const std::string& text, const std::string& needle) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= needle.size() &&
        line.compare(line.size() - needle.size(), needle.size(), needle) == 0) {
      ++n;
    }
  }
  return n;
}

int LinesWith(const std::string& text, const std::string& needle) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

// What keeps A from writing the file B sends into A's /sub.
enum class Cause {
  kReadOnlyMount,  // /sub a read-only bind mount of itself, made in A's mount namespace
  kMode0555,       // /sub mode 0555, A running as an ordinary user
  kFifo,           // a FIFO on A at the path B sends the file to
  kSmallDisk,      // /sub a tmpfs of 8 MiB, and B's file 20 MiB
};

std::string CauseName(const ::testing::TestParamInfo<Cause>& info) {
  switch (info.param) {
    case Cause::kReadOnlyMount:
      return "ReadOnlyMount";
    case Cause::kMode0555:
      return "Mode0555";
    case Cause::kFifo:
      return "Fifo";
    case Cause::kSmallDisk:
      return "SmallDisk";
  }
  return "Unknown";
}

class E2eWaiting : public E2eTest {
 protected:
  void TearDown() override {
    if (bound_ && A().node && A()->running()) {
      EXPECT_TRUE(BindInNamespaceOf(A()->pid(), A().root + "/sub", BindStep::kUnbind));
    }
    if (nobody_) chmod((A().root + "/sub").c_str(), 0755);
    // Lazily, so that A still running keeps no file of it.
    disk_.reset();
    E2eTest::TearDown();
    nobody_.reset();
  }

  // A holds files (path -> content) with a folder /sub, and runs as an ordinary user for
  // kMode0555, over a tmpfs of 8 MiB at /sub for kSmallDisk. A and B of one account, paired; A's
  // sync over its whole root with "/" kept, B's tree keeping every file; both hold the same.
  void Start(Cause cause, const std::map<std::string, std::string>& files) {
    if (cause == Cause::kMode0555) {
      nobody_ = std::make_unique<UnprivilegedSelf>(QV_NODE);
      ASSERT_NO_FATAL_FAILURE(RunAsNobody(A(), *nobody_));
    }
    if (cause == Cause::kSmallDisk) {
      disk_ = std::make_unique<SmallDisk>(A().root + "/sub", 8);
      ASSERT_TRUE(disk_->ok()) << "cannot mount a tmpfs here";
    }
    for (const auto& [path, content] : files) WriteFile(A().root + path, content);
    if (cause == Cause::kMode0555) ASSERT_NO_FATAL_FAILURE(GiveToNobody(A().root));

    FirstRun(0, kAccountAB);
    FirstRun(1, kAccountAB);
    ASSERT_EQ(WaitOnline(A(), "B", true, kPairMs), 0) << "B never online on A";
    JsonValue sync = A()->Call("CreateSync docs");
    ASSERT_EQ(sync["rc"].Int(), 0);
    a_sync_ = static_cast<int>(sync["info"]["sync_id"].Int());
    a_tree_ = AddKeptTree(A(), a_sync_);
    ASSERT_NE(a_tree_, 0);
    const int b_sync = WaitSyncByUuid(B(), SyncUuid(A(), a_sync_), kPairMs);
    ASSERT_NE(b_sync, 0) << "A's sync never reached B";
    const int b_tree = AddTree(B(), b_sync);
    ASSERT_EQ(B()->Rc("AddFavorite " + Num(b_tree) + " /"), 0);
    ASSERT_TRUE(WaitUntil(
        [&] {
          const JsonValue info = SyncInfo(A(), a_sync_);
          for (const JsonValue& t : info["trees"].elements()) {
            if (!t["is_local"].Bool()) b_tree_on_a_ = static_cast<int>(t["tree_id"].Int());
          }
          return b_tree_on_a_ != 0;
        },
        kPairMs, kNodePollMs))
        << "B's tree never reached A";
    ASSERT_TRUE(WaitTreesEqual(A().root, B().root)) << Transcripts();
    // The first exchange ended, so that no step of it meets the cause the story puts in place.
    std::string why;
    ASSERT_TRUE(WaitUntil([&] { return InStep(&why); }, kSyncMs, kNodePollMs)) << why;
  }

  // Puts the cause in place on A; path is where B's file will go (for the FIFO).
  void Impose(Cause cause, const std::string& path) {
    const std::string sub = A().root + "/sub";
    switch (cause) {
      case Cause::kReadOnlyMount:
        ASSERT_TRUE(BindInNamespaceOf(A()->pid(), sub, BindStep::kBindReadOnly))
            << "cannot mount here";
        bound_ = true;
        break;
      case Cause::kMode0555:
        ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
        break;
      case Cause::kFifo:
        ASSERT_EQ(mkfifo((A().root + path).c_str(), 0644), 0);
        break;
      case Cause::kSmallDisk:
        break;  // small from the start
    }
  }

  // Takes the cause away again.
  void Lift(Cause cause, const std::string& path) {
    const std::string sub = A().root + "/sub";
    switch (cause) {
      case Cause::kReadOnlyMount:
        ASSERT_TRUE(BindInNamespaceOf(A()->pid(), sub, BindStep::kUnbind));
        bound_ = false;
        break;
      case Cause::kMode0555:
        ASSERT_EQ(chmod(sub.c_str(), 0755), 0);
        break;
      case Cause::kFifo:
        ASSERT_EQ(unlink((A().root + path).c_str()), 0);
        break;
      case Cause::kSmallDisk:
        // A's mount namespace holds a copy of the mount, over the same file system.
        ASSERT_EQ(mount("qvtest", sub.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                        "size=64m,mode=0755"),
                  0);
        break;
    }
  }

  // Whether A reads as in step with B: the tree and the pair answer 0 and count nothing to
  // download. Otherwise why in *why.
  bool InStep(std::string* why = nullptr) {
    const JsonValue tree = A()->Call("QueryTreeStatus " + Num(a_tree_));
    const JsonValue pair =
        A()->Call("QueryTreePairStatus " + Num(a_tree_) + " " + Num(b_tree_on_a_));
    std::string out;
    if (tree["rc"].Int() != 0) out += " tree rc " + Num(tree["rc"].Int());
    if (tree["status"]["num_file_to_download"].Int() != 0) {
      out += " tree to download " + Num(tree["status"]["num_file_to_download"].Int());
    }
    if (pair["rc"].Int() != 0) out += " pair rc " + Num(pair["rc"].Int());
    if (pair["status"]["static_num_file_to_download"].Int() != 0) {
      out += " pair to download " + Num(pair["status"]["static_num_file_to_download"].Int());
    }
    if (why != nullptr) *why = out.empty() ? "in step" : out;
    return out.empty();
  }

  // Whether A holds path as a regular file with that SHA-1 (a FIFO is never opened).
  bool AHolds(const std::string& path, const std::string& sha) {
    struct stat st;
    if (lstat((A().root + path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return Sha1OfFile(A().root + path) == sha;
  }

  // Whether A's pair with B comes to name a full disk (the cause of a fetch that did not fit), and
  // A's log says it at least once.
  void ExpectThePairNamesAFullDisk(const std::string& log) {
    JsonValue pair;
    EXPECT_TRUE(WaitUntil(
        [&] {
          pair = A()->Call("QueryTreePairStatus " + Num(a_tree_) + " " + Num(b_tree_on_a_));
          return pair["status"]["error_code"].Int() == ERR_TAR;
        },
        kSyncMs, kNodePollMs))
        << "the pair's status never named the full disk: " << pair["status"]["error_code"].Int();
    EXPECT_GE(LinesWith(log, "Disk has no space to write data."), 1);
  }

  // What A holds at path, for a failure's message.
  std::string OnA(const std::string& path) {
    struct stat st;
    if (lstat((A().root + path).c_str(), &st) != 0) return "A has no " + path;
    if (!S_ISREG(st.st_mode)) return "A has at " + path + " something of mode " + Num(st.st_mode);
    return "A has " + path + ": " + Num(st.st_size) + " bytes (" + Num(st.st_blocks * 512) +
           " on disk), SHA-1 " + Sha1OfFile(A().root + path);
  }

  int a_sync_ = 0;
  int a_tree_ = 0;
  int b_tree_on_a_ = 0;
  bool bound_ = false;
  std::unique_ptr<UnprivilegedSelf> nobody_;
  std::unique_ptr<SmallDisk> disk_;
};

class E2eWaitingMove : public E2eWaiting, public ::testing::WithParamInterface<Cause> {};

// A's /sub refuses writes for a while (a read-only mount, or modes A's user may not write), and on
// B a file of the root moves into /sub and a file of /sub moves out. While the cause stands, B
// keeps its moves (the old paths never come back to it) and A does not read as in step. Once it
// is gone, both devices hold the new paths only, with A's content, and A fetched neither: the
// moves landed as moves.
TEST_P(E2eWaitingMove, AMoveThatAsFolderRefusesForAWhileStaysAMove) {
  const Cause cause = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(cause, {{"/f1.txt", "A's /f1.txt"},
                                        {"/f2.txt", "A's /f2.txt"},
                                        {"/sub/s1.txt", "A's /sub/s1.txt"},
                                        {"/sub/s2.txt", "A's /sub/s2.txt"}}));
  ASSERT_NO_FATAL_FAILURE(Impose(cause, ""));
  std::filesystem::rename(B().root + "/f1.txt", B().root + "/sub/f1_in.txt");
  std::filesystem::rename(B().root + "/sub/s2.txt", B().root + "/s2_out.txt");
  const std::vector<std::string> moved = {"/f2.txt", "/s2_out.txt", "/sub/f1_in.txt",
                                          "/sub/s1.txt"};
  std::string why;
  ASSERT_TRUE(WaitUntil([&] { return !InStep(&why); }, kSyncMs, kNodePollMs))
      << "A never met B's moves" << Transcripts();

  // Several refreshes with the cause standing.
  std::string seen;
  EXPECT_FALSE(WaitUntil(
      [&] {
        const std::vector<std::string> b_files = Files(B().root);
        if (b_files != moved) {
          seen = "B's files became " + ::testing::PrintToString(b_files);
          return true;
        }
        if (InStep(&why)) {
          seen = "A read as in step while B's moves could not land";
          return true;
        }
        return false;
      },
      kQuietMs, kNodePollMs))
      << seen;

  ASSERT_NO_FATAL_FAILURE(Lift(cause, ""));
  EXPECT_TRUE(WaitUntil([&] { return Files(A().root) == moved && Files(B().root) == moved; },
                        kSyncMs, kNodePollMs))
      << "A holds " << ::testing::PrintToString(Files(A().root)) << ", B holds "
      << ::testing::PrintToString(Files(B().root)) << Transcripts();
  EXPECT_EQ(ReadFile(A().root + "/sub/f1_in.txt"), "A's /f1.txt");
  EXPECT_EQ(ReadFile(A().root + "/s2_out.txt"), "A's /sub/s2.txt");
  const std::string log = LogOfA();
  EXPECT_EQ(LinesEndingWith(log, "Get file: /s2_out.txt"), 0) << "A fetched what it held";
  EXPECT_EQ(LinesEndingWith(log, "Get file: /sub/f1_in.txt"), 0) << "A fetched what it held";
  EXPECT_TRUE(WaitUntil([&] { return InStep(&why); }, kSyncMs, kNodePollMs)) << why;
}

INSTANTIATE_TEST_SUITE_P(Cause, E2eWaitingMove,
                         ::testing::Values(Cause::kReadOnlyMount, Cause::kMode0555), CauseName);

class E2eWaitingFetch : public E2eWaiting, public ::testing::WithParamInterface<Cause> {};

// B adds a file in A's /sub that A cannot write while a cause stands. A refreshes every three
// seconds; over a dozen refreshes it fetches the file a few times at most, the file counts as
// waiting, and a full disk says so in the pair's status and once in the log. The cause gone, the
// file lands with B's bytes, with no restart of A and no new change.
TEST_P(E2eWaitingFetch, WhatCannotLandIsNotFetchedAgainAndAgain) {
  const Cause cause = GetParam();
  const bool large = cause == Cause::kSmallDisk;
  const std::string added = large ? "/sub/big.bin" : "/sub/x.bin";
  ASSERT_NO_FATAL_FAILURE(
      Start(cause, {{"/f1.txt", "A's /f1.txt"}, {"/sub/s1.txt", "A's /sub/s1.txt"}}));
  ASSERT_NO_FATAL_FAILURE(Impose(cause, added));
  std::string content(large ? 20 << 20 : 64 << 10, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i * 7 % 26);
  WriteFile(B().root + added, content);
  const std::string sha = Sha1OfFile(B().root + added);
  std::string why;
  ASSERT_TRUE(WaitUntil([&] { return !InStep(&why); }, kSyncMs, kNodePollMs))
      << "A never met B's file" << Transcripts();

  std::string seen;
  EXPECT_FALSE(WaitUntil(
      [&] {
        if (!InStep(&why) && !AHolds(added, sha)) return false;
        // Asked in that order, so that a file landing between the two is named as landed.
        seen = AHolds(added, sha) ? "the file landed while the cause stood"
                                  : "A read as in step while the file waited (" + OnA(added) +
                                        ", B's SHA-1 " + sha + ")";
        return true;
      },
      kWatchMs, 500))
      << seen;
  if (cause == Cause::kFifo) {
    struct stat st;
    EXPECT_TRUE(lstat((A().root + added).c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
        << "the FIFO at the path was replaced";
  }
  const int fetches = LinesEndingWith(LogOfA(), "Get file: " + added);
  EXPECT_LE(fetches, 3) << "fetched " << fetches << " times in " << kWatchMs / 1000 << " s";
  if (large) ExpectThePairNamesAFullDisk(LogOfA());

  ASSERT_NO_FATAL_FAILURE(Lift(cause, added));
  EXPECT_TRUE(WaitUntil([&] { return AHolds(added, sha); }, 2 * kSyncMs, kNodePollMs))
      << "the file never landed once the cause was gone" << Transcripts();
  EXPECT_TRUE(WaitUntil([&] { return InStep(&why); }, kSyncMs, kNodePollMs)) << why;
}

INSTANTIATE_TEST_SUITE_P(Cause, E2eWaitingFetch,
                         ::testing::Values(Cause::kReadOnlyMount, Cause::kMode0555, Cause::kFifo,
                                           Cause::kSmallDisk),
                         CauseName);

// A's /sub a read-only mount and its refresh ten minutes long, so that no scan comes by itself. B
// adds a file there: A answers 27. The mount goes and A is asked to sync now: the file lands, and
// with it the 27 ends, long before the next scan.
TEST_F(E2eWaiting, A27EndsWithItsCause) {
  A().extra_args = {"--refresh-period-ms", "600000"};
  ASSERT_NO_FATAL_FAILURE(
      Start(Cause::kReadOnlyMount, {{"/f1.txt", "A's /f1.txt"}, {"/sub/s1.txt", "A's s1"}}));
  ASSERT_NO_FATAL_FAILURE(Impose(Cause::kReadOnlyMount, ""));
  WriteFile(B().root + "/sub/from-b.txt", "B's file");
  const std::string sha = Sha1OfFile(B().root + "/sub/from-b.txt");
  ASSERT_TRUE(
      WaitUntil([&] { return A()->Rc("QueryTreeStatus " + Num(a_tree_)) == ERR_PERMISSION_DENY; },
                kSyncMs, kNodePollMs))
      << Transcripts();

  ASSERT_NO_FATAL_FAILURE(Lift(Cause::kReadOnlyMount, ""));
  ASSERT_EQ(A()->Rc("SyncOnce " + Num(a_sync_)), 0);
  ASSERT_TRUE(WaitUntil([&] { return AHolds("/sub/from-b.txt", sha); }, kSyncMs, kNodePollMs))
      << Transcripts();
  int64_t rc = -1;
  EXPECT_TRUE(WaitUntil(
      [&] {
        rc = A()->Rc("QueryTreeStatus " + Num(a_tree_));
        return rc == ERR_OK;
      },
      kSyncMs, kNodePollMs))
      << "the tree still answers " << rc << " with its cause gone and what waited landed";
  EXPECT_EQ(A()->Rc("QueryTreeStatus -1"), ERR_OK);
  EXPECT_EQ(A()->Rc("QueryTreePairStatus " + Num(a_tree_) + " " + Num(b_tree_on_a_)), ERR_OK);
}

// B adds a thousand small files behind a read-only mount on A, which refreshes every three
// seconds. Over half a minute A fetches each a few times at most, and its count of files to
// download never exceeds the files that wait. The mount gone, all of them land.
TEST_F(E2eWaiting, AThousandWaitingFilesAreNotFetchedAgainAndAgain) {
  constexpr int kFiles = 1000;
  ASSERT_NO_FATAL_FAILURE(
      Start(Cause::kReadOnlyMount, {{"/f1.txt", "A's /f1.txt"}, {"/sub/s1.txt", "A's s1"}}));
  ASSERT_NO_FATAL_FAILURE(Impose(Cause::kReadOnlyMount, ""));
  const size_t log_before = LogOfA().size();
  std::vector<std::string> added;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    snprintf(name, sizeof(name), "/sub/m%04d.txt", i);
    added.push_back(name);
    WriteFile(B().root + name, "B's file " + Num(i));
  }
  std::string why;
  ASSERT_TRUE(WaitUntil([&] { return !InStep(&why); }, kSyncMs, kNodePollMs))
      << "A never met B's files" << Transcripts();

  int64_t most = 0;
  WaitUntil(
      [&] {
        const JsonValue tree = A()->Call("QueryTreeStatus " + Num(a_tree_));
        most = std::max(most, tree["status"]["num_file_to_download"].Int());
        return false;
      },
      30000, 500);
  const int fetches = LinesWith(LogOfA().substr(log_before), "Get file: ");
  EXPECT_LT(fetches, 3 * kFiles) << "fetched " << fetches << " times in 30 s";
  EXPECT_LE(most, kFiles) << "counted to download more files than wait";
  EXPECT_TRUE(std::none_of(added.begin(), added.end(), [&](const std::string& path) {
    return access((A().root + path).c_str(), F_OK) == 0;
  }));

  ASSERT_NO_FATAL_FAILURE(Lift(Cause::kReadOnlyMount, ""));
  EXPECT_TRUE(WaitTreesEqual(A().root, B().root, 2 * kSyncMs)) << Transcripts();
  EXPECT_TRUE(WaitUntil([&] { return InStep(&why); }, kSyncMs, kNodePollMs)) << why;
}

// A's tree lies deep (its root 845 bytes long), B's shallow, and B writes a file of 20 MiB 3,271
// bytes deep: on A its path would be longer than A's system takes. Over a dozen refreshes A never
// reads as in step, counts the file as waiting in the tree and in the pair, names it once in its
// log, and fetches it at most once.
TEST_F(E2eWaiting, APathTooLongForAWaitsNamedOnce) {
  std::string deep = A().root;
  while (deep.size() < 845) deep += "/" + std::string(std::min<size_t>(844 - deep.size(), 99), 'r');
  std::filesystem::create_directories(deep);
  A().root = deep;
  // Nothing is put in A's way: only the length of the path keeps the file out.
  ASSERT_NO_FATAL_FAILURE(
      Start(Cause::kFifo, {{"/f1.txt", "A's /f1.txt"}, {"/sub/s1.txt", "A's /sub/s1.txt"}}));
  std::string rel = "/sub";
  while (rel.size() < 3271 - 8) {
    rel += "/" + std::string(std::min<size_t>(3271 - 8 - rel.size() - 1, 99), 'd');
  }
  rel += "/big.bin";
  ASSERT_EQ(rel.size(), 3271u);
  ASSERT_GT(A().root.size() + rel.size(), static_cast<size_t>(PATH_MAX - 1));
  std::string content(20 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i * 7 % 26);
  WriteFile(B().root + rel, content);
  std::string why;
  ASSERT_TRUE(WaitUntil([&] { return !InStep(&why); }, kSyncMs, kNodePollMs))
      << "A never met B's file" << Transcripts();

  EXPECT_FALSE(WaitUntil([&] { return InStep(&why); }, kWatchMs, 500))
      << "A read as in step while B's file could not exist on A";
  const JsonValue tree = A()->Call("QueryTreeStatus " + Num(a_tree_));
  const JsonValue pair = A()->Call("QueryTreePairStatus " + Num(a_tree_) + " " + Num(b_tree_on_a_));
  EXPECT_GE(tree["status"]["num_file_to_download"].Int(), 1);
  EXPECT_GE(pair["status"]["static_num_file_to_download"].Int(), 1);
  const std::string log = LogOfA();
  EXPECT_EQ(LinesWith(log, "(" + A().root + rel + ") cannot exist here"), 1);
  EXPECT_LE(LinesEndingWith(log, "Get file: " + rel), 1);
  EXPECT_EQ(LinesWith(log, "Delete tmp dir("), 0);
}

// B deletes a folder that on A is a disk of its own (a tmpfs in A's mount namespace). A removes the
// disk's files, as asked; the folder stays, said once, and becomes A's own again: B gets the empty
// folder back, the two read in step, and no refresh tries the removal again.
TEST_F(E2eWaiting, AMountPointDeletedOnBSettles) {
  ASSERT_NO_FATAL_FAILURE(Start(Cause::kSmallDisk, {{"/f1.txt", "A's /f1.txt"},
                                                    {"/sub/s1.txt", "A's /sub/s1.txt"},
                                                    {"/sub/d/s2.txt", "A's /sub/d/s2.txt"}}));
  std::filesystem::remove_all(B().root + "/sub");
  const std::vector<std::string> kept = {"/f1.txt"};
  ASSERT_TRUE(WaitUntil([&] { return Files(A().root) == kept; }, kSyncMs, kNodePollMs))
      << "A holds " << ::testing::PrintToString(Files(A().root)) << Transcripts();
  std::string why;
  EXPECT_TRUE(
      WaitUntil([&] { return std::filesystem::is_directory(B().root + "/sub") && InStep(&why); },
                kSyncMs, kNodePollMs))
      << "the devices never settled: " << why << Transcripts();
  EXPECT_TRUE(std::filesystem::is_directory(A().root + "/sub"));

  // Several refreshes: nothing is tried again, nothing said again.
  EXPECT_FALSE(WaitUntil([&] { return !InStep(&why); }, kQuietMs, 500)) << why;
  const std::string log = LogOfA();
  EXPECT_EQ(LinesWith(log, "Folder (" + A().root + "/sub) is a mount point"), 1);
  EXPECT_EQ(LinesWith(log, "Delete Dir("), 0);
  EXPECT_EQ(Files(B().root), kept);
  EXPECT_TRUE(std::filesystem::is_directory(B().root + "/sub"));
}

// The stories below put their cause on a disk mounted in A's own mount namespace once A runs,
// over a folder A's tree holds empty; what A holds there is read through that namespace.
class E2eWaitingDisk : public E2eWaiting {
 protected:
  void TearDown() override {
    for (int fd : held_) close(fd);
    held_.clear();
    if (A().node && A()->running()) {
      if (!immutable_.empty()) (void)SetImmutable(AView(immutable_), false);
      if (!mounted_.empty()) {
        EXPECT_TRUE(MountInNamespaceOf(A()->pid(), "", A().root + mounted_, nullptr));
      }
    }
    E2eWaiting::TearDown();
  }

  // A's path as A sees it.
  std::string AView(const std::string& path) {
    return "/proc/" + Num(A()->pid()) + "/root" + A().root + path;
  }
  bool AViewHolds(const std::string& path, const std::string& sha) {
    struct stat st;
    return lstat(AView(path).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           Sha1OfFile(AView(path)) == sha;
  }
  // source (of type fstype) mounted on A's folder, in A's namespace.
  void MountOnA(const std::string& folder, const std::string& source, const char* fstype,
                const char* options) {
    ASSERT_TRUE(MountInNamespaceOf(A()->pid(), source, A().root + folder, fstype, options))
        << "cannot mount here";
    mounted_ = folder;
  }
  // A disk image of ext4 attached to a loop device: loop_ names it.
  void MakeExt4Image(const std::string& image) {
    ASSERT_TRUE(LoopDisks::Make(image, "ext4", 64)) << "cannot make an ext4 image (e2fsprogs)";
    loop_ = loops_.Attach(image);
    ASSERT_EQ(loop_.rfind("/dev/loop", 0), 0u) << "no loop device: " << loop_;
  }
  // Bytes made from a seed, not compressible.
  static std::string Content(size_t size, int seed) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return content;
  }
  // Watches A for a dozen refreshes while B's file waits: it must not land, and A must never
  // read as in step. "" when it held, else what was seen.
  std::string WatchWaiting(const std::string& path, const std::string& sha) {
    std::string seen;
    std::string why;
    WaitUntil(
        [&] {
          if (!InStep(&why) && !AViewHolds(path, sha)) return false;
          seen = AViewHolds(path, sha) ? "the file landed while the cause stood"
                                       : "A read as in step while the file waited";
          return true;
        },
        kWatchMs, 500);
    return seen;
  }

  std::vector<int> held_;  // files of no name holding a disk's inodes
  std::string mounted_;    // A's folder with a disk mounted in A's namespace
  std::string loop_;       // the loop device of an image
  LoopDisks loops_;        // detached with the fixture, once TearDown has stopped the nodes
  std::string immutable_;  // A's file made immutable
};

// A's /tiny is a tmpfs with room to spare and every inode taken (by files of no name the test
// holds open). B adds a 20 MiB file there: A judges it before the fetch, fetches it at most about
// twice while no inode is free, names the full disk once and answers 40 in the pair. One inode
// freed, the file lands, and A says the disk has room again.
TEST_F(E2eWaitingDisk, ADiskWithNoFreeInodeIsNoRoomUntilOneIsFreed) {
  std::filesystem::create_directories(A().root + "/tiny");
  // No cause at the start: it is put in place once A runs.
  ASSERT_NO_FATAL_FAILURE(
      Start(Cause::kReadOnlyMount, {{"/f1.txt", "A's /f1.txt"}, {"/sub/s1.txt", "A's s1"}}));
  ASSERT_NO_FATAL_FAILURE(MountOnA("/tiny", "qvtest", "tmpfs", "size=64m,nr_inodes=4"));
  for (;;) {
    const int fd = open(AView("/tiny").c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      ASSERT_EQ(errno, ENOSPC) << "O_TMPFILE on the tmpfs";
      break;
    }
    held_.push_back(fd);
  }
  ASSERT_FALSE(held_.empty());
  const size_t log_before = LogOfA().size();
  const std::string added = "/tiny/big.bin";
  WriteFile(B().root + added, Content(20 << 20, 3));
  const std::string sha = Sha1OfFile(B().root + added);
  std::string why;
  ASSERT_TRUE(WaitUntil([&] { return !InStep(&why); }, kSyncMs, kNodePollMs))
      << "A never met B's file" << Transcripts();

  EXPECT_EQ(WatchWaiting(added, sha), "");
  const std::string log = LogOfA().substr(log_before);
  const int fetches = LinesEndingWith(log, "Get file: " + added);
  EXPECT_LE(fetches, 2) << "fetched " << fetches << " times in " << kWatchMs / 1000 << " s";
  EXPECT_EQ(LinesWith(log, "Disk has no space to write data."), 1);
  ExpectThePairNamesAFullDisk(log);

  close(held_.back());
  held_.pop_back();
  EXPECT_TRUE(WaitUntil([&] { return AViewHolds(added, sha); }, 2 * kSyncMs, kNodePollMs))
      << "the file never landed once an inode was free" << Transcripts();
  EXPECT_GE(LinesWith(LogOfA().substr(log_before), "Disk has room again ("), 1);
  EXPECT_TRUE(WaitUntil([&] { return InStep(&why); }, kSyncMs, kNodePollMs)) << why;
}

// A's /imm is an ext4 disk of its own, and A's copy of B's file there is made immutable. B
// changes the file: the move of what A fetched onto A's copy is refused, for no cause a judge
// names. Over a dozen refreshes A fetches it at most about twice and never reads as in step; the
// flag taken away, B's content lands.
TEST_F(E2eWaitingDisk, AnImmutableFileAtThePathIsNotFetchedAgainAndAgain) {
  std::filesystem::create_directories(A().root + "/imm");
  // No cause at the start: it is put in place once A runs.
  ASSERT_NO_FATAL_FAILURE(
      Start(Cause::kReadOnlyMount, {{"/f1.txt", "A's /f1.txt"}, {"/sub/s1.txt", "A's s1"}}));
  ASSERT_NO_FATAL_FAILURE(MakeExt4Image(A().root + ".disk"));
  ASSERT_NO_FATAL_FAILURE(MountOnA("/imm", loop_, "ext4", nullptr));
  ASSERT_EQ(rmdir(AView("/imm/lost+found").c_str()), 0);
  const std::string added = "/imm/big.bin";
  WriteFile(B().root + added, Content(8 << 20, 1));
  const std::string first = Sha1OfFile(B().root + added);
  std::string why;
  ASSERT_TRUE(
      WaitUntil([&] { return AViewHolds(added, first) && InStep(&why); }, kSyncMs, kNodePollMs))
      << why << Transcripts();
  ASSERT_TRUE(SetImmutable(AView(added), true)) << "no immutable flag on ext4 here";
  immutable_ = added;

  const size_t log_before = LogOfA().size();
  WriteFile(B().root + added, Content(8 << 20, 2));
  const std::string second = Sha1OfFile(B().root + added);
  ASSERT_TRUE(WaitUntil([&] { return !InStep(&why); }, kSyncMs, kNodePollMs))
      << "A never met B's change" << Transcripts();

  EXPECT_EQ(WatchWaiting(added, second), "");
  EXPECT_TRUE(AViewHolds(added, first)) << "A's immutable copy changed";
  const int fetches = LinesEndingWith(LogOfA().substr(log_before), "Get file: " + added);
  EXPECT_GE(fetches, 1);
  EXPECT_LE(fetches, 2) << "fetched " << fetches << " times in " << kWatchMs / 1000 << " s";

  ASSERT_TRUE(SetImmutable(AView(added), false));
  immutable_.clear();
  EXPECT_TRUE(WaitUntil([&] { return AViewHolds(added, second); }, 2 * kSyncMs, kNodePollMs))
      << "B's change never landed once the flag was gone" << Transcripts();
  EXPECT_TRUE(WaitUntil([&] { return InStep(&why); }, kSyncMs, kNodePollMs)) << why;
}

// B makes twenty folders of fifty files each inside A's /sub, a read-only mount on A. The folders
// wait with their files, judged like them: over a dozen refreshes no refresh asks A to sync the
// pair and no folder is tried, and A never reads as in step. The mount gone, everything lands.
TEST_F(E2eWaiting, FoldersMadeInAReadOnlyFolderCostNoSyncAtEveryRefresh) {
  ASSERT_NO_FATAL_FAILURE(
      Start(Cause::kReadOnlyMount, {{"/f1.txt", "A's /f1.txt"}, {"/sub/s1.txt", "A's s1"}}));
  ASSERT_NO_FATAL_FAILURE(Impose(Cause::kReadOnlyMount, ""));
  constexpr int kFolders = 20;
  constexpr int kFiles = 50;
  for (int w = 0; w < kFolders; ++w) {
    for (int f = 0; f < kFiles; ++f) {
      WriteFile(B().root + "/sub/w" + Num(w) + "/f" + Num(f) + ".txt", "B's " + Num(w * 100 + f));
    }
  }
  // Every file of B's met: they all count as waiting.
  int64_t waiting = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        waiting =
            A()->Call("QueryTreeStatus " + Num(a_tree_))["status"]["num_file_to_download"].Int();
        return waiting >= kFolders * kFiles;
      },
      kSyncMs, kNodePollMs))
      << "A counts " << waiting << " files to download" << Transcripts();

  const size_t log_before = LogOfA().size();
  std::string why;
  EXPECT_FALSE(WaitUntil([&] { return InStep(&why); }, kWatchMs, 500))
      << "A read as in step while B's folders waited";
  const std::string log = LogOfA().substr(log_before);
  const int asked = LinesWith(log, "pairs have files waiting: asked to sync");
  EXPECT_LE(asked, 1) << "refreshes asked for " << asked << " syncs in " << kWatchMs / 1000 << " s";
  EXPECT_EQ(LinesWith(log, "Create Dir("), 0);
  EXPECT_FALSE(std::filesystem::exists(A().root + "/sub/w0"));

  ASSERT_NO_FATAL_FAILURE(Lift(Cause::kReadOnlyMount, ""));
  EXPECT_TRUE(WaitTreesEqual(A().root, B().root, 2 * kSyncMs)) << Transcripts();
  EXPECT_TRUE(WaitUntil([&] { return InStep(&why); }, kSyncMs, kNodePollMs)) << why;
}

}  // namespace waiting
}  // namespace
}  // namespace qv::test
