#include "core/service/kernel_timers.h"

#include <unistd.h>
#include <zmq.h>

#include <memory>
#include <utility>
#include <vector>

#include "core/discover/discover_requests.h"
#include "core/foundation/account/config.h"
#include "core/foundation/base/abort.h"
#include "core/foundation/base/log.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/os/os_time.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/service/kernel_messages.h"
#include "core/service/kernel_settings.h"
#include "core/service/quorvel_kernel.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/sqlite/content_values.h"
#include "core/sync/tree_change_observer.h"

namespace qv {
namespace {

// Adds the pairs SyncOnceIntern asks for; with is_manual each pair first counts as live again.
void AppendSyncPairs(int sync_id, bool is_manual, std::vector<std::pair<int, int>>* pairs) {
  std::vector<int32_t> locals;
  std::vector<int32_t> partners;
  {
    const char* columns[] = {TableTree::COLUMN_ID, TableTree::COLUMN_DEVICE_ID,
                             TableTree::COLUMN_IS_ENABLED};
    std::unique_ptr<ICursor2> cursor = GetContentResolver()->Query(
        TableTree::URI, columns, 3, "%s = %d AND %s = %d", TableTree::COLUMN_SYNC_ID, sync_id,
        TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
    while (cursor && cursor->MoveToNext()) {
      const int32_t id = cursor->GetInt32(0);
      if (cursor->GetInt32(1) != TableDevice::LOCAL_DEVICE_ID) {
        partners.push_back(id);
      } else if (cursor->GetBool(2)) {
        locals.push_back(id);
        partners.push_back(id);
      }
    }
  }
  for (int32_t local : locals) {
    for (int32_t partner : partners) {
      if (partner == local) continue;
      if (is_manual) AbortAddSyncTree(local, partner);
      pairs->emplace_back(local, partner);
    }
  }
}

// A pair the workers could not be handed waits for the next tick of the sync timer.
void IssueSyncsOrMark(const std::vector<std::pair<int, int>>& pairs, bool is_manual) {
  for (const auto& [local, other] : IssueSyncs(pairs, is_manual)) MarkPairForSync(local, other);
}

// True when the pass may run now: the last pass is unset or at least gate_s old. Two callers at
// once may both pass; they only send the same requests twice.
bool PassGate(std::atomic<int64_t>* last_pass_s, int64_t gate_s) {
  const int64_t now = OsTimeInS();
  const int64_t last = last_pass_s->load();
  if (last != -1 && now - last < gate_s) return false;
  last_pass_s->store(now);
  return true;
}

}  // namespace

void DeviceInfoOnTimer::OnTimer() {
  if (IsAborted()) return;
  if (!PassGate(&last_pass_s_, GetKernelSettings().device_info_gate_s)) return;
  ZmqSocket socket(GetGlobalContext(), ZMQ_PUSH, 0);
  if (socket.Connect(inner_pull_fronter_uri) != ERR_OK) {
    QV_LOG_E("Connect to (%s) fail.", inner_pull_fronter_uri);
    return;
  }
  // Contact every known peer, then push this device's information to every online device.
  IssueDeviceInfoRequest contact;
  (void)contact.SendTo(socket);
  IssuePushDeviceInfoRequest push;
  (void)push.SendTo(socket);
}

void RefreshOnTimer::OnTimer() {
  if (IsAborted()) return;
  IssueAllRefresh();
}

void DeviceIPCheckOnTimer::OnTimer() {
  if (IsAborted()) return;
  IContentResolver* resolver = GetContentResolver();
  const int64_t oldest = OsTimeInS() - GetKernelSettings().address_expiry_s;
  Selection expired("%s <> -1 AND %s < ?", TableDeviceIP::COLUMN_EARLIEST_NO_RESP_TIME,
                    TableDeviceIP::COLUMN_EARLIEST_NO_RESP_TIME);
  expired.Put(oldest);
  (void)resolver->sDelete(TableDeviceIP::URI, expired);

  std::vector<int32_t> online;
  {
    const char* columns[] = {TableDevice::COLUMN_ID};
    std::unique_ptr<ICursor2> cursor = resolver->Query(
        TableDevice::URI, columns, 1, "%s = %d AND %s <> %d", TableDevice::COLUMN_STATUS,
        TableDevice::STATUS_ONLINE, TableDevice::COLUMN_ID, TableDevice::LOCAL_DEVICE_ID);
    while (cursor && cursor->MoveToNext()) online.push_back(cursor->GetInt32(0));
  }
  for (int32_t id : online) {
    const int32_t any = resolver->QueryInt32(TableDeviceIP::URI, TableDeviceIP::COLUMN_DEVICE_ID,
                                             -2, "%s = %d", TableDeviceIP::COLUMN_DEVICE_ID, id);
    if (any != -2) continue;
    QV_LOG_I("Set device(%d) as offline due to no IP left", id);
    ContentValues values;
    values.Put(TableDevice::COLUMN_STATUS, TableDevice::STATUS_OFFLINE);
    (void)resolver->Update(TableDevice::URI, values, "%s = %d", TableDevice::COLUMN_ID, id);
  }
}

void ReportOnTimer::OnTimer() {
  if (IsAborted()) return;
  ReportData("period", quorvel_version);
}

void SyncOnTimer::OnTimer() {
  if (IsAborted()) return;
  if (!PassGate(&last_pass_s_, GetKernelSettings().sync_gate_s)) {
    // Between full passes, the pairs that a sync or a received push left apart.
    IssueSyncsOrMark(TakePairsMarkedForSync(), false);
    return;
  }
  // A full pass covers the marked pairs too.
  (void)TakePairsMarkedForSync();
  std::vector<int32_t> syncs;
  {
    const char* columns[] = {TableSync::COLUMN_ID};
    std::unique_ptr<ICursor2> cursor = GetContentResolver()->Query(
        TableSync::URI, columns, 1, "%s = %d", TableSync::COLUMN_STATUS, TableSync::STATUS_NORMAL);
    while (cursor && cursor->MoveToNext()) syncs.push_back(cursor->GetInt32(0));
  }
  // One socket for the whole pass, however many syncs and trees there are.
  std::vector<std::pair<int, int>> pairs;
  for (int32_t id : syncs) AppendSyncPairs(id, false, &pairs);
  IssueSyncsOrMark(pairs, false);
}

void BackgroundOnTimer::OnTimer() {
  QV_LOG_E("Start BackgroundOnTimer");
  if (IsAborted()) return;
  // Whatever path leaves the handler, a device still in background mode goes back to sleep.
  struct BackgroundHelper {
    QuorvelKernel* kernel;
    ~BackgroundHelper() {
      if (!kernel->is_background() || IsAborted()) return;
      IssueDiscoverSetBackground();
      (void)IssueRouteShutdown();
    }
  } helper{kernel_};
  if (err_t rc = IssueRouteStartup(); rc != ERR_OK) {
    QV_LOG_W("IssueRouteStartup fail : %s", quorvel_strerror(rc));
    return;
  }
  IssueDiscoverSetForeground();
  kernel_->device_info_handler()->OnTimer();
  kernel_->sync_handler()->OnTimer();
  // The window in which peers can reach the device; shutdown's abort or a return to the
  // foreground ends it early.
  const int64_t window_ms = GetKernelSettings().sync_gate_s * 1000;
  for (int64_t waited = 0; waited < window_ms && !IsAborted() && kernel_->is_background();
       waited += 100)
    usleep(100 * 1000);
  QV_LOG_E("End BackgroundOnTimer");
}

void ReportData(const std::string& rt_type, const std::string& version) {
  ZmqSocket socket(GetGlobalContext(), ZMQ_PUSH, 0);
  if (err_t rc = socket.Connect(inner_pull_fronter_uri); rc != ERR_OK) {
    QV_LOG_E("Connet to inner worker fail: %s", quorvel_strerror(rc));
    return;
  }
  ReportDataRequest request;
  request.mutable_msg()->set_rt_type(rt_type);
  request.mutable_msg()->set_version(version);
  if (err_t rc = request.SendTo(socket); rc != ERR_OK) {
    QV_LOG_E("Send report data fail : %s", quorvel_strerror(rc));
  }
}

void SyncOnceIntern(int sync_id, bool is_manual) {
  std::vector<std::pair<int, int>> pairs;
  AppendSyncPairs(sync_id, is_manual, &pairs);
  IssueSyncsOrMark(pairs, is_manual);
}

}  // namespace qv
