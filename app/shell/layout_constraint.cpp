/*
 * Places widgets from a list of rules, each setting an attribute of one widget to a multiple of
 * another's attribute plus a constant. An AnchorLayout lives as a child of its container, holds
 * the rules and applies them again when the list changes or the container is resized, shown or
 * asked for a layout. It is not an equation solver: rules are applied in list order, sizes before
 * positions, so of two rules that set the same attribute the later one wins. Some factory
 * functions only return a rule, which does nothing until it is added to a layout; others add
 * theirs at once.
 */
#include "app/shell/layout_constraint.h"

#include <QEvent>
#include <algorithm>
#include <cmath>

namespace qv::shell {

namespace {

// Decides which of the two passes of layoutIfNeeded applies a rule; every attribute but width and
// height belongs to the position pass.
bool IsSize(LayoutAttribute a) {
  return a == LayoutAttribute::kWidth || a == LayoutAttribute::kHeight;
}

// The item's frame in the container's coordinates.
QRectF FrameIn(const QWidget* item, const QWidget* container) {
  // The container's own pos() is in its parent's coordinates, so as a reference its frame starts
  // at zero.
  if (item == container) return QRectF(0, 0, item->width(), item->height());
  QPoint origin = item->pos();
  const QWidget* parent = item->parentWidget();
  // mapTo needs the container to be an ancestor of the parent, hence the check. With the parent at
  // (10, 20) in the container and the item at (5, 5) in the parent, the origin becomes (15, 25).
  if (parent != nullptr && parent != container && container->isAncestorOf(parent)) {
    origin = parent->mapTo(container, origin);
  }
  return QRectF(origin, item->size());
}

ConstraintRef Make(QWidget* first, LayoutAttribute a1, QWidget* second, LayoutAttribute a2,
                   double constant) {
  auto c = std::make_shared<LayoutConstraint>();
  c->first_item = first;
  c->first_attribute = a1;
  c->second_item = second;
  // Without a second item the target is the constant alone, so its attribute is cleared whatever
  // the caller passed.
  c->second_attribute = second != nullptr ? a2 : LayoutAttribute::kNotAnAttribute;
  c->constant = constant;
  return c;
}

}  // namespace

// Reads one edge, centre or extent in the container's coordinates. The right edge is left plus
// width, so an item at 10 that is 100 wide ends at 110; QRect::right() would give 109. Leading and
// trailing mean left and right whatever the layout direction.
double AttributeValue(const QWidget* item, LayoutAttribute attribute, const QWidget* container) {
  const QRectF f = FrameIn(item, container);
  switch (attribute) {
    case LayoutAttribute::kLeft:
    case LayoutAttribute::kLeading:
      return f.left();
    case LayoutAttribute::kRight:
    case LayoutAttribute::kTrailing:
      return f.left() + f.width();
    case LayoutAttribute::kTop:
      return f.top();
    case LayoutAttribute::kBottom:
      return f.top() + f.height();
    case LayoutAttribute::kWidth:
      return f.width();
    case LayoutAttribute::kHeight:
      return f.height();
    case LayoutAttribute::kCenterX:
      return f.left() + f.width() / 2;
    case LayoutAttribute::kCenterY:
      return f.top() + f.height() / 2;
    case LayoutAttribute::kNotAnAttribute:
      break;
  }
  return 0;
}

// The container owns the layout as its QObject parent, so nobody else needs to delete it. The
// object name is the key existing() searches by, so the two strings must stay equal.
AnchorLayout::AnchorLayout(QWidget* container) : QObject(container), container_(container) {
  setObjectName(QStringLiteral("AnchorLayout"));
  container->installEventFilter(this);
}

// Finds or creates, so repeated calls for a container share one layout and one rule list. A null
// container gives a null result, which callers must not dereference.
AnchorLayout* AnchorLayout::of(QWidget* container) {
  if (container == nullptr) return nullptr;
  if (AnchorLayout* layout = existing(container)) return layout;
  return new AnchorLayout(container);
}

AnchorLayout* AnchorLayout::existing(const QWidget* container) {
  if (container == nullptr) return nullptr;
  // The search stops at direct children; otherwise the layout of a nested container could be
  // returned in place of this one's.
  return container->findChild<AnchorLayout*>(QStringLiteral("AnchorLayout"),
                                             Qt::FindDirectChildrenOnly);
}

void AnchorLayout::addConstraint(const ConstraintRef& constraint) {
  // Duplicates are recognised by pointer: the same rule object is added once, while two separately
  // built rules with equal values are both kept.
  if (constraint == nullptr || containsConstraint(constraint)) return;
  constraints_.append(constraint);
  layoutIfNeeded();
}

void AnchorLayout::addConstraints(const QList<ConstraintRef>& constraints) {
  // The whole batch is appended before the single layout run, so widgets are not placed by half of
  // a set.
  for (const ConstraintRef& c : constraints) {
    if (c != nullptr && !containsConstraint(c)) constraints_.append(c);
  }
  layoutIfNeeded();
}

// Widgets keep the geometry the removed rule gave them unless a remaining rule changes it.
void AnchorLayout::removeConstraint(const ConstraintRef& constraint) {
  constraints_.removeAll(constraint);
  layoutIfNeeded();
}

bool AnchorLayout::containsConstraint(const ConstraintRef& constraint) const {
  return constraints_.contains(constraint);
}

void AnchorLayout::layoutIfNeeded() {
  // Resizing the container from one of its own rules can send a Resize event straight back through
  // eventFilter; the flag stops that from starting a nested run.
  if (applying_) return;
  applying_ = true;
  // Two rounds: a position may depend on a size that a later constraint settles.
  for (int round = 0; round < 2; ++round) {
    // Sizes come first because right, bottom and centre positions are worked out from the item's
    // current width or height.
    for (bool sizes : {true, false}) {
      for (const ConstraintRef& c : constraints_) {
        QWidget* item = c->first_item;
        if (item == nullptr || IsSize(c->first_attribute) != sizes) continue;
        // A layout may resize its container but does not move it.
        if (!sizes && item == container_) continue;
        double target = c->constant;
        if (c->second_item != nullptr) {
          // With a multiplier of 1, a constant of -20 and a reference 300 wide, the target is 280.
          target += c->multiplier * AttributeValue(c->second_item, c->second_attribute, container_);
        }
        // Read afresh for each rule, so it includes what earlier rules in the same pass did.
        const QRectF f = FrameIn(item, container_);
        // Where the item's parent sits in the container, to move it in its parent's terms.
        const QPointF parent_origin = f.topLeft() - QPointF(item->pos());
        if (sizes) {
          const double current =
              c->first_attribute == LayoutAttribute::kWidth ? f.width() : f.height();
          // An inequality limits the current size and does not set it outright: with "at most
          // 100", a width of 120 becomes 100 and one of 80 stays 80.
          double value = target;
          if (c->relation == LayoutRelation::kLessThanOrEqual) value = std::min(current, target);
          if (c->relation == LayoutRelation::kGreaterThanOrEqual) value = std::max(current, target);
          // Rounds to whole pixels and stops at zero, so a negative target gives an empty widget.
          const int v = std::max(0, static_cast<int>(std::lround(value)));
          if (c->first_attribute == LayoutAttribute::kWidth) {
            item->resize(v, item->height());
          } else {
            item->resize(item->width(), v);
          }
          continue;
        }
        // Both start from the current position, so a rule for one axis leaves the other alone.
        double x = f.left();
        double y = f.top();
        switch (c->first_attribute) {
          case LayoutAttribute::kLeft:
          case LayoutAttribute::kLeading:
            x = target;
            break;
          case LayoutAttribute::kRight:
          case LayoutAttribute::kTrailing:
            // A right edge at 200 puts an item 50 wide at x = 150.
            x = target - f.width();
            break;
          case LayoutAttribute::kTop:
            y = target;
            break;
          case LayoutAttribute::kBottom:
            y = target - f.height();
            break;
          case LayoutAttribute::kCenterX:
            x = target - f.width() / 2;
            break;
          case LayoutAttribute::kCenterY:
            y = target - f.height() / 2;
            break;
          default:
            break;
        }
        // Goes back from container to parent coordinates, which move() expects: x = 150 under a
        // parent at 10 becomes 140.
        item->move(static_cast<int>(std::lround(x - parent_origin.x())),
                   static_cast<int>(std::lround(y - parent_origin.y())));
      }
    }
  }
  applying_ = false;
}

bool AnchorLayout::eventFilter(QObject* watched, QEvent* event) {
  // The filter only observes: the result comes from the base class, which does not consume the
  // event, so the container still handles it.
  if (watched == container_ &&
      (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest ||
       event->type() == QEvent::Show)) {
    layoutIfNeeded();
  }
  return QObject::eventFilter(watched, event);
}

// Returns the rule without installing it. A positive offset shifts the view right or down from the
// other's centre.
ConstraintRef QUVCreateForView::quv_constraintForViewCenterAlignView(QWidget* view, QWidget* other,
                                                                     bool horizontal,
                                                                     double offset) {
  const LayoutAttribute a = horizontal ? LayoutAttribute::kCenterX : LayoutAttribute::kCenterY;
  return Make(view, a, other, a, offset);
}

void QUVCreateForView::quv_addConstraintForViewCenteredInView(QWidget* view, QWidget* container,
                                                              QPointF offset) {
  // Both axes go in as one batch and take effect at once. The container must not be null, since
  // of() would return null here.
  AnchorLayout::of(container)->addConstraints(
      {Make(view, LayoutAttribute::kCenterX, container, LayoutAttribute::kCenterX, offset.x()),
       Make(view, LayoutAttribute::kCenterY, container, LayoutAttribute::kCenterY, offset.y())});
}

// Puts the view after the other, to its right or below it. With the other's right edge at 100 and
// a distance of 8, the view starts at 108.
ConstraintRef QUVCreateForView::quv_constraintForViewDistanceFromView(QWidget* view,
                                                                      double distance,
                                                                      QWidget* other,
                                                                      bool horizontal) {
  if (horizontal) {
    return Make(view, LayoutAttribute::kLeading, other, LayoutAttribute::kTrailing, distance);
  }
  return Make(view, LayoutAttribute::kTop, other, LayoutAttribute::kBottom, distance);
}

ConstraintRef QUVCreateForView::quv_constraintForViewEdgeAlignView(QWidget* view, QWidget* other,
                                                                   long position, double offset) {
  // Top serves 0 and any value not listed below. The same edge is used on both widgets, so
  // position 3 with an offset of -10 leaves the view's right edge 10 pixels to the left of the
  // other's.
  LayoutAttribute a = LayoutAttribute::kTop;
  switch (position) {
    case 1:
      a = LayoutAttribute::kLeading;
      break;
    case 2:
      a = LayoutAttribute::kBottom;
      break;
    case 3:
      a = LayoutAttribute::kRight;  // the right edge, not the trailing one
      break;
    default:
      break;
  }
  return Make(view, a, other, a, offset);
}

ConstraintRef QUVCreateForView::quv_constraintForViewLargerByScaleThanView(QWidget* view,
                                                                           double value,
                                                                           QWidget* other,
                                                                           bool horizontal) {
  const LayoutAttribute a = horizontal ? LayoutAttribute::kWidth : LayoutAttribute::kHeight;
  return Make(view, a, other, a, value);
}

void QUVCreateForView::quv_addAspectRatioConstraintForView(double value, QWidget* view) {
  AnchorLayout::of(view)->addConstraint(
      Make(view, LayoutAttribute::kWidth, view, LayoutAttribute::kHeight, value));
}

ConstraintRef QUVCreateForView::quv_constraintForViewFixSize(QWidget* view, double size,
                                                             bool horizontal) {
  // With no second item the target is the size itself, whatever happens to other widgets.
  return Make(view, horizontal ? LayoutAttribute::kWidth : LayoutAttribute::kHeight, nullptr,
              LayoutAttribute::kNotAnAttribute, size);
}

}  // namespace qv::shell
