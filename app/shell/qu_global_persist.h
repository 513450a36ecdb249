// The settings the user interface itself keeps between launches, in a user-defaults suite of
// its own in the config folder (a reset of the data folder keeps them).
#ifndef QV_APP_SHELL_QU_GLOBAL_PERSIST_H_
#define QV_APP_SHELL_QU_GLOBAL_PERSIST_H_

#include <QString>
#include <QVariant>
#include <memory>
#include <mutex>

namespace qv::platform {
class UserDefaults;
}

namespace qv::shell {

inline const QString kCurrentDiscoverPort = QStringLiteral("CurrentDiscoverPort");

// Thread contract: any thread; the suite is guarded by mutex_.
class QuGlobalPersist {
 public:
  static QuGlobalPersist* sharedQuGlobalPersist();

  QuGlobalPersist(const QuGlobalPersist&) = delete;
  QuGlobalPersist& operator=(const QuGlobalPersist&) = delete;
  ~QuGlobalPersist();

  // Stores the value and writes the suite through at once.
  void saveInteger(qint64 value, const QString& name);
  // Invalid when absent.
  QVariant objectForKey(const QString& key) const;
  // Stores without writing through; nothing for an invalid value or an empty key.
  void setObject(const QVariant& object, const QString& key);
  void synchronize();

  // Tests: the next shared object opens the suite again (the config folder may have moved).
  static void ResetForTesting();

 private:
  QuGlobalPersist();
  void initSingleton();

  mutable std::mutex mutex_;
  std::unique_ptr<platform::UserDefaults> defaults_;  // guarded by mutex_
};

}  // namespace qv::shell

#endif  // QV_APP_SHELL_QU_GLOBAL_PERSIST_H_
