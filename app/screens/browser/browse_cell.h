// The row of one entry of the directory browser: icon or thumbnail, name, the star with its
// caption, and the tip "正在下载中" under the name while a favourite has no local copy yet.
#ifndef QV_APP_SCREENS_BROWSER_BROWSE_CELL_H_
#define QV_APP_SCREENS_BROWSER_BROWSE_CELL_H_

#include <QColor>
#include <QList>
#include <QPixmap>
#include <QString>
#include <memory>
#include <vector>

#include "app/platform/table_view_cell.h"
#include "app/shell/sync_models.h"

class QLabel;
class QMovie;
class QToolButton;

namespace qv::screens {

class ThumbnailCache;

// One layout rule of the cell's content view. The content view holds a set of them; the cell
// lays its widgets out by which are held, as the rules of the two layouts say.
struct LayoutConstraint {
  QString name;
};

// Thread contract: main thread only.
class BrowseCell : public platform::TableViewCell {
  Q_OBJECT

 public:
  static inline const QString kReuseIdentifier = QStringLiteral("BrowseCell");

  explicit BrowseCell(QWidget* parent = nullptr);
  ~BrowseCell() override;

  // Shared by every cell, by the favourite flag.
  static QPixmap favoredIcon(bool favoured);
  static QString favoredTitle(bool favoured);
  static QColor favoredColor(bool favoured);

  // Shows the entry; thumbnails may be null (after a memory warning).
  void setupWith(const shell::FileMetaIOS& meta, const ThumbnailCache* thumbnails);
  void setFavored(bool favoured);
  bool favored() const;
  void updateDownloadingStatus(bool downloading);
  bool isDownloading() const { return downloading_; }
  // The state of this device's folder of the sync as it concerns this entry
  // (shell::LocalFolderState::at): 0, or the code that says why it cannot sync (its folder missing
  // or not mounted, a folder inside that holds the entry waiting for its disk, waiting for its
  // records, or not to be read or written whole). While it cannot, nothing downloads: the tip of a
  // favourite without its local copy says why instead; a folder this device cannot write keeps no
  // favourite in step, so every favourite says it. Set before setupWith.
  void setFolderState(const shell::LocalFolderState& state);
  // The same for the whole folder's code alone.
  void setFolderState(int state);

  void removeConstraintsForContentView(const QList<const LayoutConstraint*>& list);
  void addConstraintsForContentView(const QList<const LayoutConstraint*>& list);
  // The rules the content view holds now, in the order they were added.
  QList<const LayoutConstraint*> contentConstraints() const { return held_; }

  void awakeFromNib() override;
  // Back to the star and caption a new cell shows: the table hands the cell out for another
  // entry, and setFavored changes the caption's colour only when the flag changes.
  void prepareForReuse() override;

  // Outlets.
  QLabel* icon = nullptr;
  QLabel* filename = nullptr;
  QLabel* downloadingTip = nullptr;
  QToolButton* favor = nullptr;
  QLabel* favorTitle = nullptr;
  QList<const LayoutConstraint*> constraintsWhenDownloading;
  QList<const LayoutConstraint*> normalConstraints;
  // Set by the browser once it has installed the star's action.
  bool actionInstalled = false;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void setStarImage(const QPixmap& image);
  void showIcon(const QPixmap& pixmap);
  void layoutContent();
  void showTip();

  std::vector<std::unique_ptr<LayoutConstraint>> owned_;
  QList<const LayoutConstraint*> held_;
  QPixmap star_image_;
  QMovie* movie_ = nullptr;
  bool downloading_ = false;
  shell::LocalFolderState folder_state_;
};

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_BROWSER_BROWSE_CELL_H_
