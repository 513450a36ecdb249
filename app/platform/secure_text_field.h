#ifndef QV_APP_PLATFORM_SECURE_TEXT_FIELD_H_
#define QV_APP_PLATFORM_SECURE_TEXT_FIELD_H_

#include <QLineEdit>
#include <QString>

namespace qv::platform {

// A one-line field for passphrases and other secrets. In secure entry the text shows as dots,
// cannot be copied or cut out of the field, and input methods are told not to learn or predict
// it; toggling secure entry keeps the text and the cursor. A QLineEdit takes only plain text, so
// a pasted or typed "<b>" stays as typed.
//
// Thread contract: main thread only.
class SecureTextField : public QLineEdit {
  Q_OBJECT

 public:
  explicit SecureTextField(QWidget* parent = nullptr);

  bool isSecureTextEntry() const;
  void setSecureTextEntry(bool secure);
  // Shows the text when it is hidden and hides it when it shows (the eye button or checkbox).
  void toggleSecureTextEntry();

  // The grey text shown while the field is empty; it is never the field's text.
  void setPlaceholder(const QString& placeholder) { setPlaceholderText(placeholder); }
  QString placeholder() const { return placeholderText(); }
};

// The same switch for a QLineEdit made elsewhere (a storyboard outlet, an alert's field).
void SetSecureTextEntry(QLineEdit* field, bool secure);
bool IsSecureTextEntry(const QLineEdit* field);

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_SECURE_TEXT_FIELD_H_
