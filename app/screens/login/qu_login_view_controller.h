// The first-run screen: the user enters the sync passphrase, the account that ties the user's
// devices together; a legal one initialises the core and the tab bar replaces this screen.
#ifndef QV_APP_SCREENS_LOGIN_QU_LOGIN_VIEW_CONTROLLER_H_
#define QV_APP_SCREENS_LOGIN_QU_LOGIN_VIEW_CONTROLLER_H_

#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>

#include "app/platform/refresh_control.h"
#include "app/platform/table_view.h"
#include "app/platform/view_controller.h"
#include "app/shell/qu_text_field_input_checker.h"

namespace qv::platform {
struct Notification;
}

namespace qv::screens {

inline const QString kInitializeFailedTitle = QStringLiteral("初始化失败");

// Thread contract: main thread only; the core's initialisation and start that a commit asks for run
// synchronously on it.
class QuLoginViewController : public platform::ViewController,
                              public platform::ITableViewDataSource,
                              public platform::ITableViewDelegate,
                              public shell::QuTextFieldInputCheckerDelegate {
  Q_OBJECT

 public:
  explicit QuLoginViewController(QObject* parent = nullptr);
  ~QuLoginViewController() override;

  // Registers the scene "QuLoginViewController" of the storyboard "Sync".
  static void RegisterScenes();

  // The subview of a cell (or any view) that carries the tag, or nullptr.
  static QWidget* viewWithTag(QWidget* root, int tag);

  int numberOfSectionsInTableView(platform::TableView*) override { return 1; }
  int tableViewNumberOfRowsInSection(platform::TableView*, int) override { return 4; }
  platform::TableViewCell* tableViewCellForRowAtIndexPath(platform::TableView* table,
                                                          const platform::IndexPath& ip) override;
  int tableViewHeightForRowAtIndexPath(platform::TableView*,
                                       const platform::IndexPath& ip) override;
  bool tableViewCanEditRowAtIndexPath(platform::TableView*, const platform::IndexPath&) override {
    return false;
  }

  void setupConstraintForLoginButtonInView(QWidget* view);
  void installInputChecker();
  void inputLegal(bool) override {}
  bool respondsToCommit() const override { return true; }
  void commit() override;
  void switchButtonImage();
  void handleKeyboardShowup(const platform::Notification& notification);
  void adjustUiByDeltaYDurationHideStatusBar(int delta_y, double duration, bool hide);
  void transFormSubviews(int delta_y);
  void dismissKeyboard();
  bool shouldAutorotate() const { return false; }

  // For tests and stories.
  QLineEdit* acc() const { return acc_; }
  QPushButton* checkbox() const { return checkbox_; }
  QLabel* warningInputIlegal() const { return warning_input_ilegal_; }
  QPushButton* logButton() const { return log_button_; }
  shell::QuTextFieldInputChecker* inputChecker() const { return input_checker_; }
  bool selected() const { return selected_; }
  QWidget* contentview() const { return contentview_; }
  // The vertical translation of contentview.
  int contentOffset() const { return content_offset_; }
  platform::TableView* tableView() const { return table_; }

 protected:
  void loadView() override;
  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void relayout();
  void observeKeyboard();

  QPointer<QLineEdit> acc_;
  QPointer<QLineEdit> pw_;  // none: the bridge's account password applies
  QPointer<QPushButton> checkbox_;
  QPointer<QLabel> warning_input_ilegal_;
  QPointer<QPushButton> log_button_;
  QPointer<shell::QuTextFieldInputChecker> input_checker_;
  bool selected_ = false;
  QPixmap image_checked_;
  QPixmap image_un_checked_;
  int origin_status_bar_style_ = 0;
  QWidget* contentview_ = nullptr;
  QWidget* bar_ = nullptr;
  QLabel* logo_ = nullptr;
  platform::TableView* table_ = nullptr;
  int content_offset_ = 0;
  // Layout constants, scaled once at load.
  double top_space_ = 20;
  double tableview_height_ = 240;
  double logo_height_ = 90;
  double logo_width_ = 220;
  double logo_tableview_vertical_space_ = 20;
};

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_LOGIN_QU_LOGIN_VIEW_CONTROLLER_H_
