// The worker pool that serves requests from peers: the router hands it every request that
// arrives on the route port, one at a time per worker.
#ifndef QV_CORE_SERVICE_OUTER_WORKER_H_
#define QV_CORE_SERVICE_OUTER_WORKER_H_

#include "core/foundation/messaging/worker.h"

namespace qv {

// Thread contract: as Worker. Its handlers read the sender's address from the reply address the
// router put in front of each request (request_identity()).
class OuterWorker : public Worker {
 public:
  OuterWorker();
  // Connects to "inproc://outer_backend" and "inproc://exit"; returns 0.
  [[nodiscard]] err_t Initialize() override;
};

}  // namespace qv

#endif  // QV_CORE_SERVICE_OUTER_WORKER_H_
