/*
 * Keeps a stack of controllers and shows the page of the top one between a navigation bar and a
 * toolbar. Push, pop and setViewControllers change the stack first, then hand the old and new top
 * to showTransition, which tells the delegate, runs the appearance calls, switches the page and
 * rebuilds the bars. refreshBars makes the bar widgets anew from the top controller's items, and
 * layoutItemSlots then fits them to the bar's width. The stack may change before the view exists:
 * bar_ and pages_ are null until loadView, which catches up with whatever the stack then holds.
 */
#include "app/platform/navigation_controller.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/platform/bar_items.h"
#include "app/platform/plain_text.h"
#include "app/platform/tab_bar_controller.h"

namespace qv::platform {

namespace {
// The least width of the bar's left and right item places; what a back button's text may take of
// its place is that less the button's border and padding.
constexpr int kItemSlotWidth = 90;
constexpr int kBackButtonChrome = 14;
// Room kept on each side of the title, so that it never touches the items beside it.
constexpr int kTitlePadding = 8;
}  // namespace

NavigationController::NavigationController(ViewController* root, QObject* parent)
    : ViewController(parent) {
  // The root goes in with no transition and no delegate call, as there is no page or bar to change
  // yet.
  if (root != nullptr) {
    addChildViewController(root);
    stack_.append(root);
  }
}

void NavigationController::loadView() {
  auto* view = new QWidget;
  auto* layout = new QVBoxLayout(view);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  bar_ = new QWidget(view);
  bar_->setObjectName(QStringLiteral("navigationBar"));
  bar_->setFixedHeight(44);
  bar_->setAutoFillBackground(true);
  bar_layout_ = new QHBoxLayout(bar_);
  bar_layout_->setContentsMargins(6, 0, 6, 0);
  // The item places follow the bar's width.
  bar_->installEventFilter(this);
  title_label_ = new QLabel(bar_);
  title_label_->setObjectName(QStringLiteral("navTitle"));
  title_label_->setTextFormat(Qt::PlainText);
  title_label_->setAlignment(Qt::AlignCenter);
  // The title takes the room the bar items leave, whatever its length; a longer title ends in
  // one ellipsis instead of spilling past the label on both sides.
  title_label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  pages_ = new QStackedWidget(view);
  toolbar_ = new QWidget(view);
  toolbar_->setObjectName(QStringLiteral("toolbar"));
  toolbar_->setFixedHeight(44);
  toolbar_layout_ = new QHBoxLayout(toolbar_);
  toolbar_layout_->setContentsMargins(6, 0, 6, 0);
  layout->addWidget(bar_);
  layout->addWidget(pages_, 1);
  layout->addWidget(toolbar_);
  setView(view);
  // Controllers pushed before the view was loaded get their pages here, since showTransition skips
  // the page switch while pages_ is null.
  for (const auto& vc : stack_) {
    if (vc) pages_->addWidget(vc->view());
  }
  // QStackedWidget makes the first page added its current one, which would be the root: with A, B
  // and C on the stack, C has to be chosen explicitly.
  if (ViewController* top = topViewController()) pages_->setCurrentWidget(top->view());
  refreshBars();
}

// The entries are weak pointers, so a controller deleted elsewhere leaves a null behind. Counts
// and positions taken from this list concern live controllers only.
QList<ViewController*> NavigationController::viewControllers() const {
  QList<ViewController*> out;
  for (const auto& vc : stack_) {
    if (vc) out.append(vc);
  }
  return out;
}

ViewController* NavigationController::topViewController() const {
  for (auto it = stack_.crbegin(); it != stack_.crend(); ++it) {
    if (*it) return *it;
  }
  return nullptr;
}

ViewController* NavigationController::visibleViewController() const {
  ViewController* top = topViewController();
  if (top != nullptr && top->presentedViewController() != nullptr) {
    return top->presentedViewController();
  }
  return top;
}

QList<ViewController*> NavigationController::visibleChildren() const {
  ViewController* top = topViewController();
  return top ? QList<ViewController*>{top} : QList<ViewController*>{};
}

void NavigationController::setDelegate(INavigationControllerDelegate* delegate) {
  delegate_ = delegate;
  // The cast succeeds only for a delegate that is also a QObject. The flag records that, because a
  // null delegate_object_ alone cannot tell a destroyed QObject from a delegate that never was
  // one; delegate() needs the difference.
  delegate_object_ = dynamic_cast<QObject*>(delegate);
  delegate_is_object_ = delegate_object_ != nullptr;
}

INavigationControllerDelegate* NavigationController::delegate() const {
  if (delegate_is_object_ && !delegate_object_) return nullptr;
  return delegate_;
}

void NavigationController::showTransition(ViewController* from, ViewController* to, bool animated) {
  // Read once, so that each beginAppearanceTransition below gets its matching end even if a
  // callback changes the appeared state in between.
  const bool on_screen = isAppeared();
  if (INavigationControllerDelegate* d = delegate(); d != nullptr && to != nullptr) {
    d->navigationControllerWillShowViewControllerAnimated(this, to, animated);
  }
  if (on_screen && from != nullptr) from->beginAppearanceTransition(false, animated);
  if (on_screen && to != nullptr) to->beginAppearanceTransition(true, animated);
  // A null "to" comes from installing an empty stack: the page switch and delegate calls are
  // skipped, but "from" still gets its disappearance calls and the bars are still redrawn.
  if (pages_ != nullptr && to != nullptr) {
    QWidget* page = to->view();
    if (pages_->indexOf(page) < 0) pages_->addWidget(page);
    pages_->setCurrentWidget(page);
  }
  refreshBars();
  if (auto* tabs = tabBarController()) tabs->updateTabBarVisibility();
  if (on_screen && from != nullptr) from->endAppearanceTransition();
  if (on_screen && to != nullptr) to->endAppearanceTransition();
  // The delegate is fetched again because the calls since the first fetch may have replaced or
  // destroyed it.
  if (INavigationControllerDelegate* d = delegate(); d != nullptr && to != nullptr) {
    d->navigationControllerDidShowViewControllerAnimated(this, to, animated);
  }
}

void NavigationController::pushViewControllerAnimated(ViewController* vc, bool animated) {
  // A controller already on the stack is refused, so pushing it twice changes nothing.
  if (vc == nullptr || viewControllers().contains(vc)) return;
  ViewController* from = topViewController();
  addChildViewController(vc);
  stack_.append(vc);
  showTransition(from, vc, animated);
}

ViewController* NavigationController::popViewControllerAnimated(bool animated) {
  QList<ViewController*> vcs = viewControllers();
  if (vcs.size() <= 1) return nullptr;
  ViewController* popped = vcs.last();
  // Leaves the stack before the transition, so that topViewController() and the bars already see
  // the controller beneath as the top.
  stack_.removeAll(popped);
  showTransition(popped, topViewController(), animated);
  // The page goes only after the new one is current. removeWidget does not delete the widget, it
  // merely takes it out of the pages.
  if (pages_ != nullptr && popped->isViewLoaded()) pages_->removeWidget(popped->view());
  popped->removeFromParentViewController();
  // Deletion waits for the event loop, so the returned pointer is good for the caller's immediate
  // use but must not be kept.
  popped->deleteLater();
  return popped;
}

QList<ViewController*> NavigationController::popToRootViewControllerAnimated(bool animated) {
  QList<ViewController*> popped;
  QList<ViewController*> vcs = viewControllers();
  if (vcs.size() <= 1) return popped;
  // From A, B, C the result is B, C, lowest first. They are already due for deletion when this
  // returns.
  popped = vcs.mid(1);
  setViewControllers({vcs.first()}, animated);
  return popped;
}

void NavigationController::setViewControllers(const QList<ViewController*>& vcs, bool animated) {
  // The old top and the old list must be taken before the stack is cleared; they decide whether a
  // transition runs and who is removed.
  ViewController* from = topViewController();
  QList<ViewController*> old = viewControllers();
  stack_.clear();
  for (ViewController* vc : vcs) {
    if (vc == nullptr) continue;
    addChildViewController(vc);
    stack_.append(vc);
  }
  ViewController* to = topViewController();
  if (from != to) {
    showTransition(from, to, animated);
  } else {
    // The top can stay while the stack beneath it changes: going from A, B, C to A, C runs no
    // transition, but the back button must now name A instead of B.
    refreshBars();
  }
  for (ViewController* vc : old) {
    if (vcs.contains(vc)) continue;
    if (pages_ != nullptr && vc->isViewLoaded()) pages_->removeWidget(vc->view());
    vc->removeFromParentViewController();
    vc->deleteLater();
  }
}

void NavigationController::setNavigationBarHidden(bool hidden) {
  bar_hidden_ = hidden;
  refreshBars();
}

void NavigationController::setToolbarHidden(bool hidden) {
  toolbar_hidden_ = hidden;
  refreshBars();
}

QString NavigationController::backButtonTitle() const {
  QList<ViewController*> vcs = viewControllers();
  if (vcs.size() < 2) return {};
  ViewController* previous = vcs[vcs.size() - 2];
  NavigationItem* item = previous->navigationItem();
  // A back item set by the controller below wins even if its title is empty; the fallbacks apply
  // only when there is no such item.
  if (item->backBarButtonItem() != nullptr) return item->backBarButtonItem()->title();
  if (!item->title().isEmpty()) return item->title();
  return QStringLiteral("返回");
}

bool NavigationController::eventFilter(QObject* watched, QEvent* event) {
  // A resize only refits the existing widgets, without rebuilding them. The event is still passed
  // on to the base class.
  if (watched == bar_ && event->type() == QEvent::Resize) layoutItemSlots();
  return ViewController::eventFilter(watched, event);
}

void NavigationController::layoutItemSlots() {
  if (bar_ == nullptr || !left_slot_ || !right_slot_) return;
  if (!back_button_) {
    // Equal widths on both sides keep the title in the middle even when just one side has a
    // button.
    left_slot_->setFixedWidth(kItemSlotWidth);
    right_slot_->setFixedWidth(kItemSlotWidth);
    return;
  }
  // The title keeps the middle of the bar and the width its whole text needs (a narrow bar cuts
  // it instead); the two item places share what is left alike, so a back title long enough
  // takes the free width of a wide bar rather than a fixed share of a phone's.
  int title_need = 0;
  // isVisibleTo ignores whether the bar itself is on screen, so the title is measured correctly
  // while the bar is hidden or not yet shown.
  if (title_label_->isVisibleTo(bar_)) {
    title_need = title_label_->fontMetrics().horizontalAdvance(FullText(title_label_));
  } else if (ViewController* top = topViewController();
             top != nullptr && top->navigationItem()->titleView() != nullptr) {
    title_need = top->navigationItem()->titleView()->sizeHint().width();
  }
  const QMargins margins = bar_layout_->contentsMargins();
  const int free =
      bar_->width() - margins.left() - margins.right() - title_need - 2 * kTitlePadding;
  // A 400 wide bar with margins of 6 and a title of 100 leaves 400 - 12 - 100 - 16 = 272, so each
  // place gets 136 and the back text 122. With a title of 300 the half is 36, and the least width
  // of 90 applies.
  const int slot = std::max(kItemSlotWidth, free / 2);
  left_slot_->setFixedWidth(slot);
  right_slot_->setFixedWidth(slot);
  // A back title wider than its place ends in one ellipsis, whole in the tooltip.
  const QString title = backButtonTitle();
  const QString text = QStringLiteral("‹ ") + title;
  const QString shown =
      back_button_->fontMetrics().elidedText(text, Qt::ElideRight, slot - kBackButtonChrome);
  back_button_->setText(shown);
  back_button_->setToolTip(shown == text ? QString() : title);
}

QToolButton* NavigationController::makeButton(BarButtonItem* item, const QString& fallback_name) {
  auto* button = new QToolButton;
  button->setObjectName(item->objectName().isEmpty() ? fallback_name : item->objectName());
  button->setText(item->title());
  if (!item->image().isNull()) button->setIcon(QIcon(item->image()));
  button->setToolButtonStyle(item->image().isNull() ? Qt::ToolButtonTextOnly
                                                    : Qt::ToolButtonIconOnly);
  button->setEnabled(item->isEnabled());
  button->setAutoRaise(true);
  // The item may be deleted while its button still stands in the bar; a click then does nothing.
  QPointer<BarButtonItem> weak = item;
  connect(button, &QToolButton::clicked, this, [weak] {
    if (weak) weak->trigger();
  });
  return button;
}

void NavigationController::refreshBars() {
  if (bar_ == nullptr) return;
  for (const auto& w : bar_widgets_) {
    if (w) {
      // A refresh can start inside a click of one of these very buttons, as when the back button
      // pops. Deleting it at once would destroy the sender during its own signal, so it is hidden
      // now and deleted later.
      w->hide();
      w->deleteLater();
    }
  }
  // The layout items deleted next are only the layouts' records; the title label and title views
  // survive as children of the bar and can be added again.
  bar_widgets_.clear();
  while (QLayoutItem* it = bar_layout_->takeAt(0)) delete it;
  while (QLayoutItem* it = toolbar_layout_->takeAt(0)) delete it;

  ViewController* top = topViewController();
  NavigationItem* item = top ? top->navigationItem() : nullptr;
  if (watched_item_ != item) {
    // Without this, changes to an item that is no longer on top would keep redrawing the bars.
    if (watched_item_) disconnect(watched_item_, nullptr, this, nullptr);
    watched_item_ = item;
    if (item != nullptr) {
      // Queued, so the rebuild runs from the event loop and not in the middle of the code that is
      // changing the item.
      connect(item, &NavigationItem::changed, this, &NavigationController::refreshBars,
              Qt::QueuedConnection);
    }
  }
  // Title views of controllers below the top stay in the bar, hidden.
  for (QWidget* child : bar_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (child != title_label_) child->hide();
  }

  QWidget* left = nullptr;
  if (item != nullptr && item->leftBarButtonItem() != nullptr) {
    // A left item takes the place of the back button, whatever the depth of the stack.
    left = makeButton(item->leftBarButtonItem(), QStringLiteral("navLeft"));
  } else if (viewControllers().size() > 1 && item != nullptr && !item->hidesBackButton()) {
    auto* back = new QToolButton;
    back->setObjectName(QStringLiteral("navBack"));
    back->setAutoRaise(true);
    // The button gets no text here; layoutItemSlots sets it once the width of its place is known.
    connect(back, &QToolButton::clicked, this, [this] { popViewControllerAnimated(true); });
    back_button_ = back;
    left = back;
  } else {
    back_button_ = nullptr;
  }
  QWidget* right = nullptr;
  if (item != nullptr && item->rightBarButtonItem() != nullptr) {
    right = makeButton(item->rightBarButtonItem(), QStringLiteral("navRight"));
  }
  // Both places are made even when empty, as they hold the title in the middle. Each owns its
  // button, which is deleted along with it.
  auto* left_slot = new QWidget;
  auto* right_slot = new QWidget;
  left_slot_ = left_slot;
  right_slot_ = right_slot;
  for (QWidget* slot : {left_slot, right_slot}) {
    auto* l = new QHBoxLayout(slot);
    l->setContentsMargins(0, 0, 0, 0);
  }
  if (left) static_cast<QHBoxLayout*>(left_slot->layout())->addWidget(left, 0, Qt::AlignLeft);
  if (right) static_cast<QHBoxLayout*>(right_slot->layout())->addWidget(right, 0, Qt::AlignRight);
  bar_layout_->addWidget(left_slot);
  QWidget* titleView = item != nullptr ? item->titleView() : nullptr;
  if (titleView != nullptr) {
    titleView->setParent(bar_);
    bar_layout_->addWidget(titleView, 1);
    // Needed each time: the loop above has hidden the view, and setParent hides a widget too.
    titleView->show();
    title_label_->hide();
  } else {
    SetElidedPlainText(title_label_, item != nullptr ? item->title() : QString());
    bar_layout_->addWidget(title_label_, 1);
    title_label_->show();
  }
  bar_layout_->addWidget(right_slot);
  bar_widgets_ << left_slot << right_slot;
  // Must come after the title and both places are set, since it measures the one and sizes the
  // others.
  layoutItemSlots();
  bar_->setVisible(!bar_hidden_);

  int index = 0;
  if (top != nullptr) {
    for (const auto& tool_item : top->toolbarItems()) {
      if (!tool_item) continue;
      // The index skips deleted items but counts those with a name of their own: a named item
      // followed by an unnamed one gives "toolbarItem1" for the second.
      QToolButton* b = makeButton(tool_item, QStringLiteral("toolbarItem%1").arg(index++));
      toolbar_layout_->addWidget(b);
      bar_widgets_ << b;
    }
  }
  toolbar_->setVisible(!toolbar_hidden_);
}

}  // namespace qv::platform
