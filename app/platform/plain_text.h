#ifndef QV_APP_PLATFORM_PLAIN_TEXT_H_
#define QV_APP_PLATFORM_PLAIN_TEXT_H_

#include <QString>
#include <QStringList>
#include <Qt>

class QLabel;

namespace qv::platform {

// Text that comes from the core or from a peer is shown as plain text: a name such as "<b>x</b>"
// must read as typed, and a link in it must not become clickable.

// Sets the label's text as plain text and keeps links from opening by themselves.
void SetPlainText(QLabel* label, const QString& text);

// Sets a one-line label's plain text cut with "…" to the label's width (at the end, or in the
// middle for a path), again whenever the label is resized or its font changes; the whole text is
// the label's tooltip and what FullText answers.
void SetElidedPlainText(QLabel* label, const QString& text,
                        Qt::TextElideMode mode = Qt::ElideRight);
// The text last given to SetElidedPlainText, else the label's text.
QString FullText(const QLabel* label);

// The height one line of the label's text needs, descent included. A name mixing scripts is
// drawn with fallback fonts (Chinese glyphs come from a CJK font) whose line is taller than the
// label font's own; a label only as tall as its font clips what lies lowest, such as an
// underscore. Measured on the whole text given to SetElidedPlainText too, so a line laid out
// while its text was cut short is tall enough once the whole text shows.
int LineHeight(const QLabel* label);

// Rich text whose %1, %2 ... are filled with the escaped arguments: the only way our code builds
// rich text from outside values. The template itself is ours.
QString EscapedRichText(const QString& html_template, const QStringList& args);

// Sets rich text built by EscapedRichText; links do not open by themselves.
void SetEscapedRichText(QLabel* label, const QString& html_template, const QStringList& args);

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_PLAIN_TEXT_H_
