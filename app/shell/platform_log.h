// The application's diagnostic lines: one line per call on the standard error stream, as the
// phone's system log would take them. Lines written by the shell begin "[D <file>:<line>] ".
#ifndef QV_APP_SHELL_PLATFORM_LOG_H_
#define QV_APP_SHELL_PLATFORM_LOG_H_

#include <QString>
#include <QStringList>

namespace qv::shell {

// Writes one line. Thread contract: any thread; lines never interleave.
void PlatformLog(const QString& line);

// "[D <file>:<line>] " followed by the text.
void PlatformDebugLog(const char* file, int line, const QString& text);

// Tests: while capturing, lines are kept (and still written). Any thread.
void StartCapturingPlatformLog();
QStringList CapturedPlatformLog();
void StopCapturingPlatformLog();

}  // namespace qv::shell

#ifdef __FILE_NAME__
#define QU_DLOG_FILE __FILE_NAME__
#else
#define QU_DLOG_FILE __FILE__
#endif

// A diagnostic line of the shell; the arguments are a QString::asprintf format and its values
// (texts as UTF-8 "%s").
#define QU_DLOG(...) \
  ::qv::shell::PlatformDebugLog(QU_DLOG_FILE, __LINE__, QString::asprintf(__VA_ARGS__))

#endif  // QV_APP_SHELL_PLATFORM_LOG_H_
