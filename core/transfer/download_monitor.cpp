/*
 * Counts a transfer down by the bytes reported to it, and takes the speed from how far the count
 * fell between two samples, the first at the first chunk and later ones at timer ticks.
 */
#include "core/transfer/download_monitor.h"

#include "core/foundation/os/os_time.h"

namespace qv {

namespace {
constexpr int kSpeedIntervalMs = 1000;
}  // namespace

DownloadMonitor::DownloadMonitor(int64_t length)
    : total_(length),
      bytes_left_(length),
      last_left_(length),
      last_time_ms_(OsTimeInMs()),
      timer_(kSpeedIntervalMs, this) {
  // Started last, when the fields a tick reads are set.
  timer_.Initialize();
}

DownloadMonitor::~DownloadMonitor() { timer_.CleanUp(); }

void DownloadMonitor::OnByteTransfered(int64_t count) {
  MutexAuto lock(&mutex_);
  bytes_left_ -= count;
  if (first_chunk_) {
    first_chunk_ = false;
    CalcSpeed();
  }
}

void DownloadMonitor::OnTimer() {
  MutexAuto lock(&mutex_);
  CalcSpeed();
}

void DownloadMonitor::CalcSpeed() {
  int64_t now = OsTimeInMs();
  int64_t elapsed = now - last_time_ms_;
  // Avoids a division by zero; the sample stays, so these bytes count in the next one.
  if (elapsed <= 0) return;
  // Bytes per second: 5000 bytes in 20 ms give 5000 * 1000 / 20 = 250000.
  speed_ = (last_left_ - bytes_left_) * 1000 / elapsed;
  last_left_ = bytes_left_;
  last_time_ms_ = now;
}

int64_t DownloadMonitor::bytes_left() {
  MutexAuto lock(&mutex_);
  return bytes_left_;
}

int64_t DownloadMonitor::speed() {
  MutexAuto lock(&mutex_);
  return speed_;
}

}  // namespace qv
