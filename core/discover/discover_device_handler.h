// Device discovery for sharing: up to 64 discoveries at once, each on its own thread and known
// by a small id, whose results the API reads until it ends them.
#ifndef QV_CORE_DISCOVER_DISCOVER_DEVICE_HANDLER_H_
#define QV_CORE_DISCOVER_DISCOVER_DEVICE_HANDLER_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "core/discover/discover_device_thread.h"
#include "core/foundation/base/errors.h"
#include "core/foundation/base/mutex.h"

namespace qv {

class IDiscoverDeviceHandler {
 public:
  virtual ~IDiscoverDeviceHandler() = default;
  // Ends every discovery (each aborted and joined). Called by shutdown.
  virtual void CleanUp() = 0;
  // Starts a discovery for sync_id under the lowest free id. ERR_DISCOVER_LIMIT with id -1 when
  // all are in use; ERR_OS_THREAD when its thread cannot start.
  [[nodiscard]] virtual err_t StartupDiscover(int sync_id, int* discover_id) = 0;
  // Aborts and joins the discovery and frees its id. ERR_DISCOVER_ID_NOENT for a bad or free id.
  [[nodiscard]] virtual err_t ShutDownDiscover(int discover_id) = 0;
  // The done flag and the devices found so far.
  [[nodiscard]] virtual err_t GetDiscoveredDevice(int discover_id,
                                                  DiscoverDeviceResult* result) = 0;
  // One device found; ERR_DEVICE_NOENT for an index outside the list.
  [[nodiscard]] virtual err_t GetDiscoveredDevice(int discover_id, int device_index,
                                                  DiscoveredDevice* device) = 0;
  [[nodiscard]] virtual err_t GetSyncId(int discover_id, int* sync_id) = 0;

  // The process-wide handler.
  static IDiscoverDeviceHandler* GetInstance();
};

// Thread contract: any kernel thread may call it. mutex_ guards the slots and the mask and is
// held while a discovery thread is deleted (joined); discovery threads never take it.
class DiscoverDeviceHandler : public IDiscoverDeviceHandler {
 public:
  static constexpr int kSlots = 64;

  DiscoverDeviceHandler();
  ~DiscoverDeviceHandler() override;

  void CleanUp() override;
  [[nodiscard]] err_t StartupDiscover(int sync_id, int* discover_id) override;
  [[nodiscard]] err_t ShutDownDiscover(int discover_id) override;
  [[nodiscard]] err_t GetDiscoveredDevice(int discover_id, DiscoverDeviceResult* result) override;
  [[nodiscard]] err_t GetDiscoveredDevice(int discover_id, int device_index,
                                          DiscoveredDevice* device) override;
  [[nodiscard]] err_t GetSyncId(int discover_id, int* sync_id) override;

 private:
  static bool InRange(int discover_id) { return discover_id >= 0 && discover_id < kSlots; }

  Mutex mutex_;
  uint64_t mask_ GUARDED_BY(mutex_) = 0;
  std::vector<std::unique_ptr<DiscoverDeviceThread>> threads_ GUARDED_BY(mutex_);
};

}  // namespace qv

#endif  // QV_CORE_DISCOVER_DISCOVER_DEVICE_HANDLER_H_
