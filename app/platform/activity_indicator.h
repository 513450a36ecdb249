#ifndef QV_APP_PLATFORM_ACTIVITY_INDICATOR_H_
#define QV_APP_PLATFORM_ACTIVITY_INDICATOR_H_

#include <QTimer>
#include <QWidget>

namespace qv::platform {

// A spinner. Hidden while stopped when hides_when_stopped (the default).
//
// Thread contract: main thread only.
class ActivityIndicator : public QWidget {
  Q_OBJECT

 public:
  explicit ActivityIndicator(QWidget* parent = nullptr);

  void startAnimating();
  void stopAnimating();
  bool isAnimating() const { return animating_; }
  void setHidesWhenStopped(bool hides);
  void setColor(const QColor& color);

  QSize sizeHint() const override { return QSize(20, 20); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QTimer timer_;
  int step_ = 0;
  bool animating_ = false;
  bool hides_when_stopped_ = true;
  QColor color_ = QColor(110, 110, 110);
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_ACTIVITY_INDICATOR_H_
