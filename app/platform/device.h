#ifndef QV_APP_PLATFORM_DEVICE_H_
#define QV_APP_PLATFORM_DEVICE_H_

#include <QSize>
#include <QString>

namespace qv::platform {

// Facts of the device the application runs on.
//
// Thread contract: any thread; SetScreenSize on the main thread before other threads ask.
class Device {
 public:
  enum Idiom { kIdiomUnspecified = -1, kIdiomPhone = 0, kIdiomPad = 1 };

  // The main screen's size in points: the window's size when it was made (320 by 568 until then).
  static QSize ScreenSize();
  static void SetScreenSize(QSize size);

  // This desktop stands in for a phone.
  static Idiom UserInterfaceIdiom() { return kIdiomPhone; }

  // The operating system's version text.
  static QString SystemVersion();
  // The host's name.
  static QString Name();

  // The first IPv4 address of an interface that is up and not loopback; empty when none. (There
  // is no "en0" here.)
  static QString FirstIpv4Address();
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_DEVICE_H_
