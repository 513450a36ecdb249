// The addresses of the devices this device syncs with, as last read from the store, for the
// router thread. The router decides on every connection to the route port while ZeroMQ's I/O
// thread goes on accepting more; a router that waited for the store (busy with a device pass or a
// sync) would let a burst of connections run the process out of descriptors meanwhile. So the
// store is read here, on a thread of this object's own: soon after a watched table changes (an
// address recorded or forgotten, a device that becomes one of this account's or shares with it),
// soon after the router finds an address it does not know, and every few seconds besides.
//
// Thread contract: constructed, started, stopped and destroyed by one owner (the router's);
// Contains and ReloadSoon from any thread. mutex_ guards the fields marked so; the load runs
// without it.
#ifndef QV_CORE_SERVICE_KNOWN_ADDRESSES_H_
#define QV_CORE_SERVICE_KNOWN_ADDRESSES_H_

#include <pthread.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/foundation/base/mutex.h"
#include "core/foundation/base/thread_annotations.h"
#include "core/foundation/os/os_thread.h"
#include "core/store/content/content_observer.h"
#include "core/store/sqlite/uri.h"

namespace qv {

class KnownAddresses : public OsThread {
 public:
  using Clock = std::chrono::steady_clock;
  // Reads the canonical addresses recorded for known devices into *addresses; false when the
  // store could not be read (the last set is kept).
  using Load = std::function<bool(std::set<std::string>* addresses)>;
  // How often the set is read without being asked, and at least how long apart two reads are.
  static constexpr Clock::duration kReloadEvery = std::chrono::seconds(10);
  static constexpr Clock::duration kReloadGap = std::chrono::seconds(1);

  // A change of a table in watched (through the content resolver) has the set read again soon;
  // unasked, it is read every reload_every.
  explicit KnownAddresses(Load load, std::vector<Uri> watched = {},
                          Clock::duration reload_every = kReloadEvery);
  ~KnownAddresses() override;

  // Watches the tables and starts the thread, which reads the set at once; 0 or the thread's
  // error number.
  int Start();
  // Ends the thread (a read under way finishes first) and the watching. Nothing when none runs.
  void Stop();

  // True when address (canonical) is loopback or in the set last read. Never waits for the store.
  bool Contains(const std::string& address) EXCLUDES(mutex_);
  // Asks for the set to be read again soon (at most once per kReloadGap).
  void ReloadSoon() EXCLUDES(mutex_);

  int Run() override;

 private:
  // Called on the writing thread, under the provider's observer lock: only raises a flag.
  class Watcher : public ContentObserver {
   public:
    explicit Watcher(KnownAddresses* owner) : owner_(owner) {}
    void* OnQueryChange() override { return nullptr; }
    void OnHandleChange(void*) override { owner_->ReloadSoon(); }

   private:
    KnownAddresses* const owner_;
  };

  const Load load_;
  const std::vector<Uri> watched_;
  const Clock::duration reload_every_;
  Watcher watcher_{this};
  Mutex mutex_;
  MonotonicCond wake_;  // waited on over mutex_
  std::shared_ptr<const std::set<std::string>> known_ GUARDED_BY(mutex_);
  bool reload_ GUARDED_BY(mutex_) = false;
  bool stop_ GUARDED_BY(mutex_) = false;
};

}  // namespace qv

#endif  // QV_CORE_SERVICE_KNOWN_ADDRESSES_H_
