#include "app/platform/plain_text.h"

#include <QLabel>

namespace qv::platform {

void SetPlainText(QLabel* label, const QString& text) {
  if (label == nullptr) return;
  label->setTextFormat(Qt::PlainText);
  label->setOpenExternalLinks(false);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  label->setText(text);
}

QString EscapedRichText(const QString& html_template, const QStringList& args) {
  // One pass over the template, so a "%2" inside an argument stays text.
  QString out;
  for (qsizetype i = 0; i < html_template.size(); ++i) {
    const QChar c = html_template[i];
    if (c == QLatin1Char('%') && i + 1 < html_template.size() && html_template[i + 1].isDigit()) {
      const int n = html_template[i + 1].digitValue();
      if (n >= 1 && n <= args.size()) {
        out += args[n - 1].toHtmlEscaped();
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

void SetEscapedRichText(QLabel* label, const QString& html_template, const QStringList& args) {
  if (label == nullptr) return;
  label->setTextFormat(Qt::RichText);
  label->setOpenExternalLinks(false);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  label->setText(EscapedRichText(html_template, args));
}

}  // namespace qv::platform
