#ifndef QV_APP_PLATFORM_TAB_BAR_CONTROLLER_H_
#define QV_APP_PLATFORM_TAB_BAR_CONTROLLER_H_

#include <QList>
#include <QPointer>

#include "app/platform/view_controller.h"

class QHBoxLayout;
class QSpacerItem;
class QStackedWidget;
class QToolButton;

namespace qv::platform {

class TabBarController;

class ITabBarControllerDelegate {
 public:
  virtual ~ITabBarControllerDelegate() = default;
  virtual bool tabBarControllerShouldSelectViewController(TabBarController*, ViewController*) {
    return true;
  }
  virtual void tabBarControllerDidSelectViewController(TabBarController*, ViewController*) {}
};

// Tabs of controllers over a tab bar. The tab buttons' objectNames are "tab0", "tab1", ...; the
// bar hides while the selected tab shows a pushed controller that hides the bottom bar. The
// selected tab is part of the restorable state.
//
// Thread contract: main thread only.
class TabBarController : public ViewController {
  Q_OBJECT

 public:
  explicit TabBarController(QObject* parent = nullptr);

  void setViewControllers(const QList<ViewController*>& vcs);
  QList<ViewController*> viewControllers() const;
  int selectedIndex() const { return selected_; }
  void setSelectedIndex(int index);
  ViewController* selectedViewController() const;

  // Held weakly when the delegate is a QObject.
  void setDelegate(ITabBarControllerDelegate* delegate);

  QWidget* tabBar() const { return tab_bar_; }
  // The tint of the selected tab's title.
  void setTintColor(const QColor& color);

  // A tap on the tab button (goes through the delegate).
  void tapTab(int index);

  void refreshTabs();
  void updateTabBarVisibility();

  // Room kept free below the pages, above the tab bar (at the bottom while the bar is hidden),
  // for a view laid over that edge: the pages end that much higher, so nothing of theirs lies
  // under it. 0 gives the room back.
  void setBottomAccessoryInset(int height);
  int bottomAccessoryInset() const { return bottom_inset_; }

  // The selected tab, under kSelectedIndexKey; a saved index that names no tab selects nothing.
  static inline const QString kSelectedIndexKey = QStringLiteral("kTabBarSelectedIndex");
  void encodeRestorableStateWithCoder(Coder& coder) const override;
  void decodeRestorableStateWithCoder(const Coder& coder) override;

 protected:
  void loadView() override;
  QList<ViewController*> visibleChildren() const override;

 private:
  ITabBarControllerDelegate* delegate() const;

  QList<QPointer<ViewController>> tabs_;
  int selected_ = -1;
  ITabBarControllerDelegate* delegate_ = nullptr;
  QPointer<QObject> delegate_object_;
  bool delegate_is_object_ = false;
  QStackedWidget* pages_ = nullptr;
  QWidget* tab_bar_ = nullptr;
  QHBoxLayout* tab_layout_ = nullptr;
  QSpacerItem* bottom_spacer_ = nullptr;  // owned by the view's layout
  int bottom_inset_ = 0;
  QList<QToolButton*> buttons_;
  QColor tint_;
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_TAB_BAR_CONTROLLER_H_
