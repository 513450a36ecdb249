// Settings of the settings family that the user interface keeps in its own suite: the feedback
// endpoint, the support group's number and key, and the application's version and build.
#ifndef QV_APP_SCREENS_SETTINGS_SUPPORT_SETTINGS_H_
#define QV_APP_SCREENS_SETTINGS_SUPPORT_SETTINGS_H_

#include <QString>

namespace qv::screens {

inline const QString kFeedbackBaseAddressSetting = QStringLiteral("FeedbackBaseAddress");
inline const QString kSupportGroupNumberSetting = QStringLiteral("SupportGroupNumber");
inline const QString kSupportGroupKeySetting = QStringLiteral("SupportGroupKey");
inline const QString kSupportGroupKeyDefault =
    QStringLiteral("7e2c91b5d04a6f38e19c7b2d5a60f4e83c17b9d26e05a4f1c8d3b72e9a614f05");

// Thread contract: any thread (the suite guards itself).
class SupportSettings {
 public:
  // The feedback endpoint's base address (the part before "/feedback/..."); empty by default,
  // and then no feedback is sent.
  static QString feedbackBaseAddress();
  static void setFeedbackBaseAddress(const QString& address);
  // The support group's number; empty (unset) by default, which hides the support-group row.
  static QString supportGroupNumber();
  static void setSupportGroupNumber(const QString& number);
  // The support group's key: 64 hex digits; the default above when unset.
  static QString supportGroupKey();
  static void setSupportGroupKey(const QString& key);

  // The application's short version ("CFBundleShortVersionString") and build
  // ("CFBundleVersion"): properties of the application object, else its version and "1".
  static QString shortVersionString();
  static QString bundleVersion();
};

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_SETTINGS_SUPPORT_SETTINGS_H_
