// The navigation controller of every tab: it reports how long the user stays in the directory
// browser, from leaving the sync list to coming back to it.
#ifndef QV_APP_SHELL_QU_NAVIGATION_CONTROLLER_H_
#define QV_APP_SHELL_QU_NAVIGATION_CONTROLLER_H_

#include <QObject>

#include "app/platform/navigation_controller.h"

namespace qv::shell {

inline const QString kPageEventBrowseSync = QStringLiteral("event_browse_sync");

// Whether the object's class, or a base of it, has that name (without namespaces). Screens above
// the shell are known here only by name.
bool IsKindOfClassNamed(const QObject* object, const char* name);

// Thread contract: main thread only; the page views are recorded on the global queue.
class QuNavigationController : public platform::NavigationController {
  Q_OBJECT

 public:
  explicit QuNavigationController(platform::ViewController* root = nullptr,
                                  QObject* parent = nullptr);

  void pushViewControllerAnimated(platform::ViewController* vc, bool animated) override;
  platform::ViewController* popViewControllerAnimated(bool animated) override;
  // Only a tablet turns.
  bool shouldAutorotate() const;
  // Replaces the controller at 0 <= index < count without animation; any other index does
  // nothing.
  void replaceViewControllerAtIndex(platform::ViewController* vc, long index);
};

}  // namespace qv::shell

#endif  // QV_APP_SHELL_QU_NAVIGATION_CONTROLLER_H_
