/*
 * Keeps each log message with its level in lines_, in arrival order, and lets tests search them;
 * every method holds mutex_, so logging threads and the test can overlap.
 */
#include "tests/support/log_capture.h"

#include <stdio.h>

namespace qv::test {

void LogCapture::AppendToLog(int level, const char*, int, const char*, int, const char* msg,
                             size_t len) {
  MutexAuto lock(&mutex_);
  lines_.emplace_back(level, std::string(msg, len));
}

bool LogCapture::Has(int level, const std::string& text) {
  MutexAuto lock(&mutex_);
  for (const auto& [l, m] : lines_) {
    if (l == level && m == text) return true;
  }
  return false;
}

// Matches a substring at any level, while the overload with a level needs the whole text: for
// "open a", Count("open") gives 1 and Count(level, "open") gives 0.
int LogCapture::Count(const std::string& part) {
  MutexAuto lock(&mutex_);
  int n = 0;
  for (const auto& [l, m] : lines_) {
    if (m.find(part) != std::string::npos) ++n;
  }
  return n;
}

int LogCapture::Count(int level, const std::string& text) {
  MutexAuto lock(&mutex_);
  int count = 0;
  for (const auto& [l, m] : lines_) {
    if (l == level && m == text) ++count;
  }
  return count;
}

void LogCapture::Dump() {
  MutexAuto lock(&mutex_);
  for (const auto& [l, m] : lines_) fprintf(stderr, "[%d] %s\n", l, m.c_str());
}

}  // namespace qv::test
