/*
 * Decides by asking which rows of the device address table still belong to a device. A claim from
 * a new host is tested against the addresses already recorded, and those that do not answer as the
 * device go back to the caller, ready for the forgetting step. The other path asks the further
 * addresses of several devices in one batch and deletes or stores rows by the answers. No state is
 * kept between calls: the tables are read before the questions go out and changed only after the
 * answers are in.
 */
#include "core/service/device_claim.h"

#include <memory>
#include <set>
#include <vector>

#include "core/discover/discover_device_thread.h"
#include "core/foundation/base/abort.h"
#include "core/foundation/base/log.h"
#include "core/foundation/messaging/issue_requests.h"
#include "core/service/issue_device_info_handler.h"
#include "core/service/peer_address.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/peers/store_device.h"
#include "core/store/sqlite/selection.h"

namespace qv {
namespace {

struct RecordedAddress {
  std::string host;
  bool is_ipv6 = false;
};

}  // namespace

bool StillAnswersElsewhere(const std::string& uuid, const std::string& host, std::string* answering,
                           std::vector<std::string>* silent) {
  // Cleared before any return and filled only at the last one, so a false reached without asking
  // leaves nothing for the caller to forget.
  if (silent != nullptr) silent->clear();
  int32_t device_id = -1;
  int32_t route_port = 0;
  {
    // The block drops this cursor before the wait for answers below.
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
  // Address rows are read without a port, so the device's one route port serves for each of them;
  // without it no address can be asked and the claim is let through.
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
  // Every question is issued before the first answer is awaited, so three dead addresses cost one
  // timeout, not three.
  for (const RecordedAddress& address : recorded) {
    batch.IssueOneRequest(new IssueDeviceMetaReq(address.host, route_port, address.is_ipv6));
  }
  while (IssueDeviceMetaReq* answered = batch.RecvNextResponsedRequest()) {
    // An error or another device's uuid does not end the loop, since a later answer may still come
    // from the device itself.
    if (answered->error == ERR_OK && answered->answer().device().uuid() == uuid) {
      QV_LOG_W("Device(%s) still answers at (%s): its claim from (%s) records nothing",
               uuid.c_str(), answered->host.c_str(), host.c_str());
      if (answering != nullptr) *answering = answered->host;
      return true;
    }
  }
  // None answered as the device: every one asked is silent, or someone else's now.
  if (silent != nullptr) {
    for (const RecordedAddress& address : recorded) silent->push_back(address.host);
  }
  return false;
}

// Writes *recorded even when the device has no rows, so the pointer must not be null.
std::vector<std::string> OtherRecordedAddresses(int device_id, const std::string& host,
                                                bool* recorded) {
  std::vector<std::string> others;
  *recorded = false;
  const char* columns[] = {TableDeviceIP::COLUMN_IP};
  std::unique_ptr<ICursor2> cursor = GetContentResolver()->Query(
      TableDeviceIP::URI, columns, 1, "%s = %d", TableDeviceIP::COLUMN_DEVICE_ID, device_id);
  while (cursor && cursor->MoveToNext()) {
    const char* ip = cursor->GetString(0);
    if (ip == nullptr) continue;
    if (SameHostAddress(ip, host)) {
      *recorded = true;
    } else {
      others.emplace_back(ip);
    }
  }
  return others;
}

// Sends everything first, then notes which questions were answered, and only then judges each
// address, so that one device's addresses are handled together whatever order the answers came in.
void AskOtherAddressesAgain(const std::vector<OtherAddresses>& devices) {
  struct Asked {
    // Index into devices. Two devices with two hosts and one host give the indexes 0, 0, 1, which
    // lead each answer back to its device.
    size_t device;
    IssueRequest* question;
  };
  std::vector<Asked> asked;
  IssueRequests<IssueRequest> batch(GetDefaultAbort());
  batch.set_timeout(kIssueDeviceInfoTimeoutMs);
  for (size_t i = 0; i < devices.size(); ++i) {
    const OtherAddresses& device = devices[i];
    for (const std::string& host : device.hosts) {
      const bool ipv6 = host.find(':') != std::string::npos;
      IssueRequest* question =
          device.sealed
              ? static_cast<IssueRequest*>(new IssueDeviceInfoReq(host, device.route_port, ipv6))
              : static_cast<IssueRequest*>(new IssueDeviceMetaReq(host, device.route_port, ipv6));
      asked.push_back({i, question});
      batch.IssueOneRequest(question);
    }
  }
  if (asked.empty()) return;
  std::set<IssueRequest*> heard;
  while (IssueRequest* answered = batch.RecvNextResponsedRequest()) {
    if (answered->error == ERR_OK) heard.insert(answered);
  }
  // An abort can end the loop with questions still open. Going on would count those addresses as
  // silent and delete rows of devices that do answer.
  if (IsAborted()) return;
  std::vector<std::vector<std::string>> silent(devices.size());
  for (const Asked& one : asked) {
    const OtherAddresses& device = devices[one.device];
    // Stays empty when the question was not heard, so no answer and an answer under another uuid
    // both take the silent branch below. The casts must follow the same sealed flag that chose the
    // request type above.
    std::string there;
    if (heard.count(one.question) > 0) {
      there = device.sealed
                  ? static_cast<IssueDeviceInfoReq*>(one.question)->response().device().uuid()
                  : static_cast<IssueDeviceMetaReq*>(one.question)->answer().device().uuid();
    }
    if (there != device.uuid) {
      silent[one.device].push_back(one.question->host);
    } else if (device.forgotten && device.sealed) {
      // It answered there itself, sealed and bound: the address is its own again.
      auto* answered = static_cast<IssueDeviceInfoReq*>(one.question);
      QV_LOG_I("Device(%s) answers at (%s) too", device.uuid.c_str(), answered->host.c_str());
      (void)StoreDeviceIntoDatabase(answered->response().device(), answered->host.c_str(),
                                    /*is_mine=*/true, answered->is_ipv6, false);
    }
  }
  // Runs after all answers are sorted. Devices marked forgotten are skipped because their rows
  // were removed before the call.
  for (size_t i = 0; i < devices.size(); ++i) {
    if (!devices[i].forgotten)
      ForgetSilentAddresses(devices[i].uuid, silent[i], devices[i].answering);
  }
}

// Address rows are keyed by the device's numeric id, so the uuid is resolved first; an unknown
// uuid gives -1 and nothing is deleted.
void ForgetSilentAddresses(const std::string& uuid, const std::vector<std::string>& silent,
                           const std::string& answering) {
  if (silent.empty()) return;
  Selection by_uuid("%s = ? AND %s > 0", TableDevice::COLUMN_UUID, TableDevice::COLUMN_ID);
  by_uuid.Put(uuid);
  const int device_id =
      GetContentResolver()->sQueryInt32(TableDevice::URI, TableDevice::COLUMN_ID, -1, by_uuid);
  if (device_id <= 0) return;
  for (const std::string& host : silent) {
    // Keeps the address the device was just heard at, even if the list names it as well.
    if (SameHostAddress(host, answering)) continue;
    Selection selection("%s = %d AND %s = ?", TableDeviceIP::COLUMN_DEVICE_ID, device_id,
                        TableDeviceIP::COLUMN_IP);
    selection.Put(host);
    // Logged only when a row really went, so a host already removed passes quietly.
    if (GetContentResolver()->sDelete(TableDeviceIP::URI, selection) > 0) {
      QV_LOG_W("Forget address (%s) of Device(%s): it answers at (%s) and no longer there",
               host.c_str(), uuid.c_str(), answering.c_str());
    }
  }
}

}  // namespace qv
