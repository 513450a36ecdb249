#ifndef QV_APP_PLATFORM_TESTING_UI_TEST_HARNESS_H_
#define QV_APP_PLATFORM_TESTING_UI_TEST_HARNESS_H_

#include <QApplication>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>
#include <QWidget>
#include <deque>
#include <memory>
#include <optional>

class QLabel;
#include <vector>

#include "app/platform/notification_center.h"

namespace qv::platform {
class Window;
}

namespace qv::platform::testing {

// Drives the layer as a user and the phone would, on the offscreen platform: a temporary HOME
// with its own XDG folders (so suites, the archive and the data folder land there), one fixed
// 320x568 window, and helpers to wait, tap, type, answer alerts, watch notifications and take
// screenshots. Screenshots are artifacts for people; no test compares pixels.
//
// Thread contract: main thread only; one harness at a time.
// The rows of pixels from the highest to the lowest drawn by a label's text (every pixel unlike
// the label's corner counts), as it shows; and as a label of the same font, text and alignment
// draws it where nothing is cut (as wide, three times as tall). Equal when the label cuts
// nothing off its text, an underscore below the Chinese glyphs' baseline included.
int InkHeight(const QLabel* label);
int UncutInkHeight(const QLabel* label);

class UiTestHarness {
 public:
  // The application every app test binary runs under (offscreen unless QT_QPA_PLATFORM says
  // otherwise).
  static std::unique_ptr<QApplication> CreateApplication(int& argc, char** argv);
  // Destroys the application and waits, at most 10 s, until the threads of Qt's global pool that
  // its end stopped are gone. QThread::wait returns before such a thread has run its exit: a
  // process that returned from main at once could meet the leak check at exit while that thread
  // is half gone, and the thread's own data would read as leaked.
  static void EndApplication(std::unique_ptr<QApplication> app);

  UiTestHarness();
  ~UiTestHarness();
  UiTestHarness(const UiTestHarness&) = delete;
  UiTestHarness& operator=(const UiTestHarness&) = delete;

  Window& window() { return *window_; }
  QString home() const { return home_.path(); }

  // Runs the main loop until the pool is idle and no posted work is left, at most timeout_ms.
  bool drain(int timeout_ms = 10000);

  // A widget in the window (visible ones first) by objectName, or nullptr.
  QWidget* find(const QString& object_name) const;
  template <class T>
  T* find(const QString& object_name) const {
    return qobject_cast<T*>(find(object_name));
  }

  // A left click in the middle of the widget, then drain. False when it is not visible and
  // enabled.
  bool tap(QWidget* widget);
  bool tap(const QString& object_name);
  // Focuses the widget and types the text key by key, then drains.
  bool type(QWidget* widget, const QString& text);
  bool type(const QString& object_name, const QString& text);
  // Types ASCII text at the window's keyboard, key by key, as a user does without clicking
  // anywhere first: the keys go where the window's focus is, or nowhere. Then drains.
  void typeAtKeyboard(const QString& text);
  void pressAtKeyboard(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

  // Clicks the button of the topmost alert or action sheet whose objectName or text is given.
  bool answerAlert(const QString& button);

  // The next notification of that name posted since the harness was made, waiting at most
  // timeout_ms while the loop runs.
  std::optional<Notification> waitForNotification(const QString& name, int timeout_ms = 5000);

  // Saves the window as "<name>.png" in the artifacts folder (QV_ARTIFACTS, else a temp folder)
  // and answers the file's path.
  QString screenshot(const QString& name);

  // Life-cycle triggers (a desktop window is never sent to the background by itself).
  void background();
  void foreground();
  void memoryWarning();
  // A keyboard of that height rises from the window's bottom; hideKeyboard lowers it.
  void fakeKeyboard(int height);
  void hideKeyboard();

  // URLs opened since the harness was made (every scheme is captured).
  std::vector<QUrl> captureUrls() const;
  // The analytics recorder's lines since the harness was made.
  QStringList analyticsLog() const;

 private:
  QTemporaryDir home_;
  QList<QPair<QByteArray, QByteArray>> saved_env_;
  std::unique_ptr<Window> window_;
  int hook_id_ = 0;
  std::shared_ptr<std::deque<Notification>> seen_;
};

}  // namespace qv::platform::testing

#endif  // QV_APP_PLATFORM_TESTING_UI_TEST_HARNESS_H_
