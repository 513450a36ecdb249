/*
 * Turns the core's log lines into platform log lines, formatted with a level letter and the bare
 * file name. Each message is shown to QuStartupFault before it is logged.
 */
#include "app/shell/qu_ns_logger.h"

#include <string.h>

#include "app/shell/platform_log.h"
#include "app/shell/qu_startup_fault.h"

namespace qv::shell {

QString FormatLogLine(int level, const char* file, int line, const char* msg) {
  static const char* const kLetters[] = {"I", "W", "E", "F"};
  // Levels outside 0 to 3 are logged as "I", which keeps the index inside the table.
  const char* letter = level >= 0 && level <= 3 ? kLetters[level] : "I";
  const char* name = file != nullptr ? file : "";
  if (const char* slash = strrchr(name, '/'); slash != nullptr) name = slash + 1;
  // The message is appended after formatting, so a '%' in it is not read as a directive.
  return QString::asprintf("[%s %20s:%d] ", letter, name, line) +
         QString::fromUtf8(msg != nullptr ? msg : "");
}

void NSLogAppendLine(int level, const char* file, int line, const char*, int, const char* msg,
                     size_t) {
  PlatformLog(FormatLogLine(level, file, line, msg));
}

void QuNSLogger::AppendToLog(int level, const char* file, int line, const char* time, int thread_id,
                             const char* msg, size_t len) {
  // A refused start names the file at fault only here.
  QuStartupFault::Hear(level, msg);
  NSLogAppendLine(level, file, line, time, thread_id, msg, len);
}

}  // namespace qv::shell
