/*
 * Holds one shared object with log switches, kept in user defaults, and stopwatch start times,
 * kept in memory. debug() looks its switch up on each call, so a change counts from the next
 * message. Separate mutexes guard the instance, the switches and the clocks.
 */
#include "app/shell/smart_debugger.h"

#include "app/platform/user_defaults.h"
#include "app/shell/platform_log.h"

namespace qv::shell {

namespace {
std::mutex g_class_mutex;
std::unique_ptr<SmartDebugger> g_instance;  // guarded by g_class_mutex
}  // namespace

SmartDebugger::SmartDebugger() = default;
SmartDebugger::~SmartDebugger() = default;

SmartDebugger* SmartDebugger::sharedSmartDebugger() {
  std::lock_guard<std::mutex> lock(g_class_mutex);
  if (!g_instance) {
    g_instance.reset(new SmartDebugger);
    // Done under the class lock, so no other thread gets the instance before its defaults store
    // exists.
    g_instance->initSingleton();
  }
  return g_instance.get();
}

SmartDebugger* SmartDebugger::allocWithZone() {
  std::lock_guard<std::mutex> lock(g_class_mutex);
  if (g_instance) return nullptr;
  g_instance.reset(new SmartDebugger);
  g_instance->initSingleton();
  return g_instance.get();
}

void SmartDebugger::ResetForTesting() {
  std::lock_guard<std::mutex> lock(g_class_mutex);
  g_instance.reset();
}

void SmartDebugger::initSingleton() {
  debugger_default_ = std::make_unique<platform::UserDefaults>(kDebuggerSuite);
}

bool SmartDebugger::isCatagoryEnable(const QString& category) {
  std::lock_guard<std::mutex> lock(switch_mutex_);
  const QVariant stored = debugger_default_->ObjectForKey(category);
  // An invalid value means the key is absent, unlike a stored false. The store is written directly
  // because setCatagoryEnable() would lock switch_mutex_ a second time and deadlock.
  if (!stored.isValid()) {
    debugger_default_->SetBool(false, category);
    debugger_default_->Synchronize();
    return false;
  }
  return stored.toBool();
}

void SmartDebugger::setCatagoryEnable(const QString& category, bool enable) {
  std::lock_guard<std::mutex> lock(switch_mutex_);
  debugger_default_->SetBool(enable, category);
  debugger_default_->Synchronize();
}

void SmartDebugger::debug(const QString& category, const QString& text) {
  if (isCatagoryEnable(category)) PlatformLog(category + QLatin1Char(' ') + text);
}

void SmartDebugger::clockStart(const QString& name) {
  std::lock_guard<std::mutex> lock(clock_mutex_);
  clock_dictionary_.insert(name, QDateTime::currentDateTimeUtc());
}

// An elapsed 1500 ms gives 1.5. Reading leaves the clock running; a new clockStart() with the same
// name replaces the start time.
double SmartDebugger::getClockInterval(const QString& name) {
  std::lock_guard<std::mutex> lock(clock_mutex_);
  auto it = clock_dictionary_.constFind(name);
  if (it == clock_dictionary_.constEnd()) return -1;
  return (QDateTime::currentMSecsSinceEpoch() - it->toMSecsSinceEpoch()) / 1000.0;
}

void SmartDebugger::cleanClock(const QString& name) {
  std::lock_guard<std::mutex> lock(clock_mutex_);
  clock_dictionary_.remove(name);
}

}  // namespace qv::shell
