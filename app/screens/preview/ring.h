// The circular progress indicator of the download preview: a translucent disc, the ring (a
// colour gradient showing through a light-grey track over the part done) and a shadow crescent,
// each drawn into a layer of its own and stacked in that order. Every change of the end angle is
// animated from the value on screen.
#ifndef QV_APP_SCREENS_PREVIEW_RING_H_
#define QV_APP_SCREENS_PREVIEW_RING_H_

#include <QColor>
#include <QImage>
#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <memory>

namespace qv::screens {

// A layer: a frame in its view, a contents scale, and the image it last drew.
// Thread contract: main thread only (as everything below).
class Layer {
 public:
  virtual ~Layer() = default;
  QRectF frame;
  double contentsScale = 1.0;
  QColor backgroundColor = Qt::transparent;
  QColor shadowColor = Qt::black;
  double shadowOpacity = 0.0;
  QPointF shadowOffset;
  bool edgeAntialiasing = false;

  // Draws the layer again at its frame's size.
  void setNeedsDisplay();
  const QImage& contents() const { return contents_; }

 protected:
  // Draws in the layer's own coordinates (0, 0, width, height); the painter is scaled.
  virtual void drawInContext(QPainter& painter) = 0;

 private:
  QImage contents_;
};

class BackgroundLayer : public Layer {
 public:
  QColor fillColor;
  QColor strokeColor;  // stored only
  double strokeWidth = 0;

 protected:
  void drawInContext(QPainter& painter) override;
};

class RingLayer : public QObject, public Layer {
  Q_OBJECT

 public:
  static constexpr int kAnimationMs = 200;

  explicit RingLayer(QObject* parent = nullptr);

  // The model value; setting it animates the value on screen towards it, or, when not animated,
  // puts it on screen at once.
  double endAngle() const { return end_angle_; }
  void setEndAngle(double angle, bool animated = true);
  // The value on screen.
  double presentationEndAngle() const { return presented_; }
  // The running animation of endAngle (tests drive its time).
  QVariantAnimation* animation() const { return animation_; }

  QColor strokeColor;
  double strokeWidth = 0;
  QColor startColor;
  QColor endColor;
  QColor fillColor;           // stored, not drawn
  bool drawGradient = false;  // stored, not drawn

  // Called after each redraw.
  std::function<void()> onRedraw;

 protected:
  void drawInContext(QPainter& painter) override;

 private:
  void present(double angle);

  double end_angle_ = 0;
  double presented_ = 0;
  QVariantAnimation* animation_ = nullptr;  // child
};

class CircleShadowLayer : public Layer {
 public:
  QRectF shadowBaseRect;

 protected:
  void drawInContext(QPainter& painter) override;
};

class Ring : public QWidget {
  Q_OBJECT

 public:
  explicit Ring(QWidget* parent = nullptr);
  ~Ring() override;

  // Negative until taken from the bounds when the layers are built.
  double outerR = -1;
  double innerR = -1;
  double strokeWidth() const { return outerR - innerR; }

  double angle() const { return angle_; }
  // Animated from the value on screen unless animated is false.
  void setAngle(double angle, bool animated = true);
  void setProgress(double fraction, bool animated = true);
  double progress() const;

  BackgroundLayer* backgroundLayer() const { return background_.get(); }
  RingLayer* animLayer() const { return anim_; }
  CircleShadowLayer* circleShadowLayer() const { return shadow_.get(); }

  // Builds the layers that do not exist yet from the bounds (done on the first move into a
  // parent).
  void buildLayers();

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  double angle_;
  std::unique_ptr<BackgroundLayer> background_;
  RingLayer* anim_ = nullptr;  // child
  std::unique_ptr<CircleShadowLayer> shadow_;
};

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_PREVIEW_RING_H_
