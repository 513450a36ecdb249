#ifndef QV_APP_PLATFORM_PLAIN_TEXT_H_
#define QV_APP_PLATFORM_PLAIN_TEXT_H_

#include <QString>
#include <QStringList>

class QLabel;

namespace qv::platform {

// Text that comes from the core or from a peer is shown as plain text: a name such as "<b>x</b>"
// must read as typed, and a link in it must not become clickable.

// Sets the label's text as plain text and keeps links from opening by themselves.
void SetPlainText(QLabel* label, const QString& text);

// Rich text whose %1, %2 ... are filled with the escaped arguments: the only way our code builds
// rich text from outside values. The template itself is ours.
QString EscapedRichText(const QString& html_template, const QStringList& args);

// Sets rich text built by EscapedRichText; links do not open by themselves.
void SetEscapedRichText(QLabel* label, const QString& html_template, const QStringList& args);

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_PLAIN_TEXT_H_
