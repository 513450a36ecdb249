// The rows and the header of the device list, and a cell class of the device list's storyboard
// scene that nothing fills.
#ifndef QV_APP_SCREENS_DEVICES_DEVICE_LIST_CELL_H_
#define QV_APP_SCREENS_DEVICES_DEVICE_LIST_CELL_H_

#include <QWidget>

#include "app/platform/table_view_cell.h"
#include "app/screens/sync_list/screen_scale.h"

class QLabel;

namespace qv::screens {

// One device: icon (with an optional label under it), the device's name above the folder of its
// tree, and "创建者" on the right for the sync's creator.
//
// Thread contract: main thread only.
class DeviceListCell : public platform::TableViewCell {
  Q_OBJECT

 public:
  // Where the device icon starts; the list's section titles line up with it.
  static constexpr int kIconLeft = 15;

  explicit DeviceListCell(QWidget* parent = nullptr);

  QLabel* iconImageView = nullptr;
  QLabel* iconLabel = nullptr;
  QLabel* midUpLabel = nullptr;
  QLabel* midDownLabel = nullptr;
  QLabel* rightLabel = nullptr;
  LayoutConstraint imageCenterY{0};
  LayoutConstraint imageLabelSpaceY{2};
  LayoutConstraint midUpLabelSpaceMidDownLabel{4};
  LayoutConstraint midUpLabelCenterY{0};
  bool holdsMidSpace() const { return holds_mid_space_; }

  void setMidDownLabelHidden(bool hidden);
  void setIconLabelHidden(bool hidden);
  void makeMidUpLabelCenterVertically();
  void makeMidDownLabelAppear();
  void centerYAlignIconImageViewAndIconLabel();
  void centerYAlignIconImageViewOnly();
  QSize sizeThatFits(const QSize& size) const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();
  bool holds_mid_space_ = true;
};

// The device list's header: the shared-folder picture, the sync's name, this device's name and
// this device's folder of the sync.
class DeviceListTableHeaderView : public QWidget {
  Q_OBJECT

 public:
  explicit DeviceListTableHeaderView(QWidget* parent = nullptr);

  // The space between two of the three lines.
  static constexpr int kHeaderLineGap = 3;

  QLabel* imageView = nullptr;
  QLabel* label1 = nullptr;
  QLabel* label2 = nullptr;
  QLabel* label3 = nullptr;
  LayoutConstraint Label2CenterY{0};

  QSize sizeThatFits(const QSize& size) const;
  void layoutSubviews();

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

// A cell of the storyboard with no behaviour of its own.
class SyncCellInDeviceList : public platform::TableViewCell {
  Q_OBJECT

 public:
  explicit SyncCellInDeviceList(QWidget* parent = nullptr);
  QLabel* imgView = nullptr;
  QLabel* label1 = nullptr;
  QLabel* label2 = nullptr;
  QLabel* label3 = nullptr;
};

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_DEVICES_DEVICE_LIST_CELL_H_
