/*
 * Reads QR codes from a picture file that takes the place of a camera. A start copies the
 * configured path under the mutex, then queues the decoding on the caller's queue, where the
 * callbacks run. Each reading takes a fresh number and stores it as the current one; stopping
 * stores 0 and a newer reading stores its own, so an older task finds a mismatch and drops what it
 * has left.
 */
#include "app/platform/qr_source.h"

#include <QImage>
#include <QImageReader>
#include <atomic>
#include <mutex>
#include <utility>

#include "app/platform/qr_code.h"

namespace qv::platform {

namespace {
std::mutex g_mutex;
QString g_image_path;           // guarded by g_mutex; empty: no camera
std::atomic<int> g_reading{0};  // id of the current reading, 0 when stopped
std::atomic<int> g_next_reading{1};
}  // namespace

void QrSource::useNoCamera() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_image_path.clear();
}

void QrSource::useImageFile(const QString& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_image_path = path;
}

bool QrSource::startReading(const SerialQueue& queue, OnCode on_code, QString* error,
                            OnNone on_none) {
  QString path;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    path = g_image_path;
  }
  if (path.isEmpty()) {
    if (error != nullptr) *error = QStringLiteral("camera unavailable");
    return false;
  }
  readImageFile(path, queue, std::move(on_code), std::move(on_none));
  return true;
}

void QrSource::readImageFile(const QString& path, const SerialQueue& queue, OnCode on_code,
                             OnNone on_none) {
  const int id = g_next_reading++;
  g_reading = id;
  SerialQueue q = queue;
  q.Async([path, id, on_code = std::move(on_code), on_none = std::move(on_none)] {
    QImageReader reader(path);
    // A camera frame is small; a huge picture is scaled down while it is decoded.
    const QSize size = reader.size();
    // Only the longer side counts: 4096x3000 is decoded as 2048x1500. A reader that cannot tell
    // the size beforehand decodes at full size.
    if (size.isValid() && std::max(size.width(), size.height()) > 2048) {
      reader.setScaledSize(size.scaled(2048, 2048, Qt::KeepAspectRatio));
    }
    const QImage image = reader.read();
    const QStringList codes = image.isNull() ? QStringList() : QrCode::decode(image);
    for (const QString& text : codes) {
      // Checked before each code, so a callback that stops the reading also holds back the codes
      // after it.
      if (g_reading.load() != id) return;
      if (on_code) on_code(text);
    }
    if (codes.isEmpty() && g_reading.load() == id) {
      g_reading = 0;
      if (on_none) on_none();
    }
  });
}

void QrSource::stopReading() { g_reading = 0; }

}  // namespace qv::platform
