// The lists of syncs and backups that the user interface asks for, kept ready in memory: rebuilt
// on the cache's own thread after the tables they come from change, at most once per 500 ms, and
// copied out under a mutex by any thread.
#ifndef QV_CORE_STORE_PEERS_QUERY_CACHE_H_
#define QV_CORE_STORE_PEERS_QUERY_CACHE_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/foundation/base/errors.h"
#include "core/foundation/messaging/message.h"
#include "core/foundation/messaging/message_handler.h"
#include "core/foundation/os/os_thread.h"
#include "core/foundation/zmq/zmq_poll.h"
#include "core/store/content/content_observer.h"
#include "core/store/models/api_records.h"
#include "kernel.pb.h"

namespace qv {

class ZmqSocket;

// Where the cache thread takes its update requests.
inline constexpr char query_cache_pull_uri[] = "inproc://query_cache_pull";

using QueryCacheUpdateRequest = TypedRequest<MC_QUERY_CACHE_UPDATE_REQUEST>;

// Runs the throttled rebuild; no reply is sent (requests come on a PULL socket).
class QueryCacheUpdateHandler : public TypedMessageHandler<> {
 public:
  [[nodiscard]] err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head,
                                    void* context) override;
};

// Told of every change of Device, Sync, Tree and ShareSync on the writing thread; it only sends
// an update request, so the writer never waits for a rebuild.
class QueryCacheObserver : public ContentObserver {
 public:
  void* OnQueryChange() override { return nullptr; }
  void OnHandleChange(void* change) override;

  static QueryCacheObserver observer;
};

// Thread contract: Startup and Shutdown are called by the core's start-up and shutdown, one
// thread at a time; NotifyModify and the Query functions from any thread. The sockets, the
// handler map, the last rebuild time and the served flag belong to the cache thread between
// Startup and Shutdown; the cached lists are guarded by the cache's mutex.
class QueryCache : public OsThread {
 public:
  // Shortest time between two rebuilds on the cache thread.
  static constexpr int64_t kMinRebuildIntervalMs = 500;

  QueryCache();
  ~QueryCache() override;

  // Opens the sockets, starts the thread (ERR_OS_THREAD when it cannot start: the sockets stay
  // open and nothing is observed), builds both lists once on the calling thread without telling
  // anybody, and starts observing the four tables.
  [[nodiscard]] static err_t Startup();
  // Stops observing, waits for the thread (it leaves on the exit broadcast, or once the abort
  // flag is raised) and closes the sockets. The lists stay until the next Startup.
  static void Shutdown();
  // From any thread: one update request to the cache thread, unless one is on its way and not
  // yet taken (the rebuild it asks for takes this change in as well).
  static void NotifyModify();

  int Run() override;
  // The poll of the loop (PollItems by default); set before Startup.
  void set_poll_function(PollFunction poll) { poll_ = std::move(poll); }
  // The monotonic clock of the throttle, in milliseconds (null: the steady clock); set before
  // Startup.
  void set_clock(std::function<int64_t()> now_ms);

  // The throttle: rebuilds and tells the user interface when no rebuild happened yet or more
  // than kMinRebuildIntervalMs have passed since the last one; otherwise leaves one pending.
  void Update();

  static QueryCache query_cache;

 private:
  std::unique_ptr<ZmqSocket> pull_;
  std::unique_ptr<ZmqSocket> exit_;
  QueryCacheUpdateHandler handler_;
  MessageHandlerMap handlers_;
  // Steady-clock milliseconds of the last throttled rebuild, -1 before the first.
  int64_t last_query_cache_update_time_in_ms_ = -1;
  // The last request has been served (no rebuild is pending).
  bool served_ = false;
  PollFunction poll_ = PollItems;
  std::function<int64_t()> now_ms_;
};

// Rebuilds both lists on the calling thread and replaces the cached ones. A sync is listed when
// its record builds and it has a tree to show, or its creator deleted or disconnected it.
void QueryCacheUpdateIntern();
// QueryCache::query_cache.Update(), for the update handler on the cache thread.
void QueryCacheUpdate();

// Copies of the cached lists; ERR_SYNC_NOENT, the record unchanged, for an id not cached.
err_t QuerySyncInfo(QuerySyncInfoResult* result);
[[nodiscard]] err_t QuerySyncInfo(int sync_id, SyncInfo* info);
err_t QueryBackupInfo(QueryBackupInfoResult* result);
[[nodiscard]] err_t QueryBackupInfo(int backup_id, BackupInfo* info);

}  // namespace qv

#endif  // QV_CORE_STORE_PEERS_QUERY_CACHE_H_
