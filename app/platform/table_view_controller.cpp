/*
 * Connects a table to a controller that serves as its data source and delegate, and supplies a
 * data source for fixed, prebuilt cells. The controller creates the table in loadView, and its
 * other methods forward to that table. The static source answers from its stored sections and
 * tracks the cells for cleanup.
 */
#include "app/platform/table_view_controller.h"

#include "app/platform/refresh_control.h"

namespace qv::platform {

TableViewController::TableViewController(QObject* parent) : ViewController(parent) {}

void TableViewController::loadView() {
  auto* table = new TableView;
  table->setDataSource(this);
  table->setDelegate(this);
  setView(table);
}

// The cast is unchecked, so a subclass that replaces loadView must still set a TableView as the
// view.
TableView* TableViewController::tableView() { return static_cast<TableView*>(view()); }

RefreshControl* TableViewController::refreshControl() { return tableView()->refreshControl(); }

void TableViewController::setRefreshControl(RefreshControl* control) {
  tableView()->setRefreshControl(control);
}

void TableViewController::setEditingAnimated(bool editing, bool animated) {
  ViewController::setEditingAnimated(editing, animated);
  tableView()->setEditingAnimated(editing, animated);
}

void TableViewController::viewWillAppear(bool) {
  // The first appearance loads the rows, as a table controller does.
  TableView* table = tableView();
  // Zero sections counts as not loaded; once there are sections, later appearances keep the
  // existing rows.
  if (table->numberOfSections() == 0) table->reloadData();
}

StaticTableDataSource::~StaticTableDataSource() {
  for (const auto& cell : owned_) {
    // A cell with a parent is left for that parent to delete.
    if (cell && cell->parent() == nullptr) delete cell.data();
  }
}

void StaticTableDataSource::setSections(QList<Section> sections) {
  sections_ = std::move(sections);
  for (const Section& s : sections_) {
    // Cells from earlier calls stay in the list, so replaced ones are still considered at
    // destruction.
    for (TableViewCell* cell : s.cells) owned_.append(cell);
  }
}

int StaticTableDataSource::tableViewNumberOfRowsInSection(TableView*, int section) {
  return section >= 0 && section < sections_.size() ? sections_[section].cells.size() : 0;
}

TableViewCell* StaticTableDataSource::tableViewCellForRowAtIndexPath(TableView*,
                                                                     const IndexPath& ip) {
  if (ip.section < 0 || ip.section >= sections_.size()) return nullptr;
  // A row out of range yields a null pointer from value().
  return sections_[ip.section].cells.value(ip.row);
}

QString StaticTableDataSource::tableViewTitleForHeaderInSection(TableView*, int section) {
  return section >= 0 && section < sections_.size() ? sections_[section].header : QString();
}

}  // namespace qv::platform
