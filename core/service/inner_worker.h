// The worker pool that serves requests from the core's own threads: device-information
// exchanges, pushes to peers, file events, received pushes, the usage report and pair counters.
#ifndef QV_CORE_SERVICE_INNER_WORKER_H_
#define QV_CORE_SERVICE_INNER_WORKER_H_

#include "core/foundation/messaging/worker.h"

namespace qv {

// Thread contract: as Worker.
class InnerWorker : public Worker {
 public:
  InnerWorker();
  // Connects to "inproc://inner_backend" and "inproc://exit"; returns 0.
  [[nodiscard]] err_t Initialize() override;
};

// Registers the outer and inner worker factories for the pools that have none yet, so a program
// (or a test) that installed its own keeps it. Called by start-up.
void RegisterKernelWorkers();

}  // namespace qv

#endif  // QV_CORE_SERVICE_INNER_WORKER_H_
