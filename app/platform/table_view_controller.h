#ifndef QV_APP_PLATFORM_TABLE_VIEW_CONTROLLER_H_
#define QV_APP_PLATFORM_TABLE_VIEW_CONTROLLER_H_

#include "app/platform/table_view.h"
#include "app/platform/view_controller.h"

namespace qv::platform {

// A screen whose view is one table, the table's data source and delegate by default. Subclasses
// answer the table's calls. Editing switches the table's editing with the controller's.
//
// Thread contract: main thread only.
class TableViewController : public ViewController,
                            public ITableViewDataSource,
                            public ITableViewDelegate {
  Q_OBJECT

 public:
  explicit TableViewController(QObject* parent = nullptr);

  TableView* tableView();
  RefreshControl* refreshControl();
  void setRefreshControl(RefreshControl* control);
  void setEditingAnimated(bool editing, bool animated) override;

  int tableViewNumberOfRowsInSection(TableView*, int) override { return 0; }
  TableViewCell* tableViewCellForRowAtIndexPath(TableView*, const IndexPath&) override {
    return nullptr;
  }

 protected:
  void loadView() override;
  void viewWillAppear(bool animated) override;
};

// A table whose cells are made once and kept: settings screens list fixed rows. Owns its cells.
class StaticTableDataSource : public ITableViewDataSource {
 public:
  struct Section {
    QString header;
    QList<TableViewCell*> cells;
  };

  StaticTableDataSource() = default;
  ~StaticTableDataSource() override;

  void setSections(QList<Section> sections);
  const QList<Section>& sections() const { return sections_; }

  int numberOfSectionsInTableView(TableView*) override { return sections_.size(); }
  int tableViewNumberOfRowsInSection(TableView*, int section) override;
  TableViewCell* tableViewCellForRowAtIndexPath(TableView*, const IndexPath& ip) override;
  QString tableViewTitleForHeaderInSection(TableView*, int section) override;

 private:
  QList<Section> sections_;
  QList<QPointer<TableViewCell>> owned_;
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_TABLE_VIEW_CONTROLLER_H_
