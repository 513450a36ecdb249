// The desktop program: the application's window over the real sync core.
#include <QApplication>
#include <QByteArray>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/desktop/program_launch.h"
#include "app/desktop/scenes.h"
#include "app/platform/lifecycle.h"
#include "app/platform/toolkit_translations.h"
#include "app/platform/window.h"
#include "app/shell/qu_app_delegate.h"

namespace {

std::atomic<bool> g_stop{false};

void OnStopSignal(int) { g_stop.store(true); }

bool HasDisplay() {
  return !qgetenv("DISPLAY").isEmpty() || !qgetenv("WAYLAND_DISPLAY").isEmpty() ||
         !qgetenv("QT_QPA_PLATFORM").isEmpty();
}

}  // namespace

int main(int argc, char** argv) {
  if (!HasDisplay()) {
    std::fprintf(stderr,
                 "quorvel: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); nothing to "
                 "open. Start it from a desktop session, or set QT_QPA_PLATFORM=offscreen.\n");
    return 2;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("quorvel"));
  qv::platform::InstallToolkitTranslations(&app);
  qv::platform::Lifecycle::Instance().Install();
  qv::desktop::RegisterScenes();

  // An interrupt or a termination quits as closing the window does: the core stops first. Caught
  // before the launch starts the core, so that one that comes during the start waits for its end
  // too instead of ending the process in the middle of it.
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  qv::shell::QuAppDelegate delegate;
  qv::desktop::LaunchProgram(delegate);
  if (qv::platform::Window* window = delegate.window()) {
    window->setWindowTitle(QStringLiteral("Quorvel"));
    // Where the user left it last time; the first launch keeps the phone's size.
    window->restoreSavedGeometry();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, window,
                     [window] { window->saveGeometryToConfig(); });
  }
  QTimer stop_poll;
  QObject::connect(&stop_poll, &QTimer::timeout, &app, [] {
    if (g_stop.load()) QApplication::quit();
  });
  stop_poll.start(200);
  const int rc = app.exec();
  // Quitting ran the terminate step, which stopped the core and waited for the pool. Static
  // destructors must not run after that: pool threads may still be parked in the core's objects.
  std::fflush(nullptr);
  std::_Exit(rc);
}
