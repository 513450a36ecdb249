#include "core/service/peer_rights.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>

#include "core/foundation/log.h"
#include "core/foundation/worker.h"
#include "core/service/peer_address.h"
#include "core/store/content_resolver.h"
#include "core/store/device.h"
#include "core/store/selection.h"
#include "core/store/sync.h"
#include "core/store/table_device.h"
#include "core/store/table_device_ip.h"
#include "core/store/table_sync.h"

namespace qv {

bool IsLoopbackHost(const std::string& host) {
  const std::string canonical = CanonicalHostAddress(host);
  struct in_addr v4;
  if (inet_pton(AF_INET, canonical.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  struct in6_addr v6;
  return inet_pton(AF_INET6, canonical.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

int DeviceOfPeerAddress(const std::string& host) {
  if (host.empty()) return -1;
  if (IsLoopbackHost(host)) return TableDevice::LOCAL_DEVICE_ID;
  Selection selection("%s = ?", TableDeviceIP::COLUMN_IP);
  selection.Put(CanonicalHostAddress(host));
  return GetContentResolver()->sQueryInt32(TableDeviceIP::URI, TableDeviceIP::COLUMN_DEVICE_ID, -1,
                                           selection);
}

err_t CheckPeerRight(int asker_device_id, int sync_id, PeerAccess access, const std::string& host) {
  if (asker_device_id == TableDevice::LOCAL_DEVICE_ID) {
    if (IsLoopbackHost(host)) return ERR_OK;
    QV_LOG_W("Refuse a local tree asked from (%s)", host.c_str());
    return ERR_PERMISSION_DENY;
  }
  if (asker_device_id < 0) return ERR_PERMISSION_DENY;
  if (Device::IsMyDevice(asker_device_id)) return ERR_OK;
  std::unique_ptr<Sync> sync = Sync::GetBy("%s = %d", TableSync::COLUMN_ID, sync_id);
  if (!sync) return ERR_PERMISSION_DENY;
  if (sync->device_id() == TableDevice::LOCAL_DEVICE_ID) {
    int perm = -1;
    if (GetShareSyncPerm(asker_device_id, sync_id, &perm) != ERR_OK) {
      QV_LOG_W("Device(%d) has no share of sync(%d)", asker_device_id, sync_id);
      return ERR_PERMISSION_DENY;
    }
    const bool allowed =
        perm == TableSync::PERM_RDWR ||
        (access == PEER_READ ? perm == TableSync::PERM_RDONLY : perm == TableSync::PERM_WRONLY);
    if (!allowed) {
      QV_LOG_W("Device(%d) may not %s sync(%d) with permission %d", asker_device_id,
               access == PEER_READ ? "read" : "write", sync_id, perm);
      return ERR_PERMISSION_DENY;
    }
    return ERR_OK;
  }
  if (sync->device_id() == asker_device_id) return ERR_OK;
  QV_LOG_W("Device(%d) is not the creator of sync(%d)", asker_device_id, sync_id);
  return ERR_PERMISSION_DENY;
}

std::string RequestPeerAddress(void* context) {
  if (context == nullptr) return std::string();
  std::string address;
  if (!DecodePeerEnvelope(static_cast<Worker*>(context)->request_identity(), nullptr, &address)) {
    return std::string();
  }
  return address;
}

}  // namespace qv
