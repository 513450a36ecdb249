#ifndef QV_APP_PLATFORM_VIEW_CONTROLLER_H_
#define QV_APP_PLATFORM_VIEW_CONTROLLER_H_

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

#include "app/platform/bar_items.h"

namespace qv::platform {

class BarButtonItem;
class Coder;
class NavigationController;
class NavigationItem;
class TabBarController;
class TabBarItem;
class Window;
struct StoryboardSegue;

// A screen: owns its view (a QWidget made on first use), tells when it appears and disappears,
// sits in containers (navigation, tab bar) and presents others modally in the same window.
//
// Ownership: a controller is owned by its QObject parent: the window for a root, the container
// for a child, the presenting controller for a presented one. Its view is deleted with it.
// Thread contract: main thread only.
class ViewController : public QObject {
  Q_OBJECT

 public:
  explicit ViewController(QObject* parent = nullptr);
  ~ViewController() override;

  // The view, made by loadView and then viewDidLoad on first use.
  QWidget* view();
  bool isViewLoaded() const { return view_ != nullptr; }
  // The view is shown in a window (its window is visible and the view is not hidden).
  bool isViewInWindow() const;

  QString title() const { return title_; }
  void setTitle(const QString& title);
  NavigationItem* navigationItem();
  TabBarItem* tabBarItem() const { return tab_bar_item_; }
  void setTabBarItem(TabBarItem* item);

  QString restorationIdentifier() const { return restoration_identifier_; }
  void setRestorationIdentifier(const QString& id) { restoration_identifier_ = id; }
  QString storyboardName() const { return storyboard_name_; }
  QString storyboardIdentifier() const { return storyboard_identifier_; }

  bool hidesBottomBarWhenPushed() const { return hides_bottom_bar_when_pushed_; }
  void setHidesBottomBarWhenPushed(bool hides) { hides_bottom_bar_when_pushed_ = hides; }

  // Items of the navigation controller's toolbar while this controller is on top.
  QList<QPointer<BarButtonItem>> toolbarItems() const { return toolbar_items_; }
  void setToolbarItems(const QList<BarButtonItem*>& items);

  bool isEditing() const { return editing_; }
  virtual void setEditingAnimated(bool editing, bool animated);

  // Containment.
  ViewController* parentViewController() const { return parent_vc_; }
  NavigationController* navigationController() const;
  TabBarController* tabBarController() const;
  QList<ViewController*> childViewControllers() const { return children_; }
  void addChildViewController(ViewController* child);
  void removeFromParentViewController();
  bool isMovingFromParentViewController() const { return moving_from_parent_; }

  // Modal presentation in the same window.
  ViewController* presentedViewController() const { return presented_; }
  ViewController* presentingViewController() const { return presenting_; }
  void presentViewControllerAnimatedCompletion(ViewController* vc, bool animated,
                                               std::function<void()> completion = {});
  // Dismisses what this controller presents, or this controller when it is presented.
  void dismissViewControllerAnimatedCompletion(bool animated,
                                               std::function<void()> completion = {});

  // Segues of the storyboard this controller came from. False when the storyboard names no such
  // segue for this controller.
  bool performSegueWithIdentifierSender(const QString& identifier, QObject* sender);
  virtual void prepareForSegueSender(StoryboardSegue& segue, QObject* sender);

  // State restoration.
  virtual void encodeRestorableStateWithCoder(Coder& coder) const;
  virtual void decodeRestorableStateWithCoder(const Coder& coder);

  // The window showing this controller, or nullptr.
  Window* window() const;

  // Appearance, driven by the containers and the window.
  void beginAppearanceTransition(bool appearing, bool animated);
  void endAppearanceTransition();
  bool isAppeared() const { return state_ == kAppeared; }

 protected:
  virtual void loadView();
  virtual void viewDidLoad() {}
  virtual void viewWillAppear(bool) {}
  virtual void viewDidAppear(bool) {}
  virtual void viewWillDisappear(bool) {}
  virtual void viewDidDisappear(bool) {}
  virtual void didReceiveMemoryWarning() {}
  virtual void willMoveToParentViewController(ViewController*) {}
  virtual void didMoveToParentViewController(ViewController*) {}
  // Containers answer the children whose views are on screen while they are.
  virtual QList<ViewController*> visibleChildren() const { return {}; }
  // The title changed; containers refresh their bars.
  virtual void titleChanged() {}

  void setView(QWidget* view);

 private:
  friend class Storyboard;
  friend class NavigationController;
  friend class TabBarController;
  friend class Window;

  enum AppearanceState { kDisappeared, kAppearing, kAppeared, kDisappearing };

  QPointer<QWidget> view_;
  bool loading_view_ = false;
  QString title_;
  NavigationItem* navigation_item_ = nullptr;  // child QObject
  QPointer<TabBarItem> tab_bar_item_;
  QList<QPointer<BarButtonItem>> toolbar_items_;
  QString restoration_identifier_;
  QString storyboard_name_;
  QString storyboard_identifier_;
  bool hides_bottom_bar_when_pushed_ = false;
  bool editing_ = false;
  bool moving_from_parent_ = false;
  ViewController* parent_vc_ = nullptr;
  QList<ViewController*> children_;
  QPointer<ViewController> presented_;
  QPointer<ViewController> presenting_;
  AppearanceState state_ = kDisappeared;
  bool transition_animated_ = false;
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_VIEW_CONTROLLER_H_
