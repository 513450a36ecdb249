#ifndef QV_APP_PLATFORM_URL_OPENER_H_
#define QV_APP_PLATFORM_URL_OPENER_H_

#include <QStringList>
#include <QUrl>
#include <mutex>
#include <vector>

namespace qv::platform {

// Opens URLs with the desktop's handlers. Tests capture schemes: an open of a captured scheme is
// recorded and reported as done, and nothing leaves the process. No chat application exists on
// this desktop, so CanOpenUrl answers false for any scheme that is neither captured nor one the
// desktop handles (http, https, mailto, file).
//
// Thread contract: any thread; the desktop handler is called on the main thread.
class UrlOpener {
 public:
  static UrlOpener& Instance();

  bool CanOpenUrl(const QUrl& url) const;
  bool OpenUrl(const QUrl& url);

  // "*" captures every scheme.
  void CaptureSchemes(const QStringList& schemes);
  void StopCapturing();
  std::vector<QUrl> Captured() const;

 private:
  UrlOpener() = default;
  bool IsCaptured(const QString& scheme) const;  // needs mutex_

  mutable std::mutex mutex_;
  QStringList captured_schemes_;  // guarded by mutex_
  std::vector<QUrl> captured_;    // guarded by mutex_
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_URL_OPENER_H_
