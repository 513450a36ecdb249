/*
 * Builds a two-row form, a contact line above a free text, and turns it into one percent-encoded
 * GET that goes on after the form has closed. loadView makes a QuTouchDeliverView the root, and
 * viewDidLoad fills the table and ties the text box's signals and focus events to the textView
 * methods. Those keep the hint, the send button, the row height and the scroll position in step
 * through shared state: the last press, the last keyboard frame and contentHeight_.
 * startConnection asks FeedbackUrl for an address, then either sends and closes, or shows an alert
 * and keeps the form.
 */
#include "app/screens/settings/qu_feedback_view_controller.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QHostAddress>
#include <QLineEdit>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>

#include "app/platform/alert_view.h"
#include "app/platform/bar_items.h"
#include "app/platform/device.h"
#include "app/platform/keyboard.h"
#include "app/platform/navigation_controller.h"
#include "app/platform/notification_center.h"
#include "app/screens/settings/support_settings.h"
#include "app/shell/platform_log.h"
#include "app/shell/qu_kernel.h"

namespace qv::screens {

namespace {

// Raised in SendFeedback and lowered when the reply finishes. It belongs to no form, because a
// request goes on after its form is gone.
std::atomic<int> g_in_flight{0};

// Decides whether FeedbackUrl may accept plain http. The numeric loopback forms of IPv4 and IPv6
// pass, while "localhost" does not parse as an address and gives false.
bool IsLoopbackHost(const QString& host) {
  QHostAddress address;
  // Numeric only: a name would need a lookup.
  return address.setAddress(host) && address.isLoopback();
}

// One GET that ends by itself; it keeps nothing of the form but the address.
void SendFeedback(const QUrl& url) {
  // Made at the first request and shared by later ones. The application object is its parent, so
  // closing a form cannot destroy the manager under a running request; that object must exist
  // before the first call.
  static QNetworkAccessManager* manager = [] {
    auto* m = new QNetworkAccessManager(QCoreApplication::instance());
    // A redirect is not followed: the path holds the user's text, and following would hand it to
    // an address FeedbackUrl has not checked. The redirect's own status then counts as the
    // response.
    m->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    return m;
  }();
  QNetworkRequest request(url);
  // In milliseconds. A time-out aborts the request, which still emits finished, so the handler
  // below runs and the count comes down in that case too.
  request.setTransferTimeout(30000);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferNetwork);
  QNetworkReply* reply = manager->get(request);
  // Counted before the handler is connected, so a decrement cannot come ahead of its increment.
  ++g_in_flight;
  // The handler captures the reply and nothing of the form, so it may run long after the
  // controller is deleted.
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply] {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // An HTTP error such as 404 sets error() as well, but it has a status code and so counts as a
    // response. The other branch is left for requests that got no HTTP answer, such as a refused
    // connection or a time-out.
    if (reply->error() == QNetworkReply::NoError || status.isValid()) {
      QU_DLOG("response(%d) to the feedback request is received.", status.toInt());
    } else {
      // The error's text names the address, which holds the user's text: only its code.
      QU_DLOG("the feedback request failed with error(%d)", static_cast<int>(reply->error()));
    }
    --g_in_flight;
    // The reply is still emitting this signal, so it must not be deleted directly here.
    reply->deleteLater();
  });
}

}  // namespace

// Checks the base first and then appends the values as encoded bytes. With a base path of "/api/",
// version "iOS-1.2-Beta", content "a/b" and no mail, the path becomes
// "/api/feedback/<uuid>/iOS-1.2-Beta/a%2Fb/": the slash in the text stays inside its segment, and
// an empty mail leaves an empty last segment.
std::optional<QUrl> FeedbackUrl(const QString& base, const QString& device_uuid,
                                const QString& version, const QString& content,
                                const QString& mail) {
  const QString trimmed = base.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  const QUrl base_url(trimmed, QUrl::StrictMode);
  // The segments are added at the end of the encoded base. Behind a query or a fragment they would
  // become part of it instead of the path, so such a base is refused, as is one that carries a
  // user name or password.
  if (!base_url.isValid() || base_url.host().isEmpty() || !base_url.userInfo().isEmpty() ||
      base_url.hasQuery() || base_url.hasFragment()) {
    return std::nullopt;
  }
  const QString scheme = base_url.scheme().toLower();
  if (scheme != QStringLiteral("https") &&
      !(scheme == QStringLiteral("http") && IsLoopbackHost(base_url.host()))) {
    return std::nullopt;
  }
  // The work goes on in bytes, since the values are already encoded when they are joined. Trailing
  // slashes are cut first, so a base with or without them gives the same single slash before
  // "feedback".
  QByteArray address = base_url.toEncoded();
  while (address.endsWith('/')) address.chop(1);
  address += "/feedback/";
  address += QUrl::toPercentEncoding(device_uuid) + '/';
  address += QUrl::toPercentEncoding(version) + '/';
  address += QUrl::toPercentEncoding(content) + '/';
  address += QUrl::toPercentEncoding(mail);
  // Parsed as encoded input, so the escapes made above are kept and not encoded a second time.
  QUrl url = QUrl::fromEncoded(address, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  return url;
}

// ---- QuTouchDeliverView ----

QuTouchDeliverView::QuTouchDeliverView(QWidget* parent) : QWidget(parent) {
  // The class name in the object name lets the widget be found by it; the press itself is caught
  // through the application, because a press on a child widget is delivered to that child and not
  // to this view.
  setObjectName(QStringLiteral("QuTouchDeliverView"));
  qApp->installEventFilter(this);
}

QuTouchDeliverView::~QuTouchDeliverView() { qApp->removeEventFilter(this); }

// Notes whether the delegate is also a QObject. If it is, delegate_object_ becomes null when it
// dies, while delegate_is_object_ stays true and tells hitTest that the raw pointer is stale. A
// delegate that is no QObject is held by its raw pointer and must outlive this view or be
// replaced; null turns the reports off.
void QuTouchDeliverView::setDelegate(TouchDeliverDelegate* delegate) {
  delegate_ = delegate;
  delegate_object_ = dynamic_cast<QObject*>(delegate);
  delegate_is_object_ = delegate_object_ != nullptr;
}

// Expects the point in this view's coordinates. The delegate hears of it before the child is
// looked up, and childAt answers null where no child lies, which gives the view itself.
QWidget* QuTouchDeliverView::hitTest(const QPoint& point) {
  TouchDeliverDelegate* delegate =
      delegate_is_object_ ? (delegate_object_ ? delegate_ : nullptr) : delegate_;
  if (delegate != nullptr) delegate->touchDeliverViewTouchedAtPoint(this, point);
  QWidget* child = childAt(point);
  return child != nullptr ? child : this;
}

// Sees the events of the whole application, so it picks out presses on this view or its
// descendants. Events sent to objects that are not widgets fail the cast and are passed over.
bool QuTouchDeliverView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress) {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget != nullptr && (widget == this || isAncestorOf(widget))) {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      // The position is relative to the widget pressed. A press at (5, 6) in a child placed at
      // (10, 100) is reported as (15, 106).
      hitTest(widget->mapTo(this, mouse->position().toPoint()));
    }
  }
  // The press is observed and not consumed, so the widget under it still gets it.
  return QWidget::eventFilter(watched, event);
}

// ---- QuFeedbackViewController ----

QuFeedbackViewController::QuFeedbackViewController(QObject* parent)
    : platform::ViewController(parent) {
  setRestorationIdentifier(QStringLiteral("QuFeedbackViewController"));
}

// A cell the table has not taken has no parent and would be lost, so it is deleted here. One with
// a parent is left to that parent, and one already destroyed reads as null through its QPointer.
QuFeedbackViewController::~QuFeedbackViewController() {
  platform::NotificationCenter::Default().RemoveObserver(this);
  for (const auto& cell : {contactCell_, contentCell_}) {
    if (cell && cell->parent() == nullptr) delete cell.data();
  }
}

int QuFeedbackViewController::requestsInFlight() { return g_in_flight.load(); }

// The three values go into one arg() call, which replaces the markers in a single pass, so a "%1"
// inside a value would not be replaced again. A short version of 1.2 gives "iOS-1.2-Beta".
QString QuFeedbackViewController::clientVersion() {
  return QStringLiteral("%1-%2-%3")
      .arg(QStringLiteral("iOS"), SupportSettings::shortVersionString(), QStringLiteral("Beta"));
}

// The root must stay a QuTouchDeliverView, because viewDidLoad casts view() to that type without a
// check.
void QuFeedbackViewController::loadView() {
  auto* root = new QuTouchDeliverView;
  auto* layout = new QVBoxLayout(root);
  layout->setContentsMargins(0, 0, 0, 0);
  table_ = new platform::TableView(root);
  table_->setObjectName(QStringLiteral("feedbackTable"));
  layout->addWidget(table_);
  setView(root);
}

// The order matters. The send button is set before checkEmpty looks it up, the hint is written
// before textChanged is connected, and both cells exist before the table gets its data source and
// reloads.
void QuFeedbackViewController::viewDidLoad() {
  setTitle(QStringLiteral("反馈意见"));
  platform::NotificationCenter::Default().AddObserver(
      this, platform::kKeyboardWillShow,
      [this](const platform::Notification& n) { handleKeyboardShow(n); });
  auto* send = new platform::BarButtonItem(QStringLiteral("发送"), [this] { startConnection(); });
  send->setObjectName(QStringLiteral("feedbackSend"));
  navigationItem()->setRightBarButtonItem(send);
  auto* cancel = new platform::BarButtonItem(QStringLiteral("取消"), [this] { popself(); });
  cancel->setObjectName(QStringLiteral("feedbackCancel"));
  navigationItem()->setLeftBarButtonItem(cancel);
  // Scales the field in place, so a second run would scale it again: 8 becomes 10 at a height
  // scale of 1.25, and 12.5 after another pass.
  vscalable.constant *= CurrentScreenScale().height;

  contactCell_ = new platform::TableViewCell(platform::TableViewCell::kStyleDefault,
                                             QStringLiteral("ContactCell"));
  auto* contact_layout = new QVBoxLayout(contactCell_->contentView());
  contact_layout->setContentsMargins(15, static_cast<int>(vscalable.constant), 15, 4);
  mail_ = new QLineEdit(contactCell_->contentView());
  mail_->setObjectName(QStringLiteral("mail"));
  mail_->setPlaceholderText(QStringLiteral("您的邮箱或QQ（选填）"));
  contact_layout->addWidget(mail_);

  contentCell_ = new platform::TableViewCell(platform::TableViewCell::kStyleDefault,
                                             QStringLiteral("ContentCell"));
  auto* content_layout = new QVBoxLayout(contentCell_->contentView());
  content_layout->setContentsMargins(10, 4, 10, 4);
  content_ = new QTextEdit(contentCell_->contentView());
  content_->setObjectName(QStringLiteral("content"));
  content_->setAcceptRichText(false);
  // The colour lies in the box's style alone: a colour in the text's own format would outlive
  // the hint and colour what the user types.
  content_->setPlainText(kPlaceholder);
  content_->setStyleSheet(QStringLiteral("color: lightgray"));
  // Focus changes reach the controller this way, since QTextEdit has no signal for them;
  // eventFilter passes them on.
  content_->installEventFilter(this);
  // Tab and Shift+Tab go between the two fields, as in any form, instead of into the text.
  content_->setTabChangesFocus(true);
  QObject::connect(content_, &QTextEdit::textChanged, this, [this] { textViewDidChange(); });
  QObject::connect(content_, &QTextEdit::cursorPositionChanged, this,
                   [this] { textViewDidChangeSelection(); });
  content_layout->addWidget(content_);

  table_->setDataSource(this);
  table_->setDelegate(this);
  // The text row follows the room the form has (see defaultContentHeight).
  table_->viewport()->installEventFilter(this);
  table_->setStyleSheet(QStringLiteral("background: #eeeeee"));
  view()->setStyleSheet(QStringLiteral("QuTouchDeliverView { background: white }"));
  checkEmpty();
  // A negative value means that no height is fixed, so the text row is measured by
  // defaultContentHeight until an edit or a pull sets one.
  contentHeight_ = -1;
  static_cast<QuTouchDeliverView*>(view())->setDelegate(this);
  table_->reloadData();
}

void QuFeedbackViewController::viewDidAppear(bool) {
  // A form takes the keyboard in its first field, as the passphrase change screen does; Tab goes
  // on to the text. Not the text itself: beginning to edit it takes its hint away, and an
  // untouched form shows the hint. After the loop turns, once the window has taken the screen.
  QPointer<QuFeedbackViewController> self(this);
  QTimer::singleShot(0, this, [self] {
    // The form may have been left or closed before the loop turns, so all of this is checked again
    // when the timer fires.
    if (self == nullptr || !self->isAppeared() || self->mail_ == nullptr) return;
    if (self->mail_->isEnabled() && self->mail_->isVisible()) {
      self->mail_->setFocus(Qt::OtherFocusReason);
    }
  });
}

platform::TableViewCell* QuFeedbackViewController::tableViewCellForRowAtIndexPath(
    platform::TableView*, const platform::IndexPath& ip) {
  return ip.row == 0 ? contactCell_.data() : contentCell_.data();
}

// At a height scale of 1 the contact row takes 54. A viewport of 500 is more than 108, so the text
// row gets 446; one of 100 is taken as not laid out yet, and the screen's height less 64 and 54 is
// used.
double QuFeedbackViewController::defaultContentHeight() const {
  // The text row ends where the form does. On the phone that is the screen's bottom less the
  // bars above; here the tab bar, the speed bar over it and the window's own size decide, so
  // the room is the form's once it is laid out (the screen's formula stands until then).
  const double contact = 54 * CurrentScreenScale().height;
  if (table_ && table_->viewport()->height() > 2 * contact) {
    // The contact row's height is cut to a whole number just as tableViewHeightForRowAtIndexPath
    // cuts it, so the two rows together fill the viewport exactly.
    return table_->viewport()->height() - static_cast<int>(contact);
  }
  return platform::Device::ScreenSize().height() - 64 - contact;
}

// Runs at each resize of the table's viewport. With a grown height of 600, a default of 446 keeps
// the row at 600 and a default of 700 raises it to 700.
void QuFeedbackViewController::followFormHeight() {
  if (!table_) return;
  // A row the user grew to fit the text keeps that height; otherwise it is measured anew.
  contentHeight_ = grownHeight_ > 0 ? std::max(defaultContentHeight(), grownHeight_) : -1;
  // An update of no row takes the new height and keeps the text, its caret and the focus.
  table_->beginUpdates();
  table_->endUpdates();
}

int QuFeedbackViewController::tableViewHeightForRowAtIndexPath(platform::TableView*,
                                                               const platform::IndexPath& ip) {
  if (ip.row == 0) return static_cast<int>(54 * CurrentScreenScale().height);
  return static_cast<int>(contentHeight_ > 0 ? contentHeight_ : defaultContentHeight());
}

void QuFeedbackViewController::tableViewWillDisplayCellForRowAtIndexPath(
    platform::TableView*, platform::TableViewCell* cell, const platform::IndexPath&) {
  if (cell != nullptr) cell->setSeparatorInset(QMargins());
}

bool QuFeedbackViewController::isSendEnabled() const {
  // navigationItem() cannot be called on a const object, hence the cast; nothing is changed
  // through it.
  platform::BarButtonItem* send =
      const_cast<QuFeedbackViewController*>(this)->navigationItem()->rightBarButtonItem();
  return send != nullptr && send->isEnabled();
}

// The send button is on while the box holds something other than the hint. The hint is ordinary
// text in the box, so it is told apart by comparing; spaces alone count as text.
void QuFeedbackViewController::checkEmpty() {
  const bool has_text =
      content_ && !content_->toPlainText().isEmpty() && content_->toPlainText() != kPlaceholder;
  if (platform::BarButtonItem* send = navigationItem()->rightBarButtonItem()) {
    send->setEnabled(has_text);
  }
}

// Both watched objects are observed and the base class gives the answer, so the events still reach
// them. The filter runs before the text box handles its own focus event, so the hint is gone by
// then.
bool QuFeedbackViewController::eventFilter(QObject* watched, QEvent* event) {
  if (table_ && watched == table_->viewport() && event->type() == QEvent::Resize) {
    followFormHeight();
  }
  if (watched == content_) {
    if (event->type() == QEvent::FocusIn) textViewDidBeginEditing();
    if (event->type() == QEvent::FocusOut) textViewDidEndEditing();
  }
  return platform::ViewController::eventFilter(watched, event);
}

void QuFeedbackViewController::textViewDidBeginEditing() {
  if (!content_) return;
  if (content_->toPlainText() == kPlaceholder) {
    // Without the blocker the clearing would run checkEmpty and textViewDidChangeSelection halfway
    // through. The button needs no update, as it is off for the hint and for an empty box alike.
    const QSignalBlocker block(content_);
    content_->clear();
    content_->setStyleSheet(QStringLiteral("color: black"));
  }
  const int line = QFontMetrics(content_->font()).boundingRect(QStringLiteral("test")).height();
  // Nothing scrolls until a keyboard frame is known. With a press at y 300, a line height of 16
  // and the keyboard's top at 310, the line would end at 316, so the table scrolls by 6.
  if (!keyboardFrame_.isNull() && keyboardFrame_.y() <= line + lastTouched_.y()) {
    scrollBy(line + lastTouched_.y() - keyboardFrame_.y());
  }
}

// Keeps the caret above the keyboard while the text grows. The caret and the end of the text are
// both mapped into the root view's coordinates, so that they can be compared with the keyboard
// frame and with the last end position.
void QuFeedbackViewController::textViewDidChangeSelection() {
  if (!content_ || !contentCell_) return;
  content_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Fixes the row at the height it has now, so that edits do not go back to the default;
  // followFormHeight releases it when the room changes.
  if (contentHeight_ < 0) contentHeight_ = contentCell_->height();
  const QRect caret = content_->cursorRect();
  const QPoint caret_top = content_->viewport()->mapTo(view(), caret.topLeft());
  QTextCursor end(content_->document());
  end.movePosition(QTextCursor::End);
  const double end_y = content_->viewport()->mapTo(view(), content_->cursorRect(end).topLeft()).y();
  // Scrolls when the end of the text lies lower than at the last call, so moving the caret within
  // an unchanged text does not shift the table. A caret at 400 that is 18 high, with the keyboard
  // at 410, gives a scroll of 8.
  if (!keyboardFrame_.isNull() && caret_top.y() + caret.height() >= keyboardFrame_.y() &&
      end_y > lastEndCaretY_) {
    scrollBy(caret_top.y() + caret.height() - keyboardFrame_.y());
  }
  lastEndCaretY_ = end_y;
}

// Puts the hint back if the box was left empty. The signals are blocked meanwhile, so checkEmpty
// is called by hand.
void QuFeedbackViewController::textViewDidEndEditing() {
  if (content_ && content_->toPlainText().isEmpty()) {
    const QSignalBlocker block(content_);
    content_->setPlainText(kPlaceholder);
    content_->setStyleSheet(QStringLiteral("color: lightgray"));
    checkEmpty();
  }
}

// A positive amount moves the rows up. The scroll bar limits the value to its own range, so asking
// for too much stops at the end.
void QuFeedbackViewController::scrollBy(int dy) {
  if (table_) table_->verticalScrollBar()->setValue(table_->verticalScrollBar()->value() + dy);
}

void QuFeedbackViewController::handleKeyboardShow(const platform::Notification& note) {
  keyboardFrame_ = note.user_info.value(platform::kKeyboardFrameEndKey).toRect();
}

void QuFeedbackViewController::touchDeliverViewTouchedAtPoint(QuTouchDeliverView*,
                                                              const QPoint& point) {
  lastTouched_ = point;
}

// Remembers where the drag began, so that its end can tell the direction.
void QuFeedbackViewController::scrollViewWillBeginDragging(platform::TableView* table) {
  lastoffset_ = table->verticalScrollBar()->value();
}

// Acts when the drag ended above where it began, that is, when the user pulled the form down:
// editing ends and the row grows to fit the text.
void QuFeedbackViewController::scrollViewDidEndDraggingWillDecelerate(platform::TableView* table,
                                                                      bool) {
  if (table->verticalScrollBar()->value() >= lastoffset_ || !content_) return;
  // Losing the focus runs textViewDidEndEditing, so an empty box has its hint back before the
  // document is measured below.
  content_->clearFocus();
  content_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  table->beginUpdates();
  const double fitted = content_->document()->size().height() + 18;
  // A document 600 high gives a fitted height of 618, which wins over a default of 446; one 200
  // high gives 218 and the default stands. grownHeight_ keeps the fitted value, so
  // followFormHeight can weigh it against a later default.
  contentHeight_ = std::max(defaultContentHeight(), fitted);
  grownHeight_ = fitted;
  table->endUpdates();
  table->reloadData();
}

void QuFeedbackViewController::startConnection() {
  const QString uuid = QString::fromStdString(shell::QuKernel::singleInstance()->GetDeviceUuid());
  // The hint is not the user's text and is sent as an empty value.
  const QString text =
      content_ && content_->toPlainText() != kPlaceholder ? content_->toPlainText() : QString();
  const std::optional<QUrl> url = FeedbackUrl(SupportSettings::feedbackBaseAddress(), uuid,
                                              clientVersion(), text, mail_ ? mail_->text() : "");
  if (!url) {
    QU_DLOG("no feedback address is set: nothing is sent");
    // Closing the form would look as if it was sent, and lose the text.
    auto* alert = new platform::AlertView(
        QStringLiteral("无法发送"),
        QStringLiteral("还没有设置反馈地址，意见没有发出。您写的内容仍留在表单中。"), nullptr,
        QStringLiteral("确定"), {});
    alert->show();
    return;
  }
  // The answer is not awaited: the URL already holds copies of all the values, so the form can go
  // at once.
  SendFeedback(*url);
  popself();
}

// A form in a navigation stack is popped and one presented modally is dismissed; with neither,
// nothing happens.
void QuFeedbackViewController::popself() {
  if (navigationController() != nullptr) {
    navigationController()->popViewControllerAnimated(true);
  } else if (presentingViewController() != nullptr) {
    dismissViewControllerAnimatedCompletion(true);
  }
}

}  // namespace qv::screens
