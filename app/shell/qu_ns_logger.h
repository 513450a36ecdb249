// The core's log lines in the platform log.
#ifndef QV_APP_SHELL_QU_NS_LOGGER_H_
#define QV_APP_SHELL_QU_NS_LOGGER_H_

#include <stddef.h>

#include <QString>

#include "core/foundation/base/log.h"

namespace qv::shell {

// "[<level letter> <file name, right-aligned in 20>:<line>] <message>"; the letters are I, W, E
// and F for levels 0 to 3, and I for any other level.
QString FormatLogLine(int level, const char* file, int line, const char* msg);

// Prints one core log line with the platform log; time, thread id and length are not printed.
void NSLogAppendLine(int level, const char* file, int line, const char* time, int thread_id,
                     const char* msg, size_t len);

// The logger the bridge installs; no state. Thread contract: any thread.
class QuNSLogger : public ILogger {
 public:
  void AppendToLog(int level, const char* file, int line, const char* time, int thread_id,
                   const char* msg, size_t len) override;
};

}  // namespace qv::shell

#endif  // QV_APP_SHELL_QU_NS_LOGGER_H_
