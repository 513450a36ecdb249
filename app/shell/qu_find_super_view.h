// Searches of the view tree and a dump of a view tree to the platform log.
#ifndef QV_APP_SHELL_QU_FIND_SUPER_VIEW_H_
#define QV_APP_SHELL_QU_FIND_SUPER_VIEW_H_

#include <QMetaObject>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace qv::shell {

// Thread contract: main thread only (the dump keeps process-wide marks).
class QuFindSuperView {
 public:
  // The view itself when it is of the class, else its nearest such ancestor, else nullptr.
  static QWidget* findSuperViewOfClass(const QMetaObject& cls, QWidget* view);
  // The enclosing table view (not a cell).
  static QWidget* findTableViewCellContainingChild(QWidget* view);
  // Depth first in child order, the view itself not tested.
  static QWidget* findFirstChildViewOfClass(const QMetaObject& cls, QWidget* view);
  static QString stringCatFromArray(const QStringList& texts);
  // One log line per view, pre-order, each prefixed by "---  " per level of depth.
  static void showViewTreeInfoBeginWithRootView(QWidget* view);
  // Tests: the marks as at program load.
  static void ResetMarksForTesting();
};

}  // namespace qv::shell

#endif  // QV_APP_SHELL_QU_FIND_SUPER_VIEW_H_
