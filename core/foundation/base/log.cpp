#include "core/foundation/base/log.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "core/foundation/base/string_format.h"

namespace qv {
namespace {

// Installed once at launch, read by every logging thread.
std::atomic<ILogger*> s_logger{nullptr};

// Without an out argument the text goes to a string of the calling thread, so concurrent callers
// do not share one buffer.
std::string* Target(std::string* out, std::string* fallback) { return out ? out : fallback; }

}  // namespace

void LogInitialize(ILogger* logger) { s_logger.store(logger); }

void LogCleanUp() {}

void RawLog(int level, const char* file, int line, const char* fmt, ...) {
  ILogger* logger = s_logger.load();
  if (logger == nullptr) return;
  char time_buf[25];
  if (!OsGetTimeString(time_buf, sizeof(time_buf))) time_buf[0] = '\0';
  va_list args;
  va_start(args, fmt);
  std::string text;
  StringFormatV(&text, fmt, args);
  va_end(args);
  logger->AppendToLog(level, file, line, time_buf, OsGetThreadId(), text.c_str(), text.size());
}

namespace {

// The process id, asked of the kernel once per process rather than for every log line; a forked
// child forgets its parent's.
std::atomic<int> s_pid{0};
std::once_flag s_pid_fork_hook;

void ForgetPid() { s_pid.store(0, std::memory_order_relaxed); }

}  // namespace

int OsGetThreadId() {
  int pid = s_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  std::call_once(s_pid_fork_hook, [] { pthread_atfork(nullptr, nullptr, ForgetPid); });
  pid = static_cast<int>(getpid());
  s_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

bool OsGetTimeString(char* buf, int size) {
  if (buf == nullptr || size < 18) return false;
  // A burst of log lines falls within one second: the text is made once per second and thread.
  thread_local time_t s_second = static_cast<time_t>(-1);
  thread_local char s_text[64];
  time_t now = time(nullptr);
  if (now != s_second) {
    struct tm local;
    localtime_r(&now, &local);
    if (strftime(s_text, sizeof(s_text), "%F %X", &local) == 0) s_text[0] = '\0';
    s_second = now;
  }
  snprintf(buf, static_cast<size_t>(size), "%s", s_text);
  return true;
}

const char* HumanSpeed(double bytes_per_second, std::string* out) {
  thread_local std::string s_text;
  std::string* target = Target(out, &s_text);
  double v = bytes_per_second;
  if (v < 1024) {
    StringFormat(target, "%.1lfB/s", v);
    return target->c_str();
  }
  static const char* const kUnits[] = {"KB/s", "MB/s", "GB/s"};
  for (const char* unit : kUnits) {
    v /= 1024;
    if (v < 1024) {
      StringFormat(target, "%.1lf%s", v, unit);
      return target->c_str();
    }
  }
  StringFormat(target, "%.1lfTB/s", v / 1024);
  return target->c_str();
}

const char* HumanTime(int seconds, std::string* out) {
  thread_local std::string s_text;
  std::string* target = Target(out, &s_text);
  if (seconds >= 0 && seconds < 60) {
    StringFormat(target, "%ds", seconds);
  } else if (seconds >= 60 && seconds < 3600) {
    StringFormat(target, "%dm%ds", seconds / 60, seconds % 60);
  } else if (seconds >= 3600 && seconds < 86400) {
    StringFormat(target, "%dh%dm", seconds / 3600, (seconds % 3600) / 60);
  }
  // Anything else leaves the text as it was.
  return target->c_str();
}

const char* HumanFileSize(int64_t bytes, std::string* out) {
  thread_local std::string s_text;
  std::string* target = Target(out, &s_text);
  if (bytes <= 1023) {
    StringFormat(target, "%lld", static_cast<long long>(bytes));
    return target->c_str();
  }
  double v = static_cast<double>(bytes) / 1024;
  static const char* const kUnits[] = {"K", "M", "G"};
  for (const char* unit : kUnits) {
    if (v < 1024) {
      StringFormat(target, "%.1lf%s", v, unit);
      return target->c_str();
    }
    v /= 1024;
  }
  StringFormat(target, "%.1lfT", v);
  return target->c_str();
}

}  // namespace qv
