// End-to-end stories of a device whose own store cannot be written while it runs: its data
// folder fills up. The device says so once, shows the work as not done, changes no file because
// of it, and catches up by itself once there is room again.
#include <unistd.h>

#include <string>

#include "tests/integration/e2e_env.h"
#include "tests/support/small_disk.h"

namespace qv::test {
namespace {

std::string Num(int64_t v) { return std::to_string(v); }

int CountLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class E2eStoreFault : public E2eTest {
 protected:
  // A and B of one account, paired, in one sync over both roots that each keeps whole; once their
  // trees agree, A's tree id and B's tree as A knows it.
  void Paired(int* a_tree, int* b_tree_on_a) {
    FirstRun(0, kAccountAB);
    FirstRun(1, kAccountAB);
    ASSERT_EQ(WaitOnline(A(), "B", true, kPairMs), 0) << "B never online on A";
    JsonValue sync = A()->Call("CreateSync docs");
    ASSERT_EQ(sync["rc"].Int(), 0);
    const int a_sync = static_cast<int>(sync["info"]["sync_id"].Int());
    *a_tree = AddKeptTree(A(), a_sync);
    ASSERT_NE(*a_tree, 0);
    const int b_sync = WaitSyncByUuid(B(), SyncUuid(A(), a_sync), kPairMs);
    ASSERT_NE(b_sync, 0) << "A's sync never reached B";
    ASSERT_NE(AddKeptTree(B(), b_sync), 0);
    ASSERT_TRUE(WaitTreesEqual(A().root, B().root));
    ASSERT_TRUE(WaitUntil(
        [&] {
          const JsonValue info = SyncInfo(A(), a_sync);
          for (const JsonValue& t : info["trees"].elements()) {
            if (!t["is_local"].Bool()) *b_tree_on_a = static_cast<int>(t["tree_id"].Int());
          }
          return *b_tree_on_a != 0;
        },
        kPairMs, kNodePollMs))
        << "A never listed B's tree";
  }

  int64_t ToIndex(int tree) {
    return A()->Call("QueryTreeStatus " + Num(tree))["status"]["num_file_to_index"].Int();
  }
};

// A's data folder fills while both sides change files. A's status shows files to index and to
// upload and none consistent, never "in step"; its log names the full disk when the fault starts
// rather than once per row, with no rollback of a transaction the disk already ended. Once there
// is room, both trees agree again and nothing is left to index.
TEST_F(E2eStoreFault, AFullDataFolderShowsTheWorkNotDoneUntilRoomReturns) {
  SmallDisk disk(A().data, 16);
  ASSERT_TRUE(disk.ok()) << "cannot mount a tmpfs here";
  MakeSample(A().root, 20, 3000, 5);
  int a_tree = 0, b_tree = 0;
  Paired(&a_tree, &b_tree);
  if (HasFatalFailure()) return;

  const std::string filler = A().data + "/filler";
  ASSERT_TRUE(disk.Fill(filler));
  constexpr int kChanges = 20;
  for (int i = 0; i < kChanges; ++i) {
    WriteFile(A().root + "/new/a" + Num(i) + ".txt", "made on A " + Num(i));
    WriteFile(B().root + "/new/b" + Num(i) + ".txt", "made on B " + Num(i));
  }
  // The fault first: a scan under way shows files to index too, before it meets the full disk.
  EXPECT_TRUE(WaitUntil(
      [&] { return CountLines(ReadFile(A().data + ".log"), "cannot be written (disk full)") >= 1; },
      kSyncMs, kNodePollMs))
      << "A's log never named the full disk";
  // Both answers of one moment: files to index, and the pair with files to upload and none
  // consistent.
  JsonValue pair;
  EXPECT_TRUE(WaitUntil(
      [&] {
        if (ToIndex(a_tree) <= 0) return false;
        pair = A()->Call("QueryTreePairStatus " + Num(a_tree) + " " + Num(b_tree));
        return pair["rc"].Int() == 0 && pair["status"]["static_num_file_consistent"].Int() == 0 &&
               pair["status"]["static_num_file_to_upload"].Int() > 0;
      },
      kSyncMs, kNodePollMs))
      << "A's status never showed its unrecorded files as work not done";
  const std::string log = ReadFile(A().data + ".log");
  const int started = CountLines(log, "cannot be written (disk full)");
  EXPECT_GE(started, 1);
  // Once per database and fault, not once per row: fewer lines than A has rows it could not
  // write.
  EXPECT_LT(started, kChanges);
  EXPECT_EQ(CountLines(log, "sqlite3_step() Error : database or disk is full"), 0);
  EXPECT_EQ(CountLines(log, "no transaction is active"), 0);

  ASSERT_EQ(unlink(filler.c_str()), 0);
  EXPECT_TRUE(WaitTreesEqual(A().root, B().root));
  EXPECT_TRUE(WaitUntil([&] { return ToIndex(a_tree) == 0; }, kSyncMs, kNodePollMs))
      << "A still shows files to index";
  EXPECT_GE(CountLines(ReadFile(A().data + ".log"), "is written again (was disk full"), 1);
}

}  // namespace
}  // namespace qv::test
