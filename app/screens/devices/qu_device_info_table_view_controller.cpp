/*
 * Lists the sync's trees on other devices, one row each with icon, device name and folder, in the
 * sync's own order. viewDidLoad copies those trees into trees_ once, so the sync has to be set
 * before the view loads. Cells are filled by looking up their labels by object name, and the icons
 * come from DeviceListTableViewController.
 */
#include "app/screens/devices/qu_device_info_table_view_controller.h"

#include <QLabel>
#include <QPointer>
#include <cmath>

#include "app/platform/dispatch.h"
#include "app/platform/images.h"
#include "app/screens/devices/device_list_table_view_controller.h"
#include "app/screens/sync_list/screen_scale.h"

namespace qv::screens {

namespace {

// The storyboard's prototype "DeviceInfo": an image view and two labels, told apart by tag.
class DeviceInfoCell : public platform::TableViewCell {
 public:
  // The object names are the link to tableViewCellForRowAtIndexPath; a label renamed here would
  // stay empty there. The name ends at 14 + 22 = 36 and the folder runs from 38 to 56, inside a
  // row of 70.
  DeviceInfoCell() : platform::TableViewCell(kStyleDefault, QStringLiteral("DeviceInfo")) {
    auto* icon = new QLabel(contentView());
    icon->setObjectName(QStringLiteral("tag1"));
    icon->setGeometry(15, 15, 40, 40);
    auto* name = new QLabel(contentView());
    name->setObjectName(QStringLiteral("tag2"));
    name->setGeometry(67, 14, 240, 22);
    auto* folder = new QLabel(contentView());
    folder->setObjectName(QStringLiteral("tag3"));
    folder->setGeometry(67, 38, 240, 18);
    folder->setStyleSheet(QStringLiteral("color: gray"));
    // Otherwise QLabel would guess the format and could render a device name or path holding tags
    // as rich text.
    for (QLabel* label : {name, folder}) label->setTextFormat(Qt::PlainText);
  }
};

}  // namespace

QuDeviceInfoTableViewController::QuDeviceInfoTableViewController(QObject* parent)
    : platform::TableViewController(parent) {
  setRestorationIdentifier(QStringLiteral("QuDeviceInfoTableViewController"));
}

QString QuDeviceInfoTableViewController::deviceIconNameForType(int device_type) {
  return DeviceListTableViewController::deviceIconNameForType(device_type);
}

void QuDeviceInfoTableViewController::viewDidLoad() {
  trees_.clear();
  for (const shell::TreeInfoIOS& tree : sync_.trees) {
    // Trees of other accounts' devices stay in too; only the local flag counts, and shares are not
    // listed.
    if (!tree.is_local) trees_.push_back(tree);
  }
  platform::TableView* table = tableView();
  table->setRowHeight(70);
  table->setAllowsSelection(false);
  table->registerCellFactory(QStringLiteral("DeviceInfo"), [] { return new DeviceInfoCell; });
  setTitle(QStringLiteral("在线设备"));
}

platform::TableViewCell* QuDeviceInfoTableViewController::tableViewCellForRowAtIndexPath(
    platform::TableView* table, const platform::IndexPath& ip) {
  platform::TableViewCell* cell =
      table->dequeueReusableCellWithIdentifier(QStringLiteral("DeviceInfo"));
  // A row outside trees_ gets its cell back unfilled.
  if (cell == nullptr || ip.row < 0 || ip.row >= static_cast<int>(trees_.size())) return cell;
  const shell::TreeInfoIOS& tree = trees_[ip.row];
  if (auto* icon = cell->findChild<QLabel*>(QStringLiteral("tag1"))) {
    icon->setPixmap(
        DeviceListTableViewController::deviceIcon(deviceIconNameForType(tree.device.device_type)));
  }
  if (auto* name = cell->findChild<QLabel*>(QStringLiteral("tag2"))) {
    name->setText(tree.device.device_name);
  }
  if (auto* folder = cell->findChild<QLabel*>(QStringLiteral("tag3"))) {
    folder->setText(tree.tree_root);
  }
  return cell;
}

int QuDeviceInfoTableViewController::tableViewHeightForRowAtIndexPath(platform::TableView*,
                                                                      const platform::IndexPath&) {
  // Rounds instead of cutting off: a height factor of 1.5 gives 105, and 1.17 gives 81.9 and so
  // 82, not 81.
  return static_cast<int>(std::lround(70 * CurrentScreenScale().height));
}

void QuDeviceInfoTableViewController::tableViewDidSelectRowAtIndexPath(
    platform::TableView* table, const platform::IndexPath& ip) {
  // The table may be destroyed before the delay ends, so the callback holds a weak pointer and
  // checks it.
  QPointer<platform::TableView> weak(table);
  platform::DispatchAfter(200, [weak, ip] {
    if (weak) weak->deselectRowAtIndexPathAnimated(ip, true);
  });
}

}  // namespace qv::screens
