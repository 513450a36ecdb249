// The preview of one file of a sync from a temporary path: shown at once when the file is there,
// else downloaded first by the core, with the progress in an overlay that slides away once the
// file is complete. Leaving before then cancels the download and deletes the partial file.
#ifndef QV_APP_SCREENS_PREVIEW_QU_QL_PREVIEW_DOWNLOAD_CONTROLLER_H_
#define QV_APP_SCREENS_PREVIEW_QU_QL_PREVIEW_DOWNLOAD_CONTROLLER_H_

#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

#include "app/platform/preview_controller.h"
#include "app/shell/qu_kernel.h"

class QTimer;

namespace qv::screens {

class DownloadViewInPreview;

// Removes the file at path when path lies below root through real folders only (no component
// below root is a symbolic link) and is not a folder itself; a link at path is removed as a link.
// False when refused or when the removal failed; true when nothing is left there.
bool RemoveFileBelow(const QString& root, const QString& path);

// Thread contract: main thread only, but for the cancellation, which runs on the global pool
// with copies of the task id and the paths.
class QuQLPreviewDownloadController : public platform::PreviewController,
                                      public platform::IPreviewControllerDataSource {
  Q_OBJECT

 public:
  static constexpr int kPollMs = 500;
  // Tests poll by hand: a long interval keeps the timer pending without firing by itself.
  static void setPollIntervalForTesting(int ms);
  static constexpr int kSlideMs = 300;

  explicit QuQLPreviewDownloadController(QObject* parent = nullptr);
  // Shows the file at the path; downloads nothing.
  static QuQLPreviewDownloadController* initWithTmpPath(const QString& path);
  // Downloads the file of the sync at the tree-relative path to the path first.
  static QuQLPreviewDownloadController* initWithTmpPath(const QString& path, int sync_id,
                                                        const QString& relative_path);
  ~QuQLPreviewDownloadController() override;

  QString tmpPath;
  int syncid = -1;
  QString relapath;
  int taskid = -1;
  std::function<void()> completeCallback;
  QPointer<DownloadViewInPreview> downloadView;
  QPointer<QTimer> timer;
  std::optional<shell::DownloadStatusIOS> lastDownloadStat;
  double totalBytes = -1;
  double progressInBytes = -1;
  bool downloadRanAndStopped = false;

  int numberOfPreviewItemsInPreviewController(platform::PreviewController*) override;
  QString previewControllerPreviewItemAtIndex(platform::PreviewController*, int index) override;

  void resetDownloadingUI();
  void startDownload();
  void addTimer();
  void removetimer();
  // One poll of the core, while its timer is pending; the answer is applied on the main queue.
  void timedWatchAndRefreshUI();
  // remaining below 0: the status said no size (waiting, failed); the last one known stays.
  void updateUIWithSpeed(double speed, double remaining);
  void stopDownload();
  void slideView(QWidget* view, QWidget* overlay);

 protected:
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void didMoveToParentViewController(platform::ViewController* parent) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void applyStatus(std::optional<shell::DownloadStatusIOS> status);

  // Running polls seen so far: the first second's speed is not shown, since it counts the bytes
  // that filled the link's buffers at once, several times the link's rate.
  int running_polls_ = 0;
};

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_PREVIEW_QU_QL_PREVIEW_DOWNLOAD_CONTROLLER_H_
