// Settings of the kernel's timers, held in memory only. The program that links the core (the
// node, the tests) may change them before Startup; the next Startup takes them. They are not
// stored and no operation of the API changes them.
#ifndef QV_CORE_SERVICE_KERNEL_SETTINGS_H_
#define QV_CORE_SERVICE_KERNEL_SETTINGS_H_

#include <stdint.h>

#include <string>

namespace qv {

struct KernelSettings {
  // Timer periods.
  int device_info_period_ms = 120000;
  int refresh_period_ms = 1800000;
  int sync_period_ms = 600000;
  int device_ip_check_period_ms = 120000;
  int report_period_ms = 3600000;
  int background_period_ms = 1800000;
  // A device-information pass closer than this to the last one does nothing.
  int64_t device_info_gate_s = 60;
  // A sync pass closer than this to the last one does nothing; also the length of the window in
  // which the background timer keeps the device reachable.
  int64_t sync_gate_s = 300;
  // An address that has not answered for longer than this is forgotten.
  int64_t address_expiry_s = 360;
  // The usage-statistics host: a numeric address that receives each report on TCP port 80.
  // Empty: no report is built or sent.
  std::string report_host;
  // The most one report's post may wait in all (connect, send, answer), in seconds.
  int report_timeout_s = 10;
};

// The current settings (a copy). Safe from any thread.
KernelSettings GetKernelSettings();
// Replaces the settings; call before Startup. Safe from any thread.
void SetKernelSettings(const KernelSettings& settings);

}  // namespace qv

#endif  // QV_CORE_SERVICE_KERNEL_SETTINGS_H_
