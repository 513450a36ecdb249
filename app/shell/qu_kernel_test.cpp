// The bridge: its start with the persisted port, the port alert, the stops and restarts of the
// life cycle, its folders and the answers of its wrappers. Cases named "RealCore" start the
// actual core, in a network namespace of their own; the others run a fake core or none.
#include "app/shell/qu_kernel.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <atomic>
#include <memory>
#include <thread>

#include "app/platform/app_paths.h"
#include "app/platform/lifecycle.h"
#include "app/platform/testing/ui_test_harness.h"
#include "app/shell/platform_log.h"
#include "app/shell/qu_global_persist.h"
#include "app/shell/qu_kernel_event_listener.h"
#include "core/foundation/account/config.h"
#include "core/foundation/base/errors.h"
#include "core/service/i_quorvel_kernel.h"
#include "tests/support/app/fake_kernel.h"
#include "tests/support/private_netns.h"

namespace qv::shell {
namespace {

using platform::testing::UiTestHarness;

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name alone decides on the namespace check, so a new case that starts the actual
    // core needs the "RealCore" prefix to get it.
    if (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())
            .rfind("RealCore", 0) == 0) {
      QV_ASSERT_PRIVATE_NETNS();
    }
    harness_ = std::make_unique<UiTestHarness>();
    QuKernel::ResetForTesting();
    // The core's settings live in memory for the whole process, like those of the application it
    // serves; each case is a fresh installation, so none inherits the last case's ports.
    Config::ResetToDefaults();
    StartCapturingPlatformLog();
  }
  // The bridge is reset while the harness still exists, and the fixture's fake, a member, is
  // destroyed only after this has run.
  void TearDown() override {
    StopCapturingPlatformLog();
    QuKernel::ResetForTesting();
    harness_.reset();
  }

  // Must run before the case first reaches the bridge: its construction already starts the core
  // with the stored port.
  static void Persist(qint64 port) {
    QuGlobalPersist::sharedQuGlobalPersist()->saveInteger(port, kCurrentDiscoverPort);
  }
  // An invalid QVariant also gives 0 from toInt(), so a 0 read this way does not by itself prove
  // that a 0 was stored.
  static QVariant Persisted() {
    return QuGlobalPersist::sharedQuGlobalPersist()->objectForKey(kCurrentDiscoverPort);
  }
  static int LogLinesWith(const QString& text) {
    int count = 0;
    for (const QString& line : CapturedPlatformLog()) count += line.contains(text);
    return count;
  }
  // An account in the data folder, as a first run leaves it; the core stays stopped.
  static void InitAccount() {
    // Goes to the core directly and not through the bridge, whose InitializeKernelWithAccount
    // would start the core afterwards.
    const QByteArray data = QuKernel::getAppDocumentPath().toUtf8();
    ASSERT_EQ(0, GetQuorvelKernel("actual")->Initialize(data.constData(), "account", "plumkite",
                                                        nullptr));
  }
  // The empty block returns once the stops and starts queued before it have run; the drain then
  // handles what they left for the main thread. The order matters, as a drain first could miss
  // work posted by a block still running.
  void WaitForQueue() {
    QuKernel::sharedQuKernel()->queue().Sync([] {});
    harness_->drain();
  }
  // A missing label and a hidden one both give a null string, so an empty answer means that
  // nothing is shown.
  QString Label(const QString& name) {
    auto* label = harness_->find<QLabel>(name);
    return label != nullptr && label->isVisible() ? label->text() : QString();
  }
  QPushButton* Button(int index) {
    return harness_->find<QPushButton>(QStringLiteral("alertButton%1").arg(index));
  }

  std::unique_ptr<UiTestHarness> harness_;
  // Outlives the bridge, which stops its core when it goes.
  testing::FakeKernel fake_;
};

// ---- Against the actual core ----

TEST_F(BridgeTest, RealCoreWithoutAccountFailsTwiceWithThreeAndPersistsMinusOne) {
  QuKernel* kernel = QuKernel::singleInstance();
  EXPECT_EQ(kQuKernelStartFailed, kernel->status());
  EXPECT_EQ(ERR_CONFIG, kernel->startupError());
  // With no port stored the start asks for -1, and that value is written back even though the
  // start fails.
  EXPECT_EQ(-1, Persisted().toInt());
  // The construction's start and the retry of the first access.
  EXPECT_EQ(2, LogLinesWith(QStringLiteral("startup failed: ")));
  // The port alert belongs to ERR_INVALID_PORT; a start failing with another error, as here, shows
  // none.
  EXPECT_EQ(nullptr, harness_->find(QStringLiteral("alertView")));
}

TEST_F(BridgeTest, RealCorePersistedZeroStartsWithTheStoredPort) {
  InitAccount();
  // A stored 0 is handed to the core as -1, which leaves the choice to the core's own settings.
  // Those were reset in SetUp and give 8848, while the bridge persists the -1 it asked for.
  Persist(0);
  QuKernel* kernel = QuKernel::singleInstance();
  EXPECT_EQ(kQuKernelRunning, kernel->status());
  EXPECT_EQ(0, kernel->startupError());
  EXPECT_EQ(8848, kernel->GetDiscoverPort());
  EXPECT_EQ(-1, Persisted().toInt());
}

TEST_F(BridgeTest, RealCorePersisted80WarnsPersistsZeroAndTheRetrySucceeds) {
  InitAccount();
  Persist(80);
  // sharedQuKernel() builds the bridge, with its one start, but does not retry. singleInstance()
  // would retry at once and hide the failure checked below.
  QuKernel* kernel = QuKernel::sharedQuKernel();
  harness_->drain();
  EXPECT_EQ(kQuKernelStartFailed, kernel->status());
  EXPECT_EQ(ERR_INVALID_PORT, kernel->startupError());
  // The refused port is replaced by 0, so the next start does not ask for it again: 80 is refused
  // and becomes 0, the retry passes -1, and the core comes up on 8848.
  EXPECT_EQ(0, Persisted().toInt());
  EXPECT_EQ(QStringLiteral("端口冲突"), Label(QStringLiteral("alertTitle")));
  // 80 is refused as out of range, not as taken: the words say so and suggest a port the core
  // takes, the one every device uses until it is changed.
  EXPECT_EQ(QStringLiteral("设备发现端口（80）不在 1024~65535 之间，同步核心不能使用。请更改端口"
                           "（如8848），并确保其他同步设备也使用该端口"),
            Label(QStringLiteral("alertMessage")));
  harness_->screenshot(QStringLiteral("bridge-port-alert"));

  // This access finds a failed start and retries it on the same bridge object, hence the equal
  // pointers.
  EXPECT_EQ(kernel, QuKernel::singleInstance());
  EXPECT_EQ(kQuKernelRunning, kernel->status());
  EXPECT_EQ(0, kernel->startupError());
  EXPECT_EQ(-1, Persisted().toInt());
  EXPECT_EQ(8848, kernel->GetDiscoverPort());
  // The alert stays up over the running application.
  EXPECT_FALSE(Label(QStringLiteral("alertTitle")).isEmpty());
}

TEST_F(BridgeTest, RealCoreAlertAnswered9000StartsWithIt) {
  InitAccount();
  Persist(80);
  QuKernel* kernel = QuKernel::sharedQuKernel();
  harness_->drain();
  ASSERT_EQ(kQuKernelStartFailed, kernel->status());
  ASSERT_TRUE(harness_->type(QStringLiteral("alertTextField0"), QStringLiteral("9000")));
  // Confirming must persist the typed port and start the core before answerAlert() returns, since
  // the checks follow with no wait for the queue.
  ASSERT_TRUE(harness_->answerAlert(QStringLiteral("确定")));
  EXPECT_EQ(9000, Persisted().toInt());
  EXPECT_EQ(kQuKernelRunning, kernel->status());
  EXPECT_EQ(9000, kernel->GetDiscoverPort());
  // The start persisted the port it asked for.
  EXPECT_EQ(9000, Persisted().toInt());
}

// The alert answered after the retry with the core's stored port worked: the core runs, and moves
// discovery to the typed port at once, so the settings show the port in use, not the one before.
TEST_F(BridgeTest, RealCoreAlertAnsweredOverARunningCoreMovesDiscoveryThere) {
  InitAccount();
  Persist(80);
  QuKernel* kernel = QuKernel::sharedQuKernel();
  harness_->drain();
  // The retry succeeds while the alert is still open, so the answer meets a running core. That is
  // the difference from the case before, where the answer itself starts it.
  ASSERT_EQ(kernel, QuKernel::singleInstance());
  ASSERT_EQ(kQuKernelRunning, kernel->status());
  ASSERT_EQ(8848, kernel->GetDiscoverPort());
  ASSERT_TRUE(harness_->type(QStringLiteral("alertTextField0"), QStringLiteral("9000")));
  ASSERT_TRUE(harness_->answerAlert(QStringLiteral("确定")));
  // The port is read only after the change notification has arrived, as the move need not be
  // finished when the alert closes.
  EXPECT_TRUE(harness_->waitForNotification(kNotificationDiscoverPortChanged).has_value());
  EXPECT_EQ(kQuKernelRunning, kernel->status());
  EXPECT_EQ(9000, kernel->GetDiscoverPort());
  EXPECT_EQ(9000, Persisted().toInt());
}

// Whatever port the start refused, the alert suggests the port every device uses until it is
// changed: a port next to the refused one would have to be set on every other device too.
TEST_F(BridgeTest, TheAlertSuggestsTheUsualPortForEveryRefusedPort) {
  // 1023 and 65536 lie just outside the range 1024 to 65535. 65536 and 70000 also exceed 16 bits,
  // so the message shows whether the refused number is kept whole on its way into the text.
  for (const qint64 refused : {80, 1023, 65536, 70000}) {
    SCOPED_TRACE(refused);
    // The previous bridge must go before a new core is set: the core is taken up when the bridge
    // is built, and a bridge left over would start no second time with the new port.
    QuKernel::ResetForTesting();
    testing::FakeKernel fake;
    fake.startup_rc = ERR_INVALID_PORT;
    QuKernel::UseCoreForTesting(&fake);
    Persist(refused);
    QuKernel::sharedQuKernel();
    harness_->drain();
    EXPECT_EQ(QStringLiteral("设备发现端口（%1）不在 1024~65535 之间，同步核心不能使用。请更改端口"
                             "（如8848），并确保其他同步设备也使用该端口")
                  .arg(refused),
              Label(QStringLiteral("alertMessage")));
    auto* field = harness_->find<QLineEdit>(QStringLiteral("alertTextField0"));
    ASSERT_NE(nullptr, field);
    EXPECT_EQ(QStringLiteral("8848"), field->placeholderText());
    // Closed before the next pass, whose lookups by object name could otherwise find this alert.
    // The reset below then drops the bridge before the local fake it points to leaves its scope.
    ASSERT_TRUE(harness_->answerAlert(QStringLiteral("取消")));
    harness_->drain();
    QuKernel::ResetForTesting();
  }
}

TEST_F(BridgeTest, RealCoreAlertTakesOnlyAPortTheCoreTakesAndCancelChangesNothing) {
  InitAccount();
  Persist(80);
  QuKernel* kernel = QuKernel::sharedQuKernel();
  harness_->drain();
  ASSERT_NE(nullptr, Button(1));
  auto* field = harness_->find<QLineEdit>(QStringLiteral("alertTextField0"));
  ASSERT_NE(nullptr, field);
  // "确定" only for a port the core would take, as the other port dialogs: a refused one would
  // close the alert with no word and bring it back at the next start.
  const struct {
    const char* text;
    bool enabled;
  } entries[] = {{"80", false}, {"1023", false}, {"65536", false}, {"abc", false},
                 {"", false},   {"1024", true},  {"65535", true},  {"9000", true}};
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.text);
    // Each entry starts from an empty field. The "" entry rests on this alone, since typing it
    // adds nothing.
    field->clear();
    harness_->type(field, QString::fromUtf8(entry.text));
    EXPECT_EQ(entry.enabled, Button(1)->isEnabled());
  }
  ASSERT_TRUE(harness_->answerAlert(QStringLiteral("取消")));
  // The 0 was written by the refused start, not by the cancel; the next start will therefore pass
  // -1 and use the core's stored port.
  EXPECT_EQ(0, Persisted().toInt());
  EXPECT_EQ(nullptr, harness_->find<QLabel>(QStringLiteral("alertTitle")));
  (void)kernel;
}

TEST_F(BridgeTest, RealCoreSetDiscoverPortSurvivesARestart) {
  InitAccount();
  QuKernel* kernel = QuKernel::singleInstance();
  ASSERT_EQ(kQuKernelRunning, kernel->status());
  ASSERT_EQ(0, kernel->SetDiscoverPort(9100));
  EXPECT_EQ(9100, Persisted().toInt());
  harness_->background();
  // The stop runs on the bridge's queue. Waiting for it here, and for the start after
  // foreground(), makes sure a full restart lies between setting 9100 and reading it back.
  WaitForQueue();
  harness_->foreground();
  WaitForQueue();
  EXPECT_EQ(kQuKernelRunning, kernel->status());
  EXPECT_EQ(9100, kernel->GetDiscoverPort());
  EXPECT_EQ(9100, Persisted().toInt());
}

TEST_F(BridgeTest, RealCoreStopsInTheBackgroundAndStartsInTheForeground) {
  InitAccount();
  QuKernel* kernel = QuKernel::singleInstance();
  ASSERT_EQ(kQuKernelRunning, kernel->status());
  harness_->background();
  WaitForQueue();
  EXPECT_EQ(kQuKernelInBackground, kernel->status());
  // A stopped core answers its getters with the not-started value.
  EXPECT_EQ(1, kernel->GetDiscoverPort());
  // Screens reaching the bridge in the background do not start the core.
  EXPECT_EQ(kQuKernelInBackground, QuKernel::singleInstance()->status());
  // The background task that covers the stop must be ended once the stop is done.
  EXPECT_EQ(0, platform::Lifecycle::Instance().OpenBackgroundTasks());
  harness_->foreground();
  WaitForQueue();
  EXPECT_EQ(kQuKernelRunning, kernel->status());
  EXPECT_EQ(8848, kernel->GetDiscoverPort());
}

TEST_F(BridgeTest, RealCoreWrappersRefuseEmptyAndNullPaths) {
  InitAccount();
  QuKernel* kernel = QuKernel::singleInstance();
  ASSERT_EQ(kQuKernelRunning, kernel->status());
  ListSyncResult listing;
  // A value no download would be given: it must still be there at the end, which shows that a
  // refused call leaves the caller's variable alone.
  int task = -7;
  EXPECT_EQ(ERR_GENERAL, kernel->AddFavorite(1, nullptr));
  EXPECT_EQ(ERR_GENERAL, kernel->DelFavorite(1, nullptr));
  EXPECT_EQ(-1, kernel->GetFavoriteStatus(1, nullptr));
  EXPECT_EQ(ERR_GENERAL, kernel->ListSync(1, nullptr, &listing));
  EXPECT_EQ(ERR_GENERAL, kernel->ListSync(1, "/", nullptr));
  EXPECT_EQ(ERR_GENERAL, kernel->StartupDownload(1, QString(), QStringLiteral("/tmp/x"), &task));
  // QString("") is empty but not null, unlike the QString() above; both count as a missing path.
  EXPECT_EQ(ERR_GENERAL, kernel->StartupDownload(1, QStringLiteral("/a"), QString(""), &task));
  EXPECT_EQ(-7, task);
  EXPECT_FALSE(kernel->QueryDownloadStatus(12345).has_value());
}

TEST_F(BridgeTest, RealCoreFoldersLieInTheDataFolder) {
  const QString data = QuKernel::getAppDocumentPath();
  EXPECT_EQ(platform::ApplicationSupportFolder() + QStringLiteral("/quorvel"), data);
  EXPECT_TRUE(QFileInfo(data).isDir());
  // Masked because QFile::permissions() also reports the flags of the current user, which would
  // spoil a plain comparison. What remains must be the owner's three rights, with the tested group
  // and other bits clear.
  EXPECT_EQ(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner,
            QFile::permissions(data) & (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                        QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther));
  // A null or empty name gives a null string and not the data folder itself, so a caller cannot
  // mistake the parent for its subfolder.
  EXPECT_TRUE(QuKernel::mkSubdir(QString()).isNull());
  EXPECT_TRUE(QuKernel::mkSubdir(QStringLiteral("")).isNull());
  const QString tmp = QuKernel::mkSubdir(QStringLiteral("tmp"));
  EXPECT_EQ(data + QStringLiteral("/tmp"), tmp);
  EXPECT_TRUE(QFileInfo(tmp).isDir());
  EXPECT_EQ(tmp, QuKernel::getAppTmpPathRoot());
  EXPECT_EQ(data + QStringLiteral("/local_sync_dir"), QuKernel::getAppSyncdirRootPath());
  EXPECT_EQ(data + QStringLiteral("/log2"), QuKernel::getAppLogPath());
  // Computed once: the same answer after the folder went away.
  QDir(data).removeRecursively();
  EXPECT_EQ(data, QuKernel::getAppDocumentPath());
}

// ---- A fake core, or none ----

TEST_F(BridgeTest, WithoutACoreEveryWrapperGivesItsNoCoreAnswer) {
  // Set before the first access, because building the bridge already tries to start the core.
  QuKernel::UseCoreForTesting(nullptr);
  QuKernel* kernel = QuKernel::singleInstance();
  EXPECT_EQ(kQuKernelStartFailed, kernel->status());
  EXPECT_EQ(ERR_GENERAL, kernel->startupError());
  QuerySyncInfoResult syncs;
  SyncInfo sync;
  TreeInfo tree;
  ListSyncResult listing;
  TreeStatus tree_status;
  std::vector<std::string> folders;
  int task = 0;
  // The calls run while the array is being filled, so all of them are made before the loop
  // compares the first answer. Most report 2, the value of ERR_GENERAL; the favourite status has
  // -1, the port getters give their not-started 1, and the two life cycle calls give 0.
  const struct {
    const char* name;
    int answer;
    int expected;
  } cases[] = {
      {"QuerySyncInfo", kernel->QuerySyncInfo(&syncs), 2},
      {"CreateSync", kernel->CreateSync("s", &sync), 2},
      {"DestroySync", kernel->DestroySync(1), 2},
      {"CreateTree", kernel->CreateTree(1, "/r", &tree), 2},
      {"AddFavorite", kernel->AddFavorite(1, "/a"), 2},
      {"DelFavorite", kernel->DelFavorite(1, "/a"), 2},
      {"GetFavoriteStatus", kernel->GetFavoriteStatus(1, "/a"), -1},
      {"ListSync", kernel->ListSync(1, "/", &listing), 2},
      {"QueryTreeStatus", kernel->QueryTreeStatus(-1, &tree_status), 2},
      {"QueryFoldersWaitingForDisk", kernel->QueryFoldersWaitingForDisk(1, &folders), 2},
      {"StartupDownload", kernel->StartupDownload(1, "/a", "/t", &task), 2},
      {"ShutdownDownload", kernel->ShutdownDownload(1), 2},
      {"SetAccount", kernel->SetAccount("a", "p"), 2},
      {"SetDiscoverPort", kernel->SetDiscoverPort(9000), 2},
      {"SetRoutePort", kernel->SetRoutePort(9001), 2},
      {"SetDataPort", kernel->SetDataPort(9002), 2},
      {"Startup", kernel->Startup("/d", -1, nullptr), 2},
      {"Initialize", kernel->Initialize("/d", "a", "p"), 2},
      {"setBackground", kernel->setBackground(), 0},
      {"setForeground", kernel->setForeground(), 0},
      {"GetDiscoverPort", kernel->GetDiscoverPort(), 1},
      {"GetRoutePort", kernel->GetRoutePort(), 1},
      {"GetDataPort", kernel->GetDataPort(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, c.answer);
  }
  EXPECT_FALSE(kernel->QueryDownloadStatus(1).has_value());
  EXPECT_EQ("", kernel->GetDeviceName());
  EXPECT_EQ("", kernel->GetDeviceUuid());
  EXPECT_EQ("", kernel->GetAccountName());
  EXPECT_FALSE(kernel->InitializeKernelWithAccount(QStringLiteral("a"), QString()));
  // Returns nothing to compare; the case only needs the call to come back without a core.
  kernel->Shutdown();
}

TEST_F(BridgeTest, StartHandsTheCoreTheListenerThePrefixAndThePersistedPort) {
  struct Case {
    std::optional<qint64> stored;
    int passed;
  };
  // Stored values below 1, and a missing one, are passed as -1; from 1 up the number goes through
  // unchanged. Even 1 is handed over, since judging the range is left to the core. The case with
  // nothing stored stands first, before a start has written the key.
  const Case cases[] = {{std::nullopt, -1}, {-5, -1}, {0, -1}, {1, 1}, {9000, 9000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? *c.stored : 12345);
    QuKernel::ResetForTesting();
    testing::FakeKernel fake;
    QuKernel::UseCoreForTesting(&fake);
    if (c.stored) Persist(*c.stored);
    QuKernel* kernel = QuKernel::singleInstance();
    EXPECT_EQ(kQuKernelRunning, kernel->status());
    // One start, not two: the construction's start succeeds, so singleInstance() has nothing to
    // retry.
    ASSERT_EQ(1u, fake.startup_ports.size());
    EXPECT_EQ(c.passed, fake.startup_ports[0]);
    EXPECT_EQ(c.passed, Persisted().toInt());
    EXPECT_EQ(QuKernelEventListener::sKernelEventLister(), fake.listener);
    // The prefix is the support folder itself, not the "/quorvel" data folder below it.
    EXPECT_EQ(platform::ApplicationSupportFolder().toStdString(), fake.startup_prefixes[0]);
    // Ends the bridge while this pass's fake is still alive.
    QuKernel::ResetForTesting();
  }
}

TEST_F(BridgeTest, StartFailingWithAPortInUseKeepsThePortAndShowsNoAlert) {
  testing::FakeKernel& fake = fake_;
  fake.startup_rc = ERR_ADDRINUSE;
  QuKernel::UseCoreForTesting(&fake);
  Persist(9000);
  QuKernel* kernel = QuKernel::singleInstance();
  harness_->drain();
  EXPECT_EQ(kQuKernelStartFailed, kernel->status());
  EXPECT_EQ(ERR_ADDRINUSE, kernel->startupError());
  // A port in use is a valid choice that may be free later, so it stays stored for the next try,
  // unlike an out-of-range port, which is replaced by 0.
  EXPECT_EQ(9000, Persisted().toInt());
  EXPECT_EQ(nullptr, harness_->find<QLabel>(QStringLiteral("alertTitle")));
  // A failed start is retried at every access.
  QuKernel::singleInstance();
  // One start from the construction and one retry from each of the two singleInstance() calls make
  // 3.
  EXPECT_EQ(3u, fake.startup_ports.size());
}

TEST_F(BridgeTest, AlertFromAStartOffTheMainThreadAppearsOnIt) {
  testing::FakeKernel& fake = fake_;
  fake.startup_rc = ERR_INVALID_PORT;
  QuKernel::UseCoreForTesting(&fake);
  Persist(80);
  // The bridge is built, and its start refused, on this thread. The join makes sure the alert has
  // been requested before the main thread drains its events and shows it.
  std::thread([] { QuKernel::sharedQuKernel(); }).join();
  harness_->drain();
  EXPECT_EQ(QStringLiteral("端口冲突"), Label(QStringLiteral("alertTitle")));
  EXPECT_EQ(0, Persisted().toInt());
}

TEST_F(BridgeTest, SetDiscoverPortPersistsOnlyAnAcceptedPort) {
  testing::FakeKernel& fake = fake_;
  QuKernel::UseCoreForTesting(&fake);
  QuKernel* kernel = QuKernel::singleInstance();
  ASSERT_EQ(-1, Persisted().toInt());
  // The core refuses the change, so the stored value must stay at -1; otherwise the next start
  // would ask for a port that was never in use.
  fake.set_discover_port_rc = ERR_ADDRINUSE;
  EXPECT_EQ(ERR_ADDRINUSE, kernel->SetDiscoverPort(9100));
  EXPECT_EQ(-1, Persisted().toInt());
  fake.set_discover_port_rc = 0;
  EXPECT_EQ(0, kernel->SetDiscoverPort(9200));
  EXPECT_EQ(9200, Persisted().toInt());
  // The next start asks for the port the user chose last.
  harness_->background();
  WaitForQueue();
  harness_->foreground();
  WaitForQueue();
  EXPECT_EQ(9200, fake.startup_ports.back());
}

TEST_F(BridgeTest, QuickTogglesAndScreensNeverOverlapAStopAndAStart) {
  testing::FakeKernel& fake = fake_;
  // Slows the fake's starts and stops, so that two running at the same time would overlap long
  // enough to be counted.
  fake.life_delay_ms = 20;
  QuKernel::UseCoreForTesting(&fake);
  QuKernel* kernel = QuKernel::singleInstance();
  std::atomic<bool> done{false};
  // A screen reaching the bridge from the pool all the while.
  std::thread screen([&done] {
    while (!done.load()) QuKernel::singleInstance();
  });
  auto& lifecycle = platform::Lifecycle::Instance();
  for (int i = 0; i < 5; ++i) {
    lifecycle.EnterBackground();
    lifecycle.EnterForeground();
  }
  harness_->drain();
  WaitForQueue();
  done = true;
  // Joined before the fake's records are read, as this thread can still cause a start until it
  // ends.
  screen.join();
  EXPECT_EQ(0, fake.overlaps.load());
  EXPECT_EQ(kQuKernelRunning, kernel->status());
  ASSERT_FALSE(fake.life_order.empty());
  // The last toggle goes to the foreground, so the last entry must be a start, 'S'.
  EXPECT_EQ('S', fake.life_order.back()) << fake.life_order;
  // Never two starts in a row: a start is made only while the core is not running.
  EXPECT_EQ(std::string::npos, fake.life_order.find("SS")) << fake.life_order;
  EXPECT_EQ(0, lifecycle.OpenBackgroundTasks());
}

TEST_F(BridgeTest, QuitWaitsForTheQueuedStop) {
  testing::FakeKernel& fake = fake_;
  QuKernel::UseCoreForTesting(&fake);
  QuKernel::singleInstance();
  // Set after the start, so that only the stop is slow. At 300 ms it is far from done when
  // Terminate() begins, yet well inside the 10 s allowed; one counted shutdown on return shows
  // that the quit waited.
  fake.life_delay_ms = 300;
  EXPECT_TRUE(platform::Lifecycle::Instance().Terminate(10000));
  EXPECT_EQ(1, fake.shutdowns);
  EXPECT_EQ(kQuKernelInBackground, QuKernel::sharedQuKernel()->status());
}

TEST_F(BridgeTest, OneAccountPasswordServesEveryInitialisation) {
  testing::FakeKernel& fake = fake_;
  QuKernel::UseCoreForTesting(&fake);
  QuKernel* kernel = QuKernel::singleInstance();
  // An empty password stands for the shared one: the default until setAccountPassword() changes
  // it. A password given in the call serves that call alone, so the fourth call, empty again, is
  // back on the shared one.
  EXPECT_TRUE(kernel->InitializeKernelWithAccount(QStringLiteral("passphrase1"), QString()));
  QuKernel::setAccountPassword(QStringLiteral("quimbeta"));
  EXPECT_TRUE(kernel->InitializeKernelWithAccount(QStringLiteral("passphrase1"), QString()));
  EXPECT_TRUE(
      kernel->InitializeKernelWithAccount(QStringLiteral("passphrase1"), QStringLiteral("given")));
  fake.initialize_rc = ERR_CONFIG;
  EXPECT_FALSE(kernel->InitializeKernelWithAccount(QStringLiteral("passphrase1"), QString()));
  EXPECT_EQ(1, LogLinesWith(QStringLiteral("Kernel Initialize: ")));
  const std::vector<std::string> expected = {"plumkite", "quimbeta", "given", "quimbeta"};
  EXPECT_EQ(expected, fake.initialize_passwords);
  // Every initialisation starts the core afterwards, whatever its result.
  EXPECT_EQ(5u, fake.startup_ports.size());
}

TEST_F(BridgeTest, DownloadsNeedBothPathsAndStatusCopiesFourFields) {
  testing::FakeKernel& fake = fake_;
  QuKernel::UseCoreForTesting(&fake);
  QuKernel* kernel = QuKernel::singleInstance();
  int task = 0;
  EXPECT_EQ(2, kernel->StartupDownload(1, QString(), QStringLiteral("/t"), &task));
  EXPECT_EQ(2, kernel->StartupDownload(1, QStringLiteral("/a"), QStringLiteral(""), &task));
  // Both refusals come from the bridge: the core has not been asked to start a download.
  EXPECT_EQ(0, fake.downloads_started.load());
  EXPECT_EQ(0, kernel->StartupDownload(1, QStringLiteral("/a"), QStringLiteral("/t"), &task));
  EXPECT_EQ(1, task);
  std::optional<DownloadStatusIOS> status = kernel->QueryDownloadStatus(1);
  ASSERT_TRUE(status.has_value());
  // The four numbers differ from one another, so a field copied into the wrong place would show.
  EXPECT_EQ(2, status->status);
  EXPECT_EQ(10, status->total_num_byte);
  EXPECT_EQ(4, status->num_byte_to_download);
  EXPECT_EQ(6, status->speed_download);
  EXPECT_FALSE(kernel->QueryDownloadStatus(2).has_value());
}

TEST_F(BridgeTest, FolderGettersNeverStartTheCore) {
  testing::FakeKernel& fake = fake_;
  // The failure is deliberate. A bridge whose start failed retries at every singleInstance(), so a
  // folder getter going through it would raise the count from 1 to 2, as the last access here
  // does.
  fake.startup_rc = ERR_CONFIG;
  QuKernel::UseCoreForTesting(&fake);
  QuKernel::sharedQuKernel();
  ASSERT_EQ(1u, fake.startup_ports.size());
  EXPECT_FALSE(QuKernel::getAppTmpPathRoot().isEmpty());
  EXPECT_FALSE(QuKernel::getAppSyncdirRootPath().isEmpty());
  EXPECT_FALSE(QuKernel::mkSubdir(QStringLiteral("x")).isEmpty());
  EXPECT_EQ(1u, fake.startup_ports.size());
  QuKernel::singleInstance();
  EXPECT_EQ(2u, fake.startup_ports.size());
}

TEST_F(BridgeTest, AFolderThatCannotBeMadeIsLoggedAndNull) {
  const QString data = QuKernel::getAppDocumentPath();
  // A plain file stands where the parent folder would have to be, so creating "inner" fails
  // whatever rights the user has.
  QFile blocker(data + QStringLiteral("/blocked"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  QString path = data + QStringLiteral("/blocked/inner");
  // Takes the path by reference and nulls it on failure, so the caller's own variable carries the
  // result.
  QuKernel::ensurePathExist(path);
  EXPECT_TRUE(path.isNull());
  EXPECT_EQ(1, LogLinesWith(QStringLiteral("failed to create dir(")));
}

}  // namespace
}  // namespace qv::shell
