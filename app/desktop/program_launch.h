// The program's launch into the application delegate's window, as `quorvel` runs it.
#ifndef QV_APP_DESKTOP_PROGRAM_LAUNCH_H_
#define QV_APP_DESKTOP_PROGRAM_LAUNCH_H_

namespace qv::shell {
class QuAppDelegate;
}

namespace qv::desktop {

// The delegate's two launch steps (the window at once; the core's start, then the first screen),
// then, when the delegate restores state, the screens as the restoration archive left them (the
// selected tab, the folders open in 我的同步) once the first screen is there, and from then on the
// archive written whenever the application leaves or quits, when the delegate saves state. Main
// thread only.
void LaunchProgram(shell::QuAppDelegate& delegate);

}  // namespace qv::desktop

#endif  // QV_APP_DESKTOP_PROGRAM_LAUNCH_H_
