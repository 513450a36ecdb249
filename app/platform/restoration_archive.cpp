/*
 * Saves and restores the state of a controller tree as one map from path to encoded values. Saving
 * and restoring build their paths from the same ChildComponents, which is what makes a saved entry
 * find its controller again. Restoring goes parent first: a controller decodes, then its existing
 * children, and then a navigation controller recreates the rest of its saved stack through the
 * registered classes. Those classes must therefore be registered before Restore runs.
 */
#include "app/platform/restoration_archive.h"

#include <QDataStream>
#include <QFile>
#include <QHash>
#include <QSaveFile>
#include <algorithm>

#include "app/platform/app_paths.h"
#include "app/platform/navigation_controller.h"
#include "app/platform/tab_bar_controller.h"
#include "app/platform/view_controller.h"

namespace qv::platform {

namespace {

constexpr quint32 kMagic = 0x51565241;  // "QVRA"

// Stored among the navigation controller's own encoded values and written after them, so a value
// encoded under the same key would be replaced.
constexpr char kStackKey[] = "qvRestorationStack";

QHash<QString, RestorationArchive::RestorationClass>& Classes() {
  static QHash<QString, RestorationArchive::RestorationClass> classes;
  return classes;
}

QList<ViewController*> RestorableChildren(ViewController* vc) {
  QList<ViewController*> out;
  if (auto* nav = qobject_cast<NavigationController*>(vc)) {
    out = nav->viewControllers();
  } else if (auto* tabs = qobject_cast<TabBarController*>(vc)) {
    out = tabs->viewControllers();
  } else {
    out = vc->childViewControllers();
  }
  // Goes last, so a presented controller that shares an identifier with a child takes the higher
  // number and the child's path stays the same whether or not something is presented.
  if (vc->presentedViewController() != nullptr) out.append(vc->presentedViewController());
  return out;
}

// The path component of each child with an identifier: its identifier, numbered from the second
// occurrence on so that two browsers in one stack keep apart.
QList<QPair<ViewController*, QString>> ChildComponents(ViewController* vc) {
  QList<QPair<ViewController*, QString>> out;
  QHash<QString, int> seen;
  for (ViewController* child : RestorableChildren(vc)) {
    if (child == nullptr || child->restorationIdentifier().isEmpty()) continue;
    const QString id = child->restorationIdentifier();
    const int n = seen.value(id, 0);
    seen.insert(id, n + 1);
    out.append({child, n == 0 ? id : QStringLiteral("%1#%2").arg(id).arg(n)});
  }
  return out;
}

void Walk(ViewController* vc, const QString& path,
          const std::function<void(ViewController*, const QString&)>& visit) {
  visit(vc, path);
  for (const auto& [child, component] : ChildComponents(vc)) {
    Walk(child, path + "/" + component, visit);
  }
}

void WalkFromRoot(ViewController* root,
                  const std::function<void(ViewController*, const QString&)>& visit) {
  // The root's identifier starts every path, so without one there is no path to build on.
  if (root == nullptr || root->restorationIdentifier().isEmpty()) return;
  Walk(root, root->restorationIdentifier(), visit);
}

// Returns how many controllers got state in this subtree. A controller without an entry is not
// counted, but its children are still tried, since each path is looked up on its own.
int RestoreInto(ViewController* vc, const QString& path, const QVariantMap& map) {
  int restored = 0;
  auto it = map.constFind(path);
  if (it != map.constEnd()) {
    vc->decodeRestorableStateWithCoder(Coder(it->toMap()));
    ++restored;
  }
  // Runs before the pushes below, so the controllers recreated there are not in this list and
  // decode once.
  for (const auto& [child, component] : ChildComponents(vc)) {
    restored += RestoreInto(child, path + "/" + component, map);
  }
  auto* nav = qobject_cast<NavigationController*>(vc);
  if (nav == nullptr || it == map.constEnd()) return restored;
  const QStringList stack = it->toMap().value(QString::fromLatin1(kStackKey)).toStringList();
  // The controllers already on the stack stand for the first saved entries. With one present and a
  // saved stack of "Root", "Browser", "Browser#1", i starts at 1 and two are pushed; the class is
  // looked up as "Browser" for both, while the state comes from each one's own path.
  for (qsizetype i = nav->viewControllers().size(); i < stack.size(); ++i) {
    const QString component = stack[i];
    const QString id = component.section(QLatin1Char('#'), 0, 0);
    const QString child_path = path + "/" + component;
    const auto make = Classes().constFind(id);
    const auto state = map.constFind(child_path);
    // Ends the stack here instead of skipping the entry: later controllers would otherwise sit on
    // top of one they were not pushed from.
    if (make == Classes().constEnd() || state == map.constEnd()) break;
    ViewController* child = (*make)(child_path.split(QLatin1Char('/')), Coder(state->toMap()));
    if (child == nullptr) break;
    // A controller without an identifier is left out of the paths, so the next save would lose it.
    if (child->restorationIdentifier().isEmpty()) child->setRestorationIdentifier(id);
    // State first: the controller lists what it decoded as soon as it appears.
    restored += RestoreInto(child, child_path, map);
    nav->pushViewControllerAnimated(child, false);
  }
  return restored;
}

// A missing file, a wrong leading number and a broken stream all give an empty map, so callers
// treat them as nothing saved.
QVariantMap Load() {
  QFile file(RestorationArchive::FilePath());
  if (!file.open(QIODevice::ReadOnly)) return {};
  QDataStream in(&file);
  quint32 magic = 0;
  QVariantMap map;
  in >> magic;
  if (magic != kMagic) return {};
  in >> map;
  return in.status() == QDataStream::Ok ? map : QVariantMap{};
}

}  // namespace

QString RestorationArchive::FilePath() {
  return ConfigFolder() + QStringLiteral("/restoration.archive");
}

void RestorationArchive::RegisterRestorationClass(const QString& identifier,
                                                  RestorationClass make) {
  Classes().insert(identifier, std::move(make));
}

void RestorationArchive::ClearRestorationClasses() { Classes().clear(); }

bool RestorationArchive::Save(ViewController* root) {
  // A screen without an identifier (one that says the core did not start) has nothing to keep,
  // and the screens left before it are what the next start should find.
  if (root == nullptr || root->restorationIdentifier().isEmpty()) return true;
  QVariantMap map;
  WalkFromRoot(root, [&](ViewController* vc, const QString& path) {
    Coder coder;
    vc->encodeRestorableStateWithCoder(coder);
    QVariantMap values = coder.values();
    if (auto* nav = qobject_cast<NavigationController*>(vc)) {
      // The stack up to its first controller that cannot be restored.
      const auto components = ChildComponents(vc);
      QStringList stack;
      for (ViewController* child : nav->viewControllers()) {
        auto found = std::find_if(components.cbegin(), components.cend(),
                                  [child](const auto& entry) { return entry.first == child; });
        // For a stack of A, one without an identifier, and B, only A is listed. B's values are
        // still written under its path, but it is not recreated from the stack.
        if (found == components.cend()) break;
        stack.append(found->second);
      }
      values.insert(QString::fromLatin1(kStackKey), stack);
    }
    map.insert(path, values);
  });
  // QSaveFile writes to a temporary file and replaces the archive on commit. After a stream error
  // commit is not reached, and the previous archive stays.
  QSaveFile file(FilePath());
  if (!file.open(QIODevice::WriteOnly)) return false;
  QDataStream out(&file);
  out << kMagic << map;
  return out.status() == QDataStream::Ok && file.commit();
}

int RestorationArchive::Restore(ViewController* root) {
  if (root == nullptr || root->restorationIdentifier().isEmpty()) return 0;
  return RestoreInto(root, root->restorationIdentifier(), Load());
}

QStringList RestorationArchive::Paths() { return Load().keys(); }

std::optional<Coder> RestorationArchive::StateForPath(const QString& path) {
  const QVariantMap map = Load();
  auto it = map.constFind(path);
  if (it == map.constEnd()) return std::nullopt;
  return Coder(it->toMap());
}

void RestorationArchive::Remove() { QFile::remove(FilePath()); }

}  // namespace qv::platform
