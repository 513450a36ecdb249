/*
 * Shows one of several child controllers in a stacked widget, with a row of buttons below to
 * choose among them. A click goes to tapTab, which asks the delegate, then to setSelectedIndex,
 * which swaps the page and brackets the swap with appearance transitions while the container is on
 * screen. tabs_ and selected_ hold the state, and loadView builds the widgets from it, so tabs,
 * selection and inset can be set before the view exists. refreshTabs redraws the bar from that
 * state after a change.
 */
#include "app/platform/tab_bar_controller.h"

#include <QHBoxLayout>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/platform/bar_items.h"
#include "app/platform/coder.h"
#include "app/platform/navigation_controller.h"

namespace qv::platform {

TabBarController::TabBarController(QObject* parent) : ViewController(parent) {}

void TabBarController::loadView() {
  auto* view = new QWidget;
  auto* layout = new QVBoxLayout(view);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  pages_ = new QStackedWidget(view);
  tab_bar_ = new QWidget(view);
  tab_bar_->setObjectName(QStringLiteral("tabBar"));
  tab_bar_->setFixedHeight(49);
  tab_layout_ = new QHBoxLayout(tab_bar_);
  tab_layout_->setContentsMargins(0, 0, 0, 0);
  tab_layout_->setSpacing(0);
  // Takes the stored inset, so a height set before the view was loaded counts from the start.
  bottom_spacer_ = new QSpacerItem(0, bottom_inset_, QSizePolicy::Minimum, QSizePolicy::Fixed);
  layout->addWidget(pages_, 1);
  layout->addItem(bottom_spacer_);
  layout->addWidget(tab_bar_);
  setView(view);
  for (const auto& vc : tabs_) {
    if (vc) pages_->addWidget(vc->view());
  }
  if (ViewController* selected = selectedViewController()) {
    pages_->setCurrentWidget(selected->view());
  }
  refreshTabs();
}

void TabBarController::setViewControllers(const QList<ViewController*>& vcs) {
  // Fetched before tabs_ changes, because selected_ would name another controller afterwards. The
  // old tab's transition begins before the swap and ends after it, with the new tab's begun in
  // between.
  ViewController* old_selected = selectedViewController();
  const bool on_screen = isAppeared();
  if (on_screen && old_selected != nullptr) old_selected->beginAppearanceTransition(false, false);
  for (const auto& vc : tabs_) {
    if (!vc || vcs.contains(vc)) continue;
    if (pages_ != nullptr && vc->isViewLoaded()) pages_->removeWidget(vc->view());
    vc->removeFromParentViewController();
    // Deferred deletion keeps old_selected usable for endAppearanceTransition below, even when it
    // is one of the tabs dropped here.
    vc->deleteLater();
  }
  tabs_.clear();
  for (ViewController* vc : vcs) {
    addChildViewController(vc);
    tabs_.append(vc);
    if (pages_ != nullptr) pages_->addWidget(vc->view());
  }
  // Selection returns to the first tab even when the previously selected controller is in the new
  // list too.
  selected_ = vcs.isEmpty() ? -1 : 0;
  ViewController* selected = selectedViewController();
  if (pages_ != nullptr && selected != nullptr) pages_->setCurrentWidget(selected->view());
  if (on_screen && selected != nullptr) selected->beginAppearanceTransition(true, false);
  if (on_screen && old_selected != nullptr) old_selected->endAppearanceTransition();
  if (on_screen && selected != nullptr) selected->endAppearanceTransition();
  refreshTabs();
}

// A tab whose controller was deleted elsewhere is left out, so positions in this list can then
// differ from selectedIndex().
QList<ViewController*> TabBarController::viewControllers() const {
  QList<ViewController*> out;
  for (const auto& vc : tabs_) {
    if (vc) out.append(vc);
  }
  return out;
}

// Null when nothing is selected and also when the selected controller has been deleted, since
// tabs_ holds weak pointers.
ViewController* TabBarController::selectedViewController() const {
  if (selected_ < 0 || selected_ >= tabs_.size()) return nullptr;
  return tabs_[selected_];
}

QList<ViewController*> TabBarController::visibleChildren() const {
  ViewController* s = selectedViewController();
  return s ? QList<ViewController*>{s} : QList<ViewController*>{};
}

// Selects without asking or telling the delegate; tapTab does that around this call. Choosing the
// current index again does nothing, so the tab gets no second round of appearance calls.
void TabBarController::setSelectedIndex(int index) {
  if (index < 0 || index >= tabs_.size() || index == selected_) return;
  ViewController* from = selectedViewController();
  ViewController* to = tabs_[index];
  const bool on_screen = isAppeared();
  if (on_screen && from != nullptr) from->beginAppearanceTransition(false, false);
  if (on_screen && to != nullptr) to->beginAppearanceTransition(true, false);
  selected_ = index;
  if (pages_ != nullptr && to != nullptr) pages_->setCurrentWidget(to->view());
  refreshTabs();
  if (on_screen && from != nullptr) from->endAppearanceTransition();
  if (on_screen && to != nullptr) to->endAppearanceTransition();
}

void TabBarController::setBottomAccessoryInset(int height) {
  // A negative height counts as 0.
  height = std::max(height, 0);
  if (height == bottom_inset_) return;
  bottom_inset_ = height;
  if (bottom_spacer_ == nullptr) return;
  bottom_spacer_->changeSize(0, height, QSizePolicy::Minimum, QSizePolicy::Fixed);
  // At once, not at the next layout pass: whoever asked places its view against the new edge.
  if (QLayout* layout = view()->layout()) {
    layout->invalidate();
    layout->activate();
  }
}

void TabBarController::encodeRestorableStateWithCoder(Coder& coder) const {
  ViewController::encodeRestorableStateWithCoder(coder);
  coder.EncodeInteger(selected_, kSelectedIndexKey);
}

void TabBarController::decodeRestorableStateWithCoder(const Coder& coder) {
  ViewController::decodeRestorableStateWithCoder(coder);
  if (!coder.ContainsValueForKey(kSelectedIndexKey)) return;
  // Checked as a 64-bit value before narrowing: 4294967297 would otherwise turn into tab 1. The
  // tabs have to be set before decoding, or no index is in range.
  const qint64 index = coder.DecodeIntegerForKey(kSelectedIndexKey);
  if (index >= 0 && index < tabs_.size()) setSelectedIndex(static_cast<int>(index));
}

void TabBarController::setDelegate(ITabBarControllerDelegate* delegate) {
  delegate_ = delegate;
  delegate_object_ = dynamic_cast<QObject*>(delegate);
  // Tells apart two cases in which the weak pointer is null: a delegate that is not a QObject,
  // which stays in use, and a QObject that has died, for which delegate() returns null. A delegate
  // of the first kind must be unset before it is destroyed.
  delegate_is_object_ = delegate_object_ != nullptr;
}

ITabBarControllerDelegate* TabBarController::delegate() const {
  if (delegate_is_object_ && !delegate_object_) return nullptr;
  return delegate_;
}

void TabBarController::setTintColor(const QColor& color) {
  tint_ = color;
  refreshTabs();
}

// A tap on the tab already selected still reaches both delegate calls, though setSelectedIndex
// then changes nothing.
void TabBarController::tapTab(int index) {
  if (index < 0 || index >= tabs_.size() || !tabs_[index]) return;
  ViewController* vc = tabs_[index];
  ITabBarControllerDelegate* d = delegate();
  if (d != nullptr && !d->tabBarControllerShouldSelectViewController(this, vc)) return;
  setSelectedIndex(index);
  if (d != nullptr) d->tabBarControllerDidSelectViewController(this, vc);
}

void TabBarController::refreshTabs() {
  if (tab_layout_ == nullptr) return;
  // Buttons are added as needed and kept when tabs go; the loop below hides the surplus. After
  // going from five tabs to three, buttons 3 and 4 stay hidden for later use. As a button keeps
  // its place, the index captured by its click handler stays right.
  while (buttons_.size() < tabs_.size()) {
    auto* b = new QToolButton(tab_bar_);
    const int index = buttons_.size();
    b->setObjectName(QStringLiteral("tab%1").arg(index));
    b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    b->setAutoRaise(true);
    b->setCheckable(true);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    connect(b, &QToolButton::clicked, this, [this, index] { tapTab(index); });
    tab_layout_->addWidget(b);
    buttons_.append(b);
  }
  for (int i = 0; i < buttons_.size(); ++i) {
    QToolButton* b = buttons_[i];
    const bool present = i < tabs_.size() && tabs_[i];
    b->setVisible(present);
    if (!present) continue;
    TabBarItem* item = tabs_[i]->tabBarItem();
    const bool selected = i == selected_;
    b->setChecked(selected);
    b->setText(item ? item->title() : tabs_[i]->title());
    QPixmap icon;
    if (item != nullptr) {
      // The selected tab falls back to the ordinary image when its item has no selected one.
      icon = selected && !item->selectedImage().isNull() ? item->selectedImage() : item->image();
    }
    b->setIcon(QIcon(icon));
    // From the bar's palette each time: a tab that was selected before loses its tint.
    QPalette pal = tab_bar_->palette();
    if (selected && tint_.isValid()) pal.setColor(QPalette::ButtonText, tint_);
    b->setPalette(pal);
  }
  updateTabBarVisibility();
}

void TabBarController::updateTabBarVisibility() {
  if (tab_bar_ == nullptr) return;
  bool hide = false;
  if (auto* nav = qobject_cast<NavigationController*>(selectedViewController())) {
    // The first controller is the root, which was not pushed, so its flag is skipped. One flagged
    // controller anywhere above it is enough: with root, A (flagged) and B on the stack, the bar
    // stays hidden while B shows.
    for (ViewController* vc : nav->viewControllers().mid(1)) {
      if (vc->hidesBottomBarWhenPushed()) hide = true;
    }
  }
  tab_bar_->setVisible(!hide);
}

}  // namespace qv::platform
