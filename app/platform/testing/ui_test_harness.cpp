/*
 * Runs a test binary's QApplication and gives a test a private world to act in. The constructor
 * points HOME and the XDG folders into a temporary folder, resets the shared singletons, hooks the
 * notification centre and shows a window; the destructor undoes this in an order that lets late
 * work finish first. Input helpers send events to a widget or the window and then call drain, so
 * that a test sees the settled result. Posted notifications pass through the hook into a queue
 * that waitForNotification searches under the same mutex.
 */
#include "app/platform/testing/ui_test_harness.h"

#include <QAbstractButton>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QMutex>
#include <QPixmap>
#include <QTest>
#include <QThread>
#include <QWindow>

#include "app/platform/alert_view.h"
#include "app/platform/analytics.h"
#include "app/platform/dispatch.h"
#include "app/platform/keyboard.h"
#include "app/platform/lifecycle.h"
#include "app/platform/modal_panel.h"
#include "app/platform/url_opener.h"
#include "app/platform/window.h"
#include "app/platform/work_pool.h"

namespace qv::platform::testing {

namespace {
// Guards the deque behind seen_: the hook appends to it, waitForNotification searches it and
// erases from it.
QMutex g_seen_mutex;
}

std::unique_ptr<QApplication> UiTestHarness::CreateApplication(int& argc, char** argv) {
  // Qt picks its platform plugin while QApplication is constructed, so the variable must be set
  // before that.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  auto app = std::make_unique<QApplication>(argc, argv);
  QApplication::setApplicationName(QStringLiteral("quorvel"));
  Lifecycle::Instance().Install();
  return app;
}

namespace {

// The ids of this process's threads named name (as /proc shows them).
QStringList ThreadsNamed(const QByteArray& name) {
  QStringList ids;
  const QString tasks = QStringLiteral("/proc/self/task");
  for (const QString& id : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    // The kernel ends comm with a newline, hence the trim, and keeps at most 15 characters of a
    // name, which "Thread (pooled)" fills exactly. A thread that ends during the scan fails to
    // open and is left out.
    QFile comm(tasks + QLatin1Char('/') + id + QStringLiteral("/comm"));
    if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name) ids.append(id);
  }
  return ids;
}

}  // namespace

void UiTestHarness::EndApplication(std::unique_ptr<QApplication> app) {
  // Qt names the threads of its pools so.
  const QStringList pooled = ThreadsNamed(QByteArrayLiteral("Thread (pooled)"));
  // The ids are taken before the pool ends; the wait below watches that snapshot, and past 10 s it
  // gives up without reporting it.
  app.reset();
  QDeadlineTimer deadline(10000);
  auto any_left = [&pooled] {
    for (const QString& id : pooled) {
      if (QFileInfo::exists(QStringLiteral("/proc/self/task/") + id)) return true;
    }
    return false;
  };
  while (any_left() && !deadline.hasExpired()) QThread::msleep(1);
}

UiTestHarness::UiTestHarness() : seen_(std::make_shared<std::deque<Notification>>()) {
  const QByteArray root = home_.path().toUtf8();
  const QList<QPair<QByteArray, QByteArray>> env = {
      {"HOME", root},
      {"XDG_CONFIG_HOME", root + "/.config"},
      {"XDG_DATA_HOME", root + "/.local/share"},
      {"XDG_CACHE_HOME", root + "/.cache"},
      {"XDG_RUNTIME_DIR", root + "/run"},
  };
  for (const auto& [key, value] : env) {
    // An unset variable is saved as a null array, which the destructor tells apart from an empty
    // value.
    saved_env_.append({key, qgetenv(key.constData())});
    QDir().mkpath(QString::fromUtf8(value));
    qputenv(key.constData(), value);
  }
  // The XDG rules want the runtime folder open to its owner alone (mode 0700).
  QFile::setPermissions(QString::fromUtf8(root + "/run"),
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  Lifecycle::Instance().ResetForTesting();
  UrlOpener::Instance().CaptureSchemes({QStringLiteral("*")});
  Analytics::Instance().Clear();
  // The hook keeps its own reference to the deque and does not touch the harness. It goes in
  // before the window is shown, so notifications posted by that are recorded too.
  auto seen = seen_;
  hook_id_ = NotificationCenter::Default().AddPostHook([seen](const Notification& n) {
    QMutexLocker lock(&g_seen_mutex);
    seen->push_back(n);
  });
  AlertView::discardPending();
  window_ = std::make_unique<Window>(QSize(320, 568));
  window_->makeKeyAndVisible();
  drain();
}

// The first drain lets pending work end while the window exists, the second handles what
// destroying it posted. Only then is the environment restored, so late work still resolves paths
// in the temporary home, a member that outlives this body.
UiTestHarness::~UiTestHarness() {
  AlertView::discardPending();
  drain();
  window_.reset();
  drain();
  NotificationCenter::Default().RemovePostHook(hook_id_);
  UrlOpener::Instance().StopCapturing();
  Lifecycle::Instance().ResetForTesting();
  for (const auto& [key, value] : saved_env_) {
    if (value.isNull()) {
      qunsetenv(key.constData());
    } else {
      qputenv(key.constData(), value);
    }
  }
}

// Needs three idle rounds in a row, since a handled event may start pool work and finished work
// may post events: idle, idle, busy starts again from zero. A timeout of 0 returns false without
// running the loop once.
bool UiTestHarness::drain(int timeout_ms) {
  QDeadlineTimer deadline(timeout_ms);
  int quiet_rounds = 0;
  while (!deadline.hasExpired()) {
    // Deletions deferred outside a running event loop are not carried out by processEvents, so
    // they are sent explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (WorkPool::Global().Pending() == 0) {
      if (++quiet_rounds >= 3) return true;
    } else {
      quiet_rounds = 0;
      QThread::msleep(1);
    }
  }
  return false;
}

QWidget* UiTestHarness::find(const QString& object_name) const {
  QWidget* hidden = nullptr;
  const QList<QWidget*> all = window_->findChildren<QWidget*>(object_name);
  // Later children lie above earlier ones; prefer the topmost visible one.
  for (auto it = all.crbegin(); it != all.crend(); ++it) {
    if ((*it)->isVisible()) return *it;
    // Children A (visible), B and C (hidden) of one name give A; with all three hidden the answer
    // is C, the last.
    if (hidden == nullptr) hidden = *it;
  }
  return hidden;
}

// True means that the click was sent; whether drain reached idle is not passed on.
bool UiTestHarness::tap(QWidget* widget) {
  if (widget == nullptr || !widget->isVisible() || !widget->isEnabled()) return false;
  QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
  drain();
  return true;
}

bool UiTestHarness::tap(const QString& object_name) { return tap(find(object_name)); }

bool UiTestHarness::type(QWidget* widget, const QString& text) {
  if (widget == nullptr || !widget->isVisible() || !widget->isEnabled()) return false;
  widget->setFocus(Qt::OtherFocusReason);
  QTest::keyClicks(widget, text);
  drain();
  return true;
}

bool UiTestHarness::type(const QString& object_name, const QString& text) {
  return type(find(object_name), text);
}

void UiTestHarness::typeAtKeyboard(const QString& text) {
  // Through the window system, not to a widget: QApplication delivers each key to the focus.
  QWindow* handle = window_->windowHandle();
  for (const QChar c : text) {
    // The cast below keeps one byte, so a character beyond ASCII would arrive as a different key.
    Q_ASSERT(c.unicode() < 0x80);
    if (handle != nullptr) QTest::keyClick(handle, static_cast<char>(c.unicode()));
  }
  drain();
}

void UiTestHarness::pressAtKeyboard(Qt::Key key, Qt::KeyboardModifiers modifiers) {
  if (QWindow* handle = window_->windowHandle()) QTest::keyClick(handle, key, modifiers);
  drain();
}

bool UiTestHarness::answerAlert(const QString& button) {
  ModalPanel* panel = ModalPanel::Topmost();
  if (panel == nullptr) return false;
  QAbstractButton* target = nullptr;
  // The first match wins; without one target stays null and tap answers false.
  for (QAbstractButton* b : panel->findChildren<QAbstractButton*>()) {
    if (b->objectName() == button || b->text() == button) {
      target = b;
      break;
    }
  }
  return tap(target);
}

// Hands out the oldest match and removes it, so a second wait needs another post: with A, B, A
// queued, waiting for B leaves A, A. The queue is searched before the deadline is checked, so a
// timeout of 0 still finds what was recorded.
std::optional<Notification> UiTestHarness::waitForNotification(const QString& name,
                                                               int timeout_ms) {
  QDeadlineTimer deadline(timeout_ms);
  for (;;) {
    {
      QMutexLocker lock(&g_seen_mutex);
      for (auto it = seen_->begin(); it != seen_->end(); ++it) {
        if (it->name == name) {
          Notification n = *it;
          seen_->erase(it);
          return n;
        }
      }
    }
    if (deadline.hasExpired()) return std::nullopt;
    // The lock must be released by now: an event handled here may post a notification, and the
    // hook would block on the non-recursive mutex.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
}

QString UiTestHarness::screenshot(const QString& name) {
  QString folder = qEnvironmentVariable("QV_ARTIFACTS");
  if (folder.isEmpty()) folder = QDir::tempPath() + QStringLiteral("/qv-artifacts");
  QDir().mkpath(folder);
  const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
  drain();
  return window_->grab().save(path, "PNG") ? path : QString();
}

void UiTestHarness::background() {
  Lifecycle::Instance().EnterBackground();
  drain();
}

void UiTestHarness::foreground() {
  Lifecycle::Instance().EnterForeground();
  drain();
}

void UiTestHarness::memoryWarning() {
  Lifecycle::Instance().MemoryWarning();
  drain();
}

void UiTestHarness::fakeKeyboard(int height) {
  Keyboard::Show(window_.get(), height);
  drain();
}

void UiTestHarness::hideKeyboard() {
  Keyboard::Hide(window_.get());
  drain();
}

std::vector<QUrl> UiTestHarness::captureUrls() const { return UrlOpener::Instance().Captured(); }

QStringList UiTestHarness::analyticsLog() const { return Analytics::Instance().Log(); }

int InkHeight(const QLabel* label) {
  const QImage image = const_cast<QLabel*>(label)->grab().toImage();
  if (image.isNull()) return 0;
  const QRgb background = image.pixel(0, 0);
  int top = -1;
  int bottom = -1;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y) != background) {
        if (top < 0) top = y;
        bottom = y;
        break;
      }
    }
  }
  // Both ends count: ink first met in row 4 and last in row 9 is 6 rows high.
  return top < 0 ? 0 : bottom - top + 1;
}

int UncutInkHeight(const QLabel* label) {
  QLabel whole;
  whole.setTextFormat(Qt::PlainText);
  whole.setFont(label->font());
  whole.setAlignment(label->alignment());
  whole.setText(label->text());
  // Tripling the larger height gives room even to a label squeezed below its line: 10 high with a
  // 16 high font makes 48.
  whole.resize(label->width(), 3 * std::max(label->height(), label->fontMetrics().height()));
  return InkHeight(&whole);
}

}  // namespace qv::platform::testing
