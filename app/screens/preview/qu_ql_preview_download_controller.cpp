#include "app/screens/preview/qu_ql_preview_download_controller.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTimer>
#include <atomic>

#include "app/platform/animator.h"
#include "app/platform/dispatch.h"
#include "app/platform/lifecycle.h"
#include "app/platform/navigation_controller.h"
#include "app/platform/notification_center.h"
#include "app/screens/preview/download_view_in_preview.h"
#include "app/screens/preview/qu_ql_preview_controller.h"
#include "app/screens/preview/ring.h"
#include "app/shell/platform_log.h"

namespace qv::screens {

using shell::DownloadStatusIOS;
using shell::QuKernel;

namespace {
std::atomic<int> g_poll_ms{QuQLPreviewDownloadController::kPollMs};
}  // namespace

void QuQLPreviewDownloadController::setPollIntervalForTesting(int ms) { g_poll_ms = ms; }

bool RemoveFileBelow(const QString& root, const QString& path) {
  const QString base = QDir::cleanPath(root);
  if (base.isEmpty() || !base.startsWith(QLatin1Char('/')) ||
      !path.startsWith(base + QLatin1Char('/')) || QDir::cleanPath(path) != path) {
    return false;
  }
  const QStringList parts = path.mid(base.size() + 1).split(QLatin1Char('/'));
  QString walked = base;
  struct stat st;
  for (int i = 0; i < parts.size(); ++i) {
    const QString& part = parts.at(i);
    if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) return false;
    walked += QLatin1Char('/') + part;
    const QByteArray name = QFile::encodeName(walked);
    if (::lstat(name.constData(), &st) != 0) return errno == ENOENT;
    const bool last = i == parts.size() - 1;
    if (!last && !S_ISDIR(st.st_mode)) return false;  // a link or a file in the way
    if (last) {
      if (S_ISDIR(st.st_mode)) return false;
      // unlink never follows a final link: a link is removed as a link.
      return ::unlink(name.constData()) == 0 || errno == ENOENT;
    }
  }
  return false;
}

QuQLPreviewDownloadController::QuQLPreviewDownloadController(QObject* parent)
    : platform::PreviewController(parent) {
  setDataSource(this);
  setHidesBottomBarWhenPushed(true);
}

QuQLPreviewDownloadController* QuQLPreviewDownloadController::initWithTmpPath(const QString& path) {
  auto* vc = new QuQLPreviewDownloadController;
  vc->tmpPath = path;
  return vc;
}

QuQLPreviewDownloadController* QuQLPreviewDownloadController::initWithTmpPath(
    const QString& path, int sync_id, const QString& relative_path) {
  auto* vc = new QuQLPreviewDownloadController;
  vc->tmpPath = path;
  vc->syncid = sync_id;
  vc->relapath = relative_path;
  return vc;
}

QuQLPreviewDownloadController::~QuQLPreviewDownloadController() {
  platform::Animator::instance().cancel(this, QStringLiteral("slide"));
}

int QuQLPreviewDownloadController::numberOfPreviewItemsInPreviewController(
    platform::PreviewController*) {
  // Nothing is shown while the file is being fetched.
  return syncid < 0 || downloadRanAndStopped ? 1 : 0;
}

QString QuQLPreviewDownloadController::previewControllerPreviewItemAtIndex(
    platform::PreviewController*, int index) {
  return index == 0 ? tmpPath : QString();
}

void QuQLPreviewDownloadController::viewDidLoad() {
  platform::PreviewController::viewDidLoad();
  if (syncid >= 0) downloadView = DownloadViewInPreview::getInstance();
  view()->installEventFilter(this);
}

bool QuQLPreviewDownloadController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view() && event->type() == QEvent::Resize && downloadView != nullptr &&
      downloadView->parentWidget() == view()) {
    downloadView->setGeometry(view()->rect());
    downloadView->raise();
  }
  return platform::PreviewController::eventFilter(watched, event);
}

void QuQLPreviewDownloadController::viewWillAppear(bool animated) {
  platform::PreviewController::viewWillAppear(animated);
  // Until the file shows, the preview has no item to take its title from: the bar names the
  // file all the same, while it downloads and when the download fails.
  if (title().isEmpty()) setTitle(QFileInfo(tmpPath).fileName());
  if (platform::NavigationController* nav = navigationController()) nav->setDelegate(nullptr);
  if (syncid >= 0 && downloadView != nullptr) {
    downloadView->scaleContstraints();
    resetDownloadingUI();
    downloadView->setParent(view());
    downloadView->setGeometry(view()->rect());
    downloadView->show();
    downloadView->raise();
    // Becoming active polls again; resigning stops polling. Both end with the controller.
    platform::NotificationCenter& center = platform::NotificationCenter::Default();
    center.RemoveObserver(this, platform::kApplicationDidBecomeActive);
    center.RemoveObserver(this, platform::kApplicationWillResignActive);
    center.AddObserver(this, platform::kApplicationDidBecomeActive,
                       [this](const platform::Notification&) { addTimer(); });
    center.AddObserver(this, platform::kApplicationWillResignActive,
                       [this](const platform::Notification&) { removetimer(); });
  }
  SetSpeedBarForbidden(this, true);
}

void QuQLPreviewDownloadController::viewDidAppear(bool animated) {
  platform::PreviewController::viewDidAppear(animated);
  if (syncid >= 0 && taskid < 0 && !downloadRanAndStopped) startDownload();
}

void QuQLPreviewDownloadController::viewWillDisappear(bool animated) {
  platform::PreviewController::viewWillDisappear(animated);
  SetSpeedBarForbidden(this, false);
}

void QuQLPreviewDownloadController::resetDownloadingUI() {
  if (downloadView == nullptr) return;
  // Nothing is known yet: no figure is claimed, and the ring is empty from the first frame.
  downloadView->speed->setText(QStringLiteral("速度：-- MB/s"));
  downloadView->bytesRemained->setText(QStringLiteral("剩余：-- MB  "));
  totalBytes = -1;
  progressInBytes = -1;
  running_polls_ = 0;
  downloadView->progressIndicator->setProgress(0, false);
  downloadView->progress->setText(QStringLiteral("0%"));
}

void QuQLPreviewDownloadController::startDownload() {
  int task_id = -1;
  const int rc = QuKernel::singleInstance()->StartupDownload(syncid, relapath, tmpPath, &task_id);
  if (rc != 0) {
    // A download that never started has nothing to poll: say so at once.
    QU_DLOG("StartupDownload of %s failed: %d", relapath.toUtf8().constData(), rc);
    taskid = -1;
    if (downloadView != nullptr) downloadView->progress->setText(QStringLiteral("下载失败"));
    return;
  }
  taskid = task_id;
  addTimer();
}

void QuQLPreviewDownloadController::addTimer() {
  if (syncid < 0) return;
  removetimer();
  auto* t = new QTimer(this);
  t->setSingleShot(true);
  t->setInterval(g_poll_ms.load());
  connect(t, &QTimer::timeout, this, &QuQLPreviewDownloadController::timedWatchAndRefreshUI);
  timer = t;
  t->start();
}

void QuQLPreviewDownloadController::removetimer() {
  if (timer != nullptr) {
    timer->stop();
    timer->deleteLater();
  }
  timer = nullptr;
}

void QuQLPreviewDownloadController::timedWatchAndRefreshUI() {
  if (timer == nullptr) return;
  // The one-shot timer has fired (or a test fires it): it is no longer pending.
  timer->stop();
  std::optional<DownloadStatusIOS> status = QuKernel::singleInstance()->QueryDownloadStatus(taskid);
  QPointer<QuQLPreviewDownloadController> self(this);
  platform::DispatchMainAsync([self, status] {
    if (self) self->applyStatus(status);
  });
}

void QuQLPreviewDownloadController::applyStatus(std::optional<DownloadStatusIOS> status) {
  lastDownloadStat = status;
  const int code = status ? status->status : 0;
  switch (code) {
    case 3:
      if (downloadView != nullptr) {
        downloadView->progressIndicator->setProgress(1);
        downloadView->progress->setText(QStringLiteral("100%"));
      }
      stopDownload();
      return;
    case 4:
      removetimer();
      // A failed download's status carries no size: the last one known is still missing.
      updateUIWithSpeed(0, -1);
      if (downloadView != nullptr) downloadView->progress->setText(QStringLiteral("下载失败"));
      return;
    case 1:
      lastDownloadStat->speed_download = 0;
      lastDownloadStat->num_byte_to_download = 0;
      updateUIWithSpeed(0, -1);
      addTimer();
      return;
    case 2:
      ++running_polls_;
      updateUIWithSpeed(static_cast<double>(status->speed_download),
                        static_cast<double>(status->num_byte_to_download));
      addTimer();
      return;
    default:
      // An unreadable status stops polling and leaves the screen as it is.
      removetimer();
      return;
  }
}

void QuQLPreviewDownloadController::updateUIWithSpeed(double speed, double remaining) {
  if (!platform::IsMainThread()) {
    QPointer<QuQLPreviewDownloadController> self(this);
    platform::DispatchMainAsync([self, speed, remaining] {
      if (self) self->updateUIWithSpeed(speed, remaining);
    });
    return;
  }
  // A status without a size (waiting, failed) leaves the last size known: the bytes still missing
  // do not change because nothing moves.
  if (remaining < 0) remaining = totalBytes >= 0 ? totalBytes - progressInBytes : -1;
  // The first remaining size seen counts as the whole size.
  if (totalBytes < 0 && remaining > 0) totalBytes = remaining;
  if (remaining >= 0) progressInBytes = totalBytes - remaining;
  if (speed > 0 && remaining > 0) {
    const double fraction = progressInBytes / totalBytes;
    if (fraction > 0 && fraction <= 1 && downloadView != nullptr) {
      downloadView->progressIndicator->setProgress(fraction);
      downloadView->progress->setText(QString::asprintf("%d%%", static_cast<int>(fraction * 100)));
    }
  }
  if (downloadView == nullptr) return;
  // A second of the core's readings must be in before a speed above 0 is shown (polls come at
  // least kPollMs apart).
  constexpr int kPollsBeforeASpeed = (1000 + kPollMs - 1) / kPollMs;
  if (speed > 0 && running_polls_ <= kPollsBeforeASpeed) {
    downloadView->speed->setText(QStringLiteral("速度：-- MB/s"));
  } else {
    downloadView->speed->setText(
        QString::asprintf("速度：%3.2lf MB/s", speed > 0 ? speed / 1024 / 1024 : 0.0));
  }
  // The size still missing is true at any speed: in a stall and after a failure as well.
  downloadView->bytesRemained->setText(
      remaining >= 0 ? QString::asprintf("剩余：%3.2lf MB  ", remaining / 1024 / 1024)
                     : QStringLiteral("剩余：-- MB  "));
}

void QuQLPreviewDownloadController::stopDownload() {
  removetimer();
  if (downloadRanAndStopped) return;
  downloadRanAndStopped = true;
  if (lastDownloadStat && lastDownloadStat->status == 3) {
    if (downloadView != nullptr && downloadView->parentWidget() == view()) {
      slideView(view(), downloadView);
    }
    reloadData();
    return;
  }
  const int sync_id = syncid;
  const int task_id = taskid;
  const QString path = tmpPath;
  platform::DispatchGlobalAsync([sync_id, task_id, path] {
    if (sync_id < 0) return;
    if (task_id >= 0) QuKernel::singleInstance()->ShutdownDownload(task_id);
    // Only a file below the temporary folder goes, and never through a link.
    const QString root = QuKernel::getAppTmpPathRoot();
    if (!root.isEmpty() && !RemoveFileBelow(root, path)) {
      QU_DLOG("left the temporary file %s in place", path.toUtf8().constData());
    }
  });
}

void QuQLPreviewDownloadController::slideView(QWidget* container, QWidget* overlay) {
  const int shift = overlay->width();
  QList<QPointer<QWidget>> subviews;
  QList<QPoint> origins;
  for (QObject* child : container->children()) {
    auto* w = qobject_cast<QWidget*>(child);
    if (w == nullptr || w->isWindow()) continue;
    // Everything but the overlay starts one overlay width to the right, unseen.
    if (w != overlay) w->move(w->pos() + QPoint(shift, 0));
    subviews.append(w);
    origins.append(w->pos());
  }
  QPointer<QWidget> gone(overlay);
  platform::Animator::instance().animate(
      this, QStringLiteral("slide"), 0.0, static_cast<double>(shift), kSlideMs,
      [subviews, origins](const QVariant& value) {
        const int dx = static_cast<int>(value.toDouble());
        for (int i = 0; i < subviews.size(); ++i) {
          if (subviews[i]) subviews[i]->move(origins[i] - QPoint(dx, 0));
        }
      },
      [gone](bool) {
        if (gone) gone->deleteLater();
      },
      QEasingCurve::InOutQuad);
}

void QuQLPreviewDownloadController::didMoveToParentViewController(
    platform::ViewController* parent) {
  platform::PreviewController::didMoveToParentViewController(parent);
  if (parent != nullptr) return;
  // Leaving the navigation stack: cancel what did not complete, then tell the browser.
  stopDownload();
  if (completeCallback) completeCallback();
}

}  // namespace qv::screens
