// A logger that keeps every line it is handed, so a test can check what was logged and at which
// level. Lines may arrive from any thread.
#ifndef QV_TESTS_SUPPORT_LOG_CAPTURE_H_
#define QV_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

#include "core/foundation/base/log.h"
#include "core/foundation/base/mutex.h"

namespace qv::test {

class LogCapture : public ILogger {
 public:
  void AppendToLog(int level, const char* file, int line, const char* time, int thread_id,
                   const char* msg, size_t len) override;
  // True when a line at this level with exactly this text was logged.
  bool Has(int level, const std::string& text);
  // The number of lines, at any level, that contain `part`.
  int Count(const std::string& part);
  // How many captured lines are exactly text at level.
  int Count(int level, const std::string& text);
  // Writes every captured line to stderr (debugging aid).
  void Dump();

 private:
  Mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_ GUARDED_BY(mutex_);
};

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_LOG_CAPTURE_H_
