// The parts of a request batch that record the answers in the Device and DeviceIP tables.
#include "core/foundation/base/log.h"
#include "core/foundation/messaging/issue_requests.h"
#include "core/foundation/os/os_time.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/models/device.h"
#include "core/store/peers/store_device.h"

namespace qv {

void IssueRequestsBase::UpdateDeviceInDatabase() {
  for (size_t i = 0; i < requests_.size(); ++i) {
    IssueRequest* request = requests_[i].get();
    if (polled_ && answered_[i]) {
      RecordAnswer(request);
    } else {
      UpdateEarliestNoRespTimeInDatabase(request->host.c_str(), OsTimeInS());
    }
  }
}

void IssueRequestsBase::RecordAnswer(IssueRequest* request) {
  UpdateEarliestNoRespTimeInDatabase(request->host.c_str(),
                                     TableDeviceIP::EARLIEST_NO_RESP_TIME_NONE);
  if (request->error != ERR_PERMISSION_DENY || !request->is_encrypt || request->device_id == -1) {
    return;
  }
  // A plain answer to an encrypted request is refused here with the same code; it says nothing
  // about the peer's account.
  if (!request->error_reply()) return;
  if (!IsAddressOfDevice(request->device_id, request->host)) {
    QV_LOG_W("Ignore denial from host(%s): not an address of Device(%d)", request->host.c_str(),
             request->device_id);
    return;
  }
  RemoteDeviceTokenChangeToDiff(request->device_id, request->port);
}

}  // namespace qv
