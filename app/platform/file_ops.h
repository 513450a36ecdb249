#ifndef QV_APP_PLATFORM_FILE_OPS_H_
#define QV_APP_PLATFORM_FILE_OPS_H_

#include <QString>

namespace qv::platform {

// The first failure of a removal: what could not be removed and the errno, for the user's words.
struct RemoveFailure {
  QString path;
  int error_number = 0;
};

// Removes a file, a symbolic link or a folder with everything below it. Symbolic links are removed
// as links and never followed, so nothing outside the folder is touched; the walk holds folder
// descriptors opened without following links, so a folder swapped for a link mid-walk is not
// entered either. Returns true when nothing is left at the path (also when nothing was there);
// error receives the first failure's text, failure its path and errno.
bool RemoveTree(const QString& path, QString* error = nullptr, RemoveFailure* failure = nullptr);

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_FILE_OPS_H_
