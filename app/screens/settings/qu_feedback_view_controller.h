// The feedback form: a contact address and a free text, sent with this device's uuid and the
// application's version as one HTTP GET to the feedback endpoint, and closed at once.
#ifndef QV_APP_SCREENS_SETTINGS_QU_FEEDBACK_VIEW_CONTROLLER_H_
#define QV_APP_SCREENS_SETTINGS_QU_FEEDBACK_VIEW_CONTROLLER_H_

#include <QLineEdit>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QTextEdit>
#include <QUrl>
#include <QWidget>
#include <optional>

#include "app/platform/refresh_control.h"
#include "app/platform/table_view.h"
#include "app/platform/view_controller.h"
#include "app/screens/sync_list/screen_scale.h"

namespace qv::platform {
struct Notification;
}

namespace qv::screens {

class QuTouchDeliverView;

class TouchDeliverDelegate {
 public:
  virtual ~TouchDeliverDelegate() = default;
  virtual void touchDeliverViewTouchedAtPoint(QuTouchDeliverView* view, const QPoint& point) = 0;
};

// A view that tells its delegate where the user touches it (in its coordinates), whichever of
// its subviews takes the touch.
//
// Thread contract: main thread only.
class QuTouchDeliverView : public QWidget {
  Q_OBJECT

 public:
  explicit QuTouchDeliverView(QWidget* parent = nullptr);
  ~QuTouchDeliverView() override;

  // Held weakly when the delegate is a QObject.
  void setDelegate(TouchDeliverDelegate* delegate);
  // Tells the delegate the point, then answers the subview there (or this view).
  QWidget* hitTest(const QPoint& point);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  TouchDeliverDelegate* delegate_ = nullptr;
  QPointer<QObject> delegate_object_;
  bool delegate_is_object_ = false;
};

// The feedback endpoint's address for one form. Each value is percent-encoded as one path
// segment (so "/", "?" and "#" in the text stay inside it); the base must be an https address,
// or plain http to a numeric loopback host (tests). Nothing when the base is empty or refused.
std::optional<QUrl> FeedbackUrl(const QString& base, const QString& device_uuid,
                                const QString& version, const QString& content,
                                const QString& mail);

// Thread contract: main thread only. The request outlives the form: it ends by itself (reply or
// 30-second time-out) and only its status code is logged.
class QuFeedbackViewController : public platform::ViewController,
                                 public platform::ITableViewDataSource,
                                 public platform::ITableViewDelegate,
                                 public TouchDeliverDelegate {
  Q_OBJECT

 public:
  static inline const QString kPlaceholder =
      QStringLiteral("请留下您宝贵的意见，帮助我们不断改进，为您提供更加优质的服务。");

  explicit QuFeedbackViewController(QObject* parent = nullptr);
  ~QuFeedbackViewController() override;

  void startConnection();
  void popself();
  void checkEmpty();
  void handleKeyboardShow(const platform::Notification& note);
  void touchDeliverViewTouchedAtPoint(QuTouchDeliverView* view, const QPoint& point) override;
  void textViewDidBeginEditing();
  void textViewDidChange() { checkEmpty(); }
  void textViewDidChangeSelection();
  void textViewDidEndEditing();
  double defaultContentHeight() const;
  // The form's client version: "iOS-<short version>-Beta".
  static QString clientVersion();

  QLineEdit* mail() const { return mail_; }
  QTextEdit* content() const { return content_; }
  platform::TableView* tableView() const { return table_; }
  double contentHeight() const { return contentHeight_; }
  bool isSendEnabled() const;
  // Requests started by any form and not ended yet.
  static int requestsInFlight();

  int tableViewNumberOfRowsInSection(platform::TableView*, int) override { return 2; }
  platform::TableViewCell* tableViewCellForRowAtIndexPath(platform::TableView* table,
                                                          const platform::IndexPath& ip) override;
  int tableViewHeightForRowAtIndexPath(platform::TableView*,
                                       const platform::IndexPath& ip) override;
  void tableViewWillDisplayCellForRowAtIndexPath(platform::TableView*,
                                                 platform::TableViewCell* cell,
                                                 const platform::IndexPath&) override;
  bool tableViewCanEditRowAtIndexPath(platform::TableView*, const platform::IndexPath&) override {
    return false;
  }
  void scrollViewWillBeginDragging(platform::TableView* table) override;
  void scrollViewDidEndDraggingWillDecelerate(platform::TableView* table, bool) override;

 protected:
  void loadView() override;
  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void scrollBy(int dy);
  // Sizes the text row again for the room the form has now.
  void followFormHeight();

  QPointer<platform::TableView> table_;
  QPointer<platform::TableViewCell> contactCell_, contentCell_;
  QPointer<QLineEdit> mail_;
  QPointer<QTextEdit> content_;
  LayoutConstraint vscalable{8};
  QRect keyboardFrame_;
  QPoint lastTouched_;
  int lastoffset_ = 0;
  double contentHeight_ = -1;
  // The height the text needed when the user pulled the form down (the row keeps at least that
  // much from then on); 0 while that never happened.
  double grownHeight_ = 0;
  double lastEndCaretY_ = 0;
};

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_SETTINGS_QU_FEEDBACK_VIEW_CONTROLLER_H_
