// Watches the field in which the user types the sync passphrase: shows the rule under it while the
// text breaks it, tells the screen whether the input may be committed, and makes the final check.
// Rule: letters and digits only, at least 8 characters.
#ifndef QV_APP_SHELL_QU_TEXT_FIELD_INPUT_CHECKER_H_
#define QV_APP_SHELL_QU_TEXT_FIELD_INPUT_CHECKER_H_

#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QString>

class QTimer;

namespace qv::shell {

inline const QString kPassphraseRuleText = QStringLiteral("同步口令由字母或数字组成，长度至少8位");

class QuTextFieldInputCheckerDelegate {
 public:
  virtual ~QuTextFieldInputCheckerDelegate() = default;
  virtual void inputLegal(bool legal) = 0;
  // Optional: answers false when the screen has no commit.
  virtual bool respondsToCommit() const { return false; }
  virtual void commit() {}
};

// Thread contract: label, delegate and timer change on the main thread only; calls from other
// threads are queued there. The field and the label are held weakly.
class QuTextFieldInputChecker : public QObject {
  Q_OBJECT

 public:
  QuTextFieldInputChecker(QLineEdit* text_field, QLabel* check_result_label,
                          QObject* parent = nullptr);
  ~QuTextFieldInputChecker() override;

  // Held weakly when the delegate is a QObject.
  void setDelegate(QuTextFieldInputCheckerDelegate* delegate);
  QuTextFieldInputCheckerDelegate* delegate() const;

  bool canCommit();
  bool isInputLegal();
  void updateInputLegal(bool legal) { updateInputLegalIsLogin(legal, false); }
  void updateInputLegalIsLogin(bool legal, bool is_login);
  void registerCheckTimer();
  void unRegisterCheckTimer();
  void chechInput();

  // The field's delegate calls.
  void textFieldDidBeginEditing() { registerCheckTimer(); }
  void textFieldDidEndEditing() { unRegisterCheckTimer(); }
  bool textFieldShouldReturn();

  bool shouldWarn() const { return should_warn_; }
  bool timerRunning() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool should_warn_ = false;
  QuTextFieldInputCheckerDelegate* delegate_ = nullptr;
  QPointer<QObject> delegate_object_;
  bool delegate_is_object_ = false;
  QTimer* check_input_timer_ = nullptr;  // child; runs while active
  QPointer<QLineEdit> text_field_to_check_;
  const QObject* field_key_;  // identity only, never dereferenced
  QPointer<QLabel> check_result_;
};

}  // namespace qv::shell

#endif  // QV_APP_SHELL_QU_TEXT_FIELD_INPUT_CHECKER_H_
