/*
 * Checks a line edit's text against the passphrase rule by polling while the user edits. Gaining
 * focus, changed text and a return to the foreground start a 500 ms timer; losing focus, going to
 * the background and canCommit() stop it. Each tick runs chechInput(), which passes the answer of
 * isInputLegal() to updateInputLegalIsLogin(), and that sets the label and tells the delegate. The
 * two share should_warn_, so isInputLegal() has to run first.
 */
#include "app/shell/qu_text_field_input_checker.h"

#include <QEvent>
#include <QTimer>
#include <cctype>

#include "app/platform/dispatch.h"
#include "app/platform/lifecycle.h"
#include "app/platform/notification_center.h"

namespace qv::shell {

QuTextFieldInputChecker::QuTextFieldInputChecker(QLineEdit* text_field, QLabel* check_result_label,
                                                 QObject* parent)
    : QObject(parent),
      text_field_to_check_(text_field),
      field_key_(text_field),
      check_result_(check_result_label) {
  check_input_timer_ = new QTimer(this);
  check_input_timer_->setInterval(500);
  connect(check_input_timer_, &QTimer::timeout, this, [this] { chechInput(); });
  if (text_field != nullptr) {
    text_field->installEventFilter(this);
    connect(text_field, &QLineEdit::textChanged, this, [this] { registerCheckTimer(); });
    connect(text_field, &QLineEdit::returnPressed, this, [this] { textFieldShouldReturn(); });
  }
  // The callbacks capture a bare this, so the destructor has to remove the observer before the
  // object goes.
  auto& center = platform::NotificationCenter::Default();
  center.AddObserver(this, platform::kApplicationWillEnterForeground,
                     [this](const platform::Notification&) { registerCheckTimer(); });
  center.AddObserver(this, platform::kApplicationDidEnterBackground,
                     [this](const platform::Notification&) { unRegisterCheckTimer(); });
}

QuTextFieldInputChecker::~QuTextFieldInputChecker() {
  if (text_field_to_check_ != nullptr) text_field_to_check_->removeEventFilter(this);
  platform::NotificationCenter::Default().RemoveObserver(this);
  check_input_timer_->stop();
}

// A delegate that is also a QObject is tracked by a QPointer, and the flag lets delegate() tell
// "destroyed since" from "never a QObject". One that is not a QObject cannot be tracked, so it
// must be cleared with setDelegate(nullptr) before it dies.
void QuTextFieldInputChecker::setDelegate(QuTextFieldInputCheckerDelegate* delegate) {
  delegate_ = delegate;
  delegate_object_ = dynamic_cast<QObject*>(delegate);
  delegate_is_object_ = delegate_object_ != nullptr;
}

QuTextFieldInputCheckerDelegate* QuTextFieldInputChecker::delegate() const {
  if (delegate_is_object_ && delegate_object_ == nullptr) return nullptr;
  return delegate_;
}

bool QuTextFieldInputChecker::eventFilter(QObject* watched, QEvent* event) {
  // Compared as a plain object: the field may be in its destruction already.
  if (watched == field_key_) {
    if (event->type() == QEvent::FocusIn) textFieldDidBeginEditing();
    if (event->type() == QEvent::FocusOut) textFieldDidEndEditing();
  }
  return QObject::eventFilter(watched, event);
}

// False has two causes, told apart by should_warn_: "abcd 1234" sets it at the space, while
// "abc1234" has only 7 characters and leaves it false. A field already gone reads as empty text,
// so it is illegal without a warning.
bool QuTextFieldInputChecker::isInputLegal() {
  should_warn_ = false;
  const QByteArray bytes =
      text_field_to_check_ != nullptr ? text_field_to_check_->text().toUtf8() : QByteArray();
  for (const char c : bytes) {
    // Every byte of a character outside ASCII fails the C locale's test.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || std::isalnum(u) == 0) {
      should_warn_ = true;
      return false;
    }
  }
  // The loop lets only ASCII through, so bytes equal characters here.
  return bytes.size() > 7;
}

// For "abc", legal is false and should_warn_ is false: a typing check reports true and clears the
// label, a commit check reports false and shows the rule. The value is fixed before any hop to the
// main thread, so later typing cannot change a queued report.
void QuTextFieldInputChecker::updateInputLegalIsLogin(bool legal, bool is_login) {
  // While typing, a short text is not flagged: only a disallowed character is.
  const bool value = is_login ? legal : !should_warn_;
  QPointer<QuTextFieldInputChecker> self(this);
  auto show = [self, value, is_login] {
    if (self == nullptr) return;
    if (self->check_result_ != nullptr) {
      self->check_result_->setText(value ? QString() : kPassphraseRuleText);
    }
    if (QuTextFieldInputCheckerDelegate* d = self->delegate()) d->inputLegal(value);
    if (is_login && value) self->unRegisterCheckTimer();
  };
  if (platform::IsMainThread()) {
    show();
  } else {
    platform::DispatchMainAsync(show);
  }
}

bool QuTextFieldInputChecker::canCommit() {
  // Stopped first, because a later tick accepts a short text and would wipe the rule that a
  // refused commit shows. The next text change starts the timer again.
  unRegisterCheckTimer();
  if (isInputLegal()) return true;
  updateInputLegalIsLogin(false, true);
  return false;
}

bool QuTextFieldInputChecker::textFieldShouldReturn() {
  // Worked out before commit() runs, which may change the text or the delegate. commit() is called
  // whatever the answer: "abc" gives false and still commits.
  const bool answer = isInputLegal() && !should_warn_ && delegate() != nullptr;
  QuTextFieldInputCheckerDelegate* d = delegate();
  if (d != nullptr && d->respondsToCommit()) d->commit();
  return answer;
}

void QuTextFieldInputChecker::registerCheckTimer() {
  QPointer<QuTextFieldInputChecker> self(this);
  auto start = [self] {
    // A running timer is not restarted, so steady typing cannot keep pushing the next check back.
    if (self != nullptr && !self->check_input_timer_->isActive()) self->check_input_timer_->start();
  };
  if (platform::IsMainThread()) {
    start();
  } else {
    platform::DispatchMainAsync(start);
  }
}

void QuTextFieldInputChecker::unRegisterCheckTimer() {
  QPointer<QuTextFieldInputChecker> self(this);
  auto stop = [self] {
    if (self != nullptr) self->check_input_timer_->stop();
  };
  if (platform::IsMainThread()) {
    stop();
  } else {
    platform::DispatchMainAsync(stop);
  }
}

bool QuTextFieldInputChecker::timerRunning() const { return check_input_timer_->isActive(); }

void QuTextFieldInputChecker::chechInput() {
  if (check_input_timer_->isActive()) updateInputLegal(isInputLegal());
}

}  // namespace qv::shell
