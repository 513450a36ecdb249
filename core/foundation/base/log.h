// The one logging call of the core and the logger interface the front end implements.
#ifndef QV_CORE_FOUNDATION_BASE_LOG_H_
#define QV_CORE_FOUNDATION_BASE_LOG_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace qv {

enum { LOG_INFO = 0, LOG_WARNING = 1, LOG_ERROR = 2, LOG_FATAL = 3 };

class ILogger {
 public:
  virtual ~ILogger() = default;
  // Called once per line, concurrently from any thread: the logger serialises its own output.
  virtual void AppendToLog(int level, const char* file, int line, const char* time, int thread_id,
                           const char* msg, size_t len) = 0;
};

// Installs the logger (null turns logging off). The core never owns or deletes it.
void LogInitialize(ILogger* logger);
// Leaves the installed logger in place.
void LogCleanUp();

void RawLog(int level, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Identifies the caller in log lines: the process id on this platform.
int OsGetThreadId();
// "%F %X" local time; false and nothing written when size is below 18.
bool OsGetTimeString(char* buf, int size);

// Human-readable texts for status lines. A null out uses a per-thread string of the function.
const char* HumanSpeed(double bytes_per_second, std::string* out);
const char* HumanTime(int seconds, std::string* out);
const char* HumanFileSize(int64_t bytes, std::string* out);

}  // namespace qv

// Log lines carry the source file's name, not the build machine's path to it.
#ifdef __FILE_NAME__
#define QV_LOG_FILE __FILE_NAME__
#else
#define QV_LOG_FILE __FILE__
#endif

// Convenience wrappers that fill in the caller's file and line.
#define QV_LOG_I(...) ::qv::RawLog(::qv::LOG_INFO, QV_LOG_FILE, __LINE__, __VA_ARGS__)
#define QV_LOG_W(...) ::qv::RawLog(::qv::LOG_WARNING, QV_LOG_FILE, __LINE__, __VA_ARGS__)
#define QV_LOG_E(...) ::qv::RawLog(::qv::LOG_ERROR, QV_LOG_FILE, __LINE__, __VA_ARGS__)

#endif  // QV_CORE_FOUNDATION_BASE_LOG_H_
