// A developer aid: log switches per category kept in the user-defaults suite "Debugger", and named
// stopwatches.
#ifndef QV_APP_SHELL_SMART_DEBUGGER_H_
#define QV_APP_SHELL_SMART_DEBUGGER_H_

#include <QDateTime>
#include <QHash>
#include <QString>
#include <memory>
#include <mutex>

namespace qv::platform {
class UserDefaults;
}

namespace qv::shell {

inline const QString kDebuggerSuite = QStringLiteral("Debugger");

// Thread contract: any thread; the switches are guarded by switch_mutex_, the stopwatches by
// clock_mutex_.
class SmartDebugger {
 public:
  static SmartDebugger* sharedSmartDebugger();
  // Makes the instance when none exists and answers it; nullptr once one exists.
  static SmartDebugger* allocWithZone();
  // Copying answers the object itself.
  SmartDebugger* copyWithZone() { return this; }

  SmartDebugger(const SmartDebugger&) = delete;
  SmartDebugger& operator=(const SmartDebugger&) = delete;
  ~SmartDebugger();

  // A category never seen is stored as disabled.
  bool isCatagoryEnable(const QString& category);
  void setCatagoryEnable(const QString& category, bool enable);
  // Writes "<category> <text>" to the platform log when the category is enabled.
  void debug(const QString& category, const QString& text);

  void clockStart(const QString& name);
  // Seconds since the start; -1 when no start is recorded.
  double getClockInterval(const QString& name);
  void cleanClock(const QString& name);

  // Tests: forgets the instance (the suite's folder may have moved).
  static void ResetForTesting();

 private:
  SmartDebugger();
  void initSingleton();

  std::mutex switch_mutex_;
  std::unique_ptr<platform::UserDefaults> debugger_default_;  // guarded by switch_mutex_
  std::mutex clock_mutex_;
  QHash<QString, QDateTime> clock_dictionary_;  // guarded by clock_mutex_
};

}  // namespace qv::shell

#endif  // QV_APP_SHELL_SMART_DEBUGGER_H_
