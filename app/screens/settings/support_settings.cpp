/*
 * Reads and writes the support settings as text in the shared persisted store, one key per
 * setting. The setters store what they are given without checks. The group number and key are
 * validated on reading instead, so a malformed entry stays stored but is not returned.
 */
#include "app/screens/settings/support_settings.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QVariant>

#include "app/shell/qu_global_persist.h"

namespace qv::screens {

namespace {

// A missing key and a stored empty string both come back empty, so callers cannot tell them apart.
QString Text(const QString& key) {
  const QVariant value = shell::QuGlobalPersist::sharedQuGlobalPersist()->objectForKey(key);
  return value.isValid() ? value.toString() : QString();
}

void Store(const QString& key, const QString& value) {
  shell::QuGlobalPersist* persist = shell::QuGlobalPersist::sharedQuGlobalPersist();
  persist->setObject(value, key);
  persist->synchronize();
}

QString AppProperty(const char* name) {
  // The application object is null until it is constructed, and an unset property converts to an
  // empty string; both lead callers to their fallbacks.
  QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr ? app->property(name).toString() : QString();
}

}  // namespace

QString SupportSettings::feedbackBaseAddress() { return Text(kFeedbackBaseAddressSetting); }
void SupportSettings::setFeedbackBaseAddress(const QString& address) {
  Store(kFeedbackBaseAddressSetting, address);
}

QString SupportSettings::supportGroupNumber() {
  // Only a decimal number is a group number.
  const QString number = Text(kSupportGroupNumberSetting).trimmed();
  // Takes 1 to 20 ASCII digits after trimming: " 0123 " gives "0123", while "-5" and "12a" give an
  // empty string.
  static const QRegularExpression kDigits(QStringLiteral("^[0-9]{1,20}$"));
  return kDigits.match(number).hasMatch() ? number : QString();
}
void SupportSettings::setSupportGroupNumber(const QString& number) {
  Store(kSupportGroupNumberSetting, number);
}

QString SupportSettings::supportGroupKey() {
  const QString key = Text(kSupportGroupKeySetting).trimmed();
  static const QRegularExpression kHex(QStringLiteral("^[0-9a-fA-F]{64}$"));
  // A key of the wrong length or with a non-hex character falls back to the default, just like an
  // unset one.
  return kHex.match(key).hasMatch() ? key : kSupportGroupKeyDefault;
}
void SupportSettings::setSupportGroupKey(const QString& key) {
  Store(kSupportGroupKeySetting, key);
}

QString SupportSettings::shortVersionString() {
  const QString version = AppProperty("CFBundleShortVersionString");
  if (!version.isEmpty()) return version;
  const QString app_version = QCoreApplication::applicationVersion();
  return app_version.isEmpty() ? QStringLiteral("1.0") : app_version;
}

QString SupportSettings::bundleVersion() {
  const QString build = AppProperty("CFBundleVersion");
  return build.isEmpty() ? QStringLiteral("1") : build;
}

}  // namespace qv::screens
