// End-to-end stories of a synced folder that holds a folder which is a mount of its own: here a
// read-write bind mount of the folder onto itself, made while A runs, in A's mount namespace. To
// the kernel it is another mount all the same, and it refuses to rename between it and the rest
// of the tree, where A keeps what it fetches and receives before moving it into place. What B
// sends lands there as anywhere else, and a move between the mount and the rest of the tree
// lands on A as a move: the old path gone, the new one there, on both devices.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/foundation/os/tmp_name_tag.h"
#include "tests/integration/e2e_env.h"
#include "tests/support/read_only_bind.h"
#include "tests/support/small_disk.h"

namespace qv::test {
namespace {

class E2eCrossMount : public E2eTest {
 protected:
  void TearDown() override {
    if (bound_ && A().node && A()->running()) {
      EXPECT_TRUE(BindInNamespaceOf(A()->pid(), A().root + "/sub", BindStep::kUnbind));
    }
    E2eTest::TearDown();
  }

  // A holds /f1.txt, /f2.txt, /d/d1.txt, /d/d2.txt, /sub/s1.txt and /sub/s2.txt; A and B of one
  // account, paired, A's sync over its whole root with "/" kept, B's tree keeping every file; both
  // hold the same. Then A's /sub becomes a bind mount of itself.
  void PairedWithSubMounted() {
    for (const char* path :
         {"/f1.txt", "/f2.txt", "/d/d1.txt", "/d/d2.txt", "/sub/s1.txt", "/sub/s2.txt"}) {
      WriteFile(A().root + path, std::string("A's ") + path);
    }
    FirstRun(0, kAccountAB);
    FirstRun(1, kAccountAB);
    int a_sync = 0, a_tree = 0;
    ASSERT_NO_FATAL_FAILURE(ShareAllOfAWithB(&a_sync, &a_tree));
    ASSERT_TRUE(WaitTreesEqual(A().root, B().root)) << Transcripts();

    const std::string sub = A().root + "/sub";
    ASSERT_TRUE(BindInNamespaceOf(A()->pid(), sub, BindStep::kBind));
    bound_ = true;
    ASSERT_TRUE(AMounts(sub)) << "the bind mount is not in A's mount namespace";
  }

  // Whether A's mount namespace has a mount at path.
  bool AMounts(const std::string& path) {
    const std::string table = ReadFile("/proc/" + std::to_string(A()->pid()) + "/mountinfo");
    return table.find(" " + path + " ") != std::string::npos;
  }

  // Waits until d's scans have visited its /sub/s1.txt scans more times: each full scan of d's
  // tree does once.
  bool ScansPass(Device& d, int scans) {
    const std::string visit = "Visit file (" + d.root + "/sub/s1.txt)";
    auto visits = [&] {
      const std::string log = ReadFile(d.data + ".log");
      int n = 0;
      for (size_t at = log.find(visit); at != std::string::npos; at = log.find(visit, at + 1)) ++n;
      return n;
    };
    const int before = visits();
    return WaitUntil([&] { return visits() >= before + scans; }, kSyncMs, kNodePollMs);
  }

  bool bound_ = false;
};

// B adds files in the mount (one in a folder that is new there too) and edits one: each lands on
// A with B's content, and nothing A did failed for the mount.
TEST_F(E2eCrossMount, WhatBSendsLandsInTheMount) {
  ASSERT_NO_FATAL_FAILURE(PairedWithSubMounted());
  WriteFile(B().root + "/sub/s3.txt", "B's new file");
  WriteFile(B().root + "/sub/deeper/s4.txt", "B's new file below");
  WriteFile(B().root + "/sub/s1.txt", "B's edit");
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root)) << Transcripts();
  EXPECT_EQ(ReadFile(A().root + "/sub/s3.txt"), "B's new file");
  EXPECT_EQ(ReadFile(A().root + "/sub/deeper/s4.txt"), "B's new file below");
  EXPECT_EQ(ReadFile(A().root + "/sub/s1.txt"), "B's edit");
  EXPECT_TRUE(AMounts(A().root + "/sub"));
  EXPECT_EQ(LogOfA().find("Invalid cross-device link"), std::string::npos);
  // No temporary copy stays beside what landed.
  for (const std::string& folder : {A().root + "/sub", A().root + "/sub/deeper"}) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      EXPECT_NE(entry.path().filename().string().rfind(".qvtm", 0), 0u) << entry.path();
    }
  }
}

// On B, /f1.txt and the folder /d move into the mount and /sub/s2.txt out of it. On both devices
// each file ends at its new path only, and stays so: A's moves landed as moves, nothing brought
// the old paths back, and the moved folder is gone from its old path.
TEST_F(E2eCrossMount, MovesIntoAndOutOfTheMountLandAsMoves) {
  ASSERT_NO_FATAL_FAILURE(PairedWithSubMounted());
  std::filesystem::rename(B().root + "/f1.txt", B().root + "/sub/f1.txt");
  std::filesystem::rename(B().root + "/sub/s2.txt", B().root + "/s2.txt");
  std::filesystem::rename(B().root + "/d", B().root + "/sub/d");
  const std::vector<std::string> moved = {"/f2.txt",       "/s2.txt",     "/sub/d/d1.txt",
                                          "/sub/d/d2.txt", "/sub/f1.txt", "/sub/s1.txt"};
  ASSERT_TRUE(WaitUntil([&] { return Files(A().root) == moved; }, kSyncMs, kNodePollMs))
      << Transcripts();
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root)) << Transcripts();
  // The old paths coming back on B would follow a failed move on A: give them time to.
  EXPECT_FALSE(WaitUntil([&] { return Files(B().root) != moved; }, kQuietMs, kNodePollMs))
      << "B's files became " << ::testing::PrintToString(Files(B().root));
  EXPECT_EQ(Files(A().root), moved);
  EXPECT_EQ(ReadFile(A().root + "/sub/f1.txt"), "A's /f1.txt");
  EXPECT_EQ(ReadFile(A().root + "/s2.txt"), "A's /sub/s2.txt");
  EXPECT_EQ(ReadFile(A().root + "/sub/d/d1.txt"), "A's /d/d1.txt");
  for (Device* d : {&A(), &B()}) EXPECT_EQ(Snapshot(d->root).count("/d"), 0u) << d->name;
  EXPECT_TRUE(AMounts(A().root + "/sub"));
  EXPECT_EQ(LogOfA().find("Invalid cross-device link"), std::string::npos);
}

// A's /sub is a disk of its own (a 300 MiB tmpfs) when a move into it dies with A (kill -9)
// half-way through its copy: the partial temporary (150 MiB here, made as the crash leaves it)
// would keep a 200 MiB file from ever landing there. B adds such a file in /sub; once A starts
// again the partial goes and the file lands.
TEST_F(E2eCrossMount, APartialCopyACrashLeftInTheMountGoesAndKeepsNoFileOut) {
  const std::string sub = A().root + "/sub";
  ASSERT_TRUE(std::filesystem::create_directories(sub));
  SmallDisk disk(sub, 300);
  ASSERT_TRUE(disk.ok()) << "cannot mount a tmpfs here";
  WriteFile(A().root + "/f1.txt", "A's f1");
  WriteFile(sub + "/s1.txt", "A's s1");
  FirstRun(0, kAccountAB);
  FirstRun(1, kAccountAB);
  int a_sync = 0, a_tree = 0;
  ASSERT_NO_FATAL_FAILURE(ShareAllOfAWithB(&a_sync, &a_tree));
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root)) << Transcripts();

  A()->Kill();
  // Named as A names its temporaries, with the key A keeps in its data folder.
  std::string key;
  ASSERT_TRUE(ReadTmpNameKey(A().data, &key)) << "A keeps no key of its temporaries";
  const std::string partial = sub + "/.qvtm" + TmpNameTail(key, "K9x");
  {
    std::ofstream out(partial, std::ios::binary);
    const std::string block(1 << 20, 'p');
    for (int i = 0; i < 150; ++i) out << block;
    ASSERT_TRUE(out.good());
  }
  {
    std::ofstream out(B().root + "/sub/big.bin", std::ios::binary);
    const std::string block(1 << 20, 'b');
    for (int i = 0; i < 200; ++i) out << block;
    ASSERT_TRUE(out.good());
  }
  Relaunch(A());
  // Twice the bound of a change: 200 MiB cross the namespaces, and are copied onto the tmpfs.
  EXPECT_TRUE(WaitTreesEqual(A().root, B().root, 2 * kSyncMs)) << Transcripts();
  EXPECT_NE(access(partial.c_str(), F_OK), 0) << "the partial copy stays in the mount";
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(sub + "/big.bin", ec), 200u << 20) << ec.message();
  A()->Kill();
}

// A user's own files named as a move's temporaries are (".qvtm" and six letters or digits) stand
// on both devices: at A's root, in A's /sub (a mount of its own, where such temporaries land), at
// B's root, and a folder of that form at B's root with a file in it. Scan after scan on both, and
// a start of B (which sweeps what interrupted transfers left at its root), keep each of them on
// its own device, and none of them reaches the other.
TEST_F(E2eCrossMount, AUsersFilesNamedLikeTemporariesStay) {
  ASSERT_NO_FATAL_FAILURE(PairedWithSubMounted());
  const std::map<std::string, std::string> a_own = {
      {"/.qvtmabc123", "A's own file at the root"},
      {"/sub/.qvtmXy9Z01", "A's own file in the mount"},
  };
  const std::map<std::string, std::string> b_own = {
      {"/.qvtmB0b987", "B's own file at the root"},
      {"/.qvtmNotes1/notes.txt", "B's own folder at the root"},
  };
  for (const auto& [path, content] : a_own) WriteFile(A().root + path, content);
  for (const auto& [path, content] : b_own) WriteFile(B().root + path, content);
  ASSERT_TRUE(ScansPass(A(), 3)) << Transcripts();
  ASSERT_TRUE(ScansPass(B(), 3)) << Transcripts();
  Restart(B());
  ASSERT_TRUE(ScansPass(B(), 2)) << Transcripts();
  ASSERT_TRUE(ScansPass(A(), 2)) << Transcripts();
  // A file written after them all reaches B: whatever syncs would carry had its time to go.
  WriteFile(A().root + "/after.txt", "A's file after them");
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root)) << Transcripts();

  const struct {
    Device* owner;
    Device* other;
    const std::map<std::string, std::string>* files;
  } sides[] = {{&A(), &B(), &a_own}, {&B(), &A(), &b_own}};
  for (const auto& side : sides) {
    for (const auto& [path, content] : *side.files) {
      EXPECT_EQ(ReadFile(side.owner->root + path), content) << side.owner->name << " lost " << path;
      EXPECT_FALSE(std::filesystem::exists(side.other->root + path))
          << path << " of " << side.owner->name << " reached " << side.other->name;
    }
  }
  EXPECT_TRUE(AMounts(A().root + "/sub"));
}

}  // namespace
}  // namespace qv::test
