/*
 * Keeps a set of addresses in memory and refreshes it on its own thread. Run sleeps until a read
 * is due, loads into a new set without the lock and swaps it in; Contains only takes the current
 * pointer. Table changes and callers both go through ReloadSoon, which raises reload_ and wakes
 * Run.
 */
#include "core/service/known_addresses.h"

#include <time.h>

#include <utility>

#include "core/foundation/base/abort.h"
#include "core/foundation/base/log.h"
#include "core/service/peer_rights.h"
#include "core/store/content/content_resolver.h"

namespace qv {

// known_ starts as an empty set, not null, so Contains can look into it before the first read.
KnownAddresses::KnownAddresses(Load load, std::vector<Uri> watched, Clock::duration reload_every)
    : load_(std::move(load)),
      watched_(std::move(watched)),
      reload_every_(reload_every),
      known_(std::make_shared<const std::set<std::string>>()) {}

KnownAddresses::~KnownAddresses() { Stop(); }

int KnownAddresses::Start() {
  {
    // Set before the thread exists: a stop_ left from an earlier Stop would end Run at once.
    MutexAuto lock(&mutex_);
    stop_ = false;
    reload_ = true;
  }
  const int rc = OsThread::Startup();
  if (rc != 0) return rc;
  for (const Uri& uri : watched_) {
    (void)GetContentResolver()->RegisterContentObserver(uri, false, &watcher_);
  }
  return 0;
}

void KnownAddresses::Stop() {
  if (!IsStarted()) return;
  for (const Uri& uri : watched_) {
    (void)GetContentResolver()->UnregisterContentObserver(uri, &watcher_);
  }
  {
    MutexAuto lock(&mutex_);
    stop_ = true;
  }
  wake_.Broadcast();
  (void)OsThread::Shutdown();
}

bool KnownAddresses::Contains(const std::string& address) {
  if (IsLoopbackHost(address)) return true;
  std::shared_ptr<const std::set<std::string>> known;
  {
    MutexAuto lock(&mutex_);
    // Only the pointer is copied under the lock. A published set is not changed again, and this
    // reference keeps it alive if Run swaps in another during the search.
    known = known_;
  }
  return known->count(address) > 0;
}

void KnownAddresses::ReloadSoon() {
  {
    MutexAuto lock(&mutex_);
    reload_ = true;
  }
  wake_.Broadcast();
}

int KnownAddresses::Run() {
  Clock::time_point last_load;
  for (;;) {
    {
      MutexAuto lock(&mutex_);
      for (;;) {
        if (stop_ || IsAborted()) return 0;
        // Asked or not, the set is read every reload_every_; asked, not sooner than kReloadGap
        // after the last read.
        const Clock::time_point due = reload_ ? last_load + kReloadGap : last_load + reload_every_;
        if (Clock::now() >= due) break;
        wake_.WaitUntil(&mutex_, due);
      }
      // Cleared before the load, so a request that arrives during it leads to another read instead
      // of being lost.
      reload_ = false;
    }
    last_load = Clock::now();
    auto loaded = std::make_shared<std::set<std::string>>();
    const bool ok = load_(loaded.get());
    MutexAuto lock(&mutex_);
    if (ok) {
      known_ = std::move(loaded);
    } else {
      QV_LOG_W("Read the known devices' addresses fail: the last ones read stay in use");
    }
  }
}

}  // namespace qv
