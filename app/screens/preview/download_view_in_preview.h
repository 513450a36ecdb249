// The overlay of the download preview: the ring with the percent over it, the speed and the
// remaining size, laid out by a few constants that scale with the screen.
#ifndef QV_APP_SCREENS_PREVIEW_DOWNLOAD_VIEW_IN_PREVIEW_H_
#define QV_APP_SCREENS_PREVIEW_DOWNLOAD_VIEW_IN_PREVIEW_H_

#include <QList>
#include <QWidget>

class QLabel;

namespace qv::screens {

class Ring;

// One layout constant of the overlay.
struct ScalableConstraint {
  double constant = 0;
};

// Thread contract: main thread only.
class DownloadViewInPreview : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kRingSize = 100;

  // The overlay as its nib makes it.
  static DownloadViewInPreview* getInstance();

  Ring* progressIndicator = nullptr;
  QLabel* speed = nullptr;
  QLabel* bytesRemained = nullptr;
  QLabel* progress = nullptr;
  // Top of the ring; ring to speed; speed to remaining size; remaining size to the bottom text.
  ScalableConstraint vscalable1{110}, vscalable2{24}, vscalable3{8}, vscalable4{8};
  QList<ScalableConstraint*> vscalables;  // empty until scaleContstraints: vscalable2 to 4
  QList<ScalableConstraint*> hscalables;

  // Multiplies the constants by the screen's factors against the 320 by 568 reference.
  void scaleContstraints();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  explicit DownloadViewInPreview(QWidget* parent = nullptr);
  void layoutContent();
};

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_PREVIEW_DOWNLOAD_VIEW_IN_PREVIEW_H_
