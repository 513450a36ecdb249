/*
 * Stores and fetches thumbnails in a hash keyed by path, with each call holding the mutex for its
 * whole length.
 */
#include "app/screens/browser/thumbnail_cache.h"

namespace qv::screens {

bool ThumbnailCache::contains(const QString& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.contains(path);
}

std::optional<shell::Thumbnail> ThumbnailCache::lookup(const QString& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.constFind(path);
  if (it == entries_.constEnd()) return std::nullopt;
  // The copy is made before the lock is released, so the caller keeps no reference into the hash.
  return it.value();
}

void ThumbnailCache::insert(const QString& path, const shell::Thumbnail& thumbnail) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.insert(path, thumbnail);
}

int ThumbnailCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace qv::screens
