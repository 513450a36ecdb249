// A simpler list of the devices that hold a sync, titled "在线设备": one row per tree that is not
// this device's, with icon, device name and folder. It is registered in the storyboard "Sync" but
// no screen presents it.
#ifndef QV_APP_SCREENS_DEVICES_QU_DEVICE_INFO_TABLE_VIEW_CONTROLLER_H_
#define QV_APP_SCREENS_DEVICES_QU_DEVICE_INFO_TABLE_VIEW_CONTROLLER_H_

#include <vector>

#include "app/platform/refresh_control.h"
#include "app/platform/table_view_controller.h"
#include "app/shell/sync_models.h"

namespace qv::screens {

// Thread contract: main thread only.
class QuDeviceInfoTableViewController : public platform::TableViewController {
  Q_OBJECT

 public:
  explicit QuDeviceInfoTableViewController(QObject* parent = nullptr);

  void setSync(const shell::SyncInfoIOS& sync) { sync_ = sync; }
  const std::vector<shell::TreeInfoIOS>& trees() const { return trees_; }
  static QString deviceIconNameForType(int device_type);

  int tableViewNumberOfRowsInSection(platform::TableView*, int) override {
    return static_cast<int>(trees_.size());
  }
  platform::TableViewCell* tableViewCellForRowAtIndexPath(platform::TableView* table,
                                                          const platform::IndexPath& ip) override;
  int tableViewHeightForRowAtIndexPath(platform::TableView*, const platform::IndexPath&) override;
  void tableViewDidSelectRowAtIndexPath(platform::TableView* table,
                                        const platform::IndexPath& ip) override;

 protected:
  void viewDidLoad() override;

 private:
  shell::SyncInfoIOS sync_;
  std::vector<shell::TreeInfoIOS> trees_;
};

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_DEVICES_QU_DEVICE_INFO_TABLE_VIEW_CONTROLLER_H_
