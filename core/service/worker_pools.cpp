#include "core/service/worker_pools.h"

#include <mutex>
#include <utility>

#include "core/foundation/messaging/worker.h"

namespace qv {
namespace {

std::mutex factories_mutex;
WorkerFactory factories[WORKER_KIND_COUNT];  // guarded by factories_mutex

}  // namespace

void RegisterWorkerFactory(WorkerKind kind, WorkerFactory factory) {
  if (kind < 0 || kind >= WORKER_KIND_COUNT) return;
  std::lock_guard<std::mutex> lock(factories_mutex);
  factories[kind] = std::move(factory);
}

bool HasWorkerFactory(WorkerKind kind) {
  if (kind < 0 || kind >= WORKER_KIND_COUNT) return false;
  std::lock_guard<std::mutex> lock(factories_mutex);
  return static_cast<bool>(factories[kind]);
}

std::unique_ptr<Worker> CreateWorker(WorkerKind kind) {
  if (kind < 0 || kind >= WORKER_KIND_COUNT) return nullptr;
  WorkerFactory factory;
  {
    std::lock_guard<std::mutex> lock(factories_mutex);
    factory = factories[kind];
  }
  return factory ? factory() : nullptr;
}

}  // namespace qv
