#ifndef QV_APP_PLATFORM_NAVIGATION_CONTROLLER_H_
#define QV_APP_PLATFORM_NAVIGATION_CONTROLLER_H_

#include <QList>
#include <QPointer>

#include "app/platform/view_controller.h"

class QEvent;
class QHBoxLayout;
class QLabel;
class QStackedWidget;
class QToolButton;

namespace qv::platform {

class NavigationController;

class INavigationControllerDelegate {
 public:
  virtual ~INavigationControllerDelegate() = default;
  virtual void navigationControllerWillShowViewControllerAnimated(NavigationController*,
                                                                  ViewController*, bool) {}
  virtual void navigationControllerDidShowViewControllerAnimated(NavigationController*,
                                                                 ViewController*, bool) {}
};

// A stack of controllers under a navigation bar (back button, left item, title or title view,
// right item) with an optional toolbar below. The back button's objectName is "navBack", the
// title label's "navTitle"; item buttons take their item's objectName, else "navLeft",
// "navRight" and "toolbarItem<i>". Transitions are immediate: the stand-in draws no slide.
//
// Thread contract: main thread only.
class NavigationController : public ViewController {
  Q_OBJECT

 public:
  explicit NavigationController(ViewController* root = nullptr, QObject* parent = nullptr);

  virtual void pushViewControllerAnimated(ViewController* vc, bool animated);
  // The popped controller (deleted later), or nullptr when only the root is left.
  virtual ViewController* popViewControllerAnimated(bool animated);
  QList<ViewController*> popToRootViewControllerAnimated(bool animated);
  // Installs a new stack; controllers no longer in it are deleted later.
  void setViewControllers(const QList<ViewController*>& vcs, bool animated);

  QList<ViewController*> viewControllers() const;
  ViewController* topViewController() const;
  // The top controller, or what it presents.
  ViewController* visibleViewController() const;

  // Held weakly when the delegate is a QObject.
  void setDelegate(INavigationControllerDelegate* delegate);
  INavigationControllerDelegate* delegate() const;

  void setNavigationBarHidden(bool hidden);
  void setToolbarHidden(bool hidden);
  QWidget* navigationBar() const { return bar_; }
  QWidget* toolbar() const { return toolbar_; }
  // The whole text of the back button now, empty when there is none: the back item's title set
  // by the controller below, else that controller's title, else "返回" (the screens speak
  // Chinese, whatever path led to the one on top).
  QString backButtonTitle() const;

  // Redraws the bars from the top controller's items.
  void refreshBars();

 protected:
  void loadView() override;
  QList<ViewController*> visibleChildren() const override;
  void titleChanged() override { refreshBars(); }
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void showTransition(ViewController* from, ViewController* to, bool animated);
  QToolButton* makeButton(class BarButtonItem* item, const QString& fallback_name);
  // Sizes the item places for the bar's width and fits the back button's text into its place.
  void layoutItemSlots();

  QList<QPointer<ViewController>> stack_;
  INavigationControllerDelegate* delegate_ = nullptr;
  QPointer<QObject> delegate_object_;
  bool delegate_is_object_ = false;
  QWidget* bar_ = nullptr;
  QHBoxLayout* bar_layout_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  QWidget* toolbar_ = nullptr;
  QHBoxLayout* toolbar_layout_ = nullptr;
  QLabel* title_label_ = nullptr;
  QList<QPointer<QWidget>> bar_widgets_;  // made by the last refreshBars
  QPointer<QWidget> left_slot_;           // the item places of the last refreshBars
  QPointer<QWidget> right_slot_;
  QPointer<QToolButton> back_button_;  // of the last refreshBars, when it made one
  QPointer<NavigationItem> watched_item_;
  bool bar_hidden_ = false;
  bool toolbar_hidden_ = true;
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_NAVIGATION_CONTROLLER_H_
