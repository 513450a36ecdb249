/*
 * Searches a Qt widget tree upwards through parentWidget() or downwards through children(), and
 * logs a whole tree by recursion. The dump carries its indentation in two globals that each level
 * extends before descending and restores afterwards, so dumps cannot overlap.
 */
#include "app/shell/qu_find_super_view.h"

#include <optional>

#include "app/platform/refresh_control.h"
#include "app/platform/table_view.h"
#include "app/shell/color_info.h"
#include "app/shell/platform_log.h"

namespace qv::shell {

namespace {
// Holds one mark per level below the dump's root, so its length is the current depth.
QStringList g_marks;                    // main thread
std::optional<QString> g_marks_string;  // nil until the first subview is visited

QString Description(const QWidget* view) {
  // The object name is substituted last, so a "%1" inside it is not taken for a placeholder.
  return QStringLiteral("<%1: 0x%2; name = %3>")
      .arg(QString::fromLatin1(view->metaObject()->className()))
      .arg(reinterpret_cast<quintptr>(view), 0, 16)
      .arg(view->objectName());
}

QString FrameText(const QRect& r) {
  return QStringLiteral("{{%1, %2}, {%3, %4}}")
      .arg(r.x())
      .arg(r.y())
      .arg(r.width())
      .arg(r.height());
}
}  // namespace

QWidget* QuFindSuperView::findSuperViewOfClass(const QMetaObject& cls, QWidget* view) {
  for (QWidget* v = view; v != nullptr; v = v->parentWidget()) {
    // inherits() also accepts the class itself, so an exact match and a subclass both stop the
    // climb.
    if (v->metaObject()->inherits(&cls)) return v;
  }
  return nullptr;
}

QWidget* QuFindSuperView::findTableViewCellContainingChild(QWidget* view) {
  return findSuperViewOfClass(platform::TableView::staticMetaObject, view);
}

QWidget* QuFindSuperView::findFirstChildViewOfClass(const QMetaObject& cls, QWidget* view) {
  if (view == nullptr) return nullptr;
  for (QObject* child : view->children()) {
    auto* sub = qobject_cast<QWidget*>(child);
    // children() also holds objects that are not widgets, such as layouts; they are skipped.
    if (sub == nullptr) continue;
    if (sub->metaObject()->inherits(&cls)) return sub;
    // Descends before trying the next sibling: a match inside the first child wins over a matching
    // second child.
    if (QWidget* found = findFirstChildViewOfClass(cls, sub)) return found;
  }
  return nullptr;
}

QString QuFindSuperView::stringCatFromArray(const QStringList& texts) {
  return texts.join(QString());
}

void QuFindSuperView::showViewTreeInfoBeginWithRootView(QWidget* view) {
  if (view == nullptr) return;
  const QString body = QStringLiteral("Class: %1, Frame: %2, BackgroundColor: %3")
                           .arg(Description(view), FrameText(view->geometry()),
                                colorInRGB(view->palette().color(view->backgroundRole())));
  PlatformLog(g_marks_string.has_value() ? *g_marks_string + body : body);
  // Every widget takes the end of a touch (a mouse release).
  PlatformLog(Description(view) + QStringLiteral(" handling touch"));
  for (QObject* child : view->children()) {
    auto* sub = qobject_cast<QWidget*>(child);
    if (sub == nullptr) continue;
    g_marks.append(QStringLiteral("---  "));
    // Two levels below the root this gives "---  ---  ".
    g_marks_string = stringCatFromArray(g_marks);
    showViewTreeInfoBeginWithRootView(sub);
    // Undone after the recursion, so the next sibling is logged at the same depth.
    g_marks.removeLast();
    g_marks_string = stringCatFromArray(g_marks);
  }
}

void QuFindSuperView::ResetMarksForTesting() {
  g_marks.clear();
  g_marks_string.reset();
}

}  // namespace qv::shell
