/*
 * Runs a table in which one extra row can be open below an item. rowSelectedForEidting holds that
 * row's number and is the state shared by the rename alert, collectButton and renamePathNameWith:
 * they take the item as that row minus one and do nothing below 1. Alert answers are matched to
 * their alert by pointer and passed to virtual hooks, which are empty here, so the visible effect
 * of a rename, a new folder or a collect comes from a subclass. The static helpers depend on their
 * arguments alone.
 */
#include "app/screens/table/qu_dir_hier_table_view_controller.h"

#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QWidget>

#include "app/platform/device.h"
#include "app/platform/images.h"
#include "app/platform/refresh_control.h"
#include "app/platform/safe_join.h"
#include "app/platform/table_view.h"
#include "app/platform/table_view_cell.h"
#include "app/shell/platform_log.h"

namespace qv::screens {

using platform::AlertView;

QuDirHierTableViewController::QuDirHierTableViewController(QObject* parent)
    : platform::TableViewController(parent) {}

QuDirHierTableViewController::~QuDirHierTableViewController() {
  // The alerts outlive the screen in the window; they must not call back into it.
  for (AlertView* alert : {renameAlert.data(), mkdirAlert.data()}) {
    // The QPointers read as null once an alert has been deleted, so the loop touches just the
    // alerts that still exist.
    if (alert != nullptr) alert->setDelegate(nullptr);
  }
}

void QuDirHierTableViewController::viewDidLoad() {
  platform::TableViewController::viewDidLoad();
  tableView()->setRowHeight(kRowHeight);
  rowSelectedForEidting = 0;
  if (downarrow.isNull())
    downarrow = platform::Images::PixmapNamed(QStringLiteral("ios-unfold-closed"));
  if (uparrow.isNull())
    uparrow = platform::Images::PixmapNamed(QStringLiteral("ios-unfold-opened"));
}

bool QuDirHierTableViewController::shouldAutorotate() const {
  return platform::Device::UserInterfaceIdiom() == platform::Device::kIdiomPad;
}

void QuDirHierTableViewController::renameButton(QObject*) {
  auto* alert = new AlertView(QStringLiteral("重命名"), QStringLiteral("message content"), this,
                              QStringLiteral("取消"), {QStringLiteral("确定")});
  alert->setAlertViewStyle(AlertView::kPlainTextInput);
  // Once the pointer moves to the new alert, the destructor can no longer reach the old one, so
  // the old one is detached here.
  if (renameAlert != nullptr) renameAlert->setDelegate(nullptr);
  renameAlert = alert;
  alert->show();
}

void QuDirHierTableViewController::alertViewClickedButtonAtIndex(AlertView* alert, int index) {
  // Index 1 is the confirming button, the one title passed besides the cancel title.
  if (index != 1 || alert == nullptr) return;
  QLineEdit* field = alert->textFieldAtIndex(0);
  const QString text = field != nullptr ? field->text() : QString();
  if (alert == renameAlert) {
    // Returning here leaves the inline row open and its number set.
    if (text.isEmpty() || rowSelectedForEidting < 1) return;
    const int edit_row = static_cast<int>(rowSelectedForEidting);
    // Cleared before the table is told of the deletion, because a subclass may count the inline
    // row from this field: with three items the count must already have gone from 4 to 3. The hook
    // therefore finds 0 here and must take the item from the path it is given.
    rowSelectedForEidting = 0;
    tableView()->deleteRowsAtIndexPaths({IndexPath::forRowInSection(edit_row, 0)},
                                        platform::RowAnimation::kFade);
    renameItemNameWith(text, IndexPath::forRowInSection(edit_row - 1, 0));
  } else if (alert == mkdirAlert) {
    if (!text.isEmpty()) createNewDirWithDirname(text);
  }
}

void QuDirHierTableViewController::renameItemNameWith(const QString&, const IndexPath&) {}
void QuDirHierTableViewController::createNewDirWithDirname(const QString&) {}
void QuDirHierTableViewController::toggleCollect(const IndexPath&, bool) {}

void QuDirHierTableViewController::collectButton(QObject*) {
  if (rowSelectedForEidting < 1) return;
  toggleCollect(IndexPath::forRowInSection(static_cast<int>(rowSelectedForEidting) - 1, 0), false);
}

bool QuDirHierTableViewController::renamePathNameWith(const QString& name) {
  const int item = static_cast<int>(rowSelectedForEidting) - 1;
  // With no inline row open the item is -1, so this also covers that case.
  if (item < 0 || item >= files.size()) return false;
  const QString old_name = files.at(item);
  // Only a rename within root: both names must be one component below it.
  const bool one_component =
      !name.isEmpty() && !name.contains(QLatin1Char('/')) && !old_name.contains(QLatin1Char('/'));
  // A name that fails the component test is never joined; both paths stay empty and share the
  // refusal below.
  const std::optional<QString> from =
      one_component ? platform::SafeJoin(root, old_name) : std::nullopt;
  const std::optional<QString> to = one_component ? platform::SafeJoin(root, name) : std::nullopt;
  // A join that lands on root itself is refused too, as it would move the folder instead of an
  // item in it.
  if (!from || !to || *from == root || *to == root) {
    QU_DLOG("refused renaming %s to %s in %s", old_name.toUtf8().constData(),
            name.toUtf8().constData(), root.toUtf8().constData());
    return false;
  }
  files[item] = name;
  // exists() follows symbolic links and is false for a dangling one, hence the second test. With
  // nothing at the old path, changing the list is enough and counts as success.
  if (!QFileInfo(*from).exists() && !QFileInfo(*from).isSymLink()) return true;
  if (!QDir().rename(*from, *to)) {
    QU_DLOG("error renaming path: %s to path: %s", from->toUtf8().constData(),
            to->toUtf8().constData());
    return false;
  }
  return true;
}

bool QuDirHierTableViewController::fileIsDir(const QString& name, const QString& folder) {
  const QString path =
      folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
  // isDir() follows symbolic links, so a link to a folder counts as a folder.
  return QFileInfo(path).isDir();
}

QList<IndexPath> QuDirHierTableViewController::indexPathsBetween(
    const std::optional<IndexPath>& first, const std::optional<IndexPath>& last) {
  QList<IndexPath> between;
  if (!first || !last || first->section != last->section || last->row < first->row) {
    return between;
  }
  // Both ends are included: rows 2 to 5 give four paths, and equal rows give one.
  for (int row = first->row; row <= last->row; ++row) {
    between.append(IndexPath::forRowInSection(row, first->section));
  }
  return between;
}

std::optional<IndexPath> QuDirHierTableViewController::searchCellCurrentlyBeingEditedFromSubview(
    QWidget* view) {
  // The climb starts at the view itself, so passing the cell works as well.
  for (QWidget* w = view; w != nullptr; w = w->parentWidget()) {
    if (auto* cell = qobject_cast<platform::TableViewCell*>(w)) {
      std::optional<IndexPath> ip = tableView()->indexPathForCell(cell);
      if (!ip) return std::nullopt;
      return IndexPath::forRowInSection(ip->row - 1, ip->section);
    }
  }
  return std::nullopt;
}

void QuDirHierTableViewController::stopRefreshControl(QObject*) {
  platform::RefreshControl* control = tableView()->refreshControl();
  if (control != nullptr && control->isRefreshing()) control->endRefreshing();
}

// Searches the whole subtree below a, depth first. A view is not its own ancestor.
bool QuDirHierTableViewController::viewIsAncestorViewOf(QWidget* a, QWidget* b) {
  if (a == nullptr || b == nullptr) return false;
  for (QObject* child : a->children()) {
    auto* sub = qobject_cast<QWidget*>(child);
    // children() also lists layouts and other objects that are not widgets.
    if (sub == nullptr) continue;
    if (sub == b || viewIsAncestorViewOf(sub, b)) return true;
  }
  return false;
}

bool QuDirHierTableViewController::viewHasCommonAncestorWithView(QWidget* a, QWidget* b) {
  // Climbs from a and searches down from each ancestor, so siblings match through their parent.
  // Separate trees run out of parents and give false.
  for (QWidget* w = a; w != nullptr; w = w->parentWidget()) {
    if (w == b || viewIsAncestorViewOf(w, b)) return true;
  }
  return false;
}

void QuDirHierTableViewController::didReceiveMemoryWarning() {
  platform::TableViewController::didReceiveMemoryWarning();
  QU_DLOG("%s %s", metaObject()->className(), "didReceiveMemoryWarning");
}

}  // namespace qv::screens
