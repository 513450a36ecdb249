#include "core/transfer/transfer_stats.h"

#include <atomic>

namespace qv {

namespace {
std::atomic<ITransferStats*> g_stats{nullptr};
}  // namespace

void SetTransferStats(ITransferStats* stats) { g_stats.store(stats); }

ITransferStats* GetTransferStats() { return g_stats.load(); }

StartSpeedHelper::StartSpeedHelper() : stats_(GetTransferStats()) {
  // A timer that cannot start only leaves the speeds where they are; the transfer goes on.
  if (stats_ != nullptr) (void)stats_->StartupTimer();
}

StartSpeedHelper::~StartSpeedHelper() {
  if (stats_ != nullptr) (void)stats_->ShutdownTimer();
}

}  // namespace qv
