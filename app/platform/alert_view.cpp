/*
 * Shows an alert and reports its buttons to a delegate. The constructor makes a hidden panel, so
 * text fields can exist and be filled before show builds the labels, buttons and key actions;
 * without a key window, show queues the alert and showPending calls it again later. A click or a
 * key action goes through clicked and then dismiss, which hides the panel and schedules deletion.
 * dismissed_ lets this happen once, and a guarded pointer is checked after each click or dismissal
 * callback because the delegate may delete the alert there.
 */
#include "app/platform/alert_view.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/platform/modal_panel.h"
#include "app/platform/window.h"

namespace qv::platform {

namespace {
// Alerts asked for while no window was key, in the order asked.
QList<QPointer<AlertView>>& Pending() {
  // Allocated once and not freed, so the list has no destructor to run at exit. Its QPointers turn
  // null when a waiting alert is deleted.
  static auto* pending = new QList<QPointer<AlertView>>;
  return *pending;
}
}  // namespace

AlertView::AlertView(const QString& title, const QString& message, IAlertViewDelegate* delegate,
                     const QString& cancel_button_title, const QStringList& other_button_titles,
                     QObject* parent)
    : QObject(parent), title_(title), message_(message) {
  setDelegate(delegate);
  if (!cancel_button_title.isEmpty()) {
    buttons_.append(cancel_button_title);
    cancel_index_ = 0;
  }
  buttons_.append(other_button_titles);
  panel_ = new ModalPanel(ModalPanel::Placement::kCentre);
  panel_->setObjectName(QStringLiteral("alertView"));
  panel_->hide();
}

AlertView::~AlertView() {
  if (panel_) delete panel_.data();
}

void AlertView::setDelegate(IAlertViewDelegate* delegate) {
  delegate_ = delegate;
  // The QPointer notices when a QObject delegate is destroyed, and delegate() then returns null
  // instead of the stale pointer. A delegate that is not a QObject cannot be watched and must
  // outlive its last callback.
  delegate_object_ = dynamic_cast<QObject*>(delegate);
  delegate_is_object_ = delegate_object_ != nullptr;
}

IAlertViewDelegate* AlertView::delegate() const {
  if (delegate_is_object_ && !delegate_object_) return nullptr;
  return delegate_;
}

void AlertView::setMessage(const QString& message) {
  message_ = message;
  // The label exists only after show has built it; before that the stored text is enough, because
  // show reads message_.
  if (auto* label = panel_->findChild<QLabel*>(QStringLiteral("alertMessage"))) {
    label->setText(message);
    panel_->updateBox();
  }
}

void AlertView::setAlertViewStyle(Style style) {
  style_ = style;
  ensureFields();
}

void AlertView::ensureFields() {
  // The login style wants two fields, the default none and the other two styles one. Fields are
  // added but not removed when the style changes, so fields_ may hold more than the style uses;
  // textFieldAtIndex and show apply the same count to leave the extra ones out.
  const int wanted = style_ == kDefault ? 0 : style_ == kLoginAndPasswordInput ? 2 : 1;
  while (fields_.size() < wanted) {
    auto* field = new QLineEdit(panel_);
    field->setObjectName(QStringLiteral("alertTextField%1").arg(fields_.size()));
    field->hide();
    connect(field, &QLineEdit::textChanged, this, [this] { updateFirstOtherButton(); });
    fields_.append(field);
  }
  for (int i = 0; i < fields_.size(); ++i) {
    // In the login style only the second field, index 1, hides its text.
    const bool secure = style_ == kSecureTextInput || (style_ == kLoginAndPasswordInput && i == 1);
    fields_[i]->setEchoMode(secure ? QLineEdit::Password : QLineEdit::Normal);
  }
}

// With a cancel button and one other the result is 1; with a cancel button alone, index 1 is past
// the end and the result is -1.
int AlertView::firstOtherButtonIndex() const {
  const int index = cancel_index_ == 0 ? 1 : 0;
  return index < buttons_.size() ? index : -1;
}

QString AlertView::buttonTitleAtIndex(int index) const { return buttons_.value(index); }

// Call this before show, which makes the button widgets from the titles present at that moment.
int AlertView::addButtonWithTitle(const QString& title) {
  buttons_.append(title);
  return buttons_.size() - 1;
}

QLineEdit* AlertView::textFieldAtIndex(int index) {
  ensureFields();
  const int wanted = style_ == kDefault ? 0 : style_ == kLoginAndPasswordInput ? 2 : 1;
  return index >= 0 && index < wanted ? fields_[index] : nullptr;
}

QPushButton* AlertView::buttonAtIndex(int index) const { return button_widgets_.value(index); }

bool AlertView::isVisible() const { return panel_ && panel_->isVisible(); }

void AlertView::showPending() {
  // The queue is copied and emptied first because show changes it: an alert that still finds no
  // key window appends itself again, which must not disturb this loop.
  const QList<QPointer<AlertView>> pending = Pending();
  Pending().clear();
  for (const QPointer<AlertView>& alert : pending) {
    if (alert) alert->show();
  }
}

void AlertView::discardPending() {
  const QList<QPointer<AlertView>> pending = Pending();
  Pending().clear();
  for (const QPointer<AlertView>& alert : pending) delete alert.data();
}

void AlertView::show() {
  if (dismissed_ || isVisible()) return;
  Window* window = Window::keyWindow();
  if (window == nullptr) {
    // Asked for before the application's window is there (a start at launch): it shows as soon
    // as a window is made key, and lives with the application until then.
    if (!Pending().contains(this)) Pending().append(this);
    if (parent() == nullptr) setParent(QCoreApplication::instance());
    return;
  }
  // An alert that was queued and is then shown by a direct call leaves the queue here.
  Pending().removeAll(this);
  setParent(window);
  ensureFields();
  QVBoxLayout* layout = panel_->box_layout();
  auto* title = new QLabel(panel_->box());
  title->setObjectName(QStringLiteral("alertTitle"));
  title->setTextFormat(Qt::PlainText);
  title->setAlignment(Qt::AlignCenter);
  title->setWordWrap(true);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  title->setText(title_);
  title->setVisible(!title_.isEmpty());
  layout->addWidget(title);
  // The message scrolls when the window cannot hold all of it; the title and the buttons stay.
  auto* scroll = new QScrollArea(panel_->box());
  scroll->setObjectName(QStringLiteral("alertScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("alertBody"));
  auto* body_layout = new QVBoxLayout(body);
  body_layout->setContentsMargins(0, 0, 0, 0);
  auto* message = new QLabel(body);
  message->setObjectName(QStringLiteral("alertMessage"));
  message->setTextFormat(Qt::PlainText);
  message->setAlignment(Qt::AlignCenter);
  message->setWordWrap(true);
  message->setText(message_);
  message->setVisible(!message_.isEmpty());
  body_layout->addWidget(message);
  scroll->setWidget(body);
  scroll->setVisible(!message_.isEmpty());
  layout->addWidget(scroll);
  panel_->setScrollingPart(scroll);
  const int field_count = style_ == kDefault ? 0 : style_ == kLoginAndPasswordInput ? 2 : 1;
  for (int i = 0; i < field_count; ++i) {
    // Moving a widget to a new parent hides it, so show() has to come after setParent.
    fields_[i]->setParent(panel_->box());
    fields_[i]->show();
    layout->addWidget(fields_[i]);
  }
  // Exactly two buttons sit side by side; any other number is stacked.
  QBoxLayout* row = buttons_.size() == 2 ? static_cast<QBoxLayout*>(new QHBoxLayout)
                                         : static_cast<QBoxLayout*>(new QVBoxLayout);
  for (int i = 0; i < buttons_.size(); ++i) {
    auto* button = new QPushButton(buttons_[i], panel_->box());
    button->setObjectName(QStringLiteral("alertButton%1").arg(i));
    connect(button, &QPushButton::clicked, this, [this, i] { clicked(i); });
    row->addWidget(button);
    button_widgets_.append(button);
  }
  layout->addLayout(row);
  // Esc is the cancel button (or the only one); Return the first other button while it is
  // enabled, or the only button.
  panel_->setKeyActions(
      [this] {
        if (cancel_index_ >= 0) {
          clicked(cancel_index_);
        } else if (buttons_.size() == 1) {
          clicked(0);
        }
      },
      [this] {
        const int other = firstOtherButtonIndex();
        if (other >= 0) {
          if (QPushButton* button = buttonAtIndex(other);
              button != nullptr && button->isEnabled()) {
            clicked(other);
          }
        } else if (buttons_.size() == 1) {
          clicked(0);
        }
      });
  panel_->present(window);
  if (field_count > 0) fields_[0]->setFocus();
  // Sets the button's first state. It has to follow the loop that fills button_widgets_, since
  // updates asked for earlier find no button and do nothing.
  updateFirstOtherButton();
}

void AlertView::updateFirstOtherButton() {
  const int index = firstOtherButtonIndex();
  // An index of -1, or one with no widget yet, gives null here, so an alert without another button
  // never asks the delegate.
  QPushButton* button = buttonAtIndex(index);
  if (button == nullptr) return;
  IAlertViewDelegate* d = delegate();
  button->setEnabled(d == nullptr || d->alertViewShouldEnableFirstOtherButton(this));
}

void AlertView::clicked(int index) {
  if (dismissed_) return;
  QPointer<AlertView> self = this;
  if (IAlertViewDelegate* d = delegate()) d->alertViewClickedButtonAtIndex(this, index);
  // The delegate may already have dismissed the alert in the clicked callback; dismiss then
  // returns at once.
  if (self) dismiss(index);
}

void AlertView::dismissWithClickedButtonIndexAnimated(int index, bool) { dismiss(index); }

void AlertView::dismiss(int index) {
  if (dismissed_) return;
  // Set before the callbacks, so a nested dismissal or another click returns early and the
  // delegate hears each dismissal call once.
  dismissed_ = true;
  QPointer<AlertView> self = this;
  if (IAlertViewDelegate* d = delegate()) d->alertViewWillDismissWithButtonIndex(this, index);
  if (!self) return;
  if (panel_) panel_->hide();
  if (IAlertViewDelegate* d = delegate()) d->alertViewDidDismissWithButtonIndex(this, index);
  // Deletion waits for the event loop, because the clicked signal of one of the panel's own
  // buttons may still be running further up the stack.
  if (self) deleteLater();
}

}  // namespace qv::platform
