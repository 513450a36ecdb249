/*
 * Hides or shows a line edit's text by switching its echo mode and input method hints together.
 * The class forwards to the two free functions and stores no flag: the echo mode is the state that
 * a toggle reads back.
 */
#include "app/platform/secure_text_field.h"

namespace qv::platform {

void SetSecureTextEntry(QLineEdit* field, bool secure) {
  if (field == nullptr) return;
  const int cursor = field->cursorPosition();
  constexpr Qt::InputMethodHints kSecretHints =
      Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase;
  // Taking out just these four hints first leaves hints set by other code alone in both
  // directions.
  Qt::InputMethodHints hints = field->inputMethodHints() & ~kSecretHints;
  if (secure) hints |= kSecretHints;
  field->setInputMethodHints(hints);
  // Password echo also keeps copy, cut and drag from handing the text out.
  field->setEchoMode(secure ? QLineEdit::Password : QLineEdit::Normal);
  field->setCursorPosition(cursor);
}

bool IsSecureTextEntry(const QLineEdit* field) {
  // NoEcho and PasswordEchoOnEdit count as secure too; a null field does not.
  return field != nullptr && field->echoMode() != QLineEdit::Normal;
}

SecureTextField::SecureTextField(QWidget* parent) : QLineEdit(parent) {
  SetSecureTextEntry(this, true);
}

bool SecureTextField::isSecureTextEntry() const { return IsSecureTextEntry(this); }

void SecureTextField::setSecureTextEntry(bool secure) { SetSecureTextEntry(this, secure); }

void SecureTextField::toggleSecureTextEntry() { setSecureTextEntry(!isSecureTextEntry()); }

}  // namespace qv::platform
