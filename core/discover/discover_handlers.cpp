/*
 * Turns each message into one call on the DiscoverWorker that context points to; since messages
 * are served one at a time in the worker's poll loop, the handlers take no lock. The two command
 * handlers answer on the socket the request came in on, but the port command returns the error
 * code and sends no response when a step fails. The pull handlers return ERR_OK whatever the
 * worker call yields.
 */
#include "core/discover/discover_handlers.h"

#include "core/discover/discover_requests.h"
#include "core/discover/discover_worker.h"
#include "core/foundation/account/config.h"
#include "core/foundation/base/log.h"
#include "core/store/models/database_init.h"

namespace qv {

err_t SetDiscoverPortHandler::HandleMessage(const ZmqSocket& socket, const MsgHead&,
                                            void* context) {
  auto* worker = static_cast<DiscoverWorker*>(context);
  int port = msg().new_port();
  // The worker opens the new port before anything is saved, so a port that cannot be bound reaches
  // neither the saved setting nor Config.
  if (err_t rc = worker->SetDiscoverPort(port); rc != ERR_OK) {
    QV_LOG_E("woker->SetDiscoverPort(%d) fail : %s", port, quorvel_strerror(rc));
    return rc;
  }
  if (err_t rc = SaveDiscoverPort(port); rc != ERR_OK) {
    QV_LOG_E("SaveDiscoverPort fail.");
    return rc;
  }
  // DHTBroadcast reads this value as its destination port.
  Config::set_discover_port(port);
  SetDiscoverPortResponse response;
  return response.SendTo(socket);
}

err_t DiscoverPeerEraseHandler::HandleMessage(const ZmqSocket& socket, const MsgHead&,
                                              void* context) {
  static_cast<DiscoverWorker*>(context)->PeerErase(msg());
  DiscoverPeerEraseResponse response;
  return response.SendTo(socket);
}

err_t DHTAnnounceHandler::HandleMessage(const ZmqSocket&, const MsgHead&, void* context) {
  static_cast<DiscoverWorker*>(context)->DHTAnnounce();
  return ERR_OK;
}

err_t DHTBroadcastHandler::HandleMessage(const ZmqSocket&, const MsgHead&, void* context) {
  static_cast<DiscoverWorker*>(context)->DHTBroadcast();
  return ERR_OK;
}

err_t CheckPeerExpiredHandler::HandleMessage(const ZmqSocket&, const MsgHead&, void* context) {
  static_cast<DiscoverWorker*>(context)->CheckPeerExpired();
  return ERR_OK;
}

err_t SetBackgroundHandler::HandleMessage(const ZmqSocket&, const MsgHead&, void* context) {
  (void)static_cast<DiscoverWorker*>(context)->SetBackground();
  return ERR_OK;
}

err_t SetForegroundHandler::HandleMessage(const ZmqSocket&, const MsgHead&, void* context) {
  (void)static_cast<DiscoverWorker*>(context)->SetForeground();
  return ERR_OK;
}

}  // namespace qv
