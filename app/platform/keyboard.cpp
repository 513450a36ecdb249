/*
 * Keeps one frame and one visible flag for the process and announces changes on the default
 * notification centre. Both are updated before posting, so observers that ask for them find the
 * new state.
 */
#include "app/platform/keyboard.h"

#include <QVariantMap>

#include "app/platform/notification_center.h"
#include "app/platform/window.h"

namespace qv::platform {

namespace {
QRect g_frame;
bool g_visible = false;
constexpr double kDuration = 0.25;
}  // namespace

void Keyboard::Show(Window* window, int height) {
  if (window == nullptr || height <= 0) return;
  const QRect area = window->content()->rect();
  // In a 375 by 667 area, a height of 200 gives a top edge of 467.
  g_frame = QRect(0, area.height() - height, area.width(), height);
  g_visible = true;
  const QVariantMap info{{kKeyboardFrameEndKey, g_frame},
                         {kKeyboardAnimationDurationKey, kDuration}};
  NotificationCenter::Default().Post(kKeyboardWillShow, info);
  NotificationCenter::Default().Post(kKeyboardDidShow, info);
}

void Keyboard::Hide(Window* window) {
  if (window == nullptr || !g_visible) return;
  const QRect area = window->content()->rect();
  // Same height, but starting just below the area. It must be computed before the stored frame is
  // cleared.
  const QRect gone(0, area.height(), area.width(), g_frame.height());
  g_visible = false;
  const QVariantMap info{{kKeyboardFrameEndKey, gone}, {kKeyboardAnimationDurationKey, kDuration}};
  g_frame = QRect();
  NotificationCenter::Default().Post(kKeyboardWillHide, info);
  NotificationCenter::Default().Post(kKeyboardDidHide, info);
}

bool Keyboard::Visible() { return g_visible; }

QRect Keyboard::Frame() { return g_frame; }

}  // namespace qv::platform
