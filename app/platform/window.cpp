/*
 * Builds the window as a status strip above a content area, and stacks in that area the root view,
 * the presented layers and the overlays. Swapping screens follows one pattern: the leaving
 * controller begins its transition, the arriving one begins, then both end, the leaving one first.
 * This is done just while the window is visible; otherwise showEvent starts the top controller
 * when the window appears. Resizes lay out the stack again and, for the key window, renew the
 * device's screen size.
 */
#include "app/platform/window.h"

#include <QFile>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QSaveFile>

#include "app/platform/activity_indicator.h"
#include "app/platform/alert_view.h"
#include "app/platform/app_paths.h"
#include "app/platform/device.h"
#include "app/platform/lifecycle.h"
#include "app/platform/notification_center.h"
#include "app/platform/restoration_archive.h"
#include "app/platform/view_controller.h"

namespace qv::platform {

namespace {
QPointer<Window> g_key;
}  // namespace

// boundedTo lowers the minimum for a small start size: 300 by 400 gets a minimum of 300 by 400,
// while the default 320 by 568 gets 320 by 480.
Window::Window(QSize size) {
  setObjectName(QStringLiteral("window"));
  setAttribute(Qt::WA_DeleteOnClose, false);
  // Opens at the phone's size; the user may resize and maximise it, every layout reflows. The
  // screens keep scaling their fixed sizes against the size the window started with.
  setMinimumSize(kMinimumSize.boundedTo(size));
  resize(size);
  Device::SetScreenSize(size);
  status_bar_ = new QWidget(this);
  status_bar_->setObjectName(QStringLiteral("statusBar"));
  // The strip paints its own background, the same on every screen, whatever lies below it.
  status_bar_->setAutoFillBackground(true);
  status_bar_->setBackgroundRole(QPalette::Window);
  auto* bar_layout = new QHBoxLayout(status_bar_);
  bar_layout->setContentsMargins(6, 2, 6, 2);
  network_spinner_ = new ActivityIndicator(status_bar_);
  network_spinner_->setObjectName(QStringLiteral("networkActivityIndicator"));
  network_spinner_->setFixedSize(16, 16);
  bar_layout->addWidget(network_spinner_);
  bar_layout->addStretch();
  content_ = new QWidget(this);
  content_->setObjectName(QStringLiteral("windowContent"));
  relayout();
  // Both are read when the notice comes, so setPreservesState and the root may be set after
  // construction.
  auto save = [this](const Notification&) {
    if (preserves_state_ && root_) RestorationArchive::Save(root_);
  };
  NotificationCenter::Default().AddObserver(this, kApplicationDidEnterBackground, save);
  NotificationCenter::Default().AddObserver(this, kApplicationWillTerminate, save);
}

QString Window::GeometryFilePath() { return ConfigFolder() + QStringLiteral("/window.geometry"); }

bool Window::restoreSavedGeometry() {
  QFile file(GeometryFilePath());
  if (!file.open(QIODevice::ReadOnly)) return false;
  return restoreGeometry(file.read(4096));
}

bool Window::saveGeometryToConfig() const {
  // QSaveFile replaces the old file on commit, so a failed write leaves the former geometry in
  // place and yields false.
  QSaveFile file(GeometryFilePath());
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(saveGeometry());
  return file.commit();
}

Window::~Window() {
  if (g_key == this) g_key = nullptr;
}

Window* Window::keyWindow() { return g_key; }

void Window::makeKeyAndVisible() {
  g_key = this;
  show();
  activateWindow();
  AlertView::showPending();
}

void Window::setRootViewController(ViewController* vc) {
  if (vc == root_) return;
  ViewController* old = root_;
  const bool visible = isVisible();
  if (old != nullptr && visible) old->beginAppearanceTransition(false, false);
  root_ = vc;
  if (vc != nullptr) {
    vc->setParent(this);
    QWidget* view = vc->view();
    // setParent hides a widget in Qt, hence the show() below; lower() then keeps the root beneath
    // layers and overlays already there.
    view->setParent(content_);
    view->setGeometry(content_->rect());
    view->show();
    view->lower();
    if (visible) vc->beginAppearanceTransition(true, false);
  }
  if (old != nullptr) {
    // Uses view_ rather than view(), which would load a view just to hide it.
    if (old->view_) old->view_->hide();
    if (visible) old->endAppearanceTransition();
    old->deleteLater();
  }
  if (vc != nullptr && visible) vc->endAppearanceTransition();
}

ViewController* Window::topLayerController() const {
  // Entries are guarded pointers that become null when a controller is deleted, so those are
  // passed over.
  for (auto it = layers_.crbegin(); it != layers_.crend(); ++it) {
    if (*it) return *it;
  }
  return root_;
}

void Window::setNetworkActivityIndicatorVisible(bool visible) {
  if (visible) {
    network_spinner_->startAnimating();
  } else {
    network_spinner_->stopAnimating();
  }
}

bool Window::isNetworkActivityIndicatorVisible() const { return network_spinner_->isAnimating(); }

void Window::addOverlay(QWidget* overlay) {
  if (overlay == nullptr) return;
  overlay->setParent(content_);
  overlay->setGeometry(content_->rect());
  overlay->show();
  overlay->raise();
  overlays_.append(overlay);
}

void Window::setPreservesState(bool preserves) { preserves_state_ = preserves; }

void Window::pushLayer(ViewController* vc, bool animated) {
  // Found before vc is appended, or vc would be its own predecessor.
  ViewController* below = topLayerController();
  const bool visible = isVisible();
  if (below != nullptr && visible) below->beginAppearanceTransition(false, animated);
  QWidget* view = vc->view();
  view->setParent(content_);
  view->setGeometry(content_->rect());
  view->setAutoFillBackground(true);
  view->show();
  view->raise();
  // Raised in the order they were added, so overlays stay above the new layer and keep their own
  // order.
  for (const auto& overlay : overlays_) {
    if (overlay) overlay->raise();
  }
  layers_.append(vc);
  if (visible) vc->beginAppearanceTransition(true, animated);
  if (below != nullptr && visible) below->endAppearanceTransition();
  if (visible) vc->endAppearanceTransition();
}

void Window::popLayer(ViewController* vc, bool animated) {
  const int index = layers_.indexOf(vc);
  if (index < 0) return;
  const bool visible = isVisible();
  // Judged before the removal. With layers A and B, popping B makes A appear again; popping A
  // leaves B on top, so neither B nor the root gets a hook.
  const bool top = vc == topLayerController();
  layers_.removeAt(index);
  ViewController* below = topLayerController();
  if (visible) vc->beginAppearanceTransition(false, animated);
  if (top && below != nullptr && visible) below->beginAppearanceTransition(true, animated);
  if (vc->view_) vc->view_->hide();
  if (visible) vc->endAppearanceTransition();
  if (top && below != nullptr && visible) below->endAppearanceTransition();
}

void Window::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // While there is no key window, this one's size counts too.
  if (g_key == this || g_key == nullptr) {
    Device::SetScreenSize(size());
    // A drag sends many sizes: one notice for all that the loop has at hand.
    if (!resize_posted_) {
      resize_posted_ = true;
      QMetaObject::invokeMethod(
          this,
          [this] {
            // Lowered before posting, so a resize made by an observer gets a notice of its own.
            resize_posted_ = false;
            NotificationCenter::Default().PostNow(kApplicationDidChangeStatusBarOrientation);
          },
          Qt::QueuedConnection);
    }
  }
  relayout();
}

void Window::relayout() {
  status_bar_->setGeometry(0, 0, width(), kStatusBarHeight);
  // At 320 by 568 the content is 320 by 548, starting at y 20.
  content_->setGeometry(0, kStatusBarHeight, width(), height() - kStatusBarHeight);
  if (root_ && root_->view_) root_->view_->setGeometry(content_->rect());
  for (const auto& layer : layers_) {
    if (layer && layer->view_) layer->view_->setGeometry(content_->rect());
  }
  for (const auto& overlay : overlays_) {
    if (overlay) overlay->setGeometry(content_->rect());
  }
}

void Window::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Controllers below the top one are not told. A repeated show event has no effect, because the
  // controller ignores a transition to a state it is already in.
  if (ViewController* top = topLayerController()) {
    top->beginAppearanceTransition(true, false);
    top->endAppearanceTransition();
  }
}

void Window::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (ViewController* top = topLayerController()) {
    top->beginAppearanceTransition(false, false);
    top->endAppearanceTransition();
  }
}

}  // namespace qv::platform
