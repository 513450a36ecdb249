// The ring: progress to angle and back, radii taken once from the bounds, the drawing of the
// band, and animations that start from the value on screen.
#include "app/screens/preview/ring.h"

#include <gtest/gtest.h>

#include <cmath>

#include "app/platform/testing/ui_test_harness.h"

namespace qv::screens {
namespace {

constexpr double kPi = 3.14159265358979323846;
using platform::testing::UiTestHarness;

// A ring of width 100 put into a parent, as its nib loads it.
std::unique_ptr<QWidget> RingIn(Ring** ring) {
  auto parent = std::make_unique<QWidget>();
  parent->resize(200, 200);
  *ring = new Ring;
  (*ring)->resize(100, 100);
  (*ring)->setParent(parent.get());
  return parent;
}

// The colour of the ring layer's own image at a point of the layer.
QColor At(const RingLayer* layer, double x, double y) {
  const QImage& image = layer->contents();
  const double s = layer->contentsScale;
  return QColor::fromRgba(image.pixel(static_cast<int>(x * s), static_cast<int>(y * s)));
}

TEST(RingTest, RadiiAreTakenOnceFromTheBounds) {
  UiTestHarness ui;
  Ring* ring = nullptr;
  auto parent = RingIn(&ring);
  EXPECT_DOUBLE_EQ(49, ring->outerR);
  EXPECT_DOUBLE_EQ(39.2, ring->innerR);
  EXPECT_NEAR(9.8, ring->strokeWidth(), 1e-9);
  ASSERT_NE(nullptr, ring->animLayer());
  EXPECT_NEAR(9.8, ring->animLayer()->strokeWidth, 1e-9);
  EXPECT_NEAR(4.9, ring->animLayer()->frame.x(), 1e-9);
  // Until the first change after the layers exist, the end angle is 0.
  EXPECT_EQ(0, ring->animLayer()->endAngle());
  RingLayer* layer = ring->animLayer();
  ring->resize(300, 300);
  ring->setParent(nullptr);
  ring->setParent(parent.get());
  EXPECT_DOUBLE_EQ(49, ring->outerR);
  EXPECT_EQ(layer, ring->animLayer());
}

TEST(RingTest, ProgressMapsToAnglesAndBack) {
  UiTestHarness ui;
  Ring* ring = nullptr;
  auto parent = RingIn(&ring);
  EXPECT_NEAR(-kPi / 2, ring->angle(), 1e-12);
  const struct {
    double progress;
    double angle;
  } to_angle[] = {{0, -kPi / 2}, {1, 3 * kPi / 2}, {0.25, 0}};
  for (const auto& c : to_angle) {
    ring->setProgress(c.progress);
    EXPECT_NEAR(c.angle, ring->animLayer()->endAngle(), 1e-12) << c.progress;
    EXPECT_NEAR(c.progress, ring->progress(), 1e-12);
  }
  const struct {
    double angle;
    double progress;
  } to_progress[] = {{7 * kPi / 2, 1}, {-kPi, 0.75}, {-kPi / 2, 0}};
  for (const auto& c : to_progress) {
    ring->setAngle(c.angle);
    EXPECT_NEAR(c.progress, ring->progress(), 1e-12) << c.angle;
  }
}

TEST(RingTest, TheBandShowsTheGradientOverTheDoneFraction) {
  UiTestHarness ui;
  Ring* ring = nullptr;
  auto parent = RingIn(&ring);
  RingLayer* layer = ring->animLayer();
  const double w = layer->frame.width();
  const double band = w / 2 - layer->strokeWidth / 2;  // radius of the band's middle
  const QColor grey = layer->strokeColor;
  // Points on the band: right (a quarter done), left (three quarters), and the cleared centre.
  const QPointF right(w / 2 + band, w / 2);
  const QPointF left(w / 2 - band, w / 2);
  auto is_grey = [&](const QPointF& p) {
    const QColor c = At(layer, p.x(), p.y());
    return std::abs(c.red() - grey.red()) < 8 && std::abs(c.blue() - grey.blue()) < 8;
  };
  const struct {
    double progress;
    bool right_grey;
    bool left_grey;
  } cases[] = {{0, true, true},
               {0.2, true, true},
               {0.3, false, true},
               {0.8, false, false},
               {1, false, false}};
  for (const auto& c : cases) {
    ring->setProgress(c.progress);
    layer->animation()->setCurrentTime(RingLayer::kAnimationMs);
    EXPECT_EQ(c.right_grey, is_grey(right)) << c.progress;
    EXPECT_EQ(c.left_grey, is_grey(left)) << c.progress;
    EXPECT_EQ(0, At(layer, w / 2, w / 2).alpha()) << "the centre is cleared";
  }
}

TEST(RingTest, ASecondChangeStartsFromTheValueOnScreen) {
  UiTestHarness ui;
  Ring* ring = nullptr;
  auto parent = RingIn(&ring);
  RingLayer* layer = ring->animLayer();
  ring->setProgress(0);
  layer->animation()->setCurrentTime(RingLayer::kAnimationMs);
  EXPECT_NEAR(-kPi / 2, layer->presentationEndAngle(), 1e-9);
  ring->setProgress(1);  // towards 3π/2
  EXPECT_EQ(RingLayer::kAnimationMs, layer->animation()->duration());
  layer->animation()->setCurrentTime(100);
  const double on_screen = layer->presentationEndAngle();
  EXPECT_GT(on_screen, -kPi / 2);
  EXPECT_LT(on_screen, 3 * kPi / 2);
  // Ease-out: past the middle by half the time.
  EXPECT_GT(on_screen, kPi / 2);
  ring->setProgress(0.5);
  EXPECT_NEAR(on_screen, layer->animation()->startValue().toDouble(), 1e-9);
  EXPECT_NEAR(kPi / 2, layer->animation()->endValue().toDouble(), 1e-9);
  layer->animation()->setCurrentTime(RingLayer::kAnimationMs);
  EXPECT_NEAR(kPi / 2, layer->presentationEndAngle(), 1e-9);
}

}  // namespace
}  // namespace qv::screens
