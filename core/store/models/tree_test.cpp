/*
 * Checks how trees are created, moved, deleted, loaded and updated from a peer's report, using the
 * store and a folder on disk. Each test seeds sync, device and tree rows through the fixture,
 * calls a model, and then reads back the rows, the database files, the map of sync lists or the
 * messages that reach a bound PULL socket. Several cases break two rules at once, so the expected
 * error also fixes which check comes first. Backup destinations have a fixture of their own,
 * because their folder is worked out from a configured backup root and the names of device and
 * backup.
 */
#include "core/store/models/tree.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <atomic>
#include <thread>

#include "core/foundation/account/config.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/store/content/content_provider.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/api_records.h"
#include "core/store/models/sync.h"
#include "core/store/models/sync_list.h"
#include "core/store/sqlite/operation_list.h"
#include "tests/support/model_test_env.h"

namespace qv {
namespace {

using test::ModelTest;
using test::Uuid;

// A PULL socket bound where the router would take a kind of request, for one test.
class PullEndpoint {
 public:
  // The socket comes from the global context because an inproc address is visible only inside the
  // context that bound it. A failed bind is recorded as a test failure but does not stop the test,
  // since gtest's fatal assertions cannot be used in a constructor.
  explicit PullEndpoint(const char* uri) {
    socket_ = zmq_socket(GetGlobalContext()->handle(), ZMQ_PULL);
    int timeout_ms = 5000;  // a hang fails instead of blocking the suite
    zmq_setsockopt(socket_, ZMQ_RCVTIMEO, &timeout_ms, sizeof(timeout_ms));
    int linger = 0;
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof(linger));
    EXPECT_EQ(0, zmq_bind(socket_, uri));
  }
  ~PullEndpoint() { zmq_close(socket_); }

  // The code of the next request and its body, false on time-out.
  bool Receive(MsgHead* head, std::string* body) {
    zmq_msg_t frame;
    zmq_msg_init(&frame);
    if (zmq_msg_recv(&frame, socket_, 0) < 0) {
      zmq_msg_close(&frame);
      return false;
    }
    // The parse result is kept instead of returned at once, so that the remaining frames are still
    // drained and the next call starts at a new message.
    bool ok = head->ParseFromArray(zmq_msg_data(&frame), static_cast<int>(zmq_msg_size(&frame)));
    body->clear();
    // The frame must be asked for a successor before it is closed. Since assign replaces the body,
    // a message of more than two frames would leave only the last one there, and a head without a
    // body leaves it empty.
    while (zmq_msg_more(&frame)) {
      zmq_msg_close(&frame);
      zmq_msg_init(&frame);
      if (zmq_msg_recv(&frame, socket_, 0) < 0) break;
      body->assign(static_cast<const char*>(zmq_msg_data(&frame)), zmq_msg_size(&frame));
    }
    zmq_msg_close(&frame);
    return ok;
  }

  // True when a message is waiting now.
  bool TryReceive() {
    zmq_msg_t frame;
    zmq_msg_init(&frame);
    // ZMQ_DONTWAIT makes an empty queue fail at once instead of after the 5000 ms time-out. A
    // frame that is found is consumed, so this suits a last check and not a peek before Receive.
    bool got = zmq_msg_recv(&frame, socket_, ZMQ_DONTWAIT) >= 0;
    zmq_msg_close(&frame);
    return got;
  }

 private:
  void* socket_;
};

// The number n becomes the sync's uuid, so a test passes a different one for each sync; the
// returned row id is what trees refer to.
int NewSync(int n, int type = TableSync::TYPE_NORMAL) {
  return ModelTest::InsertSync(Uuid(n), type, TableSync::STATUS_NORMAL, 0, TableSync::PERM_RDWR);
}

// Reads the shared map under its mutex and uses count, which, unlike the index operator, does not
// add an entry for a missing tree.
bool HasSyncList(int tree_id) {
  MutexAuto lock(&SyncList::sync_list_map_mutex);
  return SyncList::sync_list_map.count(tree_id) == 1;
}

// Nesting is decided by whole folder names and is symmetric: /a holds /a/b but not /ab. Equal
// roots do not count as nested. The _ and % cases would go wrong if the characters acted as SQL
// LIKE wildcards, and / needs care because it already ends in the separator.
TEST(TreeRootsTest, Nesting) {
  struct Case {
    const char* a;
    const char* b;
    bool nested;
  } const cases[] = {
      {"/a", "/a/b", true},  {"/a/b", "/a", true},      {"/a", "/a", false},
      {"/a", "/ab", false},  {"/a_b", "/axb/c", false}, {"/a%", "/ab/c", false},
      {"/A", "/a/b", false}, {"/", "/x", true},         {"/", "/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(c.nested, Tree::RootsNested(c.a, c.b));
  }
}

// Two cases fix the order of the checks: r/in under the removed sync gives the nesting error, and
// root a under sync 999 gives the missing sync, not the taken root. Nesting counts only within one
// sync, so b may use a/in, while a root already taken is refused across syncs.
TEST_F(ModelTest, CreateChecksInOrder) {
  int a = NewSync(1);
  int b = NewSync(2);
  int removed = InsertSync(Uuid(3), TableSync::TYPE_NORMAL, TableSync::STATUS_REMOVE, 0,
                           TableSync::PERM_RDWR);
  SyncTree first;
  ASSERT_EQ(ERR_OK, first.Create(a, Mkdir("a")));
  SyncTree second;
  // Lies beside a, not in it. Its underscore matters for the axb/c case, where a wildcard match
  // would take axb for a_b and report nesting.
  ASSERT_EQ(ERR_OK, second.Create(a, Mkdir("a_b")));
  // A removed sync whose tree row was left normal: nesting is tested before the sync.
  InsertTreeRow(Uuid(30), removed, 0, dir_.Sub("r"));
  // These folders exist on disk so that the cases using them cannot end in ERR_DIR_NOENT; axb is
  // there as the parent of axb/c.
  Mkdir("r/in");
  Mkdir("a/in");
  Mkdir("axb/c");

  struct Case {
    const char* what;
    int sync;
    std::string root;
    err_t expected;
  } const cases[] = {
      {"missing folder", a, dir_.Sub("none"), ERR_DIR_NOENT},
      {"inside a tree of the sync", a, dir_.Sub("a/in"), ERR_NESTED_TREE},
      {"containing a tree of the sync", a, dir_.path(), ERR_NESTED_TREE},
      {"nested beats a removed sync", removed, dir_.Sub("r/in"), ERR_NESTED_TREE},
      {"missing sync beats a taken root", 999, dir_.Sub("a"), ERR_SYNC_NOENT},
      {"removed sync", removed, dir_.Sub("axb"), ERR_SYNC_NOENT},
      {"root of another sync's tree", b, dir_.Sub("a"), ERR_TREE_EXIST},
      {"own root again", a, dir_.Sub("a"), ERR_TREE_EXIST},
      {"a_b is no prefix of axb", a, dir_.Sub("axb/c"), ERR_OK},
      {"inside another sync's tree", b, dir_.Sub("a/in"), ERR_OK},
  };
  // All cases share one database, and a tree that was created stays for the cases after it, so the
  // two that succeed come last.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyncTree tree;
    EXPECT_EQ(c.expected, tree.Create(c.sync, c.root));
    // Both halves are needed. With a taken root such as a, the lookup is true because of the
    // earlier tree, so only the unset id shows that this create made nothing.
    EXPECT_EQ(c.expected == ERR_OK,
              Tree::ExistsByRootWhereStatusNormalDeviceLocal(c.root) && tree.id() > 0);
  }
}

TEST_F(ModelTest, CreateSetsUpDatabaseListAndObserver) {
  int sync_id = NewSync(1);
  // A tree of device 4 in the same sync gives the local tree a partner; the request below must
  // name it as the remote side, and the lookup for local types must refuse it.
  int remote = InsertTreeRow(Uuid(20), sync_id, 4, "/remote");
  // Bound before the tree exists, so that the request caused by the first insert already has a
  // receiver.
  PullEndpoint sync_fronter("inproc://sync_fronter");

  BackupSrcTree tree;
  // A uuid set beforehand must survive Create; the test relies on it for the database file's name
  // and for the File table's address.
  tree.set_uuid(Uuid(10));
  std::string root = Mkdir("src");
  ASSERT_EQ(ERR_OK, tree.Create(sync_id, root));
  EXPECT_EQ(Uuid(10), tree.uuid());
  EXPECT_TRUE(OsFileExists(Config::database_dir() + "/" + Uuid(10) + ".db"));
  EXPECT_TRUE(HasSyncList(tree.id()));
  EXPECT_EQ(0, SyncList::GetSyncListPathType(tree.id(), "/x"));  // a backup's null list

  std::unique_ptr<Tree> loaded = Tree::GetByUuidWhereStatusNormal(Uuid(10));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(TableTree::BACKUP_SRC, loaded->type());
  EXPECT_EQ(root, loaded->root());
  EXPECT_EQ(0, loaded->device_id());
  EXPECT_EQ(TableTree::LAST_FIND_NONE, loaded->last_find());
  EXPECT_TRUE(loaded->is_enabled());
  int type = -1;
  EXPECT_TRUE(Tree::GetTypeWhereStatusNormalDeviceLocal(tree.id(), &type));
  EXPECT_EQ(TableTree::BACKUP_SRC, type);
  EXPECT_FALSE(Tree::GetTypeWhereStatusNormalDeviceLocal(remote, &type));
  EXPECT_EQ(sync_id, Tree::GetSyncIdByIdWhereStatusNormal(tree.id()));

  // A change of the tree's File table asks for a sync with the other tree of the sync.
  auto add_file = [](const char* path) {
    ContentValues file;
    file.Put(TableFile::COLUMN_TYPE, static_cast<int32_t>(0));
    file.Put(TableFile::COLUMN_STATUS, TableFile::STATUS_NORMAL);
    file.Put(TableFile::COLUMN_MTIME, static_cast<int64_t>(1));
    file.Put(TableFile::COLUMN_LENGTH, static_cast<int64_t>(1));
    file.Put(TableFile::COLUMN_USN, static_cast<int64_t>(1));
    file.Put(TableFile::COLUMN_SHA1, "");
    file.Put(TableFile::COLUMN_UNIX_ATTR, static_cast<int32_t>(0));
    file.Put(TableFile::COLUMN_ANDROID_ATTR, static_cast<int32_t>(0));
    file.Put(TableFile::COLUMN_WIN_ATTR, static_cast<int32_t>(0));
    file.Put(TableFile::COLUMN_LOCAL_VCLOCK, static_cast<int32_t>(1));
    file.Put(TableFile::COLUMN_PATH, path);
    return GetContentResolver()->Insert(TableFile::GenUri(Uuid(10)), file, OP_ON_CONFLICT_NONE);
  };
  ASSERT_GT(add_file("/f"), 0);
  MsgHead head;
  std::string body;
  ASSERT_TRUE(sync_fronter.Receive(&head, &body));
  EXPECT_EQ(MC_SYNC_REQUEST, head.code());
  MsgSyncRequest request;
  ASSERT_TRUE(request.ParseFromString(body));
  EXPECT_EQ(tree.id(), request.local_tree_id());
  EXPECT_EQ(remote, request.remote_tree_id());

  // Set up again at the next start: one observer still, so one request per change.
  SyncList::Clear();
  // With the lists cleared first, the list found next shows that this call builds one for a tree
  // that is already in the table.
  ASSERT_EQ(ERR_OK, Tree::InitAllTreesModules());
  EXPECT_TRUE(HasSyncList(tree.id()));
  ASSERT_GT(add_file("/g"), 0);
  ASSERT_TRUE(sync_fronter.Receive(&head, &body));
  // Observers run on the writing thread, so a second request would already be queued.
  EXPECT_FALSE(sync_fronter.TryReceive());
}

// The nesting check and the insert must act as one step. If both threads could check before either
// inserted, both would see no conflict and two nested trees would be stored.
TEST_F(ModelTest, ConcurrentCreatesCannotNest) {
  // Each round races /r<n> against /r<n>/in in one sync; at most one may win.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // A new sync for each round, with uuid numbers 100 to 119, keeps the trees of earlier rounds
    // out of the nesting check.
    int sync_id = NewSync(100 + round);
    std::string outer = Mkdir("r" + std::to_string(round));
    std::string inner = Mkdir("r" + std::to_string(round) + "/in");
    // Counts the threads that are ready. Each adds one and spins until it reads 2, so both enter
    // Create at nearly the same moment.
    std::atomic<int> go{0};
    // The starting value is neither of the two expected results, so it cannot be counted as a win
    // or as a nesting refusal. Each thread writes only its own slot, and the joins come before the
    // reads, so no lock is needed.
    err_t results[2] = {ERR_GENERAL, ERR_GENERAL};
    auto create = [&](int i, const std::string& root) {
      SyncTree tree;
      go.fetch_add(1);
      while (go.load() < 2) {
      }
      results[i] = tree.Create(sync_id, root);
    };
    std::thread t1(create, 0, outer);
    std::thread t2(create, 1, inner);
    t1.join();
    t2.join();
    // Adding the two comparisons counts the winners. Either thread may win, but the loser must
    // fail with ERR_NESTED_TREE and not with some other error.
    EXPECT_EQ(1, (results[0] == ERR_OK) + (results[1] == ERR_OK));
    EXPECT_EQ(1, (results[0] == ERR_NESTED_TREE) + (results[1] == ERR_NESTED_TREE));
  }
}

// A tree's own current root takes part in the checks: setting it again gives ERR_TREE_EXIST, and a
// folder inside it gives ERR_NESTED_TREE.
TEST_F(ModelTest, SetRoot) {
  int sync_id = NewSync(1);
  SyncTree created;
  std::string root = Mkdir("t");
  ASSERT_EQ(ERR_OK, created.Create(sync_id, root));
  Mkdir("t/in");
  std::string elsewhere = Mkdir("elsewhere");

  struct Case {
    const char* what;
    std::string root;
    err_t expected;
  } const cases[] = {
      {"own root", root, ERR_TREE_EXIST},
      {"inside own root", root + "/in", ERR_NESTED_TREE},
      {"missing folder", dir_.Sub("none"), ERR_DIR_NOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Loaded anew for each case, because a refused SetRoot still leaves the new root in the
    // object. The row keeps the old root, so a caller must drop or reload the object after an
    // error.
    std::unique_ptr<Tree> tree = Tree::GetByIdWhereStatusNormal(created.id());
    ASSERT_TRUE(tree);
    EXPECT_EQ(c.expected, tree->SetRoot(c.root));
    EXPECT_EQ(c.root, tree->root());  // the object takes the new root at once
    EXPECT_EQ(root, Tree::GetByIdWhereStatusNormal(created.id())->root());
  }
  std::unique_ptr<Tree> tree = Tree::GetByIdWhereStatusNormal(created.id());
  ASSERT_EQ(ERR_OK, tree->SetRoot(elsewhere));
  EXPECT_EQ(elsewhere, Tree::GetByIdWhereStatusNormal(created.id())->root());
}

TEST_F(ModelTest, DeleteByIdAndDeleteBy) {
  int sync_id = NewSync(1);
  SyncTree local;
  ASSERT_EQ(ERR_OK, local.Create(sync_id, Mkdir("t")));
  int remote = InsertTreeRow(Uuid(20), sync_id, 4, "/remote");

  ASSERT_EQ(ERR_OK, Tree::DeleteById(local.id()));
  EXPECT_EQ(TableTree::STATUS_REMOVE, TreeStatus(local.id()));
  EXPECT_FALSE(HasSyncList(local.id()));
  // Deletion marks the row and does not erase it, yet a second deletion looks for a normal tree
  // and so gives the same error as id 999, which was never there.
  EXPECT_EQ(ERR_TREE_NOENT, Tree::DeleteById(local.id()));
  EXPECT_EQ(ERR_TREE_NOENT, Tree::DeleteById(999));
  ASSERT_EQ(ERR_OK, Tree::DeleteById(remote));
  EXPECT_EQ(TableTree::STATUS_REMOVE, TreeStatus(remote));

  // DeleteBy and its batch form touch only normal trees and release the local ones first.
  int other = NewSync(2);
  SyncTree second;
  ASSERT_EQ(ERR_OK, second.Create(other, Mkdir("u")));
  int remote2 = InsertTreeRow(Uuid(21), other, 4, "/remote");
  InsertTreeRow(Uuid(22), other, 4, "/old", TableTree::STATUS_REMOVE);
  OperationList list;
  Tree::AppendDeleteBy(&list, "%s = %d", TableTree::COLUMN_SYNC_ID, other);
  // The sync has three rows, but Uuid(22) was already removed, so the count is 2: the local tree
  // and the remote one.
  EXPECT_EQ(2, GetContentResolver()->ApplyBatch(ContentProvider::AUTHORITY, list));
  EXPECT_FALSE(HasSyncList(second.id()));
  EXPECT_EQ(TableTree::STATUS_REMOVE, TreeStatus(remote2));

  int third = NewSync(3);
  SyncTree third_tree;
  ASSERT_EQ(ERR_OK, third_tree.Create(third, Mkdir("v")));
  Selection by_root("%s = ?", TableTree::COLUMN_ROOT);
  by_root.Put(dir_.Sub("v"));
  // The same selection is used twice. It matches one normal tree now and none afterwards, although
  // the row with that root is still in the table.
  EXPECT_EQ(1, Tree::DeleteBy(by_root));
  EXPECT_FALSE(HasSyncList(third_tree.id()));
  EXPECT_EQ(0, Tree::DeleteBy(by_root));
}

TEST_F(ModelTest, LoadingRowsOfEveryKind) {
  int sync_id = NewSync(1);
  // The kind is passed as the plain stored number 5, which must load as BACKUP_DST and as an
  // object of the matching class.
  int dst = InsertTreeRow(Uuid(1), sync_id, 4, "/x", TableTree::STATUS_NORMAL, 5);
  int vclock = InsertTreeRow(Uuid(2), sync_id, 4, "/ignored", TableTree::STATUS_VCLOCK);
  int root_tree = InsertTreeRow(Uuid(3), sync_id, 4, "/");

  std::unique_ptr<Tree> tree = Tree::GetBy("%s = %d", TableTree::COLUMN_ID, dst);
  ASSERT_TRUE(tree);
  EXPECT_EQ(TableTree::BACKUP_DST, tree->type());
  EXPECT_NE(nullptr, dynamic_cast<BackupDstTree*>(tree.get()));

  // A row with the VCLOCK status loads without a place: its root is empty and its device is -1,
  // although the insert named /ignored and device 4. The lookup by uuid alone finds it, whatever
  // its status.
  tree = Tree::GetByUuid(Uuid(2));
  ASSERT_TRUE(tree);
  EXPECT_EQ(vclock, tree->id());
  EXPECT_EQ("", tree->root());
  EXPECT_EQ(-1, tree->device_id());

  tree = Tree::GetByIdWhereStatusNormal(root_tree);
  ASSERT_TRUE(tree);
  // Turns the root / into an empty string; a path such as /f put after it then reads /f and not
  // //f.
  tree->FixRootForSync();
  EXPECT_EQ("", tree->root());

  std::vector<std::unique_ptr<Tree>> trees;
  trees.push_back(nullptr);  // QueryBy empties first
  // Two rows are normal, the backup destination and the tree at /. The VCLOCK row is left out, and
  // the null put in beforehand must be gone, or the size would be 3.
  Tree::QueryBySyncIdWhereStatusNormal(sync_id, &trees);
  EXPECT_EQ(2u, trees.size());

  MsgTree msg;
  msg.set_uuid(Uuid(1));
  msg.set_root("/x");
  msg.set_is_normal(true);
  std::unique_ptr<Tree> stored = Tree::GetByUuid(Uuid(1));
  // The same root and state mean no change. A different state alone is a change, and so is a root
  // that differs only in case, /X against /x.
  EXPECT_FALSE(stored->HasChanged(msg));
  msg.set_is_normal(false);
  EXPECT_TRUE(stored->HasChanged(msg));
  msg.set_is_normal(true);
  msg.set_root("/X");
  EXPECT_TRUE(stored->HasChanged(msg));
}

// Both trees belong to the same device, so the kind of tree decides: the plain tree reports
// ERR_DEVICE_NOENT, while the BACKUP_DST tree accepts the device and fills in its name.
TEST_F(ModelTest, ToTreeInfoNeedsTheDeviceTheKindAsksFor) {
  InsertDevice(4, Uuid(4), "offline", false, true);
  int sync_id = NewSync(1);
  int plain = InsertTreeRow(Uuid(1), sync_id, 4, "/p");
  int backup =
      InsertTreeRow(Uuid(2), sync_id, 4, "/b", TableTree::STATUS_NORMAL, TableTree::BACKUP_DST);
  TreeInfo info;
  EXPECT_EQ(ERR_DEVICE_NOENT, Tree::GetByIdWhereStatusNormal(plain)->ToTreeInfo(&info));
  // The id and root are already filled in when the device lookup fails, so a caller must go by the
  // returned error and not by the contents of info.
  EXPECT_EQ(plain, info.tree_id);
  EXPECT_EQ("/p", info.tree_root);
  ASSERT_EQ(ERR_OK, Tree::GetByIdWhereStatusNormal(backup)->ToTreeInfo(&info));
  EXPECT_EQ(Uuid(2), info.tree_uuid);
  EXPECT_EQ("offline", info.device.device_name);
  EXPECT_FALSE(info.is_local);
  EXPECT_TRUE(info.is_sync_enabled);
}

TEST_F(ModelTest, PeerReportedTreesInBatches) {
  int sync_id = NewSync(1);
  MsgTree normal;
  normal.set_uuid(Uuid(1));
  normal.set_root("/n");
  normal.set_is_normal(true);
  MsgTree removed;
  removed.set_uuid(Uuid(2));
  removed.set_root("/r");
  removed.set_is_normal(false);
  OperationList inserts;
  Tree::AppendTreeInsertOpertion(&inserts, normal, sync_id, 4, TableTree::BACKUP_NONE);
  Tree::AppendTreeInsertOpertion(&inserts, removed, sync_id, 4, TableTree::BACKUP_NONE);
  EXPECT_EQ(2, GetContentResolver()->ApplyBatch(ContentProvider::AUTHORITY, inserts));
  std::string db = Config::database_dir() + "/";
  // A normal tree is served, its database made only once its rows are wanted.
  auto rows = [](int n) {
    // The default of -1 separates two outcomes: 0 is an empty table that could be read, and -1
    // means that the tree's table gave no answer.
    return GetContentResolver()->QueryInt32(TableFile::GenUri(Uuid(n)), "COUNT(*)", -1, nullptr);
  };
  // This check has to come before the count, since counting the rows is what makes the database
  // file.
  EXPECT_FALSE(OsFileExists(db + Uuid(1) + ".db"));
  EXPECT_EQ(0, rows(1));
  EXPECT_TRUE(OsFileExists(db + Uuid(1) + ".db"));
  EXPECT_EQ(-1, rows(2));
  EXPECT_FALSE(OsFileExists(db + Uuid(2) + ".db"));
  EXPECT_EQ(TableTree::STATUS_REMOVE, Tree::GetByUuid(Uuid(2))->status());

  // Reported normal again: its database comes back before its row changes.
  removed.set_is_normal(true);
  removed.set_root("/r2");
  OperationList updates;
  // The report comes with device 6 while the row was inserted with 4, so the update must move the
  // tree to the new device along with the new root and status.
  Tree::GetByUuid(Uuid(2))->AppendTreeUpdateOperation(&updates, removed, 6, TableTree::BACKUP_NONE);
  EXPECT_EQ(1, GetContentResolver()->ApplyBatch(ContentProvider::AUTHORITY, updates));
  EXPECT_EQ(0, rows(2));
  EXPECT_TRUE(OsFileExists(db + Uuid(2) + ".db"));
  std::unique_ptr<Tree> revived = Tree::GetByUuid(Uuid(2));
  EXPECT_EQ(TableTree::STATUS_NORMAL, revived->status());
  EXPECT_EQ("/r2", revived->root());
  EXPECT_EQ(6, revived->device_id());

  // A remote tree that was normal keeps its database when it is marked removed (only local trees'
  // databases are dropped); reported normal again, it revives on that database.
  ASSERT_EQ(1, Tree::DeleteBy("uuid = '%s'", Uuid(1).c_str()));
  ASSERT_EQ(TableTree::STATUS_REMOVE, Tree::GetByUuid(Uuid(1))->status());
  OperationList back;
  Tree::GetByUuid(Uuid(1))->AppendTreeUpdateOperation(&back, normal, 4, TableTree::BACKUP_NONE);
  EXPECT_EQ(1, GetContentResolver()->ApplyBatch(ContentProvider::AUTHORITY, back));
  EXPECT_EQ(TableTree::STATUS_NORMAL, Tree::GetByUuid(Uuid(1))->status());

  // A local tree reported removed loses its list inside the batch; its device stays 0.
  SyncTree local;
  ASSERT_EQ(ERR_OK, local.Create(sync_id, Mkdir("local")));
  MsgTree gone;
  gone.set_uuid(local.uuid());
  gone.set_root(local.root());
  gone.set_is_normal(false);
  OperationList removal;
  // Device 6 is passed here too, but for a local tree the update must not take it over.
  Tree::GetByUuid(local.uuid())
      ->AppendTreeUpdateOperation(&removal, gone, 6, TableTree::BACKUP_NONE);
  EXPECT_EQ(1, GetContentResolver()->ApplyBatch(ContentProvider::AUTHORITY, removal));
  EXPECT_FALSE(HasSyncList(local.id()));
  EXPECT_EQ(0, Tree::GetByUuid(local.uuid())->device_id());

  // A uuid that cannot name a database file never gets a row.
  MsgTree hostile = normal;
  // Everything but the uuid is copied from a message that was accepted above, so the refusal can
  // only be due to the uuid. Used as a file name, its ../ parts would lead out of the database
  // folder.
  hostile.set_uuid("../../etc/x");
  OperationList refused;
  Tree::AppendTreeInsertOpertion(&refused, hostile, sync_id, 4, TableTree::BACKUP_NONE);
  EXPECT_EQ(0, GetContentResolver()->ApplyBatch(ContentProvider::AUTHORITY, refused));
  EXPECT_FALSE(Tree::GetByUuid("../../etc/x"));
}

// Places the configured backup root below the test's own folder, so that the folders made by
// creating backups stay there. The base set-up runs first because the path is built on dir_.
class BackupDstTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    Config::set_backup_root(dir_.Sub("backups"));
  }
  // InsertSync takes no name, so the name is written by a second update, which must hit exactly
  // one row.
  int NewBackup(int n, const std::string& name) {
    ContentValues v;
    v.Put(TableSync::COLUMN_NAME, name);
    int id = InsertSync(Uuid(n), TableSync::TYPE_BACKUP, TableSync::STATUS_NORMAL, 0,
                        TableSync::PERM_RDWR);
    EXPECT_EQ(1, GetContentResolver()->Update(TableSync::URI, v, "id = %d", id));
    return id;
  }
  // The fallback text keeps a device for which no value is found apart from one whose backup root
  // is stored as an empty string.
  static std::string DeviceBackupRoot(int id) {
    return GetContentResolver()
        ->QueryString(TableDevice::URI, TableDevice::COLUMN_BACKUP_ROOT, "id = %d", id)
        .value_or("<none>");
  }
};

TEST_F(BackupDstTest, RootCandidatesUnderTheDeviceBackupRoot) {
  // The slash in the device's name becomes an underscore, giving the single folder my_host instead
  // of a folder inside another.
  InsertDevice(0, Uuid(50), "my/host", true, true);
  PullEndpoint inner("inproc://inner_pull_fronter");
  std::string device_root = dir_.Sub("backups/my_host");

  std::vector<std::string> roots;
  // Three backups share the name pics, so the first takes the plain folder and the next two get _1
  // and _2. The configured root changes after the first round, so the later rounds show that the
  // stored device root is used.
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    BackupDstTree tree;
    ASSERT_EQ(ERR_OK, tree.Create(0, NewBackup(n, "pics"), ""));
    roots.push_back(tree.root());
    EXPECT_TRUE(OsDirExists(tree.root()));
    // Fixed by the first creation; a later backup root does not move it.
    EXPECT_EQ(device_root, DeviceBackupRoot(0));
    Config::set_backup_root(dir_.Sub("elsewhere"));
  }
  EXPECT_EQ((std::vector<std::string>{device_root + "/pics", device_root + "/pics_1",
                                      device_root + "/pics_2"}),
            roots);

  // The devices were told once, when the device root was set.
  MsgHead head;
  std::string body;
  ASSERT_TRUE(inner.Receive(&head, &body));
  EXPECT_EQ(MC_ISSUE_PUSH_DEVICE_META_REQUEST, head.code());
  MsgIssuePushDeviceMetaRequest request;
  ASSERT_TRUE(request.ParseFromString(body));
  EXPECT_EQ(0, request.device_id());
}

TEST_F(BackupDstTest, NamesStayOneFolder) {
  InsertDevice(3, Uuid(53), "..", true, true);
  InsertDevice(4, Uuid(54), "peer", true, true);
  BackupDstTree refused;
  // The name .. has no slash to replace and would still mean the parent folder, so it is refused
  // before a device root is stored or a folder is made.
  EXPECT_EQ(ERR_INVALID_PATH, refused.Create(3, NewBackup(1, "pics"), ""));
  EXPECT_EQ("", DeviceBackupRoot(3));
  EXPECT_FALSE(OsExists(dir_.Sub("backups")));

  BackupDstTree escaped;
  // Both slashes become underscores. The dots left in a_.._b are then just part of one folder name
  // and no longer lead upwards.
  ASSERT_EQ(ERR_OK, escaped.Create(4, NewBackup(2, "a/../b"), ""));
  EXPECT_EQ(dir_.Sub("backups/peer/a_.._b"), escaped.root());

  BackupDstTree dotdot;
  EXPECT_EQ(ERR_INVALID_PATH, dotdot.Create(4, NewBackup(3, ".."), ""));
}

TEST_F(BackupDstTest, Failures) {
  InsertDevice(4, Uuid(54), "peer", true, true);
  int backup = NewBackup(1, "pics");
  struct Case {
    const char* what;
    int device;
    int backup;
    err_t expected;
  } const cases[] = {
      {"missing backup", 4, 999, ERR_SYNC_NOENT},
      {"missing device", 9, backup, ERR_DEVICE_NOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BackupDstTree tree;
    EXPECT_EQ(c.expected, tree.Create(c.device, c.backup, ""));
  }
  // With no root passed in and none configured there is nowhere to put the folder. The setting
  // stays empty for the rest of the test, so the creations below depend on the root they are
  // given.
  Config::set_backup_root("");
  BackupDstTree no_root;
  EXPECT_EQ(ERR_CONFIG, no_root.Create(4, backup, ""));

  // With a root given: a file there is refused; a folder made here goes again on failure.
  std::string file = dir_.Sub("file");
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(nullptr, f);
  fclose(f);
  BackupDstTree on_file;
  EXPECT_EQ(ERR_NOT_DIR, on_file.Create(4, backup, file));
  BackupDstTree in_missing_sync;
  EXPECT_EQ(ERR_SYNC_NOENT, in_missing_sync.Create(4, 999, dir_.Sub("made")));
  EXPECT_FALSE(OsExists(dir_.Sub("made")));
  BackupDstTree made;
  // Uses the path of the failed attempt again, this time with a sync that exists, and succeeds
  // without any configured backup root.
  ASSERT_EQ(ERR_OK, made.Create(4, backup, dir_.Sub("made")));
  EXPECT_EQ(TableTree::BACKUP_DST, Tree::GetByIdWhereStatusNormal(made.id())->type());
}

}  // namespace
}  // namespace qv
