// The download preview over a scripted core: progress texts, the first poll done, failures to
// start and to download, leaving before and after completion, safe removal of the temporary file,
// polling across resign and become active, and the local preview's items.
#include "app/screens/preview/qu_ql_preview_download_controller.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>
#include <cmath>
#include <deque>
#include <vector>

#include "app/platform/animator.h"
#include "app/platform/lifecycle.h"
#include "app/platform/navigation_controller.h"
#include "app/platform/notification_center.h"
#include "app/platform/testing/ui_test_harness.h"
#include "app/platform/window.h"
#include "app/screens/preview/download_view_in_preview.h"
#include "app/screens/preview/qu_ql_preview_controller.h"
#include "app/screens/preview/ring.h"
#include "app/screens/tabbar/qu_tab_bar_view_controller.h"
#include "app/shell/platform_log.h"
#include "tests/support/app/fake_kernel.h"

namespace qv::screens {
namespace {

// The ring's angles run from -kPi/2 when empty to 3 * kPi/2 when full, one whole turn (2 * kPi)
// further; the tests below check both ends.
constexpr double kPi = 3.14159265358979323846;
using platform::testing::UiTestHarness;

// A core whose download answers come from a script; the last answer repeats.
class DownloadCore : public shell::testing::FakeKernel {
 public:
  // A nonzero value makes StartupDownload fail with that code after the attempt is counted, and
  // leaves the caller's task id unwritten.
  int start_rc = 0;
  // The front entry answers the next query. An empty script makes the query itself fail, which is
  // how a test produces an unreadable status.
  std::deque<DownloadStatus> script;
  std::vector<int> shutdowns;
  // Failed queries count too, so a value of 0 proves that the controller never polled.
  std::atomic<int> queries{0};
  std::string target;

  // The attempt is counted and the target path recorded before start_rc is looked at, so tests can
  // check both even when the start is refused.
  int StartupDownload(int, const std::string&, const std::string& path, int* task_id) override {
    ++downloads_started;
    std::lock_guard<std::mutex> lock(mutex);
    target = path;
    if (start_rc != 0) return start_rc;
    *task_id = 7;
    return 0;
  }
  int QueryDownloadStatus(int task_id, DownloadStatus* status) override {
    ++queries;
    std::lock_guard<std::mutex> lock(mutex);
    if (task_id != 7 || script.empty()) return 54;
    *status = script.front();
    // The last answer stays in the script, so a test may poll more often than it has entries
    // without turning the status unreadable.
    if (script.size() > 1) script.pop_front();
    return 0;
  }
  // The controller cancels from the global pool, not from the main thread, hence the lock around
  // the list.
  int ShutdownDownload(int task_id) override {
    std::lock_guard<std::mutex> lock(mutex);
    shutdowns.push_back(task_id);
    return 0;
  }
  // Both sizes are in bytes, remaining before speed: Add(2, 4 * kMb, kMb) is a running download
  // with 4 MB missing at 1 MB/s.
  void Add(int code, int64_t remaining, int64_t speed) {
    DownloadStatus s;
    s.status = code;
    s.num_byte_to_download = remaining;
    s.speed_download = speed;
    std::lock_guard<std::mutex> lock(mutex);
    script.push_back(s);
  }
};

// Each test pushes a download preview onto a real navigation stack over the scripted core and
// polls by hand. Open must come before Poll and Leave, and nothing may use the controller after
// Leave, since popping it ends its life on the stack.
class DownloadPreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One hour: the timer is pending, as Poll demands, but does not fire by itself during a test.
    // addTimer reads the interval when it creates a timer, so this has to be set before Open.
    QuQLPreviewDownloadController::setPollIntervalForTesting(3600 * 1000);
    shell::QuKernel::ResetForTesting();
    shell::QuKernel::UseCoreForTesting(&core_);
    nav_ = new platform::NavigationController(new platform::ViewController);
    ui_.window().setRootViewController(nav_);
    ui_.drain();
    // The path must lie below the temporary root, since RemoveFileBelow refuses others and the
    // partial file would then survive a cancelled download.
    tmp_ = shell::QuKernel::getAppTmpPathRoot() +
           QStringLiteral("/aaaaaaaa-0000-4000-8000-000000000001/dir/big.bin");
    // Only the folders are created. The file itself is missing until WritePartial, because the
    // scripted core writes nothing to disk.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(tmp_).path()));
  }
  void TearDown() override {
    // Animations and queued work are finished while the scripted core is still installed; the
    // reset comes after them.
    platform::Animator::instance().finishAll();
    ui_.drain();
    shell::QuKernel::ResetForTesting();
    // The interval is shared by the whole process, so it is put back for tests that run later.
    QuQLPreviewDownloadController::setPollIntervalForTesting(
        QuQLPreviewDownloadController::kPollMs);
  }
  QuQLPreviewDownloadController* Open() {
    // A sync id of 0 or more is what makes the controller download; the start happens in
    // viewDidAppear, which has run once the queue is drained.
    auto* vc =
        QuQLPreviewDownloadController::initWithTmpPath(tmp_, 3, QStringLiteral("/dir/big.bin"));
    vc->completeCallback = [this] { ++callbacks_; };
    nav_->pushViewControllerAnimated(vc, true);
    ui_.drain();
    return vc;
  }
  // One poll, as the pending timer would fire it.
  void Poll(QuQLPreviewDownloadController* vc) {
    // Without a pending timer timedWatchAndRefreshUI returns at once, and a test would go on
    // checking old texts. A failure here leaves only this helper, not the calling test.
    ASSERT_NE(nullptr, vc->timer.data()) << "no poll is pending";
    vc->timedWatchAndRefreshUI();
    // The answer is applied in a block posted to the main queue, so labels and timer change only
    // during this drain.
    ui_.drain();
  }
  // Popping calls didMoveToParentViewController with null, which stops the download and then runs
  // completeCallback. Tests read the shutdowns and the file right afterwards, so they depend on
  // the drain covering the cancellation too.
  void Leave() {
    nav_->popViewControllerAnimated(true);
    ui_.drain();
  }
  static QString Percent(QuQLPreviewDownloadController* vc) {
    return vc->downloadView->progress->text();
  }
  static double RingProgress(QuQLPreviewDownloadController* vc) {
    return vc->downloadView->progressIndicator->progress();
  }
  // Stands in for the bytes the core would have written, so that a test can tell whether leaving
  // keeps or deletes them.
  void WritePartial() {
    QFile f(tmp_);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("partial");
  }

  UiTestHarness ui_;
  DownloadCore core_;
  platform::NavigationController* nav_ = nullptr;
  QString tmp_;
  int callbacks_ = 0;
};

TEST_F(DownloadPreviewTest, ProgressTextsFollowThePolls) {
  constexpr int64_t kMb = 1024 * 1024;
  core_.Add(2, 4 * kMb, kMb);  // running: the first remaining size is the whole size
  core_.Add(2, 1 * kMb, 2 * kMb);
  // The two fives must not reach the screen: for a waiting status the controller zeroes the speed
  // and passes -1 as the size, which keeps the last one known.
  core_.Add(1, 5, 5);        // waiting
  core_.Add(2, 1 * kMb, 0);  // running without speed
  QuQLPreviewDownloadController* vc = Open();
  ASSERT_NE(nullptr, vc->downloadView.data());
  EXPECT_EQ(1, core_.downloads_started.load());
  EXPECT_EQ(tmp_.toStdString(), core_.target);
  EXPECT_EQ(7, vc->taskid);
  EXPECT_EQ(QStringLiteral("0%"), Percent(vc));
  EXPECT_EQ(0, vc->numberOfPreviewItemsInPreviewController(vc));  // nothing shown yet

  Poll(vc);
  EXPECT_EQ(QStringLiteral("剩余：4.00 MB  "), vc->downloadView->bytesRemained->text());
  // With all 4 MB still missing the fraction is 0, and only fractions above 0 update the ring and
  // its label.
  EXPECT_EQ(QStringLiteral("0%"), Percent(vc));
  EXPECT_DOUBLE_EQ(4.0 * kMb, vc->totalBytes);

  Poll(vc);
  // The whole size is 4 MB and 1 MB is missing, so 3 / 4 gives 75%.
  EXPECT_EQ(QStringLiteral("75%"), Percent(vc));
  EXPECT_NEAR(0.75, RingProgress(vc), 1e-9);
  // Still within the first second of the download: its speed is not shown yet.
  EXPECT_EQ(QStringLiteral("速度：-- MB/s"), vc->downloadView->speed->text());

  for (int i = 0; i < 2; ++i) {  // waiting, then running with speed 0
    Poll(vc);
    // A speed of 0 is shown at once; only speeds above 0 are held back during the first polls.
    EXPECT_EQ(QStringLiteral("速度：0.00 MB/s"), vc->downloadView->speed->text());
    // The 1 MB still missing, not 0.
    EXPECT_EQ(QStringLiteral("剩余：1.00 MB  "), vc->downloadView->bytesRemained->text());
    // Ring and percentage move only when the speed is above 0, so both keep their last values
    // here.
    EXPECT_EQ(QStringLiteral("75%"), Percent(vc));
    EXPECT_NEAR(0.75, RingProgress(vc), 1e-9);
    EXPECT_NE(nullptr, vc->timer.data());
  }
  ASSERT_TRUE(vc->lastDownloadStat.has_value());
  EXPECT_EQ(0, vc->lastDownloadStat->speed_download);
}

// The first frame claims nothing: no speed or size before the core has said one, an empty ring
// beside "0%".
TEST_F(DownloadPreviewTest, TheFirstFrameShowsNoFigureAndAnEmptyRing) {
  core_.Add(2, 1024 * 1024, 1024);
  QuQLPreviewDownloadController* vc = Open();
  EXPECT_EQ(QStringLiteral("速度：-- MB/s"), vc->downloadView->speed->text());
  EXPECT_EQ(QStringLiteral("剩余：-- MB  "), vc->downloadView->bytesRemained->text());
  EXPECT_EQ(QStringLiteral("0%"), Percent(vc));
  // This reads the angle as presented, not the target angle, so a ring still animating down from
  // an earlier fill would be caught.
  EXPECT_NEAR(-kPi / 2, vc->downloadView->progressIndicator->animLayer()->presentationEndAngle(),
              1e-9)
      << "a part of the ring is filled on screen";
}

// What the screen says while a download runs, stalls, waits and fails: the remaining size stays
// the true one at any speed, and the first second's speed (inflated while the link's buffers
// fill) is not shown.
TEST_F(DownloadPreviewTest, TheRemainingSizeStaysTrueInAStallAndAfterAFailure) {
  constexpr int64_t kMb = 1024 * 1024;
  // One poll: the status the core gives, then the three texts expected after it. With 500 ms
  // between polls the speed is withheld for (1000 + 499) / 500 = 2 running polls, so the third
  // step is the first to show one. The percentage is measured against the first 10 MB: 8 MB
  // missing gives 2 / 10 = 20%.
  const struct Step {
    int status;
    int64_t remaining;
    int64_t speed;
    const char* speed_text;
    const char* remaining_text;
    const char* percent;
  } steps[] = {
      {2, 10 * kMb, 4 * kMb, "速度：-- MB/s", "剩余：10.00 MB  ", "0%"},  // the first second
      {2, 9 * kMb, 4 * kMb, "速度：-- MB/s", "剩余：9.00 MB  ", "10%"},
      {2, 8 * kMb, kMb, "速度：1.00 MB/s", "剩余：8.00 MB  ", "20%"},
      {2, 8 * kMb, 0, "速度：0.00 MB/s", "剩余：8.00 MB  ", "20%"},  // the link is down
      {2, 8 * kMb, 0, "速度：0.00 MB/s", "剩余：8.00 MB  ", "20%"},
      {1, 0, 0, "速度：0.00 MB/s", "剩余：8.00 MB  ", "20%"},  // waiting says no size
      {2, 7 * kMb, kMb, "速度：1.00 MB/s", "剩余：7.00 MB  ", "30%"},
      {4, 0, 0, "速度：0.00 MB/s", "剩余：7.00 MB  ", "下载失败"},  // a failure says no size
  };
  for (const Step& p : steps) core_.Add(p.status, p.remaining, p.speed);
  QuQLPreviewDownloadController* vc = Open();
  int i = 0;
  for (const Step& p : steps) {
    SCOPED_TRACE(i++);
    Poll(vc);
    EXPECT_EQ(QString::fromUtf8(p.speed_text), vc->downloadView->speed->text());
    EXPECT_EQ(QString::fromUtf8(p.remaining_text), vc->downloadView->bytesRemained->text());
    EXPECT_EQ(QString::fromUtf8(p.percent), Percent(vc));
  }
  // The last step is a failure, which removes the timer instead of setting a new one.
  EXPECT_EQ(nullptr, vc->timer.data());
}

TEST_F(DownloadPreviewTest, DoneOnTheFirstPollShowsTheFileAndKeepsIt) {
  core_.Add(3, 0, 0);
  QuQLPreviewDownloadController* vc = Open();
  // A separate guarded pointer follows the overlay itself and turns null when it is deleted, which
  // is checked after the slide.
  QPointer<DownloadViewInPreview> overlay = vc->downloadView;
  // The file has to be there before the poll, because status 3 reloads the preview while the
  // answer is being applied.
  WritePartial();  // the core wrote the file
  Poll(vc);
  EXPECT_EQ(QStringLiteral("100%"), overlay->progress->text());
  // Progress 1 is the full turn: -kPi/2 + 2 * kPi = 3 * kPi/2.
  EXPECT_NEAR(3 * kPi / 2, overlay->progressIndicator->animLayer()->endAngle(), 1e-9);
  EXPECT_EQ(nullptr, vc->timer.data());
  EXPECT_TRUE(vc->downloadRanAndStopped);
  EXPECT_EQ(tmp_, vc->currentPath());
  EXPECT_EQ(1, vc->numberOfPreviewItemsInPreviewController(vc));
  // The overlay is deleted by the slide's completion through deleteLater, so the animation must
  // end and the queue must drain before the pointer is null.
  platform::Animator::instance().finishAll();
  ui_.drain();
  EXPECT_EQ(nullptr, overlay.data()) << "the overlay slid away";
  ui_.screenshot(QStringLiteral("download-preview-done"));
  Leave();
  // Completion has already set downloadRanAndStopped, so the stopDownload on leaving returns
  // before the cancellation that would delete the file. The callback still runs.
  EXPECT_TRUE(core_.shutdowns.empty());
  EXPECT_TRUE(QFileInfo::exists(tmp_));
  EXPECT_EQ(1, callbacks_);
}

TEST_F(DownloadPreviewTest, AFailedDownloadSaysSoAndStopsPolling) {
  core_.Add(4, 0, 0);
  QuQLPreviewDownloadController* vc = Open();
  Poll(vc);
  EXPECT_EQ(QStringLiteral("下载失败"), Percent(vc));
  EXPECT_EQ(nullptr, vc->timer.data());
  // An unreadable status stops polling too and leaves the texts.
  core_.script.clear();
  // The failure removed the timer, and Poll needs a pending one.
  vc->addTimer();
  Poll(vc);
  EXPECT_EQ(nullptr, vc->timer.data());
  EXPECT_EQ(QStringLiteral("下载失败"), Percent(vc));
}

TEST_F(DownloadPreviewTest, ADownloadThatNeverStartedFailsAtOnceAndPollsNothing) {
  core_.start_rc = 5;
  QuQLPreviewDownloadController* vc = Open();
  EXPECT_EQ(1, core_.downloads_started.load());
  EXPECT_EQ(QStringLiteral("下载失败"), Percent(vc));
  EXPECT_EQ(nullptr, vc->timer.data());
  // The task id stays negative, and stopDownload shuts down only ids of 0 or more.
  EXPECT_EQ(-1, vc->taskid);
  EXPECT_EQ(0, core_.queries.load());
  Leave();
  EXPECT_TRUE(core_.shutdowns.empty()) << "there is no task to cancel";
  EXPECT_EQ(1, callbacks_);
}

TEST_F(DownloadPreviewTest, LeavingWhileRunningCancelsAndDeletesTheFile) {
  core_.Add(2, 100, 10);
  QuQLPreviewDownloadController* vc = Open();
  Poll(vc);
  WritePartial();
  ui_.screenshot(QStringLiteral("download-preview-running"));
  Leave();
  // Comparing the whole list also proves that the task was cancelled just once.
  EXPECT_EQ(std::vector<int>{7}, core_.shutdowns);
  EXPECT_FALSE(QFileInfo::exists(tmp_));
  EXPECT_EQ(1, callbacks_);
}

// The bar names the file from the start: while it downloads, when it failed or never started,
// and once it shows.
TEST_F(DownloadPreviewTest, TheBarNamesTheFileInEveryStateOfTheDownload) {
  // A status of 0 means that no answer is scripted and no poll is made, as for the download that
  // never starts.
  const struct {
    const char* name;
    int start_rc;
    int status;
    const char* percent;
  } cases[] = {{"downloading", 0, 2, "0%"},
               {"failed", 0, 4, "下载失败"},
               {"never started", 5, 0, "下载失败"},
               {"done", 0, 3, "100%"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_.start_rc = c.start_rc;
    core_.script.clear();
    // The first running poll makes 4096 the whole size, so nothing counts as done and the label
    // stays at "0%".
    if (c.status != 0) core_.Add(c.status, c.status == 3 ? 0 : 4096, c.status == 3 ? 0 : 1024);
    QuQLPreviewDownloadController* vc = Open();
    if (c.status == 3) WritePartial();
    if (c.status != 0) Poll(vc);
    platform::Animator::instance().finishAll();
    ui_.drain();
    // In the done case the overlay has been deleted after its slide, so its label can no longer be
    // read.
    if (vc->downloadView != nullptr) {
      EXPECT_EQ(QString::fromUtf8(c.percent), Percent(vc));
    }
    auto* bar_title = ui_.find<QLabel>(QStringLiteral("navTitle"));
    ASSERT_NE(nullptr, bar_title);
    EXPECT_TRUE(bar_title->isVisible());
    EXPECT_EQ("big.bin", bar_title->text().toStdString());
    ui_.screenshot(QStringLiteral("download-preview-title-%1").arg(c.name).replace(' ', '-'));
    Leave();
  }
}

TEST_F(DownloadPreviewTest, ResignAndBecomeActiveStopAndResumePolling) {
  core_.Add(2, 100, 10);
  QuQLPreviewDownloadController* vc = Open();
  ASSERT_NE(nullptr, vc->timer.data());
  platform::NotificationCenter::Default().Post(platform::kApplicationWillResignActive);
  ui_.drain();
  EXPECT_EQ(nullptr, vc->timer.data());
  platform::NotificationCenter::Default().Post(platform::kApplicationDidBecomeActive);
  ui_.drain();
  ASSERT_NE(nullptr, vc->timer.data());
  // Becoming active creates and starts a new one-shot timer; a timer that merely exists would not
  // poll.
  EXPECT_TRUE(vc->timer->isActive());
}

TEST_F(DownloadPreviewTest, AnExistingFileIsShownWithoutADownload) {
  WritePartial();
  // Without a sync id syncid stays -1, which rules out the overlay, the download and, on leaving,
  // the deletion of the file.
  auto* vc = QuQLPreviewDownloadController::initWithTmpPath(tmp_);
  nav_->pushViewControllerAnimated(vc, true);
  ui_.drain();
  EXPECT_EQ(nullptr, vc->downloadView.data());
  EXPECT_EQ(0, core_.downloads_started.load());
  EXPECT_EQ(tmp_, vc->currentPath());
  EXPECT_EQ(nullptr, vc->timer.data());
  Leave();
  EXPECT_TRUE(QFileInfo::exists(tmp_));
  EXPECT_TRUE(core_.shutdowns.empty());
}

TEST(SpeedBarTest, BothPreviewsForbidTheSpeedBarWhileShown) {
  UiTestHarness ui;
  DownloadCore core;
  shell::QuKernel::ResetForTesting();
  shell::QuKernel::UseCoreForTesting(&core);
  QuQLPreviewDownloadController::setPollIntervalForTesting(3600 * 1000);
  auto* tabs = new QuTabBarViewController;
  auto* nav = new platform::NavigationController(new platform::ViewController);
  tabs->setViewControllers({nav});
  ui.window().setRootViewController(tabs);
  ui.drain();
  // Gives a known starting state, so that a false value further down can only come from a preview
  // on screen.
  tabs->unForbidSpeedBar();
  ASSERT_TRUE(tabs->shouldShowDownloading());
  auto* local = new QuQLPreviewController;
  nav->pushViewControllerAnimated(local, true);
  ui.drain();
  EXPECT_FALSE(tabs->shouldShowDownloading());
  nav->popViewControllerAnimated(true);
  ui.drain();
  EXPECT_TRUE(tabs->shouldShowDownloading());
  // The download variant sets the ban in viewWillAppear and lifts it in viewWillDisappear,
  // whatever becomes of its download.
  nav->pushViewControllerAnimated(QuQLPreviewDownloadController::initWithTmpPath(
                                      QStringLiteral("/nowhere/x"), 1, QStringLiteral("/x")),
                                  true);
  ui.drain();
  EXPECT_FALSE(tabs->shouldShowDownloading());
  nav->popViewControllerAnimated(true);
  ui.drain();
  EXPECT_TRUE(tabs->shouldShowDownloading());
  // The scripted core is a local variable, so the kernel is reset while that core still exists.
  shell::QuKernel::ResetForTesting();
  QuQLPreviewDownloadController::setPollIntervalForTesting(QuQLPreviewDownloadController::kPollMs);
}

TEST(RemoveFileBelowTest, OnlyFilesBelowTheRootThroughRealFolders) {
  QTemporaryDir dir;
  const QString root = dir.path() + QStringLiteral("/tmp");
  const QString outside = dir.path() + QStringLiteral("/outside");
  ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/tree/sub")));
  ASSERT_TRUE(QDir().mkpath(outside));
  // Creates an empty file and tells whether that worked; the file closes when f goes out of scope.
  auto touch = [](const QString& path) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly);
  };
  ASSERT_TRUE(touch(outside + QStringLiteral("/victim")));
  ASSERT_TRUE(touch(root + QStringLiteral("/tree/sub/file")));
  // A folder of the tree replaced by a link to elsewhere.
  ASSERT_TRUE(QFile::link(outside, root + QStringLiteral("/tree/linked")));
  // A file replaced by a link to a file elsewhere.
  ASSERT_TRUE(QFile::link(outside + QStringLiteral("/victim"), root + QStringLiteral("/tree/l")));
  // The refusals have different causes: a link among the parent folders, a path that is not in its
  // cleaned form, a path outside the root, a folder as the target, and the root itself. A missing
  // file counts as removed, since nothing is left there.
  const struct {
    QString path;
    bool removed;
  } cases[] = {
      {root + QStringLiteral("/tree/linked/victim"), false},
      {root + QStringLiteral("/tree/../../outside/victim"), false},
      {outside + QStringLiteral("/victim"), false},
      {root + QStringLiteral("/tree/sub"), false},
      {root, false},
      {root + QStringLiteral("/tree/l"), true},  // the link goes, not what it names
      {root + QStringLiteral("/tree/sub/file"), true},
      {root + QStringLiteral("/tree/sub/never"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.removed, RemoveFileBelow(root, c.path)) << c.path.toStdString();
  }
  // Several cases lead to this file by a link, by dots or directly; it must outlive them all.
  EXPECT_TRUE(QFileInfo::exists(outside + QStringLiteral("/victim")));
  EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/tree/sub/file")));
  // isSymLink looks at the link itself, whereas an existence check would follow it to its target.
  EXPECT_FALSE(QFileInfo(root + QStringLiteral("/tree/l")).isSymLink());
  EXPECT_TRUE(QFileInfo(root + QStringLiteral("/tree/sub")).isDir());
}

TEST(LocalPreviewTest, PagesThroughItsFilesAndRefusesOtherIndexes) {
  UiTestHarness ui;
  QTemporaryDir dir;
  QStringList paths;
  for (const char* name : {"/a.txt", "/b.txt"}) {
    QFile f(dir.path() + QString::fromLatin1(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("text");
    paths.append(f.fileName());
  }
  // This file is never created, so paging to it must show the missing state.
  paths.append(dir.path() + QStringLiteral("/not-here-yet.txt"));
  auto* nav = new platform::NavigationController(new platform::ViewController);
  ui.window().setRootViewController(nav);
  auto* vc = new QuQLPreviewController;
  vc->dataModel = paths;
  vc->setCurrentPreviewItemIndex(1);
  nav->pushViewControllerAnimated(vc, true);
  ui.drain();
  EXPECT_TRUE(vc->hidesBottomBarWhenPushed());
  EXPECT_EQ(3, vc->numberOfPreviewItemsInPreviewController(vc));
  EXPECT_EQ(paths[1], vc->currentPath());
  // Moves from index 1 to index 2, the path without a file.
  ASSERT_TRUE(ui.tap(QStringLiteral("previewNext")));
  EXPECT_EQ(platform::PreviewController::Kind::kMissing, vc->currentKind());
  shell::StartCapturingPlatformLog();
  // Valid indexes are 0 to 2, so 3 and -1 are the nearest ones outside on either side; each should
  // give an empty path and one log line.
  EXPECT_TRUE(vc->previewControllerPreviewItemAtIndex(vc, 3).isEmpty());
  EXPECT_TRUE(vc->previewControllerPreviewItemAtIndex(vc, -1).isEmpty());
  const QStringList log = shell::CapturedPlatformLog();
  // Capturing ends before the assertions, because a failed ASSERT returns from the test and would
  // leave it switched on.
  shell::StopCapturingPlatformLog();
  ASSERT_EQ(2, log.size());
  EXPECT_TRUE(log[0].contains(QStringLiteral("ERROR: index out boundary")));
}

}  // namespace
}  // namespace qv::screens
