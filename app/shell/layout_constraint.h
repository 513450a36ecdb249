// Layout constraints as plain records (first item's attribute = second item's attribute x
// multiplier + constant), a small anchor layout that applies the records installed on a
// container, and the one-call factory the screens build their constraints with.
#ifndef QV_APP_SHELL_LAYOUT_CONSTRAINT_H_
#define QV_APP_SHELL_LAYOUT_CONSTRAINT_H_

#include <QList>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>

namespace qv::shell {

enum class LayoutAttribute {
  kNotAnAttribute,
  kLeft,
  kRight,
  kTop,
  kBottom,
  kLeading,
  kTrailing,
  kWidth,
  kHeight,
  kCenterX,
  kCenterY,
};

enum class LayoutRelation { kLessThanOrEqual = -1, kEqual = 0, kGreaterThanOrEqual = 1 };

struct LayoutConstraint {
  QPointer<QWidget> first_item;
  LayoutAttribute first_attribute = LayoutAttribute::kNotAnAttribute;
  LayoutRelation relation = LayoutRelation::kEqual;
  QPointer<QWidget> second_item;  // none for a fixed size
  LayoutAttribute second_attribute = LayoutAttribute::kNotAnAttribute;
  double multiplier = 1.0;
  double constant = 0.0;
  QString identifier;
};

// Shared: the screen that keeps a constraint changes its constant and the layout sees it.
using ConstraintRef = std::shared_ptr<LayoutConstraint>;

// The constraints installed on one container, applied whenever the container is resized or
// asked to lay out. Sizes are settled before positions; items keep their current size where no
// constraint sets it. Positions are in the container's coordinates (items may sit deeper).
//
// Ownership: a child QObject of the container, made by of(). Thread contract: main thread only.
class AnchorLayout : public QObject {
  Q_OBJECT

 public:
  // The container's layout, made on first use.
  static AnchorLayout* of(QWidget* container);
  // The container's layout when it has one, else nullptr.
  static AnchorLayout* existing(const QWidget* container);

  void addConstraint(const ConstraintRef& constraint);
  void addConstraints(const QList<ConstraintRef>& constraints);
  void removeConstraint(const ConstraintRef& constraint);
  bool containsConstraint(const ConstraintRef& constraint) const;
  QList<ConstraintRef> constraints() const { return constraints_; }

  // Applies the constraints now.
  void layoutIfNeeded();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit AnchorLayout(QWidget* container);
  QWidget* container_;
  QList<ConstraintRef> constraints_;
  bool applying_ = false;
};

// The value of an attribute of the item in the container's coordinates.
double AttributeValue(const QWidget* item, LayoutAttribute attribute, const QWidget* container);

// Every constraint made here is "equal" with multiplier 1.0; the number given is the constant.
// The methods that answer a constraint do not install it.
class QUVCreateForView {
 public:
  // view.centerX = other.centerX + offset when horizontal, else the centre-Y.
  static ConstraintRef quv_constraintForViewCenterAlignView(QWidget* view, QWidget* other,
                                                            bool horizontal, double offset);
  // Installs on the container the two centre constraints of view with the offset.
  static void quv_addConstraintForViewCenteredInView(QWidget* view, QWidget* container,
                                                     QPointF offset);
  // view.leading = other.trailing + distance when horizontal, else view.top = other.bottom.
  static ConstraintRef quv_constraintForViewDistanceFromView(QWidget* view, double distance,
                                                             QWidget* other, bool horizontal);
  // The same edge of both: 0 top, 1 leading, 2 bottom, 3 right, anything else top.
  static ConstraintRef quv_constraintForViewEdgeAlignView(QWidget* view, QWidget* other,
                                                          long position, double offset);
  // view.width = other.width + value when horizontal, else the heights.
  static ConstraintRef quv_constraintForViewLargerByScaleThanView(QWidget* view, double value,
                                                                  QWidget* other, bool horizontal);
  // Installs on the view view.width = view.height + value.
  static void quv_addAspectRatioConstraintForView(double value, QWidget* view);
  // view.width = size when horizontal, else the height (no second item).
  static ConstraintRef quv_constraintForViewFixSize(QWidget* view, double size, bool horizontal);
};

}  // namespace qv::shell

#endif  // QV_APP_SHELL_LAYOUT_CONSTRAINT_H_
