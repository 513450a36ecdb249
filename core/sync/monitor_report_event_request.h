// The two messages that carry file events: reports handed to the platform event source, and the
// settled events of one tree that reach the inner worker.
#ifndef QV_CORE_SYNC_MONITOR_REPORT_EVENT_REQUEST_H_
#define QV_CORE_SYNC_MONITOR_REPORT_EVENT_REQUEST_H_

#include "core/foundation/messaging/message.h"
#include "fsevent_report_request_ios.pb.h"
#include "kernel.pb.h"

namespace qv {

using MonitorReportEventRequest =
    TypedRequest<MC_MONITOR_REPORT_EVENT_REQUEST, MsgMonitorReportEventRequest>;
using MonitorReportEventRequestIOS =
    TypedRequest<MC_MONITOR_REPORT_EVENT_REQUEST, MsgMonitorReportEventRequestIOS>;
using MonitorReportEventResponse = TypedResponse<MC_MONITOR_REPORT_EVENT_RESPONSE>;

}  // namespace qv

#endif  // QV_CORE_SYNC_MONITOR_REPORT_EVENT_REQUEST_H_
