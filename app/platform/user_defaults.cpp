/*
 * Keeps typed values by key in one INI file per suite, all through a single QSettings object that
 * buffers writes until it syncs.
 */
#include "app/platform/user_defaults.h"

#include <QSettings>

#include "app/platform/app_paths.h"

namespace qv::platform {

UserDefaults::UserDefaults(const QString& suite)
    : path_(ConfigFolder() + QLatin1Char('/') + suite + QStringLiteral(".ini")),
      settings_(std::make_unique<QSettings>(path_, QSettings::IniFormat)) {}

UserDefaults::~UserDefaults() = default;

QVariant UserDefaults::ObjectForKey(const QString& key) const { return settings_->value(key); }

void UserDefaults::SetObjectForKey(const QVariant& value, const QString& key) {
  settings_->setValue(key, value);
}

// QSettings also removes the keys below this one: removing "a" takes "a/b" with it.
void UserDefaults::RemoveObjectForKey(const QString& key) { settings_->remove(key); }

// A missing key or a value that is not a number reads as 0.
qint64 UserDefaults::IntegerForKey(const QString& key) const {
  return settings_->value(key).toLongLong();
}

void UserDefaults::SetInteger(qint64 value, const QString& key) { settings_->setValue(key, value); }

bool UserDefaults::BoolForKey(const QString& key) const { return settings_->value(key).toBool(); }

void UserDefaults::SetBool(bool value, const QString& key) { settings_->setValue(key, value); }

bool UserDefaults::Synchronize() {
  // Writes pending changes and also loads those other processes made to the file.
  settings_->sync();
  return settings_->status() == QSettings::NoError;
}

}  // namespace qv::platform
