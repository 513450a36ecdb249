/*
 * Draws a round progress ring as a stack of images and animates its end angle. Ring turns a
 * fraction into an angle and hands it to RingLayer, whose animation calls present as the value
 * changes; present redraws the layer's image and, through onRedraw, asks the widget to repaint.
 * paintEvent then only stacks the finished images. Layer frames come from the widget's bounds when
 * buildLayers runs, so the size has to be set before that. Angles are in radians, -π/2 for nothing
 * done and 3π/2 for a whole turn.
 */
#include "app/screens/preview/ring.h"

#include <QEasingCurve>
#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <cmath>

namespace qv::screens {
namespace {

constexpr double kPi = 3.14159265358979323846;

double DevicePixelRatio() {
  QScreen* screen = QGuiApplication::primaryScreen();
  return screen != nullptr ? screen->devicePixelRatio() : 1.0;
}

// The sweep, in radians, of the arc from 3π/2 towards decreasing angles down to end, as a
// clockwise arc is drawn: a whole turn from -π/2, nothing from 3π/2.
double TrackSweep(double end) {
  // fmod keeps the sign of d, so past 3π/2 the remainder is negative and a turn is added: an end
  // of 2π gives d = -π/2 and a sweep of 3π/2.
  const double d = 3 * kPi / 2 - end;
  double r = std::fmod(d, 2 * kPi);
  if (d > 0) return r == 0 ? 2 * kPi : r;
  return r == 0 ? 0 : r + 2 * kPi;
}

// Blurs the alpha of an image with a box of the radius, three passes (close to a Gaussian).
QImage Blur(const QImage& source, int radius) {
  if (radius <= 0) return source;
  QImage image = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const int w = image.width();
  const int h = image.height();
  std::vector<QRgb> line;
  for (int pass = 0; pass < 3; ++pass) {
    for (int horizontal = 0; horizontal < 2; ++horizontal) {
      const int outer = horizontal ? h : w;
      const int inner = horizontal ? w : h;
      line.resize(inner);
      for (int o = 0; o < outer; ++o) {
        // The row or column is copied first, because results go back into the same image while
        // later pixels still need their neighbours' old values.
        for (int i = 0; i < inner; ++i) {
          line[i] = horizontal ? reinterpret_cast<const QRgb*>(image.constScanLine(o))[i]
                               : reinterpret_cast<const QRgb*>(image.constScanLine(i))[o];
        }
        for (int i = 0; i < inner; ++i) {
          int a = 0, r = 0, g = 0, b = 0, n = 0;
          // At the border the window is cut and n counts the samples really taken, so edges are
          // not dimmed: with radius 2, pixel 0 averages 3 samples and an inner one 5.
          for (int k = std::max(0, i - radius); k <= std::min(inner - 1, i + radius); ++k) {
            a += qAlpha(line[k]);
            r += qRed(line[k]);
            g += qGreen(line[k]);
            b += qBlue(line[k]);
            ++n;
          }
          const QRgb v = qRgba(r / n, g / n, b / n, a / n);
          if (horizontal) {
            reinterpret_cast<QRgb*>(image.scanLine(o))[i] = v;
          } else {
            reinterpret_cast<QRgb*>(image.scanLine(i))[o] = v;
          }
        }
      }
    }
  }
  return image;
}

}  // namespace

// The image is redrawn before this returns, in device pixels rounded up: a frame 90.2 wide at
// scale 2 gives 181. An empty frame drops the old image, and paintEvent then skips the layer.
void Layer::setNeedsDisplay() {
  const QSize pixels(static_cast<int>(std::ceil(frame.width() * contentsScale)),
                     static_cast<int>(std::ceil(frame.height() * contentsScale)));
  if (pixels.isEmpty()) {
    contents_ = QImage();
    return;
  }
  contents_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
  contents_.fill(Qt::transparent);
  QPainter painter(&contents_);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.scale(contentsScale, contentsScale);
  drawInContext(painter);
}

void BackgroundLayer::drawInContext(QPainter& painter) {
  painter.setPen(Qt::NoPen);
  painter.setBrush(fillColor);
  painter.drawEllipse(QRectF(0, 0, frame.width(), frame.height()));
}

RingLayer::RingLayer(QObject* parent) : QObject(parent), animation_(new QVariantAnimation(this)) {
  // Ease-out as the platform's layers time it: a cubic Bézier through (0.58, 1).
  QEasingCurve ease_out(QEasingCurve::BezierSpline);
  ease_out.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
  animation_->setEasingCurve(ease_out);
  animation_->setDuration(kAnimationMs);
  connect(animation_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& value) { present(value.toDouble()); });
}

void RingLayer::setEndAngle(double angle, bool animated) {
  // The animation starts from what is on screen, not from the previous target.
  const double from = presented_;
  // Needed for the unanimated case too: a running animation would overwrite the new angle at its
  // next tick.
  animation_->stop();
  end_angle_ = angle;
  if (!animated) {
    present(angle);
    return;
  }
  animation_->setStartValue(from);
  animation_->setEndValue(angle);
  animation_->start();
  // valueChanged comes only when the value changes, so the starting value is drawn here
  // explicitly.
  present(animation_->currentValue().toDouble());
}

void RingLayer::present(double angle) {
  // The order matters: drawInContext reads presented_, and onRedraw may run only once the new
  // image is there.
  presented_ = angle;
  setNeedsDisplay();
  if (onRedraw) onRedraw();
}

void RingLayer::drawInContext(QPainter& painter) {
  const double w = frame.width();
  const double h = frame.height();
  const double s = strokeWidth;
  const QRectF bounds(0, 0, w, h);
  QPainterPath clip;
  clip.addEllipse(bounds);
  painter.setClipPath(clip);
  QLinearGradient gradient(QPointF(w, 0), QPointF(0, w));
  gradient.setColorAt(0, startColor);
  gradient.setColorAt(1, endColor);
  gradient.setSpread(QGradient::PadSpread);
  painter.fillRect(bounds, gradient);
  // The grey track over what remains: from the top, counter-clockwise on screen, down to the
  // end angle.
  const double radius = w / 2 - s / 2;
  // The stroke is centred on this circle, half its width inside the edge, so it covers just the
  // outer s units.
  const QRectF circle(w / 2 - radius, h / 2 - radius, 2 * radius, 2 * radius);
  const double sweep = TrackSweep(presented_);
  if (sweep > 0) {
    QPainterPath arc;
    arc.arcMoveTo(circle, 90);
    // Qt counts degrees counter-clockwise with 90 at the top. With a quarter done the end is 0 and
    // the sweep 270, which leaves the gradient showing from the top to the right.
    arc.arcTo(circle, 90, sweep * 180 / kPi);
    QPen pen(strokeColor, s);
    // Other caps would run s / 2 past both ends and hide part of the gradient.
    pen.setCapStyle(Qt::FlatCap);
    painter.strokePath(arc, pen);
  }
  // Clear mode erases to transparent whatever the brush colour, which turns the disc into a band s
  // wide.
  painter.setCompositionMode(QPainter::CompositionMode_Clear);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::black);
  painter.drawEllipse(bounds.adjusted(s, s, -s, -s));
}

void CircleShadowLayer::drawInContext(QPainter& painter) {
  // The shadow of the base ellipse filled in the background colour, blurred by the shadow
  // opacity as a radius; then all but a crescent of it is cleared.
  QImage shape(painter.device()->width(), painter.device()->height(),
               QImage::Format_ARGB32_Premultiplied);
  shape.fill(Qt::transparent);
  {
    QPainter p(&shape);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(contentsScale, contentsScale);
    QColor shadow = shadowColor;
    shadow.setAlphaF(shadowColor.alphaF() * backgroundColor.alphaF());
    p.setPen(Qt::NoPen);
    p.setBrush(shadow);
    p.drawEllipse(shadowBaseRect.translated(shadowOffset.x(), shadowOffset.y()));
  }
  painter.save();
  // shape is already in device pixels; drawn under the painter's scale it would be enlarged a
  // second time.
  painter.resetTransform();
  painter.drawImage(0, 0, Blur(shape, static_cast<int>(shadowOpacity * contentsScale)));
  painter.restore();
  painter.setPen(Qt::NoPen);
  painter.setBrush(backgroundColor);
  painter.drawEllipse(shadowBaseRect);
  // With the values from buildLayers k is 3 - 2 = 1: the erasing ellipse grows by 1 and moves 1
  // right and 1 up, so its left and bottom edges stay on the base's while the other two move out
  // by 2.
  const double k = shadowOpacity + shadowOffset.x();
  painter.setCompositionMode(QPainter::CompositionMode_Clear);
  painter.setBrush(Qt::black);
  painter.drawEllipse(shadowBaseRect.adjusted(-k, -k, k, k).translated(k, -k));
}

Ring::Ring(QWidget* parent) : QWidget(parent), angle_(-kPi / 2) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAutoFillBackground(false);
  // Ring::event cannot be reached while the QWidget base is being constructed, so a parent given
  // here is handled here.
  if (parent != nullptr) buildLayers();
}

Ring::~Ring() = default;

bool Ring::event(QEvent* event) {
  if (event->type() == QEvent::ParentChange && parentWidget() != nullptr) buildLayers();
  return QWidget::event(event);
}

void Ring::buildLayers() {
  // The radii and frames are taken once, from the bounds at the first move into a parent.
  if (outerR < 0) outerR = width() / 2.0 - 1;
  if (innerR < 0) innerR = 0.8 * outerR;
  const double s = strokeWidth();
  const QRectF bounds(0, 0, width(), height());
  const double scale = DevicePixelRatio();
  if (background_ == nullptr) {
    background_ = std::make_unique<BackgroundLayer>();
    background_->contentsScale = scale;
    background_->frame = bounds;
    background_->fillColor = QColor::fromRgbF(0.9296875f, 0.94140625f, 0.94921875f, 0.4f);
    background_->setNeedsDisplay();
  }
  if (anim_ == nullptr) {
    anim_ = new RingLayer(this);
    anim_->contentsScale = scale;
    // For a width of 100, s is 49 - 39.2 = 9.8 and the ring's frame is inset by 4.9 on each side.
    anim_->frame = bounds.adjusted(s / 2, s / 2, -s / 2, -s / 2);
    anim_->strokeWidth = s;
    anim_->strokeColor = QColor::fromRgbF(2.0f / 3, 2.0f / 3, 2.0f / 3, 1.0f);
    anim_->startColor = QColor::fromRgbF(0.2265625f, 0.7265625f, 0.91015625f, 1.0f);
    anim_->endColor = QColor::fromRgbF(0.078125f, 0.37109375f, 0.77734375f, 1.0f);
    anim_->edgeAntialiasing = true;
    anim_->shadowOffset = QPointF(5, -5);
    anim_->onRedraw = [this] { update(); };
    anim_->setNeedsDisplay();
  }
  if (shadow_ == nullptr) {
    shadow_ = std::make_unique<CircleShadowLayer>();
    shadow_->contentsScale = scale;
    shadow_->frame = bounds;
    shadow_->shadowOpacity = 3;
    shadow_->shadowOffset = QPointF(-2, 2);
    shadow_->shadowColor = Qt::black;
    // The inset of 1.5 * s is the ring frame's s / 2 plus the band's s, so before the shift this
    // is the ring's hole. shadowOffset undoes the shift for the shadow itself.
    shadow_->shadowBaseRect =
        bounds.adjusted(1.5 * s, 1.5 * s, -1.5 * s, -1.5 * s).translated(2, -2);
    shadow_->setNeedsDisplay();
  }
  update();
}

void Ring::setAngle(double angle, bool animated) {
  angle_ = angle;
  if (anim_ != nullptr) anim_->setEndAngle(angle, animated);
}

void Ring::setProgress(double fraction, bool animated) {
  setAngle(2 * kPi * fraction - kPi / 2, animated);
}

double Ring::progress() const {
  // Whole turns are folded away, but both ends of the range stay, so a full ring reads 1 and not
  // 0: 7π/2 becomes 3π/2, and -π becomes π, which reads 0.75.
  double a = angle_;
  while (a < -kPi / 2) a += 2 * kPi;
  while (a > 3 * kPi / 2) a -= 2 * kPi;
  return (a + kPi / 2) / (2 * kPi);
}

void Ring::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const Layer* layers[] = {background_.get(), anim_, shadow_.get()};
  for (const Layer* layer : layers) {
    // A layer is null before buildLayers has run, and its image is null when its frame was empty.
    if (layer == nullptr || layer->contents().isNull()) continue;
    painter.drawImage(layer->frame, layer->contents());
  }
}

}  // namespace qv::screens
