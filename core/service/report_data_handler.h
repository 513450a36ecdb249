// The usage report: one JSON document describing this device, its syncs and its backups, posted
// over plain HTTP to port 80 of the statistics host. Without a host nothing is built or sent.
//
// Thread contract: the handler belongs to one inner worker and runs on its thread; the static
// operations run on any thread.
#ifndef QV_CORE_SERVICE_REPORT_DATA_HANDLER_H_
#define QV_CORE_SERVICE_REPORT_DATA_HANDLER_H_

#include <string>

#include "core/foundation/messaging/message_handler.h"
#include "kernel.pb.h"

namespace qv {

class ReportDataHandler : public TypedMessageHandler<MsgReportDataRequest> {
 public:
  [[nodiscard]] err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head,
                                    void* context) override;
  MsgCode GetMsgCode() const { return MC_REPORT_DATA_REQUEST; }

  // Builds the document into *out (emptied first); false when a cached list cannot be read.
  static bool GetStatisticDataWithJson(const std::string& version, const std::string& rt_type,
                                       std::string* out);
  using BuildDocument = bool (*)(const std::string& version, const std::string& rt_type,
                                 std::string* out);
  // Builds (through build, GetStatisticDataWithJson unless a test fails it) and posts the document
  // to host's port 80. 0; 1 when the document is not built; 23 when the host is not a numeric
  // address or the connection or the send fails; 51 for an answer other than "HTTP/1.1 200", and
  // for none within the time-out. The post's waits take at most timeout_s seconds in all (none
  // when negative) and end when the abort flag is raised.
  [[nodiscard]] static err_t SendStatisticData(const std::string& host, const std::string& version,
                                               const std::string& rt_type, int timeout_s,
                                               BuildDocument build = GetStatisticDataWithJson);
};

}  // namespace qv

#endif  // QV_CORE_SERVICE_REPORT_DATA_HANDLER_H_
