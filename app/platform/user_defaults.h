#ifndef QV_APP_PLATFORM_USER_DEFAULTS_H_
#define QV_APP_PLATFORM_USER_DEFAULTS_H_

#include <QString>
#include <QVariant>
#include <memory>

class QSettings;

namespace qv::platform {

// A user-defaults suite: one settings file "<suite>.ini" in the config folder. Writes are kept in
// memory until Synchronize (or destruction), as the suites of the phone do.
//
// Thread contract: one object per thread at a time; the file may be shared by several objects.
class UserDefaults {
 public:
  explicit UserDefaults(const QString& suite);
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  const QString& file_path() const { return path_; }

  // Invalid QVariant when absent.
  QVariant ObjectForKey(const QString& key) const;
  void SetObjectForKey(const QVariant& value, const QString& key);
  void RemoveObjectForKey(const QString& key);

  qint64 IntegerForKey(const QString& key) const;  // 0 when absent
  void SetInteger(qint64 value, const QString& key);
  bool BoolForKey(const QString& key) const;  // false when absent
  void SetBool(bool value, const QString& key);

  // Writes through and reads what other objects wrote; false on a write error.
  bool Synchronize();

 private:
  QString path_;
  std::unique_ptr<QSettings> settings_;
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_USER_DEFAULTS_H_
