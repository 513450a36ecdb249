#include "app/desktop/program_launch.h"

#include "app/platform/restoration_archive.h"
#include "app/platform/window.h"
#include "app/shell/qu_app_delegate.h"

namespace qv::desktop {

void LaunchProgram(shell::QuAppDelegate& delegate) {
  // The screens come back into the first screen, once the core's start has made it: the screen
  // shown while the start runs has nothing to restore, nor to save over what the last run left.
  delegate.setFirstScreenShown([&delegate](platform::ViewController* root) {
    if (delegate.applicationShouldRestoreApplicationState()) {
      platform::RestorationArchive::Restore(root);
    }
  });
  delegate.applicationWillFinishLaunchingWithOptions();
  delegate.applicationDidFinishLaunchingWithOptions();
  platform::Window* window = delegate.window();
  if (window == nullptr) return;
  window->setPreservesState(delegate.applicationShouldSaveApplicationState());
}

}  // namespace qv::desktop
