/*
 * Resolves the data and config folders anew at each call and tries to create them; the path is
 * returned even when creation fails.
 */
#include "app/platform/app_paths.h"

#include <QDir>
#include <QStandardPaths>

namespace qv::platform {

QString ApplicationSupportFolder() {
  QString path = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  EnsureFolder(path);
  return path;
}

QString ConfigFolder() {
  QString path = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                 QStringLiteral("/quorvel");
  EnsureFolder(path);
  return path;
}

// A folder that already exists counts as success.
bool EnsureFolder(const QString& path) { return !path.isEmpty() && QDir().mkpath(path); }

}  // namespace qv::platform
