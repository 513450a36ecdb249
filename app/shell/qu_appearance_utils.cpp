/*
 * Keeps process-wide records of how bars and text fields look, turns the bar records into one Qt
 * style sheet and installs it on the running application. The setup methods write the records and
 * then call apply(), which builds the whole sheet anew, so a record changed elsewhere shows only
 * after the next apply(). The singleton also carries three date formatters and the screen scale,
 * filled in by its constructor.
 */
#include "app/shell/qu_appearance_utils.h"

#include <QApplication>
#include <QLocale>
#include <mutex>

#include "app/platform/device.h"

namespace qv::shell {

QString DateFormatter::stringFromDate(const QDateTime& date) const {
  return QLocale().toString(date, format_);
}

QDateTime DateFormatter::dateFromString(const QString& text) const {
  return QLocale().toDateTime(text, format_);
}

NavigationBarAppearance& Appearance::navigationBar() {
  static NavigationBarAppearance appearance;
  return appearance;
}

TabBarAppearance& Appearance::tabBar() {
  static TabBarAppearance appearance;
  return appearance;
}

TextFieldAppearance& Appearance::textField() {
  static TextFieldAppearance appearance;
  return appearance;
}

QString Appearance::styleSheet() {
  QString sheet;
  const NavigationBarAppearance& nav = navigationBar();
  // An unset QColor is invalid, so a record that was not filled in adds no rule, and empty records
  // give an empty sheet.
  if (nav.bar_tint_color.isValid()) {
    sheet += QStringLiteral("QWidget#navigationBar { background-color: %1; }\n")
                 .arg(nav.bar_tint_color.name(QColor::HexArgb));
  }
  if (nav.title_foreground_color.isValid()) {
    sheet += QStringLiteral("QWidget#navigationBar QLabel#navTitle { color: %1; }\n")
                 .arg(nav.title_foreground_color.name(QColor::HexArgb));
  }
  if (nav.tint_color.isValid()) {
    // Bar buttons in the tint on the bar's colour; hovering lays a faint wash of the tint over
    // the button and pressing darkens it, so the text stays readable; a disabled button fades.
    auto tint = [&nav](int alpha) {
      // Works on a copy, so the record keeps its own alpha; white at alpha 40 comes out as
      // #28ffffff.
      QColor c = nav.tint_color;
      c.setAlpha(alpha);
      return c.name(QColor::HexArgb);
    };
    // The resting button already has a 1px transparent border, so colouring it on hover does not
    // change the button's size.
    sheet += QStringLiteral(
                 "QWidget#navigationBar QToolButton { color: %1; background: transparent; "
                 "border: 1px solid transparent; border-radius: 4px; padding: 2px 4px; }\n"
                 "QWidget#navigationBar QToolButton:hover { background-color: %2; "
                 "border-color: %3; }\n"
                 "QWidget#navigationBar QToolButton:pressed { background-color: #33000000; }\n"
                 "QWidget#navigationBar QToolButton:disabled { color: %4; }\n")
                 .arg(tint(255), tint(40), tint(110), tint(110));
  }
  if (tabBar().tint_color.isValid()) {
    sheet += QStringLiteral("QWidget#tabBar QToolButton:checked { color: %1; }\n")
                 .arg(tabBar().tint_color.name(QColor::HexArgb));
  }
  return sheet;
}

void Appearance::apply() {
  // The cast gives null without an application object or with a plain QCoreApplication, and then
  // nothing is installed.
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    app->setStyleSheet(styleSheet());
  }
}

QuAppearanceUtils* QuAppearanceUtils::getInstance() {
  static std::once_flag once;
  static QuAppearanceUtils* instance = nullptr;
  // The object is not deleted, so the pointer stays valid until the process ends.
  std::call_once(once, [] { instance = new QuAppearanceUtils; });
  return instance;
}

QColor QuAppearanceUtils::getNavigationBarColor() {
  // Divided by 256, not 255: the colour the bars have always had.
  static const QColor color = QColor::fromRgbF(28 / 256.0, 136 / 256.0, 201 / 256.0, 1.0);
  return color;
}

QSizeF QuAppearanceUtils::ScaleForScreen(QSize screen) {
  // The divisors are doubles to keep the fraction: 375 / 320.0 is 1.171875, where whole numbers
  // would give 1.
  return QSizeF(screen.width() / 320.0, screen.height() / 568.0);
}

QuAppearanceUtils::QuAppearanceUtils()
    : date_formater_(kDateFormat),
      date_formater_detail_(kDateFormatDetail),
      date_formater_file_(kDateFormatFile),
      scale_(ScaleForScreen(platform::Device::ScreenSize())) {}

void QuAppearanceUtils::setupCustomedAppearance() {
  static std::once_flag once;
  std::call_once(once, [this] {
    setupNavigationBarAppearance();
    setupTabBarAppearance();
  });
}

void QuAppearanceUtils::setupNavigationBarAppearance() {
  NavigationBarAppearance& nav = Appearance::navigationBar();
  nav.bar_tint_color = getNavigationBarColor();
  nav.title_foreground_color = Qt::white;
  nav.tint_color = Qt::white;
  Appearance::apply();
}

void QuAppearanceUtils::setupTabBarAppearance() {
  Appearance::tabBar().tint_color = getNavigationBarColor();
  Appearance::apply();
}

void QuAppearanceUtils::setupKeyboardAppearance() {
  Appearance::textField().keyboard_appearance = 0;
  Appearance::apply();
}

}  // namespace qv::shell
