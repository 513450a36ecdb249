// Change observers registered on a table's URI.
#ifndef QV_CORE_STORE_CONTENT_CONTENT_OBSERVER_H_
#define QV_CORE_STORE_CONTENT_CONTENT_OBSERVER_H_

namespace qv {

class IRunnable;

// Runs runnables on a thread of its own. Takes ownership of each runnable it is given.
class IRunnableExecutor {
 public:
  virtual ~IRunnableExecutor() = default;
  virtual void Execute(IRunnable* runnable) = 0;
};

// Told after every change of the table it is registered on. Without an executor the change is
// handled at once on the thread that wrote, while the provider's observer lock is held: that lock
// is not re-entrant, so OnHandleChange neither registers nor removes observers of the same
// provider nor writes through it; an observer that must write hands the work to another thread.
class ContentObserver {
 public:
  virtual ~ContentObserver() = default;

  // Gathers what the observer needs, on the writing thread.
  virtual void* OnQueryChange() = 0;
  // Acts on what OnQueryChange gathered.
  virtual void OnHandleChange(void* change) = 0;
  // An executor to run OnHandleChange on, or null to run it at once. Borrowed.
  virtual IRunnableExecutor* GetHandler() { return nullptr; }

  // The self-change flag is carried for callers' sake only.
  void DispatchChange(bool self_change);
};

}  // namespace qv

#endif  // QV_CORE_STORE_CONTENT_CONTENT_OBSERVER_H_
