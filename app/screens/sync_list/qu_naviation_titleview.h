// The sync list's navigation title: a white, centred title cut in the middle when too long, with
// a spinner to its left while the list loads.
#ifndef QV_APP_SCREENS_SYNC_LIST_QU_NAVIATION_TITLEVIEW_H_
#define QV_APP_SCREENS_SYNC_LIST_QU_NAVIATION_TITLEVIEW_H_

#include <QString>
#include <QWidget>

#include "app/screens/sync_list/screen_scale.h"

class QLabel;

namespace qv::platform {
class ActivityIndicator;
}

namespace qv::screens {

// Thread contract: main thread only.
class QuNaviationTitleview : public QWidget {
  Q_OBJECT

 public:
  explicit QuNaviationTitleview(const QRect& frame = QRect(), QWidget* parent = nullptr);

  void setTitle(const QString& title);
  QString title() const;
  void showActivityIndicator();
  void hideActiviryIndicator();

  QLabel* titleLabel() const { return titleLabel_; }
  platform::ActivityIndicator* activityIndicator() const { return activityIndicator_; }
  // How many of the three indicator constraints the view holds (0 or 3).
  int indicatorConstraintCount() const;
  // The label's width limits: the screen less the bar's items, and the title's own width.
  double widthMax1() const { return ConstraintTitleLabelWidthMax1.constant; }
  double widthMax2() const { return ConstraintTitleLabelWidthMax2.constant; }

  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void setupConstraints();
  void relayout();

  QLabel* titleLabel_ = nullptr;
  platform::ActivityIndicator* activityIndicator_ = nullptr;
  QString full_title_;
  LayoutConstraint ConstraintActivityIndicatorTitleLabelHeightRatio;
  LayoutConstraint ConstraintActivityIndicatorTitleLabelHSpace;
  LayoutConstraint ConstraintActivityIndicatorCenterY;
  LayoutConstraint ConstraintTitleLabelHeight;
  LayoutConstraint ConstraintTitleLabelWidthMax1;
  LayoutConstraint ConstraintTitleLabelWidthMax2;
  bool holds_height_ratio_ = false;
  bool holds_hspace_ = false;
  bool holds_center_y_ = false;
};

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_SYNC_LIST_QU_NAVIATION_TITLEVIEW_H_
