// The sync list's row of one sync and the action row that opens directly below it.
#ifndef QV_APP_SCREENS_SYNC_LIST_SYNC_CELL_H_
#define QV_APP_SCREENS_SYNC_LIST_SYNC_CELL_H_

#include <QPoint>

#include "app/platform/table_view_cell.h"
#include "app/screens/sync_list/screen_scale.h"

class QLabel;
class QToolButton;

namespace qv::screens {

// One sync: its name, its device count (or the passphrase-mismatch text), the fold arrow that
// opens the action row and the favourite mark. The list fills the texts and images.
//
// Thread contract: main thread only.
class SyncCell : public platform::TableViewCell {
  Q_OBJECT

 public:
  explicit SyncCell(QWidget* parent = nullptr);

  QLabel* syncname = nullptr;
  QLabel* devcnt = nullptr;
  QLabel* syncdiricon = nullptr;
  QToolButton* favor = nullptr;
  QLabel* favorMark = nullptr;
  QLabel* speed = nullptr;
  // Set by the list the first time it sets the cell up, so the fold arrow gets one target.
  bool isReused = false;

  void awakeFromNib() override;
  // Places the name and the status line again, as tall as their texts need: the list calls it
  // after it sets the texts.
  void layoutLabels();

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

// The action row: favourite, device list and delete. A touch anywhere in the row presses one of
// the three buttons, chosen by the touch's position against the midpoints between the buttons'
// centres, so the whole width is three wide tap zones.
//
// Thread contract: main thread only.
class EditCell : public platform::TableViewCell {
  Q_OBJECT

 public:
  explicit EditCell(QWidget* parent = nullptr);

  QToolButton* favor = nullptr;
  QToolButton* devlist = nullptr;
  QToolButton* del = nullptr;
  QLabel* favorLabel = nullptr;
  QLabel* deviceListLabel = nullptr;
  // Horizontal spacings (between the buttons, and at the edges) that grow with the screen width.
  LayoutConstraint hscalable1{48};
  LayoutConstraint hscalable2{40};

  void awakeFromNib() override;
  // A touch that ended at x in the content view: presses the chosen button when it is enabled.
  // Answers the chosen button (also when disabled).
  QToolButton* touchesEndedAt(const QPoint& position);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void placeButtons();
};

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_SYNC_LIST_SYNC_CELL_H_
