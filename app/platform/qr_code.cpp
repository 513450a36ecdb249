/*
 * Converts between text and QR images: encode draws the modules that libqrencode computes, and
 * decode hands a grayscale copy of an image to zbar and collects the texts it finds. The two share
 * no state, and both report failure by an empty result.
 */
#include "app/platform/qr_code.h"

#include <qrencode.h>
#include <zbar.h>

#include <QPainter>
#include <memory>

namespace qv::platform {

QImage QrCode::encode(const QString& text, int module_px) {
  const QByteArray bytes = text.toUtf8();
  if (bytes.isEmpty() || module_px < 1) return {};
  // Passing the length with the bytes keeps a zero byte from ending the text. Version 0 lets the
  // library pick the smallest symbol that fits, and a text too long for any gives null.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(bytes.size(), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return {};
  const int margin = 4;
  const int modules = code->width;
  // The margin is the light border of 4 modules that readers expect on each side: 21 modules at 4
  // pixels give (21 + 8) * 4 = 116.
  const int side = (modules + 2 * margin) * module_px;
  QImage image(side, side, QImage::Format_Grayscale8);
  image.fill(Qt::white);
  QPainter p(&image);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // Only the lowest bit tells dark from light; the others describe the module's role.
      if (code->data[y * modules + x] & 1) {
        p.fillRect((x + margin) * module_px, (y + margin) * module_px, module_px, module_px,
                   Qt::black);
      }
    }
  }
  return image;
}

QStringList QrCode::decode(const QImage& image) {
  QStringList found;
  if (image.isNull()) return found;
  const QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
  const int w = gray.width();
  const int h = gray.height();
  // zbar wants tightly packed Y800 bytes.
  QByteArray y800(w * h, '\0');
  // Copied row by row because QImage pads rows to 4 bytes: a width of 5 takes 8 bytes per row
  // there but 5 here.
  for (int y = 0; y < h; ++y) {
    memcpy(y800.data() + static_cast<qsizetype>(y) * w, gray.constScanLine(y), w);
  }
  std::unique_ptr<zbar::zbar_image_scanner_t, decltype(&zbar::zbar_image_scanner_destroy)> scanner(
      zbar::zbar_image_scanner_create(), &zbar::zbar_image_scanner_destroy);
  // Turns every symbology off first, so the next call leaves only QR enabled; the reverse order
  // would disable it too.
  zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  std::unique_ptr<zbar::zbar_image_t, decltype(&zbar::zbar_image_destroy)> zimage(
      zbar::zbar_image_create(), &zbar::zbar_image_destroy);
  zbar::zbar_image_set_format(zimage.get(), zbar_fourcc('Y', '8', '0', '0'));
  zbar::zbar_image_set_size(zimage.get(), w, h);
  // With no cleanup handler zbar only borrows the bytes, so y800 must outlive zimage, as its
  // earlier declaration ensures.
  zbar::zbar_image_set_data(zimage.get(), y800.constData(), y800.size(), nullptr);
  if (zbar::zbar_scan_image(scanner.get(), zimage.get()) <= 0) return found;
  for (const zbar::zbar_symbol_t* s = zbar::zbar_image_first_symbol(zimage.get()); s != nullptr;
       s = zbar::zbar_symbol_next(s)) {
    if (zbar::zbar_symbol_get_type(s) != zbar::ZBAR_QRCODE) continue;
    found.append(
        QString::fromUtf8(zbar::zbar_symbol_get_data(s), zbar::zbar_symbol_get_data_length(s)));
  }
  return found;
}

}  // namespace qv::platform
