/*
 * Ties each type of peer request to the handler that answers it, then attaches the worker to its
 * in-process sockets. The constructor registers the handlers before Initialize can connect, so no
 * request arrives ahead of its handler.
 */
#include "core/service/outer_worker.h"

#include <memory>

#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/service/outer_device_handlers.h"
#include "core/service/outer_file_handlers.h"

namespace qv {

// make_unique gives every worker its own handler objects, so workers in the pool share none of
// them; a new request type needs a line here besides its handler class.
OuterWorker::OuterWorker() : Worker("OuterWorker") {
  RegisterHandler(MC_FIND_REQUEST, std::make_unique<FindHandler>());
  RegisterHandler(MC_DEVICE_INFO_REQUEST, std::make_unique<DeviceInfoHandler>());
  RegisterHandler(MC_PUSH_DEVICE_INFO_REQUEST, std::make_unique<PushDeviceInfoHandler>());
  RegisterHandler(MC_PUSH_BACKUP_INFO_REQUEST, std::make_unique<PushBackupInfoHandler>());
  RegisterHandler(MC_ANNOUNCE_EXIT_REQUEST, std::make_unique<AnnounceExitHandler>());
  RegisterHandler(MC_FILTER_PUSH_SYNC_META_REQUEST, std::make_unique<FilterPushSyncMetaHandler>());
  RegisterHandler(MC_SHARE_SYNC_REQUEST, std::make_unique<ShareSyncHandler>());
  RegisterHandler(MC_DEVICE_META_REQUEST, std::make_unique<DeviceMetaHandler>());
  RegisterHandler(MC_FIND_FILE_REQUEST, std::make_unique<FindFileHandler>());
  RegisterHandler(MC_ANNOUNCE_TOKEN_CHANGED_REQUEST,
                  std::make_unique<AnnounceTokenChangedHandler>());
}

err_t OuterWorker::Initialize() {
  // A failed connect is logged by the socket layer; the worker then simply never gets work.
  (void)backend_socket().Connect(outer_backend_uri);
  (void)exit_socket().Connect(exit_uri);
  // Returned whatever the two connects gave, so a caller cannot read from it that either socket is
  // attached.
  return ERR_OK;
}

}  // namespace qv
