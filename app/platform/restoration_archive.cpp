#include "app/platform/restoration_archive.h"

#include <QDataStream>
#include <QFile>
#include <QSaveFile>

#include "app/platform/app_paths.h"
#include "app/platform/navigation_controller.h"
#include "app/platform/tab_bar_controller.h"
#include "app/platform/view_controller.h"

namespace qv::platform {

namespace {

constexpr quint32 kMagic = 0x51565241;  // "QVRA"

QList<ViewController*> RestorableChildren(ViewController* vc) {
  QList<ViewController*> out;
  if (auto* nav = qobject_cast<NavigationController*>(vc)) {
    out = nav->viewControllers();
  } else if (auto* tabs = qobject_cast<TabBarController*>(vc)) {
    out = tabs->viewControllers();
  } else {
    out = vc->childViewControllers();
  }
  if (vc->presentedViewController() != nullptr) out.append(vc->presentedViewController());
  return out;
}

void Walk(ViewController* vc, const QString& parent_path,
          const std::function<void(ViewController*, const QString&)>& visit) {
  if (vc == nullptr || vc->restorationIdentifier().isEmpty()) return;
  const QString path = parent_path.isEmpty() ? vc->restorationIdentifier()
                                             : parent_path + "/" + vc->restorationIdentifier();
  visit(vc, path);
  for (ViewController* child : RestorableChildren(vc)) Walk(child, path, visit);
}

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

bool RestorationArchive::Save(ViewController* root) {
  QVariantMap map;
  Walk(root, {}, [&](ViewController* vc, const QString& path) {
    Coder coder;
    vc->encodeRestorableStateWithCoder(coder);
    map.insert(path, coder.values());
  });
  QSaveFile file(FilePath());
  if (!file.open(QIODevice::WriteOnly)) return false;
  QDataStream out(&file);
  out << kMagic << map;
  return out.status() == QDataStream::Ok && file.commit();
}

int RestorationArchive::Restore(ViewController* root) {
  const QVariantMap map = Load();
  int restored = 0;
  Walk(root, {}, [&](ViewController* vc, const QString& path) {
    auto it = map.constFind(path);
    if (it == map.constEnd()) return;
    vc->decodeRestorableStateWithCoder(Coder(it->toMap()));
    ++restored;
  });
  return restored;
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
