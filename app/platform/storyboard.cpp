/*
 * Keeps two process-wide tables, scene to factory and segue to destination, and builds and shows
 * controllers from them. instantiateViewController stamps the new controller with its storyboard
 * and scene names; performSegue reads those names back from the source to find the segue, so the
 * source has to carry the names the segue was registered under. Registering a key again replaces
 * the earlier entry.
 */
#include "app/platform/storyboard.h"

#include <QDebug>
#include <QHash>

#include "app/platform/navigation_controller.h"
#include "app/platform/view_controller.h"

namespace qv::platform {

namespace {

struct SegueEntry {
  QString destination;
  Storyboard::SegueKind kind;
};

QHash<QString, Storyboard::Factory>& Scenes() {
  // Allocated once and not deleted, so the table outlives other static objects at exit.
  static auto* scenes = new QHash<QString, Storyboard::Factory>;
  return *scenes;
}

QHash<QString, SegueEntry>& Segues() {
  static auto* segues = new QHash<QString, SegueEntry>;
  return *segues;
}

// The control character keeps the parts apart: without it "ab" with "c" and "a" with "bc" would
// give the same key.
QString Key(const QString& a, const QString& b) { return a + QChar(0x1f) + b; }

}  // namespace

void Storyboard::registerScene(const QString& storyboard, const QString& identifier,
                               Factory factory) {
  Scenes().insert(Key(storyboard, identifier), std::move(factory));
}

void Storyboard::registerSegue(const QString& storyboard, const QString& source_identifier,
                               const QString& segue, const QString& destination_identifier,
                               SegueKind kind) {
  Segues().insert(Key(Key(storyboard, source_identifier), segue),
                  SegueEntry{destination_identifier, kind});
}

void Storyboard::clear() {
  Scenes().clear();
  Segues().clear();
}

ViewController* Storyboard::instantiateViewController(const QString& storyboard,
                                                      const QString& identifier) {
  auto it = Scenes().constFind(Key(storyboard, identifier));
  if (it == Scenes().constEnd()) {
    qWarning() << "storyboard" << storyboard << "has no scene" << identifier;
    return nullptr;
  }
  ViewController* vc = (*it)();
  if (vc != nullptr) {
    vc->storyboard_name_ = storyboard;
    vc->storyboard_identifier_ = identifier;
  }
  return vc;
}

bool Storyboard::performSegue(ViewController* source, const QString& segue, QObject* sender) {
  if (source == nullptr) return false;
  auto it =
      Segues().constFind(Key(Key(source->storyboardName(), source->storyboardIdentifier()), segue));
  if (it == Segues().constEnd()) {
    qWarning() << "no segue" << segue << "from" << source->storyboardIdentifier();
    return false;
  }
  ViewController* destination =
      instantiateViewController(source->storyboardName(), it->destination);
  // A known segue still fails here when its destination scene is not registered or the factory
  // returned null; the source's prepare hook is not called then.
  if (destination == nullptr) return false;
  StoryboardSegue s{segue, source, destination};
  // Comes before the push or presentation, so what the source hands over is in place when the
  // destination is shown.
  source->prepareForSegueSender(s, sender);
  NavigationController* nav = source->navigationController();
  if (it->kind == SegueKind::kPush && nav != nullptr) {
    nav->pushViewControllerAnimated(destination, true);
  } else {
    source->presentViewControllerAnimatedCompletion(destination, true);
  }
  return true;
}

}  // namespace qv::platform
