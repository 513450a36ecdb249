#ifndef QV_APP_PLATFORM_IMAGES_H_
#define QV_APP_PLATFORM_IMAGES_H_

#include <QImage>
#include <QPixmap>
#include <QString>
#include <QStringList>

namespace qv::platform {

// Images by name, as an application bundle gives them. A name is looked up first as "<name>.png"
// in the added search folders, then in our own artwork, which is drawn in code so the repository
// carries no binary images. An unknown name gives a null image, as a missing resource does.
//
// Thread contract: ImageNamed and AddSearchPath from any thread; PixmapNamed on the main thread.
class Images {
 public:
  static QImage ImageNamed(const QString& name);
  static QPixmap PixmapNamed(const QString& name);
  static void AddSearchPath(const QString& folder);
  // Names our artwork draws.
  static QStringList ArtworkNames();
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_IMAGES_H_
