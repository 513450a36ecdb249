/*
 * Draws the download overlay and places its children by hand, without a Qt layout. The constructor
 * makes the ring and three labels, and layoutContent stacks them from the top on each resize and
 * after scaleContstraints has changed the distances.
 */
#include "app/screens/preview/download_view_in_preview.h"

#include <QLabel>
#include <QPainter>

#include "app/screens/preview/ring.h"
#include "app/shell/qu_appearance_utils.h"

namespace qv::screens {

// Makes a new overlay on each call, without a parent, so the caller has to own it.
DownloadViewInPreview* DownloadViewInPreview::getInstance() { return new DownloadViewInPreview; }

DownloadViewInPreview::DownloadViewInPreview(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("DownloadViewInPreview"));
  // The ring takes its radii from its size when it enters its parent, as from its nib.
  progressIndicator = new Ring;
  progressIndicator->setObjectName(QStringLiteral("downloadRing"));
  progressIndicator->resize(kRingSize, kRingSize);
  progressIndicator->setParent(this);
  auto label = [this](const char* name) {
    auto* l = new QLabel(this);
    l->setObjectName(QString::fromLatin1(name));
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignCenter);
    return l;
  };
  speed = label("downloadSpeed");
  bytesRemained = label("downloadRemained");
  progress = label("downloadPercent");
  QFont big = progress->font();
  big.setPointSizeF(big.pointSizeF() * 1.4);
  progress->setFont(big);
  // The percent is drawn over the ring.
  progress->raise();
}

// Multiplies in place, so a second call scales again: with a vertical factor of 2, vscalable2 goes
// from 24 to 48 and then 96. vscalable1 is not in the default list, so the ring's top keeps its
// distance.
void DownloadViewInPreview::scaleContstraints() {
  if (vscalables.isEmpty()) vscalables = {&vscalable2, &vscalable3, &vscalable4};
  const QSizeF scale = shell::QuAppearanceUtils::getInstance()->scaleAgainstIphone5s();
  const double h_factor = scale.width();
  const double v_factor = scale.height();
  for (ScalableConstraint* c : vscalables) c->constant *= v_factor;
  for (ScalableConstraint* c : hscalables) c->constant *= h_factor;
  layoutContent();
}

void DownloadViewInPreview::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutContent();
}

void DownloadViewInPreview::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
}

// With unscaled constants, a width of 320 and a line height of 16, the ring sits at 110, 110, the
// speed at 234 (110 + 100 + 24) and the remaining size at 258 (234 + 16 + 8), 24 high.
void DownloadViewInPreview::layoutContent() {
  const int w = width();
  const int ring_left = (w - kRingSize) / 2;
  const int ring_top = static_cast<int>(vscalable1.constant);
  progressIndicator->move(ring_left, ring_top);
  const int line = speed->fontMetrics().height();
  progress->setGeometry(ring_left, ring_top, kRingSize, kRingSize);
  const int speed_top = ring_top + kRingSize + static_cast<int>(vscalable2.constant);
  speed->setGeometry(0, speed_top, w, line);
  const int remained_top = speed_top + line + static_cast<int>(vscalable3.constant);
  bytesRemained->setGeometry(0, remained_top, w, line + static_cast<int>(vscalable4.constant));
}

}  // namespace qv::screens
