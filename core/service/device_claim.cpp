#include "core/service/device_claim.h"

#include <memory>
#include <vector>

#include "core/discover/discover_device_thread.h"
#include "core/foundation/base/log.h"
#include "core/foundation/messaging/issue_requests.h"
#include "core/service/peer_address.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/sqlite/selection.h"

namespace qv {
namespace {

struct RecordedAddress {
  std::string host;
  bool is_ipv6 = false;
};

}  // namespace

bool StillAnswersElsewhere(const std::string& uuid, const std::string& host,
                           std::string* answering) {
  int32_t device_id = -1;
  int32_t route_port = 0;
  {
    Selection selection("%s = ? AND %s = 0 AND %s > 0", TableDevice::COLUMN_UUID,
                        TableDevice::COLUMN_IS_MINE, TableDevice::COLUMN_ID);
    selection.Put(uuid);
    const char* columns[] = {TableDevice::COLUMN_ID, TableDevice::COLUMN_ROUTE_PORT};
    std::unique_ptr<ICursor2> cursor =
        GetContentResolver()->sQuery(TableDevice::URI, columns, 2, &selection, nullptr);
    if (!cursor || !cursor->MoveToNext()) return false;
    device_id = cursor->GetInt32(0);
    route_port = cursor->GetInt32(1);
  }
  if (route_port <= 0) return false;
  std::vector<RecordedAddress> recorded;
  {
    const char* columns[] = {TableDeviceIP::COLUMN_IP, TableDeviceIP::COLUMN_IS_IPV6};
    std::unique_ptr<ICursor2> cursor = GetContentResolver()->Query(
        TableDeviceIP::URI, columns, 2, "%s = %d", TableDeviceIP::COLUMN_DEVICE_ID, device_id);
    while (cursor && cursor->MoveToNext()) {
      const char* ip = cursor->GetString(0);
      if (ip == nullptr) continue;
      if (SameHostAddress(ip, host)) return false;
      recorded.push_back({ip, cursor->GetBool(1)});
    }
  }
  if (recorded.empty()) return false;

  IssueRequests<IssueDeviceMetaReq> batch(GetDefaultAbort());
  batch.set_timeout(kClaimCheckTimeoutMs);
  for (const RecordedAddress& address : recorded) {
    batch.IssueOneRequest(new IssueDeviceMetaReq(address.host, route_port, address.is_ipv6));
  }
  while (IssueDeviceMetaReq* answered = batch.RecvNextResponsedRequest()) {
    if (answered->error == ERR_OK && answered->answer().device().uuid() == uuid) {
      QV_LOG_W("Device(%s) still answers at (%s): its claim from (%s) records nothing",
               uuid.c_str(), answered->host.c_str(), host.c_str());
      if (answering != nullptr) *answering = answered->host;
      return true;
    }
  }
  return false;
}

}  // namespace qv
