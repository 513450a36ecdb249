/*
 * Writes diagnostic lines to standard error and, while capturing, keeps copies in memory; one
 * mutex covers both, so captured lines stand in the order they were written.
 */
#include "app/shell/platform_log.h"

#include <stdio.h>

#include <mutex>

namespace qv::shell {

namespace {
std::mutex g_mutex;
bool g_capturing = false;  // guarded by g_mutex
QStringList g_captured;    // guarded by g_mutex
}  // namespace

void PlatformLog(const QString& line) {
  const QByteArray bytes = line.toUtf8();
  std::lock_guard<std::mutex> lock(g_mutex);
  fprintf(stderr, "%s\n", bytes.constData());
  if (g_capturing) g_captured.append(line);
}

void PlatformDebugLog(const char* file, int line, const QString& text) {
  // The text is appended after both arg() calls, so a "%1" inside it stays as it is.
  PlatformLog(QStringLiteral("[D %1:%2] ").arg(QString::fromUtf8(file)).arg(line) + text);
}

void StartCapturingPlatformLog() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_capturing = true;
  g_captured.clear();
}

QStringList CapturedPlatformLog() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_captured;
}

void StopCapturingPlatformLog() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_capturing = false;
  g_captured.clear();
}

}  // namespace qv::shell
