#include "app/screens/login/qu_startup_failure_view_controller.h"

#include <QScrollArea>
#include <QVBoxLayout>

#include "app/platform/storyboard.h"
#include "app/platform/window.h"
#include "app/shell/qu_app_delegate.h"
#include "app/shell/qu_appearance_utils.h"
#include "app/shell/qu_kernel.h"

namespace qv::screens {
namespace {

const QString kScene = QStringLiteral("QuStartupFailureViewController");

QLabel* WrappedLabel(const char* name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  // Paths are for copying into a file manager or a shell.
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return label;
}

}  // namespace

QuStartupFailureViewController::QuStartupFailureViewController(QObject* parent)
    : platform::ViewController(parent) {
  setTitle(QStringLiteral("无法启动"));
}

void QuStartupFailureViewController::RegisterScenes() {
  platform::Storyboard::registerScene(QStringLiteral("Sync"), kScene,
                                      [] { return new QuStartupFailureViewController; });
}

void QuStartupFailureViewController::loadView() {
  auto* view = new QWidget;
  view->setObjectName(kScene);
  view->setAutoFillBackground(true);
  QPalette pal = view->palette();
  pal.setColor(QPalette::Window, Qt::white);
  view->setPalette(pal);
  auto* outer = new QVBoxLayout(view);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* bar = new QLabel(QStringLiteral("Quorvel 未能启动"), view);
  bar->setObjectName(QStringLiteral("startupFailureBar"));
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

  // A long advice on a small window scrolls rather than being cut.
  auto* scroll = new QScrollArea(view);
  scroll->setObjectName(QStringLiteral("startupFailureScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("startupFailureBody"));
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(14);
  headline_ = WrappedLabel("startupFailureHeadline", body);
  QFont big = headline_->font();
  big.setPointSizeF(big.pointSizeF() * 1.3);
  big.setBold(true);
  headline_->setFont(big);
  detail_ = WrappedLabel("startupFailureDetail", body);
  auto* what = new QLabel(QStringLiteral("怎么办："), body);
  what->setObjectName(QStringLiteral("startupFailureWhatToDo"));
  QFont bold = what->font();
  bold.setBold(true);
  what->setFont(bold);
  advice_ = WrappedLabel("startupFailureAdvice", body);
  retry_ = new QPushButton(QStringLiteral("重试"), body);
  retry_->setObjectName(QStringLiteral("startupFailureRetry"));
  connect(retry_, &QPushButton::clicked, this, [this] { retry(); });
  layout->addWidget(headline_);
  layout->addWidget(detail_);
  layout->addWidget(what);
  layout->addWidget(advice_);
  layout->addWidget(retry_, 0, Qt::AlignHCenter);
  layout->addStretch(1);
  scroll->setWidget(body);
  outer->addWidget(scroll, 1);
  setView(view);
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
}

void QuStartupFailureViewController::retry() {
  const int rc = shell::QuKernel::singleInstance()->startupError();
  const QString scene = shell::QuAppDelegate::firstSceneForStartupError(rc);
  platform::Window* window = this->window();
  if (scene == kScene || window == nullptr) {
    updateInfo();
    return;
  }
  if (platform::ViewController* next =
          platform::Storyboard::instantiateViewController(QStringLiteral("Sync"), scene)) {
    window->setRootViewController(next);
  }
}

}  // namespace qv::screens
