// What lies over the camera picture while the scanner reads: a half-transparent green area with a
// white line that sweeps down over and over.
#ifndef QV_APP_SCREENS_QR_QU_SCANNING_VIEW_H_
#define QV_APP_SCREENS_QR_QU_SCANNING_VIEW_H_

#include <QWidget>

namespace qv::screens {

// Thread contract: main thread only.
class QuScanningView : public QWidget {
  Q_OBJECT

 public:
  explicit QuScanningView(const QRect& frame, QWidget* parent = nullptr);
  ~QuScanningView() override;

  void startScanning();
  QWidget* line() const { return line_; }
  int scanHeight() const { return height_; }
  int margin() const { return margin_; }

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* line_ = nullptr;
  int height_ = 0;
  int margin_ = 5;
};

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_QR_QU_SCANNING_VIEW_H_
