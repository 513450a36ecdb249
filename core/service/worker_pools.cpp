/*
 * Keeps one factory slot per worker kind behind a mutex; registering overwrites a slot, and
 * creating a worker runs a copy of it.
 */
#include "core/service/worker_pools.h"

#include <utility>

#include "core/foundation/base/mutex.h"
#include "core/foundation/messaging/worker.h"

namespace qv {
namespace {

// Registered from the kernel's start-up, read by whichever thread starts workers.
Mutex factories_mutex;
// Indexed by kind, 0 to 3; an empty function marks a kind without a factory.
WorkerFactory factories[WORKER_KIND_COUNT] GUARDED_BY(factories_mutex);

}  // namespace

void RegisterWorkerFactory(WorkerKind kind, WorkerFactory factory) {
  if (kind < 0 || kind >= WORKER_KIND_COUNT) return;
  MutexAuto lock(&factories_mutex);
  factories[kind] = std::move(factory);
}

bool HasWorkerFactory(WorkerKind kind) {
  if (kind < 0 || kind >= WORKER_KIND_COUNT) return false;
  MutexAuto lock(&factories_mutex);
  return static_cast<bool>(factories[kind]);
}

std::unique_ptr<Worker> CreateWorker(WorkerKind kind) {
  if (kind < 0 || kind >= WORKER_KIND_COUNT) return nullptr;
  WorkerFactory factory;
  {
    // Copied under the lock but called after its release, so a slow factory holds up no other
    // thread.
    MutexAuto lock(&factories_mutex);
    factory = factories[kind];
  }
  return factory ? factory() : nullptr;
}

}  // namespace qv
