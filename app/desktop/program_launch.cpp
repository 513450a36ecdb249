#include "app/desktop/program_launch.h"

#include "app/platform/restoration_archive.h"
#include "app/platform/window.h"
#include "app/shell/qu_app_delegate.h"

namespace qv::desktop {

void LaunchProgram(shell::QuAppDelegate& delegate) {
  delegate.applicationWillFinishLaunchingWithOptions();
  delegate.applicationDidFinishLaunchingWithOptions();
  platform::Window* window = delegate.window();
  if (window == nullptr) return;
  if (delegate.applicationShouldRestoreApplicationState()) {
    platform::RestorationArchive::Restore(window->rootViewController());
  }
  window->setPreservesState(delegate.applicationShouldSaveApplicationState());
}

}  // namespace qv::desktop
