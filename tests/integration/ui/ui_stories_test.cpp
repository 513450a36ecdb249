// User-interface stories over the real core, with a second device (a qvnode process) on a small
// network of namespaces. main() builds the network and moves this process into node 0's namespace
// before any thread exists, so every socket of the core lives there; the peer runs in node 1. The
// namespaces go with the process on every exit (the Lan fixture removes them on failures too).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/platform/lifecycle.h"
#include "app/platform/testing/ui_test_harness.h"
#include "app/shell/qu_global_persist.h"
#include "app/shell/qu_kernel.h"
#include "app/shell/qu_sync_manager.h"
#include "tests/integration/ui/story_peer.h"

#if defined(QV_NODE)
#define QV_STORY_LAN 1
#else
#define QV_STORY_LAN 0
#endif

namespace qv::shell {
namespace {

using platform::testing::UiTestHarness;

constexpr char kAccount[] = "storyaccount";
// Whether main() built the network and entered node 0; the namespace of the peer.
bool g_in_lan = false;

using PeerNode = story::StoryPeer;

class StoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QV_STORY_LAN) {
      GTEST_SKIP() << "built without tools/qvnode";
    }
    ASSERT_TRUE(g_in_lan) << "the story's network could not be built";
    harness_ = std::make_unique<UiTestHarness>();
    QuKernel::ResetForTesting();
    // Devices that meet within seconds.
    story::UseStoryTimers();
  }
  void TearDown() override {
    QuKernel::ResetForTesting();
    harness_.reset();
  }

  // The phone's first run: no account, then the first-run initialisation starts the core.
  void FirstRun() {
    QuKernel* kernel = QuKernel::singleInstance();
    ASSERT_EQ(3, kernel->startupError());
    ASSERT_TRUE(kernel->InitializeKernelWithAccount(QString::fromLatin1(kAccount), QString()));
    ASSERT_EQ(kQuKernelRunning, kernel->status());
  }

  // A peer of the same account holding one sync with a tree over a folder that has files.
  void PeerWithSync(PeerNode& peer, const QString& folder, const std::string& name) {
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/sub")));
    for (const char* file : {"/a.txt", "/sub/b.txt"}) {
      QFile f(folder + QString::fromLatin1(file));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write("story");
    }
    ASSERT_EQ(
        0, PeerNode::Field(peer.Call(std::string("Initialize ") + kAccount + " plumkite"), "rc"));
    ASSERT_EQ(0, PeerNode::Field(peer.Call("Startup"), "rc"));
    const std::string created = peer.Call("CreateSync \"" + name + "\"");
    const int rc = PeerNode::Field(created, "rc");
    ASSERT_EQ(0, rc) << created;
    const int sync_id = PeerNode::Field(created, "sync_id");
    const std::string tree =
        peer.Call("CreateTree " + std::to_string(sync_id) + " \"" + folder.toStdString() + "\"");
    ASSERT_EQ(0, PeerNode::Field(tree, "rc")) << tree;
    // The peer keeps its whole folder, so it offers all of it to the phone.
    ASSERT_EQ(0, PeerNode::Field(peer.Call("AddFavorite " +
                                           std::to_string(PeerNode::Field(tree, "tree_id")) + " /"),
                                 "rc"));
  }

  // Lists the phone's syncs until one has the name, at most a minute.
  std::optional<SyncInfoIOS> WaitForSync(const QString& name) {
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
      if (auto syncs = QuSyncManager::sharedQuSyncManager()->querySyncInfo()) {
        for (const SyncInfoIOS& sync : *syncs) {
          if (sync.sync_name == name) return sync;
        }
      }
      harness_->drain(200);
      QThread::msleep(300);
    }
    return std::nullopt;
  }

  static const TreeInfoIOS* LocalTree(const SyncInfoIOS& sync) {
    for (const TreeInfoIOS& tree : sync.trees) {
      if (tree.is_local) return &tree;
    }
    return nullptr;
  }

  // Every file and folder below the folder, by path.
  static QStringList Snapshot(const QString& folder) {
    QStringList all;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) all.append(it.next());
    all.sort();
    return all;
  }

  std::unique_ptr<UiTestHarness> harness_;
  QTemporaryDir peer_dir_;
};

TEST_F(StoryTest, ListingGivesAPeersSyncALocalTree) {
  PeerNode peer(peer_dir_.path());
  PeerWithSync(peer, peer_dir_.path() + QStringLiteral("/photos"), "照片");
  if (IsSkipped() || HasFatalFailure()) return;
  FirstRun();
  std::optional<SyncInfoIOS> sync = WaitForSync(QStringLiteral("照片"));
  ASSERT_TRUE(sync.has_value());
  const TreeInfoIOS* local = LocalTree(*sync);
  ASSERT_NE(nullptr, local);
  const QString root = QuKernel::getAppSyncdirRootPath() + QLatin1Char('/') +
                       sync->sync_uuid.left(5) + QStringLiteral("-照片");
  EXPECT_EQ(root, local->tree_root);
  EXPECT_TRUE(QFileInfo(root).isDir());
  // The root folder lists what the peer holds.
  QStringList names;
  QDeadlineTimer deadline(60000);
  while (!deadline.hasExpired() && names.size() < 2) {
    names.clear();
    if (auto entries = QuSyncManager::sharedQuSyncManager()->listFilesForSync(*sync, *local, "/")) {
      for (const FileMetaIOS& entry : *entries) names.append(entry.name);
    }
    harness_->drain(200);
  }
  names.sort();
  EXPECT_EQ((QStringList{QStringLiteral("a.txt"), QStringLiteral("sub")}), names);
}

TEST_F(StoryTest, AHostileSyncNameGetsOneFolderInLocalSyncDir) {
  PeerNode peer(peer_dir_.path());
  PeerWithSync(peer, peer_dir_.path() + QStringLiteral("/hostile"), "a/../../b");
  if (IsSkipped() || HasFatalFailure()) return;
  FirstRun();
  const QString data = QuKernel::getAppDocumentPath();
  const QString sync_dir = QuKernel::getAppSyncdirRootPath();
  QStringList outside_before;
  for (const QString& entry : Snapshot(harness_->home())) {
    if (!entry.startsWith(data + QLatin1Char('/')) && entry != data) outside_before.append(entry);
  }
  // The core already stores a peer's sync name as one path component; the bridge's own rule
  // for the folder name holds whatever name reaches it.
  std::optional<SyncInfoIOS> sync = WaitForSync(QStringLiteral("a_.._.._b"));
  ASSERT_TRUE(sync.has_value());
  const QStringList made = QDir(sync_dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
  ASSERT_EQ(1, made.size());
  EXPECT_EQ(sync->sync_uuid.left(5) + QStringLiteral("-a_.._.._b"), made[0]);
  QStringList outside_after;
  for (const QString& entry : Snapshot(harness_->home())) {
    if (!entry.startsWith(data + QLatin1Char('/')) && entry != data) outside_after.append(entry);
  }
  EXPECT_EQ(outside_before, outside_after);
}

TEST_F(StoryTest, BackgroundStopsTheCoreAndForegroundStartsIt) {
  FirstRun();
  QuKernel* kernel = QuKernel::sharedQuKernel();
  harness_->background();
  kernel->queue().Sync([] {});
  EXPECT_EQ(kQuKernelInBackground, kernel->status());
  EXPECT_EQ(1, kernel->GetDiscoverPort());  // a stopped core's answer
  harness_->foreground();
  kernel->queue().Sync([] {});
  EXPECT_EQ(kQuKernelRunning, kernel->status());
  EXPECT_EQ(8848, kernel->GetDiscoverPort());
  // A quick toggle: the stop and the start run in turn on the queue, and the core ends running.
  for (int i = 0; i < 3; ++i) {
    platform::Lifecycle::Instance().EnterBackground();
    platform::Lifecycle::Instance().EnterForeground();
  }
  harness_->drain();
  kernel->queue().Sync([] {});
  EXPECT_EQ(kQuKernelRunning, kernel->status());
  EXPECT_EQ(8848, kernel->GetDiscoverPort());
}

TEST_F(StoryTest, PortAlertOverTheWindow) {
  FirstRun();
  QuKernel::ResetForTesting();
  QuGlobalPersist::sharedQuGlobalPersist()->saveInteger(80, kCurrentDiscoverPort);
  QuKernel* kernel = QuKernel::sharedQuKernel();
  harness_->drain();
  EXPECT_EQ(31, kernel->startupError());
  auto* title = harness_->find<QLabel>(QStringLiteral("alertTitle"));
  ASSERT_NE(nullptr, title);
  EXPECT_EQ(QStringLiteral("端口冲突"), title->text());
  harness_->screenshot(QStringLiteral("port-alert"));
}

}  // namespace
}  // namespace qv::shell

int main(int argc, char** argv) {
  return qv::story::RunStories(argc, argv, "story", &qv::shell::g_in_lan);
}
