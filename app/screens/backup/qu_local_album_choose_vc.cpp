#include "app/screens/backup/qu_local_album_choose_vc.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>

#include "app/platform/bar_items.h"
#include "app/platform/dispatch.h"
#include "app/platform/images.h"
#include "app/platform/navigation_controller.h"
#include "app/shell/platform_log.h"
#include "app/shell/qu_appearance_utils.h"
#include "app/shell/qu_backup_manager.h"

namespace qv::screens {

void CustomCellBackground::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 5, 5);
  p.setPen(QPen(Qt::black, 5));
  p.drawPath(path);
  p.fillPath(path, QColor::fromRgbF(0.529, 0.808, 0.922, 1));
}

void Cell::initWithCoder() {
  setSelectedBackgroundView(new CustomCellBackground);
  setStyleSheet(QStringLiteral("border-radius: 5px;"));
}

QuLocalAlbumChooseVc::QuLocalAlbumChooseVc(shell::QuBackupManager* manager, QObject* parent)
    : platform::ViewController(parent),
      manager_(manager != nullptr ? manager : shell::QuBackupManager::getInstance()) {}

void QuLocalAlbumChooseVc::loadView() {
  platform::CollectionViewFlowLayout layout;
  layout.itemSize = QSize(80, 80);
  layout.minimumInteritemSpacing = 0;
  layout.minimumLineSpacing = 0;
  layout.headerReferenceSize = QSize(20, 20);
  collection_view_ = new platform::CollectionView(layout);
  collection_view_->setObjectName(QStringLiteral("albumGrid"));
  setView(collection_view_);
}

void QuLocalAlbumChooseVc::viewDidLoad() {
  collection_view_->setShowsVerticalScrollIndicator(false);
  navigationItem()->setTitle(QStringLiteral("恢复"));
  customed_editor_ =
      new shell::QuTableViewCustomedEditor(this, QStringLiteral("any"), QString(), true);
  customed_editor_->setParent(this);
  collection_view_->setAllowsSelection(true);
  collection_view_->registerClassForCellWithReuseIdentifier([] { return new Cell; },
                                                            kCollectionViewCell);
  collection_view_->registerClassForSupplementaryViewOfKindWithReuseIdentifier(
      [] { return new platform::CollectionReusableView; },
      platform::kCollectionElementKindSectionHeader, kCollectviewHeader);
  collection_view_->setAutoFillBackground(true);
  QPalette pal = collection_view_->palette();
  pal.setColor(QPalette::Base, Qt::white);
  pal.setColor(QPalette::Window, Qt::white);
  collection_view_->setPalette(pal);
  collection_view_->setDataSource(this);
  collection_view_->setDelegate(this);
  loadDataSource();
}

void QuLocalAlbumChooseVc::loadDataSource() {
  assets_ = manager_ != nullptr ? manager_->alGroups() : QMap<QString, QList<shell::AssetRef>>();
  issel_.clear();
  for (auto it = assets_.cbegin(); it != assets_.cend(); ++it) {
    issel_.insert(it.key(), QList<bool>(it->size(), false));
  }
  const shell::DateFormatter& day = shell::QuAppearanceUtils::getInstance()->dateFormater();
  all_creation_dates_ = assets_.keys();
  std::sort(all_creation_dates_.begin(), all_creation_dates_.end(),
            [&day](const QString& a, const QString& b) {
              return day.dateFromString(a) > day.dateFromString(b);
            });
  QPointer<QuLocalAlbumChooseVc> self(this);
  platform::DispatchMainAsync([self] {
    if (self != nullptr && self->collection_view_ != nullptr) self->collection_view_->reloadData();
  });
}

void QuLocalAlbumChooseVc::setEditingAnimated(bool editing, bool animated) {
  platform::ViewController::setEditingAnimated(editing, animated);
  if (editing) {
    showBottomToolbar();
    resetIsselWithBool(false);
    if (collection_view_ != nullptr) collection_view_->setAllowsMultipleSelection(true);
    QPointer<QuLocalAlbumChooseVc> self(this);
    platform::DispatchMainAsync([self] {
      if (self != nullptr && self->collection_view_ != nullptr)
        self->collection_view_->reloadData();
    });
  } else {
    contentSelectionFinished();
  }
}

void QuLocalAlbumChooseVc::contentSelectionFinished() {
  resetIsselWithBool(false);
  if (platform::NavigationController* nav = navigationController()) nav->setToolbarHidden(true);
  QPointer<QuLocalAlbumChooseVc> self(this);
  platform::DispatchMainAsync([self] {
    if (self == nullptr || self->collection_view_ == nullptr) return;
    self->collection_view_->reloadData();
    self->collection_view_->setAllowsMultipleSelection(false);
  });
}

void QuLocalAlbumChooseVc::resetIsselWithBool(bool flag) {
  for (auto it = issel_.begin(); it != issel_.end(); ++it) std::fill(it->begin(), it->end(), flag);
}

void QuLocalAlbumChooseVc::selectAllCells() {
  if (!isEditing()) return;
  resetIsselWithBool(true);
  if (collection_view_ != nullptr) collection_view_->reloadData();
}

void QuLocalAlbumChooseVc::deSelectAllCells() {
  if (!isEditing()) return;
  resetIsselWithBool(false);
  if (collection_view_ != nullptr) collection_view_->reloadData();
}

void QuLocalAlbumChooseVc::showBottomToolbar() {
  auto* button = new platform::BarButtonItem(
      navigationItem()->title(), [this] { backupSelectedItems(); }, this);
  button->setObjectName(QStringLiteral("albumFinish"));
  QImage art = platform::Images::ImageNamed(QStringLiteral("exitHighLight"));
  if (!art.isNull()) button->setImage(QPixmap::fromImage(art));
  QPointer<QuLocalAlbumChooseVc> self(this);
  platform::DispatchMainAsync([self, button] {
    if (self == nullptr) return;
    self->setToolbarItems({button});
    if (platform::NavigationController* nav = self->navigationController()) {
      nav->setToolbarHidden(false);
    }
  });
}

void QuLocalAlbumChooseVc::backupSelectedItems() {
  const QMap<QString, QList<bool>> copy = issel_;
  QPointer<QuLocalAlbumChooseVc> self(this);
  platform::DispatchGlobalAsync([copy, self] {
    for (auto it = copy.cbegin(); it != copy.cend(); ++it) {
      const int count = static_cast<int>(std::count(it->cbegin(), it->cend(), true));
      shell::PlatformLog(QStringLiteral("date: %1 sel cnt: %2").arg(it.key()).arg(count));
    }
    platform::DispatchMainAsync([self] {
      if (self == nullptr) return;
      if (self->customed_editor_ != nullptr) self->customed_editor_->reset();
      if (platform::NavigationController* nav = self->navigationController()) {
        nav->popViewControllerAnimated(true);
      } else if (self->presentingViewController() != nullptr) {
        // Presented by itself rather than pushed: closing means dismissing.
        self->dismissViewControllerAnimatedCompletion(true);
      }
    });
  });
}

void QuLocalAlbumChooseVc::userDidPressTrashButton() {
  if (customed_editor_ != nullptr) customed_editor_->reset();
  shell::PlatformLog(QStringLiteral("calling: userDidPressTrashButton:"));
}
void QuLocalAlbumChooseVc::userDidPressMoveButton() {
  if (customed_editor_ != nullptr) customed_editor_->reset();
  shell::PlatformLog(QStringLiteral("calling: userDidPressMoveButton:"));
}
void QuLocalAlbumChooseVc::userDidPressMarkButton() {
  if (customed_editor_ != nullptr) customed_editor_->reset();
  shell::PlatformLog(QStringLiteral("calling: userDidPressMarkButton:"));
}
void QuLocalAlbumChooseVc::suerDidPressAddButton() {
  if (customed_editor_ != nullptr) customed_editor_->reset();
  shell::PlatformLog(QStringLiteral("calling: suerDidPressAddButton:"));
}

int QuLocalAlbumChooseVc::numberOfSectionsInCollectionView(platform::CollectionView*) {
  return all_creation_dates_.size();
}

int QuLocalAlbumChooseVc::collectionViewNumberOfItemsInSection(platform::CollectionView*,
                                                               int section) {
  if (section < 0 || section >= all_creation_dates_.size()) return 0;
  return assets_.value(all_creation_dates_[section]).size();
}

platform::CollectionViewCell* QuLocalAlbumChooseVc::collectionViewCellForItemAtIndexPath(
    platform::CollectionView* view, const platform::IndexPath& ip) {
  auto* cell = qobject_cast<Cell*>(
      view->dequeueReusableCellWithReuseIdentifierForIndexPath(kCollectionViewCell, ip));
  if (cell == nullptr) return nullptr;
  const QString day = all_creation_dates_.value(ip.section);
  if (cell->image == nullptr) {
    const QRect bounds = cell->contentView()->rect();
    cell->image = new QLabel(cell->contentView());
    cell->image->setGeometry(0, 0, std::max(bounds.width(), 80), std::max(bounds.height(), 80));
    cell->image->setScaledContents(true);
    cell->selectionIcon = new QLabel(cell->contentView());
    cell->selectionIcon->setGeometry(std::max(bounds.width(), 80) - 18 - 5, 5, 18, 18);
    cell->selectionIcon->setScaledContents(true);
  }
  const QList<shell::AssetRef> assets = assets_.value(day);
  if (ip.row < assets.size()) cell->image->setText(assets[ip.row]->fileName());
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(cell->graphicsEffect());
  if (effect == nullptr) {
    effect = new QGraphicsOpacityEffect(cell);
    cell->setGraphicsEffect(effect);
  }
  if (isEditing()) {
    effect->setOpacity(0.6);
    const bool ticked = issel_.value(day).value(ip.row);
    cell->selectionIcon->setVisible(ticked);
    if (ticked) {
      cell->selectionIcon->setStyleSheet(
          QStringLiteral("background: white; border: 1px solid white; border-radius: 9px; color: "
                         "rgb(0,117,255);"));
      cell->selectionIcon->setText(QStringLiteral("✓"));
    }
  } else {
    effect->setOpacity(1.0);
    cell->selectionIcon->setVisible(false);
  }
  return cell;
}

platform::CollectionReusableView*
QuLocalAlbumChooseVc::collectionViewViewForSupplementaryElementOfKindAtIndexPath(
    platform::CollectionView* view, const QString& kind, const platform::IndexPath& ip) {
  if (kind != platform::kCollectionElementKindSectionHeader) return nullptr;
  platform::CollectionReusableView* header =
      view->dequeueReusableSupplementaryViewOfKindWithReuseIdentifierForIndexPath(
          kind, kCollectviewHeader, ip);
  if (header == nullptr) return nullptr;
  auto* label = header->findChild<QLabel*>(QStringLiteral("headerLabel"));
  if (label == nullptr) {
    label = new QLabel(header);
    label->setObjectName(QStringLiteral("headerLabel"));
    label->setProperty("tag", 1);
    label->setGeometry(header->rect());
  }
  label->setText(all_creation_dates_.value(ip.section));
  return header;
}

void QuLocalAlbumChooseVc::collectionViewDidSelectItemAtIndexPath(platform::CollectionView* view,
                                                                  const platform::IndexPath& ip) {
  if (!isEditing()) return;
  const QString day = all_creation_dates_.value(ip.section);
  if (!issel_.contains(day) || ip.row >= issel_[day].size()) return;
  const bool flag = !issel_[day][ip.row];
  QPointer<QuLocalAlbumChooseVc> self(this);
  QPointer<platform::CollectionView> grid(view);
  platform::DispatchMainAsync([self, grid, day, ip, flag] {
    if (self == nullptr) return;
    self->issel_[day][ip.row] = flag;
    if (grid != nullptr) grid->reloadItemsAtIndexPaths({ip});
  });
}

}  // namespace qv::screens
