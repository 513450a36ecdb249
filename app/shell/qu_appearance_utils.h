// The shared look of the application: the brand colour of the bars, the bar appearance installed
// once at launch, three date formats and the scale of the screen against a 320 by 568 point
// reference screen.
#ifndef QV_APP_SHELL_QU_APPEARANCE_UTILS_H_
#define QV_APP_SHELL_QU_APPEARANCE_UTILS_H_

#include <QColor>
#include <QDateTime>
#include <QSize>
#include <QSizeF>
#include <QString>

namespace qv::shell {

// A date format in the phone's pattern language (quoted literals, MM dd yyyy HH mm ss). Only the
// format is set; locale and time zone are the device's.
//
// Thread contract: formatting and parsing from any thread; the format is set once.
class DateFormatter {
 public:
  DateFormatter() = default;
  explicit DateFormatter(QString format) : format_(std::move(format)) {}

  const QString& dateFormat() const { return format_; }
  QString stringFromDate(const QDateTime& date) const;
  // An invalid date when the text does not match.
  QDateTime dateFromString(const QString& text) const;

 private:
  QString format_;
};

// What every navigation bar and tab bar looks like; the style sheet of the application is built
// from these records.
struct NavigationBarAppearance {
  QColor bar_tint_color;
  QColor title_foreground_color;  // the only title text attribute
  QColor tint_color;              // bar button items
};
struct TabBarAppearance {
  QColor tint_color;  // the selected item
};
struct TextFieldAppearance {
  int keyboard_appearance = 0;  // 0 the default keyboard
};

// The appearance records of the process and their application to the widgets.
//
// Thread contract: main thread only.
class Appearance {
 public:
  static NavigationBarAppearance& navigationBar();
  static TabBarAppearance& tabBar();
  static TextFieldAppearance& textField();
  // Rebuilds the application's style sheet from the records (needs a QApplication).
  static void apply();
  // The style sheet apply() would install.
  static QString styleSheet();
};

// One instance per process, made on first use.
//
// Thread contract: getInstance and setupCustomedAppearance are safe against concurrent first
// calls; the appearance methods run on the main thread; the formatters are only read after
// construction.
class QuAppearanceUtils {
 public:
  static QuAppearanceUtils* getInstance();
  // The brand colour: 28, 136 and 201 divided by 256.
  static QColor getNavigationBarColor();

  // setupNavigationBarAppearance then setupTabBarAppearance, once per process.
  void setupCustomedAppearance();
  void setupNavigationBarAppearance();
  void setupTabBarAppearance();
  void setupKeyboardAppearance();

  const DateFormatter& dateFormater() const { return date_formater_; }
  const DateFormatter& dateFormaterDetail() const { return date_formater_detail_; }
  const DateFormatter& dateFormaterFile() const { return date_formater_file_; }
  void setDateFormater(const DateFormatter& f) { date_formater_ = f; }
  void setDateFormaterDetail(const DateFormatter& f) { date_formater_detail_ = f; }
  void setDateFormaterFile(const DateFormatter& f) { date_formater_file_ = f; }

  // Width / 320 and height / 568 of the main screen, taken when the object was made.
  QSizeF scaleAgainstIphone5s() const { return scale_; }
  void setScaleAgainstIphone5s(QSizeF scale) { scale_ = scale; }
  static QSizeF ScaleForScreen(QSize screen);

  static inline const QString kDateFormat = QStringLiteral("MM 月 dd 日',' yyyy 年");
  static inline const QString kDateFormatDetail =
      QStringLiteral("MM 月 dd 日',' yyyy 年','  HH':'mm':'ss");
  static inline const QString kDateFormatFile = QStringLiteral("MM'/'dd'/'yyyy',' HH':'mm");

 private:
  QuAppearanceUtils();

  DateFormatter date_formater_;
  DateFormatter date_formater_detail_;
  DateFormatter date_formater_file_;
  QSizeF scale_;
};

}  // namespace qv::shell

#endif  // QV_APP_SHELL_QU_APPEARANCE_UTILS_H_
