#ifndef QV_APP_PLATFORM_RESTORATION_ARCHIVE_H_
#define QV_APP_PLATFORM_RESTORATION_ARCHIVE_H_

#include <QString>
#include <QStringList>
#include <optional>

#include "app/platform/coder.h"

namespace qv::platform {

class ViewController;

// The state-restoration archive: "restoration.archive" in the config folder (never in the data
// folder, which a reset removes). Each controller with a restoration identifier writes its state
// under its path, the identifiers from the root joined with "/"; the children of a controller
// without one are left out, as are their own children.
//
// Thread contract: main thread only.
class RestorationArchive {
 public:
  static QString FilePath();

  // Encodes the tree below root and writes the archive. False on a write error.
  static bool Save(ViewController* root);
  // Decodes the saved state into the controllers of the tree below root whose paths match.
  // Answers how many controllers got state.
  static int Restore(ViewController* root);

  // The saved paths, and the state of one path.
  static QStringList Paths();
  static std::optional<Coder> StateForPath(const QString& path);

  static void Remove();
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_RESTORATION_ARCHIVE_H_
