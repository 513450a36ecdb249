/*
 * Shows why the core did not start and lets the user try again, if need be with another discovery
 * port. updateInfo copies the kernel's last fault into the labels each time the screen appears.
 * retry runs the start in the background while a timer shows its progress, and retryEnded then
 * either hands the window to another scene or stays with the new fault. changePort joins the same
 * path through the alert, whose click handler saves the port and queues a retry. retrying_ keeps
 * two retries from overlapping.
 */
#include "app/screens/login/qu_startup_failure_view_controller.h"

#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QTime>
#include <QVBoxLayout>

#include "app/platform/storyboard.h"
#include "app/platform/window.h"
#include "app/screens/login/status_page.h"
#include "app/shell/qu_app_delegate.h"
#include "app/shell/qu_appearance_utils.h"
#include "app/shell/qu_global_persist.h"
#include "app/shell/qu_kernel.h"
#include "core/foundation/base/errors.h"

namespace qv::screens {
namespace {

// Also compared with the scene chosen for a start's outcome: when they are equal, retryEnded stays
// on this instance.
const QString kScene = QStringLiteral("QuStartupFailureViewController");
constexpr int kPortDialogTag = 30;

// The leading digits of the text as a number; 0 without any.
int LeadingNumber(const QString& text) {
  // The size check comes before each digit is added, so the value ends below 10000010 and fits an
  // int however long the input is. "8080x" gives 8080, "x80" gives 0, and "99999999" stops at
  // 9999999, far above any port.
  qint64 value = 0;
  for (QChar c : text.trimmed()) {
    if (!c.isDigit() || value > 1000000) break;
    value = value * 10 + c.digitValue();
  }
  return static_cast<int>(value);
}

}  // namespace

QuStartupFailureViewController::QuStartupFailureViewController(QObject* parent)
    : platform::ViewController(parent) {
  setTitle(QStringLiteral("无法启动"));
  progress_.setInterval(250);
  connect(&progress_, &QTimer::timeout, this, [this] { showRetryProgress(); });
}

void QuStartupFailureViewController::RegisterScenes() {
  platform::Storyboard::registerScene(QStringLiteral("Sync"), kScene,
                                      [] { return new QuStartupFailureViewController; });
}

void QuStartupFailureViewController::loadView() {
  const StatusPage page =
      MakeStatusPage(kScene, QStringLiteral("Quorvel 未能启动"), QStringLiteral("startupFailure"));
  QWidget* body = page.body;
  QVBoxLayout* layout = page.layout;
  headline_ = MakeWrappedLabel("startupFailureHeadline", body);
  QFont big = headline_->font();
  big.setPointSizeF(big.pointSizeF() * 1.3);
  big.setBold(true);
  headline_->setFont(big);
  detail_ = MakeWrappedLabel("startupFailureDetail", body);
  auto* what = new QLabel(QStringLiteral("怎么办："), body);
  what->setObjectName(QStringLiteral("startupFailureWhatToDo"));
  QFont bold = what->font();
  bold.setBold(true);
  what->setFont(bold);
  advice_ = MakeWrappedLabel("startupFailureAdvice", body);
  retry_ = new QPushButton(QStringLiteral("重试"), body);
  retry_->setObjectName(QStringLiteral("startupFailureRetry"));
  connect(retry_, &QPushButton::clicked, this, [this] { retry(); });
  port_ = new QPushButton(QStringLiteral("更改端口"), body);
  port_->setObjectName(QStringLiteral("startupFailurePort"));
  connect(port_, &QPushButton::clicked, this, [this] { changePort(); });
  retried_ = MakeWrappedLabel("startupFailureRetried", body);
  retried_->hide();
  layout->addWidget(headline_);
  layout->addWidget(detail_);
  layout->addWidget(what);
  layout->addWidget(advice_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(retry_);
  buttons->addWidget(port_);
  buttons->addStretch(1);
  layout->addLayout(buttons);
  layout->addWidget(retried_);
  layout->addStretch(1);
  setView(page.view);
}

void QuStartupFailureViewController::viewWillAppear(bool animated) {
  platform::ViewController::viewWillAppear(animated);
  updateInfo();
}

void QuStartupFailureViewController::updateInfo() {
  if (headline_ == nullptr) return;
  const shell::QuStartupFault fault = shell::QuKernel::sharedQuKernel()->startupFault();
  headline_->setText(fault.headline());
  detail_->setText(fault.detail());
  advice_->setText(fault.advice());
  // The settings are out of reach while the core is stopped; the port is not.
  port_->setVisible(fault.code == ERR_ADDRINUSE);
}

void QuStartupFailureViewController::retry() {
  // A call while a start is under way is dropped, whichever button or dialog it came from.
  if (retrying_) return;
  // The start may take long (a folder without its records waits for the devices that could send
  // them): the window stays live and says what the start does, as at launch.
  retrying_ = true;
  // Restarted for each attempt, and before showRetryProgress reads it, so the count covers this
  // retry alone.
  retry_timer_.start();
  if (retry_ != nullptr) retry_->setEnabled(false);
  if (port_ != nullptr) port_->setEnabled(false);
  showRetryProgress();
  progress_.start();
  // The start can outlast this screen, so the callback holds a QPointer and does nothing once the
  // controller is gone. retryEnded changes widgets and stops a QTimer, so the callback has to
  // arrive on the main thread.
  QPointer<QuStartupFailureViewController> self(this);
  shell::QuKernel::startInBackground([self] {
    if (self) self->retryEnded();
  });
}

void QuStartupFailureViewController::showRetryProgress() {
  if (retried_ == nullptr) return;
  const shell::QuStartupFault progress =
      shell::QuKernel::sharedQuKernelWithoutStart()->startProgress();
  QString text = QStringLiteral("正在重试…");
  if (const QString doing = progress.progressText(); !doing.isEmpty()) text += QChar('\n') + doing;
  // Up to three lines: at 2300 ms the heading, the start's own line if it has one, and a count of
  // 2; below 2000 ms the count is left out.
  if (const qint64 seconds = retry_timer_.elapsed() / 1000; seconds >= 2) {
    text += QStringLiteral("\n已用 %1 秒。").arg(seconds);
  }
  if (retried_->text() != text) retried_->setText(text);
  retried_->show();
}

void QuStartupFailureViewController::retryEnded() {
  retrying_ = false;
  // A further tick would overwrite the result written below with progress text.
  progress_.stop();
  if (retry_ != nullptr) retry_->setEnabled(true);
  if (port_ != nullptr) port_->setEnabled(true);
  const int rc = shell::QuKernel::sharedQuKernelWithoutStart()->startupError();
  const QString scene = shell::QuAppDelegate::firstSceneForStartupError(rc);
  platform::Window* window = this->window();
  // A new controller for the same scene would begin its failed_retries_ at 0, so this one is kept
  // and refreshed.
  if (scene == kScene || window == nullptr) {
    updateInfo();
    // The same texts again would look as if nothing was tried.
    ++failed_retries_;
    if (retried_ != nullptr) {
      retried_->setText(QStringLiteral("已重试 %1 次，仍未能启动（最近一次 %2）。")
                            .arg(failed_retries_)
                            .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))));
      retried_->show();
    }
    return;
  }
  if (platform::ViewController* next =
          platform::Storyboard::instantiateViewController(QStringLiteral("Sync"), scene)) {
    // The last step, since this controller may not outlive the change of root.
    window->setRootViewController(next);
  }
}

void QuStartupFailureViewController::changePort() {
  const int port = shell::QuKernel::sharedQuKernel()->startupFault().port;
  auto* alert = new platform::AlertView(
      QStringLiteral("更改设备发现端口"),
      QStringLiteral("请输入新的设备发现端口（1024~65535），并确保其他同步设备也使用该端口。"),
      this, QStringLiteral("取消"), {QStringLiteral("确定")});
  alert->setTag(kPortDialogTag);
  alert->setAlertViewStyle(platform::AlertView::kPlainTextInput);
  if (QLineEdit* field = alert->textFieldAtIndex(0); field != nullptr && port > 0) {
    // Only a hint: for a failed port 8000 it shows 8001, but the field's text stays empty, so 确定
    // stays off until a number is typed.
    field->setPlaceholderText(QString::number(port + 1));
  }
  alert->show();
}

// Text after the digits does not count: 8080x passes as 8080, while 1023, 65536 and an empty field
// fail.
bool QuStartupFailureViewController::alertViewShouldEnableFirstOtherButton(
    platform::AlertView* alert) {
  QLineEdit* field = alert->textFieldAtIndex(0);
  const int port = field != nullptr ? LeadingNumber(field->text()) : 0;
  return port >= 1024 && port <= 65535;
}

void QuStartupFailureViewController::alertViewClickedButtonAtIndex(platform::AlertView* alert,
                                                                   int index) {
  if (alert->tag() != kPortDialogTag || index == alert->cancelButtonIndex()) return;
  QLineEdit* field = alert->textFieldAtIndex(0);
  const int port = field != nullptr ? LeadingNumber(field->text()) : 0;
  // The field is parsed and checked again here, so a port out of range does not reach the saved
  // setting by this path.
  if (port < 1024 || port > 65535) return;
  // The next start asks the core for this port, as a port set in the settings would be.
  shell::QuGlobalPersist::sharedQuGlobalPersist()->saveInteger(port, shell::kCurrentDiscoverPort);
  // After the alert has gone: the retry may replace this screen.
  QPointer<QuStartupFailureViewController> self(this);
  QMetaObject::invokeMethod(
      this,
      [self] {
        if (self) self->retry();
      },
      Qt::QueuedConnection);
}

}  // namespace qv::screens
