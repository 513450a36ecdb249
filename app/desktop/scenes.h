// The storyboards of the program: every screen registers its scenes here once at start-up.
#ifndef QV_APP_DESKTOP_SCENES_H_
#define QV_APP_DESKTOP_SCENES_H_

namespace qv::desktop {

// Registers the scenes of every screen built into the program. Idempotent.
void RegisterScenes();

}  // namespace qv::desktop

#endif  // QV_APP_DESKTOP_SCENES_H_
