#ifndef QV_APP_PLATFORM_APP_PATHS_H_
#define QV_APP_PLATFORM_APP_PATHS_H_

#include <QString>

namespace qv::platform {

// Folders of the application. They follow HOME and the XDG variables at every call, so a test that
// points them at a temporary folder moves everything.

// The generic data folder (XDG_DATA_HOME): the application's "Application Support" folder. The
// core's data lives below it and a reset removes that data.
QString ApplicationSupportFolder();

// "quorvel" in the generic config folder (XDG_CONFIG_HOME): user-defaults suites and the
// restoration archive. Never below the data folder, which a reset removes. Created on demand.
QString ConfigFolder();

// Creates the folder with its parents; false when that fails.
bool EnsureFolder(const QString& path);

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_APP_PATHS_H_
