// Replaces the sync passphrase, the account that ties the user's devices together. The settings
// screen opens it and hands it the current passphrase.
#ifndef QV_APP_SCREENS_SETTINGS_QU_SET_TOKEN_VIEW_CONTROLLER_H_
#define QV_APP_SCREENS_SETTINGS_QU_SET_TOKEN_VIEW_CONTROLLER_H_

#include <QPixmap>
#include <QPointer>
#include <QString>

#include "app/platform/view_controller.h"
#include "app/shell/qu_text_field_input_checker.h"

class QLabel;
class QToolButton;

namespace qv::platform {
class AlertView;
class SecureTextField;
}  // namespace qv::platform

namespace qv::screens {

// Thread contract: main thread only; SetAccount runs there, synchronously, before the screen
// closes. The passphrase is never logged and never archived for restoration.
class QuSetTokenViewController : public platform::ViewController,
                                 public shell::QuTextFieldInputCheckerDelegate {
  Q_OBJECT

 public:
  explicit QuSetTokenViewController(QObject* parent = nullptr);

  void setOldToken(const QString& token) { oldToken_ = token; }

  void commit() override;
  bool respondsToCommit() const override { return true; }
  void inputLegal(bool legal) override;
  // The core's answer to the change.
  int setAccount();
  void dismiss();
  void checkUncheck();

  platform::SecureTextField* textField() const { return textField_; }
  QLabel* illegalWarnLabel() const { return illegalWarnLabel_; }
  QToolButton* checkBut() const { return checkBut_; }
  bool checkedStatus() const { return checkedStatus_; }
  shell::QuTextFieldInputChecker* checker() const { return checker_; }

 protected:
  void loadView() override;
  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;

 private:
  QString oldToken_;
  platform::SecureTextField* textField_ = nullptr;
  QLabel* illegalWarnLabel_ = nullptr;
  QPointer<shell::QuTextFieldInputChecker> checker_;
  QToolButton* checkBut_ = nullptr;
  QPixmap checked_, unchecked_;
  bool checkedStatus_ = false;
};

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_SETTINGS_QU_SET_TOKEN_VIEW_CONTROLLER_H_
