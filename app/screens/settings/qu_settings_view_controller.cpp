/*
 * Shows the device's name, address, masked passphrase and ports in a table, and turns a tap on a
 * row into a dialog, a pushed screen or a link. buildRows makes the cells once, and updateInfo
 * fills them from the kernel whenever the screen appears or a port changes. A tap on a port row
 * stores the choice in settingItem_ and opens an alert; the alert's answer comes back through the
 * delegate methods, which use the alert's tag and settingItem_ to decide what to do. The
 * passphrase goes to its own screen through a segue.
 */
#include "app/screens/settings/qu_settings_view_controller.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QUrl>
#include <QUrlQuery>

#include "app/platform/analytics.h"
#include "app/platform/animator.h"
#include "app/platform/bar_items.h"
#include "app/platform/device.h"
#include "app/platform/navigation_controller.h"
#include "app/platform/notification_center.h"
#include "app/platform/plain_text.h"
#include "app/platform/secure_text_field.h"
#include "app/platform/storyboard.h"
#include "app/platform/url_opener.h"
#include "app/screens/settings/qu_set_token_view_controller.h"
#include "app/screens/settings/support_settings.h"
#include "app/shell/platform_log.h"
#include "app/shell/qu_app_delegate.h"
#include "app/shell/qu_kernel.h"

namespace qv::screens {

namespace {

const QString kSettingStoryboard = QStringLiteral("Setting");
// Names the segue both where it is performed and where prepareForSegueSender recognises it, so the
// two cannot drift apart.
const QString kTokenSegue = QStringLiteral("QuSetTokenViewController");

struct PortDialog {
  int item;
  const char* name;
};
// The names complete the dialog's title and message, and match the labels of the port rows in
// buildRows.
constexpr PortDialog kPortDialogs[] = {
    {QuSettingsViewController::kRoutePort, "数据响应端口"},
    {QuSettingsViewController::kDataPort, "数据传输端口"},
    {QuSettingsViewController::kDiscoverPort, "设备发现端口"},
};

// Answers null for an item that is not in the table, such as kNone, and showSettingDialog then
// opens nothing.
const char* PortName(int item) {
  for (const PortDialog& dialog : kPortDialogs) {
    if (dialog.item == item) return dialog.name;
  }
  return nullptr;
}

// The identifier serves as object name and as reuse identifier, and identifierAt later reads the
// latter to tell which row was tapped. The cell is returned without a parent. If value is given,
// it receives the cell's detail label as a weak pointer, so that updateInfo can write to it.
platform::TableViewCell* MakeRow(const QString& identifier, const QString& text,
                                 QPointer<QLabel>* value) {
  auto* cell = new platform::TableViewCell(platform::TableViewCell::kStyleValue1, identifier);
  cell->setObjectName(identifier);
  cell->textLabel()->setText(text);
  if (value != nullptr) {
    *value = cell->detailTextLabel();
    (*value)->setObjectName(identifier + QStringLiteral("Value"));
    (*value)->setTextFormat(Qt::PlainText);
  }
  return cell;
}

}  // namespace

// Reads leading spaces, one sign and then digits, and stops at the first other character.
// "8080abc" gives 8080, " -12" gives -12, and an empty text or "abc" gives 0. Numbers too large
// for an int are held at its limits.
int LeadingIntegerValue(const QString& text) {
  qint64 value = 0;
  int i = 0;
  while (i < text.size() && text[i].isSpace()) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == QLatin1Char('-') || text[i] == QLatin1Char('+'))) {
    negative = text[i] == QLatin1Char('-');
    ++i;
  }
  for (; i < text.size() && text[i] >= QLatin1Char('0') && text[i] <= QLatin1Char('9'); ++i) {
    value = value * 10 + (text[i].unicode() - '0');
    // Checked after each digit, so the value is at most 2147483647 before the next multiplication
    // and the 64-bit sum cannot overflow, however long the text is.
    if (value > 0x7fffffff) return negative ? INT32_MIN : INT32_MAX;
  }
  return static_cast<int>(negative ? -value : value);
}

QuSettingsViewController::QuSettingsViewController(QObject* parent)
    : platform::TableViewController(parent) {
  setRestorationIdentifier(QStringLiteral("QuSettingsViewController"));
}

// Cells the table has not taken have no parent and are deleted here; the others go with their
// parent, and those already destroyed read as null.
QuSettingsViewController::~QuSettingsViewController() {
  for (const auto& section : sections_) {
    for (const auto& cell : section) {
      if (cell && cell->parent() == nullptr) delete cell.data();
    }
  }
}

void QuSettingsViewController::viewDidLoad() {
  setTitle(QStringLiteral("设置"));
  buildRows();
  // The port alert of the start can be answered while this screen shows.
  platform::NotificationCenter::Default().AddObserver(this, shell::kNotificationDiscoverPortChanged,
                                                      [this](const platform::Notification&) {
                                                        // While the screen is out of the window nothing
                                                        // needs refreshing, as viewWillAppear reads all the
                                                        // values again.
                                                        if (isViewInWindow()) updateInfo();
                                                      });
  // The notice is a child of the view and not a table row, so it lies over the table.
  warningOfQQ_ = new QLabel(QStringLiteral("无法打开QQ，请确认已安装QQ"), view());
  warningOfQQ_->setObjectName(QStringLiteral("warningOfQQ"));
  warningOfQQ_->setAlignment(Qt::AlignCenter);
  warningOfQQ_->setStyleSheet(
      QStringLiteral("background: rgba(0,0,0,180); color: white; border-radius: 6px"));
  warningOfQQ_->setGeometry(40, 200, 240, 36);
  // The effect carries the opacity that setWarningAlpha changes, so it must be in place before the
  // first call. The label is shown from the start at opacity 0, and joinGroup has only to fade it.
  warningOfQQ_->setGraphicsEffect(new QGraphicsOpacityEffect(warningOfQQ_));
  setWarningAlpha(0);
  warningOfQQ_->show();
}

// The order of the sections is a rule: tableViewDidSelectRowAtIndexPath knows the reset section by
// its index, 3. A new section put before it would move the reset row away from that test.
void QuSettingsViewController::buildRows() {
  sections_.clear();
  QList<QPointer<platform::TableViewCell>> device;
  device << MakeRow(QStringLiteral("DeviceNameCell"), QStringLiteral("设备名称"), &deviceName_);
  device << MakeRow(QStringLiteral("DeviceIpCell"), QStringLiteral("IP地址"), &deviceIp_);
  // The passphrase is the account's one secret: the row shows it masked and read only; it
  // changes only on the passphrase screen.
  platform::TableViewCell* token =
      MakeRow(QStringLiteral("DeviceTokenSettingCell"), QStringLiteral("同步口令"), nullptr);
  auto* field = new platform::SecureTextField;
  field->setObjectName(QStringLiteral("deviceToken"));
  field->setSecureTextEntry(true);
  field->setReadOnly(true);
  field->setFocusPolicy(Qt::NoFocus);
  // The field covers part of the row. Letting the mouse through, with no focus of its own, means a
  // click there still selects the row and opens the passphrase screen.
  field->setAttribute(Qt::WA_TransparentForMouseEvents);
  field->setFrame(false);
  field->setAlignment(Qt::AlignRight);
  field->setFixedWidth(140);
  token->setAccessoryView(field);
  deviceToken_ = field;
  device << token;
  sections_ << device;

  QList<QPointer<platform::TableViewCell>> ports;
  ports << MakeRow(QStringLiteral("RoutePortSettingCell"), QStringLiteral("数据响应端口"),
                   &deviceRoutePort_);
  ports << MakeRow(QStringLiteral("PubPortSettingCell"), QStringLiteral("数据传输端口"),
                   &deviceDataPort_);
  ports << MakeRow(QStringLiteral("DiscoverPortSettingCell"), QStringLiteral("设备发现端口"),
                   &deviceDiscoverPort_);
  sections_ << ports;

  QList<QPointer<platform::TableViewCell>> more;
  // This spelling is compared letter for letter in tableViewDidSelectRowAtIndexPath, so the two
  // places must change together.
  more << MakeRow(QStringLiteral("SendFeecbackCell"), QStringLiteral("反馈意见"), nullptr);
  // An unset group number hides the support-group row.
  if (!SupportSettings::supportGroupNumber().isEmpty()) {
    more << MakeRow(QStringLiteral("JoinQQGroup"), QStringLiteral("加入QQ群"), nullptr);
  }
  // This row is at index 2 with the support-group row and at 1 without it, so taps in this section
  // are told apart by identifier and not by row number.
  more << MakeRow(QStringLiteral("AboutQuorvel"), QStringLiteral("关于夸维尔"), nullptr);
  sections_ << more;

  QList<QPointer<platform::TableViewCell>> reset;
  platform::TableViewCell* reset_row =
      MakeRow(QStringLiteral("ResetAllSettingsCell"), QStringLiteral("重置所有设置"), nullptr);
  reset_row->textLabel()->setStyleSheet(QStringLiteral("color: red"));
  reset << reset_row;
  sections_ << reset;
}

// Refreshes each time, not just at load, because the passphrase screen may have changed the
// account since.
void QuSettingsViewController::viewWillAppear(bool animated) {
  platform::TableViewController::viewWillAppear(animated);
  updateInfo();
  platform::Analytics::Instance().BeginLogPageView(QStringLiteral("event_open_favorite_file"));
}

// Copies the kernel's present values into the rows. Without a kernel the name and passphrase
// become empty and the port labels stay as they are. Each label is held weakly, so one that has
// gone is skipped.
void QuSettingsViewController::updateInfo() {
  shell::QuKernel* kernel = shell::QuKernel::singleInstance();
  if (deviceName_) {
    platform::SetPlainText(deviceName_, kernel != nullptr
                                            ? QString::fromStdString(kernel->GetDeviceName())
                                            : QString());
  }
  if (deviceIp_) deviceIp_->setText(getIPAddress());
  if (kernel != nullptr) {
    if (deviceDiscoverPort_)
      deviceDiscoverPort_->setText(QString::number(kernel->GetDiscoverPort()));
    if (deviceRoutePort_) deviceRoutePort_->setText(QString::number(kernel->GetRoutePort()));
    if (deviceDataPort_) deviceDataPort_->setText(QString::number(kernel->GetDataPort()));
  }
  if (deviceToken_) {
    deviceToken_->setText(kernel != nullptr ? QString::fromStdString(kernel->GetAccountName())
                                            : QString());
  }
  tableView()->reloadData();
  // The pending port choice ends here, so a caller that still needs settingItem_ has to read it
  // first.
  settingItem_ = kNone;
}

QString QuSettingsViewController::getIPAddress() {
  // A desktop has no "en0": the first up, non-loopback IPv4 stands for it.
  const QString address = platform::Device::FirstIpv4Address();
  return address.isEmpty() ? QStringLiteral("未知") : address;
}

int QuSettingsViewController::tableViewNumberOfRowsInSection(platform::TableView*, int section) {
  // A section outside the list has no rows. The test comes first because indexing a QList out of
  // range is not allowed.
  return section >= 0 && section < sections_.size() ? sections_[section].size() : 0;
}

platform::TableViewCell* QuSettingsViewController::tableViewCellForRowAtIndexPath(
    platform::TableView*, const platform::IndexPath& ip) {
  if (ip.section < 0 || ip.section >= sections_.size()) return nullptr;
  // value() gives an empty QPointer for a row that does not exist, so the answer is null instead
  // of an access out of range.
  return sections_[ip.section].value(ip.row).data();
}

QString QuSettingsViewController::identifierAt(const platform::IndexPath& ip) const {
  if (ip.section < 0 || ip.section >= sections_.size()) return {};
  const QPointer<platform::TableViewCell> cell = sections_[ip.section].value(ip.row);
  return cell ? cell->reuseIdentifier() : QString();
}

// Finds a row by identifier wherever it now stands, which matters as one row is optional. If there
// is none it answers {-1, -1}, a section that tableViewCellForRowAtIndexPath and identifierAt turn
// away.
platform::IndexPath QuSettingsViewController::indexPathOf(const QString& identifier) const {
  for (int s = 0; s < sections_.size(); ++s) {
    for (int r = 0; r < sections_[s].size(); ++r) {
      if (sections_[s][r] && sections_[s][r]->reuseIdentifier() == identifier) return {s, r};
    }
  }
  return {-1, -1};
}

// The reset section is recognised by number and every other row by its identifier. The row is
// deselected before its action, so it does not stay highlighted under a dialog or after a return.
void QuSettingsViewController::tableViewDidSelectRowAtIndexPath(platform::TableView* table,
                                                                const platform::IndexPath& ip) {
  if (ip.section == 3) {
    table->deselectRowAtIndexPathAnimated(ip, true);
    resetAllSettings();
    return;
  }
  table->deselectRowAtIndexPathAnimated(ip, true);
  const QString id = identifierAt(ip);
  if (id == QStringLiteral("SendFeecbackCell")) {
    platform::ViewController* feedback = platform::Storyboard::instantiateViewController(
        kSettingStoryboard, QStringLiteral("QuFeedbackViewController"));
    if (feedback != nullptr && navigationController() != nullptr) {
      navigationController()->pushViewControllerAnimated(feedback, true);
    }
  } else if (id == QStringLiteral("AboutQuorvel")) {
    // Set on this screen's own navigation item before the push, so that it is there when the next
    // screen goes on top.
    navigationItem()->setBackBarButtonItem(
        new platform::BarButtonItem(QStringLiteral("返回"), [this] { popPushedViewController(); }));
    platform::ViewController* about = platform::Storyboard::instantiateViewController(
        kSettingStoryboard, QStringLiteral("QuAbout"));
    if (about != nullptr && navigationController() != nullptr) {
      navigationController()->pushViewControllerAnimated(about, true);
    }
  } else if (id == QStringLiteral("JoinQQGroup")) {
    joinGroup();
  } else if (id == QStringLiteral("DeviceTokenSettingCell")) {
    performSegueWithIdentifierSender(kTokenSegue, this);
  } else if (id == QStringLiteral("RoutePortSettingCell")) {
    // Must be set before the dialog opens: showSettingDialog takes the port's name from it, and
    // the alert's answer is later applied to the item it holds.
    settingItem_ = kRoutePort;
    showSettingDialog();
  } else if (id == QStringLiteral("PubPortSettingCell")) {
    settingItem_ = kDataPort;
    showSettingDialog();
  } else if (id == QStringLiteral("DiscoverPortSettingCell")) {
    settingItem_ = kDiscoverPort;
    showSettingDialog();
  } else {
    // Rows that merely show a value, such as the name and the IP address, end up here; no port
    // remains chosen.
    settingItem_ = kNone;
  }
}

void QuSettingsViewController::showSettingDialog() {
  const char* name = PortName(settingItem_);
  if (name == nullptr) return;
  const QString port_name = QString::fromUtf8(name);
  auto* alert = new platform::AlertView(QStringLiteral("设置%1").arg(port_name),
                                        QStringLiteral("请设置新的%1(1024~65535)").arg(port_name),
                                        this, QStringLiteral("取消"), {QStringLiteral("确定")});
  alert->setAlertViewStyle(platform::AlertView::kPlainTextInput);
  // Tag 1 marks the port dialog and tag 2 the reset question. Both report to the same delegate
  // methods, which tell them apart by it.
  alert->setTag(1);
  if (QLineEdit* field = alert->textFieldAtIndex(0)) {
    // An input hint guides an on-screen keyboard but does not filter what is typed, so the text is
    // still parsed and checked against the range.
    field->setInputMethodHints(Qt::ImhDigitsOnly);
    field->setClearButtonEnabled(true);
  }
  alert->show();
}

// Keeps the confirm button off until the text gives a port from 1024 to 65535, both included. 1023
// and 70000 are refused, an empty field counts as 0, and a very long number is held at the int
// limit and so refused too. Alerts with another tag have no field to check.
bool QuSettingsViewController::alertViewShouldEnableFirstOtherButton(platform::AlertView* alert) {
  if (alert->tag() != 1) return true;
  QLineEdit* field = alert->textFieldAtIndex(0);
  const int port = field != nullptr ? LeadingIntegerValue(field->text()) : 0;
  return port >= 1024 && port <= 65535;
}

void QuSettingsViewController::alertViewClickedButtonAtIndex(platform::AlertView* alert,
                                                             int index) {
  if (index == alert->cancelButtonIndex()) return;
  if (alert->tag() == 2) {
    shell::PlatformLog(QStringLiteral("RESET ALL SETTINGS"));
    if (shell::QuAppDelegate* app = shell::QuAppDelegate::sAppDelegate()) app->reset();
    return;
  }
  QLineEdit* field = alert->textFieldAtIndex(0);
  // Read the same way as in alertViewShouldEnableFirstOtherButton, so the number applied is the
  // one that was checked there.
  const int port = field != nullptr ? LeadingIntegerValue(field->text()) : 0;
  shell::PlatformLog(QString::asprintf("New Port:%d", port));
  int rc = -1;
  switch (settingItem_) {
    case kRoutePort:
      platform::Analytics::Instance().Event(QStringLiteral("event_change_port"));
      rc = shell::QuKernel::singleInstance()->SetRoutePort(port);
      break;
    case kDataPort:
      platform::Analytics::Instance().Event(QStringLiteral("event_change_port"));
      rc = shell::QuKernel::singleInstance()->SetDataPort(port);
      break;
    case kDiscoverPort:
      platform::Analytics::Instance().Event(QStringLiteral("event_change_port"));
      rc = shell::QuKernel::singleInstance()->SetDiscoverPort(port);
      break;
    default:
      // With no port chosen the answer is dropped and the kernel is not called.
      return;
  }
  // The rows are read back from the kernel once it has accepted the port; after a refusal they go
  // on showing the old one.
  if (rc == 0) updateInfo();
}

// Asks first and deletes nothing itself; the reset runs from alertViewClickedButtonAtIndex once
// the tag 2 alert is confirmed.
void QuSettingsViewController::resetAllSettings() {
  settingItem_ = kReset;
  auto* alert = new platform::AlertView(
      QString(), QStringLiteral("重置后所有已配置的同步目录及其中已下载的文件会从这台设备中删除。"),
      this, QStringLiteral("取消"), {QStringLiteral("确定")});
  alert->setTag(2);
  alert->show();
}

// Returns true if another application took the link. An unset number, no handler for the scheme or
// a failed opening all lead to the fading notice and false.
bool QuSettingsViewController::joinGroup() {
  const QString number = SupportSettings::supportGroupNumber();
  bool opened = false;
  if (!number.isEmpty()) {
    QUrl url;
    url.setScheme(QStringLiteral("mqqapi"));
    url.setHost(QStringLiteral("card"));
    url.setPath(QStringLiteral("/show_pslcard"));
    url.setQuery(QStringLiteral("src_type=internal&version=1&uin=%1&key=%2&card_type=group&"
                                "source=external")
                     .arg(number, SupportSettings::supportGroupKey()));
    platform::UrlOpener& opener = platform::UrlOpener::Instance();
    // The opening is tried only if the scheme has a handler, because && stops at the first false.
    opened = opener.CanOpenUrl(url) && opener.OpenUrl(url);
  }
  if (opened) return true;
  // No chat application: the notice flashes.
  QPointer<QuSettingsViewController> self(this);
  // Fades in from the present opacity, so a second tap during a fade goes on from there instead of
  // jumping to 0. The slow fade out starts in the completion handler, and just when the first run
  // reached its end. The callbacks hold the screen weakly, as it may close in the meantime.
  platform::Animator::instance().animate(
      warningOfQQ_, QStringLiteral("alpha"), warning_alpha_, 1.0, 300,
      [self](const QVariant& v) {
        if (self) self->setWarningAlpha(v.toDouble());
      },
      [self](bool finished) {
        if (!self || !finished) return;
        platform::Animator::instance().animate(self->warningOfQQ_, QStringLiteral("alpha"), 1.0,
                                               0.0, 2000, [self](const QVariant& v) {
                                                 if (self) self->setWarningAlpha(v.toDouble());
                                               });
      });
  return false;
}

// Stores the value as well as applying it, because joinGroup starts its next fade from it. Raising
// the label keeps it above widgets added to the view later.
void QuSettingsViewController::setWarningAlpha(double alpha) {
  warning_alpha_ = alpha;
  if (!warningOfQQ_) return;
  if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(warningOfQQ_->graphicsEffect())) {
    effect->setOpacity(alpha);
  }
  warningOfQQ_->raise();
}

// Runs before the destination is shown, which is when it must learn the current passphrase: the
// token screen copies it into its field while loading. The passphrase is read from the kernel at
// this moment and not taken from the row.
void QuSettingsViewController::prepareForSegueSender(platform::StoryboardSegue& segue, QObject*) {
  if (segue.destination == nullptr) return;
  segue.destination->setHidesBottomBarWhenPushed(true);
  if (segue.identifier == kTokenSegue) {
    if (auto* token = qobject_cast<QuSetTokenViewController*>(segue.destination)) {
      token->setOldToken(
          QString::fromStdString(shell::QuKernel::singleInstance()->GetAccountName()));
    }
  }
}

// The action of the back button that is set before the about screen is pushed.
void QuSettingsViewController::popPushedViewController() {
  if (navigationController() != nullptr) navigationController()->popViewControllerAnimated(true);
}

}  // namespace qv::screens
