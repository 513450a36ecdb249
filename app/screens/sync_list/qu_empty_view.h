// What the sync list shows behind its empty table: a picture, an arrow that bounces without
// pause, and the web-site line that a tap opens.
#ifndef QV_APP_SCREENS_SYNC_LIST_QU_EMPTY_VIEW_H_
#define QV_APP_SCREENS_SYNC_LIST_QU_EMPTY_VIEW_H_

#include <QList>
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <functional>

#include "app/screens/sync_list/screen_scale.h"

class QLabel;
class QPushButton;
class QToolButton;

namespace qv::screens {

// Thread contract: main thread only.
class QuEmptyView : public QWidget {
  Q_OBJECT

 public:
  using NibLoader = std::function<QuEmptyView*()>;

  // The view as its nib makes it, with the down arrow and the web-site line hidden and the alpha
  // 0; nullptr when the nib has no top-level object.
  static QuEmptyView* getView();
  // Tests replace what the nib holds; an empty loader restores the view.
  static void SetNibLoaderForTesting(NibLoader loader);

  QuEmptyView();
  ~QuEmptyView() override;

  // Subviews and constraints, as the nib connects them.
  QLabel* imageView = nullptr;
  QLabel* uparrow = nullptr;
  QLabel* downarrow = nullptr;
  QLabel* urlToOpen = nullptr;
  QPushButton* officialSite = nullptr;
  QToolButton* arrowSwitch = nullptr;  // sends uparrowTouched
  LayoutConstraint centerOffsetY{-40}, vspace1{24}, vspace2{8}, vdim1{120};
  LayoutConstraint width0{160}, width1{220};

  void didMoveToWindow(bool in_window);
  void startAnimations();
  void setupView();
  void scaleConstraints();
  void setupRecognizeArea();
  void performAnimation(QWidget* arrow);
  void resumeAnimation();
  void resumeAnimationIfNeeded();
  void stopAllAnimations();
  void uparrowTouched();
  // A tap at the point, in the view's coordinates.
  void handleTap(const QPoint& point);
  void handleBecomeActive();
  void handleEnterBackground();
  void handleWillRotate();

  // State, for the list and for tests.
  QWidget* whichViewAnimating() const { return whichViewAnimating_; }
  bool animationOnGoing() const { return animationOnGoing_; }
  bool onceInLife() const { return onceInLife_; }
  QRect areaToRecognize() const { return areaToRecognize_; }
  double alpha() const { return alpha_; }
  double animDur1() const { return animDur1_; }
  int setupCount() const { return setup_count_; }
  int scaleCount() const { return scale_count_; }
  bool isInWindow() const;
  // The arrow's current offset from its place (the bounce).
  int bounceOffset() const { return bounce_offset_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void setAlpha(double alpha);
  void layoutSubviews();

  QPointer<QWidget> whichViewAnimating_;
  bool animationOnGoing_ = false;
  bool onceInLife_ = false;
  bool tap_recognizer_ = false;
  QRect areaToRecognize_;
  QList<LayoutConstraint*> verticalConstraintsToAdjust;
  QList<LayoutConstraint*> horizonalConstraintsToAdjust;
  double animDur1_ = 0;
  double alpha_ = 1;
  int bounce_offset_ = 0;
  int setup_count_ = 0;
  int scale_count_ = 0;
  bool in_window_ = false;
};

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_SYNC_LIST_QU_EMPTY_VIEW_H_
