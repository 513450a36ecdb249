#ifndef QV_APP_PLATFORM_ACTION_SHEET_H_
#define QV_APP_PLATFORM_ACTION_SHEET_H_

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

class QWidget;

namespace qv::platform {

class ActionSheet;
class ModalPanel;

class IActionSheetDelegate {
 public:
  virtual ~IActionSheetDelegate() = default;
  virtual void actionSheetClickedButtonAtIndex(ActionSheet*, int) {}
  virtual void actionSheetWillDismissWithButtonIndex(ActionSheet*, int) {}
  virtual void actionSheetDidDismissWithButtonIndex(ActionSheet*, int) {}
};

// A list of choices from the bottom of the window. Indexes: the destructive button first (when
// given), then the other buttons in order, then the cancel button last. Texts are plain; buttons
// are "sheetButton<index>" by objectName. Deletes itself after dismissal.
//
// Thread contract: main thread only.
class ActionSheet : public QObject {
  Q_OBJECT

 public:
  ActionSheet(const QString& title, IActionSheetDelegate* delegate,
              const QString& cancel_button_title, const QString& destructive_button_title,
              const QStringList& other_button_titles, QObject* parent = nullptr);
  ~ActionSheet() override;

  int numberOfButtons() const { return buttons_.size(); }
  int cancelButtonIndex() const { return cancel_index_; }
  int destructiveButtonIndex() const { return destructive_index_; }
  QString buttonTitleAtIndex(int index) const { return buttons_.value(index); }
  int tag() const { return tag_; }
  void setTag(int tag) { tag_ = tag; }

  // Shows the sheet in the window of the view.
  void showInView(QWidget* view);
  bool isVisible() const;
  void dismissWithClickedButtonIndexAnimated(int index, bool animated);

 private:
  IActionSheetDelegate* delegate() const;
  void clicked(int index);
  void dismiss(int index);

  QString title_;
  QStringList buttons_;
  int cancel_index_ = -1;
  int destructive_index_ = -1;
  int tag_ = 0;
  IActionSheetDelegate* delegate_ = nullptr;
  QPointer<QObject> delegate_object_;
  bool delegate_is_object_ = false;
  QPointer<ModalPanel> panel_;
  bool dismissed_ = false;
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_ACTION_SHEET_H_
