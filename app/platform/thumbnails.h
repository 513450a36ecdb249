#ifndef QV_APP_PLATFORM_THUMBNAILS_H_
#define QV_APP_PLATFORM_THUMBNAILS_H_

#include <QImage>
#include <QString>

namespace qv::platform {

// Thumbnails made without reading a whole file into memory: images are decoded at the target
// size where the format allows it (and never read into a buffer first), and files larger than
// kMaxImageBytes or with more than kMaxImagePixels pixels are refused, so the caller shows the
// type icon instead. Video thumbnails are the first frame, decoded through libavformat.
//
// Thread contract: any thread.
class Thumbnails {
 public:
  static constexpr qint64 kMaxImageBytes = 64ll << 20;
  static constexpr qint64 kMaxImagePixels = 80ll * 1000 * 1000;

  enum class Result { kOk, kTooLarge, kUnreadable };

  // The image scaled to fit width (never enlarged); a null image with the reason otherwise.
  static QImage scaledImage(const QString& path, int width, Result* result = nullptr);
  // The whole image scaled to fit inside box, aspect kept (never enlarged); a null image with
  // the reason otherwise.
  static QImage fittedImage(const QString& path, QSize box, Result* result = nullptr);
  // The first video frame at its own size, or a null image.
  static QImage firstVideoFrame(const QString& path);
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_THUMBNAILS_H_
