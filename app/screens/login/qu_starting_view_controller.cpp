#include "app/screens/login/qu_starting_view_controller.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/platform/activity_indicator.h"
#include "app/platform/storyboard.h"
#include "app/shell/qu_appearance_utils.h"
#include "app/shell/qu_kernel.h"

namespace qv::screens {
namespace {

const QString kStartingScene = QStringLiteral("QuStartingViewController");
// Often enough for the texts to follow the start, seldom enough to cost nothing.
constexpr int kPollMs = 250;

QLabel* StartingLabel(const char* name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  // Folder paths are for copying into a file manager or a shell.
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return label;
}

}  // namespace

QuStartingViewController::QuStartingViewController(QObject* parent)
    : platform::ViewController(parent) {
  setTitle(QStringLiteral("正在启动"));
  since_.start();
  poll_.setInterval(kPollMs);
  connect(&poll_, &QTimer::timeout, this, [this] { updateInfo(); });
}

void QuStartingViewController::RegisterScenes() {
  platform::Storyboard::registerScene(QStringLiteral("Sync"), kStartingScene,
                                      [] { return new QuStartingViewController; });
}

void QuStartingViewController::loadView() {
  auto* view = new QWidget;
  view->setObjectName(kStartingScene);
  view->setAutoFillBackground(true);
  QPalette pal = view->palette();
  pal.setColor(QPalette::Window, Qt::white);
  view->setPalette(pal);
  auto* outer = new QVBoxLayout(view);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* bar = new QLabel(QStringLiteral("Quorvel"), view);
  bar->setObjectName(QStringLiteral("startingBar"));
  bar->setAlignment(Qt::AlignCenter);
  bar->setAutoFillBackground(true);
  QPalette bar_pal = bar->palette();
  bar_pal.setColor(QPalette::Window, shell::QuAppearanceUtils::getNavigationBarColor());
  bar_pal.setColor(QPalette::WindowText, Qt::white);
  bar->setPalette(bar_pal);
  bar->setMinimumHeight(44);
  QFont bar_font = bar->font();
  bar_font.setBold(true);
  bar->setFont(bar_font);
  outer->addWidget(bar);

  // Several folders' lines on a small window scroll rather than being cut.
  auto* scroll = new QScrollArea(view);
  scroll->setObjectName(QStringLiteral("startingScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("startingBody"));
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(14);
  auto* top = new QHBoxLayout;
  spinner_ = new platform::ActivityIndicator(body);
  spinner_->setObjectName(QStringLiteral("startingSpinner"));
  spinner_->setFixedSize(20, 20);
  headline_ = StartingLabel("startingHeadline", body);
  QFont big = headline_->font();
  big.setPointSizeF(big.pointSizeF() * 1.2);
  big.setBold(true);
  headline_->setFont(big);
  headline_->setText(QStringLiteral("正在启动同步核心…"));
  top->addWidget(spinner_, 0, Qt::AlignTop);
  top->addWidget(headline_, 1);
  layout->addLayout(top);
  detail_ = StartingLabel("startingDetail", body);
  layout->addWidget(detail_);
  elapsed_ = StartingLabel("startingElapsed", body);
  elapsed_->setStyleSheet(QStringLiteral("color: gray"));
  layout->addWidget(elapsed_);
  layout->addStretch(1);
  scroll->setWidget(body);
  outer->addWidget(scroll, 1);
  setView(view);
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
  if (detail_ == nullptr) return;
  // The shared object only: this screen never starts the core itself.
  const shell::QuStartupFault progress =
      shell::QuKernel::sharedQuKernelWithoutStart()->startProgress();
  QString text = progress.progressText();
  if (text.isEmpty()) text = QStringLiteral("正在打开这台设备的数据和同步目录。");
  if (detail_->text() != text) detail_->setText(text);
  const qint64 seconds = since_.elapsed() / 1000;
  // The first seconds of a start that goes quickly show no count.
  elapsed_->setText(seconds >= 2 ? QStringLiteral("已用 %1 秒。启动完成后会自动进入。").arg(seconds)
                                 : QString());
}

}  // namespace qv::screens
