// Thumbnails of a browser's entries by entry path: written by the listing pass on the pool,
// read by the cells on the GUI thread.
#ifndef QV_APP_SCREENS_BROWSER_THUMBNAIL_CACHE_H_
#define QV_APP_SCREENS_BROWSER_THUMBNAIL_CACHE_H_

#include <QHash>
#include <QString>
#include <mutex>
#include <optional>

#include "app/shell/image_with_type.h"

namespace qv::screens {

// Thread contract: any thread; entries_ is guarded by mutex_.
class ThumbnailCache {
 public:
  bool contains(const QString& path) const;
  std::optional<shell::Thumbnail> lookup(const QString& path) const;
  void insert(const QString& path, const shell::Thumbnail& thumbnail);
  int size() const;

 private:
  mutable std::mutex mutex_;
  QHash<QString, shell::Thumbnail> entries_;  // guarded by mutex_
};

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_BROWSER_THUMBNAIL_CACHE_H_
