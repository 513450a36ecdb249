// File-type icons, thumbnails of images and videos, and the questions the file screens ask of a
// file name: which icon, is it an image, is it a video.
#ifndef QV_APP_SHELL_IMAGE_WITH_TYPE_H_
#define QV_APP_SHELL_IMAGE_WITH_TYPE_H_

#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>

namespace qv::shell {

// A thumbnail: a still image, or for a GIF file an animation shown at its own size. The
// animation is played from animated_path by whoever shows it (a movie belongs to the GUI
// thread, while thumbnails are made on the pool); image then holds its first frame.
struct Thumbnail {
  QImage image;
  QString animated_path;
  bool isAnimated() const { return !animated_path.isEmpty(); }
  bool isNull() const { return image.isNull(); }
};

// Class-level utilities. Thread contract: iconNameForFile, fileIsImage, fileIsVideo, mediaForFile
// and the
// thumbnail makers from any thread (the extension table is built once under a once flag);
// iconForFilename and iconForFolder on the GUI thread only (the icon cache is unguarded).
class ImageWithType {
 public:
  // The icon name for the file name's extension (after the last "."); a null QString for an
  // empty name.
  static QString iconNameForFile(const QString& name);
  // The icon for the file name, loaded once per icon name; a null pixmap for an empty name or
  // a missing resource (which is tried again next time).
  static QPixmap iconForFilename(const QString& name);
  // "ios-folder-sync" when synced, else "ios-folder"; loaded each time.
  static QPixmap iconForFolder(bool synced);
  static bool fileIsImage(const QString& name);
  static bool fileIsVideo(const QString& name);
  // Both questions at once, for callers that ask them of every file in a folder.
  enum class Media { kNone, kImage, kVideo };
  static Media mediaForFile(const QString& name);

  // A thumbnail of the image file at path, fit to size's width (never enlarged); a path whose
  // first ".gif" is its very end (case-sensitive) and names a file is animated at its own size.
  // Files are decoded through the platform's scaled decoding, never read whole. Null when the
  // file cannot be decoded (with one platform log line).
  static Thumbnail imageWithImage(const QString& path, QSize size);
  // The image fit to size's width; never enlarged.
  static QImage imageWithImage(const QImage& image, QSize size);
  // The first frame of the video at path at its own size; null on failure. size is unused.
  static QImage imageWithVideo(const QString& path, QSize size);

  // Tests: the number of icon names loaded into the cache.
  static int iconCacheCount();
};

}  // namespace qv::shell

#endif  // QV_APP_SHELL_IMAGE_WITH_TYPE_H_
