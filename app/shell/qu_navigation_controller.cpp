/*
 * Wraps the platform's push and pop to time a page view: pushing the directory browser on top of
 * the sync list begins it, and a pop that uncovers the sync list ends it. Screens are recognised
 * by walking their Qt meta-objects for a class name. Both records go through one serial queue, and
 * both decisions are made before the base class changes the stack.
 */
#include "app/shell/qu_navigation_controller.h"

#include <QMetaObject>
#include <cstring>

#include "app/platform/analytics.h"
#include "app/platform/device.h"
#include "app/platform/serial_queue.h"

namespace qv::shell {
namespace {

// The page view's begin and end leave the main thread as the global queue does, but one after the
// other: on the concurrent pool an end could be recorded before the begin it closes.
platform::SerialQueue& PageViewQueue() {
  // Allocated once and not deleted, so no destructor runs at process exit while a record may still
  // be queued.
  static platform::SerialQueue* queue = new platform::SerialQueue("qv.analytics.page_view");
  return *queue;
}

}  // namespace

bool IsKindOfClassNamed(const QObject* object, const char* name) {
  if (object == nullptr) return false;
  for (const QMetaObject* meta = object->metaObject(); meta != nullptr; meta = meta->superClass()) {
    const char* full = meta->className();
    // className() includes the namespace; only the part after the last colon is compared, so
    // "a::b::Screen" matches "Screen".
    const char* colon = std::strrchr(full, ':');
    if (std::strcmp(colon != nullptr ? colon + 1 : full, name) == 0) return true;
  }
  return false;
}

QuNavigationController::QuNavigationController(platform::ViewController* root, QObject* parent)
    : platform::NavigationController(root, parent) {}

void QuNavigationController::pushViewControllerAnimated(platform::ViewController* vc,
                                                        bool animated) {
  if (IsKindOfClassNamed(vc, "QuDirectoryBrowserViewController") &&
      IsKindOfClassNamed(topViewController(), "QuSyncsViewController")) {
    PageViewQueue().Async(
        [] { platform::Analytics::Instance().BeginLogPageView(kPageEventBrowseSync); });
  }
  platform::NavigationController::pushViewControllerAnimated(vc, animated);
}

platform::ViewController* QuNavigationController::popViewControllerAnimated(bool animated) {
  const QList<platform::ViewController*> stack = viewControllers();
  // Looks at the controller below the top, the one the pop will uncover. With fewer than two there
  // is none, and the size check keeps the index from going negative.
  if (stack.size() > 1 && IsKindOfClassNamed(stack[stack.size() - 2], "QuSyncsViewController")) {
    PageViewQueue().Async(
        [] { platform::Analytics::Instance().EndLogPageView(kPageEventBrowseSync); });
  }
  return platform::NavigationController::popViewControllerAnimated(animated);
}

bool QuNavigationController::shouldAutorotate() const {
  return platform::Device::UserInterfaceIdiom() == platform::Device::kIdiomPad;
}

void QuNavigationController::replaceViewControllerAtIndex(platform::ViewController* vc,
                                                          long index) {
  QList<platform::ViewController*> stack = viewControllers();
  if (vc == nullptr || index < 0 || index >= stack.size()) return;
  stack[static_cast<int>(index)] = vc;
  setViewControllers(stack, false);
}

}  // namespace qv::shell
