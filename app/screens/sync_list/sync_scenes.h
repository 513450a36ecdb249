// The scenes of the storyboard "Sync" that the sync list's family provides, and the root of the
// first tab.
#ifndef QV_APP_SCREENS_SYNC_LIST_SYNC_SCENES_H_
#define QV_APP_SCREENS_SYNC_LIST_SYNC_SCENES_H_

namespace qv::screens {

// Registers "SyncRoot" (the first tab's navigation controller with the sync list as root),
// "QuSyncsViewController", "DeviceListTableViewController", "QuDeviceInfoTableViewController",
// "ScanSyncViewController" and "ShareSyncViewController", and the list's segues
// "AddSyncdirButtonItemPressed" and "ShareSyncdir". Thread contract: main thread, at start-up.
void RegisterSyncScenes();

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_SYNC_LIST_SYNC_SCENES_H_
