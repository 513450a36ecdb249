// A grid of the phone's photos and videos, one section per day taken (newest first), in which the
// user ticks items to restore. Its items come from the backup manager, which is inactive in this
// program, so the grid is empty.
#ifndef QV_APP_SCREENS_BACKUP_QU_LOCAL_ALBUM_CHOOSE_VC_H_
#define QV_APP_SCREENS_BACKUP_QU_LOCAL_ALBUM_CHOOSE_VC_H_

#include <QLabel>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QStringList>

#include "app/platform/collection_view.h"
#include "app/platform/refresh_control.h"
#include "app/platform/view_controller.h"
#include "app/shell/backup_sources.h"
#include "app/shell/qu_table_view_customed_editor.h"

namespace qv::shell {
class QuBackupManager;
}

namespace qv::screens {

inline const QString kCollectionViewCell = QStringLiteral("kCollectionViewCell");
inline const QString kCollectviewHeader = QStringLiteral("collectviewHeader");

// The rounded selection background of a cell made from an archive.
class CustomCellBackground : public QWidget {
  Q_OBJECT

 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class Cell : public platform::CollectionViewCell {
  Q_OBJECT

 public:
  using platform::CollectionViewCell::CollectionViewCell;
  // As a cell made from an archive: the selection background and rounded corners.
  void initWithCoder();

  QPointer<QLabel> image;
  QPointer<QLabel> selectionIcon;
};

// Thread contract: main thread only; the final count runs on the global queue over a copy.
class QuLocalAlbumChooseVc : public platform::ViewController,
                             public platform::ICollectionViewDataSource,
                             public platform::ICollectionViewDelegate,
                             public shell::IQuTableViewCustomedEditorTarget {
  Q_OBJECT

 public:
  // The manager whose groups are shown; by default the shared one (none in this program).
  explicit QuLocalAlbumChooseVc(shell::QuBackupManager* manager = nullptr,
                                QObject* parent = nullptr);

  void loadDataSource();
  void setEditingAnimated(bool editing, bool animated) override;
  void contentSelectionFinished();
  void resetIsselWithBool(bool flag);
  void selectAllCells() override;
  void deSelectAllCells() override;
  void showBottomToolbar();
  void backupSelectedItems();
  void userDidPressTrashButton();
  void userDidPressMoveButton();
  void userDidPressMarkButton();
  void suerDidPressAddButton();

  int numberOfSectionsInCollectionView(platform::CollectionView*) override;
  int collectionViewNumberOfItemsInSection(platform::CollectionView*, int section) override;
  platform::CollectionViewCell* collectionViewCellForItemAtIndexPath(
      platform::CollectionView* view, const platform::IndexPath& ip) override;
  platform::CollectionReusableView* collectionViewViewForSupplementaryElementOfKindAtIndexPath(
      platform::CollectionView* view, const QString& kind, const platform::IndexPath& ip) override;
  void collectionViewDidSelectItemAtIndexPath(platform::CollectionView* view,
                                              const platform::IndexPath& ip) override;
  // With multiple selection a second tap on an item arrives as a deselection: it inverts the
  // tick all the same.
  void collectionViewDidDeselectItemAtIndexPath(platform::CollectionView* view,
                                                const platform::IndexPath& ip) override {
    collectionViewDidSelectItemAtIndexPath(view, ip);
  }

  platform::CollectionView* collectionView() const { return collection_view_; }
  shell::QuTableViewCustomedEditor* customedEditor() const { return customed_editor_; }
  const QMap<QString, QList<bool>>& issel() const { return issel_; }
  const QStringList& allCreationDates() const { return all_creation_dates_; }

 protected:
  void loadView() override;
  void viewDidLoad() override;

 private:
  shell::QuBackupManager* manager_;
  QPointer<shell::QuTableViewCustomedEditor> customed_editor_;
  QMap<QString, QList<shell::AssetRef>> assets_;
  QMap<QString, QList<bool>> issel_;
  QStringList all_creation_dates_;
  platform::CollectionView* collection_view_ = nullptr;
};

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_BACKUP_QU_LOCAL_ALBUM_CHOOSE_VC_H_
