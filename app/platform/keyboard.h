#ifndef QV_APP_PLATFORM_KEYBOARD_H_
#define QV_APP_PLATFORM_KEYBOARD_H_

#include <QRect>
#include <QString>

namespace qv::platform {

class Window;

inline const QString kKeyboardWillShow = QStringLiteral("KeyboardWillShow");
inline const QString kKeyboardDidShow = QStringLiteral("KeyboardDidShow");
inline const QString kKeyboardWillHide = QStringLiteral("KeyboardWillHide");
inline const QString kKeyboardDidHide = QStringLiteral("KeyboardDidHide");
// User-info keys: the keyboard's final frame (QRect in the window's content coordinates) and the
// length of its animation in seconds (double).
inline const QString kKeyboardFrameEndKey = QStringLiteral("KeyboardFrameEnd");
inline const QString kKeyboardAnimationDurationKey = QStringLiteral("KeyboardAnimationDuration");

// A simulated on-screen keyboard. A desktop has none; tests raise one of a given height from the
// bottom of the window's content area, and the will/did notifications go out as a phone's would.
//
// Thread contract: main thread only.
class Keyboard {
 public:
  static void Show(Window* window, int height);
  static void Hide(Window* window);
  static bool Visible();
  // The frame last shown (empty while hidden).
  static QRect Frame();
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_KEYBOARD_H_
