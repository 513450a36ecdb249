/*
 * Fills the storyboard table for the sync tab: factories that build a view controller on request,
 * and push transitions that link them by name. Calling it creates no controllers itself; the
 * lambdas do that when a scene is instantiated. Scenes and segues refer to each other only through
 * strings, so a changed identifier must be changed in each place that uses it.
 */
#include "app/screens/sync_list/sync_scenes.h"

#include "app/platform/storyboard.h"
#include "app/screens/browser/qu_directory_browser_view_controller.h"
#include "app/screens/devices/device_list_table_view_controller.h"
#include "app/screens/devices/qu_device_info_table_view_controller.h"
#include "app/screens/qr/scan_sync_view_controller.h"
#include "app/screens/qr/share_sync_view_controller.h"
#include "app/screens/sync_list/qu_syncs_view_controller.h"
#include "app/shell/qu_navigation_controller.h"

namespace qv::screens {

void RegisterSyncScenes() {
  using platform::Storyboard;
  const QString sync = QStringLiteral("Sync");
  Storyboard::registerScene(sync, QStringLiteral("QuSyncsViewController"),
                            [] { return new QuSyncsViewController; });
  // Captures the name by value, since the local string is gone once this function returns and the
  // factory may run later.
  Storyboard::registerScene(sync, QStringLiteral("SyncRoot"), [sync] {
    // Looked up by identifier when the root is built, so the list's own scene must be registered
    // by then.
    platform::ViewController* list =
        Storyboard::instantiateViewController(sync, QStringLiteral("QuSyncsViewController"));
    return new shell::QuNavigationController(list);
  });
  QuDirectoryBrowserViewController::registerScenes();
  Storyboard::registerScene(sync, QStringLiteral("DeviceListTableViewController"),
                            [] { return new DeviceListTableViewController; });
  Storyboard::registerScene(sync, QStringLiteral("QuDeviceInfoTableViewController"),
                            [] { return new QuDeviceInfoTableViewController; });
  Storyboard::registerScene(sync, QStringLiteral("ScanSyncViewController"),
                            [] { return new ScanSyncViewController; });
  Storyboard::registerScene(sync, QStringLiteral("ShareSyncViewController"),
                            [] { return new ShareSyncViewController; });
  // Arguments run source scene, segue identifier, destination scene; both scene names match
  // registrations above.
  Storyboard::registerSegue(sync, QStringLiteral("QuSyncsViewController"),
                            QStringLiteral("AddSyncdirButtonItemPressed"),
                            QStringLiteral("ScanSyncViewController"), Storyboard::SegueKind::kPush);
  Storyboard::registerSegue(
      sync, QStringLiteral("QuSyncsViewController"), QStringLiteral("ShareSyncdir"),
      QStringLiteral("ShareSyncViewController"), Storyboard::SegueKind::kPush);
}

}  // namespace qv::screens
