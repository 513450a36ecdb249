#include "app/platform/plain_text.h"

#include <QEvent>
#include <QLabel>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

namespace qv::platform {

namespace {

// Keeps the whole text of a label and shows it cut to the label's width.
class Elider : public QObject {
 public:
  explicit Elider(QLabel* label) : QObject(label), label_(label) {
    setObjectName(QStringLiteral("qvElider"));
    label->installEventFilter(this);
  }

  void set(const QString& text, Qt::TextElideMode mode) {
    text_ = text;
    mode_ = mode;
    apply();
  }
  QString text() const { return text_; }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == label_ &&
        (event->type() == QEvent::Resize || event->type() == QEvent::FontChange ||
         event->type() == QEvent::StyleChange)) {
      apply();
    }
    return false;
  }

 private:
  void apply() {
    const int width = label_->contentsRect().width();
    // Before its first layout a label has no width of its own yet: the whole text until then.
    const QString shown = width > 0 && label_->testAttribute(Qt::WA_Resized)
                              ? label_->fontMetrics().elidedText(text_, mode_, width)
                              : text_;
    if (label_->text() != shown) label_->setText(shown);
    const QString tip = shown == text_ ? QString() : text_;
    if (label_->toolTip() != tip) label_->setToolTip(tip);
  }

  QLabel* label_;
  QString text_;
  Qt::TextElideMode mode_ = Qt::ElideRight;
};

Elider* EliderOf(const QLabel* label) {
  return label == nullptr
             ? nullptr
             : label->findChild<Elider*>(QStringLiteral("qvElider"), Qt::FindDirectChildrenOnly);
}

}  // namespace

void SetElidedPlainText(QLabel* label, const QString& text, Qt::TextElideMode mode) {
  if (label == nullptr) return;
  label->setTextFormat(Qt::PlainText);
  label->setOpenExternalLinks(false);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  label->setWordWrap(false);
  Elider* elider = EliderOf(label);
  if (elider == nullptr) elider = new Elider(label);
  elider->set(text, mode);
}

QString FullText(const QLabel* label) {
  if (label == nullptr) return {};
  if (const Elider* elider = EliderOf(label)) return elider->text();
  return label->text();
}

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

int LineHeight(const QLabel* label) {
  int height = label->fontMetrics().height();
  // The whole text as well as what shows of it now: a label laid out while its width cut the text
  // short (to nothing, even, before its first real width) must still be tall enough once the
  // whole text shows, and the cut keeps its glyphs' fonts in any case.
  for (const QString& text : {label->text(), FullText(label)}) {
    if (text.isEmpty()) continue;
    QTextLayout layout(text, label->font());
    layout.beginLayout();
    QTextLine one = layout.createLine();
    layout.endLayout();
    if (one.isValid()) height = std::max(height, static_cast<int>(std::ceil(one.height())));
  }
  return height;
}

}  // namespace qv::platform
