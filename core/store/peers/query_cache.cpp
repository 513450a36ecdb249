#include "core/store/peers/query_cache.h"

#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "core/foundation/base/abort.h"
#include "core/foundation/base/event_notifier.h"
#include "core/foundation/base/log.h"
#include "core/foundation/base/mutex.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/messaging/message_container.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_poll.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_share_sync.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/sync.h"

namespace qv {
namespace {

// The SyncInfo permission of a sync deleted by its creator or disconnected: listed without trees.
constexpr int32_t kSyncInfoPermGone = 5;

// Held by a rebuild from its first read to its swap, so that of two rebuilds on different threads
// (the cache thread's, an API call's) the one that read last swaps last: the older lists never
// replace newer ones.
Mutex rebuild_mutex;
Mutex cache_mutex;
std::vector<SyncInfo> cached_syncs GUARDED_BY(cache_mutex);
std::vector<BackupInfo> cached_backups GUARDED_BY(cache_mutex);

// Intervals between rebuilds are measured on a steady clock, so a change of the wall clock can
// neither hold a rebuild back nor let two through at once.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An update request is on its way to the cache thread and not yet taken. The rebuild it asks for
// reads every change made before it is taken, so one waiting is enough: a request (and a socket)
// per change would pile up while the cache thread is busy, each closed socket holding a
// descriptor until that thread takes its message, and a peer's offers change the tables as fast
// as it sends them.
std::atomic<bool> update_requested{false};

const Uri* const kObservedUris[] = {&TableDevice::URI, &TableSync::URI, &TableTree::URI,
                                    &TableShareSync::URI};

// Copies the cached record whose id field is id; ERR_SYNC_NOENT when none is. The caller holds
// cache_mutex.
template <typename Info, typename Id>
err_t FindCached(const std::vector<Info>& cached, Id Info::*id_field, int id, Info* out) {
  for (const Info& record : cached) {
    if (record.*id_field == id) {
      *out = record;
      return ERR_OK;
    }
  }
  return ERR_SYNC_NOENT;
}

}  // namespace

QueryCacheObserver QueryCacheObserver::observer;

void QueryCacheObserver::OnHandleChange(void*) { QueryCache::NotifyModify(); }

err_t QueryCacheUpdateHandler::HandleMessage(const ZmqSocket&, const MsgHead&, void*) {
  // Taken before the rebuild reads the tables: a change from now on asks for another.
  update_requested.store(false);
  QueryCacheUpdate();
  return ERR_OK;
}

QueryCache QueryCache::query_cache;

QueryCache::QueryCache() : now_ms_(SteadyMs) {
  handlers_[MC_QUERY_CACHE_UPDATE_REQUEST] = &handler_;
}

QueryCache::~QueryCache() = default;

void QueryCache::set_clock(std::function<int64_t()> now_ms) {
  now_ms_ = now_ms ? std::move(now_ms) : SteadyMs;
}

err_t QueryCache::Startup() {
  QueryCache& cache = query_cache;
  if (!cache.pull_) {
    cache.pull_ = std::make_unique<ZmqSocket>(GetGlobalContext(), ZMQ_PULL, 0);
    (void)cache.pull_->Bind(query_cache_pull_uri);
  }
  if (!cache.exit_) {
    cache.exit_ = std::make_unique<ZmqSocket>(GetGlobalContext(), ZMQ_SUB, 0);
    (void)cache.exit_->Connect(exit_uri);
  }
  cache.last_query_cache_update_time_in_ms_ = -1;
  cache.served_ = false;
  update_requested.store(false);
  if (cache.OsThread::Startup() != 0) {
    QV_LOG_E("Start thread fail");
    return ERR_OS_THREAD;
  }
  QueryCacheUpdateIntern();
  for (const Uri* uri : kObservedUris) {
    (void)GetContentResolver()->RegisterContentObserver(*uri, false, &QueryCacheObserver::observer);
  }
  return ERR_OK;
}

void QueryCache::Shutdown() {
  QueryCache& cache = query_cache;
  for (const Uri* uri : kObservedUris) {
    (void)GetContentResolver()->UnregisterContentObserver(*uri, &QueryCacheObserver::observer);
  }
  (void)cache.OsThread::Shutdown();
  cache.pull_.reset();
  cache.exit_.reset();
}

void QueryCache::NotifyModify() {
  if (update_requested.exchange(true)) return;
  QueryCacheUpdateRequest request;
  HandOffSocket socket(ZMQ_PUSH, query_cache_pull_uri);
  // Not handed off (no cache thread): the next change asks again.
  if (socket.Send(&request) != ERR_OK) update_requested.store(false);
}

int QueryCache::Run() {
  PollBackoff backoff;
  for (;;) {
    int timeout = -1;
    if (!served_) {
      timeout = static_cast<int>(std::clamp<int64_t>(
          last_query_cache_update_time_in_ms_ + kMinRebuildIntervalMs - now_ms_(), 0,
          kMinRebuildIntervalMs));
    }
    zmq_pollitem_t items[] = {{pull_->handle(), 0, ZMQ_POLLIN, 0},
                              {exit_->handle(), 0, ZMQ_POLLIN, 0}};
    // The abort flag too ends the loop, so a shutdown whose exit broadcast went astray still
    // finishes.
    PollOutcome outcome = poll_(items, 2, timeout, /*check_abort=*/true, /*log_failure=*/false);
    if (outcome == POLL_TERMINATED || outcome == POLL_ABORTED) return 0;
    if (outcome == POLL_FAILED) {
      if (backoff.ShouldLog()) {
        QV_LOG_E("QueryCache zmq_poll fail : %s", zmq_strerror(zmq_errno()));
      }
      if (backoff.Wait(exit_->handle()) || IsAborted()) return 0;
      continue;
    }
    backoff.Reset();
    if (outcome == POLL_READY && (items[0].revents & ZMQ_POLLIN) != 0) {
      MessageContainer container(&handlers_, /*has_identity=*/false);
      (void)container.RecvAndHandleSingleMessage(*pull_, nullptr);
    } else {
      Update();
    }
    if (outcome == POLL_READY && (items[1].revents & ZMQ_POLLIN) != 0) return 0;
  }
}

void QueryCache::Update() {
  const int64_t now = now_ms_();
  if (last_query_cache_update_time_in_ms_ == -1 ||
      now - last_query_cache_update_time_in_ms_ > kMinRebuildIntervalMs) {
    QueryCacheUpdateIntern();
    GetEventNotifier()->NotifySyncModify();
    GetEventNotifier()->NotifyBackupModify();
    last_query_cache_update_time_in_ms_ = now;
    served_ = true;
  } else {
    served_ = false;
  }
}

void QueryCacheUpdate() { QueryCache::query_cache.Update(); }

void QueryCacheUpdateIntern() {
  MutexAuto rebuilding(&rebuild_mutex);
  std::vector<SyncInfo> syncs;
  {
    std::vector<std::unique_ptr<Sync>> rows;
    Sync::QueryWhereStatusNormalTypeNotBackup(&rows);
    for (const std::unique_ptr<Sync>& row : rows) {
      SyncInfo info;
      if (!row->ToSyncInfo(&info)) continue;
      if (info.trees.empty() && info.sync_perm != kSyncInfoPermGone) continue;
      syncs.push_back(std::move(info));
    }
  }
  std::vector<BackupInfo> backups;
  {
    std::vector<std::unique_ptr<Backup>> rows;
    Backup::QueryWhereStatusNormal(&rows);
    for (const std::unique_ptr<Backup>& row : rows) {
      BackupInfo info;
      if (row->ToBackupInfo(&info)) backups.push_back(std::move(info));
    }
  }
  MutexAuto lock(&cache_mutex);
  cached_syncs.swap(syncs);
  cached_backups.swap(backups);
}

err_t QuerySyncInfo(QuerySyncInfoResult* result) {
  MutexAuto lock(&cache_mutex);
  result->sync_infos = cached_syncs;
  return ERR_OK;
}

err_t QuerySyncInfo(int sync_id, SyncInfo* info) {
  MutexAuto lock(&cache_mutex);
  return FindCached(cached_syncs, &SyncInfo::sync_id, sync_id, info);
}

err_t QueryBackupInfo(QueryBackupInfoResult* result) {
  MutexAuto lock(&cache_mutex);
  result->backup_infos = cached_backups;
  return ERR_OK;
}

err_t QueryBackupInfo(int backup_id, BackupInfo* info) {
  MutexAuto lock(&cache_mutex);
  return FindCached(cached_backups, &BackupInfo::backup_id, backup_id, info);
}

}  // namespace qv
