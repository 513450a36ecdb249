// Times the directory browser's listing pass over a 5,000-entry folder of a peer's sync, end to
// end (ListSync through the bridge, one favourite status per entry, sort, merge diff and table
// update), against ListSync alone through the bridge in the same run: the first pass (the whole
// table loads), a pass with nothing changed, and a pass after one entry changed its favourite.
// The peer is a qvnode process in a second network namespace of a network this program builds.
// Run as root by hand: build/bench/bench/ui/listing_bench [entries] [wait_s] [rounds]
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/platform/navigation_controller.h"
#include "app/platform/window.h"
#include "app/platform/work_pool.h"
#include "app/screens/browser/qu_directory_browser_view_controller.h"
#include "app/shell/qu_kernel.h"
#include "app/shell/qu_sync_manager.h"
#include "bench/bench_args.h"
#include "core/service/kernel_settings.h"
#include "tests/support/lan.h"
#include "tests/support/node_process.h"

using qv::screens::QuDirectoryBrowserViewController;
using qv::shell::QuKernel;
using qv::shell::QuSyncManager;

namespace {

bool SingleThreaded() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8)) == 1;
  }
  return false;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void Pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); }

// Waits on the main thread's event loop for the pass's hops as the app's main thread does, asleep
// until an event comes: a loop that spins here takes one of the two pinned cores from the pass.
void AwaitEvents() { QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); }

bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
  QDeadlineTimer deadline(timeout_ms);
  while (!deadline.hasExpired()) {
    if (done()) return true;
    Pump();
    QThread::msleep(20);
  }
  return done();
}

// One listing pass of the browser, from the call to its result in the table, in ms.
double TimePass(QuDirectoryBrowserViewController* browser) {
  const int before = browser->appliedPasses();
  QElapsedTimer timer;
  timer.start();
  browser->handleSyncChangeKernelEvent();
  while (browser->appliedPasses() == before) AwaitEvents();
  return timer.nsecsElapsed() / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int entries = 5000;
  int wait_seconds = 300;
  int rounds = 15;
  const int exit_code = qv::bench::ReadCounts(
      argc, argv,
      "usage: listing_bench [entries] [seconds] [rounds]\n"
      "The directory browser's listing pass over a peer's folder of `entries` files (default\n"
      "5000) against ListSync alone; the peer is a qvnode in a network namespace this program\n"
      "builds, so it runs as root. `seconds` (default 300) bounds the wait for the peer's folder\n"
      "to list in full; `rounds` (default 15) passes of each kind are timed, interleaved.\n",
      {&entries, &wait_seconds, &rounds});
  if (exit_code >= 0) return exit_code;
  auto lan = std::make_unique<qv::test::Lan>(2, "uibench");
  if (!lan->ok() || !SingleThreaded()) {
    std::fprintf(stderr, "cannot build the network (run as root)\n");
    return 1;
  }
  {
    const std::string path = "/var/run/netns/" + lan->Node(0);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "cannot enter the network\n");
      return 1;
    }
    close(fd);
  }
  QTemporaryDir work;
  qputenv("HOME", work.path().toUtf8());
  qputenv("XDG_DATA_HOME", (work.path() + "/data").toUtf8());
  qputenv("XDG_CONFIG_HOME", (work.path() + "/config").toUtf8());
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  // The peer: a sync over a folder of `entries` files, its root kept so it offers them.
  const QString folder = work.path() + "/peer/folder";
  QDir().mkpath(folder);
  for (int i = 0; i < entries; ++i) {
    QFile f(folder + QStringLiteral("/file-%1.txt").arg(i, 5, 10, QLatin1Char('0')));
    if (!f.open(QIODevice::WriteOnly)) return 1;
    f.write("x");
  }
  qv::test::NodeProcess peer(QV_NODE, lan->Node(1), (work.path() + "/peer/data").toStdString(),
                             (work.path() + "/peer/node.log").toStdString(),
                             {"--refresh-period-ms", "1000", "--device-info-period-ms", "2000",
                              "--device-info-gate-s", "0"});
  if (peer.Rc("Initialize benchaccount plumkite") != 0 || peer.Rc("Startup") != 0) return 1;
  const auto created = peer.Call("CreateSync bench");
  const int sync_id = static_cast<int>(created["info"]["sync_id"].Int());
  const auto tree =
      peer.Call("CreateTree " + std::to_string(sync_id) + " \"" + folder.toStdString() + "\"");
  const int64_t kept =
      peer.Rc("AddFavorite " + std::to_string(tree["info"]["tree_id"].Int()) + " /");
  if (created["rc"].Int() != 0 || tree["rc"].Int() != 0 || kept != 0) {
    std::fprintf(stderr, "the peer could not make its sync:\n%s\n", peer.Transcript().c_str());
    return 1;
  }

  // The phone.
  qv::KernelSettings settings = qv::GetKernelSettings();
  settings.device_info_period_ms = 2000;
  settings.device_info_gate_s = 0;
  settings.refresh_period_ms = 1000;
  qv::SetKernelSettings(settings);
  QuKernel* kernel = QuKernel::singleInstance();
  if (!kernel->InitializeKernelWithAccount("benchaccount", QString())) return 1;
  std::optional<qv::shell::SyncInfoIOS> sync;
  const qv::shell::TreeInfoIOS* local = nullptr;
  qv::ListSyncResult listed;
  if (!WaitUntil(
          [&] {
            if (!sync) {
              if (auto syncs = QuSyncManager::sharedQuSyncManager()->querySyncInfo()) {
                for (const auto& s : *syncs) {
                  if (s.sync_name == "bench") sync = s;
                }
                static QElapsedTimer since;
                if (!since.isValid() || since.elapsed() > 10000) {
                  std::fprintf(stderr, "syncs on the phone: %zu\n", syncs->size());
                  since.start();
                }
              }
              if (!sync) return false;
            }
            listed.files.clear();
            const int rc = kernel->ListSync(sync->sync_id, "/", &listed);
            static QElapsedTimer since;
            if (!since.isValid() || since.elapsed() > 10000) {
              std::fprintf(stderr, "listing: rc %d, %zu of %d entries\n", rc, listed.files.size(),
                           entries);
              since.start();
            }
            return rc == 0 && static_cast<int>(listed.files.size()) == entries;
          },
          wait_seconds * 1000)) {
    std::fprintf(stderr, "the peer's folder never listed in full (%zu of %d)\n",
                 listed.files.size(), entries);
    return 1;
  }
  for (const auto& t : sync->trees) {
    if (t.is_local) local = &t;
  }
  if (local == nullptr) return 1;

  qv::platform::Window window;
  window.makeKeyAndVisible();
  auto* nav = new qv::platform::NavigationController(new qv::platform::ViewController);
  window.setRootViewController(nav);
  auto* browser = QuDirectoryBrowserViewController::getVcForSync(*sync, *local, "/", nullptr);
  nav->pushViewControllerAnimated(browser, false);
  if (!WaitUntil([&] { return browser->appliedPasses() >= 1; }, 60000)) {
    std::fprintf(stderr, "the browser never showed a listing\n");
    return 1;
  }
  std::fprintf(stderr, "browser shows %d rows\n", browser->tableView()->numberOfRowsInSection(0));
  // The first pass loaded the whole table; time a fresh browser's first pass the same way.
  auto* first_browser = QuDirectoryBrowserViewController::getVcForSync(*sync, *local, "/", nullptr);
  nav->pushViewControllerAnimated(first_browser, false);
  QElapsedTimer first_timer;
  first_timer.start();
  while (first_browser->appliedPasses() == 0) AwaitEvents();
  const double first = first_timer.nsecsElapsed() / 1e6;
  nav->popViewControllerAnimated(false);
  Pump();

  // Let the first sync's aftermath settle, then time ListSync alone right before each pass.
  WaitUntil([] { return false; }, 5000);
  auto list_once = [&] {
    qv::ListSyncResult result;
    QElapsedTimer timer;
    timer.start();
    kernel->ListSync(sync->sync_id, "/", &result);
    return timer.nsecsElapsed() / 1e6;
  };
  auto manager_once = [&] {
    QElapsedTimer timer;
    timer.start();
    QuSyncManager::sharedQuSyncManager()->listFilesForSync(*sync, *local, "/");
    return timer.nsecsElapsed() / 1e6;
  };
  std::vector<double> list_alone;
  std::vector<double> manager;
  std::vector<double> unchanged;
  for (int i = 0; i < rounds; ++i) {
    list_alone.push_back(list_once());
    manager.push_back(manager_once());
    unchanged.push_back(TimePass(browser));
  }
  std::vector<double> one_changed;
  const QByteArray path =
      QStringLiteral("/file-%1.txt").arg(entries / 2, 5, 10, QLatin1Char('0')).toUtf8();
  for (int i = 0; i < rounds; ++i) {
    // Alternately add and remove one favourite: each pass then reloads exactly one row.
    if (i % 2 == 0) {
      kernel->AddFavorite(local->tree_id, path.constData());
    } else {
      kernel->DelFavorite(local->tree_id, path.constData());
    }
    list_alone.push_back(list_once());
    one_changed.push_back(TimePass(browser));
  }
  const double alone = Median(list_alone);
  std::printf("entries %d, %d rounds, median ms\n", entries, rounds);
  std::printf("%-34s %10.2f\n", "ListSync alone (bridge)", alone);
  std::printf("%-34s %10.2f  x%.2f\n", "listFilesForSync (statuses, flags)", Median(manager),
              Median(manager) / alone);
  std::printf("%-34s %10.2f  x%.2f\n", "first pass (whole table)", first, first / alone);
  std::printf("%-34s %10.2f  x%.2f\n", "pass, nothing changed", Median(unchanged),
              Median(unchanged) / alone);
  std::printf("%-34s %10.2f  x%.2f\n", "pass, one entry changed", Median(one_changed),
              Median(one_changed) / alone);
  std::printf("goal: passes within x3 of ListSync alone\n");
  std::fflush(stdout);
  // Passes still running hop to the main thread: let them end before the core stops.
  window.setRootViewController(nullptr);
  WaitUntil([] { return qv::platform::WorkPool::Global().Pending() == 0; }, 60000);
  QuKernel::ResetForTesting();
  peer.Stop(30000);
  return 0;
}
