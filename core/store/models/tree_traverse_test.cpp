/*
 * Records the visitor's calls as text and compares the whole list, for a table of mixed trees and
 * for an empty one.
 */
#include "core/store/models/tree_traverse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/store/sync_store_fixture.h"

namespace qv {
namespace {

// One list takes both kinds of call, so a test can check how local visits and pairs follow each
// other.
class RecordingVisitor : public ITreeTraverseVisitor {
 public:
  void TreePairVisit(int local_tree_id, int other_tree_id) override {
    calls.push_back("pair " + std::to_string(local_tree_id) + "," + std::to_string(other_tree_id));
  }
  void LocalTreeVisit(int tree_id) override { calls.push_back("local " + std::to_string(tree_id)); }
  std::vector<std::string> calls;
};

using TreeTraverseTest = test::SyncStoreFixture;

TEST_F(TreeTraverseTest, VisitsLocalTreesAndPairsOfEverySyncInRowOrder) {
  // Sync 2: local 3 and 5, remote 9. Sync 1: local 1, remote 2, a disabled and a removed tree.
  // Sync 4: remote trees only.
  AddTree({3, 2, 0}, false);
  // Tree 9 goes in before 5 and sync 2 before sync 1, while the expected calls run by sync and
  // then by id.
  AddTree({9, 2, 6}, false);
  AddTree({5, 2, 0}, false);
  AddTree({1, 1, 0}, false);
  AddTree({2, 1, 6}, false);
  // Trees 4, 6 and 7 are disabled, removed and VCLOCK in turn, which leaves sync 1 with the single
  // pair 1,2.
  AddTree({4, 1, 6, TableTree::STATUS_NORMAL, /*is_enabled=*/0}, false);
  AddTree({6, 1, 0, TableTree::STATUS_REMOVE}, false);
  AddTree({7, 1, 0, TableTree::STATUS_VCLOCK}, false);
  AddTree({10, 4, 6}, false);
  AddTree({11, 4, 8}, false);

  RecordingVisitor visitor;
  TreeTraverse(&visitor);
  EXPECT_EQ(visitor.calls, (std::vector<std::string>{
                               "local 1",
                               "pair 1,2",  // sync 1
                               "local 3",
                               "local 5",
                               "pair 3,5",  // sync 2
                               "pair 3,9",
                               "pair 5,3",
                               "pair 5,9",
                           }));
}

TEST_F(TreeTraverseTest, AnEmptyTableGivesNoCall) {
  RecordingVisitor visitor;
  TreeTraverse(&visitor);
  EXPECT_TRUE(visitor.calls.empty());
}

}  // namespace
}  // namespace qv
