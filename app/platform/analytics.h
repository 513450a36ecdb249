#ifndef QV_APP_PLATFORM_ANALYTICS_H_
#define QV_APP_PLATFORM_ANALYTICS_H_

#include <QString>
#include <QStringList>
#include <mutex>

namespace qv::platform {

inline const QString kAnalyticsOnlineConfigDidFinish =
    QStringLiteral("AnalyticsOnlineConfigDidFinish");

// The usage-analytics client, kept local: it records what the application reports, one line per
// call, and sends nothing anywhere. Fetching the online configuration posts
// kAnalyticsOnlineConfigDidFinish with no values, as a client would after a fetch.
//
// Lines: "start <app key> <policy> <channel>", "event <name>", "begin <page>", "end <page>".
//
// Thread contract: any thread.
class Analytics {
 public:
  static Analytics& Instance();

  void StartWithAppKey(const QString& app_key, int report_policy, const QString& channel);
  void UpdateOnlineConfig();
  void Event(const QString& name);
  void BeginLogPageView(const QString& page);
  void EndLogPageView(const QString& page);

  QStringList Log() const;
  void Clear();

 private:
  Analytics() = default;
  void Record(const QString& line);

  mutable std::mutex mutex_;
  QStringList log_;  // guarded by mutex_
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_ANALYTICS_H_
