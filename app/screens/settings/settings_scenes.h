// The scenes of the storyboard "Setting" and the root of the third tab.
#ifndef QV_APP_SCREENS_SETTINGS_SETTINGS_SCENES_H_
#define QV_APP_SCREENS_SETTINGS_SETTINGS_SCENES_H_

namespace qv::screens {

// Registers "SettingRoot" (the third tab's navigation controller with the settings screen as
// root), "QuSettingsViewController", "QuSetTokenViewController", "QuFeedbackViewController",
// "QuAbout" and "CopyRightText", and the segue "QuSetTokenViewController". Thread contract: main
// thread, at start-up.
void RegisterSettingScenes();

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_SETTINGS_SETTINGS_SCENES_H_
