#include "core/sync/push_sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/base/abort.h"
#include "core/foundation/os/os_file.h"
#include "core/store/content/content_observer.h"
#include "core/store/models/tree_manager.h"
#include "core/store/peers/remote_meta_store.h"
#include "core/store/sqlite/cursor.h"
#include "core/store/sqlite/selection.h"
#include "core/sync/landing.h"
#include "core/sync/push_sync_meta.h"
#include "core/sync/refresh_task.h"
#include "core/sync/tree_change_observer.h"
#include "core/sync/tree_mounts.h"
#include "core/syncbase/path_rules.h"
#include "tests/support/file_access_scope.h"
#include "tests/support/read_only_bind.h"
#include "tests/support/small_disk.h"
#include "tests/support/sync/decision_test_fixture.h"
#include "tests/support/sync/inner_fronter.h"

namespace qv {
namespace {

using test::DecisionTest;
using test::kPeerDevice;
using Slots = std::vector<int32_t>;

constexpr int kSync = 1;
constexpr int kLocal = 1;   // this device's tree
constexpr int kRemote = 2;  // the pusher's tree
constexpr int64_t kMtime = 1600000000000;

// Counts the batches applied on one table.
class BatchCounter : public ContentObserver {
 public:
  void* OnQueryChange() override { return nullptr; }
  void OnHandleChange(void*) override { ++count; }
  std::atomic<int> count{0};
};

// What a path holds on disk: "" for nothing, "<dir>" for a folder, else the content.
std::string Look(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "";
  if (S_ISDIR(st.st_mode)) return "<dir>";
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

ino_t Inode(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

void WriteFile(const std::string& path, const std::string& content, int64_t mtime_ms,
               int mode = 0644) {
  std::string dir = path.substr(0, path.rfind('/'));
  ASSERT_EQ(OsCreateDirectory(dir, false), 0) << dir;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
  ASSERT_EQ(OsSetMtime(path, mtime_ms), 0);
}

class PushSyncTest : public DecisionTest {
 public:
  void SetUp() override {
    DecisionTest::SetUp();
    root_ = dir_.Sub("local");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    InsertDevice(kPeerDevice, 9600);
    InsertSync(kSync, TableSync::PERM_RDWR);
    InsertTree(kLocal, kSync, 0, TableTree::BACKUP_NONE, root_, true);
    InsertTree(kRemote, kSync, kPeerDevice, TableTree::BACKUP_NONE, "");
    ASSERT_EQ(SyncList::AddSyncList(kLocal, SYNC_LIST_NULL), ERR_OK);
    AbortAddSyncTree(kLocal, kRemote);
    uri_ = TableFile::GenUri(TreeUuid(kLocal));
  }
  void TearDown() override {
    AbortDelSyncTree(kLocal, kRemote);
    DecisionTest::TearDown();
  }

  // A received push being put together: rows in the pusher's layout and content files.
  struct Push {
    MsgPushSyncMeta meta;
    std::map<std::string, std::string> contents;  // path -> bytes in the received folder
  };
  // The pusher's layout is its own tree first, then this device's tree, then extra.
  Push NewPush(const std::vector<std::string>& extra = {}) {
    Push push;
    push.meta.set_local_tree_uuid(TreeUuid(kLocal));
    push.meta.set_remote_tree_uuid(TreeUuid(kRemote));
    push.meta.mutable_remote_meta()->add_uuids(TreeUuid(kRemote));
    push.meta.mutable_remote_meta()->add_uuids(TreeUuid(kLocal));
    for (const std::string& uuid : extra) push.meta.mutable_remote_meta()->add_uuids(uuid);
    return push;
  }
  // A pushed file (its content travels unless without_content) or any row.
  static void AddFile(Push* push, const std::string& path, const std::string& content,
                      Slots pusher_vclock, bool with_content = true, int status = 1) {
    FileStat row = File(path, status, content, std::move(pusher_vclock), kMtime + 7000, 0640);
    row.ToMsgStat(push->meta.mutable_remote_meta()->add_stats());
    if (with_content && status == 1) push->contents[path] = content;
  }
  static void AddRow(Push* push, const FileStat& row) {
    row.ToMsgStat(push->meta.mutable_remote_meta()->add_stats());
  }
  // Writes the received folder with its metadata file; returns the folder.
  std::string Receive(const Push& push) {
    std::string tmp = root_ + "/.qvtm" + std::to_string(++received_);
    EXPECT_EQ(mkdir(tmp.c_str(), 0700), 0);
    for (const auto& [path, content] : push.contents) WriteFile(tmp + path, content, kMtime);
    std::string bytes;
    EXPECT_TRUE(push.meta.SerializeToString(&bytes));
    EXPECT_EQ(CreateFile(tmp + "/" + SYNC_FILE_TASKS_META_FILE, bytes), ERR_OK);
    return tmp;
  }
  err_t Apply(const Push& push) { return PushSync(Receive(push)).Run(); }

  // A local row stored with its file on disk (a folder for type 2).
  void AddLocal(const FileStat& row, bool on_disk = true) {
    ContentValues v;
    v.Put(TableFile::COLUMN_PATH, row.path);
    v.Put(TableFile::COLUMN_TYPE, row.type);
    v.Put(TableFile::COLUMN_STATUS, row.status);
    v.Put(TableFile::COLUMN_MTIME, row.mtime);
    v.Put(TableFile::COLUMN_LENGTH, row.length);
    v.Put(TableFile::COLUMN_USN, static_cast<int64_t>(3));
    v.Put(TableFile::COLUMN_SHA1, row.sha1);
    v.Put(TableFile::COLUMN_UNIX_ATTR, row.unix_attr);
    v.Put(TableFile::COLUMN_WIN_ATTR, row.win_attr);
    v.Put(TableFile::COLUMN_ANDROID_ATTR, row.android_attr);
    v.Put(TableFile::COLUMN_LOCAL_VCLOCK, row.vclock.at(0));
    std::string blob = row.vclock.RemoteBlob();
    if (!blob.empty()) {
      v.Put(TableFile::COLUMN_REMOTE_VCLOCK, blob.data(), static_cast<int32_t>(blob.size()));
    }
    ASSERT_GT(GetContentResolver()->Insert(uri_, v, OP_ON_CONFLICT_NONE), 0);
    if (!on_disk || row.status != 1) return;
    if (row.type == 2) {
      ASSERT_EQ(OsCreateDirectory(root_ + row.path, false), 0);
    } else {
      ASSERT_NO_FATAL_FAILURE(
          WriteFile(root_ + row.path, local_contents_[row.path], row.mtime, row.unix_attr));
    }
  }
  void AddLocalFile(const std::string& path, const std::string& content, Slots vclock) {
    local_contents_[path] = content;
    AddLocal(File(path, 1, content, std::move(vclock)));
  }

  // The stored row at path (with its vector in the stored layout), or null.
  std::unique_ptr<FileStat> Row(const std::string& path) {
    Selection selection("%s = ?", TableFile::COLUMN_PATH);
    selection.Put(path);
    auto cursor = GetContentResolver()->sQuery(uri_, FileStat::file_projs_with_remote_vclock,
                                               FileStat::file_projs_with_remote_vclock_len,
                                               &selection, nullptr);
    if (!cursor->MoveToNext()) return nullptr;
    return std::make_unique<FileStat>(cursor.get(), true);
  }
  int RowCount() { return GetContentResolver()->QueryInt32(uri_, "COUNT(*)", -1, nullptr); }
  static int64_t LastSync() {
    return GetContentResolver()->QueryInt64(TableSync::URI, TableSync::COLUMN_LAST_SYNC, -7,
                                            "%s = %d", TableSync::COLUMN_ID, kSync);
  }
  // The Tree rows with that uuid, in row order: (id, status).
  static std::vector<std::pair<int, int>> TreeRows(const std::string& uuid) {
    static const char* const kColumns[] = {TableTree::COLUMN_ID, TableTree::COLUMN_STATUS};
    Selection selection("%s = ?", TableTree::COLUMN_UUID);
    selection.Put(uuid);
    auto cursor =
        GetContentResolver()->sQuery(TableTree::URI, kColumns, 2, &selection, TableTree::COLUMN_ID);
    std::vector<std::pair<int, int>> rows;
    while (cursor->MoveToNext()) rows.emplace_back(cursor->GetInt32(0), cursor->GetInt32(1));
    return rows;
  }

  std::string Outside(const std::string& name) const { return dir_.Sub(name); }

  std::string root_;
  Uri uri_;
  int received_ = 0;
  std::map<std::string, std::string> local_contents_;
};

TEST_F(PushSyncTest, RefusedPushesChangeNothing) {
  struct Case {
    const char* name;
    std::function<std::string(PushSyncTest*)> make;  // the received folder
    err_t expected;
    const char* line;
  };
  auto with_meta_bytes = [](PushSyncTest* t, const std::string& bytes) {
    std::string tmp = t->root_ + "/.qvtmraw" + std::to_string(++t->received_);
    EXPECT_EQ(mkdir(tmp.c_str(), 0700), 0);
    EXPECT_EQ(CreateFile(tmp + "/.quorvel.meta", bytes), ERR_OK);
    return tmp;
  };
  auto with_push = [](std::function<void(Push*)> edit) {
    return [edit](PushSyncTest* t) {
      Push push = t->NewPush();
      AddFile(&push, "/new.txt", "content", {1, 0});
      edit(&push);
      return t->Receive(push);
    };
  };
  const Case cases[] = {
      {"missing",
       [](PushSyncTest* t) {
         std::string tmp = t->root_ + "/.qvtmnone";
         EXPECT_EQ(mkdir(tmp.c_str(), 0700), 0);
         return tmp;
       },
       ERR_OS_IO, "Open MetaFile("},
      {"empty", [&](PushSyncTest* t) { return with_meta_bytes(t, ""); }, ERR_OS_IO,
       "Invalid MetaFile length(0)"},
      {"unparsable", [&](PushSyncTest* t) { return with_meta_bytes(t, "\x0a\xff\xff garbage"); },
       ERR_INVALID_MSG, "Parse Protobuf from MetaFile("},
      {"required field missing",
       [&](PushSyncTest* t) {
         MsgPushSyncMeta meta;
         meta.set_local_tree_uuid(TreeUuid(kLocal));
         return with_meta_bytes(t, meta.SerializePartialAsString());
       },
       ERR_INVALID_MSG, "Parse Protobuf from MetaFile("},
      {"over the cap",
       [&](PushSyncTest* t) {
         std::string tmp = with_meta_bytes(t, "x");
         EXPECT_EQ(truncate((tmp + "/.quorvel.meta").c_str(), kMaxPushSyncMetaSize + 1), 0);
         return tmp;
       },
       ERR_OS_IO, "too large"},
      {"a link in place of the file",
       [&](PushSyncTest* t) {
         std::string tmp = t->root_ + "/.qvtmlink";
         EXPECT_EQ(mkdir(tmp.c_str(), 0700), 0);
         Push push = t->NewPush();
         std::string bytes = push.meta.SerializeAsString();
         EXPECT_EQ(CreateFile(t->Outside("elsewhere.meta"), bytes), ERR_OK);
         EXPECT_EQ(symlink(t->Outside("elsewhere.meta").c_str(), (tmp + "/.quorvel.meta").c_str()),
                   0);
         return tmp;
       },
       ERR_OS_IO, "Open MetaFile("},
      {"unknown receiving tree",
       with_push([](Push* p) { p->meta.set_local_tree_uuid(test::Uuid(77)); }), ERR_TREE_NOENT,
       "does not exist"},
      {"receiving tree of another device",
       with_push([](Push* p) { p->meta.set_local_tree_uuid(TreeUuid(kRemote)); }), ERR_TREE_NOENT,
       "does not exist"},
      {"unknown pushing tree",
       with_push([](Push* p) { p->meta.set_remote_tree_uuid(test::Uuid(78)); }), ERR_TREE_NOENT,
       "does not exist"},
      {"trees of two syncs", with_push([](Push* p) { p->meta.set_remote_tree_uuid(TreeUuid(9)); }),
       ERR_SYNCDIR_MISMATCH, "has different sync->id()"},
      {"repeated uuid in the layout",
       with_push([](Push* p) { p->meta.mutable_remote_meta()->add_uuids(TreeUuid(kRemote)); }),
       ERR_INVALID_MSG, "Repeated tree uuid"},
      {"malformed uuid in the layout",
       with_push([](Push* p) { p->meta.mutable_remote_meta()->add_uuids("../../x"); }),
       ERR_INVALID_MSG, "Invalid tree uuid"},
  };
  InsertSync(2, TableSync::PERM_RDWR);
  InsertTree(9, 2, kPeerDevice, TableTree::BACKUP_NONE, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tmp = c.make(this);
    const int before = log_.Count(c.line);
    EXPECT_EQ(PushSync(tmp).Run(), c.expected);
    EXPECT_EQ(log_.Count(c.line), before + 1) << c.line;
    EXPECT_EQ(Look(root_ + "/new.txt"), "");
    EXPECT_EQ(RowCount(), 0);
    EXPECT_EQ(LastSync(), TableSync::LAST_SYNC_NONE);
  }
}

TEST_F(PushSyncTest, PermissionsOfTheSyncAndOfTheShare) {
  struct Case {
    int sync_perm;
    int share_perm;  // -1: no share row
    err_t expected;
  };
  const Case cases[] = {
      {TableSync::PERM_RDWR, -1, ERR_OK},
      {TableSync::PERM_RDONLY, -1, ERR_OK},
      {TableSync::PERM_WRONLY, -1, ERR_SYNC_NOENT},
      {TableSync::PERM_CREATOR_DELETE, -1, ERR_SYNC_NOENT},
      {TableSync::PERM_TOKEN_DIFF, -1, ERR_SYNC_NOENT},
      {TableSync::PERM_DISCONNECT, -1, ERR_SYNC_NOENT},
      {TableSync::PERM_RDWR, TableSync::PERM_RDWR, ERR_OK},
      {TableSync::PERM_RDWR, TableSync::PERM_WRONLY, ERR_OK},
      {TableSync::PERM_RDWR, TableSync::PERM_RDONLY, ERR_PERMISSION_DENY},
      {TableSync::PERM_RDWR, TableSync::PERM_DISCONNECT, ERR_PERMISSION_DENY},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sync " << c.sync_perm << " share " << c.share_perm);
    GetContentResolver()->sDelete(TableShareSync::URI, Selection());
    ContentValues perm;
    perm.Put(TableSync::COLUMN_PERM, static_cast<int32_t>(c.sync_perm));
    ASSERT_EQ(
        GetContentResolver()->Update(TableSync::URI, perm, "%s = %d", TableSync::COLUMN_ID, kSync),
        1);
    if (c.share_perm != -1) InsertShare(kPeerDevice, kSync, c.share_perm);
    Push push = NewPush();
    std::string path = "/f" + std::to_string(++n);
    AddFile(&push, path, "data" + path, {1, 0});
    EXPECT_EQ(Apply(push), c.expected);
    EXPECT_EQ(Look(root_ + path), c.expected == ERR_OK ? "data" + path : "");
    if (c.sync_perm == TableSync::PERM_WRONLY) {
      EXPECT_EQ(log_.Count("Noent Sync(1)"), 1);
    }
  }
}

TEST_F(PushSyncTest, AppliesNewChangedAndRemovedPaths) {
  AddLocalFile("/changed.txt", "old", {1, 0});
  AddLocalFile("/gone.txt", "bye", {1, 0});
  AddLocal(Dir("/d", 1, {1, 0}));
  AddLocalFile("/d/a", "a", {1, 0});
  AddLocalFile("/d/b", "b", {1, 0});
  AddLocalFile("/mine.txt", "newer here", {2, 1});
  AddLocalFile("/same.txt", "same", {1, 1});

  Push push = NewPush();
  AddFile(&push, "/new.txt", "brand new", {1, 0});
  AddFile(&push, "/sub/deep/new.txt", "deep", {1, 0});
  AddRow(&push, Dir("/newdir", 1, {1, 0}));
  AddFile(&push, "/changed.txt", "changed", {1, 1});
  AddFile(&push, "/gone.txt", "bye", {1, 1}, false, 2);
  // The folder's removal arrives before its files'.
  AddRow(&push, Dir("/d", 2, {1, 1}));
  AddFile(&push, "/d/a", "a", {1, 1}, false, 2);
  AddFile(&push, "/d/b", "b", {1, 1}, false, 2);
  AddFile(&push, "/mine.txt", "older there", {0, 1});  // local newer: left
  AddFile(&push, "/same.txt", "same", {1, 1});         // equal: left
  ASSERT_EQ(Apply(push), ERR_OK);

  EXPECT_EQ(Look(root_ + "/new.txt"), "brand new");
  EXPECT_EQ(Look(root_ + "/sub/deep/new.txt"), "deep");
  EXPECT_EQ(Look(root_ + "/newdir"), "<dir>");
  EXPECT_EQ(Look(root_ + "/changed.txt"), "changed");
  EXPECT_EQ(Look(root_ + "/gone.txt"), "");
  EXPECT_EQ(Look(root_ + "/d"), "");
  EXPECT_EQ(Look(root_ + "/mine.txt"), "newer here");
  EXPECT_EQ(log_.Count("Vclock equal or local Greater."), 2);

  std::unique_ptr<FileStat> changed = Row("/changed.txt");
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->sha1, Sha1Of("changed"));
  EXPECT_EQ(changed->vclock.slots(), (Slots{1, 1}));  // pusher's [1, 1] in this layout
  std::unique_ptr<FileStat> inserted = Row("/new.txt");
  ASSERT_NE(inserted, nullptr);
  EXPECT_EQ(inserted->vclock.slots(), (Slots{0, 1}));
  EXPECT_EQ(inserted->unix_attr, 0640);
  EXPECT_EQ(Row("/d")->status, 2);
  EXPECT_EQ(Row("/d/a")->status, 2);
  EXPECT_NE(LastSync(), TableSync::LAST_SYNC_NONE);
}

// Random bytes over a page in the middle of this device's tree database: the rows on that page
// read as absent, so the push would look new everywhere there. It is refused whole, and no file
// of the tree changes.
TEST_F(PushSyncTest, APushIntoADamagedTreeDatabaseChangesNoFile) {
  constexpr int kRows = 300;
  auto path_of = [](int i) { return "/f" + std::to_string(1000 + i) + std::string(150, 'p'); };
  for (int i = 0; i < kRows; ++i) {
    if (i % 30 == 0) {
      AddLocalFile(path_of(i), "mine " + std::to_string(i), {2, 0});
    } else {
      AddLocal(File(path_of(i), 1, "mine", {2, 0}), false);
    }
  }
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    // The received folder is the push's own, not the tree's.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
      const std::string path = entry.path().string();
      if (path.find("/.qvtm") != std::string::npos || !entry.is_regular_file()) continue;
      files[path.substr(root_.size())] = Look(path);
    }
    return files;
  };
  const std::map<std::string, std::string> before = snapshot();

  const std::string file = DatabaseFile(kLocal);
  const int64_t pages = static_cast<int64_t>(std::filesystem::file_size(file)) / 4096;
  ASSERT_GT(pages, 20);
  std::mt19937 random(21);
  std::string garbage(4096, '\0');
  for (char& c : garbage) c = static_cast<char>(random());
  {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp((pages / 2) * 4096);
    out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  // The connection reads the page from the file again rather than from its cache.
  GetContentResolver()->ReleaseMemory(TableFile::GenAuthority(TreeUuid(kLocal)));

  Push push = NewPush();
  for (int i = 0; i < kRows; ++i) AddFile(&push, path_of(i), "pushed " + std::to_string(i), {1, 1});
  EXPECT_EQ(Apply(push), ERR_DATABASE_DAMAGED);
  EXPECT_TRUE(snapshot() == before)
      << snapshot().size() << " files, " << before.size() << " before";
  EXPECT_EQ(log_.Count("Database " + file + " is damaged"), 1);
  EXPECT_EQ(LastSync(), TableSync::LAST_SYNC_NONE);
  // A later push is refused before it reads anything; the refusals of one fault are said once
  // (a count follows at most once a minute).
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Apply(push), ERR_DATABASE_DAMAGED);
  EXPECT_TRUE(snapshot() == before);
  EXPECT_EQ(log_.Count("Push to Tree(" + TreeUuid(kLocal) + ") refused: its database " + file +
                       " is damaged"),
            1);
}

TEST_F(PushSyncTest, NothingNewerStillSucceeds) {
  AddLocalFile("/a", "a", {3, 1});
  AddLocalFile("/b", "b", {1, 1});
  Push push = NewPush();
  AddFile(&push, "/a", "other", {1, 2});
  AddFile(&push, "/b", "b", {1, 1});
  ASSERT_EQ(Apply(push), ERR_OK);
  EXPECT_EQ(Look(root_ + "/a"), "a");
  EXPECT_EQ(Row("/a")->usn, 3);
  EXPECT_EQ(Row("/b")->usn, 3);
  EXPECT_NE(LastSync(), TableSync::LAST_SYNC_NONE);
}

TEST_F(PushSyncTest, ContentThatDoesNotMatchItsRowIsLeft) {
  Push push = NewPush();
  AddFile(&push, "/ok", "fine", {1, 0});
  AddFile(&push, "/bad", "expected", {1, 0});
  AddFile(&push, "/missing", "never sent", {1, 0}, false);
  push.contents["/bad"] = "tampered";
  std::string tmp = Receive(push);
  ASSERT_EQ(PushSync(tmp).Run(), ERR_OK);
  EXPECT_EQ(Look(root_ + "/ok"), "fine");
  EXPECT_EQ(Look(root_ + "/bad"), "");
  EXPECT_EQ(Look(tmp + "/bad"), "tampered");
  EXPECT_EQ(Row("/bad"), nullptr);
  EXPECT_EQ(Row("/missing"), nullptr);
  EXPECT_EQ(log_.Count("!= remote_file_stat.sha1("), 1);
  EXPECT_EQ(log_.Count("FileSha1("), 1);
}

TEST_F(PushSyncTest, RowsOutsideTheSelectiveListAreIgnored) {
  ASSERT_EQ(SyncList::AddSyncList(kLocal, SYNC_LIST_WHITE), ERR_OK);
  ASSERT_EQ(SyncList::Insert(kLocal, "/fav"), ERR_OK);
  Push push = NewPush();
  AddFile(&push, "/fav/in.txt", "in", {1, 0});
  AddFile(&push, "/out.txt", "out", {1, 0});
  ASSERT_EQ(Apply(push), ERR_OK);
  EXPECT_EQ(Look(root_ + "/fav/in.txt"), "in");
  EXPECT_EQ(Look(root_ + "/out.txt"), "");
  EXPECT_EQ(Row("/out.txt"), nullptr);
}

TEST_F(PushSyncTest, RefusedRowsAreSkippedTheRestApplies) {
  Push push = NewPush();
  AddFile(&push, "/fine", "fine", {1, 0});
  AddFile(&push, "/../escape", "x", {1, 0}, false);
  AddFile(&push, "/.qvtm/inside", "x", {1, 0}, false);
  AddFile(&push, "/too/many/counters", "x", {1, 0, 5}, false);
  ASSERT_EQ(Apply(push), ERR_OK);
  EXPECT_EQ(Look(root_ + "/fine"), "fine");
  EXPECT_EQ(RowCount(), 1);
  EXPECT_EQ(log_.Count("Skip 3 refused rows"), 1);
}

TEST_F(PushSyncTest, UnknownTreesGetPlaceholdersThatLaterPushesReuse) {
  const std::string third = test::Uuid(300);
  Push first = NewPush({third});
  AddFile(&first, "/x", "x", {1, 0, 4});
  ASSERT_EQ(Apply(first), ERR_OK);
  ASSERT_EQ(TreeRows(third).size(), 1u);
  EXPECT_EQ(TreeRows(third)[0].second, TableTree::STATUS_VCLOCK);
  // Local layout: this tree, the pusher's, then the placeholder.
  EXPECT_EQ(Row("/x")->vclock.slots(), (Slots{0, 1, 4}));

  // The pusher lists the trees in another order this time.
  Push second = NewPush();
  second.meta.mutable_remote_meta()->clear_uuids();
  second.meta.mutable_remote_meta()->add_uuids(third);
  second.meta.mutable_remote_meta()->add_uuids(TreeUuid(kRemote));
  second.meta.mutable_remote_meta()->add_uuids(TreeUuid(kLocal));
  AddFile(&second, "/y", "y", {6, 2, 0});
  ASSERT_EQ(Apply(second), ERR_OK);
  EXPECT_EQ(TreeRows(third).size(), 1u);
  EXPECT_EQ(Row("/y")->vclock.slots(), (Slots{0, 2, 6}));
}

// Pushes and received metadata pages of one sync that meet unknown trees at the same time each
// give every tree one slot: the one its placeholder row takes.
TEST_F(PushSyncTest, ConcurrentWritersMeetingUnknownTreesAgreeOnSlots) {
  constexpr int kWriters = 8;
  std::vector<std::string> folders;
  for (int k = 0; k < kWriters; ++k) {
    Push push = NewPush({test::Uuid(400 + k)});
    AddFile(&push, "/f" + std::to_string(k), "c" + std::to_string(k), {1, 0, 10 + k});
    folders.push_back(Receive(push));
  }
  // The peer's metadata pages for its own tree's copy here, naming other unknown trees.
  InsertTree(kRemote + 100, kSync, kPeerDevice, TableTree::BACKUP_NONE, "", true);
  std::vector<err_t> results(2 * kWriters, ERR_GENERAL);
  std::vector<std::thread> threads;
  for (int k = 0; k < kWriters; ++k) {
    threads.emplace_back([&, k] { results[k] = PushSync(folders[k]).Run(); });
    threads.emplace_back([&, k] {
      MsgRemoteMeta page;
      page.add_uuids(TreeUuid(kRemote + 100));
      page.add_uuids(test::Uuid(500 + k));
      FileStat row = File("/p" + std::to_string(k), 1, "p", {1, 20 + k});
      row.usn = 5;
      row.ToMsgStat(page.add_stats());
      results[kWriters + k] = StoreRemoteMeta(kSync, TreeUuid(kRemote + 100).c_str(), page);
    });
  }
  for (auto& thread : threads) thread.join();
  for (err_t rc : results) EXPECT_EQ(rc, ERR_OK);

  // Every tree of the sync in row order is the layout both writers use (each leaves its own tree
  // out of the rest).
  std::vector<std::string> all;
  {
    static const char* const kColumns[] = {TableTree::COLUMN_UUID};
    Selection selection("%s = %d", TableTree::COLUMN_SYNC_ID, kSync);
    auto cursor =
        GetContentResolver()->sQuery(TableTree::URI, kColumns, 1, &selection, TableTree::COLUMN_ID);
    while (cursor->MoveToNext()) all.push_back(cursor->GetString(0));
  }
  auto slot_in = [&](const std::string& owner, const std::string& uuid) {
    if (uuid == owner) return 0;
    int slot = 1;
    for (const std::string& u : all) {
      if (u == owner) continue;
      if (u == uuid) return slot;
      ++slot;
    }
    return -1;
  };
  for (int k = 0; k < kWriters; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(TreeRows(test::Uuid(400 + k)).size(), 1u);
    EXPECT_EQ(TreeRows(test::Uuid(500 + k)).size(), 1u);
    std::unique_ptr<FileStat> pushed = Row("/f" + std::to_string(k));
    ASSERT_NE(pushed, nullptr);
    EXPECT_EQ(pushed->vclock.at(slot_in(TreeUuid(kLocal), test::Uuid(400 + k))), 10 + k);

    Selection selection("%s = ?", TableFile::COLUMN_PATH);
    std::string path = "/p" + std::to_string(k);
    selection.Put(path);
    auto cursor = GetContentResolver()->sQuery(
        TableFile::GenUri(TreeUuid(kRemote + 100)), FileStat::file_projs_with_remote_vclock,
        FileStat::file_projs_with_remote_vclock_len, &selection, nullptr);
    ASSERT_TRUE(cursor->MoveToNext());
    FileStat page_row(cursor.get(), true);
    EXPECT_EQ(page_row.vclock.at(slot_in(TreeUuid(kRemote + 100), test::Uuid(500 + k))), 20 + k);
  }
}

TEST_F(PushSyncTest, BatchesHoldAtMost502Tasks) {
  struct Case {
    int rows;
    int batches;
  };
  const Case cases[] = {{502, 1}, {503, 2}, {1200, 3}};
  int base = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    BatchCounter counter;
    ASSERT_TRUE(GetContentResolver()->RegisterContentObserver(uri_, false, &counter));
    Push push = NewPush();
    // Removed files unknown here: one insert each, no disk step.
    for (int i = 0; i < c.rows; ++i) {
      AddFile(&push, "/r" + std::to_string(base + i), "", {1, 0}, false, 2);
    }
    base += c.rows;
    ASSERT_EQ(Apply(push), ERR_OK);
    ASSERT_TRUE(GetContentResolver()->UnregisterContentObserver(uri_, &counter));
    EXPECT_EQ(counter.count.load(), c.batches);
    EXPECT_EQ(RowCount(), base);
  }
}

TEST_F(PushSyncTest, AbortAndPairRemovalStopBeforeTheNextTask) {
  for (bool pair_removed : {false, true}) {
    SCOPED_TRACE(pair_removed);
    Push push = NewPush();
    std::string path = pair_removed ? "/p" : "/a";
    AddFile(&push, path, "x", {1, 0});
    if (pair_removed) {
      AbortDelSyncTree(kLocal, kRemote);
    } else {
      Abort();
    }
    EXPECT_EQ(Apply(push), ERR_OK);
    ResetAbortFlag();
    AbortAddSyncTree(kLocal, kRemote);
    EXPECT_EQ(Look(root_ + path), "");
    EXPECT_EQ(Row(path), nullptr);
  }
}

TEST_F(PushSyncTest, RenamedFileMovesWithoutContent) {
  AddLocalFile("/old.txt", "moving", {1, 0});
  Push push = NewPush();
  AddFile(&push, "/old.txt", "moving", {1, 1}, false, 2);
  AddFile(&push, "/new.txt", "moving", {1, 0}, false);
  ASSERT_EQ(Apply(push), ERR_OK);
  EXPECT_EQ(Look(root_ + "/old.txt"), "");
  EXPECT_EQ(Look(root_ + "/new.txt"), "moving");
  EXPECT_EQ(Row("/old.txt")->status, 2);
  EXPECT_EQ(Row("/new.txt")->status, 1);
  EXPECT_EQ(log_.Count("Add SyncTaskRename(path_from = (/old.txt), path_to = (/new.txt)"), 1);
}

// A pushed move into or out of a folder this device cannot write for now waits whole: the file
// stays at its old path under its row as it was, nothing stands or is recorded at the new path,
// and the pair counts it as waiting. Applied again once the folder can be written, it is a move.
TEST_F(PushSyncTest, AMoveTheFolderRefusesWaitsWhole) {
  struct Case {
    const char* from;
    const char* to;
  };
  const Case cases[] = {{"/in.txt", "/locked/in.txt"}, {"/locked/out.txt", "/out.txt"}};
  ASSERT_EQ(mkdir((root_ + "/locked").c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    AddLocalFile(c.from, c.from, {1, 0});
    const int64_t usn = Row(c.from)->usn;
    auto push = [&] {
      Push p = NewPush();
      AddFile(&p, c.from, c.from, {1, 1}, false, 2);
      AddFile(&p, c.to, c.from, {1, 0}, false);
      return p;
    };
    {
      test::ReadOnlyBind bind(root_ + "/locked");
      if (!bind.ok()) GTEST_SKIP() << "no read-only bind mount (not root)";
      (void)Apply(push());
      EXPECT_EQ(Look(root_ + c.from), c.from);
      EXPECT_EQ(Row(c.from)->status, 1);
      EXPECT_EQ(Row(c.from)->usn, usn);
      EXPECT_EQ(Row(c.to), nullptr);
      TreePairStatus pair;
      EXPECT_EQ(GetTreeManager()->QueryTreePairStatus(kLocal, kRemote, &pair), ERR_OK);
      EXPECT_GT(pair.static_num_file_to_download, 0);
    }
    ASSERT_EQ(Apply(push()), ERR_OK);
    EXPECT_EQ(Look(root_ + c.from), "");
    EXPECT_EQ(Look(root_ + c.to), c.from);
    EXPECT_EQ(Row(c.from)->status, 2);
  }
}

// Files of equal content pair as the pull side pairs them: a deletion takes the latest insertion
// still waiting and the reverse, whatever the distance between them in the push; the rest are a
// plain removal and a new file whose content was not sent.
TEST_F(PushSyncTest, EqualContentsPairLatestFirst) {
  for (const char* path : {"/a1", "/a2", "/a3", "/a4"}) AddLocalFile(path, "same", {1, 0});
  const ino_t a1 = Inode(root_ + "/a1");
  const ino_t a2 = Inode(root_ + "/a2");
  const ino_t a3 = Inode(root_ + "/a3");
  Push push = NewPush();
  AddFile(&push, "/b1", "same", {1, 0}, false);
  AddFile(&push, "/b2", "same", {1, 0}, false);
  AddFile(&push, "/a1", "same", {1, 1}, false, 2);  // takes /b2
  for (int i = 0; i < 2 * kPushSyncBatchSpan; ++i) {
    AddFile(&push, "/filler" + std::to_string(i), "", {1, 0}, false, 2);
  }
  AddFile(&push, "/a2", "same", {1, 1}, false, 2);  // takes /b1
  AddFile(&push, "/a3", "same", {1, 1}, false, 2);  // waits
  AddFile(&push, "/b3", "same", {1, 0}, false);     // takes /a3
  AddFile(&push, "/a4", "same", {1, 1}, false, 2);  // nothing left: a removal
  AddFile(&push, "/b4", "other", {1, 0}, false);    // no pair, no content
  PushSync apply(Receive(push));
  ASSERT_EQ(apply.Run(), ERR_OK);

  EXPECT_EQ(Inode(root_ + "/b2"), a1);
  EXPECT_EQ(Inode(root_ + "/b1"), a2);
  EXPECT_EQ(Inode(root_ + "/b3"), a3);
  for (const char* path : {"/a1", "/a2", "/a3", "/a4", "/b4"}) {
    EXPECT_EQ(Look(root_ + path), "") << path;
  }
  EXPECT_EQ(Row("/a4")->status, 2);
  EXPECT_EQ(Row("/b4"), nullptr);
  EXPECT_EQ(apply.refused(), 1);
  // The pairs are applied in the order they formed: their new rows take rising usns.
  EXPECT_LT(Row("/b2")->usn, Row("/b1")->usn);
  EXPECT_LT(Row("/b1")->usn, Row("/b3")->usn);
}

// A rename whose target is in the way here: the old path is still removed (its file with it),
// and the new path waits for the next sync.
TEST_F(PushSyncTest, RenameApartRemovesTheOldFileWithItsRow) {
  AddLocalFile("/old.txt", "moving", {1, 0});
  WriteFile(root_ + "/new.txt", "unscanned", kMtime);
  Push push = NewPush();
  AddFile(&push, "/old.txt", "moving", {1, 1}, false, 2);
  AddFile(&push, "/new.txt", "moving", {1, 0}, false);
  ASSERT_EQ(Apply(push), ERR_OK);
  EXPECT_EQ(Row("/old.txt")->status, 2);
  EXPECT_EQ(Look(root_ + "/old.txt"), "");
  EXPECT_EQ(Look(root_ + "/new.txt"), "unscanned");
}

TEST_F(PushSyncTest, ReadOnlySyncKeepsALocalEditUnderItsConflictName) {
  ContentValues perm;
  perm.Put(TableSync::COLUMN_PERM, TableSync::PERM_RDONLY);
  ASSERT_EQ(
      GetContentResolver()->Update(TableSync::URI, perm, "%s = %d", TableSync::COLUMN_ID, kSync),
      1);
  AddLocalFile("/doc.txt", "v1", {0, 1});
  WriteFile(root_ + "/doc.txt", "edited here", kMtime + 99000);
  Push push = NewPush();
  AddFile(&push, "/doc.txt", "v2", {2, 0});
  ASSERT_EQ(Apply(push), ERR_OK);
  EXPECT_EQ(Look(root_ + "/doc.txt"), "v2");
  EXPECT_EQ(Look(root_ + "/doc.txt.conflict.1"), "edited here");
}

// A push that leaves the two trees apart (a conflict kept here as newer, a row not applied) asks
// for a sync of the pair back to the pusher; one that settles everything asks for nothing.
TEST_F(PushSyncTest, PushesThatLeaveTheTreesApartAskForASyncBack) {
  struct Case {
    const char* name;
    std::function<void(PushSyncTest*, Push*, const std::string&)> make;
    bool sync_back;
  };
  const Case cases[] = {
      {"plain update",
       [](PushSyncTest* t, Push* push, const std::string& path) {
         t->AddLocalFile(path, "v1", {1, 0});
         AddFile(push, path, "v2", {1, 1});
       },
       false},
      {"concurrent edit",
       [](PushSyncTest* t, Push* push, const std::string& path) {
         t->AddLocalFile(path, "mine", {2, 0});
         AddFile(push, path, "theirs", {1, 1});
       },
       true},
      {"local file written since the scan",
       [](PushSyncTest* t, Push* push, const std::string& path) {
         t->AddLocalFile(path, "v1", {1, 0});
         WriteFile(t->root_ + path, "unscanned edit", kMtime + 55000);
         AddFile(push, path, "v2", {1, 1});
       },
       true},
      {"removal of a file written since the scan",
       [](PushSyncTest* t, Push* push, const std::string& path) {
         t->AddLocalFile(path, "v1", {1, 0});
         WriteFile(t->root_ + path, "unscanned edit", kMtime + 55000);
         AddFile(push, path, "v1", {1, 1}, false, 2);
       },
       true},
  };
  int backs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/doc" + std::to_string(&c - cases) + ".txt";
    Push push = NewPush();
    c.make(this, &push, path);
    PushSync apply(Receive(push));
    (void)apply.Run();
    EXPECT_EQ(apply.sync_back(), c.sync_back);
    EXPECT_EQ(log_.Count("sync back"), backs += c.sync_back ? 1 : 0);
  }
  // The edits written since the scan are still there.
  EXPECT_EQ(Look(root_ + "/doc2.txt"), "unscanned edit");
  EXPECT_EQ(Look(root_ + "/doc3.txt"), "unscanned edit");
}

// A push whose files cannot be written into a folder this device may not write leaves them
// waiting: the tree and the pair count them as files to download until a sync lands them, the
// wait that begins asks for a scan of the tree (which judges the folder), a push that meets it
// again asks for none, and each asks for a sync back.
TEST_F(PushSyncTest, FilesAPushCouldNotWriteWaitAndAskForOneScan) {
  test::SyncFronter syncs;
  test::RefreshFronter refreshes;
  ASSERT_TRUE(syncs.ok());
  ASSERT_TRUE(refreshes.ok());
  AddLocalFile("/locked/f.txt", "v1", {1, 0});
  // What earlier cases of the process asked for before anything took it.
  (void)syncs.Take();
  (void)refreshes.Take();
  ASSERT_EQ(chmod((root_ + "/locked").c_str(), 0555), 0);
  for (int push_number = 1; push_number <= 2; ++push_number) {
    SCOPED_TRACE("push " + std::to_string(push_number));
    Push push = NewPush();
    AddFile(&push, "/locked/f.txt", "v2", {1, 1});
    AddFile(&push, "/locked/new.txt", "new", {1, 0});
    {
      test::PermissionChecksScope checks;
      ASSERT_TRUE(checks.ok());
      EXPECT_EQ(Apply(push), ERR_GENERAL);
    }
    TreeStatus tree;
    TreePairStatus pair;
    EXPECT_EQ(GetTreeManager()->QueryTreeStatus(kLocal, &tree), ERR_OK);
    EXPECT_EQ(GetTreeManager()->QueryTreePairStatus(kLocal, kRemote, &pair), ERR_OK);
    EXPECT_EQ(tree.num_file_to_download, 2);
    EXPECT_EQ(pair.static_num_file_to_download, 2);
    EXPECT_EQ(refreshes.Take(), push_number == 1 ? std::vector<int>{kLocal} : std::vector<int>{});
    EXPECT_EQ(syncs.Take(), (std::vector<std::pair<int, int>>{{kLocal, kRemote}}));
  }
  ASSERT_EQ(chmod((root_ + "/locked").c_str(), 0755), 0);
  EXPECT_EQ(Look(root_ + "/locked/f.txt"), "v1");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/locked/new.txt"));
}

// A folder renamed on the pusher: its files move here and the emptied old folder goes too.
TEST_F(PushSyncTest, RenamedFolderLeavesNoEmptyFolderBehind) {
  AddLocal(Dir("/old", 1, {1, 0}));
  AddLocal(Dir("/old/sub", 1, {1, 0}));
  Push push = NewPush();
  for (const char* name : {"a", "b", "sub/c"}) {
    AddLocalFile(std::string("/old/") + name, std::string("content ") + name, {1, 0});
    AddFile(&push, std::string("/old/") + name, std::string("content ") + name, {1, 1}, false, 2);
    AddFile(&push, std::string("/new/") + name, std::string("content ") + name, {1, 0}, false);
  }
  AddRow(&push, Dir("/old", 2, {1, 1}));
  AddRow(&push, Dir("/old/sub", 2, {1, 1}));
  AddRow(&push, Dir("/new", 1, {1, 0}));
  AddRow(&push, Dir("/new/sub", 1, {1, 0}));
  ASSERT_EQ(Apply(push), ERR_OK);
  EXPECT_EQ(Look(root_ + "/old"), "");
  EXPECT_EQ(Row("/old")->status, 2);
  EXPECT_EQ(Row("/old/sub")->status, 2);
  EXPECT_EQ(Look(root_ + "/new/sub/c"), "content sub/c");
  EXPECT_EQ(log_.Count("Delete Dir("), 0);
}

// /sub is a disk of its own, as the tree's scan recorded it: a folder of a tmpfs bound onto it.
// Unbound, its disk is away and /sub shows the empty mount point on the root's disk; bound again,
// the same disk is back.
class PushIntoAMountTest : public PushSyncTest {
 public:
  void SetUp() override {
    PushSyncTest::SetUp();
    // The scan works only on trees the tree table lists as live.
    AbortInit();
    disk_ = std::make_unique<test::SmallDisk>(Outside("disk"), 4);
    if (!disk_->ok()) GTEST_SKIP() << "no tmpfs (not root)";
    ASSERT_EQ(mkdir(OnDisk("").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/sub").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(MountDisk());
  }
  void TearDown() override {
    if (bound_) EXPECT_EQ(umount2((root_ + "/sub").c_str(), MNT_DETACH), 0);
    // The folders said to wait belong to this store: the next test's tree reuses the id.
    ReportFoldersWaitingForDisk(kLocal, TreeUuid(kLocal), root_, {});
    AbortClear();
    disk_.reset();
    PushSyncTest::TearDown();
  }

  // Where a tree-relative path below /sub lies on the disk itself.
  std::string OnDisk(const std::string& rel) const { return Outside("disk") + "/content" + rel; }
  void MountDisk() {
    ASSERT_EQ(mount(OnDisk("").c_str(), (root_ + "/sub").c_str(), nullptr, MS_BIND, nullptr), 0);
    bound_ = true;
  }
  void UnmountDisk() {
    ASSERT_EQ(umount2((root_ + "/sub").c_str(), MNT_DETACH), 0);
    bound_ = false;
  }
  err_t Scan() {
    RefreshTask task(TreeUuid(kLocal), root_, kLocal, ReadFsTask::TYPE_NORMAL);
    return task.Run();
  }
  // Every row: path -> (status, usn).
  std::map<std::string, std::pair<int, int64_t>> Rows() {
    static const char* const kColumns[] = {TableFile::COLUMN_PATH, TableFile::COLUMN_STATUS,
                                           TableFile::COLUMN_USN};
    auto cursor = GetContentResolver()->sQuery(uri_, kColumns, 3, nullptr, nullptr);
    std::map<std::string, std::pair<int, int64_t>> rows;
    while (cursor->MoveToNext()) {
      rows[cursor->GetString(0)] = {cursor->GetInt32(1), cursor->GetInt64(2)};
    }
    return rows;
  }
  // What the tree's folder shows at /sub (the mount point while the disk is away).
  std::vector<std::string> ShownAtSub() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root_ + "/sub")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  std::unique_ptr<test::SmallDisk> disk_;
  bool bound_ = false;
};

// A push that lands while /sub's disk is away: none of its steps below /sub (a new file, an edit,
// a deletion, a new folder, a move in and a move out) is applied, nothing is written into the
// mount point, no row below it changes, and what waits is counted with its cause; the rest of the
// push lands. The disk back, the look at the cause says so at once and the push lands on the disk.
TEST_F(PushIntoAMountTest, APushIntoAFolderWhoseDiskIsAwayWaitsForIt) {
  const std::map<std::string, std::string> on_disk = {
      {"/s1", "s1"}, {"/s2", "s2"}, {"/d/s3", "s3"}};
  ASSERT_EQ(mkdir(OnDisk("/d").c_str(), 0755), 0);
  for (const auto& [rel, content] : on_disk) WriteFile(OnDisk(rel), content, kMtime);
  WriteFile(root_ + "/a", "a", kMtime);
  ASSERT_EQ(Scan(), ERR_OK);
  ASSERT_NE(Row("/sub/d/s3"), nullptr);
  auto push = [this] {
    Push p = NewPush();
    AddFile(&p, "/sub/new.txt", "new", {1, 0});
    AddFile(&p, "/sub/s1", "v2", {1, 1});
    AddFile(&p, "/sub/s2", "s2", {1, 1}, false, 2);
    AddRow(&p, Dir("/sub/newdir", 1, {1, 0}));
    AddFile(&p, "/a", "a", {1, 1}, false, 2);
    AddFile(&p, "/sub/a", "a", {1, 0}, false);
    AddFile(&p, "/sub/d/s3", "s3", {1, 1}, false, 2);
    AddFile(&p, "/out.txt", "s3", {1, 0}, false);
    AddFile(&p, "/b.txt", "b", {1, 0});
    return p;
  };
  constexpr int kWaiting = 6;  // the two moves wait whole, one decision each

  UnmountDisk();
  const auto rows = Rows();
  (void)Apply(push());
  EXPECT_TRUE(ShownAtSub().empty()) << "written into the mount point: " << ShownAtSub().front();
  auto rows_after = Rows();
  EXPECT_EQ(rows_after.erase("/b.txt"), 1u);
  EXPECT_EQ(rows_after, rows);
  EXPECT_EQ(Look(root_ + "/b.txt"), "b");
  EXPECT_EQ(Look(root_ + "/a"), "a");
  for (const auto& [rel, content] : on_disk) EXPECT_EQ(Look(OnDisk(rel)), content) << rel;
  TreeStatus tree;
  TreePairStatus pair;
  EXPECT_EQ(GetTreeManager()->QueryTreeStatus(kLocal, &tree), ERR_FOLDER_NOT_MOUNTED);
  EXPECT_EQ(tree.num_file_to_download, kWaiting);
  (void)GetTreeManager()->QueryTreePairStatus(kLocal, kRemote, &pair);
  EXPECT_EQ(pair.static_num_file_to_download, kWaiting);
  EXPECT_FALSE(WaitMayHaveEnded(kLocal, kRemote));
  EXPECT_EQ(log_.Count("waits for its disk"), 1);

  ASSERT_NO_FATAL_FAILURE(MountDisk());
  EXPECT_TRUE(WaitMayHaveEnded(kLocal, kRemote));
  EXPECT_EQ(GetTreeManager()->QueryTreeStatus(kLocal, &tree), ERR_OK) << "not said back at once";
  EXPECT_EQ(log_.Count("has its disk back"), 1);
  ASSERT_EQ(Apply(push()), ERR_OK);
  EXPECT_EQ(Look(OnDisk("/new.txt")), "new");
  EXPECT_EQ(Look(OnDisk("/s1")), "v2");
  EXPECT_EQ(Look(OnDisk("/s2")), "");
  EXPECT_EQ(Look(OnDisk("/newdir")), "<dir>");
  EXPECT_EQ(Look(OnDisk("/a")), "a");
  EXPECT_EQ(Look(root_ + "/a"), "");
  EXPECT_EQ(Look(OnDisk("/d/s3")), "");
  EXPECT_EQ(Look(root_ + "/out.txt"), "s3");
}

}  // namespace
}  // namespace qv
