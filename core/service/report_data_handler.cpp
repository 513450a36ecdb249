/*
 * Builds a usage report as one JSON document and posts it over a raw IPv4 socket, reading back no
 * more than the status line. HandleMessage takes the host and the time-out from the kernel
 * settings and, if a host is set, calls SendStatisticData, which runs the builder before it opens
 * a socket. The builder joins the cached sync and backup lists with counts from the trees' file
 * tables and with rows of the content tables. Connect, send and receive share one deadline and
 * wait through WaitFd. The requester gets its response whatever became of the post.
 */
#include "core/service/report_data_handler.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "core/foundation/account/config.h"
#include "core/foundation/base/abort.h"
#include "core/foundation/base/log.h"
#include "core/foundation/base/string_format.h"
#include "core/foundation/base/unique_fd.h"
#include "core/service/kernel_settings.h"
#include "core/service/peer_messages.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_sync_mode.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/api_records.h"
#include "core/store/peers/query_cache.h"

namespace qv {
namespace {

constexpr int kDeviceType = 3;
constexpr int kVersionNumber = 12;
// The stored type of a regular file.
constexpr int32_t kFileTypeReg = 1;
// The longest status line read from the statistics host.
constexpr size_t kMaxStatusLine = 1024;
// The longest single wait; the abort flag is read between waits.
constexpr int kPollSliceMs = 1000;
// What a report whose document could not be built ends with: the code 1, which no failure of the
// post itself gives.
constexpr err_t kDocumentNotBuilt = ERR_KERNEL_NOT_STARTUP;

// The number of normal regular files of a tree and their summed length; false when the tree has
// no readable file table.
bool TreeFileCount(const std::string& tree_uuid, int32_t* count, int64_t* total) {
  // Must outlive the query: columns holds only a pointer into this string.
  std::string sum;
  StringFormat(&sum, "SUM(%s)", TableFile::COLUMN_LENGTH);
  const char* columns[] = {"COUNT(*)", sum.c_str()};
  std::unique_ptr<ICursor2> cursor = GetContentResolver()->Query(
      TableFile::GenUri(tree_uuid), columns, 2, "%s = %d AND %s = %d", TableFile::COLUMN_STATUS,
      TableFile::STATUS_NORMAL, TableFile::COLUMN_TYPE, kFileTypeReg);
  // An aggregate without grouping gives one row even when no file matches, so an empty table
  // yields 0 files and true, not false.
  if (!cursor || !cursor->MoveToNext()) return false;
  *count = cursor->GetInt32(0);
  *total = cursor->GetInt64(1);  // NULL (no rows) reads as 0
  return true;
}

// Maps a sync to its reported type. An unshared one gives 5 when its creator has device id 0,
// otherwise 1. A shared one goes by permission, and the numbers do not run in parallel: permission
// 2 is reported as 4, permission 3 as 2. An unknown permission gives -1 and is still reported.
int SyncType(const SyncInfo& sync) {
  if (!sync.is_share) return sync.creator.device_id == 0 ? 5 : 1;
  switch (sync.sync_perm) {
    case 1:
      return 3;
    case 2:
      return 4;
    case 3:
      return 2;
    case 4:
      return 6;
    default:
      return -1;
  }
}

// The match is exact and case-sensitive: "start" gives 1, but "Start" gives -1, which goes out in
// the report like the other codes.
int EventOf(const std::string& rt_type) {
  if (rt_type == "start") return 1;
  if (rt_type == "period") return 2;
  if (rt_type == "stop") return 3;
  return -1;
}

// The comma goes in front of every member but the first, so a list that got no members stays empty
// and prints as [].
void AppendMember(std::string* list, const std::string& member) {
  if (!list->empty()) list->push_back(',');
  list->append(member);
}

std::string DeviceUuidOf(int32_t device_id) {
  std::string uuid;
  (void)GetContentResolver()->QueryString(TableDevice::URI, TableDevice::COLUMN_UUID, &uuid,
                                          "%s = %d", TableDevice::COLUMN_ID, device_id);
  return uuid;
}

// Gives -1 when no row joins the two trees. The document adds 1 to the result, so such a pair is
// reported as backup_mode 0.
int32_t StoredSyncMode(int32_t local_tree_id, int32_t remote_tree_id) {
  return GetContentResolver()->QueryInt32(TableSyncMode::URI, TableSyncMode::COLUMN_SYNC_MODE, -1,
                                          "%s = %d AND %s = %d",
                                          TableSyncMode::COLUMN_LOCAL_TREE_ID, local_tree_id,
                                          TableSyncMode::COLUMN_REMOTE_TREE_ID, remote_tree_id);
}

// Goes from the tree's row to its sync id, then from that id to the sync's uuid. The first query
// falls back to -1 for a missing tree, and the second then looks for that id.
std::string SyncUuidOfTree(int32_t tree_id) {
  const int32_t sync_id = GetContentResolver()->QueryInt32(
      TableTree::URI, TableTree::COLUMN_SYNC_ID, -1, "%s = %d", TableTree::COLUMN_ID, tree_id);
  std::string uuid;
  (void)GetContentResolver()->QueryString(TableSync::URI, TableSync::COLUMN_UUID, &uuid, "%s = %d",
                                          TableSync::COLUMN_ID, sync_id);
  return uuid;
}

using Clock = std::chrono::steady_clock;

// Waits for events on fd until the deadline (none when unbounded), in slices that read the abort
// flag. True when an event came.
bool WaitFd(int fd, short events, bool bounded, Clock::time_point deadline) {
  for (;;) {
    // Read again before every poll, so a raised flag ends even an unbounded wait after at most
    // about one slice.
    if (IsAborted()) return false;
    int slice = kPollSliceMs;
    if (bounded) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      // The last slice is cut to the time left: with 2500 ms to go, the waits are 1000, 1000 and
      // 500 ms.
      slice = static_cast<int>(std::min<int64_t>(left, kPollSliceMs));
    }
    struct pollfd item = {fd, events, 0};
    const int ready = poll(&item, 1, slice);
    // poll also counts an error or a hang-up as an event, so true does not mean success; the
    // caller has to learn the outcome from its next socket call.
    if (ready > 0) return true;
    // A signal only restarts the loop, which works out the remaining time afresh, so interruptions
    // do not lengthen the wait.
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

// Reads both cached lists before composing anything, so a failure leaves *out empty. Numbers are
// written as quoted strings, as in "file_count":"2", and a receiver has to expect that.
bool ReportDataHandler::GetStatisticDataWithJson(const std::string& version,
                                                 const std::string& rt_type, std::string* out) {
  out->clear();
  QuerySyncInfoResult syncs;
  if (QuerySyncInfo(&syncs) != ERR_OK) {
    QV_LOG_E("QuerySyncInfo fail.");
    return false;
  }
  QueryBackupInfoResult backups;
  if (QueryBackupInfo(&backups) != ERR_OK) {
    QV_LOG_E("QueryBackupInfo fail.");
    return false;
  }
  std::string sync_list;
  for (const SyncInfo& sync : syncs.sync_infos) {
    std::string trees;
    for (const TreeInfo& tree : sync.trees) {
      int32_t count = 0;
      int64_t total = 0;
      // Only the tree is left out; its sync is still listed, with an empty trees array if no other
      // tree can be read.
      if (!TreeFileCount(tree.tree_uuid, &count, &total)) continue;
      std::string object;
      StringFormat(&object, "{\"tree_uuid\":\"%s\",\"file_count\":\"%d\",\"total_size\":\"%lld\"}",
                   tree.tree_uuid.c_str(), count, static_cast<long long>(total));
      AppendMember(&trees, object);
    }
    std::string object;
    StringFormat(&object, "{\"sync_uuid\":\"%s\",\"sync_type\":\"%d\",\"trees\":[%s]}",
                 sync.sync_uuid.c_str(), SyncType(sync), trees.c_str());
    AppendMember(&sync_list, object);
  }
  std::string backup_list;
  for (const BackupInfo& backup : backups.backup_infos) {
    if (!backup.src_tree.is_local) continue;
    int32_t count = 0;
    int64_t total = 0;
    // Here an unreadable source drops the whole backup, unlike a sync, which stays in the list
    // without the tree.
    if (!TreeFileCount(backup.src_tree.tree_uuid, &count, &total)) continue;
    std::string dests;
    for (const TreeInfo& dst : backup.dst_trees) {
      std::string object;
      StringFormat(&object, "{\"device_uuid\":\"%s\",\"tree_uuid\":\"%s\",\"backup_mode\":\"%d\"}",
                   DeviceUuidOf(dst.device.device_id).c_str(), dst.tree_uuid.c_str(),
                   StoredSyncMode(backup.src_tree.tree_id, dst.tree_id) + 1);
      AppendMember(&dests, object);
    }
    std::string src;
    StringFormat(&src,
                 "{\"tree_uuid\":\"%s\",\"file_count\":\"%d\",\"total_size\":\"%lld\","
                 "\"dest_trees\":[%s]}",
                 backup.src_tree.tree_uuid.c_str(), count, static_cast<long long>(total),
                 dests.c_str());
    std::string object;
    StringFormat(&object, "{\"sync_uuid\":\"%s\",\"src_tree\":[%s]}",
                 SyncUuidOfTree(backup.src_tree.tree_id).c_str(), src.c_str());
    AppendMember(&backup_list, object);
  }
  StringFormat(out,
               "{\"device_uuid\":\"%s\",\"device_type\":\"%d\",\"version\":\"%s\","
               "\"version_number\":\"%d\",\"event\":\"%d\",\"syncs\":[%s],\"backups\":[%s]}",
               Config::device_uuid().c_str(), kDeviceType, version.c_str(), kVersionNumber,
               EventOf(rt_type), sync_list.c_str(), backup_list.c_str());
  return true;
}

err_t ReportDataHandler::SendStatisticData(const std::string& host, const std::string& version,
                                           const std::string& rt_type, int timeout_s,
                                           BuildDocument build) {
  std::string document;
  // Building comes first, so a failure here returns before any connection is made and cannot be
  // mistaken for a network error.
  if (!build(version, rt_type, &document)) {
    QV_LOG_E("GetStatisticDataWithJson fail.");
    return kDocumentNotBuilt;
  }
  std::string request;
  // Content-Length counts the bytes of the document alone, which starts right after the blank
  // line.
  StringFormat(&request,
               "POST /stat/%s HTTP/1.1\r\nHost: %s\r\nContent-Type: text/json\r\n"
               "Content-Length: %d\r\n\r\n%s",
               Config::device_uuid().c_str(), host.c_str(), static_cast<int>(document.size()),
               document.c_str());
  std::string address;
  StringFormat(&address, "tcp://%s:80", host.c_str());

  // Numeric only: a report never makes a name lookup.
  struct sockaddr_in peer = {};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(80);
  // inet_pton takes only a dotted IPv4 address, so "localhost" ends here with ERR_OS_SOCKET,
  // before a socket exists.
  if (inet_pton(AF_INET, host.c_str(), &peer.sin_addr) != 1) {
    QV_LOG_E("OsTcpSocket Connect failed: %s", address.c_str());
    return ERR_OS_SOCKET;
  }
  // Non-blocking, so that connect, send and recv return at once and the waiting is left to WaitFd,
  // which knows the deadline and the abort flag.
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    QV_LOG_E("OsTcpSocket Connect failed: %s", address.c_str());
    return ERR_OS_SOCKET;
  }
  const bool bounded = timeout_s >= 0;
  // Fixed once for the whole post: with a time-out of 10 s, a connect that takes 4 s leaves 6 s
  // for sending and receiving. When unbounded, the value is a filler that WaitFd does not look at.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(bounded ? timeout_s : 0);

  if (connect(fd.get(), reinterpret_cast<struct sockaddr*>(&peer), sizeof(peer)) != 0) {
    int error = errno;
    // A socket turns writable when the connect fails as well as when it succeeds, so SO_ERROR is
    // fetched into error to tell them apart; 0 means connected. A wait that ends without an event
    // becomes ETIMEDOUT.
    if (error == EINPROGRESS && WaitFd(fd.get(), POLLOUT, bounded, deadline)) {
      socklen_t length = sizeof(error);
      if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    } else if (error == EINPROGRESS) {
      error = ETIMEDOUT;
    }
    if (error != 0) {
      QV_LOG_E("OsTcpSocket Connect failed: %s", address.c_str());
      return ERR_OS_SOCKET;
    }
  }
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a connection closed by the host into an error return; without it SIGPIPE
    // would by default end the process. A send may also take just part of the data, hence the
    // running offset.
    const ssize_t n = send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) &&
        WaitFd(fd.get(), POLLOUT, bounded, deadline)) {
      continue;
    }
    QV_LOG_E("OsTcpSocket Send failed!");
    return ERR_OS_SOCKET;
  }
  (void)shutdown(fd.get(), SHUT_WR);

  // The sending side is already shut down, so a host that reads to the end of the stream knows the
  // request is complete. Reading byte by byte stops at the newline and leaves headers and body
  // unread.
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = recv(fd.get(), &c, 1, 0);
    if (n == 1) {
      if (c == '\n' || line.size() >= kMaxStatusLine) break;
      line.push_back(c);
      continue;
    }
    // End of stream, a time-out and an error all leave the loop the same way, and what has arrived
    // so far is judged below. An empty line ends as ERR_HTTP_RETURN.
    if (n == 0) break;
    if ((errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) &&
        WaitFd(fd.get(), POLLIN, bounded, deadline)) {
      continue;
    }
    break;
  }
  if (!line.empty()) {
    int status = 0;
    // The protocol text has to match literally: "HTTP/1.0 200 OK" converts no number and fails
    // despite its 200.
    if (sscanf(line.c_str(), "HTTP/1.1 %d ", &status) != 1) {
      QV_LOG_E("sscanf fail.");
      return ERR_HTTP_RETURN;
    }
    if (status == 200) return ERR_OK;
  }
  QV_LOG_E("Report data receive status not OK.");
  return ERR_HTTP_RETURN;
}

// Runs the post to its end on the calling thread, so the response can be held back for as long as
// the time-out allows. A failed post is only logged: the requester gets the same response and the
// method returns ERR_OK.
err_t ReportDataHandler::HandleMessage(const ZmqSocket& socket, const MsgHead&, void*) {
  const std::string version = msg().version();
  const std::string rt_type = msg().rt_type();
  const KernelSettings settings = GetKernelSettings();
  if (settings.report_host.empty()) {
    QV_LOG_I("No statistics host is set: the usage report is not sent");
  } else if (SendStatisticData(settings.report_host, version, rt_type, settings.report_timeout_s) !=
             ERR_OK) {
    QV_LOG_E("SendStatisticData failed.");
  }
  ReportDataResponse response;
  (void)response.SendTo(socket);
  return ERR_OK;
}

}  // namespace qv
