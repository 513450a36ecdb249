#ifndef QV_APP_PLATFORM_MODAL_PANEL_H_
#define QV_APP_PLATFORM_MODAL_PANEL_H_

#include <QWidget>

class QFrame;
class QVBoxLayout;

namespace qv::platform {

class Window;

// The widget of an alert or an action sheet: a dimmed layer over the whole window content that
// takes every touch, with a box in the middle (an alert) or at the bottom (a sheet).
//
// Thread contract: main thread only.
class ModalPanel : public QWidget {
  Q_OBJECT

 public:
  enum class Placement { kCentre, kBottom };

  ModalPanel(Placement placement, QWidget* parent = nullptr);
  ~ModalPanel() override;

  // The layout of the box, for the owner to fill.
  QVBoxLayout* box_layout() const { return box_layout_; }
  QFrame* box() const { return box_; }

  // Shows the panel over everything in the window.
  void present(Window* window);

  // The panel shown last that is still on screen, or nullptr.
  static ModalPanel* Topmost();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void placeBox();

  Placement placement_;
  QFrame* box_ = nullptr;
  QVBoxLayout* box_layout_ = nullptr;
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_MODAL_PANEL_H_
