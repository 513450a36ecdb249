#include "core/service/known_addresses.h"

#include <utility>

#include "core/foundation/base/abort.h"
#include "core/foundation/base/log.h"
#include "core/service/peer_rights.h"

namespace qv {

KnownAddresses::KnownAddresses(Load load)
    : load_(std::move(load)), known_(std::make_shared<const std::set<std::string>>()) {}

KnownAddresses::~KnownAddresses() { Stop(); }

int KnownAddresses::Start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = false;
    reload_ = true;
  }
  return OsThread::Startup();
}

void KnownAddresses::Stop() {
  if (!IsStarted()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  (void)OsThread::Shutdown();
}

bool KnownAddresses::Contains(const std::string& address) {
  if (IsLoopbackHost(address)) return true;
  std::shared_ptr<const std::set<std::string>> known;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    known = known_;
  }
  return known->count(address) > 0;
}

void KnownAddresses::ReloadSoon() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reload_ = true;
  }
  wake_.notify_all();
}

int KnownAddresses::Run() {
  Clock::time_point last_load;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Asked or not, the set is read every kReloadEvery; asked, not sooner than kReloadGap after
    // the last read.
    const Clock::time_point due = reload_ ? last_load + kReloadGap : last_load + kReloadEvery;
    if (!stop_ && Clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    if (stop_ || IsAborted()) return 0;
    reload_ = false;
    lock.unlock();
    last_load = Clock::now();
    auto loaded = std::make_shared<std::set<std::string>>();
    const bool ok = load_(loaded.get());
    lock.lock();
    if (ok) {
      known_ = std::move(loaded);
    } else {
      QV_LOG_W("Read the known devices' addresses fail: the last ones read stay in use");
    }
  }
}

}  // namespace qv
