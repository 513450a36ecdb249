/*
 * Lays out a navigation title by hand: a centred label with a spinner at its left, placed from
 * constraint constants instead of a Qt layout. Setting a title, switching the spinner and resizing
 * all end in relayout, which works out the label's width, shortens the text if need be and sets
 * the geometries. The full title is kept apart from the label's text, because the label may hold a
 * shortened form.
 */
#include "app/screens/sync_list/qu_naviation_titleview.h"

#include <QFontMetrics>
#include <QLabel>
#include <algorithm>

#include "app/platform/activity_indicator.h"
#include "app/platform/device.h"

namespace qv::screens {

QuNaviationTitleview::QuNaviationTitleview(const QRect& frame, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("QuNaviationTitleview"));
  setGeometry(frame);
  titleLabel_ = new QLabel(this);
  titleLabel_->setObjectName(QStringLiteral("titleViewLabel"));
  titleLabel_->setTextFormat(Qt::PlainText);
  titleLabel_->setAlignment(Qt::AlignCenter);
  titleLabel_->setStyleSheet(QStringLiteral("color: white"));
  activityIndicator_ = new platform::ActivityIndicator(this);
  activityIndicator_->setObjectName(QStringLiteral("titleViewSpinner"));
  activityIndicator_->setColor(Qt::white);
  setupConstraints();
}

void QuNaviationTitleview::setupConstraints() {
  const ScreenScale scale = CurrentScreenScale();
  const int screen_width = platform::Device::ScreenSize().width();
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  ConstraintActivityIndicatorTitleLabelHeightRatio.constant = 1.0;
  ConstraintActivityIndicatorTitleLabelHSpace.constant = 2 * scale.width;
  ConstraintActivityIndicatorCenterY.constant = 0;
  holds_height_ratio_ = holds_hspace_ = holds_center_y_ = true;
  ConstraintTitleLabelHeight.constant = 44 * scale.height;
  ConstraintTitleLabelWidthMax1.constant = screen_width - 182 * scale.width;
  // No title is known yet, so its own width limit starts as the whole screen; setTitle replaces
  // it.
  ConstraintTitleLabelWidthMax2.constant = screen_width;
  relayout();
}

// Measures the title before relayout, which takes one of its limits from that width;
// updateGeometry then tells an enclosing layout that sizeHint has changed.
void QuNaviationTitleview::setTitle(const QString& title) {
  full_title_ = title;
  ConstraintTitleLabelWidthMax2.constant =
      QFontMetrics(titleLabel_->font()).horizontalAdvance(title);
  relayout();
  updateGeometry();
}

QString QuNaviationTitleview::title() const { return full_title_; }

void QuNaviationTitleview::showActivityIndicator() {
  // The flags are set first, because relayout places the spinner only while it counts three of
  // them.
  holds_height_ratio_ = holds_hspace_ = holds_center_y_ = true;
  relayout();
  activityIndicator_->startAnimating();
}

// The title does not shift when the spinner goes: relayout keeps the spinner's room free on both
// sides whatever the flags say.
void QuNaviationTitleview::hideActiviryIndicator() {
  holds_height_ratio_ = holds_hspace_ = holds_center_y_ = false;
  relayout();
  activityIndicator_->stopAnimating();
}

int QuNaviationTitleview::indicatorConstraintCount() const {
  return int{holds_height_ratio_} + int{holds_hspace_} + int{holds_center_y_};
}

QSize QuNaviationTitleview::sizeHint() const {
  const int label_width =
      static_cast<int>(std::max(0.0, std::min(ConstraintTitleLabelWidthMax1.constant,
                                              ConstraintTitleLabelWidthMax2.constant)));
  const int spinner = activityIndicator_->sizeHint().width();
  return QSize(
      label_width +
          2 * (spinner + static_cast<int>(ConstraintActivityIndicatorTitleLabelHSpace.constant)),
      static_cast<int>(ConstraintTitleLabelHeight.constant));
}

void QuNaviationTitleview::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

// With both scales 1, a 375 px screen, a view 200 px wide and a 170 px title, the limits are 193,
// 170 and 200 - 2 * (20 + 2) = 156. The label gets 156 px and the title is elided.
void QuNaviationTitleview::relayout() {
  // The screen is the window, which the user may resize: the room the bar's items leave follows.
  ConstraintTitleLabelWidthMax1.constant =
      platform::Device::ScreenSize().width() - 182 * CurrentScreenScale().width;
  // The label is as wide as its title, never wider than the room the bar leaves nor than this
  // view less the spinner's place on either side (the label stays centred); a longer title loses
  // its middle, and no glyph is cut at the label's edges.
  const int spinner = std::min(20, static_cast<int>(ConstraintTitleLabelHeight.constant));
  const int gap = static_cast<int>(ConstraintActivityIndicatorTitleLabelHSpace.constant);
  // The outer max gives 0 when the view is narrower than the two spinner places.
  const int max_width =
      std::max(0, std::min({static_cast<int>(ConstraintTitleLabelWidthMax1.constant),
                            static_cast<int>(ConstraintTitleLabelWidthMax2.constant),
                            width() - 2 * (spinner + gap)}));
  const QFontMetrics metrics(titleLabel_->font());
  // A title that fits by its rounded width is shown whole (the eliding compares unrounded).
  titleLabel_->setText(metrics.horizontalAdvance(full_title_) <= max_width
                           ? full_title_
                           : metrics.elidedText(full_title_, Qt::ElideMiddle, max_width));
  titleLabel_->setToolTip(titleLabel_->text() == full_title_ ? QString() : full_title_);
  const int label_height = static_cast<int>(ConstraintTitleLabelHeight.constant);
  // In the 156 px example x is 22, which puts the spinner at 22 - 2 - 20 = 0, the view's left
  // edge.
  const int x = (width() - max_width) / 2;
  const int y = (height() - label_height) / 2;
  titleLabel_->setGeometry(x, y, max_width, label_height);
  if (indicatorConstraintCount() == 3) {
    activityIndicator_->setGeometry(x - gap - spinner, height() / 2 - spinner / 2, spinner,
                                    spinner);
  }
}

}  // namespace qv::screens
