// Where the API object gets its worker threads. Each pool kind has at most one factory; start-up
// makes Config's count of workers of each kind that has one and starts them. The workers of a
// pool live in their own folders (the refresh and sync workers with the sync engine, the inner
// and outer workers beside this file) and register here, so start-up needs no knowledge of them.
#ifndef QV_CORE_SERVICE_WORKER_POOLS_H_
#define QV_CORE_SERVICE_WORKER_POOLS_H_

#include <functional>
#include <memory>

namespace qv {

class Worker;

enum WorkerKind {
  WORKER_REFRESH = 0,
  WORKER_SYNC = 1,
  WORKER_OUTER = 2,
  WORKER_INNER = 3,
  WORKER_KIND_COUNT = 4,
};

// Makes one worker, not yet started (the global ZeroMQ context exists when it is called).
using WorkerFactory = std::function<std::unique_ptr<Worker>()>;

// Installs the factory of a kind, replacing any earlier one; an empty factory removes it. Call
// before Startup; any thread.
void RegisterWorkerFactory(WorkerKind kind, WorkerFactory factory);
// True when a factory is installed for the kind. Any thread.
bool HasWorkerFactory(WorkerKind kind);
// A new worker of the kind, or null when no factory is registered. Any thread.
std::unique_ptr<Worker> CreateWorker(WorkerKind kind);

}  // namespace qv

#endif  // QV_CORE_SERVICE_WORKER_POOLS_H_
