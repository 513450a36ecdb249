#ifndef QV_APP_PLATFORM_TABLE_VIEW_H_
#define QV_APP_PLATFORM_TABLE_VIEW_H_

#include <QAbstractScrollArea>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "app/platform/table_view_cell.h"

namespace qv::platform {

class RefreshControl;
class TableView;

struct IndexPath {
  int section = 0;
  int row = 0;
  static IndexPath forRowInSection(int row, int section) { return IndexPath{section, row}; }
  bool operator==(const IndexPath& o) const { return section == o.section && row == o.row; }
  bool operator!=(const IndexPath& o) const { return !(*this == o); }
  bool operator<(const IndexPath& o) const {
    return section != o.section ? section < o.section : row < o.row;
  }
};

enum class RowAnimation { kNone, kFade, kAutomatic };
enum class ScrollPosition { kNone, kTop, kMiddle, kBottom };
enum class EditingStyle { kNone, kDelete, kInsert };
enum class SeparatorStyle { kNone, kSingleLine };

class ITableViewDataSource {
 public:
  virtual ~ITableViewDataSource() = default;
  virtual int numberOfSectionsInTableView(TableView*) { return 1; }
  virtual int tableViewNumberOfRowsInSection(TableView* table, int section) = 0;
  virtual TableViewCell* tableViewCellForRowAtIndexPath(TableView* table, const IndexPath& ip) = 0;
  virtual QString tableViewTitleForHeaderInSection(TableView*, int) { return {}; }
  virtual bool tableViewCanEditRowAtIndexPath(TableView*, const IndexPath&) { return true; }
  virtual void tableViewCommitEditingStyleForRowAtIndexPath(TableView*, EditingStyle,
                                                            const IndexPath&) {}
};

class ITableViewDelegate {
 public:
  virtual ~ITableViewDelegate() = default;
  // A negative answer means the table's row height.
  virtual int tableViewHeightForRowAtIndexPath(TableView*, const IndexPath&) { return -1; }
  // The table takes ownership of the returned view.
  virtual QWidget* tableViewViewForHeaderInSection(TableView*, int) { return nullptr; }
  // A negative answer means the header view's own height (28 for a title, 0 for nothing).
  virtual int tableViewHeightForHeaderInSection(TableView*, int) { return -1; }
  virtual void tableViewWillDisplayCellForRowAtIndexPath(TableView*, TableViewCell*,
                                                         const IndexPath&) {}
  virtual void tableViewDidSelectRowAtIndexPath(TableView*, const IndexPath&) {}
  virtual void tableViewDidDeselectRowAtIndexPath(TableView*, const IndexPath&) {}
  virtual EditingStyle tableViewEditingStyleForRowAtIndexPath(TableView*, const IndexPath&) {
    return EditingStyle::kDelete;
  }
  virtual void scrollViewDidScroll(TableView*) {}
  virtual void scrollViewWillBeginDragging(TableView*) {}
  virtual void scrollViewDidEndDraggingWillDecelerate(TableView*, bool) {}
};

// A list of rows in sections, with cells only for the rows on screen: cells scrolled away go to
// a reuse pool by identifier and come back through dequeueReusableCellWithIdentifier.
//
// Batch updates: between beginUpdates and endUpdates (or in one call outside them), rows to
// delete and to reload are numbered as the table stood before the update, rows to insert as it
// stands after. endUpdates checks every section: the data source's new count must equal the old
// count less the deletes plus the inserts, with every row in range, no row twice, and no row
// both deleted and reloaded. An inconsistent batch is refused: endUpdates answers false, logs
// why, and the table reloads all its data so it shows what the data source holds. An update that
// names no row asks the delegate again for the rows' fixed heights and moves the cells on screen
// to them, keeping the cells (and the focus in them).
//
// Thread contract: main thread only. The data source and delegate are borrowed and must outlive
// the table or be cleared first (QObject ones are held weakly).
class TableView : public QAbstractScrollArea {
  Q_OBJECT

 public:
  static constexpr int kAutomaticDimension = -1;

  explicit TableView(QWidget* parent = nullptr);
  ~TableView() override;

  void setDataSource(ITableViewDataSource* source);
  void setDelegate(ITableViewDelegate* delegate);

  int rowHeight() const { return row_height_; }
  // kAutomaticDimension sizes rows from their cells' content.
  void setRowHeight(int height);
  void setEstimatedRowHeight(int height) { estimated_row_height_ = height; }

  void registerCellFactory(const QString& identifier, std::function<TableViewCell*()> factory);
  // A cell from the reuse pool, or a new one from the registered factory, or nullptr.
  TableViewCell* dequeueReusableCellWithIdentifier(const QString& identifier);

  void reloadData();
  void beginUpdates();
  // False when the batch was refused (see the class comment).
  bool endUpdates();
  bool performBatchUpdates(const std::function<void()>& updates);
  void insertRowsAtIndexPaths(const QList<IndexPath>& rows, RowAnimation animation);
  void deleteRowsAtIndexPaths(const QList<IndexPath>& rows, RowAnimation animation);
  void reloadRowsAtIndexPaths(const QList<IndexPath>& rows, RowAnimation animation);

  int numberOfSections() const { return static_cast<int>(sections_.size()); }
  int numberOfRowsInSection(int section) const;
  TableViewCell* cellForRowAtIndexPath(const IndexPath& ip) const;
  std::optional<IndexPath> indexPathForCell(const TableViewCell* cell) const;
  QList<IndexPath> indexPathsForVisibleRows() const;
  QList<TableViewCell*> visibleCells() const;
  // In the coordinates of the scrolled content.
  QRect rectForRowAtIndexPath(const IndexPath& ip) const;
  void scrollToRowAtIndexPath(const IndexPath& ip, ScrollPosition position, bool animated);
  int contentHeight() const;

  // Selection.
  void setAllowsSelection(bool allows) { allows_selection_ = allows; }
  void setAllowsMultipleSelection(bool allows) { allows_multiple_ = allows; }
  void setAllowsMultipleSelectionDuringEditing(bool allows) { allows_multiple_editing_ = allows; }
  bool allowsMultipleSelectionDuringEditing() const { return allows_multiple_editing_; }
  void setEditingAnimated(bool editing, bool animated);
  bool isEditing() const { return editing_; }
  void selectRowAtIndexPath(const IndexPath& ip, bool animated, ScrollPosition position);
  void deselectRowAtIndexPathAnimated(const IndexPath& ip, bool animated);
  std::optional<IndexPath> indexPathForSelectedRow() const;
  QList<IndexPath> indexPathsForSelectedRows() const;
  // What a tap on the row does (the harness and cells call it).
  void tapRowAtIndexPath(const IndexPath& ip);

  void setBackgroundView(QWidget* view);
  QWidget* backgroundView() const { return background_; }
  void setSeparatorStyle(SeparatorStyle style);
  SeparatorStyle separatorStyle() const { return separator_style_; }

  void setRefreshControl(RefreshControl* control);
  RefreshControl* refreshControl() const { return refresh_; }

  // The widget that holds the cells (the viewport: rows are placed at their content position
  // less the scroll offset, so no widget is ever as tall as the content).
  QWidget* canvas() const { return canvas_; }
  // Lays the rows out again (the refresh control grew or shrank).
  void updateContentInset();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private slots:
  void onCellTapped(TableViewCell* cell);

 private:
  struct Section {
    QPointer<QWidget> header;
    int header_height = 0;
    std::vector<int> heights;
    std::vector<int> tops;  // filled by relayoutPositions
    int top = 0;
  };
  struct Batch {
    std::map<int, std::set<int>> inserts, deletes, reloads;
    RowAnimation animation = RowAnimation::kNone;
  };

  ITableViewDataSource* source() const;
  ITableViewDelegate* delegate() const;
  int rowHeightFor(const IndexPath& ip) const;
  void rebuildSections();
  void buildHeader(int section);
  void relayoutPositions();
  void layoutVisible();
  void enqueue(TableViewCell* cell);
  void placeCell(TableViewCell* cell, const IndexPath& ip);
  void fadeIn(TableViewCell* cell);
  bool applyBatch(Batch& batch);
  // Asks the delegate again for the heights of rows that have a fixed one.
  void remeasureFixedRows();
  void refuse(const QString& why);
  void placeChrome();
  void applySelection(TableViewCell* cell, const IndexPath& ip);
  int refreshInset() const;

  ITableViewDataSource* source_ = nullptr;
  QPointer<QObject> source_object_;
  bool source_is_object_ = false;
  ITableViewDelegate* delegate_ = nullptr;
  QPointer<QObject> delegate_object_;
  bool delegate_is_object_ = false;
  QWidget* canvas_ = nullptr;
  QPointer<QWidget> background_;
  QPointer<RefreshControl> refresh_;
  std::vector<Section> sections_;
  std::map<IndexPath, TableViewCell*> visible_;
  QHash<QString, QList<TableViewCell*>> pool_;
  QHash<QString, std::function<TableViewCell*()>> factories_;
  std::set<IndexPath> selected_;
  std::set<IndexPath> fade_pending_;
  int row_height_ = 44;
  int estimated_row_height_ = 44;
  int update_depth_ = 0;
  Batch pending_;
  bool allows_selection_ = true;
  bool allows_multiple_ = false;
  bool allows_multiple_editing_ = false;
  bool editing_ = false;
  bool laying_out_ = false;
  // The offset the user left the table at while a resize took part of it away; -1 for none.
  int kept_offset_ = -1;
  bool resizing_ = false;
  bool loaded_ = false;
  SeparatorStyle separator_style_ = SeparatorStyle::kSingleLine;
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_TABLE_VIEW_H_
