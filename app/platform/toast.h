#ifndef QV_APP_PLATFORM_TOAST_H_
#define QV_APP_PLATFORM_TOAST_H_

#include <QString>

class QLabel;

namespace qv::platform {

class Window;

// A short plain-text message near the bottom of the window that goes away by itself and lets
// touches through. One at a time: a new toast replaces the shown one.
//
// Thread contract: main thread only.
class Toast {
 public:
  static void show(Window* window, const QString& text, int duration_ms = 2000);
  // The text shown now, empty when none.
  static QString currentText();
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_TOAST_H_
