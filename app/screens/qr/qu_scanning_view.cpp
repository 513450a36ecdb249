/*
 * Paints a half-transparent green field and runs a white bar down it. The sweep starts by itself:
 * event() notices that the view was given a parent and queues startScanning() on the main thread,
 * and the animator then moves line_ through its callback. The destructor cancels that animation
 * under the same widget and key.
 */
#include "app/screens/qr/qu_scanning_view.h"

#include <QEvent>
#include <QPainter>
#include <QPointer>

#include "app/platform/animator.h"
#include "app/platform/dispatch.h"
#include "app/shell/platform_log.h"

namespace qv::screens {

namespace {
const QString kSweepKey = QStringLiteral("sweep");
}

QuScanningView::QuScanningView(const QRect& frame, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("QuScanningView"));
  setGeometry(frame);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  line_ = new QWidget(this);
  line_->setObjectName(QStringLiteral("scanLine"));
  line_->setAutoFillBackground(true);
  QPalette palette = line_->palette();
  palette.setColor(QPalette::Window, Qt::white);
  line_->setPalette(palette);
  line_->setGeometry(0, 0, frame.width(), 5);
  height_ = frame.height();
  margin_ = 5;
}

QuScanningView::~QuScanningView() { platform::Animator::instance().cancel(line_, kSweepKey); }

bool QuScanningView::event(QEvent* event) {
  if (event->type() == QEvent::ParentChange && parentWidget() != nullptr) {
    QPointer<QuScanningView> self(this);
    platform::DispatchMainAsync([self] {
      if (self) self->startScanning();
    });
  }
  return QWidget::event(event);
}

void QuScanningView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(0, 255, 0, 128));
}

void QuScanningView::startScanning() {
  // A bar still within margin_ of the top gets the full height as its goal: at y 0, with a margin
  // of 5 and a height of 240, it runs from 0 to 240 in 2000 ms.
  const int target = line_->y() < margin_ ? height_ : line_->y();
  QPointer<QWidget> line(line_);
  platform::Animator::instance().animate(
      line_, kSweepKey, line_->y(), target, 2000,
      [line](const QVariant& v) {
        if (line) line->move(0, v.toInt());
      },
      [](bool) { QU_DLOG("animation finished"); }, QEasingCurve::Linear, -1);
}

}  // namespace qv::screens
