// The about screen: product name, the application's version and build, a rights line, and the way
// to the terms of use. Pushed from the settings screen, or presented modally with a bar of its own.
#ifndef QV_APP_SCREENS_SETTINGS_QU_ABOUT_H_
#define QV_APP_SCREENS_SETTINGS_QU_ABOUT_H_

#include <QPointer>
#include <QString>

#include "app/platform/view_controller.h"
#include "app/screens/sync_list/screen_scale.h"

class QTextEdit;
class QToolButton;
class QLabel;

namespace qv::platform {
class NavigationItem;
}

namespace qv::screens {

// Thread contract: main thread only.
class QuAbout : public platform::ViewController {
  Q_OBJECT

 public:
  // In the screens' language, like every other line the user reads.
  static inline const QString kRightsLine = QStringLiteral("版权所有 © 2026 夸维尔");

  explicit QuAbout(QObject* parent = nullptr);

  void setupNavigationItem(platform::NavigationItem* item, bool is_modal);
  void dismiss();
  void pop();
  void showCopyrightText();
  void donePresenting();
  static bool shouldAutorotate();

  platform::NavigationItem* homeMadeNaviItem() const { return homeMadeNaviItem_; }
  QTextEdit* contentt() const { return contentt_; }
  // The version line of the text block ("版本 <short>(<build>)").
  static QString versionLine();

 protected:
  void loadView() override;
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;

 private:
  void refreshOwnBar();

  platform::NavigationItem* homeMadeNaviItem_ = nullptr;
  QTextEdit* contentt_ = nullptr;
  QWidget* own_bar_ = nullptr;
  QLabel* own_title_ = nullptr;
  QToolButton* own_back_ = nullptr;
  LayoutConstraint logoUpSpaceConstraint{30}, logoHeightConstraint{80},
      logoTextViewVSpaceConstraint{20}, textViewHeightConstraint{160};
  LayoutConstraint textViewWidthConstraint{280};
};

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_SETTINGS_QU_ABOUT_H_
