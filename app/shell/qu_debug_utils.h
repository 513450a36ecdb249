// Small helpers of the user interface's diagnostics: error texts, the composer of log texts with
// its own few conversions, and a path join that keeps paths within the platform's limit.
#ifndef QV_APP_SHELL_QU_DEBUG_UTILS_H_
#define QV_APP_SHELL_QU_DEBUG_UTILS_H_

#include <QString>
#include <QVariant>
#include <initializer_list>
#include <string>
#include <type_traits>

namespace qv::shell {

// One argument of parseFmtString2Cstring: a number or a text, typed when it is made, so a
// conversion never reads a value of the wrong kind.
class FmtArg {
 public:
  enum Kind { kInteger, kDouble, kText, kObject };

  template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  FmtArg(T value) : kind_(kInteger), integer_(static_cast<long long>(value)) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  FmtArg(T value) : kind_(kDouble), double_(static_cast<double>(value)) {}        // NOLINT
  FmtArg(const char* text) : kind_(kText), text_(text != nullptr ? text : "") {}  // NOLINT
  FmtArg(const std::string& text) : kind_(kText), text_(text) {}                  // NOLINT
  FmtArg(const QString& text) : kind_(kText), text_(text.toStdString()) {}        // NOLINT
  // An object for "%@": its description is QVariant's text of it.
  FmtArg(const QVariant& object)
      : kind_(kObject), text_(object.toString().toStdString()) {}  // NOLINT

  Kind kind() const { return kind_; }
  long long integer() const { return integer_; }
  double floating() const { return double_; }
  const std::string& text() const { return text_; }

 private:
  Kind kind_;
  long long integer_ = 0;
  double double_ = 0;
  std::string text_;
};

// All operations are class methods; thread contract: any thread.
class QuDebugUtils {
 public:
  // The core's fixed English text of an err_t.
  static QString enum2str(int code);

  // Composes a log text: "%@" the argument's description (nothing when empty), "%d" a 32-bit
  // integer, "%f" a double with six decimals, "%s" a text; any other character after "%"
  // appends nothing and takes no argument, and a "%" at the very end stays. A conversion whose
  // argument is missing or of another kind (a text for "%d", a number for "%s") appends nothing;
  // it still takes the argument.
  static std::string parseFmtString2Cstring(const std::string& format,
                                            std::initializer_list<FmtArg> args = {});

  // The path joined with the name as one more component, within 1024 characters in all when
  // reserved_length characters are kept free: the name is cut to fit; a null QString when the
  // path alone leaves no room.
  static QString composeValidPathNameWithPath(const QString& path, const QString& name,
                                              qint64 reserved_length);
};

// A diagnostic line of the user interface in the core's log (level 0).
void QuUiLog(const char* file, int line, const std::string& format,
             std::initializer_list<FmtArg> args = {});

}  // namespace qv::shell

#ifdef __FILE_NAME__
#define QU_UI_LOG_FILE __FILE_NAME__
#else
#define QU_UI_LOG_FILE __FILE__
#endif

// QU_UI_LOG("count %d of %s", {3, "x"}).
#define QU_UI_LOG(...) ::qv::shell::QuUiLog(QU_UI_LOG_FILE, __LINE__, __VA_ARGS__)

#endif  // QV_APP_SHELL_QU_DEBUG_UTILS_H_
