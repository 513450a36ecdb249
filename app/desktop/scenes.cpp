#include "app/desktop/scenes.h"

#include "app/screens/backup/dummy_backup_vc.h"
#include "app/screens/login/qu_login_view_controller.h"
#include "app/screens/tabbar/qu_tab_bar_view_controller.h"
#include "app/shell/qu_nt_analysis.h"

namespace qv::desktop {

void RegisterScenes() {
  // Storyboard "Sync": the first-run screen, the tab bar and the favourite-first prompt.
  screens::QuLoginViewController::RegisterScenes();
  screens::QuTabBarViewController::RegisterScenes();
  shell::QuNtAnalysis::RegisterScenes();
  // Storyboard "Backup": the backup tab.
  screens::DummyBackupVC::RegisterScenes();
}

}  // namespace qv::desktop
