#ifndef QV_APP_PLATFORM_QR_SOURCE_H_
#define QV_APP_PLATFORM_QR_SOURCE_H_

#include <QString>
#include <functional>

#include "app/platform/serial_queue.h"

namespace qv::platform {

// Where the QR scanner's codes come from. A desktop has no camera: by default startReading fails
// with "camera unavailable", as a phone without camera access does. A test (or a user with a
// picture of a code) can point the source at an image file; reading then decodes that file with
// zbar on the scanner's queue and hands each code's text to the callback there; a picture that
// holds no code (or cannot be read) ends the reading with on_none, also there, as a camera
// pointed at nothing would never say but a single picture can.
//
// Thread contract: configuration and startReading on the main thread; the callback runs on the
// given queue.
class QrSource {
 public:
  using OnCode = std::function<void(const QString& text)>;
  using OnNone = std::function<void()>;

  static void useNoCamera();
  static void useImageFile(const QString& path);

  // False with error "camera unavailable" when there is no source.
  static bool startReading(const SerialQueue& queue, OnCode on_code, QString* error,
                           OnNone on_none = {});
  // One reading of the picture at path, as startReading reads its image file; the source stays
  // as it was, so a picture chosen once is not the camera of a later reading.
  static void readImageFile(const QString& path, const SerialQueue& queue, OnCode on_code,
                            OnNone on_none = {});
  // Later codes of the current reading are dropped.
  static void stopReading();
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_QR_SOURCE_H_
