#ifndef QV_APP_PLATFORM_ALERT_VIEW_H_
#define QV_APP_PLATFORM_ALERT_VIEW_H_

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

class QLineEdit;
class QPushButton;

namespace qv::platform {

class AlertView;
class ModalPanel;

class IAlertViewDelegate {
 public:
  virtual ~IAlertViewDelegate() = default;
  virtual void alertViewClickedButtonAtIndex(AlertView*, int) {}
  virtual void alertViewWillDismissWithButtonIndex(AlertView*, int) {}
  virtual void alertViewDidDismissWithButtonIndex(AlertView*, int) {}
  // Asked when the alert shows and after every keystroke in its fields: whether the first button
  // after the cancel button is enabled.
  virtual bool alertViewShouldEnableFirstOtherButton(AlertView*) { return true; }
};

// An alert over the window: title, message, optional text fields and buttons. The cancel button,
// when given, has index 0 and the other buttons follow in order. Every text is shown as plain
// text. Buttons are "alertButton<index>" and fields "alertTextField<index>" by objectName.
// After a button is clicked the delegate hears clicked, will-dismiss and did-dismiss, in that
// order, and the alert deletes itself later.
//
// Ownership: owned by the window once shown (reparented), deleted after dismissal.
// Thread contract: main thread only.
class AlertView : public QObject {
  Q_OBJECT

 public:
  enum Style { kDefault, kSecureTextInput, kPlainTextInput, kLoginAndPasswordInput };

  AlertView(const QString& title, const QString& message, IAlertViewDelegate* delegate,
            const QString& cancel_button_title, const QStringList& other_button_titles,
            QObject* parent = nullptr);
  ~AlertView() override;

  QString title() const { return title_; }
  QString message() const { return message_; }
  void setMessage(const QString& message);
  int tag() const { return tag_; }
  void setTag(int tag) { tag_ = tag; }
  Style alertViewStyle() const { return style_; }
  void setAlertViewStyle(Style style);
  void setDelegate(IAlertViewDelegate* delegate);

  int numberOfButtons() const { return buttons_.size(); }
  int cancelButtonIndex() const { return cancel_index_; }
  int firstOtherButtonIndex() const;
  QString buttonTitleAtIndex(int index) const;
  int addButtonWithTitle(const QString& title);
  // The field at index (0, or 1 for the password of the login style); nullptr when none.
  QLineEdit* textFieldAtIndex(int index);
  // The button widget at index while shown; nullptr otherwise.
  QPushButton* buttonAtIndex(int index) const;

  // Shows the alert over the key window; with none yet, as soon as a window is made key.
  void show();
  bool isVisible() const;
  // Shows the alerts that waited for a window (the window does this when it is made key).
  static void showPending();
  // Deletes the alerts still waiting for a window (tests: none is left for the next window).
  static void discardPending();
  // As if the button had been clicked, without the clicked call.
  void dismissWithClickedButtonIndexAnimated(int index, bool animated);

 private:
  IAlertViewDelegate* delegate() const;
  void ensureFields();
  void updateFirstOtherButton();
  void clicked(int index);
  void dismiss(int index);

  QString title_;
  QString message_;
  QStringList buttons_;
  int cancel_index_ = -1;
  int tag_ = 0;
  Style style_ = kDefault;
  IAlertViewDelegate* delegate_ = nullptr;
  QPointer<QObject> delegate_object_;
  bool delegate_is_object_ = false;
  QList<QLineEdit*> fields_;    // children of panel_
  QPointer<ModalPanel> panel_;  // made with the alert, deleted with it
  QList<QPushButton*> button_widgets_;
  bool dismissed_ = false;
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_ALERT_VIEW_H_
