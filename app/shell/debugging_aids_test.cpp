// The debugging aids: log switches and stopwatches, the timer broker, the read/write lock and the
// view-tree searches and dump.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <memory>
#include <thread>

#include "app/platform/testing/ui_test_harness.h"
#include "app/platform/user_defaults.h"
#include "app/shell/platform_log.h"
#include "app/shell/qu_find_super_view.h"
#include "app/shell/qu_timer_broker.h"
#include "app/shell/rw_lock.h"
#include "app/shell/smart_debugger.h"

namespace qv::shell {
namespace {

using platform::testing::UiTestHarness;

TEST(SmartDebuggerTest, SwitchesStopwatchesAndOneInstance) {
  UiTestHarness harness;
  // The debugger is a single shared instance, so the test resets it at both ends to keep its
  // switches and stopwatches apart from other tests.
  SmartDebugger::ResetForTesting();
  SmartDebugger* debugger = SmartDebugger::sharedSmartDebugger();
  EXPECT_EQ(debugger, SmartDebugger::sharedSmartDebugger());
  // Neither call yields a second instance: the first gives null and the second the same object.
  EXPECT_EQ(nullptr, SmartDebugger::allocWithZone());
  EXPECT_EQ(debugger, debugger->copyWithZone());
  // A fresh category is off, and stored as off after the first query.
  EXPECT_FALSE(debugger->isCatagoryEnable(QStringLiteral("net")));
  {
    // Reads the stored value through a separate object. The validity check tells a stored false
    // from a key that was never written, which the bool alone could not show.
    platform::UserDefaults suite(kDebuggerSuite);
    ASSERT_TRUE(suite.ObjectForKey(QStringLiteral("net")).isValid());
    EXPECT_FALSE(suite.BoolForKey(QStringLiteral("net")));
  }
  StartCapturingPlatformLog();
  // The same category is logged to while off and then while on, so the capture tests the switch
  // and not the category name.
  debugger->debug(QStringLiteral("net"), QStringLiteral("hidden"));
  debugger->setCatagoryEnable(QStringLiteral("net"), true);
  debugger->debug(QStringLiteral("net"), QStringLiteral("shown"));
  const QStringList lines = CapturedPlatformLog();
  StopCapturingPlatformLog();
  EXPECT_FALSE(lines.join('\n').contains(QStringLiteral("hidden")));
  // This matches a whole line, so it also fixes the format: the category, a space and the message.
  EXPECT_TRUE(lines.contains(QStringLiteral("net shown")));
  // Stopwatches.
  EXPECT_EQ(-1, debugger->getClockInterval(QStringLiteral("never")));
  debugger->clockStart(QStringLiteral("w"));
  const double interval = debugger->getClockInterval(QStringLiteral("w"));
  // The bounds are loose on purpose of stability: they test for a plausible reading, not for
  // accurate timing.
  EXPECT_GE(interval, 0);
  EXPECT_LT(interval, 60);
  EXPECT_GE(debugger->getClockInterval(QStringLiteral("w")), 0);  // the stopwatch stays
  debugger->cleanClock(QStringLiteral("w"));
  // A cleaned stopwatch reads -1, just like one that was never started.
  EXPECT_EQ(-1, debugger->getClockInterval(QStringLiteral("w")));
  SmartDebugger::ResetForTesting();
}

TEST(QuTimerBrokerTest, CommitsInOrderSkipsGoneTimersAndEmpties) {
  UiTestHarness harness;
  QuTimerBroker broker;
  broker.addToCurrentRunloop();
  EXPECT_EQ(QThread::currentThread(), broker.rl());
  auto* kept = new QTimer(&broker);
  // The interval is long enough that no timer fires during the test; just the active state
  // matters.
  kept->setInterval(100000);
  auto* gone = new QTimer(&broker);
  gone->setInterval(100000);
  auto* running = new QTimer(&broker);
  running->start(100000);
  // The results below show what the second value does: 0 starts the stopped timer and 1 stops the
  // running one.
  broker.registerTransaction({kept, 0});
  broker.registerTransaction({gone, 0});
  broker.registerTransaction({running, 1});
  broker.registerTransaction({nullptr, 0});  // nothing is registered for no timer
  // The timer is deleted after its registration. Its transaction still counts, giving 3 without
  // the null one, and the commit has to pass over it.
  delete gone;
  EXPECT_EQ(3, broker.pendingTransactions());
  // Registering alone commits nothing; a signal from another thread does, on the loop.
  harness.drain();
  EXPECT_FALSE(kept->isActive());
  // The join ensures that the signal has been given before the loop is drained, so the commit
  // happens within that drain.
  std::thread([&broker] { broker.signalSource(); }).join();
  harness.drain();
  EXPECT_TRUE(kept->isActive());
  EXPECT_FALSE(running->isActive());
  EXPECT_EQ(0, broker.pendingTransactions());
  struct User : IQuTimerBrokerUser {
    void setInputsrc(QuTimerBroker* b) override {
      told = true;
      broker = b;
    }
    bool told = false;
    // A non-null marker that is never dereferenced. Finding null afterwards proves that cancel
    // passed null, which a null start value could not.
    QuTimerBroker* broker = reinterpret_cast<QuTimerBroker*>(1);
  } user;
  broker.setUser(&user);
  broker.cancel();
  EXPECT_TRUE(user.told);
  EXPECT_EQ(nullptr, user.broker);
}

TEST(RWLockTest, ReadersShareWritersExclude) {
  RWLock lock;
  // The two flags fix the order between the threads: reading says that the lock is held, and
  // release lets the reader give it up.
  std::atomic<bool> reading{false};
  std::atomic<bool> release{false};
  std::thread reader([&] {
    lock.lock();
    reading = true;
    while (!release) std::this_thread::yield();
    lock.unlock();
  });
  while (!reading) std::this_thread::yield();
  // The reader is known to hold the lock at this point, so the refusal does not depend on timing.
  EXPECT_FALSE(lock.tryLockForWriting());
  EXPECT_TRUE(lock.tryLock());  // a second reader
  // Gives up this thread's share; the other reader still holds its own.
  lock.unlock();
  release = true;
  // After the join the reader has unlocked, so the writer must succeed at once.
  reader.join();
  EXPECT_TRUE(lock.tryLockForWriting());
  // Even the thread that holds the write lock cannot add a read lock.
  EXPECT_FALSE(lock.tryLock());
  lock.unlock();
}

TEST(QuFindSuperViewTest, SearchesAndTheDump) {
  UiTestHarness harness;
  QWidget root;
  root.setObjectName(QStringLiteral("root"));
  auto* level1 = new QWidget(&root);
  auto* label1 = new QLabel(level1);
  auto* level2 = new QWidget(level1);
  auto* level3 = new QPushButton(level2);
  level3->setObjectName(QStringLiteral("deep"));
  auto* label2 = new QLabel(&root);
  // The search upwards begins with the view itself, so a view of the wanted class finds itself.
  EXPECT_EQ(level3, QuFindSuperView::findSuperViewOfClass(QPushButton::staticMetaObject, level3));
  EXPECT_EQ(level2, QuFindSuperView::findSuperViewOfClass(QWidget::staticMetaObject, level2));
  // The labels hang beside the path from the button to the root, and the search looks at ancestors
  // alone.
  EXPECT_EQ(nullptr, QuFindSuperView::findSuperViewOfClass(QLabel::staticMetaObject, level3));
  EXPECT_EQ(nullptr, QuFindSuperView::findTableViewCellContainingChild(level3));
  // Depth first: the label inside the first child comes before the root's own label.
  EXPECT_EQ(label1, QuFindSuperView::findFirstChildViewOfClass(QLabel::staticMetaObject, &root));
  EXPECT_NE(label2, QuFindSuperView::findFirstChildViewOfClass(QLabel::staticMetaObject, &root));
  EXPECT_EQ(nullptr, QuFindSuperView::findFirstChildViewOfClass(QLabel::staticMetaObject, level3));
  EXPECT_EQ(QStringLiteral("abc"), QuFindSuperView::stringCatFromArray({"a", "b", "c"}));

  QuFindSuperView::ResetMarksForTesting();
  StartCapturingPlatformLog();
  QuFindSuperView::showViewTreeInfoBeginWithRootView(&root);
  const QStringList lines = CapturedPlatformLog();
  StopCapturingPlatformLog();
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Class: <QWidget")));
  bool deep_found = false;
  for (const QString& line : lines) {
    if (line.contains(QStringLiteral("name = deep")) && line.contains(QStringLiteral("Class:"))) {
      // The button is three levels below the root, through level1 and level2, so its line has
      // three markers.
      EXPECT_TRUE(line.startsWith(QStringLiteral("---  ---  ---  Class: ")));
      deep_found = true;
    }
  }
  // Without this, a dump that never mentions the button would pass the loop unnoticed.
  EXPECT_TRUE(deep_found);
  EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" handling touch")));
}

}  // namespace
}  // namespace qv::shell
