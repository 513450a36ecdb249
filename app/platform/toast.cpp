/*
 * Shows a toast as a styled label laid over the window's content, remembered in one global pointer
 * that show replaces and currentText reads.
 */
#include "app/platform/toast.h"

#include <QLabel>
#include <QPointer>
#include <QTimer>

#include "app/platform/window.h"

namespace qv::platform {

namespace {
// Becomes null by itself when the label is destroyed, whether by its timer or with its window.
QPointer<QLabel> g_toast;
}  // namespace

void Toast::show(Window* window, const QString& text, int duration_ms) {
  if (window == nullptr) return;
  if (g_toast) delete g_toast.data();
  auto* label = new QLabel(window->content());
  label->setObjectName(QStringLiteral("toast"));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignCenter);
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  label->setStyleSheet(QStringLiteral(
      "background-color: rgba(40,40,40,210); color: white; border-radius: 6px; padding: 8px;"));
  label->setText(text);
  const int width = window->content()->width() - 60;
  label->setFixedWidth(width);
  // The width must be fixed first, since the wrapped text's height follows from it.
  label->adjustSize();
  label->move(30, window->content()->height() - label->height() - 60);
  label->show();
  label->raise();
  g_toast = label;
  // With the label as context, a replaced toast's timer dies with it.
  QTimer::singleShot(duration_ms, label, [label] { label->deleteLater(); });
}

QString Toast::currentText() { return g_toast ? g_toast->text() : QString(); }

}  // namespace qv::platform
