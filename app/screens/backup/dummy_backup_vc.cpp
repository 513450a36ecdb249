#include "app/screens/backup/dummy_backup_vc.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QVBoxLayout>

#include "app/platform/animator.h"
#include "app/platform/coder.h"
#include "app/platform/storyboard.h"
#include "app/shell/qu_navigation_controller.h"

namespace qv::screens {

namespace {

QGraphicsOpacityEffect* OpacityOf(QWidget* widget) {
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
  if (effect == nullptr) {
    effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(1.0);
    widget->setGraphicsEffect(effect);
  }
  return effect;
}

void SetAlpha(QWidget* widget, double alpha) {
  if (widget != nullptr) OpacityOf(widget)->setOpacity(alpha);
}

}  // namespace

DummyBackupVC::DummyBackupVC(QObject* parent) : platform::ViewController(parent) {
  setRestorationIdentifier(QStringLiteral("DummyBackupVC"));
}

void DummyBackupVC::RegisterScenes() {
  platform::Storyboard::registerScene(QStringLiteral("Backup"), QStringLiteral("DummyBackupVC"),
                                      [] { return new DummyBackupVC; });
  platform::Storyboard::registerScene(QStringLiteral("Backup"), QStringLiteral("BackupRoot"), [] {
    return new shell::QuNavigationController(platform::Storyboard::instantiateViewController(
        QStringLiteral("Backup"), QStringLiteral("DummyBackupVC")));
  });
}

double DummyBackupVC::alphaOf(const QWidget* widget) {
  if (widget == nullptr) return 0;
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
  return effect != nullptr ? effect->opacity() : 1.0;
}

void DummyBackupVC::loadView() {
  auto* view = new QWidget;
  view->setObjectName(QStringLiteral("DummyBackupVC"));
  auto* layout = new QVBoxLayout(view);
  layout->setContentsMargins(20, 30, 20, 30);
  message1_ = new QLabel(view);
  message1_->setObjectName(QStringLiteral("message1"));
  message1_->setTextFormat(Qt::PlainText);
  message1_->setWordWrap(true);
  message1_->setAlignment(Qt::AlignCenter);
  message1_->setMinimumHeight(80);
  message2_ = new QLabel(QStringLiteral("您需要手机备份功能吗？"), view);
  message2_->setObjectName(QStringLiteral("message2"));
  message2_->setAlignment(Qt::AlignCenter);
  button1_ = new QPushButton(QStringLiteral("需要"), view);
  button1_->setObjectName(QStringLiteral("button1"));
  button2_ = new QPushButton(QStringLiteral("不需要"), view);
  button2_->setObjectName(QStringLiteral("button2"));
  connect(button1_, &QPushButton::clicked, this, [this] { need(); });
  connect(button2_, &QPushButton::clicked, this, [this] { noneed(); });
  layout->addWidget(message1_);
  layout->addWidget(message2_);
  layout->addWidget(button1_);
  layout->addWidget(button2_);
  layout->addStretch(1);
  setView(view);
}

void DummyBackupVC::viewDidLoad() {
  l_ = new QLabel(kBackupThanks, view());
  l_->setObjectName(QStringLiteral("thanks"));
  SetAlpha(l_, 0);
  navigationItem()->setTitle(QStringLiteral("我的备份"));
  setTitle(QStringLiteral("我的备份"));
  message1_->setText(QStringLiteral("手机备份功能正在开发中\n完成后会第一时间通知您"));
  view()->installEventFilter(this);
}

void DummyBackupVC::centreThanks() {
  l_->adjustSize();
  l_->move((view()->width() - l_->width()) / 2, (view()->height() - l_->height()) / 2);
  l_->raise();
}

bool DummyBackupVC::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view() && event->type() == QEvent::Resize && l_ != nullptr) centreThanks();
  return platform::ViewController::eventFilter(watched, event);
}

void DummyBackupVC::viewWillAppear(bool) {
  centreThanks();
  if (has_sent_stat_) sendPollResult(true);
}

void DummyBackupVC::sendPollResult(bool) {
  has_sent_stat_ = true;
  if (!isViewLoaded()) return;
  QPointer<DummyBackupVC> self(this);
  const double from = alphaOf(l_);
  platform::Animator::instance().animate(
      this, QStringLiteral("answered"), from, 1.0, 1000, [self](const QVariant& v) {
        if (self == nullptr) return;
        const double shown = v.toDouble();
        for (QWidget* w : {static_cast<QWidget*>(self->message1_.data()),
                           static_cast<QWidget*>(self->message2_.data()),
                           static_cast<QWidget*>(self->button1_.data()),
                           static_cast<QWidget*>(self->button2_.data())}) {
          SetAlpha(w, 1.0 - shown);
          // Faded parts take no taps.
          if (w != nullptr) w->setEnabled(shown < 1.0);
        }
        SetAlpha(self->l_, shown);
      });
}

void DummyBackupVC::encodeRestorableStateWithCoder(platform::Coder& coder) const {
  platform::ViewController::encodeRestorableStateWithCoder(coder);
  coder.EncodeBool(has_sent_stat_, kPreservationArchiveKeyStatSent);
}

void DummyBackupVC::decodeRestorableStateWithCoder(const platform::Coder& coder) {
  platform::ViewController::decodeRestorableStateWithCoder(coder);
  has_sent_stat_ = coder.DecodeBoolForKey(kPreservationArchiveKeyStatSent);
  if (has_sent_stat_) sendPollResult(true);
}

}  // namespace qv::screens
