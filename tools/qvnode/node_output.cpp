#include "tools/qvnode/node_output.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tools/qvnode/node_json.h"
#include "tools/qvnode/node_operations.h"

namespace qv::node {

void LinePrinter::Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  fwrite(line.data(), 1, line.size(), stream_);
  fputc('\n', stream_);
  fflush(stream_);
}

void EventPrinter::Event(const char* name, const char* key, int value) {
  JsonWriter w;
  w.BeginObject().Member("time", NowText()).Member("event", name);
  if (key != nullptr) w.Member(key, value);
  w.EndObject();
  printer_->Print(w.text());
}

void EventPrinter::NotifySyncStart(int sync_id) { Event("SyncStart", "sync_id", sync_id); }
void EventPrinter::NotifySyncFinish(int sync_id) { Event("SyncFinish", "sync_id", sync_id); }
void EventPrinter::NotifySyncModify() { Event("SyncModify", nullptr, 0); }
void EventPrinter::NotifyBackupModify() { Event("BackupModify", nullptr, 0); }
void EventPrinter::NotifyDownloadFileNumber(int count) {
  Event("DownloadFileNumber", "count", count);
}

FileLogger::~FileLogger() {
  if (fd_ > 2) close(fd_);
}

bool FileLogger::Open(const std::string& path, uint64_t max_bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st;
  std::lock_guard<std::mutex> lock(mutex_);
  fd_ = fd;
  path_ = path;
  max_bytes_ = std::max<uint64_t>(max_bytes, 1);
  size_ = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return true;
}

void FileLogger::Rotate() {
  std::string older = path_ + ".1";
  // Renaming keeps the open descriptor on the moved file until the new one is open, so no line
  // is lost if the new file cannot be made.
  if (rename(path_.c_str(), older.c_str()) != 0) {
    // Without the older file the bound still holds: the lines are dropped rather than the disk.
    if (ftruncate(fd_, 0) == 0) size_ = 0;
    return;
  }
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Go on in the moved file, truncated, so that the bound holds while the folder refuses.
    if (ftruncate(fd_, 0) == 0) size_ = 0;
    return;
  }
  close(fd_);
  fd_ = fd;
  size_ = 0;
}

void FileLogger::AppendToLog(int level, const char* file, int line, const char* time, int thread_id,
                             const char* msg, size_t len) {
  static const char kLetters[] = "IWEF";
  char head[512];
  int n = snprintf(head, sizeof(head), "[%c %s %d %s:%d] ", kLetters[level & 3], time, thread_id,
                   file, line);
  std::string text(head, n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof(head) - 1));
  text.append(msg, len);
  text.push_back('\n');
  std::lock_guard<std::mutex> lock(mutex_);
  if (!path_.empty() && size_ > 0 && size_ + text.size() > max_bytes_) Rotate();
  ssize_t wrote = write(fd_, text.data(), text.size());
  if (wrote > 0) size_ += static_cast<uint64_t>(wrote);
}

}  // namespace qv::node
