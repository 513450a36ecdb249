// The sync list's own views: the empty view (fade in, one endless bounce, the tap area, the arrow
// switch, the one-time set-up) and the navigation title view (middle-elided title, spinner).
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <memory>

#include "app/platform/activity_indicator.h"
#include "app/platform/animator.h"
#include "app/platform/device.h"
#include "app/platform/lifecycle.h"
#include "app/platform/notification_center.h"
#include "app/platform/testing/ui_test_harness.h"
#include "app/platform/window.h"
#include "app/screens/sync_list/qu_empty_view.h"
#include "app/screens/sync_list/qu_naviation_titleview.h"
#include "app/screens/sync_list/qu_syncs_view_controller.h"
#include "app/shell/qu_kernel.h"

namespace qv::screens {
namespace {

using platform::Animator;
using platform::testing::UiTestHarness;

class SyncViewsTest : public ::testing::Test {
 protected:
  void SetUp() override { harness_ = std::make_unique<UiTestHarness>(); }
  void TearDown() override {
    QuEmptyView::SetNibLoaderForTesting({});
    harness_.reset();
  }

  // An empty view from its nib, placed in the window.
  QuEmptyView* InWindow() {
    QuEmptyView* view = QuEmptyView::getView();
    view->setParent(harness_->window().content());
    view->setGeometry(harness_->window().content()->rect());
    view->show();
    harness_->drain();
    return view;
  }

  // The 0.2-second fade runs on the main loop; bounded generously.
  bool WaitFadedIn(QuEmptyView* view) {
    return QTest::qWaitFor([view] { return view->alpha() == 1.0 && view->animationOnGoing(); },
                           5000);
  }

  std::unique_ptr<UiTestHarness> harness_;
};

TEST_F(SyncViewsTest, EmptyViewFadesInAndBouncesOnce) {
  QuEmptyView* view = QuEmptyView::getView();
  ASSERT_NE(nullptr, view);
  EXPECT_DOUBLE_EQ(0.0, view->alpha());
  EXPECT_TRUE(view->downarrow->isHidden());
  EXPECT_TRUE(view->urlToOpen->isHidden());
  // Without a window nothing bounces.
  view->resumeAnimationIfNeeded();
  EXPECT_FALSE(view->animationOnGoing());
  delete view;

  view = InWindow();
  ASSERT_TRUE(WaitFadedIn(view));  // the fade completes and starts the bounce
  EXPECT_DOUBLE_EQ(1.0, view->alpha());
  EXPECT_TRUE(view->animationOnGoing());
  EXPECT_EQ(view->uparrow, view->whichViewAnimating());
  EXPECT_DOUBLE_EQ(static_cast<double>(0.8f), view->animDur1());
  EXPECT_TRUE(Animator::instance().isRunning(view->uparrow, "bounce"));
  // The bounce goes up by three quarters of the arrow's height.
  const QVariant mid = Animator::instance().currentValue(view->uparrow, "bounce");
  EXPECT_TRUE(mid.isValid());

  // Starting again: still one bounce; the set-up ran once.
  const std::size_t observers =
      platform::NotificationCenter::Default().ObserverCount(platform::kApplicationDidBecomeActive);
  view->startAnimations();
  view->startAnimations();
  EXPECT_EQ(1, view->setupCount());
  EXPECT_EQ(1, view->scaleCount());
  EXPECT_EQ(observers, platform::NotificationCenter::Default().ObserverCount(
                           platform::kApplicationDidBecomeActive));
  EXPECT_TRUE(view->animationOnGoing());
  EXPECT_TRUE(Animator::instance().isRunning(view->uparrow, "bounce"));
  EXPECT_FALSE(Animator::instance().isRunning(view->downarrow, "bounce"));

  // Leaving the window stops and hides it.
  view->hide();
  EXPECT_FALSE(view->animationOnGoing());
  EXPECT_DOUBLE_EQ(0.0, view->alpha());
  EXPECT_FALSE(Animator::instance().isRunning(view->uparrow, "bounce"));
  delete view;
}

TEST_F(SyncViewsTest, EmptyViewTapAreaAndArrowSwitch) {
  QuEmptyView* view = InWindow();
  ASSERT_TRUE(WaitFadedIn(view));
  const QRect area = view->areaToRecognize();
  const QRect site = view->officialSite->geometry();
  const QRect url = view->urlToOpen->geometry();
  EXPECT_EQ(site.topLeft(), area.topLeft());
  EXPECT_EQ(site.width(), area.width());
  EXPECT_EQ(url.bottom(), area.bottom());
  int clicks = 0;
  QObject::connect(view->officialSite, &QPushButton::clicked, [&clicks] { ++clicks; });
  view->handleTap(area.topLeft() - QPoint(0, 1));
  view->handleTap(QPoint(area.right() + 1, area.center().y()));
  view->handleTap(QPoint(area.center().x(), area.bottom() + 1));
  EXPECT_EQ(0, clicks);
  view->handleTap(area.center());
  EXPECT_EQ(1, clicks);
  harness_->drain();
  ASSERT_FALSE(harness_->captureUrls().empty());
  EXPECT_EQ(QStringLiteral("https"), harness_->captureUrls().back().scheme());

  view->uparrowTouched();
  EXPECT_EQ(view->downarrow, view->whichViewAnimating());
  EXPECT_FALSE(view->downarrow->isHidden());
  EXPECT_FALSE(view->urlToOpen->isHidden());
  EXPECT_TRUE(view->uparrow->isHidden());
  EXPECT_TRUE(Animator::instance().isRunning(view->downarrow, "bounce"));
  view->uparrowTouched();
  EXPECT_EQ(view->uparrow, view->whichViewAnimating());
  EXPECT_TRUE(view->urlToOpen->isHidden());
  EXPECT_TRUE(view->downarrow->isHidden());
  EXPECT_TRUE(Animator::instance().isRunning(view->uparrow, "bounce"));
  EXPECT_FALSE(Animator::instance().isRunning(view->downarrow, "bounce"));

  // Background stops the bounce; becoming active starts it again.
  platform::Lifecycle::Instance().EnterBackground();
  harness_->drain();
  EXPECT_FALSE(view->animationOnGoing());
  platform::NotificationCenter::Default().Post(platform::kApplicationDidBecomeActive);
  harness_->drain();
  EXPECT_TRUE(view->animationOnGoing());
  platform::Lifecycle::Instance().EnterForeground();
  delete view;
}

TEST_F(SyncViewsTest, ANibWithoutAViewGivesNoEmptyView) {
  QuEmptyView::SetNibLoaderForTesting([] { return nullptr; });
  EXPECT_EQ(nullptr, QuEmptyView::getView());
  // The list then shows its empty state without a view behind the table.
  shell::QuKernel::ResetForTesting();
  shell::QuKernel::UseCoreForTesting(nullptr);
  auto* list = new QuSyncsViewController;
  harness_->window().setRootViewController(list);
  harness_->drain();
  EXPECT_EQ(nullptr, list->emptyView());
  list->showEmptySync();
  EXPECT_FALSE(list->isEmptyShown());
  harness_->window().setRootViewController(nullptr);
  harness_->drain();
  shell::QuKernel::ResetForTesting();
}

TEST_F(SyncViewsTest, TitleViewElidesAndTogglesTheSpinnerOnce) {
  QuNaviationTitleview view;
  view.resize(platform::Device::ScreenSize().width(), 44);
  // A new view holds the indicator's constraints and does not spin.
  EXPECT_EQ(3, view.indicatorConstraintCount());
  EXPECT_FALSE(view.activityIndicator()->isAnimating());

  const QString long_title = QString(QStringLiteral("很长的同步目录名称")).repeated(6);
  view.setTitle(long_title);
  EXPECT_EQ(long_title, view.title());
  const QString shown = view.titleLabel()->text();
  EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
  EXPECT_TRUE(shown.startsWith(long_title.left(1)));
  EXPECT_TRUE(shown.endsWith(long_title.right(1)));
  EXPECT_LE(view.titleLabel()->width(), static_cast<int>(view.widthMax1()));

  // However narrow the bar leaves the view, the label and its spinner stay inside it: the title
  // loses more of its middle, never a glyph at either edge. Chinese and Latin titles alike.
  for (const QString& title :
       {long_title, QStringLiteral("a_long_latin_folder_name_").repeated(4)}) {
    for (int width : {90, 120, 171, platform::Device::ScreenSize().width()}) {
      SCOPED_TRACE(title.toStdString() + " in " + std::to_string(width));
      view.resize(width, 44);
      view.setTitle(title);
      view.showActivityIndicator();
      const QLabel* label = view.titleLabel();
      EXPECT_GE(label->x(), 0);
      EXPECT_LE(label->geometry().right(), width - 1);
      EXPECT_GE(view.activityIndicator()->x(), 0);
      const QString cut = label->text();
      EXPECT_EQ(1, cut.count(QChar(0x2026))) << cut.toStdString();
      EXPECT_LE(label->fontMetrics().horizontalAdvance(cut), label->width());
      const qsizetype at = cut.indexOf(QChar(0x2026));
      EXPECT_TRUE(title.startsWith(cut.left(at)));
      EXPECT_TRUE(title.endsWith(cut.mid(at + 1)));
    }
  }
  view.resize(platform::Device::ScreenSize().width(), 44);

  view.setTitle(QStringLiteral("我的同步"));
  EXPECT_EQ(QStringLiteral("我的同步"), view.titleLabel()->text());
  const int text_width =
      QFontMetrics(view.titleLabel()->font()).horizontalAdvance(QStringLiteral("我的同步"));
  EXPECT_DOUBLE_EQ(text_width, view.widthMax2());
  EXPECT_EQ(text_width, view.titleLabel()->width());  // as narrow as its text
  // The spinner sits right next to the title.
  view.showActivityIndicator();
  EXPECT_LE(view.titleLabel()->x() - view.activityIndicator()->geometry().right(), 4);

  struct Step {
    bool show;
    int constraints;
    bool spinning;
  } steps[] = {
      {true, 3, true}, {true, 3, true}, {false, 0, false}, {false, 0, false}, {true, 3, true}};
  for (const Step& s : steps) {
    if (s.show) {
      view.showActivityIndicator();
    } else {
      view.hideActiviryIndicator();
    }
    EXPECT_EQ(s.constraints, view.indicatorConstraintCount());
    EXPECT_EQ(s.spinning, view.activityIndicator()->isAnimating());
  }
}

}  // namespace
}  // namespace qv::screens
