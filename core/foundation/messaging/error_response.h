// The error reply (MC_ERROR with a MsgError body) and the two fixed tables between the core's
// status codes and the wire's MsgErrorCode.
#ifndef QV_CORE_FOUNDATION_MESSAGING_ERROR_RESPONSE_H_
#define QV_CORE_FOUNDATION_MESSAGING_ERROR_RESPONSE_H_

#include "core/foundation/base/errors.h"
#include "kernel.pb.h"

namespace qv {

class ZmqSocket;

// Status to wire code, used when an error reply is sent; codes without a counterpart travel as
// QE_GENERAL.
MsgErrorCode ErrToMsgErrorCode(err_t err);
// Wire code to status, used when an error reply is received; QE_GENERAL, QE_NESTED_TREE and any
// value outside the table give ERR_GENERAL.
err_t MsgErrorCodeToErr(int code);

// Thread contract: used by the thread that owns the socket.
class ErrorResponse {
 public:
  explicit ErrorResponse(err_t err) : err_(err) {}
  virtual ~ErrorResponse() = default;

  // Head (version 1, MC_ERROR, EL_NONE, empty uuid) with more, then the MsgError body.
  [[nodiscard]] err_t SendTo(const ZmqSocket& socket);

 private:
  err_t err_;
};

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_MESSAGING_ERROR_RESPONSE_H_
