#include "app/desktop/scenes.h"

#include "app/screens/backup/dummy_backup_vc.h"
#include "app/screens/login/qu_login_view_controller.h"
#include "app/screens/login/qu_starting_view_controller.h"
#include "app/screens/login/qu_startup_failure_view_controller.h"
#include "app/screens/settings/settings_scenes.h"
#include "app/screens/sync_list/sync_scenes.h"
#include "app/screens/tabbar/qu_tab_bar_view_controller.h"
#include "app/shell/qu_nt_analysis.h"

namespace qv::desktop {

void RegisterScenes() {
  // Storyboard "Sync": the first-run screen, the screen shown while the core starts, the screen of
  // a core that did not start, the tab bar and the favourite-first prompt.
  screens::QuLoginViewController::RegisterScenes();
  screens::QuStartingViewController::RegisterScenes();
  screens::QuStartupFailureViewController::RegisterScenes();
  screens::QuTabBarViewController::RegisterScenes();
  shell::QuNtAnalysis::RegisterScenes();
  // Storyboard "Sync": the first tab's root (the sync list), the device lists and the QR screens;
  // storyboard "Setting": the third tab's root (settings) and its screens.
  screens::RegisterSyncScenes();
  screens::RegisterSettingScenes();
  // Storyboard "Backup": the backup tab.
  screens::DummyBackupVC::RegisterScenes();
}

}  // namespace qv::desktop
