// The way back for a local tree whose database is gone: the other devices of this account still
// hold a copy of its rows (each keeps one of every tree it syncs with), with the version vectors
// and usns as they last saw them. Rebuilt from those copies, the tree keeps its uuid and its
// history; the scan that follows then records what changed in the folder since as changes of
// this tree, so a file deleted anywhere stays deleted and an edit made on one side only wins over
// the older version, where a new tree would have found every file concurrent.
//
// Until a copy is in place the tree stays in its sync with its favourites and does no work (see
// TreesAwaitingCopy): it is asked for at every start, and again whenever a device of this account
// is seen, for as long as the tree waits.
#ifndef QV_CORE_SYNC_TREE_REBUILD_H_
#define QV_CORE_SYNC_TREE_REBUILD_H_

#include <pthread.h>

#include <chrono>
#include <string>

#include "core/foundation/base/errors.h"
#include "core/foundation/base/mutex.h"
#include "core/foundation/base/thread_annotations.h"
#include "core/foundation/os/os_thread.h"
#include "core/store/content/content_observer.h"

namespace qv {

struct TreeWithoutDatabase;

// The first page of a copy is small; at the start it has the find time-out, so a device that is
// off costs no more than that, and later (the device seen online) kCopyPageTimeoutMs. Each further
// page has kCopyPageTimeoutMs from the moment the page before it arrived, which a page of
// kFindPageLimit rows (about 1 MB) keeps even over a slow link of well under 1 Mbit/s.
inline constexpr int kCopyFirstPageRows = 1000;
inline constexpr int kCopyPageTimeoutMs = 60000;

// Which devices are asked for a copy.
enum CopyAsk {
  COPY_ASK_EVERY_DEVICE = 0,    // every device of this account in the tree's sync (the start)
  COPY_ASK_ONLINE_DEVICES = 1,  // only those seen online since the start (a device seen again)
};

// Asks the devices of this account that have a normal tree in the tree's sync, one after the
// other, for their whole copy of the tree (MC_FIND_REQUEST naming the tree as both the asking and
// the asked tree, page by page), and builds folder/<uuid>.db from what they send: per path the row
// with the highest usn, in this device's slot layout. The file takes its place once at least one
// device has sent its whole copy, even an empty one (a device that has the tree and no row of
// it); otherwise nothing is left behind and ERR_TREE_NOENT is returned. Nothing else is
// registered: the caller opens the database.
//
// Thread contract: one caller at a time (the start-up thread, then the copy asker); blocks for at
// most the find time-out per silent device, or kCopyPageTimeoutMs per page that does not come.
[[nodiscard]] err_t RebuildTreeFromPeers(const std::string& folder, const TreeWithoutDatabase& tree,
                                         CopyAsk ask);

// At start-up, before any worker runs: every tree the content framework found without its
// database is asked of every device; a rebuilt one is opened and waits no longer, the others go on
// waiting, which is logged once. Returns the first error of opening a rebuilt database.
[[nodiscard]] err_t RebuildTreesWithoutDatabase(const std::string& folder);

// Asks again, on a thread of its own, for the copy of every tree that still waits: soon after a
// device of this account is seen online or an address of a device is recorded, and every
// kAskEvery besides. A tree rebuilt here is opened, given its watch and scanned; the usn counter is
// raised past its rows first. A tree the user removed meanwhile waits no longer.
//
// Thread contract: started and stopped by the kernel's start-up and shutdown; AskSoon from any
// thread. The abort flag ends a copy under way.
class TreeCopyAsker : public OsThread {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kAskEvery = std::chrono::seconds(60);

  explicit TreeCopyAsker(std::string folder);
  ~TreeCopyAsker() override;

  // 0 or the thread's error number; the thread asks at once.
  int Start();
  void Stop();
  void AskSoon() EXCLUDES(mutex_);

  int Run() override;

 private:
  class Watcher : public ContentObserver {
   public:
    explicit Watcher(TreeCopyAsker* owner) : owner_(owner) {}
    void* OnQueryChange() override { return nullptr; }
    void OnHandleChange(void*) override { owner_->AskSoon(); }

   private:
    TreeCopyAsker* const owner_;
  };

  void AskOnce();

  const std::string folder_;
  Watcher watcher_{this};
  Mutex mutex_;
  MonotonicCond wake_;
  bool ask_ GUARDED_BY(mutex_) = false;
  bool stop_ GUARDED_BY(mutex_) = false;
};

}  // namespace qv

#endif  // QV_CORE_SYNC_TREE_REBUILD_H_
