// The device lists: header, the two sections and their order, the creator mark, icons, self-sized
// rows, the speed bar forbidden while the list is shown; the device info list's rows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTextLayout>
#include <cmath>
#include <memory>

#include "app/platform/navigation_controller.h"
#include "app/platform/plain_text.h"
#include "app/platform/testing/ui_test_harness.h"
#include "app/platform/window.h"
#include "app/screens/devices/device_list_cell.h"
#include "app/screens/devices/device_list_table_view_controller.h"
#include "app/screens/devices/qu_device_info_table_view_controller.h"
#include "app/screens/tabbar/qu_tab_bar_view_controller.h"
#include "app/shell/qu_appearance_utils.h"

namespace qv::screens {
namespace {

using platform::testing::UiTestHarness;
using shell::DeviceInfoIOS;
using shell::ShareSyncInfoIOS;
using shell::SyncInfoIOS;
using shell::TreeInfoIOS;

DeviceInfoIOS Device(int id, const QString& name, int type, bool mine) {
  DeviceInfoIOS device;
  device.device_id = id;
  device.device_name = name;
  device.device_type = type;
  device.is_mine = mine;
  return device;
}

TreeInfoIOS Tree(int id, const DeviceInfoIOS& device, bool local) {
  TreeInfoIOS tree;
  tree.tree_id = id;
  tree.tree_root = QStringLiteral("/root/%1").arg(device.device_name);
  tree.device = device;
  tree.is_local = local;
  return tree;
}

// This phone, two of the user's own devices, a stranger's tree, and the stranger once more as a
// share (listed twice).
SyncInfoIOS SharedSync() {
  SyncInfoIOS sync;
  sync.sync_id = 7;
  sync.sync_name = QStringLiteral("照片");
  const DeviceInfoIOS phone = Device(0, QStringLiteral("我的手机"), 2, true);
  const DeviceInfoIOS zeta = Device(3, QStringLiteral("zeta"), 4, true);
  const DeviceInfoIOS alpha = Device(4, QStringLiteral("alpha"), 3, true);
  const DeviceInfoIOS stranger = Device(5, QStringLiteral("friend"), 1, false);
  sync.trees = {Tree(1, zeta, false), Tree(2, phone, true), Tree(3, alpha, false),
                Tree(4, stranger, false)};
  ShareSyncInfoIOS share;
  share.device = stranger;
  share.sync_perm = 3;
  sync.share_syncs = {share};
  sync.creator = zeta;
  return sync;
}

class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override { harness_ = std::make_unique<UiTestHarness>(); }
  void TearDown() override {
    harness_->window().setRootViewController(nullptr);
    harness_->drain();
    harness_.reset();
  }

  DeviceListTableViewController* ShowList(const SyncInfoIOS& sync) {
    auto* list = new DeviceListTableViewController;
    list->setSync(sync);
    harness_->window().setRootViewController(new platform::NavigationController(list));
    harness_->drain();
    return list;
  }

  static QString Name(const DeviceListTableViewController::Entry& e) {
    if (const auto* tree = std::get_if<TreeInfoIOS>(&e)) return tree->device.device_name;
    return std::get<ShareSyncInfoIOS>(e).device.device_name;
  }

  // A sync whose name, this device's name and this device's folder hold an underscore.
  static SyncInfoIOS UnderscoredSync() {
    SyncInfoIOS sync = SharedSync();
    sync.sync_name = QStringLiteral("工作_文档");
    sync.trees[1].tree_root = QStringLiteral("/home/用户/同步_工作_文档");
    sync.trees[1].device.device_name = QStringLiteral("我的_电脑");
    return sync;
  }

  // Each of the header's three lines is as tall as its text's line and cuts none of its ink.
  static void ExpectWholeHeaderLines(DeviceListTableViewController* list) {
    const auto drawn_line_height = [](const QLabel* label) {
      QTextLayout layout(platform::FullText(label), label->font());
      layout.beginLayout();
      const QTextLine line = layout.createLine();
      layout.endLayout();
      return static_cast<int>(std::ceil(line.height()));
    };
    ASSERT_NE(nullptr, list->headerView());
    for (const QLabel* label :
         {list->headerView()->label1, list->headerView()->label2, list->headerView()->label3}) {
      ASSERT_TRUE(label->text().contains(QLatin1Char('_'))) << label->text().toStdString();
      EXPECT_GE(label->height(), drawn_line_height(label))
          << label->text().toStdString() << " at " << label->font().pointSize() << " pt";
      EXPECT_EQ(platform::testing::UncutInkHeight(label), platform::testing::InkHeight(label))
          << label->text().toStdString() << " in a label " << label->height() << " px tall";
    }
  }

  std::unique_ptr<UiTestHarness> harness_;
};

TEST_F(DevicesTest, SectionsHeaderAndCreator) {
  DeviceListTableViewController* list = ShowList(SharedSync());
  EXPECT_EQ(QStringLiteral("设备列表"), list->title());
  const auto& tables = list->deviceTables();
  ASSERT_EQ(2u, tables[0].size());
  EXPECT_EQ(QStringLiteral("alpha"), Name(tables[0][0]));  // sorted by name
  EXPECT_EQ(QStringLiteral("zeta"), Name(tables[0][1]));
  ASSERT_EQ(2u, tables[1].size());  // the stranger as a share and as a tree
  EXPECT_EQ(QStringLiteral("friend"), Name(tables[1][0]));
  EXPECT_EQ(QStringLiteral("friend"), Name(tables[1][1]));
  ASSERT_NE(nullptr, list->headerView());
  EXPECT_EQ(QStringLiteral("照片"), list->headerView()->label1->text());
  EXPECT_EQ(QStringLiteral("我的手机"), list->headerView()->label2->text());
  EXPECT_EQ(QStringLiteral("/root/我的手机"), list->headerView()->label3->text());

  platform::TableView* table = list->tableView();
  ASSERT_EQ(2, table->numberOfSections());
  struct Row {
    int section, row;
    QString name, folder, right, icon;
    bool folder_shown;
  } rows[] = {
      {0, 0, "alpha", "/root/alpha", "", "icon-pc", true},
      {0, 1, "zeta", "/root/zeta", "创建者", "icon-pc", true},
      {1, 0, "friend", "", "", "icon-mobile", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name.toStdString());
    auto* cell = qobject_cast<DeviceListCell*>(table->cellForRowAtIndexPath({r.section, r.row}));
    ASSERT_NE(nullptr, cell);
    EXPECT_EQ(r.name, platform::FullText(cell->midUpLabel));
    EXPECT_EQ(r.right, cell->rightLabel->text());
    EXPECT_EQ(r.folder_shown, !cell->midDownLabel->isHidden());
    if (r.folder_shown) {
      // The whole path; the label shows as much of it as its width holds.
      EXPECT_EQ(r.folder, platform::FullText(cell->midDownLabel));
    }
    EXPECT_TRUE(cell->iconLabel->isHidden());
    // Self-sized: the row is as high as the laid-out cell says.
    EXPECT_EQ(cell->sizeThatFits(QSize(1000, 1000)).height(),
              list->tableViewHeightForRowAtIndexPath(table, {r.section, r.row}));
  }
  // The section titles.
  QWidget* mine = list->tableViewViewForHeaderInSection(table, 0);
  QWidget* others = list->tableViewViewForHeaderInSection(table, 1);
  ASSERT_NE(nullptr, mine);
  ASSERT_NE(nullptr, others);
  EXPECT_EQ(QStringLiteral("我的设备"), mine->findChild<QLabel*>()->text());
  EXPECT_EQ(QStringLiteral("其他设备"), others->findChild<QLabel*>()->text());
  EXPECT_EQ(nullptr, list->tableViewViewForHeaderInSection(table, 2));
  delete mine;
  delete others;
  harness_->screenshot(QStringLiteral("device-list-unit"));
}

// An underscore in the sync's name and in its folder's path lies below the Chinese glyphs'
// baseline: the header's lines are as tall as their texts' lines, descent included, so nothing
// of it is cut, at a phone's widths and a large window's.
TEST_F(DevicesTest, AnUnderscoreInTheHeaderShowsWhole) {
  for (const int width : {320, 375, 1000}) {
    SCOPED_TRACE(width);
    harness_->window().resize(width, 667);
    harness_->drain();
    DeviceListTableViewController* list = ShowList(UnderscoredSync());
    ExpectWholeHeaderLines(list);
  }
}

// As the program shows it: under the application's style sheet, pushed from the first tab. The
// style sheet polishes the labels once more after the first layout, while the header's lines are
// still narrow and cut their texts short; the lines keep the height of their whole texts.
TEST_F(DevicesTest, AnUnderscoreInTheHeaderShowsWholeUnderTheProgramsAppearance) {
  shell::QuAppearanceUtils::getInstance()->setupCustomedAppearance();
  shell::Appearance::apply();
  // The other cases of this binary run without it.
  struct PlainAgain {
    ~PlainAgain() { qApp->setStyleSheet(QString()); }
  } plain_again;
  SyncInfoIOS sync = UnderscoredSync();
  // Where the program keeps a sync's folder: long enough to be cut in the middle on a phone.
  sync.trees[1].tree_root =
      harness_->home() + QStringLiteral("/.local/share/quorvel/local_sync_dir/工作_文档");
  for (const int width : {320, 375, 1000}) {
    SCOPED_TRACE(width);
    harness_->window().resize(width, 667);
    harness_->drain();
    auto* tabs = new QuTabBarViewController;
    tabs->awakeFromNib();
    harness_->window().setRootViewController(tabs);
    harness_->drain();
    auto* nav = qobject_cast<platform::NavigationController*>(tabs->viewControllers().value(0));
    ASSERT_NE(nullptr, nav);
    auto* list = new DeviceListTableViewController;
    list->setSync(sync);
    nav->pushViewControllerAnimated(list, false);
    harness_->drain();
    ExpectWholeHeaderLines(list);
    harness_->screenshot(QStringLiteral("device-list-underscore-%1").arg(width));
  }
}

TEST_F(DevicesTest, OnlyThisDeviceOrNoLocalTree) {
  SyncInfoIOS alone;
  alone.sync_name = QStringLiteral("单机");
  alone.trees = {Tree(1, Device(0, QStringLiteral("我的手机"), 2, true), true)};
  DeviceListTableViewController* list = ShowList(alone);
  EXPECT_TRUE(list->deviceTables()[0].empty());
  EXPECT_TRUE(list->deviceTables()[1].empty());
  EXPECT_EQ(QStringLiteral("我的手机"), list->headerView()->label2->text());

  SyncInfoIOS remote = SharedSync();
  remote.trees.erase(remote.trees.begin() + 1);  // no tree of this device
  list = ShowList(remote);
  EXPECT_FALSE(list->localDevice().has_value());
  EXPECT_FALSE(list->localTree().has_value());
  EXPECT_TRUE(list->headerView()->label2->text().isEmpty());
  EXPECT_TRUE(list->headerView()->label3->text().isEmpty());
}

TEST_F(DevicesTest, IconsByDeviceType) {
  const struct {
    int type;
    const char* icon;
  } cases[] = {
      {1, "icon-mobile"}, {2, "icon-mobile"}, {3, "icon-pc"}, {4, "icon-pc"}, {0, "icon-pc"}};
  for (const auto& c : cases) {
    EXPECT_EQ(QString::fromLatin1(c.icon),
              DeviceListTableViewController::deviceIconNameForType(c.type));
    EXPECT_EQ(QString::fromLatin1(c.icon),
              QuDeviceInfoTableViewController::deviceIconNameForType(c.type));
  }
}

TEST_F(DevicesTest, TheSpeedBarIsForbiddenWhileTheListIsShown) {
  auto* tabs = new QuTabBarViewController;
  tabs->awakeFromNib();
  harness_->window().setRootViewController(tabs);
  harness_->drain();
  ASSERT_TRUE(tabs->shouldShowDownloading());
  auto* nav = qobject_cast<platform::NavigationController*>(tabs->viewControllers().value(0));
  ASSERT_NE(nullptr, nav);
  auto* list = new DeviceListTableViewController;
  list->setSync(SharedSync());
  nav->pushViewControllerAnimated(list, false);
  harness_->drain();
  EXPECT_FALSE(tabs->shouldShowDownloading());
  nav->popViewControllerAnimated(false);
  harness_->drain();
  EXPECT_TRUE(tabs->shouldShowDownloading());
}

TEST_F(DevicesTest, DeviceInfoListRows) {
  auto* info = new QuDeviceInfoTableViewController;
  info->setSync(SharedSync());
  harness_->window().setRootViewController(new platform::NavigationController(info));
  harness_->drain();
  EXPECT_EQ(QStringLiteral("在线设备"), info->title());
  ASSERT_EQ(3u, info->trees().size());  // every tree but this device's, in order
  EXPECT_EQ(QStringLiteral("zeta"), info->trees()[0].device.device_name);
  platform::TableViewCell* cell = info->tableView()->cellForRowAtIndexPath({0, 1});
  ASSERT_NE(nullptr, cell);
  EXPECT_EQ(QStringLiteral("alpha"), cell->findChild<QLabel*>(QStringLiteral("tag2"))->text());
  EXPECT_EQ(QStringLiteral("/root/alpha"),
            cell->findChild<QLabel*>(QStringLiteral("tag3"))->text());

  shell::QuAppearanceUtils* appearance = shell::QuAppearanceUtils::getInstance();
  const QSizeF saved = appearance->scaleAgainstIphone5s();
  appearance->setScaleAgainstIphone5s(QSizeF(1.0, 1.0));
  EXPECT_EQ(70, info->tableViewHeightForRowAtIndexPath(info->tableView(), {0, 0}));
  appearance->setScaleAgainstIphone5s(QSizeF(1.17, 1.5));
  EXPECT_EQ(105, info->tableViewHeightForRowAtIndexPath(info->tableView(), {0, 0}));
  appearance->setScaleAgainstIphone5s(saved);

  SyncInfoIOS alone;
  alone.trees = {Tree(1, Device(0, QStringLiteral("我的手机"), 2, true), true)};
  QuDeviceInfoTableViewController empty;
  empty.setSync(alone);
  empty.view();
  EXPECT_TRUE(empty.trees().empty());
}

}  // namespace
}  // namespace qv::screens
