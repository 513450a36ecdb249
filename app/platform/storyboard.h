#ifndef QV_APP_PLATFORM_STORYBOARD_H_
#define QV_APP_PLATFORM_STORYBOARD_H_

#include <QString>
#include <functional>

class QObject;

namespace qv::platform {

class ViewController;

struct StoryboardSegue {
  QString identifier;
  ViewController* source = nullptr;
  ViewController* destination = nullptr;
};

// Storyboards as a registry of factories: a storyboard name and a scene identifier make a
// controller; a segue names a destination scene and how it is shown. The screens register their
// scenes at start-up.
//
// Thread contract: registration before use; instantiateViewController and performSegue on the main
// thread.
class Storyboard {
 public:
  using Factory = std::function<ViewController*()>;
  enum class SegueKind { kPush, kModal };

  static void registerScene(const QString& storyboard, const QString& identifier, Factory factory);
  static void registerSegue(const QString& storyboard, const QString& source_identifier,
                            const QString& segue, const QString& destination_identifier,
                            SegueKind kind);
  // Unregisters everything (tests).
  static void clear();

  // A new controller of the scene, or nullptr when the storyboard has no such scene.
  static ViewController* instantiateViewController(const QString& storyboard,
                                                   const QString& identifier);

  // Makes the destination, lets the source prepare it, then pushes it onto the source's
  // navigation controller (a push segue) or presents it (a modal segue, or a push without a
  // navigation controller). False when the source's scene has no such segue.
  static bool performSegue(ViewController* source, const QString& segue, QObject* sender);
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_STORYBOARD_H_
