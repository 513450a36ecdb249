// The first-run screen over a fake core: its four rows, the show-passphrase box, commit refused,
// failed and accepted, keyboard avoidance, a tap ending editing, and the background deleting
// nothing.
#include "app/screens/login/qu_login_view_controller.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <memory>

#include "app/platform/animator.h"
#include "app/platform/modal_panel.h"
#include "app/platform/secure_text_field.h"
#include "app/platform/storyboard.h"
#include "app/platform/testing/ui_test_harness.h"
#include "app/platform/window.h"
#include "app/platform/work_pool.h"
#include "app/screens/login/qu_startup_failure_view_controller.h"
#include "app/shell/platform_log.h"
#include "app/shell/qu_debug_utils.h"
#include "app/shell/qu_kernel.h"
#include "core/foundation/base/errors.h"
#include "tests/support/app/fake_kernel.h"

namespace qv::screens {
namespace {

using platform::testing::UiTestHarness;

class Tabs : public platform::ViewController {
 public:
  Tabs() { setObjectName(QStringLiteral("tabs")); }
};

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<UiTestHarness>();
    shell::QuKernel::ResetForTesting();
    core_.startup_rc = ERR_CONFIG;
    shell::QuKernel::UseCoreForTesting(&core_);
    QuLoginViewController::RegisterScenes();
    QuStartupFailureViewController::RegisterScenes();
    platform::Storyboard::registerScene(
        QStringLiteral("Sync"), QStringLiteral("QuTabBarViewController"), [] { return new Tabs; });
    ASSERT_EQ(ERR_CONFIG, shell::QuKernel::singleInstance()->startupError());
    login_ = qobject_cast<QuLoginViewController*>(platform::Storyboard::instantiateViewController(
        QStringLiteral("Sync"), QStringLiteral("QuLoginViewController")));
    ASSERT_NE(nullptr, login_);
    harness_->window().setRootViewController(login_);
    harness_->drain();
  }
  void TearDown() override {
    harness_->window().setRootViewController(nullptr);
    harness_->drain();
    platform::WorkPool::Global().WaitIdle(10000);
    shell::QuKernel::ResetForTesting();
    platform::Storyboard::clear();
    harness_.reset();
  }
  bool TypePassphrase(const QString& text) {
    QLineEdit* acc = login_->acc();
    if (acc == nullptr) return false;
    acc->clear();
    return harness_->type(acc, text);
  }
  QString RootName() const {
    platform::ViewController* root = harness_->window().rootViewController();
    return root != nullptr ? root->objectName() : QString();
  }
  // The passphrase typed and committed, the start answering rc: the screen that says why.
  QPointer<QuStartupFailureViewController> FailedStartScreen(int rc) {
    if (!TypePassphrase(QStringLiteral("abcd1234"))) return nullptr;
    core_.startup_rc = rc;
    if (!harness_->tap(login_->logButton())) return nullptr;
    return qobject_cast<QuStartupFailureViewController*>(harness_->window().rootViewController());
  }
  // The start 重试 asked for runs beside the window: the root once it has ended.
  QString RootNameAfterRetry(const QPointer<QuStartupFailureViewController>& watched) {
    const QDeadlineTimer deadline(60000);
    while (watched != nullptr && watched->retrying() && !deadline.hasExpired()) {
      harness_->drain(20);
    }
    harness_->drain();
    return RootName();
  }

  std::unique_ptr<UiTestHarness> harness_;
  shell::testing::FakeKernel core_;
  QuLoginViewController* login_ = nullptr;
};

TEST_F(LoginTest, FourRowsFoundByTag) {
  ASSERT_NE(nullptr, login_->acc());
  ASSERT_NE(nullptr, login_->checkbox());
  ASSERT_NE(nullptr, login_->warningInputIlegal());
  ASSERT_NE(nullptr, login_->logButton());
  ASSERT_NE(nullptr, login_->inputChecker());
  EXPECT_EQ(login_->acc(), QuLoginViewController::viewWithTag(login_->view(), 1));
  EXPECT_EQ(login_->warningInputIlegal(), QuLoginViewController::viewWithTag(login_->view(), 2));
  EXPECT_EQ(login_->checkbox(), QuLoginViewController::viewWithTag(login_->view(), 3));
  EXPECT_EQ(login_->logButton(), QuLoginViewController::viewWithTag(login_->view(), 4));
  platform::TableView* table = login_->tableView();
  EXPECT_EQ(4, table->numberOfRowsInSection(0));
  const int heights[] = {18, 60, 44, 100};
  for (int row = 0; row < 4; ++row) {
    EXPECT_EQ(heights[row], table->rectForRowAtIndexPath({0, row}).height()) << row;
  }
  EXPECT_TRUE(platform::IsSecureTextEntry(login_->acc()));
  EXPECT_TRUE(login_->acc()->isClearButtonEnabled());
  EXPECT_EQ(QStringLiteral("QuLoginViewController"), login_->restorationIdentifier());
  EXPECT_FALSE(login_->shouldAutorotate());
  harness_->screenshot(QStringLiteral("login-unit"));
}

TEST_F(LoginTest, ShowPassphraseBoxTogglesFromTheFirstTap) {
  ASSERT_TRUE(TypePassphrase(QStringLiteral("abcd1234")));
  const QPixmap unchecked = login_->checkbox()->icon().pixmap(20).copy();
  ASSERT_TRUE(harness_->tap(login_->checkbox()));
  EXPECT_TRUE(login_->selected());
  EXPECT_FALSE(platform::IsSecureTextEntry(login_->acc()));
  EXPECT_NE(unchecked.toImage(), login_->checkbox()->icon().pixmap(20).toImage());
  EXPECT_EQ(8, login_->acc()->cursorPosition());
  EXPECT_EQ(QStringLiteral("abcd1234"), login_->acc()->text());
  ASSERT_TRUE(harness_->tap(login_->checkbox()));
  EXPECT_FALSE(login_->selected());
  EXPECT_TRUE(platform::IsSecureTextEntry(login_->acc()));
  EXPECT_EQ(unchecked.toImage(), login_->checkbox()->icon().pixmap(20).toImage());
}

TEST_F(LoginTest, ShortPassphraseShowsTheRuleAndStays) {
  ASSERT_TRUE(TypePassphrase(QStringLiteral("abcdefg")));
  ASSERT_TRUE(harness_->tap(login_->logButton()));
  EXPECT_EQ(shell::kPassphraseRuleText, login_->warningInputIlegal()->text());
  EXPECT_TRUE(core_.initialize_passwords.empty());
  EXPECT_EQ(login_, harness_->window().rootViewController());
}

TEST_F(LoginTest, FailedInitialisationKeepsTheScreenWithTheErrorText) {
  core_.initialize_rc = ERR_INVALID_PATH;
  ASSERT_TRUE(TypePassphrase(QStringLiteral("abcd1234")));
  shell::StartCapturingPlatformLog();
  ASSERT_TRUE(harness_->tap(login_->logButton()));
  const QStringList lines = shell::CapturedPlatformLog();
  shell::StopCapturingPlatformLog();
  // The failure goes through the bridge, which names it in the log.
  EXPECT_TRUE(lines.contains(
      QStringLiteral("QuKernel InitializeKernelWithAccount:password: Kernel Initialize: ") +
      shell::QuDebugUtils::enum2str(ERR_INVALID_PATH)));
  EXPECT_EQ(login_, harness_->window().rootViewController());
  auto* title = harness_->find<QLabel>(QStringLiteral("alertTitle"));
  ASSERT_NE(nullptr, title);
  EXPECT_EQ(kInitializeFailedTitle, title->text());
  // In the user's words, never the core's English text alone.
  auto* message = harness_->find<QLabel>(QStringLiteral("alertMessage"));
  ASSERT_NE(nullptr, message);
  EXPECT_TRUE(message->text().startsWith(QStringLiteral("数据文件夹的路径无效")))
      << message->text().toStdString();
  EXPECT_TRUE(message->text().contains(QStringLiteral("错误码：57")));
  EXPECT_FALSE(message->text().contains(shell::QuDebugUtils::enum2str(ERR_INVALID_PATH)));
  ASSERT_TRUE(harness_->answerAlert(QStringLiteral("确定")));
  // A second try that succeeds reaches the tab bar.
  core_.initialize_rc = ERR_OK;
  core_.startup_rc = ERR_OK;
  ASSERT_TRUE(harness_->tap(login_->logButton()));
  EXPECT_EQ(QStringLiteral("tabs"), RootName());
}

TEST_F(LoginTest, LegalPassphraseInitialisesAndShowsTheTabBar) {
  ASSERT_TRUE(TypePassphrase(QStringLiteral("abcd1234")));
  core_.startup_rc = ERR_OK;
  ASSERT_TRUE(harness_->tap(login_->logButton()));
  ASSERT_EQ(1u, core_.initialize_passwords.size());
  EXPECT_EQ(shell::QuKernel::accountPassword().toStdString(), core_.initialize_passwords[0]);
  EXPECT_EQ(QStringLiteral("tabs"), RootName());
}

// A start that fails after a good initialisation leaves the core stopped: the screen that says why,
// as at launch, not the tab bar over a stopped core.
TEST_F(LoginTest, StartFailingAfterAGoodInitialisationSaysWhy) {
  QPointer<QuStartupFailureViewController> failure = FailedStartScreen(ERR_DATA_NOT_WRITABLE);
  ASSERT_FALSE(failure.isNull());
  EXPECT_EQ(QStringLiteral("数据文件夹不可写"), failure->headline()->text());
  EXPECT_TRUE(failure->detail()->text().contains(shell::QuKernel::getAppDocumentPath()));
  // Once the core starts, 重试 leads on to the tab bar.
  core_.startup_rc = ERR_OK;
  ASSERT_TRUE(harness_->tap(failure->retryButton()));
  EXPECT_EQ(QStringLiteral("tabs"), RootNameAfterRetry(failure));
}

// 重试 asks for a start that may take long (folders waiting for their records): the window stays
// live meanwhile and says the start is under way, 重试 and 更改端口 off, and moves on when it ends.
TEST_F(LoginTest, RetryLeavesTheWindowLiveWhileTheStartRuns) {
  QPointer<QuStartupFailureViewController> failure = FailedStartScreen(ERR_ADDRINUSE);
  ASSERT_FALSE(failure.isNull());
  core_.startup_rc = ERR_OK;
  size_t starts_before = 0;
  {
    std::lock_guard<std::mutex> lock(core_.mutex);
    starts_before = core_.startup_ports.size();
  }
  core_.hold_startup = true;
  // A click, with the events it posts handled: the harness's tap would wait for the start.
  QTest::mouseClick(failure->retryButton(), Qt::LeftButton);
  harness_->drain(100);
  EXPECT_EQ(failure.data(), harness_->window().rootViewController())
      << "the window waited for the start";
  EXPECT_TRUE(failure->retrying());
  EXPECT_FALSE(failure->retryButton()->isEnabled());
  EXPECT_FALSE(failure->portButton()->isEnabled());
  EXPECT_TRUE(failure->retried()->isVisible());
  EXPECT_TRUE(failure->retried()->text().startsWith(QStringLiteral("正在重试")))
      << failure->retried()->text().toStdString();
  // A second retry (the port alert's) starts nothing more.
  failure->retry();
  core_.hold_startup = false;
  EXPECT_EQ(QStringLiteral("tabs"), RootNameAfterRetry(failure));
  std::lock_guard<std::mutex> lock(core_.mutex);
  EXPECT_EQ(starts_before + 1, core_.startup_ports.size()) << "one start for 重试";
}

// The discovery port taken at start: the screen names the port, and 更改端口 reaches what the
// settings would (out of reach over a stopped core): the port typed there is asked for at once.
TEST_F(LoginTest, TakenPortScreenNamesThePortAndOffersAnother) {
  core_.startup_log = {{2, "Port(9000) has been used."}};
  QPointer<QuStartupFailureViewController> failure = FailedStartScreen(ERR_ADDRINUSE);
  ASSERT_FALSE(failure.isNull());
  EXPECT_EQ(QStringLiteral("设备发现端口已被占用"), failure->headline()->text());
  EXPECT_TRUE(failure->detail()->text().contains(QStringLiteral("9000")))
      << failure->detail()->text().toStdString();
  ASSERT_TRUE(harness_->tap(QStringLiteral("startupFailurePort")));
  auto* field = harness_->find<QLineEdit>(QStringLiteral("alertTextField0"));
  ASSERT_NE(nullptr, field);
  auto* ok = harness_->find<QPushButton>(QStringLiteral("alertButton1"));
  ASSERT_NE(nullptr, ok);
  ASSERT_TRUE(harness_->type(field, QStringLiteral("80")));
  EXPECT_FALSE(ok->isEnabled());
  field->clear();
  ASSERT_TRUE(harness_->type(field, QStringLiteral("9100")));
  EXPECT_TRUE(ok->isEnabled());
  core_.startup_rc = ERR_OK;
  core_.startup_log.clear();
  ASSERT_TRUE(harness_->tap(ok));
  harness_->drain();
  EXPECT_EQ(QStringLiteral("tabs"), RootNameAfterRetry(failure));
  std::lock_guard<std::mutex> lock(core_.mutex);
  ASSERT_FALSE(core_.startup_ports.empty());
  EXPECT_EQ(9100, core_.startup_ports.back());
}

TEST_F(LoginTest, ReturnKeyCommitsThroughTheChecker) {
  ASSERT_TRUE(TypePassphrase(QStringLiteral("abcd1234")));
  core_.startup_rc = ERR_OK;
  QTest::keyClick(login_->acc(), Qt::Key_Return);
  harness_->drain();
  EXPECT_EQ(QStringLiteral("tabs"), RootName());
}

// The screen is there for the passphrase: typing as it appears, without a click, lands in the
// field, also on a second first-run screen made the window's root (after a reset).
TEST_F(LoginTest, ThePassphraseFieldHasTheKeyboardWhenTheScreenAppears) {
  harness_->typeAtKeyboard(QStringLiteral("abcd1234"));
  EXPECT_EQ(QStringLiteral("abcd1234"), login_->acc()->text());
  auto* again =
      qobject_cast<QuLoginViewController*>(platform::Storyboard::instantiateViewController(
          QStringLiteral("Sync"), QStringLiteral("QuLoginViewController")));
  ASSERT_NE(nullptr, again);
  harness_->window().setRootViewController(again);
  harness_->drain();
  harness_->typeAtKeyboard(QStringLiteral("efgh5678"));
  EXPECT_EQ(QStringLiteral("efgh5678"), again->acc()->text());
  login_ = again;
}

TEST_F(LoginTest, KeyboardMovesTheContentAndATapEndsEditing) {
  ASSERT_TRUE(TypePassphrase(QStringLiteral("ab")));
  ASSERT_TRUE(login_->acc()->hasFocus());
  harness_->fakeKeyboard(216);
  platform::Animator::instance().finishAll();
  EXPECT_EQ(-216, login_->contentOffset());
  const int top = login_->contentview()->y();
  harness_->hideKeyboard();
  platform::Animator::instance().finishAll();
  EXPECT_EQ(0, login_->contentOffset());
  EXPECT_EQ(top + 216, login_->contentview()->y());
  // A tap on the content (outside the field) ends editing; the checker's timer stops with it.
  ASSERT_TRUE(login_->inputChecker()->timerRunning());
  QTest::mouseClick(login_->contentview(), Qt::LeftButton, {}, QPoint(5, 5));
  harness_->drain();
  EXPECT_FALSE(login_->acc()->hasFocus());
  EXPECT_FALSE(login_->inputChecker()->timerRunning());
}

// Esc puts the keyboard away, as a tap beside the field does: the half-typed passphrase stays
// where it is, unsent, and the screen stays; nothing closes or quits.
TEST_F(LoginTest, EscapeEndsEditingAndKeepsTheScreenAndTheText) {
  harness_->typeAtKeyboard(QStringLiteral("abc"));
  ASSERT_TRUE(login_->acc()->hasFocus());
  ASSERT_TRUE(login_->inputChecker()->timerRunning());
  harness_->pressAtKeyboard(Qt::Key_Escape);
  EXPECT_FALSE(login_->acc()->hasFocus());
  EXPECT_FALSE(login_->inputChecker()->timerRunning());
  EXPECT_EQ(QStringLiteral("abc"), login_->acc()->text());
  EXPECT_EQ(login_, harness_->window().rootViewController());
  EXPECT_TRUE(harness_->window().isVisible());
  EXPECT_EQ(nullptr, platform::ModalPanel::Topmost());
  EXPECT_TRUE(core_.initialize_passwords.empty());
  // Typing now reaches nothing; a click in the field takes the keyboard back.
  harness_->typeAtKeyboard(QStringLiteral("d"));
  EXPECT_EQ(QStringLiteral("abc"), login_->acc()->text());
  QTest::mouseClick(login_->acc(), Qt::LeftButton, {}, login_->acc()->rect().center());
  harness_->drain();
  EXPECT_TRUE(login_->acc()->hasFocus());
}

TEST_F(LoginTest, BackgroundDeletesNothing) {
  const QString data = shell::QuKernel::getAppDocumentPath();
  const QString synced = data + QStringLiteral("/local_sync_dir/photos/a.jpg");
  ASSERT_TRUE(QDir().mkpath(QFileInfo(synced).path()));
  QFile file(synced);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("x");
  file.close();
  harness_->background();
  platform::WorkPool::Global().WaitIdle(10000);
  harness_->foreground();
  EXPECT_TRUE(QFileInfo::exists(synced));
  EXPECT_EQ(login_, harness_->window().rootViewController());
}

}  // namespace
}  // namespace qv::screens
