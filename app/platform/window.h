#ifndef QV_APP_PLATFORM_WINDOW_H_
#define QV_APP_PLATFORM_WINDOW_H_

#include <QList>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

#include "app/platform/view_controller.h"

namespace qv::platform {

class ActivityIndicator;

// Posted on the default centre, once the events at hand are handled, after the key window
// changed its size: the desktop's counterpart of the phone's screen turning, on which screens
// lay out again what they sized against the screen.
inline const QString kApplicationDidChangeStatusBarOrientation =
    QStringLiteral("ApplicationDidChangeStatusBarOrientation");

// The application's one window: a thin bar at the top (where the phone's status bar would be;
// it carries the network activity spinner), then the root controller's view, with presented
// controllers and overlays (alerts, action sheets, toasts) as layers over it. Making the window
// sets the device's screen size to the window's size, and the key window's resizes keep it so:
// on the desktop the window is the screen. The window can be resized and maximised; its size and
// place can be kept in the config folder between launches.
//
// Thread contract: main thread only.
class Window : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kStatusBarHeight = 20;
  // Below this the screens' fixed parts would overlap.
  static constexpr QSize kMinimumSize{320, 480};

  explicit Window(QSize size = QSize(320, 568));
  ~Window() override;

  // The window made key last, or nullptr.
  static Window* keyWindow();
  void makeKeyAndVisible();

  ViewController* rootViewController() const { return root_; }
  // Installs a new root; the old one disappears and is deleted later.
  void setRootViewController(ViewController* vc);
  // The controller of the topmost layer: the last presented one, else the root.
  ViewController* topLayerController() const;

  // The spinner that stands for the phone's network activity indicator.
  void setNetworkActivityIndicatorVisible(bool visible);
  bool isNetworkActivityIndicatorVisible() const;

  // The area below the bar, where layers and overlays live.
  QWidget* content() const { return content_; }
  // Puts the widget over everything else, filling the content area, until it is deleted.
  void addOverlay(QWidget* overlay);

  // The window's size and place (maximised or not) from the last saveGeometryToConfig, in
  // "window.geometry" of the config folder; false when none was saved or it cannot be used.
  static QString GeometryFilePath();
  bool restoreSavedGeometry();
  bool saveGeometryToConfig() const;

  // Saves the restoration archive whenever the application goes to the background or quits.
  void setPreservesState(bool preserves);

  // Used by ViewController's presentation.
  void pushLayer(ViewController* vc, bool animated);
  void popLayer(ViewController* vc, bool animated);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void relayout();

  QWidget* status_bar_ = nullptr;
  ActivityIndicator* network_spinner_ = nullptr;
  QWidget* content_ = nullptr;
  QPointer<ViewController> root_;
  QList<QPointer<ViewController>> layers_;  // presented controllers, bottom to top
  QList<QPointer<QWidget>> overlays_;
  bool preserves_state_ = false;
  bool resize_posted_ = false;
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_WINDOW_H_
