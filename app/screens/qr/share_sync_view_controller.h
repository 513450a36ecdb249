// Shows a text as a QR code. The sync list opens it and hands nothing over, so it shows no code.
#ifndef QV_APP_SCREENS_QR_SHARE_SYNC_VIEW_CONTROLLER_H_
#define QV_APP_SCREENS_QR_SHARE_SYNC_VIEW_CONTROLLER_H_

#include <QByteArray>
#include <QImage>
#include <QString>

#include "app/platform/view_controller.h"

class QLabel;

namespace qv::screens {

// Thread contract: main thread only.
class ShareSyncViewController : public platform::ViewController {
  Q_OBJECT

 public:
  explicit ShareSyncViewController(QObject* parent = nullptr);

  void setStrToBeEncoded(const QString& text) { strToBeEncoded_ = text; }
  QString strToBeEncoded() const { return strToBeEncoded_; }
  void setDataToBeQrencoded(const QByteArray& data);
  QByteArray getDataToBeQrencoded() const { return dataToBeQrencoded_; }
  QLabel* imageView() const { return imageView_; }
  // The drawn code; null when nothing was drawn.
  QImage image() const { return image_; }

  static QImage resizeImage(const QImage& image, Qt::TransformationMode quality, double rate);

 protected:
  void loadView() override;
  void viewDidLoad() override;

 private:
  QString strToBeEncoded_;
  QByteArray dataToBeQrencoded_;
  QLabel* imageView_ = nullptr;
  QImage image_;
};

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_QR_SHARE_SYNC_VIEW_CONTROLLER_H_
