/*
 * Runs a RefreshWorker on its own thread and plays the router against it: a request goes out
 * through the broker double, and the tree id in the answer is compared with the one sent. The
 * fixture sets up the scan environment, then the broker, then the worker, and takes them down in
 * reverse. The test drives five tree ids through one worker and reads back the file rows of the
 * four trees that exist, which shows whether a scan took place.
 */
#include "core/sync/refresh_worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "tests/support/broker_double.h"
#include "tests/support/exit_broadcast.h"
#include "tests/support/sync/scan_test_env.h"

namespace qv {
namespace {

constexpr int kWaitMs = 10000;

// The worker on its own thread against the broker double, which stands in for the router on
// the refresh backend and publishes the exit broadcast.
class RefreshWorkerTest : public test::ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    broker_ = std::make_unique<test::BrokerDouble>();
    ASSERT_TRUE(broker_->ok());
    worker_ = std::make_unique<RefreshWorker>();
    ASSERT_EQ(worker_->name(), "RefreshWorker");
    ASSERT_EQ(worker_->Startup(), ERR_OK);
    // Blocks until the worker has reported in on the backend, and keeps its identity, by which
    // RefreshThrough addresses it.
    ASSERT_TRUE(broker_->WaitReady(refresh_backend_uri, kWaitMs, &worker_id_));
  }

  void TearDown() override {
    // TearDown also runs after an assertion in SetUp has failed, so there may be no worker yet.
    if (worker_) {
      test::ShutdownUnderExitBroadcast([this] { (void)worker_->Shutdown(); },
                                       broker_->socket(exit_uri), "refresh worker");
    }
    worker_.reset();
    broker_.reset();
    ScanTest::TearDown();
  }

  // Sends one refresh request and returns the tree id of the answer, or -1 without one.
  int RefreshThrough(int tree_id) {
    RefreshRequest request;
    request.mutable_msg()->set_tree_id(tree_id);
    // The client name is built from the tree id (999 goes out as "router-999"), so the identity
    // check below ties the answer to this request.
    const std::string client = "router-" + std::to_string(tree_id);
    EXPECT_EQ(broker_->Dispatch(refresh_backend_uri, worker_id_, client, &request), ERR_OK);
    std::string worker;
    test::ReceivedMessage reply;
    if (!broker_->ReceiveWorkerReply(refresh_backend_uri, kWaitMs, &worker, &reply)) return -1;
    EXPECT_EQ(worker, worker_id_);
    EXPECT_EQ(reply.identity, client);
    EXPECT_EQ(reply.head.code(), MC_REFRESH_RESPONSE);
    MsgRefreshResponse body;
    if (!reply.ParseBody(&body)) return -1;
    return body.tree_id();
  }

  std::unique_ptr<test::BrokerDouble> broker_;
  std::unique_ptr<RefreshWorker> worker_;
  std::string worker_id_;
};

// Every request is answered with its own tree id, whether or not there was anything to refresh.
TEST_F(RefreshWorkerTest, AnswersEveryRequestWithItsTreeId) {
  const int local = tree_id_;
  Write("/f", "abc");

  const std::string other_root = dir_.Sub("other");
  ASSERT_EQ(mkdir(other_root.c_str(), 0755), 0);
  // The three trees made below share this folder and its file, so a refresh that wrongly ran on
  // one of them would find something to record.
  std::ofstream(other_root + "/g") << "g";
  const int remote = AddLocalTree(other_root, TableSync::PERM_RDWR, TableTree::BACKUP_NONE, 5);
  const int removed = AddLocalTree(other_root, TableSync::PERM_RDWR, TableTree::BACKUP_NONE);
  ContentValues gone;
  gone.Put(TableTree::COLUMN_STATUS, TableTree::STATUS_REMOVE);
  ASSERT_EQ(
      GetContentResolver()->Update(TableTree::URI, gone, "%s = %d", TableTree::COLUMN_ID, removed),
      1);
  const int orphan = AddLocalTree(other_root, TableSync::PERM_RDWR, TableTree::BACKUP_NONE);
  ContentValues sync_gone;
  sync_gone.Put(TableSync::COLUMN_STATUS, TableSync::STATUS_REMOVE);
  // The tree row itself stays normal; the subquery finds the sync it belongs to, and only that is
  // marked removed.
  ASSERT_EQ(GetContentResolver()->Update(TableSync::URI, sync_gone,
                                         "%s = (SELECT %s FROM %s "
                                         "WHERE %s = %d)",
                                         TableSync::COLUMN_ID, TableTree::COLUMN_SYNC_ID,
                                         TableTree::NAME, TableTree::COLUMN_ID, orphan),
            1);

  struct Case {
    const char* name;
    int tree_id;
    bool refreshed;
  } cases[] = {
      {"local tree", local, true},      {"remote tree", remote, false},
      {"removed tree", removed, false}, {"sync gone", orphan, false},
      {"no such tree", 999, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RefreshThrough(c.tree_id), c.tree_id);
    if (c.tree_id == 999) continue;
    const test::Rows rows = ReadRows(c.tree_id);
    if (c.refreshed) {
      // Stops the test here when the row is missing, because at() below would throw.
      ASSERT_EQ(rows.count("/f"), 1u);
      EXPECT_EQ(rows.at("/f").sha1, Sha1("abc"));
    } else {
      EXPECT_TRUE(rows.empty());
    }
  }
}

}  // namespace
}  // namespace qv
