/*
 * Encodes strToBeEncoded_ as a QR image once, while the view loads, and shows it in a centred
 * label. The text must therefore be set before that; a later setStrToBeEncoded() changes the
 * string but not the picture. The byte array is only stored, and resizeImage() is a helper that
 * uses no state of the screen.
 */
#include "app/screens/qr/share_sync_view_controller.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "app/platform/qr_code.h"

namespace qv::screens {

ShareSyncViewController::ShareSyncViewController(QObject* parent)
    : platform::ViewController(parent) {
  setRestorationIdentifier(QStringLiteral("ShareSyncViewController"));
}

void ShareSyncViewController::setDataToBeQrencoded(const QByteArray& data) {
  // Compares the buffer's address and size, not its bytes. The copy below is deep, so a caller's
  // own array that is set twice is copied twice.
  if (data.constData() == dataToBeQrencoded_.constData() &&
      data.size() == dataToBeQrencoded_.size()) {
    return;
  }
  dataToBeQrencoded_ = QByteArray(data.constData(), data.size());
}

void ShareSyncViewController::loadView() {
  auto* view = new QWidget;
  view->setObjectName(QStringLiteral("shareView"));
  auto* layout = new QVBoxLayout(view);
  imageView_ = new QLabel(view);
  imageView_->setObjectName(QStringLiteral("shareImage"));
  imageView_->setAlignment(Qt::AlignCenter);
  layout->addWidget(imageView_, 1);
  setView(view);
}

void ShareSyncViewController::viewDidLoad() {
  // With no text the generator gets no input and draws nothing.
  image_ = strToBeEncoded_.isEmpty() ? QImage() : platform::QrCode::encode(strToBeEncoded_, 4);
  if (!image_.isNull()) imageView_->setPixmap(QPixmap::fromImage(image_));
}

QImage ShareSyncViewController::resizeImage(const QImage& image, Qt::TransformationMode quality,
                                            double rate) {
  if (image.isNull() || rate <= 0) return {};
  // Sizes are cut, not rounded: 33 x 33 at rate 2.5 gives 82 x 82. At 0.02 both sides become 0,
  // and a null image is returned.
  const QSize size(static_cast<int>(image.width() * rate), static_cast<int>(image.height() * rate));
  if (size.isEmpty()) return {};
  QImage drawn(size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, which would show through wherever the source is
  // transparent.
  drawn.fill(Qt::transparent);
  QPainter painter(&drawn);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, quality == Qt::SmoothTransformation);
  painter.drawImage(QRect(QPoint(0, 0), size), image);
  return drawn;
}

}  // namespace qv::screens
