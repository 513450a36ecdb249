/*
 * Feeds a paged file preview from a list of paths and keeps the tab bar's speed bar off while it
 * is on screen. The controller is its own data source, so the count and the paths come straight
 * from dataModel. The appear and disappear hooks switch the speed bar as a pair.
 */
#include "app/screens/preview/qu_ql_preview_controller.h"

#include "app/platform/navigation_controller.h"
#include "app/screens/tabbar/qu_tab_bar_view_controller.h"
#include "app/shell/platform_log.h"

namespace qv::screens {

void SetSpeedBarForbidden(platform::ViewController* screen, bool forbidden) {
  // Without a tab bar controller of this type around the screen the call does nothing.
  auto* tabs = qobject_cast<QuTabBarViewController*>(screen->tabBarController());
  if (tabs == nullptr) return;
  if (forbidden) {
    tabs->forbidSpeedBar();
  } else {
    tabs->unForbidSpeedBar();
  }
}

QuQLPreviewController::QuQLPreviewController(QObject* parent)
    : platform::PreviewController(parent) {
  setHidesBottomBarWhenPushed(true);
  setDataSource(this);
}

int QuQLPreviewController::numberOfPreviewItemsInPreviewController(platform::PreviewController*) {
  return dataModel.size();
}

QString QuQLPreviewController::previewControllerPreviewItemAtIndex(platform::PreviewController*,
                                                                   int index) {
  if (index >= 0 && index < dataModel.size()) return dataModel.at(index);
  QU_DLOG("ERROR: index out boundary");
  return QString();
}

void QuQLPreviewController::viewDidLoad() {
  platform::PreviewController::viewDidLoad();
  view()->setAttribute(Qt::WA_TransparentForMouseEvents, false);
}

void QuQLPreviewController::viewWillAppear(bool animated) {
  platform::PreviewController::viewWillAppear(animated);
  // Whatever delegate an earlier screen set is dropped, and viewWillDisappear does not put it
  // back.
  if (platform::NavigationController* nav = navigationController()) nav->setDelegate(nullptr);
  SetSpeedBarForbidden(this, true);
}

void QuQLPreviewController::viewWillDisappear(bool animated) {
  platform::PreviewController::viewWillDisappear(animated);
  SetSpeedBarForbidden(this, false);
}

}  // namespace qv::screens
