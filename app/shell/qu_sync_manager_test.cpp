// The sync manager over a fake core: local roots and trees for listed syncs, hostile names and
// paths from peers, favourite status, and the model objects' equality and coding rules.
#include "app/shell/qu_sync_manager.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <memory>
#include <thread>

#include "app/platform/testing/ui_test_harness.h"
#include "app/shell/platform_log.h"
#include "app/shell/qu_kernel.h"
#include "tests/support/app/fake_kernel.h"

namespace qv::shell {
namespace {

using platform::testing::UiTestHarness;
using testing::FakeKernel;
using testing::MakeTree;

// Its first five characters go into the local folder's name, so roots made for this uuid start
// with "1a2b3-".
constexpr char kSyncUuid[] = "1a2b3c4d-0000-4000-8000-00000000000a";

// Builds a sync that only other devices hold: both trees are made non-local, so querySyncInfo has
// to add a local one. A sync_perm of 3 keeps the sync in the listing, while the 5 set in a later
// test drops it. Tests that need a sync already held here push a third, local tree.
SyncInfo RemoteSync(int id, const std::string& name, const std::string& uuid = kSyncUuid) {
  SyncInfo sync;
  sync.sync_id = id;
  sync.sync_uuid = uuid;
  sync.sync_name = name;
  sync.sync_perm = 3;
  sync.last_sync = 1000;
  sync.creator.device_id = 1;
  sync.creator.device_name = "laptop";
  sync.trees.push_back(
      MakeTree(11, "aaaaaaaa-0000-4000-8000-000000000001", "/remote/one", 1, false));
  sync.trees.push_back(
      MakeTree(12, "aaaaaaaa-0000-4000-8000-000000000002", "/remote/two", 2, false));
  return sync;
}

// Puts the real manager on top of a fake core: what manager_ asks ends in fake_, while the folders
// are really made below the harness's home.
class SyncManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The harness supplies the home folder, so it has to stand before anything asks for a path
    // below it.
    harness_ = std::make_unique<UiTestHarness>();
    QuKernel::ResetForTesting();
    QuKernel::UseCoreForTesting(&fake_);
    manager_ = QuSyncManager::sharedQuSyncManager();
    StartCapturingPlatformLog();
  }
  // QuKernel was handed the address of fake_, a member of this fixture, so it must be reset before
  // the fixture goes away. The harness, and the home with it, goes last.
  void TearDown() override {
    StopCapturingPlatformLog();
    QuKernel::ResetForTesting();
    harness_.reset();
  }

  // Every file and folder below the harness's home, but the config folder.
  QStringList Entries() const {
    QStringList all;
    // QDir::Hidden is needed for names with a leading dot, which AllEntries alone passes over. The
    // iterator promises no order, hence the sort at the end.
    QDirIterator it(harness_->home(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) all.append(it.next());
    all.sort();
    return all;
  }
  // Counts lines, not occurrences: a line that holds the text twice still adds 1. Capture runs
  // from SetUp on, so lines from several listings within one test add up.
  static int LogLinesWith(const QString& text) {
    int count = 0;
    for (const QString& line : CapturedPlatformLog()) count += line.contains(text);
    return count;
  }

  // Held by pointer so that TearDown decides when it is destroyed, after the kernel's reset.
  std::unique_ptr<UiTestHarness> harness_;
  FakeKernel fake_;
  // The shared instance; the fixture does not own it.
  QuSyncManager* manager_ = nullptr;
};

TEST_F(SyncManagerTest, ListingASyncOfOtherDevicesMakesItsLocalTree) {
  fake_.syncs = {RemoteSync(1, "照片")};
  auto syncs = manager_->querySyncInfo();
  ASSERT_TRUE(syncs.has_value());
  ASSERT_EQ(1u, syncs->size());
  const SyncInfoIOS& sync = (*syncs)[0];
  // Uuid "1a2b3c4d-..." and name "照片" give "1a2b3-照片": five characters, a hyphen, the name.
  const QString root = QuKernel::getAppSyncdirRootPath() + QStringLiteral("/1a2b3-照片");
  ASSERT_EQ(1u, fake_.created_trees.size());
  // Each record pairs the sync's id with the root handed to the core, in UTF-8.
  EXPECT_EQ(1, fake_.created_trees[0].first);
  EXPECT_EQ(root.toStdString(), fake_.created_trees[0].second);
  EXPECT_TRUE(QFileInfo(root).isDir());
  // The two remote trees keep their places and the new local one is appended, so it sits at index
  // 2.
  ASSERT_EQ(3u, sync.trees.size());
  EXPECT_TRUE(sync.trees[2].is_local);
  EXPECT_EQ(root, sync.trees[2].tree_root);
  EXPECT_FALSE(sync.isFavourite);
  EXPECT_EQ(3, sync.deviceCount());
  EXPECT_EQ(root, manager_->treeRootForSync(sync));
  EXPECT_EQ(1, LogLinesWith(QStringLiteral("Creating local tree for sync(照片, ")));
  EXPECT_EQ(1, LogLinesWith(QStringLiteral("1 syncs polled2")));
}

// Three syncs go in and one comes out: sync_perm 5 and an empty tree list each drop a row, while
// the sync with a local tree stays.
TEST_F(SyncManagerTest, ListingLeavesOutDisconnectedAndTreelessSyncs) {
  SyncInfo disconnected = RemoteSync(1, "gone", "bbbbbbbb-0000-4000-8000-000000000001");
  disconnected.sync_perm = 5;
  SyncInfo treeless = RemoteSync(2, "empty", "cccccccc-0000-4000-8000-000000000001");
  treeless.trees.clear();
  SyncInfo held = RemoteSync(3, "held", "dddddddd-0000-4000-8000-000000000001");
  held.trees.push_back(MakeTree(13, "eeeeeeee-0000-4000-8000-000000000001", "/here", 0, true));
  fake_.syncs = {disconnected, treeless, held};
  auto syncs = manager_->querySyncInfo();
  ASSERT_TRUE(syncs.has_value());
  ASSERT_EQ(1u, syncs->size());
  EXPECT_EQ(3, (*syncs)[0].sync_id);
  // A disconnected sync still gets its tree before it is left out; a held one gets none.
  ASSERT_EQ(1u, fake_.created_trees.size());
  EXPECT_EQ(1, fake_.created_trees[0].first);
  // The logged number is what the core returned, counted before rows are left out: 3 here, though
  // one sync is listed.
  EXPECT_EQ(1, LogLinesWith(QStringLiteral("3 syncs polled2")));
}

// The two failures differ in reach. A failed query gives no list at all, while a failed tree costs
// only that tree: the sync is still listed, with its two remote ones.
TEST_F(SyncManagerTest, FailedQueriesAndTreesAnswerNothingOrNoLocalTree) {
  fake_.query_rc = 7;
  EXPECT_FALSE(manager_->querySyncInfo().has_value());
  fake_.query_rc = 0;
  fake_.create_tree_rc = 8;
  fake_.syncs = {RemoteSync(1, "docs")};
  auto syncs = manager_->querySyncInfo();
  ASSERT_TRUE(syncs.has_value());
  ASSERT_EQ(1u, syncs->size());
  EXPECT_EQ(2u, (*syncs)[0].trees.size());
  EXPECT_EQ(1, LogLinesWith(QStringLiteral("Failed creating tree for sync(docs, ")));
  // Tried again at the next listing.
  fake_.create_tree_rc = 0;
  syncs = manager_->querySyncInfo();
  EXPECT_EQ(3u, (*syncs)[0].trees.size());
  // The fake records failed attempts too: one refused with 8, then one that succeeded. A count of
  // 1 would mean that the failure had been remembered and not retried.
  EXPECT_EQ(2u, fake_.created_trees.size());
}

TEST_F(SyncManagerTest, OverlappingListingsAskTheCoreForOneTree) {
  fake_.syncs = {RemoteSync(1, "shared")};
  // Keeps the first creation inside the core for 200 ms, so the other thread very likely arrives
  // meanwhile. It then has to wait on the manager's mutex and take the tree kept under the sync's
  // uuid.
  fake_.create_tree_delay_ms = 200;
  std::optional<std::vector<SyncInfoIOS>> first, second;
  // Each thread writes its own optional, and both are read only after the joins, so the test
  // itself needs no lock.
  std::thread a([&] { first = manager_->querySyncInfo(); });
  std::thread b([&] { second = manager_->querySyncInfo(); });
  a.join();
  b.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(1u, fake_.created_trees.size());
  ASSERT_EQ(3u, (*first)[0].trees.size());
  ASSERT_EQ(3u, (*second)[0].trees.size());
  EXPECT_EQ((*first)[0].trees[2], (*second)[0].trees[2]);
}

// Both halves of the folder name come from peers, so both are replaced character by character. The
// uuid "../.." is exactly five characters long and becomes ".._..", giving ".._..-ok". A name of
// ".." is an ordinary component once it stands behind "20000-", and an empty name leaves the bare
// prefix.
TEST_F(SyncManagerTest, HostileSyncNamesGetOneFolderInLocalSyncDir) {
  const QString folder = QuKernel::getAppSyncdirRootPath();
  // Taken before the first listing, so that what already exists is not counted as added.
  const QStringList before = Entries();
  struct Case {
    std::string name;
    std::string uuid;
    QString expected;  // the folder's name
  };
  // The explicit length keeps the NUL and the "b"; built from the literal alone, the string would
  // end after "a".
  const std::string nul_name("a\0b", 3);
  const Case cases[] = {
      {"a/../../b", "10000000-0000-4000-8000-000000000000", "10000-a_.._.._b"},
      {"..", "20000000-0000-4000-8000-000000000000", "20000-.."},
      {"/", "30000000-0000-4000-8000-000000000000", "30000-_"},
      {"x\\y", "40000000-0000-4000-8000-000000000000", "40000-x_y"},
      {"line\nbreak\t", "50000000-0000-4000-8000-000000000000", "50000-line_break_"},
      {nul_name, "60000000-0000-4000-8000-000000000000", "60000-a_b"},
      {"", "70000000-0000-4000-8000-000000000000", "70000-"},
      {"ok", "../..", ".._..-ok"},
  };
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case has a uuid of its own. The manager keeps made trees by uuid, so a repeated one
    // could be answered from an earlier case without a new core call, and back() would then show
    // the wrong root.
    fake_.syncs = {RemoteSync(id++, c.name, c.uuid)};
    auto syncs = manager_->querySyncInfo();
    ASSERT_TRUE(syncs.has_value());
    const QString root = folder + QLatin1Char('/') + c.expected;
    EXPECT_EQ(root.toStdString(), fake_.created_trees.back().second);
    EXPECT_TRUE(QFileInfo(root).isDir());
    // The parent must be the folder itself: a slash left in the name would put the root a level
    // deeper or elsewhere.
    EXPECT_EQ(folder, QFileInfo(root).path());
  }
  // Nothing appeared outside "local_sync_dir" but the suite and the folders made for the bridge.
  QStringList added;
  for (const QString& entry : Entries()) {
    // The slash belongs to the prefix; without it a sibling whose name merely begins with the
    // folder's name would pass as lying inside it.
    if (!before.contains(entry) && !entry.startsWith(folder + QLatin1Char('/')))
      added.append(entry);
  }
  for (const QString& entry : added) {
    EXPECT_TRUE(entry.contains(QStringLiteral("/.config/")) ||
                entry.endsWith(QStringLiteral("/tmp")))
        << entry.toStdString();
  }
}

// The limit applies to the whole path, not to the name. With a folder path of 50 characters, the
// slash and "1a2b3-" take 7 more, which leaves 967 of the 2000 letters.
TEST_F(SyncManagerTest, LongSyncNamesAreCutTo1024CharactersInAll) {
  SyncInfoIOS sync;
  sync.sync_uuid = QString::fromLatin1(kSyncUuid);
  sync.sync_name = QString(2000, QLatin1Char('n'));
  const QString root = manager_->treeRootForSync(sync);
  EXPECT_EQ(1024, root.size());
  EXPECT_TRUE(root.startsWith(QuKernel::getAppSyncdirRootPath() + QStringLiteral("/1a2b3-nnn")));
}

TEST_F(SyncManagerTest, FavouriteStatusMapsTheCoresAnswer) {
  // Pairs of the core's answer and the screens' value: 1 and 2 both mean yes, 0 means no, and the
  // other values tried all become -1.
  const int cases[][2] = {{0, 0}, {1, 1}, {2, 1}, {-1, -1}, {3, -1}, {4, -1}, {7, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    EXPECT_EQ(c[1], FavouriteStatusFromCore(c[0]));
  }
  TreeInfoIOS tree;
  tree.tree_id = 5;
  // A path missing from this map is answered with 0 by the fake, which is what "/plain" relies on.
  fake_.favourite_status = {{"/fav", 2}, {"/unknown", -1}};
  EXPECT_EQ(1, manager_->isFavorateFile(QStringLiteral("/fav"), tree));
  EXPECT_EQ(-1, manager_->isFavorateFile(QStringLiteral("/unknown"), tree));
  EXPECT_EQ(0, manager_->isFavorateFile(QStringLiteral("/plain"), tree));
  SyncInfoIOS no_local;
  no_local.trees = {tree};
  // The overload for a sync needs a local tree to ask about. This sync has none, so the answer is
  // unknown even though the same path is a favourite when asked through the tree.
  EXPECT_EQ(-1, manager_->isFavorateFile(QStringLiteral("/fav"), no_local));
}

// An unknown root status counts as favourite for a sync, the opposite of the rule for entries,
// where -1 leaves the flag off.
TEST_F(SyncManagerTest, SyncIsFavouriteUnlessItsRootIsPlainlyNot) {
  const struct {
    int root_status;
    bool favourite;
  } cases[] = {{0, false}, {1, true}, {2, true}, {-1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root_status);
    SyncInfo held = RemoteSync(3, "held");
    // The sync already has a local tree, so the root "/" is asked about without a tree being made
    // first.
    held.trees.push_back(MakeTree(13, "eeeeeeee-0000-4000-8000-000000000001", "/here", 0, true));
    fake_.syncs = {held};
    fake_.favourite_status = {{"/", c.root_status}};
    auto syncs = manager_->querySyncInfo();
    ASSERT_TRUE(syncs && syncs->size() == 1);
    EXPECT_EQ(c.favourite, (*syncs)[0].isFavourite);
  }
}

// Adds one held sync with real files behind it: "/sub/here.txt" below the local root and
// "/sub/seen.txt" in the tree's temporary folder. The favourite map starts empty, so each test
// sets the statuses it needs.
class ListingTest : public SyncManagerTest {
 protected:
  void SetUp() override {
    SyncManagerTest::SetUp();
    SyncInfo held = RemoteSync(3, "docs");
    // The files checked below lie under treeRootForSync, composed from uuid and name, not under
    // this "/unused" root.
    held.trees.push_back(MakeTree(13, kTreeUuid, "/unused", 0, true));
    fake_.syncs = {held};
    auto syncs = manager_->querySyncInfo();
    ASSERT_TRUE(syncs && syncs->size() == 1);
    sync_ = (*syncs)[0];
    // The local tree was pushed last and no other is made for a held sync, so back() is the one
    // with kTreeUuid.
    tree_ = sync_.trees.back();
    root_ = manager_->treeRootForSync(sync_);
    ASSERT_TRUE(QDir().mkpath(root_ + QStringLiteral("/sub")));
    // Opening for writing is enough to create the empty file; it is closed when the object goes
    // out of scope.
    QFile local(root_ + QStringLiteral("/sub/here.txt"));
    ASSERT_TRUE(local.open(QIODevice::WriteOnly));
    // This makes a folder named "seen.txt", not a file; the flag test passes with it, so existence
    // is what counts.
    ASSERT_TRUE(QDir().mkpath(QuKernel::getAppTmpPathRoot() + QLatin1Char('/') +
                              QString::fromLatin1(kTreeUuid) + QStringLiteral("/sub/seen.txt")));
  }
  static FileMeta Entry(const std::string& name, int type = 0) {
    FileMeta meta;
    meta.name = name;
    meta.type = type;
    return meta;
  }
  // Must stay lower-case hex in 8-4-4-4-12 form: any other shape yields no temporary path, and
  // tmp_file_exist could not become true.
  static constexpr char kTreeUuid[] = "eeeeeeee-0000-4000-8000-000000000001";
  SyncInfoIOS sync_;
  TreeInfoIOS tree_;
  QString root_;
};

TEST_F(ListingTest, EntriesCarryTheirFlags) {
  fake_.files = {Entry("here.txt"), Entry("seen.txt"), Entry("fav.txt"), Entry("none", 1)};
  // "/sub" itself is absent and therefore 0, so the listing goes on to ask for each entry's own
  // status.
  fake_.favourite_status = {{"/sub/fav.txt", 1}, {"/sub/none", -1}};
  auto entries = manager_->listFilesForSync(sync_, tree_, QStringLiteral("/sub"));
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(4u, entries->size());
  const auto& e = *entries;
  EXPECT_EQ(QStringLiteral("/sub/here.txt"), e[0].path);
  EXPECT_EQ(QStringLiteral("here.txt"), e[0].name);
  EXPECT_TRUE(e[0].is_local);
  EXPECT_FALSE(e[0].tmp_file_exist);
  EXPECT_FALSE(e[1].is_local);
  EXPECT_TRUE(e[1].tmp_file_exist);
  EXPECT_TRUE(e[2].isFavourited);
  EXPECT_FALSE(e[3].isFavourited);  // unknown is not a favourite
  EXPECT_EQ(1, e[3].type);
  EXPECT_FALSE(e[0].isFavourited);
}

TEST_F(ListingTest, EachEntryIsAskedByThePathItShows) {
  // Bytes that are not UTF-8 show as U+FFFD, and a favourite made from the row has that path.
  fake_.files = {Entry("plain.txt"), Entry("\xe6\x96\x87\xe4\xbb\xb6"), Entry("bad\xff"),
                 Entry("other")};
  // The last two keys differ only in their bytes: the name "bad\xff" is shown with U+FFFD, which
  // is EF BF BD in UTF-8. Asking with the raw bytes would find 0 and leave the flag off.
  fake_.favourite_status = {{"/sub/plain.txt", 1},
                            {"/sub/\xe6\x96\x87\xe4\xbb\xb6", 2},
                            {"/sub/bad\xef\xbf\xbd", 1},
                            {"/sub/bad\xff", 0}};
  // The trailing slash is deliberate input: the paths must still come out with a single slash, as
  // in "/sub/plain.txt".
  auto entries = manager_->listFilesForSync(sync_, tree_, QStringLiteral("/sub/"));
  ASSERT_TRUE(entries && entries->size() == 4);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(QStringLiteral("/sub/") + (*entries)[k].name, (*entries)[k].path);
    EXPECT_TRUE((*entries)[k].isFavourited);
  }
  // The control: it has no status of its own, so the folder cannot be what marked the other three.
  EXPECT_FALSE((*entries)[3].isFavourited);
}

TEST_F(ListingTest, AFavouriteFolderMarksEveryEntryWithoutAskingPerEntry) {
  fake_.files = {Entry("a"), Entry("b"), Entry("c")};
  fake_.favourite_status = {{"/sub", 1}};
  // SetUp has already listed the sync, so only the difference from here on is checked. Three
  // entries add one call, the folder's own.
  const int calls_before = fake_.favourite_calls;
  auto entries = manager_->listFilesForSync(sync_, tree_, QStringLiteral("/sub"));
  ASSERT_TRUE(entries.has_value());
  for (const FileMetaIOS& entry : *entries) EXPECT_TRUE(entry.isFavourited);
  EXPECT_EQ(calls_before + 1, fake_.favourite_calls);
}

TEST_F(ListingTest, RootListingJoinsPathsOnce) {
  fake_.files = {Entry("sub", 1)};
  auto entries = manager_->listFilesForSync(sync_, tree_, QStringLiteral("/"));
  ASSERT_TRUE(entries && entries->size() == 1);
  // The root's slash also serves as the separator; plain joining would give "//sub".
  EXPECT_EQ(QStringLiteral("/sub"), (*entries)[0].path);
  EXPECT_TRUE((*entries)[0].is_local);
  EXPECT_EQ(root_ + QStringLiteral("/sub"), manager_->fsPathForFile((*entries)[0], "/", sync_));
  fake_.list_rc = 7;
  EXPECT_FALSE(manager_->listFilesForSync(sync_, tree_, QStringLiteral("/")).has_value());
}

TEST_F(ListingTest, HostileEntriesKeepTheirRowsWithoutFlagsOrPaths) {
  // Something outside the sync's folder that a hostile name would point at.
  ASSERT_TRUE(QDir().mkpath(QuKernel::getAppSyncdirRootPath() + QStringLiteral("/victim")));
  const std::vector<std::string> names = {
      "..", ".", "", "../victim", "a/../../victim", std::string("x\0y", 3)};
  for (const std::string& name : names) fake_.files.push_back(Entry(name));
  // These are bait: asking the core with a joined path such as "/sub/.." would return 1 and set
  // the row's flag.
  fake_.favourite_status = {{"/sub/..", 1}, {"/..", 1}};
  const int calls_before = fake_.favourite_calls;
  auto entries = manager_->listFilesForSync(sync_, tree_, QStringLiteral("/sub"));
  ASSERT_TRUE(entries.has_value());
  // Refused entries keep their rows, so the list still matches the core's in length.
  ASSERT_EQ(names.size(), entries->size());
  for (const FileMetaIOS& entry : *entries) {
    SCOPED_TRACE(entry.path.toStdString());
    EXPECT_FALSE(entry.is_local);
    EXPECT_FALSE(entry.isFavourited);
    EXPECT_FALSE(entry.tmp_file_exist);
  }
  // Only the folder's own status was asked, and each row was logged once.
  EXPECT_EQ(calls_before + 1, fake_.favourite_calls);
  EXPECT_EQ(static_cast<int>(names.size()), LogLinesWith(QStringLiteral("refused entry(")));
  for (const FileMetaIOS& entry : *entries) {
    // The row's own path must be refused as well, since a screen may later hand the entry back to
    // the tree.
    EXPECT_TRUE(tree_.queryTempPathFor(entry).isEmpty());
    EXPECT_TRUE(tree_.queryFullPathFor(entry).isEmpty());
  }
}

TEST_F(ListingTest, PathsOfEntriesAndTreesStayBeneathTheirRoots) {
  TreeInfoIOS tree = tree_;
  tree.tree_root = QStringLiteral("/data/root");
  struct Case {
    QString path;
    QString full;  // empty: refused
  };
  // A path passes when it is "/" or a run of non-empty components without "..". A doubled or
  // trailing slash leaves an empty component and is refused, not tidied up. The NUL case is joined
  // from a QChar because a literal would end there.
  const Case cases[] = {
      {"/a/b", "/data/root/a/b"},
      {"/", "/data/root"},
      {"/../etc", ""},
      {"/a/../../x", ""},
      {"/a//b", ""},
      {"/a/", ""},
      {QStringLiteral("/a") + QChar(0), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    FileMetaIOS meta;
    meta.path = c.path;
    EXPECT_EQ(c.full, tree.queryFullPathFor(meta));
    const QString tmp = tree.queryTempPathFor(meta);
    // Both paths follow the same rule: the temporary one is empty exactly when the full one is.
    EXPECT_EQ(c.full.isEmpty(), tmp.isEmpty());
    if (!tmp.isEmpty()) {
      EXPECT_TRUE(tmp.startsWith(QuKernel::getAppTmpPathRoot() + QLatin1Char('/') +
                                 QString::fromLatin1(kTreeUuid)));
    }
  }
  // Tree uuids other than 8-4-4-4-12 lower-case hex never name a temporary folder.
  FileMetaIOS meta;
  meta.path = QStringLiteral("/a");
  // In turn: a climbing path, nothing, upper-case digits, a last group one digit short, and a
  // slash in place of the first hyphen.
  for (const char* uuid :
       {"../../x", "", "EEEEEEEE-0000-4000-8000-000000000001",
        "eeeeeeee-0000-4000-8000-00000000000", "eeeeeeee/0000-4000-8000-000000000001"}) {
    SCOPED_TRACE(uuid);
    tree.tree_uuid = QString::fromLatin1(uuid);
    EXPECT_TRUE(tree.queryTempPathFor(meta).isEmpty());
  }
}

// ---- Model objects ----

TEST(SyncModelsTest, PermissionTexts) {
  // Values 1 to 4 have texts. The others give a null QString, which the test tells apart from an
  // empty one, and that includes the 5 that keeps a sync out of the listing.
  const struct {
    int perm;
    const char* text;
  } cases[] = {{1, "只读"},  {2, "只写"},  {3, "读写"},  {4, "断开连接"},
               {5, nullptr}, {6, nullptr}, {0, nullptr}, {-1, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.perm);
    ShareSyncInfoIOS share;
    share.sync_perm = c.perm;
    if (c.text == nullptr) {
      EXPECT_TRUE(share.perm_string().isNull());
    } else {
      EXPECT_EQ(QString::fromUtf8(c.text), share.perm_string());
    }
  }
}

TEST(SyncModelsTest, EntriesUpdateOnlyWhenAFlagChanges) {
  FileMetaIOS base;
  base.path = QStringLiteral("/a");
  base.name = QStringLiteral("a");
  const struct {
    const char* change;
    void (*apply)(FileMetaIOS&);
    bool update;
  } cases[] = {
      {"name", [](FileMetaIOS& m) { m.name = QStringLiteral("b"); }, false},
      {"path", [](FileMetaIOS& m) { m.path = QStringLiteral("/b"); }, false},
      {"type", [](FileMetaIOS& m) { m.type = 1; }, false},
      {"is_local", [](FileMetaIOS& m) { m.is_local = true; }, true},
      {"isFavourited", [](FileMetaIOS& m) { m.isFavourited = true; }, true},
      {"tmp_file_exist", [](FileMetaIOS& m) { m.tmp_file_exist = true; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // A fresh copy for each case, so exactly one field differs from base.
    FileMetaIOS other = base;
    c.apply(other);
    EXPECT_EQ(c.update, base.shouldUpdateWith(other));
  }
}

// Changes to b pile up until the next "b = a", so the expectations before it cover all fields
// altered so far. isEqual passes over last_sync and the creator's backup_root but looks into trees
// and share_syncs; isSameSync tells ids apart and ignores the name.
TEST(SyncModelsTest, EqualityFollowsEachClassesFields) {
  SyncInfoIOS a;
  a.sync_id = 1;
  a.sync_uuid = QStringLiteral("u");
  a.last_sync = 5;
  a.creator.device_name = QStringLiteral("pc");
  TreeInfoIOS tree;
  tree.tree_id = 2;
  a.trees = {tree};
  SyncInfoIOS b = a;
  b.last_sync = 9;
  EXPECT_TRUE(a.isEqual(b));
  b.creator.backup_root = QStringLiteral("/backup");  // not compared for devices
  EXPECT_TRUE(a.isEqual(b));
  b.trees[0].is_sync_enabled = true;
  EXPECT_FALSE(a.isEqual(b));
  b = a;
  b.sync_id = 2;
  EXPECT_FALSE(a.isEqual(b));
  EXPECT_FALSE(a.isSameSync(b));
  b = a;
  b.sync_name = QStringLiteral("other");
  EXPECT_TRUE(a.isSameSync(b));
  EXPECT_FALSE(a.isEqual(b));
  ShareSyncInfoIOS share;
  share.sync_perm = 1;
  b = a;
  b.share_syncs = {share};
  EXPECT_FALSE(a.isEqual(b));
  EXPECT_EQ(0, SyncInfoIOS().deviceCount());

  TreeStatus record;
  record.tree_id = 3;
  record.num_byte_to_upload = 10;
  TreeStatusIOS s1 = TreeStatusIOS::treeStatus2Model(&record);
  // Byte counts and the transfer flag do not affect equality, but speed does. The last check also
  // needs s1 to hold its own speed: a model that read through the pointer would change along with
  // the record.
  record.num_byte_to_upload = 20;
  record.is_transfering = true;
  EXPECT_TRUE(s1.isEqual(TreeStatusIOS::treeStatus2Model(&record)));
  record.speed_upload = 1;
  EXPECT_FALSE(s1.isEqual(TreeStatusIOS::treeStatus2Model(&record)));
}

TEST(SyncModelsTest, CodingUsesTheArchiveKeysAndRoundTrips) {
  SyncInfoIOS sync;
  sync.sync_id = 7;
  sync.sync_uuid = QStringLiteral("uuid");
  sync.sync_name = QStringLiteral("照片");
  // Larger than 32 bits can hold, so a coder that narrowed the value would be caught.
  sync.last_sync = 1234567890123LL;
  sync.fileCnt = 9;
  sync.isFavourite = true;
  sync.sync_perm = 3;
  sync.creator.device_id = 4;
  sync.creator.device_name = QStringLiteral("mac");
  sync.creator.device_type = 4;
  sync.creator.backup_root = QStringLiteral("/b");
  TreeInfoIOS tree;
  tree.tree_id = 8;
  tree.tree_uuid = QStringLiteral("t");
  tree.tree_root = QStringLiteral("/r");
  tree.is_local = true;
  sync.trees = {tree};
  ShareSyncInfoIOS share;
  share.device.device_id = 5;
  share.sync_perm = 2;
  sync.share_syncs = {share};

  platform::Coder coder;
  sync.EncodeWithCoder(coder);
  // The archive key is spelled "isFavorite" while the field is isFavourite; renaming the key would
  // stop existing archives from giving the flag back.
  for (const char* key : {"sync_id", "sync_uuid", "sync_name", "last_sync", "is_share", "trees",
                          "fileCnt", "isFavorite", "sync_perm", "creator", "share_syncs"}) {
    EXPECT_TRUE(coder.ContainsValueForKey(QString::fromLatin1(key))) << key;
  }
  EXPECT_FALSE(coder.ContainsValueForKey(QStringLiteral("isFavourite")));
  SyncInfoIOS back;
  back.InitWithCoder(coder);
  EXPECT_TRUE(sync.isEqual(back));
  // Compared separately because isEqual ignores last_sync and backup_root, and a loss of either
  // would go unseen.
  EXPECT_EQ(sync.last_sync, back.last_sync);
  EXPECT_EQ(QStringLiteral("/b"), back.creator.backup_root);

  // is_sync_enabled is not coded.
  tree.is_sync_enabled = true;
  platform::Coder tree_coder;
  tree.EncodeWithCoder(tree_coder);
  TreeInfoIOS tree_back;
  tree_back.InitWithCoder(tree_coder);
  EXPECT_FALSE(tree_back.is_sync_enabled);
  EXPECT_FALSE(tree_coder.ContainsValueForKey(QStringLiteral("is_sync_enabled")));

  FileMetaIOS meta;
  meta.path = QStringLiteral("/a");
  meta.name = QStringLiteral("a");
  meta.type = 1;
  meta.isFavourited = true;
  platform::Coder meta_coder;
  meta.EncodeWithCoder(meta_coder);
  FileMetaIOS meta_back;
  meta_back.InitWithCoder(meta_coder);
  EXPECT_EQ(meta.path, meta_back.path);
  EXPECT_EQ(1, meta_back.type);
  EXPECT_TRUE(meta_back.isFavourited);
}

}  // namespace
}  // namespace qv::shell
