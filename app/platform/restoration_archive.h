#ifndef QV_APP_PLATFORM_RESTORATION_ARCHIVE_H_
#define QV_APP_PLATFORM_RESTORATION_ARCHIVE_H_

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "app/platform/coder.h"

namespace qv::platform {

class ViewController;

// The state-restoration archive: "restoration.archive" in the config folder (never in the data
// folder, which a reset removes). Each controller with a restoration identifier writes its state
// under its path, the identifiers from the root joined with "/"; the children of a controller
// without one are left out, as are their own children. A navigation controller also keeps the
// order of its stack; a second controller with the same identifier in one stack is saved as
// "<identifier>#1", a third as "#2" and so on.
//
// Restoring decodes into the controllers that exist, and recreates the pushed controllers a
// navigation stack held (beyond those it has now) through the restoration class registered for
// their identifier: each is made, decodes its state, and is then pushed without animation.
//
// Thread contract: main thread only.
class RestorationArchive {
 public:
  static QString FilePath();

  // Makes a controller of the identifier again from its saved state (its restoration path and
  // coder); nullptr when it cannot be made.
  using RestorationClass =
      std::function<ViewController*(const QStringList& path, const Coder& coder)>;
  static void RegisterRestorationClass(const QString& identifier, RestorationClass make);
  // Unregisters every restoration class (tests).
  static void ClearRestorationClasses();

  // Encodes the tree below root and writes the archive. False on a write error. A root without a
  // restoration identifier leaves the archive as it is.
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
