// Where the node writes: its output lines (one JSON object each, whole lines only, from any
// thread), the listener that turns core events into such lines, and the log file.
#ifndef QV_TOOLS_QVNODE_NODE_OUTPUT_H_
#define QV_TOOLS_QVNODE_NODE_OUTPUT_H_

#include <stdint.h>
#include <stdio.h>

#include <mutex>
#include <string>

#include "core/foundation/base/event_notifier.h"
#include "core/foundation/base/log.h"

namespace qv::node {

// Writes whole lines to a stream and flushes each, so that a reader sees every line as soon as it
// is complete and lines of several threads never mix. Thread-safe.
class LinePrinter {
 public:
  explicit LinePrinter(FILE* stream) : stream_(stream) {}
  void Print(const std::string& line);

 private:
  std::mutex mutex_;
  FILE* stream_;  // guarded by mutex_
};

// Prints every core event as {"time":..,"event":..} with its number, if any. The core calls it
// from its own threads; it only formats and prints.
class EventPrinter : public IEventListener {
 public:
  explicit EventPrinter(LinePrinter* printer) : printer_(printer) {}
  void NotifySyncStart(int sync_id) override;
  void NotifySyncFinish(int sync_id) override;
  void NotifySyncModify() override;
  void NotifyBackupModify() override;
  void NotifyDownloadFileNumber(int count) override;

 private:
  void Event(const char* name, const char* key, int value);
  LinePrinter* printer_;  // borrowed; outlives the listener
};

// Log lines "[L time file:line] text", each written with one write call and no buffering, so the
// file holds every line up to a kill. The file is opened for appending; stderr without a path.
// A device that keeps many files logs a line per file at every refresh, so the file is bounded:
// a line that would take it past `max_bytes` first moves it to "<path>.1" (replacing the older
// one) and starts it afresh. Lines are never cut: a single line longer than the bound fills a
// file of its own. Thread-safe.
class FileLogger : public ILogger {
 public:
  static constexpr uint64_t kDefaultMaxBytes = uint64_t{64} << 20;

  FileLogger() = default;
  ~FileLogger() override;
  // False with errno set when the file cannot be opened. `max_bytes` is at least 1.
  bool Open(const std::string& path, uint64_t max_bytes = kDefaultMaxBytes);
  void AppendToLog(int level, const char* file, int line, const char* time, int thread_id,
                   const char* msg, size_t len) override;

 private:
  // Moves the full file aside and opens a new one; mutex_ held.
  void Rotate();

  std::mutex mutex_;
  int fd_ = 2;              // guarded by mutex_
  std::string path_;        // empty: stderr, never rotated; set once by Open
  uint64_t max_bytes_ = 0;  // set once by Open
  uint64_t size_ = 0;       // bytes in the current file; guarded by mutex_
};

}  // namespace qv::node

#endif  // QV_TOOLS_QVNODE_NODE_OUTPUT_H_
