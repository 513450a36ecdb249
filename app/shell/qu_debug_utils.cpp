/*
 * Turns error codes into text, expands a small format language over typed arguments, and joins a
 * path and a name under a length limit. A log line goes through the expander first and reaches the
 * core's logger as finished text, so the core's printf-style formatting never interprets the
 * caller's format. The functions share no mutable state and need no order of calls.
 */
#include "app/shell/qu_debug_utils.h"

#include <stdio.h>

#include <vector>

#include "core/foundation/base/errors.h"
#include "core/foundation/base/log.h"

namespace qv::shell {

namespace {
// Counted in UTF-16 units, as QString::size() counts, not in bytes.
constexpr qint64 kPathLimit = 1024;
}  // namespace

QString QuDebugUtils::enum2str(int code) {
  return QString::fromUtf8(quorvel_strerror(static_cast<err_t>(code)));
}

std::string QuDebugUtils::parseFmtString2Cstring(const std::string& format,
                                                 std::initializer_list<FmtArg> args) {
  std::string result;
  const FmtArg* next = args.begin();
  const FmtArg* const end = args.end();
  size_t pos = 0;
  while (pos < format.size()) {
    const size_t percent = format.find('%', pos);
    if (percent == std::string::npos) {
      result.append(format, pos, std::string::npos);
      break;
    }
    result.append(format, pos, percent - pos);
    if (percent + 1 == format.size()) {
      result.push_back('%');
      break;
    }
    const char conversion = format[percent + 1];
    if (conversion == '@' || conversion == 'd' || conversion == 'f' || conversion == 's') {
      // Taken before the kinds are compared, so a mismatch still uses up its argument and later
      // conversions stay aligned.
      const FmtArg* arg = next != end ? next++ : nullptr;
      if (arg != nullptr) {
        const bool number = arg->kind() == FmtArg::kInteger || arg->kind() == FmtArg::kDouble;
        switch (conversion) {
          case '@':
            if (arg->kind() == FmtArg::kInteger) {
              result += std::to_string(arg->integer());
            } else if (arg->kind() == FmtArg::kDouble) {
              char text[64];
              snprintf(text, sizeof(text), "%g", arg->floating());
              result += text;
            } else {
              result += arg->text();
            }
            break;
          case 'd':
            if (number) {
              const long long value = arg->kind() == FmtArg::kInteger
                                          ? arg->integer()
                                          : static_cast<long long>(arg->floating());
              // The cast keeps the low 32 bits: 0x100000001 prints as 1.
              result += std::to_string(static_cast<int32_t>(value));
            }
            break;
          case 'f':
            if (number) {
              // The largest double has 309 digits before the point; with sign, point and six
              // decimals that is 317 characters.
              char text[512];
              const double value = arg->kind() == FmtArg::kDouble
                                       ? arg->floating()
                                       : static_cast<double>(arg->integer());
              snprintf(text, sizeof(text), "%lf", value);
              result += text;
            }
            break;
          case 's':
            if (!number) result += arg->text();
            break;
        }
      }
    }
    // Steps over the percent sign and the character after it, known or not: "%ld" loses "%l" and
    // its "d" is then copied as plain text.
    pos = percent + 2;
  }
  return result;
}

QString QuDebugUtils::composeValidPathNameWithPath(const QString& path, const QString& name,
                                                   qint64 reserved_length) {
  const qint64 path_length = path.size();
  // The slash and at least one character of the name must fit, so keep below starts at 1 or more.
  if (path_length + 1 >= kPathLimit - reserved_length) return QString();
  QString cut = name;
  if (path_length + name.size() + 2 > kPathLimit - reserved_length) {
    // For a path of 500 with 100 reserved, keep is 1024 - 1 - 100 - 500 = 423. The condition above
    // implies a name of at least keep characters, so at(keep - 1) stays in range.
    qint64 keep = kPathLimit - 1 - reserved_length - path_length;
    // Never keep half of a surrogate pair.
    if (keep > 0 && cut.at(keep - 1).isHighSurrogate()) --keep;
    cut.truncate(static_cast<qsizetype>(keep));
  }
  if (path.endsWith(QLatin1Char('/'))) return path + cut;
  return path + QLatin1Char('/') + cut;
}

void QuUiLog(const char* file, int line, const std::string& format,
             std::initializer_list<FmtArg> args) {
  const std::string text = QuDebugUtils::parseFmtString2Cstring(format, args);
  // The text is an argument of "%s", so percent signs left in it are printed, not interpreted.
  RawLog(LOG_INFO, file, line, "[PRINT FROM UI :~]  %s", text.c_str());
}

}  // namespace qv::shell
