/*
 * Polls the kernel's start progress on a timer and puts it into a wrapped label, with the seconds
 * run so far below it. loadView builds the page and fills it once; after that viewWillAppear and
 * the timer's ticks go through updateInfo, the one place that reads the progress. The timer runs
 * from viewWillAppear to viewDidDisappear, so a page off screen costs no polling. Nothing here
 * decides that the start has ended or moves on to another screen.
 */
#include "app/screens/login/qu_starting_view_controller.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/platform/activity_indicator.h"
#include "app/platform/storyboard.h"
#include "app/screens/login/status_page.h"
#include "app/shell/qu_appearance_utils.h"
#include "app/shell/qu_kernel.h"

namespace qv::screens {
namespace {

// Both the key the storyboard finds this controller by and the object name of its view.
const QString kStartingScene = QStringLiteral("QuStartingViewController");
// Often enough for the texts to follow the start, seldom enough to cost nothing.
constexpr int kPollMs = 250;

}  // namespace

QuStartingViewController::QuStartingViewController(QObject* parent)
    : platform::ViewController(parent) {
  setTitle(QStringLiteral("正在启动"));
  // Counted from construction, so the seconds include the time before the view is loaded and go on
  // when the screen disappears and comes back.
  since_.start();
  poll_.setInterval(kPollMs);
  connect(&poll_, &QTimer::timeout, this, [this] { updateInfo(); });
}

void QuStartingViewController::RegisterScenes() {
  platform::Storyboard::registerScene(QStringLiteral("Sync"), kStartingScene,
                                      [] { return new QuStartingViewController; });
}

void QuStartingViewController::loadView() {
  const StatusPage page =
      MakeStatusPage(kStartingScene, QStringLiteral("Quorvel"), QStringLiteral("starting"));
  QWidget* body = page.body;
  QVBoxLayout* layout = page.layout;
  auto* top = new QHBoxLayout;
  spinner_ = new platform::ActivityIndicator(body);
  spinner_->setObjectName(QStringLiteral("startingSpinner"));
  spinner_->setFixedSize(20, 20);
  headline_ = MakeWrappedLabel("startingHeadline", body);
  QFont big = headline_->font();
  big.setPointSizeF(big.pointSizeF() * 1.2);
  big.setBold(true);
  headline_->setFont(big);
  headline_->setText(QStringLiteral("正在启动同步核心…"));
  top->addWidget(spinner_, 0, Qt::AlignTop);
  top->addWidget(headline_, 1);
  layout->addLayout(top);
  detail_ = MakeWrappedLabel("startingDetail", body);
  layout->addWidget(detail_);
  elapsed_ = MakeWrappedLabel("startingElapsed", body);
  elapsed_->setStyleSheet(QStringLiteral("color: gray"));
  layout->addWidget(elapsed_);
  layout->addStretch(1);
  setView(page.view);
  updateInfo();
}

void QuStartingViewController::viewWillAppear(bool animated) {
  platform::ViewController::viewWillAppear(animated);
  if (spinner_ != nullptr) spinner_->startAnimating();
  updateInfo();
  poll_.start();
}

void QuStartingViewController::viewDidDisappear(bool animated) {
  platform::ViewController::viewDidDisappear(animated);
  poll_.stop();
  if (spinner_ != nullptr) spinner_->stopAnimating();
}

void QuStartingViewController::updateInfo() {
  // detail_ stands for the whole page: loadView makes both labels under one body before its first
  // call here.
  if (detail_ == nullptr) return;
  // The shared object only: this screen never starts the core itself.
  const shell::QuStartupFault progress =
      shell::QuKernel::sharedQuKernelWithoutStart()->startProgress();
  QString text = progress.progressText();
  if (text.isEmpty()) text = QStringLiteral("正在打开这台设备的数据和同步目录。");
  if (detail_->text() != text) detail_->setText(text);
  // Whole seconds, rounded down: 1999 ms gives 1 and an empty line, 2000 ms gives 2 and the first
  // count.
  const qint64 seconds = since_.elapsed() / 1000;
  // The first seconds of a start that goes quickly show no count.
  elapsed_->setText(seconds >= 2 ? QStringLiteral("已用 %1 秒。启动完成后会自动进入。").arg(seconds)
                                 : QString());
}

}  // namespace qv::screens
