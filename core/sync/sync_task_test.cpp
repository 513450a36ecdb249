#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/store/content/table_device_ip.h"
#include "core/sync/issue_find_request.h"
#include "core/sync/sync_worker.h"
#include "core/sync/tree_change_observer.h"
#include "core/syncbase/tree_mutex.h"
#include "tests/support/broker_double.h"
#include "tests/support/fake_peer.h"
#include "tests/support/sync/decision_test_fixture.h"

namespace qv {
namespace {

using test::kPeerDevice;
using test::PeerAnswer;
using test::PeerRequest;

constexpr int kSync = 1;
constexpr int kLocal = 1;
constexpr int kRemote = 3;

// A remote tree on a peer device whose route port is a fake peer; the pair is in manual mode,
// so a non-manual request fetches and decides but runs nothing.
class SyncTaskTest : public test::DecisionTest {
 public:
  void SetUp() override {
    DecisionTest::SetUp();
    root_ = dir_.Sub("local");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
  }
  // remote_database false: the peer's tree is only registered, as each folder of an offer just
  // taken up is, and has no database file until its rows come.
  void Start(bool remote_database = true) {
    // The fake peer builds pages of 10,000 rows under the sanitizers, on a machine that runs
    // many tests at once: it gets longer than a peer's 5 s to answer.
    SetPeerAnswerWaitMsForTesting(60000);
    ASSERT_TRUE(peer_.Start());
    InsertDevice(kPeerDevice, peer_.port());
    for (const char* ip : {"127.0.0.1", "127.0.0.2"}) {
      ContentValues v;
      v.Put(TableDeviceIP::COLUMN_DEVICE_ID, static_cast<int32_t>(kPeerDevice));
      v.Put(TableDeviceIP::COLUMN_IP, ip);
      v.Put(TableDeviceIP::COLUMN_IS_IPV6, static_cast<int32_t>(0));
      v.Put(TableDeviceIP::COLUMN_EARLIEST_NO_RESP_TIME, static_cast<int64_t>(-1));
      ASSERT_GT(GetContentResolver()->Insert(TableDeviceIP::URI, v, OP_ON_CONFLICT_NONE), 0);
    }
    InsertSync(kSync, TableSync::PERM_RDWR);
    InsertTree(kLocal, kSync, 0, TableTree::BACKUP_NONE, root_, true);
    InsertTree(kRemote, kSync, kPeerDevice, TableTree::BACKUP_NONE, "", remote_database);
    if (!remote_database) ASSERT_EQ(RegisterTreeDatabase(db_dir_, TreeUuid(kRemote)), ERR_OK);
    ASSERT_EQ(SyncList::AddSyncList(kLocal, SYNC_LIST_NULL), ERR_OK);
    ASSERT_EQ(SetSyncMode(kLocal, kRemote, SYNC_MODE_MANUAL, 0), ERR_OK);
    AbortAddSyncTree(kLocal, kRemote);
  }
  void TearDown() override {
    AbortDelSyncTree(kLocal, kRemote);
    peer_.Stop();
    SetPeerAnswerWaitMsForTesting(0);
    DecisionTest::TearDown();
  }
  // The peer's tree holds rows with usn 1..count; it answers pages as an honest peer does.
  void ServeRows(int count) {
    peer_.On(MC_FIND_REQUEST, [count](const PeerRequest& request) {
      MsgFindRequest find;
      request.ParseBody(&find);
      MsgFindResponse page;
      MsgRemoteMeta* meta = page.mutable_remote_meta();
      meta->add_uuids(TreeUuid(kRemote));
      meta->add_uuids(TreeUuid(kLocal));
      for (int64_t usn = find.since() + 1; usn <= count && meta->stats_size() < find.limit();
           ++usn) {
        FileStat row = File("/r" + std::to_string(usn), 2, "", {1, 0});
        row.usn = usn;
        row.ToMsgStat(meta->add_stats());
      }
      return PeerAnswer::Reply(MC_FIND_RESPONSE, page);
    });
  }
  std::vector<MsgFindRequest> Finds() {
    std::vector<MsgFindRequest> finds;
    for (const PeerRequest& request : peer_.requests()) {
      if (request.head.code() != MC_FIND_REQUEST) continue;
      finds.emplace_back();
      request.ParseBody(&finds.back());
    }
    return finds;
  }
  static int64_t NoResponseTime(const char* ip) {
    return GetContentResolver()->QueryInt64(TableDeviceIP::URI,
                                            TableDeviceIP::COLUMN_EARLIEST_NO_RESP_TIME, -7,
                                            "%s = '%s'", TableDeviceIP::COLUMN_IP, ip);
  }
  static int64_t LastSync() {
    return GetContentResolver()->QueryInt64(TableSync::URI, TableSync::COLUMN_LAST_SYNC, -7,
                                            "%s = %d", TableSync::COLUMN_ID, kSync);
  }
  static int64_t LastFind() {
    return GetContentResolver()->QueryInt64(TableTree::URI, TableTree::COLUMN_LAST_FIND, -7,
                                            "%s = %d", TableTree::COLUMN_ID, kRemote);
  }

  std::string root_;
  test::FakePeer peer_;
};

TEST_F(SyncTaskTest, FetchesChangedRowsPageByPage) {
  ServeRows(25000);
  ASSERT_NO_FATAL_FAILURE(Start());
  SyncTask task(kLocal, kRemote, false);
  task.Run();
  EXPECT_EQ(task.result(), ERR_OK);
  EXPECT_EQ(task.remote_ip(), "127.0.0.1");
  std::vector<int64_t> since;
  for (const MsgFindRequest& find : Finds()) {
    since.push_back(find.since());
    EXPECT_EQ(find.limit(), kFindPageLimit);
    EXPECT_EQ(find.local_tree_uuid(), TreeUuid(kLocal));
    EXPECT_EQ(find.remote_tree_uuid(), TreeUuid(kRemote));
  }
  // Three full pages, then the empty one; a pair not run is not fetched again.
  EXPECT_EQ(since, (std::vector<int64_t>{0, 10000, 20000, 25000}));
  EXPECT_EQ(GetContentResolver()->QueryInt32(TableFile::GenUri(TreeUuid(kRemote)), "COUNT(*)", -1,
                                             nullptr),
            25000);
  EXPECT_GT(LastFind(), 0);
  // Only a batch without any answer marks its addresses.
  EXPECT_LE(NoResponseTime("127.0.0.2"), 0);
  // A manual pair is not run by a non-manual request, which still counts as a sync.
  EXPECT_EQ(GetContentResolver()->QueryInt32(TableFile::GenUri(TreeUuid(kLocal)), "COUNT(*)", -1,
                                             nullptr),
            0);
  EXPECT_NE(LastSync(), TableSync::LAST_SYNC_NONE);
}

TEST_F(SyncTaskTest, FailedFetchesEndTheSync) {
  struct Case {
    const char* name;
    test::PeerCase answer;
    err_t expected;
    int finds;
    const char* line;
  };
  const Case cases[] = {
      {"silence", [](const PeerRequest&) { return PeerAnswer::Silence(); }, ERR_TIMEOUT, 1,
       "Recv Reponse timeout: [127.0.0.1:"},
      {"an error reply", [](const PeerRequest&) { return PeerAnswer::Error(ERR_TREE_NOENT); },
       ERR_TREE_NOENT, 1, "Find fail : "},
      {"more rows than asked",
       [](const PeerRequest&) {
         MsgFindResponse page;
         page.mutable_remote_meta()->add_uuids(TreeUuid(kRemote));
         for (int i = 1; i <= kFindPageLimit + 1; ++i) {
           FileStat row = File("/x" + std::to_string(i), 2, "", {1});
           row.usn = i;
           row.ToMsgStat(page.mutable_remote_meta()->add_stats());
         }
         return PeerAnswer::Reply(MC_FIND_RESPONSE, page);
       },
       ERR_GENERAL, 1, "Find page refused"},
      {"a page that does not advance",
       [](const PeerRequest&) {
         MsgFindResponse page;
         page.mutable_remote_meta()->add_uuids(TreeUuid(kRemote));
         FileStat row = File("/same", 2, "", {1});
         row.usn = 0;
         row.ToMsgStat(page.mutable_remote_meta()->add_stats());
         return PeerAnswer::Reply(MC_FIND_RESPONSE, page);
       },
       ERR_GENERAL, 1, "Find page refused"},
  };
  ASSERT_NO_FATAL_FAILURE(Start());
  int finds = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.On(MC_FIND_REQUEST, c.answer);
    // Silence is waited out at the protocol's own 5 s.
    SetPeerAnswerWaitMsForTesting(c.expected == ERR_TIMEOUT ? 0 : 60000);
    SyncTask task(kLocal, kRemote, true);
    task.Run();
    EXPECT_EQ(task.result(), c.expected);
    finds += c.finds;
    EXPECT_EQ(static_cast<int>(Finds().size()), finds);
    EXPECT_GE(log_.Count(c.line), 1) << c.line;
    EXPECT_EQ(LastSync(), TableSync::LAST_SYNC_NONE);
    EXPECT_TRUE(TreeMutex::TryLock(kLocal, kRemote));
    TreeMutex::Unlock(kLocal, kRemote);
  }
  // Silence stamped both addresses.
  EXPECT_GT(NoResponseTime("127.0.0.2"), 0);
}

// A peer's folder that never held a row here gets no database from a sync that fetched none: an
// online device that does not answer, refuses, or answers that the folder holds nothing, would
// otherwise leave an empty file for each of its folders (thousands for an offer taken up). Rows
// that come make it.
TEST_F(SyncTaskTest, AFolderWithoutRowsGetsNoDatabaseFromAFailedFetch) {
  ASSERT_NO_FATAL_FAILURE(Start(/*remote_database=*/false));
  const std::string file = db_dir_ + "/" + TreeUuid(kRemote) + ".db";
  struct Case {
    const char* name;
    test::PeerCase answer;
    err_t expected;
  };
  const Case cases[] = {
      {"silence", [](const PeerRequest&) { return PeerAnswer::Silence(); }, ERR_TIMEOUT},
      {"an error reply", [](const PeerRequest&) { return PeerAnswer::Error(ERR_TREE_NOENT); },
       ERR_TREE_NOENT},
      {"an empty page",
       [](const PeerRequest&) {
         MsgFindResponse page;
         page.mutable_remote_meta()->add_uuids(TreeUuid(kRemote));
         page.mutable_remote_meta()->add_uuids(TreeUuid(kLocal));
         return PeerAnswer::Reply(MC_FIND_RESPONSE, page);
       },
       ERR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.On(MC_FIND_REQUEST, c.answer);
    SetPeerAnswerWaitMsForTesting(c.expected == ERR_TIMEOUT ? 1000 : 60000);
    SyncTask task(kLocal, kRemote, true);
    task.Run();
    EXPECT_EQ(task.result(), c.expected);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  ServeRows(3);
  SetPeerAnswerWaitMsForTesting(60000);
  SyncTask task(kLocal, kRemote, false);
  task.Run();
  EXPECT_EQ(task.result(), ERR_OK);
  // Each fetch asked from the start, the last one after the three rows.
  std::vector<int64_t> since;
  for (const MsgFindRequest& find : Finds()) since.push_back(find.since());
  EXPECT_EQ(since, (std::vector<int64_t>{0, 0, 0, 0, 0, 3}));
  EXPECT_EQ(GetContentResolver()->QueryInt32(TableFile::GenUri(TreeUuid(kRemote)), "COUNT(*)", -1,
                                             nullptr),
            3);
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(SyncTaskTest, OfflineDeviceIsNotAsked) {
  ServeRows(3);
  ASSERT_NO_FATAL_FAILURE(Start());
  ContentValues v;
  v.Put(TableDevice::COLUMN_STATUS, TableDevice::STATUS_OFFLINE);
  ASSERT_EQ(GetContentResolver()->Update(TableDevice::URI, v, "%s = %d", TableDevice::COLUMN_ID,
                                         kPeerDevice),
            1);
  SyncTask task(kLocal, kRemote, true);
  task.Run();
  EXPECT_EQ(task.result(), ERR_OK);
  EXPECT_TRUE(Finds().empty());
  EXPECT_TRUE(log_.Has(LOG_WARNING, "Device(5) does not exist or is offline"));
  EXPECT_EQ(LastSync(), TableSync::LAST_SYNC_NONE);
}

// The worker answers every request with SyncResponse, whatever the sync did.
TEST_F(SyncTaskTest, WorkerAnswersEveryRequest) {
  ServeRows(3);
  ASSERT_NO_FATAL_FAILURE(Start());
  test::BrokerDouble broker;
  ASSERT_TRUE(broker.ok());
  SyncWorker worker;
  ASSERT_EQ(worker.Startup(), ERR_OK);
  std::string id;
  ASSERT_TRUE(broker.WaitReady(sync_backend_uri, 10000, &id));
  for (int remote : {kRemote, 99}) {
    SCOPED_TRACE(remote);
    TypedRequest<MC_SYNC_REQUEST, MsgSyncRequest> request;
    request.mutable_msg()->set_local_tree_id(kLocal);
    request.mutable_msg()->set_remote_tree_id(remote);
    request.mutable_msg()->set_is_manual(true);
    ASSERT_EQ(broker.Dispatch(sync_backend_uri, id, "client", &request), ERR_OK);
    test::ReceivedMessage reply;
    std::string from;
    ASSERT_TRUE(broker.ReceiveWorkerReply(sync_backend_uri, 30000, &from, &reply));
    EXPECT_EQ(reply.head.code(), MC_SYNC_RESPONSE);
    MsgSyncResponse body;
    ASSERT_TRUE(reply.ParseBody(&body));
    EXPECT_EQ(body.local_tree_id(), kLocal);
    EXPECT_EQ(body.remote_tree_id(), remote);
  }
  EXPECT_EQ(log_.Count("Start Sync(1, 99)"), 1);
  EXPECT_EQ(log_.Count("SyncUpdate::Initialize fail"), 1);
  ASSERT_EQ(broker.PublishExit(), ERR_OK);
  EXPECT_EQ(worker.Shutdown(), 0);
}

}  // namespace
}  // namespace qv
