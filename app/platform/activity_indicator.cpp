/*
 * Draws twelve spokes that fade around a circle, and moves the pattern on by one spoke at each
 * timer tick while animating.
 */
#include "app/platform/activity_indicator.h"

#include <QPainter>

namespace qv::platform {

ActivityIndicator::ActivityIndicator(QWidget* parent) : QWidget(parent) {
  timer_.setInterval(80);
  connect(&timer_, &QTimer::timeout, this, [this] {
    // Twelve steps of 80 ms make one turn in about 0.96 s.
    step_ = (step_ + 1) % 12;
    update();
  });
  setVisible(false);
}

void ActivityIndicator::startAnimating() {
  animating_ = true;
  timer_.start();
  setVisible(true);
}

void ActivityIndicator::stopAnimating() {
  animating_ = false;
  timer_.stop();
  if (hides_when_stopped_) setVisible(false);
}

void ActivityIndicator::setHidesWhenStopped(bool hides) {
  hides_when_stopped_ = hides;
  if (!animating_) setVisible(!hides);
}

void ActivityIndicator::setColor(const QColor& color) {
  color_ = color;
  update();
}

void ActivityIndicator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(width() / 2.0, height() / 2.0);
  const double r = std::min(width(), height()) / 2.0;
  for (int i = 0; i < 12; ++i) {
    QColor c = color_;
    // With step_ at 3, spoke 3 gets 0 and is faintest (0.15), while spoke 2 gets 11 and is opaque.
    // Adding 12 keeps the remainder from going negative.
    c.setAlphaF(0.15 + 0.85 * ((i - step_ + 12) % 12) / 11.0);
    p.setPen(QPen(c, std::max(1.5, r / 5), Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(0, -r * 0.45), QPointF(0, -r * 0.9));
    p.rotate(30);
  }
}

}  // namespace qv::platform
