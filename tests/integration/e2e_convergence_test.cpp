// End-to-end convergence: A and B of one account (qvnode processes in network namespaces) edit the
// same files at the same time, rewrite some of them while the syncs run, and rename a large
// folder; once the writes stop the two folders must become equal without any further local
// change, every device's last content kept as the file or as its conflict copy.
//
// The concurrent-edit driver is seeded; QV_CONVERGENCE_SEED and QV_CONVERGENCE_ROUNDS change the
// seed and the number of rounds for longer runs by hand.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/e2e_env.h"

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFiles = 200;
constexpr int kEdited = 40;
// Two writes of the same file on the two devices closer than this cannot have seen each other: a
// content reaches the other device only after a scan, a row exchange and a transfer.
constexpr auto kUnseenGap = std::chrono::milliseconds(100);

std::string Num(int64_t v) { return std::to_string(v); }

int EnvInt(const char* name, int fallback) {
  const char* text = getenv(name);
  return text != nullptr && *text != '\0' ? atoi(text) : fallback;
}

// One write of the driver: what went where and when.
struct Write {
  std::string content;
  Clock::time_point at;
};

class E2eConvergence : public E2eTest {
 protected:
  // A and B paired, with a sync over both roots that both keep whole, and the sync timer running
  // every two seconds on both.
  void PairAndShare() {
    const std::vector<std::string> sync_timer = {"--sync-period-ms", "2000"};
    A().extra_args = sync_timer;
    B().extra_args = sync_timer;
    FirstRun(0, kAccountAB);
    FirstRun(1, kAccountAB);
    ASSERT_EQ(WaitOnline(A(), "B", true, kPairMs), 0) << "B never online on A";
    JsonValue sync = A()->Call("CreateSync docs");
    ASSERT_EQ(sync["rc"].Int(), 0);
    const int a_sync = static_cast<int>(sync["info"]["sync_id"].Int());
    ASSERT_NE(AddKeptTree(A(), a_sync), 0);
    const int b_sync = WaitSyncByUuid(B(), SyncUuid(A(), a_sync), kPairMs);
    ASSERT_NE(b_sync, 0) << "A's sync never reached B";
    ASSERT_NE(AddKeptTree(B(), b_sync), 0);
  }

  static std::string FilePath(int i) {
    return "/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt";
  }

  // Content of 1 to 48 KiB that names its writer, so no two writes are equal.
  static std::string Content(std::mt19937* rng, const std::string& tag) {
    std::uniform_int_distribution<int> size(1024, 48 * 1024);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::string text = tag + "\n";
    const size_t n = static_cast<size_t>(size(*rng));
    while (text.size() < n) text.push_back(static_cast<char>(letter(*rng)));
    return text;
  }

  void Put(Device& d, int file, const std::string& tag, std::mt19937* rng,
           std::map<int, Write>* last) {
    std::string content = Content(rng, tag);
    WriteFile(d.root + FilePath(file), content);
    (*last)[file] = {std::move(content), Clock::now()};
  }

  // Every content found at path or at one of its conflict copies in the snapshot (both devices
  // may have kept the same content under two conflict names).
  static std::multiset<std::string> Kept(const std::string& root,
                                         const std::map<std::string, std::string>& snapshot,
                                         const std::string& path) {
    std::multiset<std::string> kept;
    for (const auto& [p, sha] : snapshot) {
      if (p == path || p.rfind(path + ".conflict.", 0) == 0) kept.insert(ReadFile(root + p));
    }
    return kept;
  }
};

TEST_F(E2eConvergence, ConcurrentEditsSettleEqual) {
  const int seed = EnvInt("QV_CONVERGENCE_SEED", 31);
  const int rounds = EnvInt("QV_CONVERGENCE_ROUNDS", 4);
  std::mt19937 rng(static_cast<unsigned>(seed));
  SCOPED_TRACE("seed " + Num(seed));

  for (int i = 0; i < kFiles; ++i) WriteFile(A().root + FilePath(i), Content(&rng, "start"));
  PairAndShare();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root));

  std::vector<int> all(kFiles);
  for (int i = 0; i < kFiles; ++i) all[i] = i;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + Num(round));
    std::shuffle(all.begin(), all.end(), rng);
    const std::vector<int> edited(all.begin(), all.begin() + kEdited);
    std::map<int, Write> last_a;
    std::map<int, Write> last_b;
    const std::string r = "r" + Num(round);
    // Both devices rewrite the same files, file by file, at the same moment.
    for (int f : edited) {
      Put(A(), f, r + "a1", &rng, &last_a);
      Put(B(), f, r + "b1", &rng, &last_b);
    }
    if (round % 2 == 1) {
      // While the syncs of the first writes run: both again on half of them, A alone on others.
      std::uniform_int_distribution<int> pause_ms(1000, 3000);
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
      for (int k = 0; k < kEdited / 2; ++k) {
        Put(A(), edited[k], r + "a2", &rng, &last_a);
        Put(B(), edited[k], r + "b2", &rng, &last_b);
      }
      for (int k = kEdited; k < kEdited + 10; ++k) Put(A(), all[k], r + "a2", &rng, &last_a);
    }
    if (round == 2) {
      // Two more quick rewrites within 1.3 s.
      for (const char* pass : {"a3", "a4"}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        for (int k = 0; k < 10; ++k) {
          Put(A(), edited[k], r + pass, &rng, &last_a);
          Put(B(), edited[k], r + "b" + std::string(pass + 1), &rng, &last_b);
        }
      }
    }

    ASSERT_TRUE(WaitTreesEqual(A().root, B().root)) << "round " << round;
    const auto snapshot = Snapshot(A().root);
    std::set<int> touched;
    for (const auto& [f, w] : last_a) touched.insert(f);
    for (const auto& [f, w] : last_b) touched.insert(f);
    for (int f : touched) {
      const std::string path = FilePath(f);
      const std::multiset<std::string> kept = Kept(A().root, snapshot, path);
      auto a = last_a.find(f);
      auto b = last_b.find(f);
      // A device's last content may only vanish when the other device wrote the file later,
      // late enough to have received it first.
      auto must_keep = [&](const std::map<int, Write>::iterator& mine,
                           const std::map<int, Write>::iterator& end,
                           const std::map<int, Write>::iterator& other,
                           const std::map<int, Write>::iterator& other_end) {
        if (mine == end) return false;
        return other == other_end || other->second.at < mine->second.at + kUnseenGap;
      };
      if (must_keep(a, last_a.end(), b, last_b.end())) {
        EXPECT_GE(kept.count(a->second.content), 1u) << path << ": A's last content";
      }
      if (must_keep(b, last_b.end(), a, last_a.end())) {
        EXPECT_GE(kept.count(b->second.content), 1u) << path << ": B's last content";
      }
    }
    if (HasFailure()) return;
  }
}

TEST_F(E2eConvergence, RenamedFolderLeavesNothingBehind) {
  constexpr int kInFolder = 1000;
  for (int i = 0; i < kInFolder; ++i) {
    WriteFile(A().root + "/old/s" + Num(i % 10) + "/g" + Num(i) + ".txt",
              "file " + Num(i) + std::string(200 + i % 300, 'x'));
  }
  PairAndShare();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root, 2 * kSyncMs));

  std::filesystem::rename(A().root + "/old", A().root + "/new");
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root, 2 * kSyncMs));
  EXPECT_FALSE(std::filesystem::exists(B().root + "/old"));
  EXPECT_EQ(ReadFile(B().root + "/new/s7/g17.txt"), "file 17" + std::string(217, 'x'));

  // And back the other way, from B.
  std::filesystem::rename(B().root + "/new/s3", B().root + "/s3moved");
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root, 2 * kSyncMs));
  EXPECT_FALSE(std::filesystem::exists(A().root + "/new/s3"));
}

}  // namespace
}  // namespace qv::test
