// Appearance: date formats, screen scale, the bar appearance installed once, the constraint
// factory applied by the anchor layout, and the font-size search.
#include "app/shell/qu_appearance_utils.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTimeZone>
#include <QToolButton>
#include <cmath>
#include <limits>

#include "app/platform/bar_items.h"
#include "app/platform/dispatch.h"
#include "app/platform/navigation_controller.h"
#include "app/platform/testing/ui_test_harness.h"
#include "app/platform/window.h"
#include "app/shell/color_info.h"
#include "app/shell/layout_constraint.h"
#include "app/shell/proper_font_size.h"

namespace qv::shell {
namespace {

TEST(QuAppearanceUtilsTest, DateFormatsOf17May2015) {
  // The single-digit month and hour show the padding to two digits: 5 becomes 05 and 9 becomes 09.
  const QDateTime date(QDate(2015, 5, 17), QTime(9, 5, 30));
  QuAppearanceUtils* utils = QuAppearanceUtils::getInstance();
  EXPECT_EQ(QStringLiteral("05 月 17 日, 2015 年"), utils->dateFormater().stringFromDate(date));
  EXPECT_EQ(QStringLiteral("05 月 17 日, 2015 年,  09:05:30"),
            utils->dateFormaterDetail().stringFromDate(date));
  // The file format stops at the minutes, so the 30 seconds do not appear.
  EXPECT_EQ(QStringLiteral("05/17/2015, 09:05"), utils->dateFormaterFile().stringFromDate(date));
  // A day text parses back to its day (the album chooser sorts by it).
  EXPECT_EQ(QDate(2015, 5, 17),
            utils->dateFormater().dateFromString(QStringLiteral("05 月 17 日, 2015 年")).date());
  // QuBackupManager::shouldAddGroup() depends on this invalid result to turn down albums whose
  // name is not a day.
  EXPECT_FALSE(utils->dateFormater().dateFromString(QStringLiteral("Camera Roll")).isValid());
}

TEST(QuAppearanceUtilsTest, ScaleAgainstTheReferenceScreen) {
  struct Case {
    QSize screen;
    // 375 / 320 is exactly 1.171875 in binary, while 667 / 568 has no finite form and is therefore
    // written as the division itself.
    double width, height;
  } cases[] = {{{320, 568}, 1.0, 1.0}, {{375, 667}, 1.171875, 667.0 / 568.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen.width());
    const QSizeF scale = QuAppearanceUtils::ScaleForScreen(c.screen);
    EXPECT_DOUBLE_EQ(c.width, scale.width());
    EXPECT_DOUBLE_EQ(c.height, scale.height());
  }
  EXPECT_NEAR(1.1743, QuAppearanceUtils::ScaleForScreen({375, 667}).height(), 1e-4);
}

TEST(QuAppearanceUtilsTest, BrandColourDividesBy256) {
  // A colour keeps 16 bits per component: the values are those fractions to within that.
  const QColor c = QuAppearanceUtils::getNavigationBarColor();
  // The expected values are exact fractions: 28 / 256, 136 / 256 and 201 / 256.
  EXPECT_NEAR(0.109375, c.redF(), 1.0 / 65535);
  EXPECT_NEAR(0.53125, c.greenF(), 1.0 / 65535);
  EXPECT_NEAR(0.78515625, c.blueF(), 1.0 / 65535);
  EXPECT_EQ(1.0, c.alphaF());
  // Not the value a division by 255 gives.
  EXPECT_GT(std::abs(c.redF() - 28 / 255.0), 2e-4);
  EXPECT_EQ(QStringLiteral("red(1.000000), green(0.000000), blue(0.000000), alpha(1.000000)"),
            colorInRGB(QColor(255, 0, 0)));
}

TEST(QuAppearanceUtilsTest, AppearanceInstalledOnceOnly) {
  platform::testing::UiTestHarness harness;
  QuAppearanceUtils* utils = QuAppearanceUtils::getInstance();
  // This has to be the first call in the process, because the flag inside cannot be reset and a
  // later call would leave the records as they are.
  utils->setupCustomedAppearance();
  EXPECT_EQ(QuAppearanceUtils::getNavigationBarColor(), Appearance::navigationBar().bar_tint_color);
  EXPECT_EQ(QColor(Qt::white), Appearance::navigationBar().title_foreground_color);
  EXPECT_EQ(QColor(Qt::white), Appearance::navigationBar().tint_color);
  EXPECT_EQ(QuAppearanceUtils::getNavigationBarColor(), Appearance::tabBar().tint_color);
  EXPECT_TRUE(qApp->styleSheet().contains(QStringLiteral("#navigationBar")));
  // Altered in between, a second call changes nothing back.
  Appearance::navigationBar().bar_tint_color = Qt::red;
  Appearance::tabBar().tint_color = Qt::green;
  utils->setupCustomedAppearance();
  // Red and green surviving shows that both setup methods were skipped the second time.
  EXPECT_EQ(QColor(Qt::red), Appearance::navigationBar().bar_tint_color);
  EXPECT_EQ(QColor(Qt::green), Appearance::tabBar().tint_color);
  // The records belong to the process, so they are emptied and the sheet is rebuilt; otherwise red
  // and green would carry over into later tests.
  Appearance::navigationBar() = {};
  Appearance::tabBar() = {};
  Appearance::apply();
}

TEST(QuAppearanceUtilsTest, ADisabledBarButtonLooksDifferentFromAnEnabledOne) {
  platform::testing::UiTestHarness harness;
  // The records are filled directly, since setupCustomedAppearance() does nothing if an earlier
  // test has already used it.
  Appearance::navigationBar().bar_tint_color = QuAppearanceUtils::getNavigationBarColor();
  Appearance::navigationBar().tint_color = Qt::white;
  Appearance::apply();
  auto* screen = new platform::ViewController;
  auto* nav = new platform::NavigationController(screen);
  auto* enabled = new platform::BarButtonItem(QStringLiteral("发送"), [] {});
  auto* disabled = new platform::BarButtonItem(QStringLiteral("确定"), [] {});
  screen->navigationItem()->setLeftBarButtonItem(enabled);
  screen->navigationItem()->setRightBarButtonItem(disabled);
  disabled->setEnabled(false);
  harness.window().setRootViewController(nav);
  harness.drain();
  QToolButton* on = nullptr;
  QToolButton* off = nullptr;
  for (QToolButton* b : harness.window().findChildren<QToolButton*>()) {
    // Hidden buttons are passed over, so only a button on show can match. A text that is not found
    // leaves its pointer null, which the asserts below catch before it is used.
    if (!b->isVisible()) continue;
    if (b->text() == QStringLiteral("发送")) on = b;
    if (b->text() == QStringLiteral("确定")) off = b;
  }
  ASSERT_NE(on, nullptr);
  ASSERT_NE(off, nullptr);
  ASSERT_FALSE(off->isEnabled());
  // Each palette is read in the colour group that fits the button's state, because the enabled and
  // the disabled text come from different rules of the sheet.
  const QColor on_text = on->palette().color(QPalette::Active, QPalette::ButtonText);
  const QColor off_text = off->palette().color(QPalette::Disabled, QPalette::ButtonText);
  EXPECT_EQ(on_text, QColor(Qt::white));
  EXPECT_NE(off_text, on_text);
  // Both texts are white; the sheet gives the enabled one alpha 255 and the disabled one alpha
  // 110, so alpha is what separates them.
  EXPECT_LT(off_text.alpha(), on_text.alpha());
  harness.screenshot("appearance_bar_buttons");
  Appearance::navigationBar() = {};
  Appearance::apply();
}

TEST(QuAppearanceUtilsTest, DoAsyncOnMainThreadRunsAtOnceThereAndQueuesElsewhere) {
  platform::testing::UiTestHarness harness;
  bool ran = false;
  doAsyncOnMainThread([&ran] { ran = true; });
  // No events are processed between the call and this check, so it passes only if the block ran
  // inside the call.
  EXPECT_TRUE(ran);
  doAsyncOnMainThread({});  // nothing happens
  // Atomic because a block that ran on the wrong thread would write these from there while this
  // thread reads them.
  std::atomic<bool> on_main{false};
  std::atomic<bool> queued{false};
  platform::DispatchGlobalAsync([&] {
    doAsyncOnMainThread([&] {
      // Stored before queued, so once the loop below sees queued, this result is already in place.
      on_main = platform::IsMainThread();
      queued = true;
    });
  });
  // Leaves as soon as the block has run. A block that does not arrive ends in a failed expectation
  // after 100 rounds instead of a test that hangs.
  for (int i = 0; i < 100 && !queued; ++i) harness.drain(100);
  EXPECT_TRUE(queued);
  EXPECT_TRUE(on_main);
}

class ConstraintFactoryTest : public ::testing::Test {
 protected:
  // The numbers below follow from these rectangles: b_ covers x from 100 to 180 and y from 60 to
  // 100, with its centre at y 80. Both children belong to container_, which deletes them.
  void SetUp() override {
    container_.resize(300, 200);
    a_ = new QWidget(&container_);
    b_ = new QWidget(&container_);
    a_->setGeometry(10, 20, 50, 30);
    b_->setGeometry(100, 60, 80, 40);
  }
  QWidget container_;
  QWidget* a_ = nullptr;
  QWidget* b_ = nullptr;
};

TEST_F(ConstraintFactoryTest, EdgeAlignPositions) {
  struct Case {
    long position;
    LayoutAttribute attribute;
  } cases[] = {{0, LayoutAttribute::kTop},    {1, LayoutAttribute::kLeading},
               {2, LayoutAttribute::kBottom}, {3, LayoutAttribute::kRight},
               {7, LayoutAttribute::kTop},    {-1, LayoutAttribute::kTop}};
  // Positions 7 and -1 lie outside 0 to 3 and fall back to the top edge.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    ConstraintRef made =
        QUVCreateForView::quv_constraintForViewEdgeAlignView(a_, b_, c.position, 4);
    EXPECT_EQ(c.attribute, made->first_attribute);
    EXPECT_EQ(c.attribute, made->second_attribute);
    EXPECT_EQ(LayoutRelation::kEqual, made->relation);
    EXPECT_DOUBLE_EQ(1.0, made->multiplier);
    EXPECT_DOUBLE_EQ(4.0, made->constant);
    EXPECT_EQ(a_, made->first_item.data());
  }
  // Applied: position 3 puts the right edges together (plus the offset).
  AnchorLayout::of(&container_)
      ->addConstraint(QUVCreateForView::quv_constraintForViewEdgeAlignView(a_, b_, 3, -2));
  // QRect::right() is x + width - 1, so b_ ends at 179 and a_ has to end at 177. The width of 50
  // checked next shows that a_ was moved and not stretched.
  EXPECT_EQ(b_->geometry().right() - 2, a_->geometry().right());
  EXPECT_EQ(50, a_->width());
}

TEST_F(ConstraintFactoryTest, SizesDistancesAndCentresApply) {
  AnchorLayout* layout = AnchorLayout::of(&container_);
  // The bool picks the direction: false here means the height, and true in the next two calls
  // means the width and the horizontal distance.
  ConstraintRef taller =
      QUVCreateForView::quv_constraintForViewLargerByScaleThanView(a_, 1.0, b_, false);
  ConstraintRef fixed = QUVCreateForView::quv_constraintForViewFixSize(a_, 70, true);
  ConstraintRef after = QUVCreateForView::quv_constraintForViewDistanceFromView(a_, 6, b_, true);
  ConstraintRef centre_y = QUVCreateForView::quv_constraintForViewCenterAlignView(a_, b_, false, 0);
  // A fixed size relates to no other view, so the second item stays null.
  EXPECT_EQ(nullptr, fixed->second_item.data());
  // The factory installs nothing by itself.
  EXPECT_TRUE(layout->constraints().isEmpty());
  layout->addConstraints({taller, fixed, after, centre_y});
  EXPECT_EQ(41, a_->height());  // one point taller than b
  EXPECT_EQ(70, a_->width());
  // b_ starts at 100 and is 80 wide; with the gap of 6, a_ starts at 186.
  EXPECT_EQ(100 + 80 + 6, a_->x());
  // a_ is 41 high, so centring it on 80 would need a top of 59.5; whole pixels can only come
  // within half a point.
  EXPECT_NEAR(AttributeValue(b_, LayoutAttribute::kCenterY, &container_),
              AttributeValue(a_, LayoutAttribute::kCenterY, &container_), 0.5);
  // A kept constraint's constant changes, and the next layout pass follows it.
  fixed->constant = 90;
  layout->layoutIfNeeded();
  EXPECT_EQ(90, a_->width());
  layout->removeConstraint(fixed);
  EXPECT_FALSE(layout->containsConstraint(fixed));

  QWidget* c = new QWidget(&container_);
  c->resize(20, 10);
  QUVCreateForView::quv_addConstraintForViewCenteredInView(c, &container_, QPointF(5, -5));
  // The offset moves the centre and c is 20 by 10, so its corner is at 150 + 5 - 10 = 145 and 100
  // - 5 - 5 = 90.
  EXPECT_EQ(QPoint(150 + 5 - 10, 100 - 5 - 5), c->pos());
  // The constraint is tied to the container's centre, which moves from (150, 100) to (200, 150),
  // so the corner follows to (195, 140).
  container_.resize(400, 300);
  layout->layoutIfNeeded();
  EXPECT_EQ(QPoint(200 + 5 - 10, 150 - 5 - 5), c->pos());
}

TEST(ProperFontSizeTest, SearchAnswersOneBelowTheFirstFit) {
  platform::testing::UiTestHarness harness;
  // Heights for which adding 10 changes nothing answer 32 without measuring.
  EXPECT_EQ(32, ProperFontSize::getProperFontSizeFitInRectWithHeight(
                    std::numeric_limits<double>::infinity()));
  EXPECT_EQ(32, ProperFontSize::getProperFontSizeFitInRectWithHeight(
                    std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(32, ProperFontSize::getProperFontSizeFitInRectWithHeight(1e300));
  // Size 32 fits a tall box: the answer is 31, not 32.
  EXPECT_EQ(31, ProperFontSize::getProperFontSizeFitInRectWithHeight(1000));
  // For a box exactly as tall as size 20's line, 20 is the first fit: the answer is 19.
  const double line20 = ProperFontSize::MeasuredHeight(QStringLiteral("hello"), 20, 600);
  const double line21 = ProperFontSize::MeasuredHeight(QStringLiteral("hello"), 21, 600);
  // With some fonts two neighbouring sizes may measure equally tall. Size 21 would then fit too
  // and be met first on the way down from 32, so the check runs only when the heights differ.
  if (line21 > line20) {
    EXPECT_EQ(19, ProperFontSize::getProperFontSizeFitInRectWithHeight(line20));
  }
  // Nothing fits a zero height: the search stops at its floor.
  EXPECT_EQ(1, ProperFontSize::getProperFontSizeFitInRectWithHeight(0));
  // A ratio below 1 enlarges the height searched for.
  const QRectF plain = ProperFontSize::getBoundForTextFitingHeight(QStringLiteral("ab"), 20);
  // Height 10 with ratio 0.5 is searched as 10 / 0.5 = 20, the same height as the plain call.
  const QRectF ratio =
      ProperFontSize::getBoundForTextFitingHeightWithContentRatio(QStringLiteral("ab"), 10, 0.5);
  EXPECT_EQ(plain, ratio);
  // A ratio above 1 does not shrink the height: 20 with ratio 1.5 is still searched as 20.
  EXPECT_EQ(plain, ProperFontSize::getBoundForTextFitingHeightWithContentRatio(QStringLiteral("ab"),
                                                                               20, 1.5));
}

}  // namespace
}  // namespace qv::shell
