#include "core/store/sqlite/store_fault.h"

#include <errno.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <map>

#include "core/foundation/base/log.h"
#include "core/foundation/base/mutex.h"
#include "core/store/sqlite/damage_mark.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

struct FaultState {
  StoreFault fault = STORE_FAULT_NONE;
  // False once a write was kept again; the state stays a while so that the fault coming back at
  // once (a disk that is nearly full frees and fills again) is the same fault, not a new one.
  bool active = false;
  Clock::time_point ended_at;
  // Whether the end was said; later ends and returns of the fault are only counted.
  bool end_said = false;
  // Statements failed since the fault began, and since the last line that counted them.
  int64_t failures = 0;
  int64_t unreported = 0;
  // Times the fault came back after a write was kept, since the last line that counted them.
  int64_t returns = 0;
  Clock::time_point last_report;
};

Mutex& FaultsMutex() {
  static Mutex mutex;
  return mutex;
}

std::map<std::string, FaultState>& Faults() {
  static std::map<std::string, FaultState> faults;
  return faults;
}

bool Missing(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

const char* StoreFaultText(StoreFault fault) {
  switch (fault) {
    case STORE_FAULT_FULL:
      return "disk full";
    case STORE_FAULT_READ_ONLY:
      return "read-only";
    case STORE_FAULT_GONE:
      return "deleted or moved";
    case STORE_FAULT_IO:
      return "I/O error";
    case STORE_FAULT_DAMAGED:
      return "damaged";
    case STORE_FAULT_NONE:
    default:
      return "";
  }
}

StoreFault ClassifyStoreFault(sqlite3* db, int rc, const std::string& path) {
  const int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  const int primary = rc & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return STORE_FAULT_DAMAGED;
  if (primary == SQLITE_FULL) return STORE_FAULT_FULL;
  if (primary != SQLITE_READONLY && primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN) {
    return STORE_FAULT_NONE;
  }
  // SQLite says "readonly" for a file that was unlinked under it, and "unable to open" for a
  // journal whose folder went: what the disk says now names the cause better.
  if (extended == SQLITE_READONLY_DBMOVED || Missing(path)) return STORE_FAULT_GONE;
  const int os_error = db != nullptr ? sqlite3_system_errno(db) : 0;
  if (os_error == ENOSPC || os_error == EDQUOT) return STORE_FAULT_FULL;
  if (primary == SQLITE_READONLY || os_error == EROFS || os_error == EACCES || os_error == EPERM) {
    return STORE_FAULT_READ_ONLY;
  }
  if (os_error == ENOENT) return STORE_FAULT_GONE;
  return STORE_FAULT_IO;
}

void StoreFaults::OnFailure(const std::string& path, StoreFault fault, const char* message,
                            const char* sql) {
  if (fault == STORE_FAULT_NONE) return;
  enum { kNothing, kStart, kCount } line = kNothing;
  int64_t count = 0;
  int64_t returns = 0;
  StoreFault shown = fault;
  {
    MutexAuto lock(&FaultsMutex());
    FaultState& state = Faults()[path];
    const Clock::time_point now = Clock::now();
    // A fault that ended a while ago, or another fault after it, is a new one.
    if (!state.active && state.fault != STORE_FAULT_NONE &&
        (fault != state.fault ||
         now - state.ended_at >= std::chrono::seconds(kReportEverySeconds))) {
      state = FaultState();
    }
    // Damage outranks every passing fault and stays.
    if (state.fault == STORE_FAULT_NONE ||
        (fault == STORE_FAULT_DAMAGED && state.fault != STORE_FAULT_DAMAGED)) {
      state = FaultState();
      state.fault = fault;
      state.active = true;
      state.failures = 1;
      state.last_report = now;
      line = kStart;
    } else {
      if (!state.active) {
        state.active = true;
        ++state.returns;
      }
      ++state.failures;
      ++state.unreported;
      shown = state.fault;
      if (now - state.last_report >= std::chrono::seconds(kReportEverySeconds)) {
        count = state.unreported;
        returns = state.returns;
        state.unreported = 0;
        state.returns = 0;
        state.last_report = now;
        line = kCount;
      }
    }
  }
  // SQLite calls a file unlinked under it read-only: its own words would mislead.
  if (fault == STORE_FAULT_GONE) message = "the file is no longer there";
  if (line == kStart) {
    if (fault == STORE_FAULT_DAMAGED) {
      QV_LOG_E("Database %s is damaged, nothing more is synced with it : %s; SQL : %s",
               path.c_str(), message != nullptr ? message : "", sql != nullptr ? sql : "");
      // Remembered beside the file: the next start refuses it even where its check would pass.
      WriteDamageMark(path, message != nullptr ? message : "");
    } else {
      QV_LOG_E("Database %s cannot be written (%s) : %s; SQL : %s", path.c_str(),
               StoreFaultText(fault), message != nullptr ? message : "", sql != nullptr ? sql : "");
    }
  } else if (line == kCount && returns > 0) {
    QV_LOG_E(
        "Database %s still %s: %lld more statements failed; written again and failed again "
        "%lld times",
        path.c_str(), StoreFaultText(shown), static_cast<long long>(count),
        static_cast<long long>(returns));
  } else if (line == kCount) {
    QV_LOG_E("Database %s still %s: %lld more statements failed", path.c_str(),
             StoreFaultText(shown), static_cast<long long>(count));
  }
}

void StoreFaults::OnWritten(const std::string& path) {
  StoreFault ended = STORE_FAULT_NONE;
  int64_t failures = 0;
  int64_t returns = 0;
  bool again = false;
  {
    MutexAuto lock(&FaultsMutex());
    auto it = Faults().find(path);
    if (it == Faults().end()) return;
    FaultState& state = it->second;
    if (!state.active || state.fault == STORE_FAULT_DAMAGED) return;
    const Clock::time_point now = Clock::now();
    state.active = false;
    state.ended_at = now;
    ended = state.fault;
    if (!state.end_said) {
      state.end_said = true;
      failures = state.failures;
    } else {
      // A fault that came and went: its count since the last line, at most once a period.
      if (now - state.last_report < std::chrono::seconds(kReportEverySeconds)) return;
      again = true;
      failures = state.unreported;
      returns = state.returns;
      state.unreported = 0;
      state.returns = 0;
      state.last_report = now;
    }
  }
  if (again) {
    QV_LOG_I(
        "Database %s is written again (was %s; %lld more statements failed; it came back %lld "
        "times)",
        path.c_str(), StoreFaultText(ended), static_cast<long long>(failures),
        static_cast<long long>(returns));
    return;
  }
  QV_LOG_I("Database %s is written again (was %s; %lld statements failed meanwhile)", path.c_str(),
           StoreFaultText(ended), static_cast<long long>(failures));
}

StoreFault StoreFaults::Of(const std::string& path) {
  MutexAuto lock(&FaultsMutex());
  auto it = Faults().find(path);
  return it == Faults().end() || !it->second.active ? STORE_FAULT_NONE : it->second.fault;
}

void StoreFaults::Forget(const std::string& path) {
  MutexAuto lock(&FaultsMutex());
  Faults().erase(path);
}

}  // namespace qv
