/*
 * Keeps one shared settings object over a user-defaults suite, built on first use. The class mutex
 * guards creation and reset of that object, while its own mutex serialises access to the suite.
 * Creation takes the class mutex first and the object's second.
 */
#include "app/shell/qu_global_persist.h"

#include "app/platform/user_defaults.h"

namespace qv::shell {

namespace {
std::mutex g_class_mutex;
std::unique_ptr<QuGlobalPersist> g_shared;  // guarded by g_class_mutex
}  // namespace

QuGlobalPersist* QuGlobalPersist::sharedQuGlobalPersist() {
  std::lock_guard<std::mutex> lock(g_class_mutex);
  if (!g_shared) {
    g_shared.reset(new QuGlobalPersist);
    g_shared->initSingleton();
  }
  return g_shared.get();
}

void QuGlobalPersist::ResetForTesting() {
  std::lock_guard<std::mutex> lock(g_class_mutex);
  // Destroys the object, so pointers handed out earlier dangle; callers must fetch it again.
  g_shared.reset();
}

QuGlobalPersist::QuGlobalPersist() = default;
// Defined here because unique_ptr needs the complete UserDefaults type to delete it, and the
// header only declares it.
QuGlobalPersist::~QuGlobalPersist() = default;

void QuGlobalPersist::initSingleton() {
  std::lock_guard<std::mutex> lock(mutex_);
  defaults_ = std::make_unique<platform::UserDefaults>(QStringLiteral("QuGlobalPersist"));
}

void QuGlobalPersist::saveInteger(qint64 value, const QString& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaults_->SetInteger(value, name);
  defaults_->Synchronize();
}

QVariant QuGlobalPersist::objectForKey(const QString& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return defaults_->ObjectForKey(key);
}

void QuGlobalPersist::setObject(const QVariant& object, const QString& key) {
  if (!object.isValid() || key.isEmpty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  defaults_->SetObjectForKey(object, key);
}

void QuGlobalPersist::synchronize() {
  std::lock_guard<std::mutex> lock(mutex_);
  defaults_->Synchronize();
}

}  // namespace qv::shell
