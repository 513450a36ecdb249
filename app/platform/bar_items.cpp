#include "app/platform/bar_items.h"

namespace qv::platform {

BarButtonItem::BarButtonItem(const QString& title, std::function<void()> action, QObject* parent)
    : QObject(parent), title_(title), action_(std::move(action)) {}

void BarButtonItem::setTitle(const QString& title) {
  if (title_ == title) return;
  title_ = title;
  emit changed();
}

void BarButtonItem::setImage(const QPixmap& image) {
  image_ = image;
  emit changed();
}

void BarButtonItem::setEnabled(bool enabled) {
  // The bar redraws its buttons on a change: a repeated value (a checker's timer sets it every
  // half second) must not take the button from under a press.
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  emit changed();
}

void BarButtonItem::trigger() {
  if (enabled_ && action_) {
    auto action = action_;  // the action may replace itself
    action();
  }
}

void NavigationItem::setTitle(const QString& title) {
  title_ = title;
  emit changed();
}

void NavigationItem::setTitleView(QWidget* view) {
  title_view_ = view;
  emit changed();
}

void NavigationItem::adopt(QPointer<BarButtonItem>& slot, BarButtonItem* item) {
  if (slot == item) return;
  if (slot && slot->parent() == this) slot->deleteLater();
  slot = item;
  if (item != nullptr) {
    item->setParent(this);
    connect(item, &BarButtonItem::changed, this, &NavigationItem::changed);
  }
  emit changed();
}

void NavigationItem::setLeftBarButtonItem(BarButtonItem* item) { adopt(left_, item); }
void NavigationItem::setRightBarButtonItem(BarButtonItem* item) { adopt(right_, item); }
void NavigationItem::setBackBarButtonItem(BarButtonItem* item) { adopt(back_, item); }

void NavigationItem::setHidesBackButton(bool hides) {
  hides_back_button_ = hides;
  emit changed();
}

}  // namespace qv::platform
