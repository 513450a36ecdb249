// The periodic work of a running core: device information re-exchanged, local trees rescanned,
// silent addresses forgotten, the usage report posted, every sync run, and in background mode a
// short wake-up. Every handler runs on the one timer thread (some also directly on an API
// thread), takes no API lock and does nothing once the abort flag is raised.
#ifndef QV_CORE_SERVICE_KERNEL_TIMERS_H_
#define QV_CORE_SERVICE_KERNEL_TIMERS_H_

#include <stdint.h>

#include <atomic>
#include <string>

#include "core/foundation/os/os_timer.h"

namespace qv {

class QuorvelKernel;

// Asks the inner workers to contact every known peer and to push this device's information to
// every online device, at most once per gate (KernelSettings::device_info_gate_s).
class DeviceInfoOnTimer : public IOnTimer {
 public:
  void OnTimer() override;
  // Forgets the last pass, so the next call runs whatever the gate.
  void ResetLastPass() { last_pass_s_.store(-1); }

 private:
  std::atomic<int64_t> last_pass_s_{-1};  // seconds; -1 before the first pass
};

// One refresh request for every normal local tree.
class RefreshOnTimer : public IOnTimer {
 public:
  void OnTimer() override;
};

// Deletes every address silent for longer than KernelSettings::address_expiry_s and marks offline
// every remote device left without an address.
class DeviceIPCheckOnTimer : public IOnTimer {
 public:
  void OnTimer() override;
};

// Asks for the periodic usage report.
class ReportOnTimer : public IOnTimer {
 public:
  void OnTimer() override;
};

// Requests a sync of every normal sync, at most once per gate (KernelSettings::sync_gate_s); in
// between, a sync of every pair marked for another one (MarkPairForSync). Runs from start-up on.
class SyncOnTimer : public IOnTimer {
 public:
  void OnTimer() override;
  void ResetLastPass() { last_pass_s_.store(-1); }

 private:
  std::atomic<int64_t> last_pass_s_{-1};
};

// In background mode: opens the peer endpoint and discovery, runs one device-information and one
// sync pass, keeps the device reachable for KernelSettings::sync_gate_s (or until the abort flag
// is raised), then puts it back to sleep if it is still in background mode.
class BackgroundOnTimer : public IOnTimer {
 public:
  explicit BackgroundOnTimer(QuorvelKernel* kernel) : kernel_(kernel) {}
  void OnTimer() override;

 private:
  QuorvelKernel* kernel_;  // borrowed; the kernel owns this handler
};

// Pushes one ReportDataRequest to the inner workers; failures are logged.
void ReportData(const std::string& rt_type, const std::string& version);

// Requests a sync of every enabled normal local tree of the sync with every other normal tree of
// it (remote trees whether enabled or not). With is_manual each pair first counts as live again.
// Only queues requests; errors are not reported.
void SyncOnceIntern(int sync_id, bool is_manual);

}  // namespace qv

#endif  // QV_CORE_SERVICE_KERNEL_TIMERS_H_
