// One device discovery for sharing: asks every peer recorded in DHTPeer for its device
// description and account token, in parallel and within 5 seconds, and lists each device other
// than this one once for every host it answered from. A device of another account is known only
// by its word, so when two hosts answer as one device the user is shown both, each with its
// address, and chooses.
#ifndef QV_CORE_DISCOVER_DISCOVER_DEVICE_THREAD_H_
#define QV_CORE_DISCOVER_DISCOVER_DEVICE_THREAD_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/foundation/base/mutex.h"
#include "core/foundation/messaging/issue_request.h"
#include "core/foundation/messaging/issue_requests.h"
#include "core/foundation/messaging/message.h"
#include "core/foundation/os/os_thread.h"
#include "core/store/models/api_records.h"
#include "core/transfer/abortable.h"
#include "kernel.pb.h"

namespace qv {

// One device found.
struct DiscoveredDevice {
  int32_t index = 0;  // its position in the list: the API's device index
  std::string name;
  std::string uuid;
  std::string host;  // the address that answered (its ports listed once)
  int32_t route_port = 0;
  int32_t data_port = 0;
  int32_t type = API_DEVICE_IOS;  // API device-type code
  bool is_mine = false;           // its account token equals this device's
  bool is_ipv6 = false;
  bool is_shared = false;  // it holds a share of the discovery's sync that is not disconnected
  // Filled by GetDevice: the discovery has asked every address, and the other hosts that
  // answered as this device which no read of the list has shown yet.
  bool is_done = false;
  std::vector<std::string> unseen_hosts;
};

using DeviceMetaRequest = TypedRequest<MC_DEVICE_META_REQUEST>;
using DeviceMetaResponse = TypedResponse<MC_DEVICE_META_RESPONSE, MsgDeviceMetaResponse>;

// The device-meta question to one recorded peer address: unencrypted, for no known device.
class IssueDeviceMetaReq : public IssueRequest {
 public:
  IssueDeviceMetaReq(const std::string& peer_host, int peer_port, bool peer_is_ipv6);
  Message* mutable_request() override { return &request_; }
  Message* mutable_response() override { return &response_; }
  const MsgDeviceMetaResponse& answer() const { return response_.msg(); }

  bool is_ipv6;

 private:
  DeviceMetaRequest request_;
  DeviceMetaResponse response_;
};

// The API device-type code of a device type as peers send it.
int32_t DiscoveredDeviceType(int msg_type);

// Thread contract: made, started and deleted by DiscoverDeviceHandler under its mutex; Run is
// the discovery's own thread. mutex_ guards devices_ and done_; readers take the handler's mutex
// before this one, and this thread never takes the handler's.
class DiscoverDeviceThread : public OsThread, public IAbortable {
 public:
  static constexpr int kTimeoutMs = 5000;
  // Every recorded peer may be anyone on the network: one discovery asks at most this many.
  static constexpr int kMaxAddresses = 256;

  explicit DiscoverDeviceThread(int sync_id);
  // Aborts the batch and joins the thread (within about one poll slice).
  ~DiscoverDeviceThread() override;

  int Run() override;
  void Abort() override { aborted_ = true; }
  bool IsAborted() override { return aborted_; }

  // The list so far; the entries it holds count as shown to the user.
  void GetResult(DiscoverDeviceResult* result);
  // ERR_DEVICE_NOENT for an index outside the list.
  [[nodiscard]] err_t GetDevice(int device_index, DiscoveredDevice* device);
  int sync_id() const { return sync_id_; }

 private:
  class IssueDeviceMetaAbort : public IssueRequestsAbort {
   public:
    explicit IssueDeviceMetaAbort(DiscoverDeviceThread* thread) : thread_(thread) {}
    bool IsAborted() override { return thread_->IsAborted(); }

   private:
    DiscoverDeviceThread* thread_;
  };

  // Lists one answer, unless it is this device's or a device already listed at that host.
  void TakeAnswer(const IssueDeviceMetaReq& request, const std::string& my_uuid,
                  const std::string& my_token);

  IssueDeviceMetaAbort abort_;
  std::unique_ptr<IssueRequests<IssueDeviceMetaReq>> batch_;  // used by Run only
  Mutex mutex_;
  std::vector<std::unique_ptr<DiscoveredDevice>> devices_ GUARDED_BY(mutex_);
  std::atomic<bool> aborted_{false};
  bool done_ GUARDED_BY(mutex_) = false;
  size_t shown_ GUARDED_BY(mutex_) = 0;  // the longest list GetResult has handed out
  const int sync_id_;
};

}  // namespace qv

#endif  // QV_CORE_DISCOVER_DISCOVER_DEVICE_THREAD_H_
