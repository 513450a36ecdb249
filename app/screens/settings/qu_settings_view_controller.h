// The settings tab's root: this device's name, address, the core's three ports and the masked
// sync passphrase; port dialogs, the passphrase change screen, feedback, about, the support group
// and the reset of all settings.
#ifndef QV_APP_SCREENS_SETTINGS_QU_SETTINGS_VIEW_CONTROLLER_H_
#define QV_APP_SCREENS_SETTINGS_QU_SETTINGS_VIEW_CONTROLLER_H_

#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QPointer>
#include <QString>

#include "app/platform/alert_view.h"
#include "app/platform/refresh_control.h"
#include "app/platform/table_view_controller.h"

namespace qv::screens {

// Thread contract: main thread only; the bridge is called there too (a port change waits for
// the core's answer).
class QuSettingsViewController : public platform::TableViewController,
                                 public platform::IAlertViewDelegate {
  Q_OBJECT

 public:
  enum SettingItem { kNone = 0, kRoutePort = 2, kDataPort = 3, kDiscoverPort = 4, kReset = 5 };

  explicit QuSettingsViewController(QObject* parent = nullptr);
  ~QuSettingsViewController() override;

  void updateInfo();
  void showSettingDialog();
  void resetAllSettings();
  bool joinGroup();
  static QString getIPAddress();
  void popPushedViewController();

  int settingItem() const { return settingItem_; }
  void setSettingItem(int item) { settingItem_ = item; }
  QLabel* deviceName() const { return deviceName_; }
  QLabel* deviceIp() const { return deviceIp_; }
  QLabel* deviceRoutePort() const { return deviceRoutePort_; }
  QLabel* deviceDataPort() const { return deviceDataPort_; }
  QLabel* deviceDiscoverPort() const { return deviceDiscoverPort_; }
  QLineEdit* deviceToken() const { return deviceToken_; }
  QLabel* warningOfQQ() const { return warningOfQQ_; }
  double warningAlpha() const { return warning_alpha_; }
  // The reuse identifier of the row at the index path (empty for none).
  QString identifierAt(const platform::IndexPath& ip) const;
  platform::IndexPath indexPathOf(const QString& identifier) const;

  // Platform callbacks.
  int numberOfSectionsInTableView(platform::TableView*) override { return sections_.size(); }
  int tableViewNumberOfRowsInSection(platform::TableView*, int section) override;
  platform::TableViewCell* tableViewCellForRowAtIndexPath(platform::TableView*,
                                                          const platform::IndexPath& ip) override;
  bool tableViewCanEditRowAtIndexPath(platform::TableView*, const platform::IndexPath&) override {
    return false;
  }
  int tableViewHeightForHeaderInSection(platform::TableView*, int) override { return 20; }
  void tableViewDidSelectRowAtIndexPath(platform::TableView* table,
                                        const platform::IndexPath& ip) override;
  bool alertViewShouldEnableFirstOtherButton(platform::AlertView* alert) override;
  void alertViewClickedButtonAtIndex(platform::AlertView* alert, int index) override;
  void prepareForSegueSender(platform::StoryboardSegue& segue, QObject* sender) override;

 protected:
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;

 private:
  void buildRows();
  void setWarningAlpha(double alpha);

  QList<QList<QPointer<platform::TableViewCell>>> sections_;
  QPointer<QLabel> deviceName_, deviceIp_, deviceRoutePort_, deviceDataPort_, deviceDiscoverPort_;
  QPointer<QLineEdit> deviceToken_;
  QPointer<QLabel> warningOfQQ_;
  double warning_alpha_ = 0;
  int settingItem_ = kNone;
};

// The integer value of a text's leading digits (0 when it has none), as the port dialogs read
// their field.
int LeadingIntegerValue(const QString& text);

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_SETTINGS_QU_SETTINGS_VIEW_CONTROLLER_H_
