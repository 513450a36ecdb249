/*
 * Sends URLs to the desktop, or into a list when their scheme is captured; one mutex guards both
 * the schemes and the list.
 */
#include "app/platform/url_opener.h"

#include <QDesktopServices>

#include "app/platform/dispatch.h"

namespace qv::platform {

UrlOpener& UrlOpener::Instance() {
  // Allocated and not destroyed, so it stays usable while other statics are torn down at exit.
  static UrlOpener* opener = new UrlOpener;
  return *opener;
}

bool UrlOpener::IsCaptured(const QString& scheme) const {
  return captured_schemes_.contains(QStringLiteral("*")) ||
         captured_schemes_.contains(scheme, Qt::CaseInsensitive);
}

bool UrlOpener::CanOpenUrl(const QUrl& url) const {
  if (!url.isValid()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (IsCaptured(url.scheme())) return true;
  static const QStringList kDesktop = {"http", "https", "mailto", "file"};
  return kDesktop.contains(url.scheme(), Qt::CaseInsensitive);
}

bool UrlOpener::OpenUrl(const QUrl& url) {
  if (!url.isValid()) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (IsCaptured(url.scheme())) {
      captured_.push_back(url);
      return true;
    }
  }
  if (!CanOpenUrl(url)) return false;
  // True means only that the open was queued; the desktop handler's own result is dropped.
  DispatchMainAsync([url] { QDesktopServices::openUrl(url); });
  return true;
}

void UrlOpener::CaptureSchemes(const QStringList& schemes) {
  std::lock_guard<std::mutex> lock(mutex_);
  captured_schemes_ = schemes;
  captured_.clear();
}

void UrlOpener::StopCapturing() {
  std::lock_guard<std::mutex> lock(mutex_);
  captured_schemes_.clear();
  captured_.clear();
}

std::vector<QUrl> UrlOpener::Captured() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return captured_;
}

}  // namespace qv::platform
