/*
 * Translates between internal status codes and wire error codes, and sends a status as a two-frame
 * error reply. The two switches are inverses of each other for ten codes, so a new code needs a
 * case in both to survive the trip. Other codes collapse into the general error, and the receiver
 * cannot tell them apart.
 */
#include "core/foundation/messaging/error_response.h"

#include <zmq.h>

#include "core/foundation/base/log.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_socket.h"

namespace qv {

// ERR_OK has no case either: sent as an error it becomes QE_GENERAL and arrives as ERR_GENERAL.
MsgErrorCode ErrToMsgErrorCode(err_t err) {
  switch (err) {
    case ERR_TREE_EXIST:
      return QE_TREE_EXIST;
    case ERR_TREE_NOENT:
      return QE_TREE_NOENT;
    case ERR_SYNCDIR_MISMATCH:
      return QE_SYNCDIR_MISMATCH;
    case ERR_OS_IO:
      return QE_FILESYSTEM;
    case ERR_INVALID_MSG:
      return QE_BAD_MSG;
    case ERR_PERMISSION_DENY:
      return QE_PERMISSION_DENY;
    case ERR_ADDRINUSE:
      return QE_ADDRINUSE;
    case ERR_FILE_NOENT:
      return QE_FILE_NOENT;
    case ERR_VERSION_INCOMPATIBLE:
      return QE_VERSION_INCOMPATIBLE;
    case ERR_NOT_DIR:
      return QE_NOT_DIR;
    default:
      return QE_GENERAL;
  }
}

err_t MsgErrorCodeToErr(int code) {
  switch (code) {
    case QE_ADDRINUSE:
      return ERR_ADDRINUSE;
    case QE_TREE_NOENT:
      return ERR_TREE_NOENT;
    case QE_SYNCDIR_MISMATCH:
      return ERR_SYNCDIR_MISMATCH;
    case QE_FILE_NOENT:
      return ERR_FILE_NOENT;
    case QE_BAD_MSG:
      return ERR_INVALID_MSG;
    case QE_VERSION_INCOMPATIBLE:
      return ERR_VERSION_INCOMPATIBLE;
    case QE_FILESYSTEM:
      return ERR_OS_IO;
    case QE_NOT_DIR:
      return ERR_NOT_DIR;
    case QE_TREE_EXIST:
      return ERR_TREE_EXIST;
    case QE_PERMISSION_DENY:
      return ERR_PERMISSION_DENY;
    default:  // QE_GENERAL, QE_NESTED_TREE and anything unknown
      return ERR_GENERAL;
  }
}

err_t ErrorResponse::SendTo(const ZmqSocket& socket) {
  MsgHead head;
  head.set_version(1);
  head.set_code(MC_ERROR);
  head.set_level(EL_NONE);
  head.set_uuid("");
  MsgError error;
  error.set_errcode(ErrToMsgErrorCode(err_));
  ZmqMsg head_frame;
  ZmqMsg body_frame;
  // Both are complete by construction; checked anyway so a failure never leaves half a reply.
  if (head_frame.SetMessage(head) != ERR_OK || body_frame.SetMessage(error) != ERR_OK) {
    QV_LOG_E("Send error head fail : %s", quorvel_strerror(ERR_INVALID_MSG));
    return ERR_INVALID_MSG;
  }
  // ZMQ_SNDMORE ties the head to the body as one multipart message, which zmq delivers whole or
  // not at all. The log keeps the real status, while the caller gets ERR_ZMQ for a failure of
  // either frame.
  if (err_t rc = head_frame.SendTo(socket, ZMQ_SNDMORE); rc != ERR_OK) {
    QV_LOG_E("Send error head fail : %s", quorvel_strerror(rc));
    return ERR_ZMQ;
  }
  if (err_t rc = body_frame.SendTo(socket, 0); rc != ERR_OK) {
    QV_LOG_E("Send error body fail : %s", quorvel_strerror(rc));
    return ERR_ZMQ;
  }
  return ERR_OK;
}

}  // namespace qv
