#ifndef QV_APP_PLATFORM_QR_CODE_H_
#define QV_APP_PLATFORM_QR_CODE_H_

#include <QImage>
#include <QString>
#include <QStringList>

namespace qv::platform {

// QR codes: drawn with libqrencode from the text's UTF-8 bytes, read with zbar.
//
// Thread contract: any thread.
class QrCode {
 public:
  // A black-on-white image with module_px pixels per module and a four-module margin; null when
  // the text does not fit a code.
  static QImage encode(const QString& text, int module_px = 4);
  // The texts of every QR code found in the image (UTF-8), in zbar's order.
  static QStringList decode(const QImage& image);
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_QR_CODE_H_
