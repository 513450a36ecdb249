#ifndef QV_APP_PLATFORM_MODAL_PANEL_H_
#define QV_APP_PLATFORM_MODAL_PANEL_H_

#include <QWidget>
#include <functional>

class QFrame;
class QScrollArea;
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

  // Shows the panel over everything in the window; it takes the keyboard unless one of its own
  // widgets has it.
  void present(Window* window);

  // What Esc and Return (or Enter) do while the keyboard is in the panel and the widget that has
  // it does not use the key itself: a desktop user cancels and confirms a dialog so.
  void setKeyActions(std::function<void()> escape, std::function<void()> confirm);

  // The part of the box that scrolls when the box would not fit in the window (an alert's
  // message). A centred box with one grows with its content: wider when the content is long, then
  // as tall as the window, beyond which that part scrolls.
  void setScrollingPart(QScrollArea* area);
  // Sizes and places the box again, after its content changed.
  void updateBox() { placeBox(); }

  // The panel shown last that is still on screen, or nullptr.
  static ModalPanel* Topmost();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void placeBox();

  Placement placement_;
  QFrame* box_ = nullptr;
  QVBoxLayout* box_layout_ = nullptr;
  QScrollArea* scrolling_ = nullptr;  // a child of box_, or nullptr
  std::function<void()> escape_;
  std::function<void()> confirm_;
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_MODAL_PANEL_H_
