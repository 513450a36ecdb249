/*
 * Binds each request type the inner pool serves to the handler that answers it, and supplies the
 * default factories for the outer and inner pools. A factory call builds a worker whose
 * constructor fills its handler table; Initialize then connects its sockets.
 */
#include "core/service/inner_worker.h"

#include <memory>

#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/service/issue_device_info_handler.h"
#include "core/service/local_work_handlers.h"
#include "core/service/outer_worker.h"
#include "core/service/push_handlers.h"
#include "core/service/report_data_handler.h"
#include "core/service/worker_pools.h"

namespace qv {

// Handlers keep the current request as a member, read through msg(), so each worker builds its own
// set rather than sharing one across threads.
InnerWorker::InnerWorker() : Worker("InnerWorker") {
  RegisterHandler(MC_MONITOR_REPORT_EVENT_REQUEST, std::make_unique<MonitorReportEventHanlder>());
  RegisterHandler(MC_PUSH_SYNC_REQUEST, std::make_unique<PushSyncHandler>());
  // With a uri the request joins the waiting questions; without one it starts a periodic pass,
  // which may hold this worker up to 30 seconds just waiting for its slot.
  RegisterHandler(MC_ISSUE_DEVICE_INFO_REQUEST, std::make_unique<IssueDeviceInfoHandler>());
  RegisterHandler(MC_ISSUE_PUSH_DEVICE_INFO_REQUEST,
                  std::make_unique<IssuePushDeviceInfoHandler>());
  RegisterHandler(MC_ISSUE_PUSH_DEVICE_META_REQUEST,
                  std::make_unique<IssuePushDeviceMetaHandler>());
  RegisterHandler(MC_ISSUE_PUSH_SYNC_INFO_REQUEST, std::make_unique<IssuePushSyncInfoHandler>());
  RegisterHandler(MC_ISSUE_PUSH_TREE_INFO_REQUEST, std::make_unique<IssuePushTreeInfoHandler>());
  RegisterHandler(MC_REPORT_DATA_REQUEST, std::make_unique<ReportDataHandler>());
  RegisterHandler(MC_UPDATE_ALL_TREE_PAIR_STATUS_REQUEST,
                  std::make_unique<UpdateAllTreePairStatusHandler>());
  RegisterHandler(MC_ISSUE_TOKEN_CHANGED_REQUEST, std::make_unique<IssueTokenChangedHandler>());
}

// Both endpoints are inproc, so these sockets must share the ZeroMQ context of the sockets that
// bind them.
err_t InnerWorker::Initialize() {
  // A failed connect is logged by the socket layer; the worker then simply never gets work.
  (void)backend_socket().Connect(inner_backend_uri);
  (void)exit_socket().Connect(exit_uri);
  return ERR_OK;
}

void RegisterKernelWorkers() {
  // The pools are checked separately: with a custom outer factory installed, the inner pool still
  // gets its default.
  if (!HasWorkerFactory(WORKER_OUTER)) {
    RegisterWorkerFactory(WORKER_OUTER, [] { return std::make_unique<OuterWorker>(); });
  }
  if (!HasWorkerFactory(WORKER_INNER)) {
    RegisterWorkerFactory(WORKER_INNER, [] { return std::make_unique<InnerWorker>(); });
  }
}

}  // namespace qv
