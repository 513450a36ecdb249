// Which devices hold a sync: a header with the sync's and this device's names and this device's
// folder, then "我的设备" (this account's other devices with a tree of the sync) and "其他设备"
// (devices of other accounts: shares and their trees). It reads only the sync object it was given.
#ifndef QV_APP_SCREENS_DEVICES_DEVICE_LIST_TABLE_VIEW_CONTROLLER_H_
#define QV_APP_SCREENS_DEVICES_DEVICE_LIST_TABLE_VIEW_CONTROLLER_H_

#include <QPixmap>
#include <QPointer>
#include <array>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "app/platform/refresh_control.h"
#include "app/platform/table_view.h"
#include "app/platform/view_controller.h"
#include "app/screens/devices/device_list_cell.h"
#include "app/shell/sync_models.h"

namespace qv::screens {

class DeviceListCell;
class DeviceListTableHeaderView;

// Thread contract: main thread only.
class DeviceListTableViewController : public platform::ViewController,
                                      public platform::ITableViewDataSource,
                                      public platform::ITableViewDelegate {
  Q_OBJECT

 public:
  using Entry = std::variant<shell::TreeInfoIOS, shell::ShareSyncInfoIOS>;

  explicit DeviceListTableViewController(QObject* parent = nullptr);

  void setSync(const shell::SyncInfoIOS& sync) { sync_ = sync; }
  const shell::SyncInfoIOS& sync() const { return sync_; }

  void setup();
  void loadDataSource();
  void loadTableHeaderView();
  static bool comparator(const Entry& a, const Entry& b);
  static QString deviceIconNameForType(int device_type);
  // The image of that name, or a drawn stand-in when the bundle has none.
  static QPixmap deviceIcon(const QString& name);
  void configCell(DeviceListCell* cell, const platform::IndexPath& ip);
  QWidget* sectionHeaderViewWithText(const QString& text);

  const std::array<std::vector<Entry>, 2>& deviceTables() const { return deviceTables_; }
  const std::optional<shell::DeviceInfoIOS>& localDevice() const { return localDevice_; }
  const std::optional<shell::TreeInfoIOS>& localTree() const { return localTree_; }
  platform::TableView* tableView();
  DeviceListTableHeaderView* headerView() const { return header_; }

  int numberOfSectionsInTableView(platform::TableView*) override { return 2; }
  int tableViewNumberOfRowsInSection(platform::TableView*, int section) override;
  platform::TableViewCell* tableViewCellForRowAtIndexPath(platform::TableView* table,
                                                          const platform::IndexPath& ip) override;
  void tableViewDidSelectRowAtIndexPath(platform::TableView* table,
                                        const platform::IndexPath& ip) override;
  int tableViewHeightForRowAtIndexPath(platform::TableView* table,
                                       const platform::IndexPath& ip) override;
  int tableViewHeightForHeaderInSection(platform::TableView*, int) override { return 44; }
  QWidget* tableViewViewForHeaderInSection(platform::TableView*, int section) override;
  bool tableViewCanEditRowAtIndexPath(platform::TableView*, const platform::IndexPath&) override {
    return false;
  }

 protected:
  void loadView() override;
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;

 private:
  const Entry* entryAt(const platform::IndexPath& ip) const;

  shell::SyncInfoIOS sync_;
  std::array<std::vector<Entry>, 2> deviceTables_;
  std::optional<shell::DeviceInfoIOS> localDevice_;
  std::optional<shell::TreeInfoIOS> localTree_;
  QPointer<DeviceListCell> prototypeCell_;
  QPointer<platform::TableView> table_;
  QPointer<DeviceListTableHeaderView> header_;
  QWidget* header_slot_ = nullptr;
};

class QuTabBarViewController;

// Calls the speed bar's forbid or unforbid on the tab bar that holds the screen, when it is the
// application's tab bar.
void CallTabBarController(platform::ViewController* screen,
                          void (QuTabBarViewController::*method)());

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_DEVICES_DEVICE_LIST_TABLE_VIEW_CONTROLLER_H_
