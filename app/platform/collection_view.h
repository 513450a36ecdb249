#ifndef QV_APP_PLATFORM_COLLECTION_VIEW_H_
#define QV_APP_PLATFORM_COLLECTION_VIEW_H_

#include <QAbstractScrollArea>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "app/platform/table_view.h"  // IndexPath

namespace qv::platform {

class CollectionView;

// The kind of supplementary view the grid asks for above each section.
inline const QString kCollectionElementKindSectionHeader = QStringLiteral("SectionHeader");

// A view the grid hands out again by reuse identifier (section headers; base of the cells).
class CollectionReusableView : public QWidget {
  Q_OBJECT

 public:
  explicit CollectionReusableView(QWidget* parent = nullptr) : QWidget(parent) {}
  QString reuseIdentifier() const { return reuse_identifier_; }
  // Called before a reused view is handed out again.
  virtual void prepareForReuse() {}

 private:
  friend class CollectionView;
  QString reuse_identifier_;
  QString kind_;  // empty for cells
};

// One item of the grid. Custom cells add their widgets to contentView(); the selected
// background view, when set, shows only while the cell is selected.
class CollectionViewCell : public CollectionReusableView {
  Q_OBJECT

 public:
  explicit CollectionViewCell(QWidget* parent = nullptr);

  QWidget* contentView() const { return content_; }
  bool isSelected() const { return selected_; }
  virtual void setSelected(bool selected);
  void setSelectedBackgroundView(QWidget* view);
  QWidget* selectedBackgroundView() const { return selected_background_; }

 signals:
  void tapped(CollectionViewCell* cell);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QWidget* content_ = nullptr;
  QPointer<QWidget> selected_background_;
  bool selected_ = false;
};

// Fixed-size items flowing left to right in rows, rows top to bottom, a header strip above each
// section. Only vertical scrolling.
struct CollectionViewFlowLayout {
  QSize itemSize{50, 50};
  int minimumInteritemSpacing = 10;
  int minimumLineSpacing = 10;
  QSize headerReferenceSize{0, 0};
};

class ICollectionViewDataSource {
 public:
  virtual ~ICollectionViewDataSource() = default;
  virtual int numberOfSectionsInCollectionView(CollectionView*) { return 1; }
  virtual int collectionViewNumberOfItemsInSection(CollectionView* view, int section) = 0;
  virtual CollectionViewCell* collectionViewCellForItemAtIndexPath(CollectionView* view,
                                                                   const IndexPath& ip) = 0;
  // nullptr means no view of that kind for the section.
  virtual CollectionReusableView* collectionViewViewForSupplementaryElementOfKindAtIndexPath(
      CollectionView*, const QString& /*kind*/, const IndexPath&) {
    return nullptr;
  }
};

class ICollectionViewDelegate {
 public:
  virtual ~ICollectionViewDelegate() = default;
  virtual void collectionViewDidSelectItemAtIndexPath(CollectionView*, const IndexPath&) {}
  virtual void collectionViewDidDeselectItemAtIndexPath(CollectionView*, const IndexPath&) {}
};

// A grid of items in sections with a header per section, laid out by a flow layout. Only the
// items and headers on screen have widgets: those scrolled away go to a reuse pool by identifier
// and come back through the dequeue calls. IndexPath's row is the item number.
//
// Thread contract: main thread only. The data source and delegate are borrowed and must outlive
// the grid or be cleared first (QObject ones are held weakly).
class CollectionView : public QAbstractScrollArea {
  Q_OBJECT

 public:
  explicit CollectionView(const CollectionViewFlowLayout& layout, QWidget* parent = nullptr);
  ~CollectionView() override;

  void setDataSource(ICollectionViewDataSource* source);
  void setDelegate(ICollectionViewDelegate* delegate);
  const CollectionViewFlowLayout& collectionViewLayout() const { return layout_; }
  void setCollectionViewLayout(const CollectionViewFlowLayout& layout);

  void registerClassForCellWithReuseIdentifier(std::function<CollectionViewCell*()> factory,
                                               const QString& identifier);
  void registerClassForSupplementaryViewOfKindWithReuseIdentifier(
      std::function<CollectionReusableView*()> factory, const QString& kind,
      const QString& identifier);
  // A pooled cell or a new one from the registered factory; nullptr for an unknown identifier.
  CollectionViewCell* dequeueReusableCellWithReuseIdentifierForIndexPath(const QString& identifier,
                                                                         const IndexPath& ip);
  CollectionReusableView* dequeueReusableSupplementaryViewOfKindWithReuseIdentifierForIndexPath(
      const QString& kind, const QString& identifier, const IndexPath& ip);

  void reloadData();
  void reloadItemsAtIndexPaths(const QList<IndexPath>& items);

  int numberOfSections() const { return static_cast<int>(counts_.size()); }
  int numberOfItemsInSection(int section) const;
  CollectionViewCell* cellForItemAtIndexPath(const IndexPath& ip) const;
  std::optional<IndexPath> indexPathForCell(const CollectionViewCell* cell) const;
  QList<IndexPath> indexPathsForVisibleItems() const;
  QList<CollectionViewCell*> visibleCells() const;
  // The header of a section while it is on screen.
  CollectionReusableView* headerForSection(int section) const;
  // In the coordinates of the scrolled content.
  QRect layoutFrameForItemAtIndexPath(const IndexPath& ip) const;
  QRect layoutFrameForHeaderInSection(int section) const;
  int contentHeight() const { return content_height_; }
  void scrollToItemAtIndexPath(const IndexPath& ip);

  void setShowsVerticalScrollIndicator(bool shows);
  void setAllowsSelection(bool allows) { allows_selection_ = allows; }
  bool allowsSelection() const { return allows_selection_; }
  void setAllowsMultipleSelection(bool allows);
  bool allowsMultipleSelection() const { return allows_multiple_; }
  void selectItemAtIndexPath(const IndexPath& ip);
  void deselectItemAtIndexPath(const IndexPath& ip);
  QList<IndexPath> indexPathsForSelectedItems() const;
  // What a tap on the item does (the harness and cells call it).
  void tapItemAtIndexPath(const IndexPath& ip);

  // The widget that holds the items (the viewport).
  QWidget* canvas() const { return viewport(); }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private slots:
  void onCellTapped(CollectionViewCell* cell);

 private:
  ICollectionViewDataSource* source() const;
  ICollectionViewDelegate* delegate() const;
  int columns() const;
  void relayout();
  void layoutVisible();
  void enqueueCell(CollectionViewCell* cell);
  void enqueueHeader(CollectionReusableView* header);
  bool validItem(const IndexPath& ip) const;

  CollectionViewFlowLayout layout_;
  ICollectionViewDataSource* source_ = nullptr;
  QPointer<QObject> source_object_;
  bool source_is_object_ = false;
  ICollectionViewDelegate* delegate_ = nullptr;
  QPointer<QObject> delegate_object_;
  bool delegate_is_object_ = false;
  std::vector<int> counts_;
  std::vector<int> tops_;  // top of each section's header in content coordinates
  int content_height_ = 0;
  std::map<IndexPath, CollectionViewCell*> visible_;
  std::map<int, CollectionReusableView*> headers_;
  QHash<QString, QList<CollectionReusableView*>> pool_;  // key: kind + '/' + identifier
  QHash<QString, std::function<CollectionViewCell*()>> cell_factories_;
  QHash<QString, std::function<CollectionReusableView*()>> view_factories_;
  std::set<IndexPath> selected_;
  bool allows_selection_ = true;
  bool allows_multiple_ = false;
  bool loaded_ = false;
  bool laying_out_ = false;
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_COLLECTION_VIEW_H_
