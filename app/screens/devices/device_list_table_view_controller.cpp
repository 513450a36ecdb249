/*
 * Shows one sync's devices as a two-section table beneath a header that sits above the table in a
 * slot of its own. Each appearance runs setup, which sorts the sync's trees and shares into
 * deviceTables_, fills the header and reloads the table. That order matters, because the header
 * reads localDevice_ and localTree_, which loadDataSource sets. The table's callbacks then find
 * their rows in deviceTables_ through entryAt. One configCell fills both the cells on screen and
 * the hidden cell that measures row heights, so the two agree.
 */
#include "app/screens/devices/device_list_table_view_controller.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

#include "app/platform/device.h"
#include "app/platform/images.h"
#include "app/platform/plain_text.h"
#include "app/platform/tab_bar_controller.h"
#include "app/screens/devices/device_list_cell.h"
#include "app/screens/tabbar/qu_tab_bar_view_controller.h"

namespace qv::screens {

using shell::ShareSyncInfoIOS;
using shell::TreeInfoIOS;

namespace {

// The reference points into the entry, so it lasts only as long as the entry does.
const shell::DeviceInfoIOS& DeviceOf(const DeviceListTableViewController::Entry& entry) {
  if (const auto* tree = std::get_if<TreeInfoIOS>(&entry)) return tree->device;
  return std::get<ShareSyncInfoIOS>(entry).device;
}

}  // namespace

void CallTabBarController(platform::ViewController* screen,
                          void (QuTabBarViewController::*method)()) {
  // The cast gives null when the screen has no tab bar controller or one of another class, and the
  // call is then skipped.
  if (auto* tabs = qobject_cast<QuTabBarViewController*>(screen->tabBarController())) {
    (tabs->*method)();
  }
}

DeviceListTableViewController::DeviceListTableViewController(QObject* parent)
    : platform::ViewController(parent) {
  setRestorationIdentifier(QStringLiteral("DeviceListTableViewController"));
}

void DeviceListTableViewController::loadView() {
  auto* view = new QWidget;
  auto* layout = new QVBoxLayout(view);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The slot stays empty until loadTableHeaderView puts the header in it; the table below has the
  // stretch and takes the remaining height.
  header_slot_ = new QWidget(view);
  header_slot_->setObjectName(QStringLiteral("deviceListHeaderSlot"));
  auto* slot_layout = new QVBoxLayout(header_slot_);
  slot_layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(header_slot_);
  table_ = new platform::TableView(view);
  table_->setObjectName(QStringLiteral("deviceListTable"));
  table_->setDataSource(this);
  table_->setDelegate(this);
  // The identifier must match the one tableViewCellForRowAtIndexPath dequeues, whose static_cast
  // counts on this factory making a DeviceListCell.
  table_->registerCellFactory(QStringLiteral("CellPeerDeviceList"),
                              [] { return new DeviceListCell; });
  layout->addWidget(table_, 1);
  setView(view);
}

// Asks for the view first, because table_ is null until loadView has run.
platform::TableView* DeviceListTableViewController::tableView() {
  view();
  return table_;
}

void DeviceListTableViewController::viewDidLoad() {
  tableView()->setRowHeight(70);
  tableView()->setEstimatedRowHeight(60);
  setTitle(QStringLiteral("设备列表"));
}

// Setting up here rather than in viewDidLoad lets a sync given by setSync while the screen was
// away show when it returns.
void DeviceListTableViewController::viewWillAppear(bool) {
  setup();
  CallTabBarController(this, &QuTabBarViewController::forbidSpeedBar);
}

// Undoes the forbidSpeedBar of viewWillAppear; without it the bar would stay forbidden on the next
// screen.
void DeviceListTableViewController::viewWillDisappear(bool) {
  CallTabBarController(this, &QuTabBarViewController::unForbidSpeedBar);
}

void DeviceListTableViewController::setup() {
  loadDataSource();
  loadTableHeaderView();
  tableView()->reloadData();
}

void DeviceListTableViewController::loadDataSource() {
  // Takes trees only. configCell relies on this when it gets a TreeInfoIOS out of a section 0
  // entry without asking for its kind.
  std::vector<Entry> mine;
  mine.reserve(sync_.trees.size());
  // Duplicates are kept: a device with both a share and a tree of the sync gets two rows.
  std::vector<Entry> others(sync_.share_syncs.begin(), sync_.share_syncs.end());
  for (const TreeInfoIOS& tree : sync_.trees) {
    // Tested before is_mine, since this device's tree can carry both flags and belongs in the
    // header, not in a row. If several trees are local, the last one wins.
    if (tree.is_local) {
      localDevice_ = tree.device;
      localTree_ = tree;
    } else if (tree.device.is_mine) {
      mine.emplace_back(tree);
    } else {
      others.emplace_back(tree);
    }
  }
  std::stable_sort(mine.begin(), mine.end(), &comparator);
  std::stable_sort(others.begin(), others.end(), &comparator);
  deviceTables_ = {std::move(mine), std::move(others)};
}

bool DeviceListTableViewController::comparator(const Entry& a, const Entry& b) {
  // Entries of different kinds compare as equal.
  if (a.index() != b.index()) return false;
  // Case-sensitive order goes by character codes, so "Zeta" comes before "alpha".
  return QString::compare(DeviceOf(a).device_name, DeviceOf(b).device_name, Qt::CaseSensitive) < 0;
}

// Types 1 and 2 get the phone; every other value, 0 included, gets the computer.
QString DeviceListTableViewController::deviceIconNameForType(int device_type) {
  return device_type == 1 || device_type == 2 ? QStringLiteral("icon-mobile")
                                              : QStringLiteral("icon-pc");
}

QPixmap DeviceListTableViewController::deviceIcon(const QString& name) {
  const QPixmap image = platform::Images::PixmapNamed(name);
  if (!image.isNull()) return image;
  // Outlines of a phone and of a screen on its stand, in the list's gray.
  QPixmap drawn(40, 40);
  // A new pixmap's pixels are undefined until filled.
  drawn.fill(Qt::transparent);
  QPainter painter(&drawn);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(120, 120, 120), 2));
  if (name == QStringLiteral("icon-mobile")) {
    painter.drawRoundedRect(QRectF(12, 3, 16, 34), 3, 3);
    painter.drawPoint(QPointF(20, 32));
  } else {
    // The screen's bottom edge is at 6 + 21 = 27, where the stand begins, and its middle is at 4 +
    // 32 / 2 = 20, the stand's x.
    painter.drawRoundedRect(QRectF(4, 6, 32, 21), 2, 2);
    painter.drawLine(QPointF(20, 27), QPointF(20, 33));
    painter.drawLine(QPointF(13, 34), QPointF(27, 34));
  }
  return drawn;
}

void DeviceListTableViewController::loadTableHeaderView() {
  view();
  // The header is built once and refilled by each later setup.
  if (!header_) {
    header_ = new DeviceListTableHeaderView(header_slot_);
    header_slot_->layout()->addWidget(header_);
  }
  QPixmap folder = platform::Images::PixmapNamed(QStringLiteral("ios-folder-share"));
  // Falls back to the plain folder, scaled to fit 48 by 48. If that is missing too, the image view
  // keeps what it had.
  if (folder.isNull()) {
    folder = platform::Images::PixmapNamed(QStringLiteral("ios-folder"))
                 .scaled(48, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  if (!folder.isNull()) header_->imageView->setPixmap(folder);
  platform::SetElidedPlainText(header_->label1, sync_.sync_name);
  platform::SetElidedPlainText(header_->label2,
                               localDevice_ ? localDevice_->device_name : QString());
  // Cutting the middle keeps both the start of the path and its last folder in sight. The line is
  // blank while no local tree is known.
  platform::SetElidedPlainText(header_->label3, localTree_ ? localTree_->tree_root : QString(),
                               Qt::ElideMiddle);
  // The height is taken twice: the first gives layoutSubviews room to place the lines, the second
  // picks up any change that layout made to them.
  const QSize size = header_->sizeThatFits(QSize());
  header_->setFixedHeight(size.height());
  header_->layoutSubviews();
  header_->setFixedHeight(header_->sizeThatFits(QSize()).height());
}

// Gives null for a path outside the two sections or past a section's end. The pointer is good only
// until loadDataSource replaces the tables.
const DeviceListTableViewController::Entry* DeviceListTableViewController::entryAt(
    const platform::IndexPath& ip) const {
  if (ip.section < 0 || ip.section > 1) return nullptr;
  const std::vector<Entry>& section = deviceTables_[ip.section];
  if (ip.row < 0 || ip.row >= static_cast<int>(section.size())) return nullptr;
  return &section[ip.row];
}

int DeviceListTableViewController::tableViewNumberOfRowsInSection(platform::TableView*,
                                                                  int section) {
  return section >= 0 && section <= 1 ? static_cast<int>(deviceTables_[section].size()) : 0;
}

void DeviceListTableViewController::configCell(DeviceListCell* cell,
                                               const platform::IndexPath& ip) {
  const Entry* entry = entryAt(ip);
  // A null cell or a path with no entry leaves everything untouched.
  if (cell == nullptr || entry == nullptr) return;
  const shell::DeviceInfoIOS& device = DeviceOf(*entry);
  cell->setIconLabelHidden(true);
  cell->iconImageView->setPixmap(deviceIcon(deviceIconNameForType(device.device_type)));
  // Both branches set the folder label's visibility, because a reused cell may come from the other
  // section.
  if (ip.section == 0) {
    cell->setMidDownLabelHidden(false);
    platform::SetElidedPlainText(cell->midDownLabel, std::get<TreeInfoIOS>(*entry).tree_root,
                                 Qt::ElideMiddle);
  } else {
    cell->setMidDownLabelHidden(true);
  }
  platform::SetElidedPlainText(cell->midUpLabel, device.device_name);
  // The empty string matters: it clears the creator mark a reused cell may still carry.
  cell->rightLabel->setText(device.device_id == sync_.creator.device_id ? QStringLiteral("创建者")
                                                                        : QString());
}

platform::TableViewCell* DeviceListTableViewController::tableViewCellForRowAtIndexPath(
    platform::TableView* table, const platform::IndexPath& ip) {
  auto* cell = static_cast<DeviceListCell*>(
      table->dequeueReusableCellWithIdentifier(QStringLiteral("CellPeerDeviceList")));
  configCell(cell, ip);
  return cell;
}

// A tap has no action here; the row only loses its highlight.
void DeviceListTableViewController::tableViewDidSelectRowAtIndexPath(
    platform::TableView* table, const platform::IndexPath& ip) {
  table->deselectRowAtIndexPathAnimated(ip, true);
}

int DeviceListTableViewController::tableViewHeightForRowAtIndexPath(platform::TableView*,
                                                                    const platform::IndexPath& ip) {
  // One laid-out cell, kept for the screen's life, measures every row.
  static QPointer<DeviceListCell> measure;
  // The cell is a child of the view and dies with it. The QPointer then turns null, and the next
  // call builds a new cell.
  if (!measure) {
    measure = new DeviceListCell;
    measure->setParent(view());
    measure->hide();
    // Measured at the screen's full width, since a cell without a size has no layout to measure.
    measure->resize(platform::Device::ScreenSize().width(), 70);
  }
  configCell(measure, ip);
  return measure->sizeThatFits(QSize(1000, 1000)).height();
}

QWidget* DeviceListTableViewController::tableViewViewForHeaderInSection(platform::TableView*,
                                                                        int section) {
  if (section == 0) return sectionHeaderViewWithText(QStringLiteral("我的设备"));
  if (section == 1) return sectionHeaderViewWithText(QStringLiteral("其他设备"));
  return nullptr;
}

// Returns a new widget without a parent on each call, so the caller has to take ownership.
QWidget* DeviceListTableViewController::sectionHeaderViewWithText(const QString& text) {
  // Looked up again on later calls as long as it is null, for instance while the first section has
  // no rows.
  if (!prototypeCell_) {
    prototypeCell_ = qobject_cast<DeviceListCell*>(tableView()->cellForRowAtIndexPath({0, 0}));
  }
  auto* header = new QWidget;
  header->setObjectName(text == QStringLiteral("我的设备") ? QStringLiteral("sectionMine")
                                                           : QStringLiteral("sectionOthers"));
  // Must equal tableViewHeightForHeaderInSection and the 44 the label's position is counted from.
  header->setFixedHeight(44);
  auto* label = new QLabel(text, header);
  label->setTextFormat(Qt::PlainText);
  label->setStyleSheet(QStringLiteral("color: lightgray"));
  QFont font = label->font();
  font.setPointSize(10);
  label->setFont(font);
  // Has to follow setFont, as the position below is worked out from the label's final height.
  label->adjustSize();
  // Titles start where the rows' icons do; a prototype cell not laid out yet has its icon at 0.
  const int x = prototypeCell_ && prototypeCell_->iconImageView->x() > 0
                    ? prototypeCell_->iconImageView->x()
                    : DeviceListCell::kIconLeft;
  // A label 15 high gets a gap of 3 and lands at y = 44 - 3 - 15 = 26.
  const int bottom_gap = static_cast<int>(0.2 * label->height());
  label->move(x, 44 - bottom_gap - label->height());
  return header;
}

}  // namespace qv::screens
