// The table base of the screens that list folder-like content (the sync list and the directory
// browser): the inline row opened below one item with its fold arrows, the folder shown with the
// names of its items, the rename and new-folder alerts with their hooks, and table and view
// helpers.
#ifndef QV_APP_SCREENS_TABLE_QU_DIR_HIER_TABLE_VIEW_CONTROLLER_H_
#define QV_APP_SCREENS_TABLE_QU_DIR_HIER_TABLE_VIEW_CONTROLLER_H_

#include <stdint.h>

#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <optional>

#include "app/platform/alert_view.h"
#include "app/platform/refresh_control.h"
#include "app/platform/table_view_controller.h"

class QWidget;

namespace qv::screens {

using platform::IndexPath;

// Thread contract: main thread only.
class QuDirHierTableViewController : public platform::TableViewController,
                                     public platform::IAlertViewDelegate {
  Q_OBJECT

 public:
  static constexpr int kRowHeight = 70;

  explicit QuDirHierTableViewController(QObject* parent = nullptr);
  ~QuDirHierTableViewController() override;

  // The fold arrow while the inline row is closed and while it is open; a subclass may set them
  // before the view loads.
  QPixmap downarrow;
  QPixmap uparrow;
  // The folder shown (the directory browser keeps the tree-relative path here) and the names of
  // its items.
  QString root;
  QStringList files;
  // Table row of the open inline row, 0 when none is open; its item is the row above.
  int64_t rowSelectedForEidting = 0;
  QPointer<platform::AlertView> renameAlert;
  QPointer<platform::AlertView> mkdirAlert;

  // True only on a tablet.
  virtual bool shouldAutorotate() const;

  int numberOfSectionsInTableView(platform::TableView*) override { return 1; }
  bool tableViewCanEditRowAtIndexPath(platform::TableView*, const IndexPath&) override {
    return true;
  }
  void tableViewCommitEditingStyleForRowAtIndexPath(platform::TableView*, platform::EditingStyle,
                                                    const IndexPath&) override {}

  // Shows a new rename alert, kept in renameAlert.
  void renameButton(QObject* sender);
  void alertViewClickedButtonAtIndex(platform::AlertView* alert, int index) override;

  // Hooks; empty here.
  virtual void renameItemNameWith(const QString& name, const IndexPath& ip);
  virtual void createNewDirWithDirname(const QString& name);
  virtual void toggleCollect(const IndexPath& ip, bool batch_mode);
  virtual void delButtonPressedInPreview() {}
  virtual void collectButtonPressedInPreview() {}

  // While an inline row is open: toggleCollect for its item, not in batch mode.
  void collectButton(QObject* sender);

  // Renames the item of the open inline row on disk, within root, to the new name, which must be
  // one path component. False (and one diagnostic line) when refused or when the move fails.
  bool renamePathNameWith(const QString& name);

  static bool fileIsDir(const QString& name, const QString& folder);
  // Rows first.row to last.row of first's section; empty when either is missing, the sections
  // differ, or last is above first.
  static QList<IndexPath> indexPathsBetween(const std::optional<IndexPath>& first,
                                            const std::optional<IndexPath>& last);
  // The index path one row above the table cell that holds the view; none without such a cell.
  std::optional<IndexPath> searchCellCurrentlyBeingEditedFromSubview(QWidget* view);
  void stopRefreshControl(QObject* sender);

  static bool viewHasCommonAncestorWithView(QWidget* a, QWidget* b);
  static bool viewIsAncestorViewOf(QWidget* a, QWidget* b);

 protected:
  void viewDidLoad() override;
  void didReceiveMemoryWarning() override;
};

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_TABLE_QU_DIR_HIER_TABLE_VIEW_CONTROLLER_H_
