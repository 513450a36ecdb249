/*
 * Keeps usage reports as text lines in one list guarded by a mutex. The reporting methods format a
 * line and hand it to Record, while UpdateOnlineConfig adds no line and only posts a notification.
 */
#include "app/platform/analytics.h"

#include "app/platform/notification_center.h"

namespace qv::platform {

Analytics& Analytics::Instance() {
  // Never deleted, so calls made during static destruction still find the object.
  static Analytics* analytics = new Analytics;
  return *analytics;
}

void Analytics::Record(const QString& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.append(line);
}

void Analytics::StartWithAppKey(const QString& app_key, int report_policy, const QString& channel) {
  Record(QStringLiteral("start %1 %2 %3").arg(app_key).arg(report_policy).arg(channel));
}

void Analytics::UpdateOnlineConfig() {
  NotificationCenter::Default().Post(kAnalyticsOnlineConfigDidFinish);
}

void Analytics::Event(const QString& name) { Record(QStringLiteral("event ") + name); }

void Analytics::BeginLogPageView(const QString& page) { Record(QStringLiteral("begin ") + page); }

void Analytics::EndLogPageView(const QString& page) { Record(QStringLiteral("end ") + page); }

QStringList Analytics::Log() const {
  // The list is copied under the lock, so the caller can read its copy while other threads record.
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

void Analytics::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.clear();
}

}  // namespace qv::platform
