/*
 * Gathers a change on the calling thread, then handles it at once or hands the gathered pointer to
 * the observer's executor.
 */
#include "core/store/content/content_observer.h"

#include "core/foundation/os/os_thread.h"

namespace qv {
namespace {

class COnChangeRunable : public IRunnable {
 public:
  COnChangeRunable(ContentObserver* observer, void* change)
      : observer_(observer), change_(change) {}

  int Run() override {
    if (observer_ == nullptr) return 2;
    observer_->OnHandleChange(change_);
    return 0;
  }

 private:
  ContentObserver* observer_;
  void* change_;
};

}  // namespace

void ContentObserver::DispatchChange(bool /*self_change*/) {
  IRunnableExecutor* executor = GetHandler();
  if (executor == nullptr) {
    OnHandleChange(OnQueryChange());
    return;
  }
  // The runnable borrows the observer, which must therefore outlive every queued run.
  executor->Execute(new COnChangeRunable(this, OnQueryChange()));
}

}  // namespace qv
