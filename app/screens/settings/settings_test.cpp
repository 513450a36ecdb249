// The settings family over a fake core: the rows with the masked passphrase, the port dialogs,
// the IP row in network namespaces of its own, the support group, reset, the passphrase change,
// feedback against a loopback HTTP server, and the about screen.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>
#include <QUrlQuery>
#include <algorithm>
#include <memory>
#include <mutex>

#include "app/platform/alert_view.h"
#include "app/platform/animator.h"
#include "app/platform/modal_panel.h"
#include "app/platform/navigation_controller.h"
#include "app/platform/restoration_archive.h"
#include "app/platform/secure_text_field.h"
#include "app/platform/storyboard.h"
#include "app/platform/tab_bar_controller.h"
#include "app/platform/testing/ui_test_harness.h"
#include "app/platform/url_opener.h"
#include "app/platform/window.h"
#include "app/screens/settings/qu_about.h"
#include "app/screens/settings/qu_feedback_view_controller.h"
#include "app/screens/settings/qu_set_token_view_controller.h"
#include "app/screens/settings/qu_settings_view_controller.h"
#include "app/screens/settings/settings_scenes.h"
#include "app/screens/settings/support_settings.h"
#include "app/shell/platform_log.h"
#include "app/shell/qu_app_delegate.h"
#include "app/shell/qu_global_persist.h"
#include "app/shell/qu_kernel.h"
#include "tests/support/app/fake_kernel.h"
#include "tests/support/http_capture_server.h"

namespace qv::screens {
namespace {

using platform::testing::UiTestHarness;

// The fake core with settable ports and account, and the account changes it saw.
class SettingsKernel : public shell::testing::FakeKernel {
 public:
  // What the three port setters answer. 0 accepts and stores the port; anything else is returned
  // to the caller and leaves the port as it was.
  int port_rc = 0;
  int route_port = 9527;
  int data_port = 9525;
  // The answer of SetAccount. A nonzero value refuses the change but the attempt is still
  // recorded.
  int account_rc = 0;
  std::string account = "oldpassphrase1";
  std::vector<std::pair<std::string, std::string>> accounts;  // guarded by mutex

  std::string GetAccountName() override {
    std::lock_guard<std::mutex> lock(mutex);
    return account;
  }
  // Records the attempt before looking at account_rc, so a test can count refused calls too. Only
  // an accepted call changes what GetAccountName gives back, which is how the settings row can
  // show a new passphrase afterwards.
  int SetAccount(const char* token, const char* password) override {
    std::lock_guard<std::mutex> lock(mutex);
    accounts.emplace_back(token, password);
    if (account_rc == 0) account = token;
    return account_rc;
  }
  int GetRoutePort() override { return route_port; }
  int GetDataPort() override { return data_port; }
  int SetRoutePort(int port) override {
    if (port_rc == 0) route_port = port;
    return port_rc;
  }
  int SetDataPort(int port) override {
    if (port_rc == 0) data_port = port;
    return port_rc;
  }
  // The discover port is kept by the base fake, so this override only adds the refusal and passes
  // an accepted port on.
  int SetDiscoverPort(int port) override {
    if (port_rc != 0) return port_rc;
    return FakeKernel::SetDiscoverPort(port);
  }
};

// Gives each test a window, the fake core behind the bridge and a storyboard holding just the
// settings scenes. The controller pointers are set by Show() or ShowInTabs() and refer to the
// latest screen shown; TapRow() works on settings_, so one of the two has to run first.
class SettingsTest : public ::testing::Test {
 protected:
  // The fake core is installed before any screen exists, since the settings screen reads its ports
  // and passphrase through the bridge. The storyboard is emptied first, so that registering the
  // scenes again starts from nothing. Log capture is on before the first screen loads, so the
  // checks for a leaked passphrase cover loading as well.
  void SetUp() override {
    harness_ = std::make_unique<UiTestHarness>();
    shell::QuKernel::ResetForTesting();
    shell::QuKernel::UseCoreForTesting(&fake_);
    platform::Storyboard::clear();
    RegisterSettingScenes();
    shell::StartCapturingPlatformLog();
  }
  // Takes the screens down and drains the events they leave behind while the fake core is still
  // installed, and only then resets the bridge. The harness goes last, because its window and
  // event draining are needed until then.
  void TearDown() override {
    shell::StopCapturingPlatformLog();
    harness_->window().setRootViewController(nullptr);
    harness_->drain();
    // Turns URL capture on again for every scheme, as the support group test stops it and the
    // opener is shared by the whole process.
    platform::UrlOpener::Instance().CaptureSchemes({QStringLiteral("*")});
    shell::QuKernel::ResetForTesting();
    harness_.reset();
  }

  // Instantiates the tab's root by name, as the program would, and takes the settings screen from
  // the top of its stack. Calling it again builds a new pair of controllers and moves nav_ and
  // settings_ to them, so pointers kept from an earlier call must not be used.
  QuSettingsViewController* Show() {
    nav_ = qobject_cast<platform::NavigationController*>(
        platform::Storyboard::instantiateViewController("Setting", "SettingRoot"));
    settings_ = qobject_cast<QuSettingsViewController*>(nav_->topViewController());
    harness_->window().setRootViewController(nav_);
    harness_->drain();
    return settings_;
  }

  // The settings as the program shows them: the third tab of a tab bar.
  QuSettingsViewController* ShowInTabs() {
    nav_ = qobject_cast<platform::NavigationController*>(
        platform::Storyboard::instantiateViewController("Setting", "SettingRoot"));
    settings_ = qobject_cast<QuSettingsViewController*>(nav_->topViewController());
    tabs_ = new platform::TabBarController;
    // Two empty navigation controllers take the first two places, so the settings land at index 2,
    // the third tab.
    tabs_->setViewControllers({new platform::NavigationController(new platform::ViewController),
                               new platform::NavigationController(new platform::ViewController),
                               nav_});
    tabs_->setSelectedIndex(2);
    harness_->window().setRootViewController(tabs_);
    harness_->drain();
    return settings_;
  }

  // A widget's place in the window, as the user sees it.
  QRect InWindow(const QWidget* w) {
    // mapTo gives the position relative to the window, so rectangles of widgets with different
    // parents can be compared directly.
    return QRect(w->mapTo(&harness_->window(), QPoint(0, 0)), w->size());
  }

  // Finds the row by its identifier, not its position, so tests don't depend on the order of rows.
  // A hidden row has a negative section and fails the assertion; that leaves only this helper, and
  // the calling test runs on.
  void TapRow(const QString& identifier) {
    const platform::IndexPath ip = settings_->indexPathOf(identifier);
    ASSERT_GE(ip.section, 0) << identifier.toStdString();
    settings_->tableView()->tapRowAtIndexPath(ip);
    harness_->drain();
  }

  QString Log() { return shell::CapturedPlatformLog().join("\n"); }

  // Declared before harness_ and therefore destroyed after it, so the core outlasts the window.
  SettingsKernel fake_;
  std::unique_ptr<UiTestHarness> harness_;
  platform::NavigationController* nav_ = nullptr;
  platform::TabBarController* tabs_ = nullptr;
  QuSettingsViewController* settings_ = nullptr;
};

// Checks that the rows mirror the core and that the passphrase stays on the screen. The route and
// data ports are the starting values of SettingsKernel; 8848 comes from the base fake, which holds
// the discover port.
TEST_F(SettingsTest, RowsShowTheDeviceAndAMaskedReadOnlyPassphrase) {
  Show();
  EXPECT_EQ(QStringLiteral("设置"), settings_->title());
  EXPECT_EQ(QStringLiteral("name"), settings_->deviceName()->text());
  EXPECT_EQ(QStringLiteral("9527"), settings_->deviceRoutePort()->text());
  EXPECT_EQ(QStringLiteral("9525"), settings_->deviceDataPort()->text());
  EXPECT_EQ(QStringLiteral("8848"), settings_->deviceDiscoverPort()->text());
  EXPECT_FALSE(settings_->deviceIp()->text().isEmpty());
  QLineEdit* token = settings_->deviceToken();
  // The field holds the passphrase in clear and only its echo mode masks it. Anything that saves
  // or logs a field's text could therefore leak it, which is why the archive and the log are
  // searched below.
  EXPECT_EQ(QStringLiteral("oldpassphrase1"), token->text());
  EXPECT_TRUE(platform::IsSecureTextEntry(token));
  EXPECT_EQ(QLineEdit::Password, token->echoMode());
  EXPECT_TRUE(token->isReadOnly());
  EXPECT_EQ(1, harness_->analyticsLog().count("begin event_open_favorite_file"));
  // Tapping the name or IP row opens nothing.
  TapRow(QStringLiteral("DeviceNameCell"));
  TapRow(QStringLiteral("DeviceIpCell"));
  EXPECT_EQ(nullptr, platform::ModalPanel::Topmost());
  EXPECT_EQ(1, nav_->viewControllers().size());
  // The passphrase reaches neither the log nor the restoration archive (the tab's identifier, so
  // that the screen's state is written).
  nav_->setRestorationIdentifier(QStringLiteral("QuSettingsNavigation"));
  ASSERT_TRUE(platform::RestorationArchive::Save(nav_));
  // Proves that the archive has content; without this, the search for the passphrase would also
  // pass on an empty archive.
  EXPECT_FALSE(platform::RestorationArchive::Paths().isEmpty());
  QFile archive(platform::RestorationArchive::FilePath());
  ASSERT_TRUE(archive.open(QIODevice::ReadOnly));
  EXPECT_FALSE(archive.readAll().contains("oldpassphrase1"));
  EXPECT_FALSE(Log().contains("oldpassphrase1"));
}

// Takes each port row through a refused and then an accepted change. The fake's port_rc decides
// the answer, and the row's own accessor, held as a member pointer, reads the label that should
// stay or change.
TEST_F(SettingsTest, PortDialogsEnableOnlyLegalPortsAndApplyTheAnswer) {
  Show();
  const struct {
    const char* row;
    const char* title;
    QLabel* (QuSettingsViewController::*label)() const;
  } rows[] = {
      {"RoutePortSettingCell", "设置数据响应端口", &QuSettingsViewController::deviceRoutePort},
      {"PubPortSettingCell", "设置数据传输端口", &QuSettingsViewController::deviceDataPort},
      {"DiscoverPortSettingCell", "设置设备发现端口",
       &QuSettingsViewController::deviceDiscoverPort},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row);
    // A refused port keeps the labels.
    fake_.port_rc = 2;
    TapRow(QString::fromLatin1(r.row));
    auto* title = harness_->find<QLabel>(QStringLiteral("alertTitle"));
    ASSERT_NE(nullptr, title);
    EXPECT_EQ(QString::fromUtf8(r.title), title->text());
    auto* field = harness_->find<QLineEdit>(QStringLiteral("alertTextField0"));
    auto* ok = harness_->find<QPushButton>(QStringLiteral("alertButton1"));
    ASSERT_NE(nullptr, field);
    ASSERT_NE(nullptr, ok);
    // Legal ports run from 1024 to 65535, so the table tries both limits and the numbers just
    // outside them. An empty field counts as 0, and "80x" as its leading digits, 80; both are
    // below 1024. The legal 9600 comes last, because it stays in the field and is what the
    // confirmation below submits.
    const struct {
      const char* text;
      bool enabled;
    } inputs[] = {{"1023", false}, {"65536", false}, {"1024", true}, {"65535", true},
                  {"", false},     {"80x", false},   {"9600", true}};
    for (const auto& in : inputs) {
      SCOPED_TRACE(in.text);
      field->clear();
      harness_->type(field, QString::fromLatin1(in.text));
      EXPECT_EQ(in.enabled, ok->isEnabled());
    }
    const QString before = (settings_->*r.label)()->text();
    ASSERT_TRUE(harness_->answerAlert(QStringLiteral("确定")));
    EXPECT_EQ(before, (settings_->*r.label)()->text());
    // After a refusal the dialog's item stays set, while an accepted port puts it back to kNone,
    // as checked further down.
    EXPECT_NE(0, settings_->settingItem());
    // The requested port is logged even though the core refused it.
    EXPECT_TRUE(Log().contains("New Port:9600"));
    // An accepted one sets the label.
    fake_.port_rc = 0;
    TapRow(QString::fromLatin1(r.row));
    field = harness_->find<QLineEdit>(QStringLiteral("alertTextField0"));
    ASSERT_NE(nullptr, field);
    harness_->type(field, QStringLiteral("9600"));
    ASSERT_TRUE(harness_->answerAlert(QStringLiteral("确定")));
    EXPECT_EQ(QStringLiteral("9600"), (settings_->*r.label)()->text());
    EXPECT_EQ(0, settings_->settingItem());
  }
  // Three rows with two confirmed dialogs each, one refused and one accepted, make six events. The
  // count is taken before the cancelled dialog below.
  EXPECT_EQ(6, harness_->analyticsLog().count("event event_change_port"));
  // Cancelling keeps the dialog's item and changes nothing.
  TapRow(QStringLiteral("RoutePortSettingCell"));
  ASSERT_TRUE(harness_->answerAlert(QStringLiteral("取消")));
  EXPECT_EQ(QuSettingsViewController::kRoutePort, settings_->settingItem());
}

// The IP row in a fresh network namespace, in a child process (the test process keeps its own).
QString IpInNamespace(const char* setup) {
  // The child writes the address into out[1] and the parent reads it from out[0]. Errors come back
  // as text rather than as assertions, so a failed setup shows up in the caller's comparison:
  // "child failed 2" means that unshare was refused, "child failed 3" that the setup command
  // failed.
  int out[2];
  if (pipe(out) != 0) return QStringLiteral("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    // The namespace is entered before the setup command runs, so the shell started by system()
    // inherits it and its "ip" commands leave the host's interfaces alone. Leaving through _exit
    // skips the exit handlers and buffered output copied from the test process.
    if (unshare(CLONE_NEWNET) != 0) _exit(2);
    if (setup != nullptr && system(setup) != 0) _exit(3);
    const QByteArray ip = QuSettingsViewController::getIPAddress().toUtf8();
    (void)!write(out[1], ip.constData(), ip.size());
    _exit(0);
  }
  // The parent has to close its copy of the writing end, or read() would never report the end of
  // the data and the loop would hang. Reading until then also comes before waitpid, so a child
  // can't block on a full pipe while the parent waits for its exit.
  close(out[1]);
  QByteArray answer;
  char buf[128];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return QStringLiteral("child failed %1").arg(WEXITSTATUS(status));
  }
  return QString::fromUtf8(answer);
}

TEST_F(SettingsTest, IpRowReadsTheFirstUpNonLoopbackAddress) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  // With only the loopback interface up no address qualifies, and the row's text is "未知"
  // (unknown).
  EXPECT_EQ(QStringLiteral("未知"), IpInNamespace("ip link set lo up"));
  // A veth interface comes as a pair, and an end has a carrier only while both are up. That is why
  // the peer qvb0 is raised too, although only qva0 carries an address. The prefix length /24 is
  // not part of the result.
  EXPECT_EQ(QStringLiteral("10.99.0.7"),
            IpInNamespace("ip link set lo up && ip link add qva0 type veth peer name qvb0 && "
                          "ip addr add 10.99.0.7/24 dev qva0 && ip link set qva0 up && "
                          "ip link set qvb0 up"));
  // A link that is down does not count.
  EXPECT_EQ(QStringLiteral("未知"), IpInNamespace("ip link add qva0 type veth peer name qvb0 && "
                                                  "ip addr add 10.99.0.7/24 dev qva0"));
}

TEST_F(SettingsTest, SupportGroupRowOpensTheChatCardOrFlashesTheNotice) {
  Show();
  // Unset, the row is hidden.
  EXPECT_LT(settings_->indexPathOf(QStringLiteral("JoinQQGroup")).section, 0);
  // The number is set while a screen without the row is showing. That screen is dropped and a new
  // one shown, and the new one has the row.
  SupportSettings::setSupportGroupNumber(QStringLiteral("123456789"));
  harness_->window().setRootViewController(nullptr);
  harness_->drain();
  Show();
  // A cancelled port dialog, then the support group: the card opens and no dialog follows.
  TapRow(QStringLiteral("PubPortSettingCell"));
  ASSERT_TRUE(harness_->answerAlert(QStringLiteral("取消")));
  TapRow(QStringLiteral("JoinQQGroup"));
  // The cancelled dialog left settingItem() at kDataPort. Opening the group card must not take
  // that leftover item as a request for another port dialog.
  EXPECT_EQ(nullptr, platform::ModalPanel::Topmost());
  const std::vector<QUrl> urls = harness_->captureUrls();
  ASSERT_EQ(1u, urls.size());
  EXPECT_EQ(QStringLiteral("mqqapi"), urls[0].scheme());
  EXPECT_EQ(QStringLiteral("card"), urls[0].host());
  EXPECT_EQ(QStringLiteral("/show_pslcard"), urls[0].path());
  const QUrlQuery query(urls[0]);
  EXPECT_EQ(QStringLiteral("123456789"), query.queryItemValue("uin"));
  // Only the group number was set, so the key has to be the default one. The query is compared
  // item by item, which leaves the order of its items free.
  EXPECT_EQ(kSupportGroupKeyDefault, query.queryItemValue("key"));
  EXPECT_EQ(QStringLiteral("group"), query.queryItemValue("card_type"));
  // No chat application on this desktop: the notice flashes in and out.
  platform::UrlOpener::Instance().StopCapturing();
  // With capturing stopped the address goes to the desktop, where no application takes it, so
  // joinGroup() returns false and starts the notice. TearDown turns capturing on again.
  EXPECT_FALSE(settings_->joinGroup());
  // The two waits follow the fade in order, first up to nearly 1 and then back to nearly 0.
  // qWaitFor keeps the event loop running, so the animation can advance, and the margins of 0.01
  // spare an exact comparison of doubles.
  EXPECT_TRUE(QTest::qWaitFor([this] { return settings_->warningAlpha() > 0.99; }, 5000));
  EXPECT_TRUE(QTest::qWaitFor([this] { return settings_->warningAlpha() < 0.01; }, 10000));
}

TEST_F(SettingsTest, ResetConfirmedAndCancelled) {
  shell::QuAppDelegate app;
  // The delegate only borrows the harness's window; the last line of the test takes it away again
  // before the local delegate is destroyed.
  app.setWindow(&harness_->window(), false);
  Show();
  // 9700 differs from the fake's 8848, so finding it after the reset shows that the saved value
  // survived and was not merely replaced by the core's port.
  shell::QuGlobalPersist::sharedQuGlobalPersist()->saveInteger(9700, shell::kCurrentDiscoverPort);
  const QString data = shell::QuKernel::getAppDocumentPath();
  ASSERT_TRUE(QDir(data).exists());
  TapRow(QStringLiteral("ResetAllSettingsCell"));
  EXPECT_EQ(QuSettingsViewController::kReset, settings_->settingItem());
  ASSERT_TRUE(harness_->answerAlert(QStringLiteral("取消")));
  harness_->drain();
  EXPECT_TRUE(QDir(data).exists());
  EXPECT_FALSE(Log().contains("RESET ALL SETTINGS"));
  TapRow(QStringLiteral("ResetAllSettingsCell"));
  ASSERT_TRUE(harness_->answerAlert(QStringLiteral("确定")));
  // An empty job run synchronously on the bridge's queue returns once the work queued ahead of it
  // is done. The drain after it then delivers whatever that work posted to the main thread.
  // Without both, the checks below could run before the reset has finished.
  shell::QuKernel::sharedQuKernel()->queue().Sync([] {});
  harness_->drain();
  EXPECT_TRUE(Log().contains("RESET ALL SETTINGS"));
  EXPECT_FALSE(QDir(data).exists());
  // The reset removes the data directory but leaves the saved discover port in place.
  EXPECT_EQ(9700, shell::QuGlobalPersist::sharedQuGlobalPersist()
                      ->objectForKey(shell::kCurrentDiscoverPort)
                      .toInt());
  app.setWindow(nullptr, false);
}

// Visits the passphrase screen three times: a refused change repeated with success, a commit of
// the unchanged text, and a text that is too short. The number of calls recorded by the fake shows
// which commits reached the core.
TEST_F(SettingsTest, PassphraseChange) {
  Show();
  TapRow(QStringLiteral("DeviceTokenSettingCell"));
  auto* token = qobject_cast<QuSetTokenViewController*>(nav_->topViewController());
  ASSERT_NE(nullptr, token);
  EXPECT_TRUE(token->hidesBottomBarWhenPushed());
  EXPECT_EQ(QStringLiteral("设置同步口令"), token->title());
  platform::SecureTextField* field = token->textField();
  // The screen opens with the current passphrase already in the field, which is why a commit
  // without typing further down submits the old value.
  EXPECT_EQ(QStringLiteral("oldpassphrase1"), field->text());
  EXPECT_TRUE(field->isSecureTextEntry());
  // The box shows the passphrase in clear, then masks it again.
  ASSERT_TRUE(harness_->tap(token->checkBut()));
  EXPECT_FALSE(field->isSecureTextEntry());
  EXPECT_TRUE(token->checkedStatus());
  ASSERT_TRUE(harness_->tap(token->checkBut()));
  EXPECT_TRUE(field->isSecureTextEntry());

  // A refused change keeps the screen and says why.
  fake_.account_rc = 2;
  field->setText(QStringLiteral("newpassphrase2"));
  token->commit();
  harness_->drain();
  EXPECT_EQ(token, nav_->topViewController());
  auto* message = harness_->find<QLabel>(QStringLiteral("alertMessage"));
  ASSERT_NE(nullptr, message);
  // In the user's words with the code, not the core's English text.
  EXPECT_EQ(QStringLiteral("同步核心出错（错误码 2）"), message->text());
  ASSERT_TRUE(harness_->answerAlert(QStringLiteral("确定")));
  // Accepted: both passphrase screens give the bridge's one account password.
  fake_.account_rc = 0;
  // The refusal left the screen and its text in place, so the same passphrase is submitted again
  // without being entered anew.
  token->commit();
  harness_->drain();
  EXPECT_NE(token, nav_->topViewController());
  // The refused and the accepted attempt are both recorded, so index 1 is the accepted one.
  ASSERT_EQ(2u, fake_.accounts.size());
  EXPECT_EQ("newpassphrase2", fake_.accounts[1].first);
  EXPECT_EQ(shell::QuKernel::accountPassword().toStdString(), fake_.accounts[1].second);
  harness_->drain();
  // The accepted call changed the fake's account, and the settings row shows it once the screen is
  // back on top.
  EXPECT_EQ(QStringLiteral("newpassphrase2"), settings_->deviceToken()->text());
  EXPECT_FALSE(Log().contains("newpassphrase2"));

  // The unchanged passphrase still reaches the core; a short one does not; "取消" never does.
  TapRow(QStringLiteral("DeviceTokenSettingCell"));
  token = qobject_cast<QuSetTokenViewController*>(nav_->topViewController());
  ASSERT_NE(nullptr, token);
  token->commit();
  harness_->drain();
  EXPECT_EQ(3u, fake_.accounts.size());
  TapRow(QStringLiteral("DeviceTokenSettingCell"));
  token = qobject_cast<QuSetTokenViewController*>(nav_->topViewController());
  ASSERT_NE(nullptr, token);
  // Five characters are turned down by the screen itself: it stays on top and the count of calls
  // remains 3.
  token->textField()->setText(QStringLiteral("short"));
  token->commit();
  harness_->drain();
  EXPECT_EQ(token, nav_->topViewController());
  EXPECT_EQ(3u, fake_.accounts.size());
  ASSERT_TRUE(harness_->tap(QStringLiteral("tokenCancel")));
  EXPECT_NE(token, nav_->topViewController());
  EXPECT_EQ(3u, fake_.accounts.size());
}

// Leaving the passphrase screen without committing never touches the core, whether by its
// "取消" or by Esc, as in every dialog of the program.
TEST_F(SettingsTest, PassphraseChangeIsCancelledByItsButtonAndByEsc) {
  const struct {
    const char* name;
    bool by_esc;
  } ways[] = {{"取消", false}, {"Esc", true}};
  Show();
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    TapRow(QStringLiteral("DeviceTokenSettingCell"));
    auto* token = qobject_cast<QuSetTokenViewController*>(nav_->topViewController());
    ASSERT_NE(nullptr, token);
    // Keys typed at the keyboard go to whichever widget has the focus, so this must hold before
    // typing. Selecting everything first makes the typed text replace the passphrase already in
    // the field instead of adding to it.
    ASSERT_TRUE(token->textField()->hasFocus());
    token->textField()->selectAll();
    harness_->typeAtKeyboard(QStringLiteral("changed2026"));
    ASSERT_EQ(QStringLiteral("changed2026"), token->textField()->text());
    if (way.by_esc) {
      harness_->pressAtKeyboard(Qt::Key_Escape);
    } else {
      ASSERT_TRUE(harness_->tap(QStringLiteral("tokenCancel")));
    }
    harness_->drain();
    EXPECT_EQ(settings_, nav_->topViewController());
    EXPECT_TRUE(fake_.accounts.empty());
    EXPECT_EQ(QStringLiteral("oldpassphrase1"), settings_->deviceToken()->text());
    // If one way failed to leave the screen, this brings the settings back, so the next way is
    // still tested from the right start.
    if (nav_->topViewController() != settings_) nav_->popToRootViewControllerAnimated(false);
    harness_->drain();
  }
  // Esc over the screen's own message closes the message only.
  TapRow(QStringLiteral("DeviceTokenSettingCell"));
  auto* token = qobject_cast<QuSetTokenViewController*>(nav_->topViewController());
  ASSERT_NE(nullptr, token);
  // The refusal makes even a commit of the untouched passphrase raise the message, because
  // unchanged text reaches the core as well.
  fake_.account_rc = 2;
  token->commit();
  harness_->drain();
  ASSERT_NE(nullptr, harness_->find<QLabel>(QStringLiteral("alertMessage")));
  harness_->pressAtKeyboard(Qt::Key_Escape);
  EXPECT_EQ(nullptr, harness_->find<QLabel>(QStringLiteral("alertMessage")));
  EXPECT_EQ(token, nav_->topViewController());
}

// The feedback text ends above the tab bar at every width, and while the user types line after
// line its caret stays where it can be seen: above the tab bar, inside the form.
TEST_F(SettingsTest, FeedbackTextEndsAboveTheTabBarAndTheCaretStaysInView) {
  const QSize sizes[] = {QSize(320, 568), QSize(375, 667), QSize(1000, 700)};
  // cursorRect is given in the coordinates of the text box's viewport, so it has to be mapped from
  // the viewport and not from the box, whose frame and scrolling would shift it.
  auto caret_in_window = [this](QTextEdit* box) {
    const QRect caret = box->cursorRect();
    return QRect(box->viewport()->mapTo(&harness_->window(), caret.topLeft()), caret.size());
  };
  // Compares the tab bar, the visible part of the table and the text box in window coordinates.
  // QRect::bottom() is the last row inside the rectangle: a table from 0 with a height of 500 has
  // its bottom at 499, so a tab bar starting at 500 touches it without overlap. The caret is
  // checked only once the box has the focus.
  auto check = [&](QuFeedbackViewController* form) {
    const QRect bar = InWindow(tabs_->tabBar());
    const QRect table = InWindow(form->tableView()->viewport());
    const QRect box = InWindow(form->content());
    EXPECT_LT(table.bottom(), bar.top());
    EXPECT_LE(box.bottom(), table.bottom()) << "the box runs under the tab bar";
    EXPECT_GE(box.top(), table.top());
    if (form->content()->hasFocus()) {
      const QRect caret = caret_in_window(form->content());
      EXPECT_LE(caret.bottom(), table.bottom()) << "the caret is out of sight";
      EXPECT_GE(caret.top(), table.top()) << "the caret is out of sight";
      EXPECT_LE(caret.bottom(), InWindow(form->content()->viewport()).bottom());
    }
  };
  auto type_lines = [this](int lines) {
    for (int i = 0; i < lines; ++i) {
      harness_->typeAtKeyboard(QStringLiteral("line %1").arg(i));
      harness_->pressAtKeyboard(Qt::Key_Return);
    }
    harness_->typeAtKeyboard(QStringLiteral("last"));
  };
  for (const QSize& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
    harness_->window().resize(size);
    harness_->drain();
    ShowInTabs();
    TapRow(QStringLiteral("SendFeecbackCell"));
    auto* form = qobject_cast<QuFeedbackViewController*>(nav_->topViewController());
    ASSERT_NE(nullptr, form);
    ASSERT_TRUE(tabs_->tabBar()->isVisible());
    check(form);
    // The contact field has the keyboard when the form appears, so one Tab reaches the text.
    harness_->pressAtKeyboard(Qt::Key_Tab);
    ASSERT_TRUE(form->content()->hasFocus());
    type_lines(60);
    check(form);
    harness_->screenshot(QStringLiteral("feedback-long-text-%1").arg(size.width()));
    // The window changes its size under the form: the box follows, and typing goes on in view.
    const QSize other = size.width() == 320 ? QSize(1000, 700) : QSize(320, 568);
    // The narrowest window, 320 wide, grows to 1000, and the other two shrink to 320, so the
    // layout is tested in both directions while the text is already long.
    harness_->window().resize(other);
    harness_->drain();
    type_lines(3);
    EXPECT_TRUE(form->content()->hasFocus());
    check(form);
    harness_->screenshot(
        QStringLiteral("feedback-long-text-%1-then-%2").arg(size.width()).arg(other.width()));
    // Drops this round's tabs before the next size is set, so the resize at the top of the loop
    // meets an empty window.
    harness_->window().setRootViewController(nullptr);
    harness_->drain();
  }
}

// Tests the address builder alone, without a form or a server. A base is accepted over https, or
// over plain http when the host is a literal loopback address; the name "localhost" doesn't count
// as one. User data or a query in the base also refuses it, and a refused base gives no value at
// all.
TEST(FeedbackUrlTest, EachValueIsOneSegmentAndOnlyAllowedBasesSend) {
  const struct {
    const char* base;
    bool sent;
  } bases[] = {
      {"https://feedback.example.org/app.php", true},
      {"http://127.0.0.1:8080/app.php", true},
      {"http://[::1]:8080/app.php", true},
      {"", false},
      {"http://feedback.example.org/app.php", false},
      {"http://localhost:8080/app.php", false},
      {"ftp://feedback.example.org/app.php", false},
      {"https://user:pw@feedback.example.org/app.php", false},
      {"https://feedback.example.org/app.php?x=1", false},
      {"not a url", false},
  };
  for (const auto& b : bases) {
    SCOPED_TRACE(b.base);
    EXPECT_EQ(b.sent, FeedbackUrl(QString::fromLatin1(b.base), "u", "v", "c", "m").has_value());
  }
  const std::optional<QUrl> url =
      FeedbackUrl("https://f.example.org/app.php/", "uuid-1", "iOS-1.2-Beta",
                  QStringLiteral("a b/c?d#e&f 你好"), QString());
  ASSERT_TRUE(url.has_value());
  // The trailing "/" of the base isn't doubled. In the text, "/" becomes %2F and a space %20, so
  // the whole text stays one path segment; the empty contact value leaves just the closing "/".
  EXPECT_EQ(QByteArray("/app.php/feedback/uuid-1/iOS-1.2-Beta/"
                       "a%20b%2Fc%3Fd%23e%26f%20%E4%BD%A0%E5%A5%BD/"),
            url->path(QUrl::FullyEncoded).toLatin1());
  // The raw "?" and "#" of the text would have started a query or a fragment had they not been
  // encoded.
  EXPECT_FALSE(url->hasQuery());
  EXPECT_FALSE(url->hasFragment());
}

TEST_F(SettingsTest, FeedbackReachesTheLoopbackServerOnly) {
  // This property belongs to the application object and would carry over into later tests. The
  // last line sets it to an invalid QVariant, which removes a dynamic property. Its value returns
  // in the request line as "iOS-1.2-Beta".
  qApp->setProperty("CFBundleShortVersionString", QStringLiteral("1.2"));
  test::HttpCaptureServer server;
  ASSERT_TRUE(server.ok());
  Show();
  TapRow(QStringLiteral("SendFeecbackCell"));
  auto* form = qobject_cast<QuFeedbackViewController*>(nav_->topViewController());
  ASSERT_NE(nullptr, form);
  EXPECT_EQ(QStringLiteral("反馈意见"), form->title());
  // An untouched form cannot be sent; one character can; deleting it again cannot.
  EXPECT_FALSE(form->isSendEnabled());
  // The hint is real text in the box, not a separate placeholder, so toPlainText() returns it. The
  // form must still count as empty, which the disabled sending above shows.
  EXPECT_EQ(QuFeedbackViewController::kPlaceholder, form->content()->toPlainText());
  // The contact field has the keyboard as the form appears; Tab goes on to the text.
  harness_->typeAtKeyboard(QStringLiteral("me"));
  EXPECT_EQ(QStringLiteral("me"), form->mail()->text());
  EXPECT_EQ(QuFeedbackViewController::kPlaceholder, form->content()->toPlainText());
  harness_->pressAtKeyboard(Qt::Key_Tab);
  EXPECT_TRUE(form->content()->hasFocus());
  form->content()->setFocus();
  harness_->drain();
  // Gaining the focus removed the hint, so typing starts on an empty box.
  EXPECT_TRUE(form->content()->toPlainText().isEmpty());
  harness_->type(form->content(), QStringLiteral("x"));
  EXPECT_TRUE(form->isSendEnabled());
  QTest::keyClick(form->content(), Qt::Key_Backspace);
  EXPECT_FALSE(form->isSendEnabled());

  // No base address: nothing is sent, no connection is made, and the form says so and stays
  // with the text, rather than closing as if sent.
  form->content()->setPlainText(QStringLiteral("没有地址"));
  harness_->drain();
  ASSERT_TRUE(harness_->tap(QStringLiteral("feedbackSend")));
  EXPECT_EQ(form, nav_->topViewController());
  auto* title = harness_->find<QLabel>(QStringLiteral("alertTitle"));
  ASSERT_NE(nullptr, title);
  EXPECT_EQ(QStringLiteral("无法发送"), title->text());
  auto* said = harness_->find<QLabel>(QStringLiteral("alertMessage"));
  ASSERT_NE(nullptr, said);
  EXPECT_TRUE(said->text().contains(QStringLiteral("反馈地址"))) << said->text().toStdString();
  ASSERT_TRUE(harness_->answerAlert(QStringLiteral("确定")));
  EXPECT_EQ(form, nav_->topViewController());
  EXPECT_EQ(QStringLiteral("没有地址"), form->content()->toPlainText());
  harness_->drain();
  // A connection would arrive asynchronously, so the test gives it 200 ms before it reads the
  // counter; checked at once, a count of 0 would prove little.
  QTest::qWait(200);
  EXPECT_EQ(0, server.connections());
  EXPECT_EQ(0, QuFeedbackViewController::requestsInFlight());
  ASSERT_TRUE(harness_->tap(QStringLiteral("feedbackCancel")));
  EXPECT_NE(form, nav_->topViewController());

  // With the loopback server as base: spaces and Chinese encoded in the fourth segment, "/" kept
  // inside it, the empty contact address leaving a trailing "/".
  SupportSettings::setFeedbackBaseAddress(QString::fromStdString(server.base()) + "/app.php");
  TapRow(QStringLiteral("SendFeecbackCell"));
  form = qobject_cast<QuFeedbackViewController*>(nav_->topViewController());
  ASSERT_NE(nullptr, form);
  form->content()->setPlainText(QStringLiteral("同步 很好/真的?#"));
  harness_->drain();
  ASSERT_TRUE(harness_->tap(QStringLiteral("feedbackSend")));
  // The request runs through the event loop, so the test keeps the loop going until the server has
  // recorded the line.
  ASSERT_TRUE(QTest::qWaitFor([&server] { return !server.RequestLines().empty(); }, 10000));
  const std::string line = server.RequestLines()[0];
  // The text is encoded as UTF-8, three escaped bytes for each Chinese character: "同" becomes
  // %E5%90%8C. The "/" before "HTTP/1.1" stands for the empty contact address.
  EXPECT_EQ(
      "GET /app.php/feedback/uuid/iOS-1.2-Beta/"
      "%E5%90%8C%E6%AD%A5%20%E5%BE%88%E5%A5%BD%2F%E7%9C%9F%E7%9A%84%3F%23/ HTTP/1.1",
      line);
  // The server records the request before the form has handled the reply. Waiting for the count to
  // fall to 0 makes sure that the status is in the log before it is searched.
  ASSERT_TRUE(
      QTest::qWaitFor([] { return QuFeedbackViewController::requestsInFlight() == 0; }, 10000));
  // The log names the status, never the address or the text.
  EXPECT_TRUE(Log().contains("response(200)"));
  EXPECT_FALSE(Log().contains("feedback/uuid"));
  EXPECT_FALSE(Log().contains(QStringLiteral("很好")));
  qApp->setProperty("CFBundleShortVersionString", QVariant());
}

// The darkest grey drawn in a text box's page beside its caret: its text, where it holds any.
int DarkestGrey(QTextEdit* box) {
  const QImage page = box->viewport()->grab().toImage();
  // The caret is as dark as typed text and would hide the difference being measured, so its
  // rectangle is left out, widened by two pixels on each side. The search starts at 255, and a box
  // without text yields the darkest shade of its background.
  const QRect caret = box->cursorRect().adjusted(-2, -2, 2, 2);
  int darkest = 255;
  for (int y = 0; y < page.height(); ++y) {
    for (int x = 0; x < page.width(); ++x) {
      if (!caret.contains(x, y)) darkest = std::min(darkest, qGray(page.pixel(x, y)));
    }
  }
  return darkest;
}

TEST_F(SettingsTest, FeedbackTextIsDarkOnceTypedAndOnlyTheHintIsGrey) {
  // A hint is drawn light (light grey on the form's grey, never below 0xb0); typed text in the
  // screen's text colour (black, so its darkest pixels are well below that).
  constexpr int kLightest = 0xb0;
  // The wide gap between 0x60 (96) and 0xb0 (176) leaves room for smoothed glyph edges: only the
  // darkest pixel counts, and it has to fall clearly on one side.
  constexpr int kDark = 0x60;
  const struct {
    const char* name;
    bool by_click;
  } ways[] = {{"reached by Tab", false}, {"reached by a click", true}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    Show();
    TapRow(QStringLiteral("SendFeecbackCell"));
    auto* form = qobject_cast<QuFeedbackViewController*>(nav_->topViewController());
    ASSERT_NE(nullptr, form);
    QTextEdit* box = form->content();
    EXPECT_GE(DarkestGrey(box), kLightest) << "the hint";
    if (way.by_click) {
      // The click goes to the viewport, the child widget that receives a text box's mouse events.
      QTest::mouseClick(box->viewport(), Qt::LeftButton, {}, QPoint(20, 20));
      harness_->drain();
    } else {
      harness_->pressAtKeyboard(Qt::Key_Tab);
    }
    ASSERT_TRUE(box->hasFocus());
    harness_->typeAtKeyboard(QStringLiteral("WWW"));
    EXPECT_EQ(QStringLiteral("WWW"), box->toPlainText());
    EXPECT_LT(DarkestGrey(box), kDark) << "typed text as light as the hint";
    // Emptied and left, the box shows the hint again, light as before; typed anew, dark again.
    box->selectAll();
    // Backspace deletes the selection, and Shift+Tab then moves the focus back to the contact
    // field; it is losing the focus while empty that brings the hint back.
    harness_->pressAtKeyboard(Qt::Key_Backspace);
    harness_->pressAtKeyboard(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QuFeedbackViewController::kPlaceholder, box->toPlainText());
    EXPECT_GE(DarkestGrey(box), kLightest) << "the hint again";
    // Entering a second time has to remove the hint and its colour again. A colour switched only
    // on the first visit would fail here.
    harness_->pressAtKeyboard(Qt::Key_Tab);
    harness_->typeAtKeyboard(QStringLiteral("WWW"));
    EXPECT_LT(DarkestGrey(box), kDark) << "typed again";
    nav_->popToRootViewControllerAnimated(false);
    harness_->drain();
  }
}

// Shows the screen in both its forms, pushed from the settings and presented on its own. The
// version line is put together from the two application properties set here, 1.2 and 45, which the
// end of the test removes again.
TEST_F(SettingsTest, AboutShowsVersionAndBuildAndABackButtonWhenModal) {
  qApp->setProperty("CFBundleShortVersionString", QStringLiteral("1.2"));
  qApp->setProperty("CFBundleVersion", QStringLiteral("45"));
  Show();
  TapRow(QStringLiteral("AboutQuorvel"));
  auto* about = qobject_cast<QuAbout*>(nav_->topViewController());
  ASSERT_NE(nullptr, about);
  EXPECT_TRUE(about->contentt()->toPlainText().contains(QStringLiteral("版本 1.2(45)")));
  EXPECT_TRUE(about->contentt()->toPlainText().startsWith(QStringLiteral("Quorvel")));
  // The rights line speaks the screens' language: Chinese, no English words in it.
  const QString rights = about->contentt()->toPlainText().split('\n').last().trimmed();
  EXPECT_TRUE(rights.contains(QStringLiteral("版权所有"))) << rights.toStdString();
  EXPECT_FALSE(rights.contains(QRegularExpression(QStringLiteral("[A-Za-z]"))))
      << rights.toStdString();
  EXPECT_EQ(QStringLiteral("关于夸维尔"), about->navigationItem()->title());
  // When pushed, the screen adds no button of its own, since the navigation controller supplies
  // the way back.
  EXPECT_EQ(nullptr, about->navigationItem()->leftBarButtonItem());
  EXPECT_EQ(QStringLiteral("返回"), nav_->backButtonTitle());
  // The terms of use are pushed with their title.
  ASSERT_TRUE(harness_->tap(QStringLiteral("aboutTerms")));
  EXPECT_EQ(QStringLiteral("使用条款"), nav_->topViewController()->title());
  nav_->popToRootViewControllerAnimated(false);
  harness_->drain();

  auto* modal =
      qobject_cast<QuAbout*>(platform::Storyboard::instantiateViewController("Setting", "QuAbout"));
  ASSERT_NE(nullptr, modal);
  // Presented without a navigation controller, the screen has to bring its own bar,
  // homeMadeNaviItem(), with a back button that dismisses it.
  settings_->presentViewControllerAnimatedCompletion(modal, false);
  harness_->drain();
  ASSERT_NE(nullptr, modal->homeMadeNaviItem()->leftBarButtonItem());
  EXPECT_EQ(QStringLiteral("返回"), modal->homeMadeNaviItem()->leftBarButtonItem()->title());
  EXPECT_EQ(QStringLiteral("关于夸维尔"), modal->homeMadeNaviItem()->title());
  ASSERT_TRUE(harness_->tap(QStringLiteral("aboutBack")));
  EXPECT_EQ(nullptr, settings_->presentedViewController());
  qApp->setProperty("CFBundleShortVersionString", QVariant());
  qApp->setProperty("CFBundleVersion", QVariant());
}

}  // namespace
}  // namespace qv::screens
