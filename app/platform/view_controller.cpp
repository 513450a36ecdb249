/*
 * Keeps a screen's view, its links to other controllers and its appearance state in step. The view
 * is built on first use. Containment and presentation are links held on both sides, so a change
 * here updates the pair; presenting also hands the layer to the window. Appearance has four
 * states: the container or window calls beginAppearanceTransition and then
 * endAppearanceTransition, and both pass the call on to visibleChildren.
 */
#include "app/platform/view_controller.h"

#include <QDebug>

#include "app/platform/bar_items.h"
#include "app/platform/lifecycle.h"
#include "app/platform/navigation_controller.h"
#include "app/platform/notification_center.h"
#include "app/platform/storyboard.h"
#include "app/platform/tab_bar_controller.h"
#include "app/platform/window.h"

namespace qv::platform {

ViewController::ViewController(QObject* parent) : QObject(parent) {
  // The hook is looked up when the notice arrives, not now, so a subclass override is reached
  // although the base constructor registers it.
  NotificationCenter::Default().AddObserver(
      this, kApplicationDidReceiveMemoryWarning,
      [this](const Notification&) { didReceiveMemoryWarning(); });
}

ViewController::~ViewController() {
  // parent_vc_ and children_ hold raw pointers, so both ends are cut here. ~QObject deletes the
  // child objects after children_ is gone; a child still holding parent_vc_ would then touch a
  // dead list.
  if (parent_vc_ != nullptr) parent_vc_->children_.removeAll(this);
  for (ViewController* child : children_) child->parent_vc_ = nullptr;
  if (presenting_ && presenting_->presented_ == this) presenting_->presented_ = nullptr;
  // A view with no parent widget has no other owner and goes at once; one inside another widget is
  // left to the event loop.
  if (view_ && view_->parent() == nullptr)
    delete view_.data();
  else if (view_)
    view_->deleteLater();
}

QWidget* ViewController::view() {
  // While loadView runs, a nested view() call returns null instead of recursing. The flag is down
  // again before viewDidLoad, which may use view() because view_ is set by then.
  if (view_ == nullptr && !loading_view_) {
    loading_view_ = true;
    loadView();
    if (view_ == nullptr) setView(new QWidget);
    loading_view_ = false;
    viewDidLoad();
  }
  return view_;
}

void ViewController::setView(QWidget* view) {
  view_ = view;
  if (view_ != nullptr && view_->objectName().isEmpty()) {
    view_->setObjectName(metaObject()->className());
  }
}

void ViewController::loadView() { setView(new QWidget); }

bool ViewController::isViewInWindow() const {
  return view_ != nullptr && view_->isVisible() && qobject_cast<Window*>(view_->window());
}

void ViewController::setTitle(const QString& title) {
  title_ = title;
  navigationItem()->setTitle(title);
  titleChanged();
}

NavigationItem* ViewController::navigationItem() {
  if (navigation_item_ == nullptr) {
    navigation_item_ = new NavigationItem(this);
    navigation_item_->setTitle(title_);
  }
  return navigation_item_;
}

void ViewController::setTabBarItem(TabBarItem* item) {
  tab_bar_item_ = item;
  if (item != nullptr) item->setParent(this);
  if (auto* tabs = tabBarController()) tabs->refreshTabs();
}

void ViewController::setEditingAnimated(bool editing, bool) { editing_ = editing; }

void ViewController::setToolbarItems(const QList<BarButtonItem*>& items) {
  toolbar_items_.clear();
  for (BarButtonItem* item : items) {
    item->setParent(this);
    toolbar_items_.append(item);
  }
  if (auto* nav = navigationController()) nav->refreshBars();
}

NavigationController* ViewController::navigationController() const {
  for (ViewController* p = parent_vc_; p != nullptr; p = p->parent_vc_) {
    if (auto* nav = qobject_cast<NavigationController*>(p)) return nav;
  }
  return nullptr;
}

TabBarController* ViewController::tabBarController() const {
  for (ViewController* p = parent_vc_; p != nullptr; p = p->parent_vc_) {
    if (auto* tabs = qobject_cast<TabBarController*>(p)) return tabs;
  }
  return nullptr;
}

void ViewController::addChildViewController(ViewController* child) {
  if (child == nullptr || child == this || child->parent_vc_ == this) return;
  // Leaving the old parent first keeps a controller from standing in two children_ lists.
  if (child->parent_vc_ != nullptr) child->removeFromParentViewController();
  child->willMoveToParentViewController(this);
  child->setParent(this);
  child->parent_vc_ = this;
  child->moving_from_parent_ = false;
  children_.append(child);
}

void ViewController::removeFromParentViewController() {
  ViewController* parent = parent_vc_;
  if (parent == nullptr) return;
  // True during both hooks: parentViewController() still gives the old parent in the first and
  // null in the second. The QObject parent is untouched, so ownership does not change here.
  moving_from_parent_ = true;
  willMoveToParentViewController(nullptr);
  parent->children_.removeAll(this);
  parent_vc_ = nullptr;
  didMoveToParentViewController(nullptr);
  moving_from_parent_ = false;
}

void ViewController::presentViewControllerAnimatedCompletion(ViewController* vc, bool animated,
                                                             std::function<void()> completion) {
  Window* win = window();
  if (vc == nullptr || win == nullptr) return;
  if (presented_) {
    qWarning("present refused: %s already presents %s", metaObject()->className(),
             presented_->metaObject()->className());
    return;
  }
  vc->setParent(this);
  presented_ = vc;
  vc->presenting_ = this;
  win->pushLayer(vc, animated);
  if (completion) completion();
}

void ViewController::dismissViewControllerAnimatedCompletion(bool animated,
                                                             std::function<void()> completion) {
  if (!presented_) {
    // Asked of the presented controller itself, the request goes to its presenter, which has
    // presented_ set. If there is no presenter either, completion is not run.
    if (presenting_)
      presenting_->dismissViewControllerAnimatedCompletion(animated, std::move(completion));
    return;
  }
  ViewController* vc = presented_;
  // If A presents B and B presents C, dismissing from A first takes C down without animation, then
  // B, so layers leave from the top.
  if (vc->presented_) vc->dismissViewControllerAnimatedCompletion(false);
  if (Window* win = vc->window()) win->popLayer(vc, animated);
  presented_ = nullptr;
  vc->presenting_ = nullptr;
  // Deferred because vc's own code may be what called this.
  vc->deleteLater();
  if (completion) completion();
}

bool ViewController::performSegueWithIdentifierSender(const QString& identifier, QObject* sender) {
  return Storyboard::performSegue(this, identifier, sender);
}

void ViewController::prepareForSegueSender(StoryboardSegue&, QObject*) {}

void ViewController::encodeRestorableStateWithCoder(Coder&) const {}

void ViewController::decodeRestorableStateWithCoder(const Coder&) {}

Window* ViewController::window() const {
  return view_ != nullptr ? qobject_cast<Window*>(view_->window()) : nullptr;
}

void ViewController::beginAppearanceTransition(bool appearing, bool animated) {
  transition_animated_ = animated;
  if (appearing) {
    if (state_ == kAppeared || state_ == kAppearing) return;
    // Loads the view now, so that viewDidLoad comes before viewWillAppear.
    view();
    state_ = kAppearing;
    viewWillAppear(animated);
  } else {
    if (state_ == kDisappeared || state_ == kDisappearing) return;
    state_ = kDisappearing;
    viewWillDisappear(animated);
  }
  for (ViewController* child : visibleChildren()) {
    child->beginAppearanceTransition(appearing, animated);
  }
}

// Completes what the begin call started; with no transition pending it returns, so an extra call
// runs no hook.
void ViewController::endAppearanceTransition() {
  if (state_ == kAppearing) {
    state_ = kAppeared;
    viewDidAppear(transition_animated_);
  } else if (state_ == kDisappearing) {
    state_ = kDisappeared;
    viewDidDisappear(transition_animated_);
  } else {
    return;
  }
  for (ViewController* child : visibleChildren()) child->endAppearanceTransition();
}

}  // namespace qv::platform
