/*
 * Keeps a fixed table of discovery threads in which a slot's number is the id callers hold and bit
 * n of mask_ says that slot n is taken. Starting claims the lowest clear bit, ending deletes the
 * thread and clears the bit, and the getters answer only for a set bit with a thread behind it.
 * The slots and the mask are used under mutex_, so an id cannot be freed while its results are
 * being copied.
 */
#include "core/discover/discover_device_handler.h"

namespace qv {

IDiscoverDeviceHandler* IDiscoverDeviceHandler::GetInstance() {
  static DiscoverDeviceHandler handler;
  return &handler;
}

DiscoverDeviceHandler::DiscoverDeviceHandler() : threads_(kSlots) {}

DiscoverDeviceHandler::~DiscoverDeviceHandler() { CleanUp(); }

void DiscoverDeviceHandler::CleanUp() {
  MutexAuto lock(&mutex_);
  // Abort them all first, so that their waits end together rather than one after another.
  for (auto& thread : threads_) {
    if (thread) thread->Abort();
  }
  for (auto& thread : threads_) thread.reset();
  mask_ = 0;
}

err_t DiscoverDeviceHandler::StartupDiscover(int sync_id, int* discover_id) {
  MutexAuto lock(&mutex_);
  int id = 0;
  while (id < kSlots && (mask_ & (uint64_t{1} << id)) != 0) ++id;
  if (id == kSlots) {
    *discover_id = -1;
    return ERR_DISCOVER_LIMIT;
  }
  // The one is 64 bits wide because ids run to 63 and a plain int cannot be shifted that far. With
  // ids 0 and 2 taken the mask is 5, the search stops at 1 and the mask becomes 7.
  mask_ |= uint64_t{1} << id;
  *discover_id = id;
  threads_[id].reset();
  threads_[id] = std::make_unique<DiscoverDeviceThread>(sync_id);
  if (threads_[id]->Startup() != 0) {
    threads_[id].reset();
    mask_ &= ~(uint64_t{1} << id);
    return ERR_OS_THREAD;
  }
  return ERR_OK;
}

err_t DiscoverDeviceHandler::ShutDownDiscover(int discover_id) {
  // The range check has to come before the shift: shifting by -1 or 64 is undefined.
  if (!InRange(discover_id)) return ERR_DISCOVER_ID_NOENT;
  MutexAuto lock(&mutex_);
  if ((mask_ & (uint64_t{1} << discover_id)) == 0) return ERR_DISCOVER_ID_NOENT;
  threads_[discover_id].reset();
  mask_ &= ~(uint64_t{1} << discover_id);
  return ERR_OK;
}

err_t DiscoverDeviceHandler::GetDiscoveredDevice(int discover_id, DiscoverDeviceResult* result) {
  if (!InRange(discover_id)) return ERR_DISCOVER_ID_NOENT;
  result->devices.clear();
  MutexAuto lock(&mutex_);
  if ((mask_ & (uint64_t{1} << discover_id)) == 0 || !threads_[discover_id]) {
    return ERR_DISCOVER_ID_NOENT;
  }
  threads_[discover_id]->GetResult(result);
  return ERR_OK;
}

err_t DiscoverDeviceHandler::GetDiscoveredDevice(int discover_id, int device_index,
                                                 DiscoveredDevice* device) {
  if (!InRange(discover_id)) return ERR_DISCOVER_ID_NOENT;
  MutexAuto lock(&mutex_);
  if ((mask_ & (uint64_t{1} << discover_id)) == 0 || !threads_[discover_id]) {
    return ERR_DISCOVER_ID_NOENT;
  }
  return threads_[discover_id]->GetDevice(device_index, device);
}

err_t DiscoverDeviceHandler::GetSyncId(int discover_id, int* sync_id) {
  if (!InRange(discover_id)) return ERR_DISCOVER_ID_NOENT;
  MutexAuto lock(&mutex_);
  if ((mask_ & (uint64_t{1} << discover_id)) == 0 || !threads_[discover_id]) {
    return ERR_DISCOVER_ID_NOENT;
  }
  *sync_id = threads_[discover_id]->sync_id();
  return ERR_OK;
}

}  // namespace qv
