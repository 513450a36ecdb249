// Scoped POSIX locks: a mutex and a read/write lock with holders that release on every path.
#ifndef QV_CORE_FOUNDATION_BASE_MUTEX_H_
#define QV_CORE_FOUNDATION_BASE_MUTEX_H_

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cstdint>

#include "core/foundation/base/thread_annotations.h"

namespace qv {

// An exclusive lock with default attributes, so it is not recursive: a thread that holds it must
// not lock it again. It cannot be copied, since a copied pthread_mutex_t is not a usable lock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() { pthread_mutex_init(&mutex_, nullptr); }
  ~Mutex() { pthread_mutex_destroy(&mutex_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { pthread_mutex_lock(&mutex_); }
  void Unlock() RELEASE() { pthread_mutex_unlock(&mutex_); }
  // Does not block. The caller owes an Unlock only when the result is true.
  bool TryLock() TRY_ACQUIRE(true) { return pthread_mutex_trylock(&mutex_) == 0; }
  // Lets MonotonicCond hand the mutex to pthread_cond_timedwait, which unlocks and relocks it.
  pthread_mutex_t* native() { return &mutex_; }

 private:
  pthread_mutex_t mutex_;
};

// Holds the mutex for the length of a scope. It keeps only a pointer, so the mutex must outlive
// it.
class SCOPED_CAPABILITY MutexAuto {
 public:
  explicit MutexAuto(Mutex* mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_->Lock(); }
  ~MutexAuto() RELEASE() { mutex_->Unlock(); }
  MutexAuto(const MutexAuto&) = delete;
  MutexAuto& operator=(const MutexAuto&) = delete;

 private:
  Mutex* mutex_;
};

// A condition variable on the monotonic clock, so that a wait's deadline does not move when the
// wall clock is set.
class MonotonicCond {
 public:
  MonotonicCond() {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // The clock has to be set before pthread_cond_init reads the attributes; the default is the
    // wall clock.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&cond_, &attributes);
    pthread_condattr_destroy(&attributes);
  }
  ~MonotonicCond() { pthread_cond_destroy(&cond_); }
  MonotonicCond(const MonotonicCond&) = delete;
  MonotonicCond& operator=(const MonotonicCond&) = delete;

  void Broadcast() { pthread_cond_broadcast(&cond_); }
  // Sleeps until broadcast or due has come (or earlier, spuriously); mutex is released meanwhile.
  void WaitUntil(Mutex* mutex, std::chrono::steady_clock::time_point due) REQUIRES(mutex) {
    // Only the time left is taken from steady_clock. It is added to a CLOCK_MONOTONIC reading
    // below, so the two need not share an epoch.
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        due - std::chrono::steady_clock::now());
    // When due has passed, the mutex is not released at all. No result tells why a wait ended, so
    // callers test their condition and the time again.
    if (left.count() <= 0) return;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The nanoseconds are summed apart so that a full second carries over, as tv_nsec must stay
    // below 1000000000. With 2.5 s left and tv_nsec at 800000000, total is 1300000000: tv_sec
    // grows by 2 + 1 and tv_nsec becomes 300000000.
    const int64_t total = static_cast<int64_t>(deadline.tv_nsec) + left.count() % 1000000000;
    deadline.tv_sec += static_cast<time_t>(left.count() / 1000000000 + total / 1000000000);
    deadline.tv_nsec = static_cast<long>(total % 1000000000);
    (void)pthread_cond_timedwait(&cond_, mutex->native(), &deadline);
  }

 private:
  pthread_cond_t cond_;
};

class CAPABILITY("rwlock") RwLock {
 public:
  RwLock() { pthread_rwlock_init(&lock_, nullptr); }
  ~RwLock() { pthread_rwlock_destroy(&lock_); }
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void RdLock() ACQUIRE_SHARED() { pthread_rwlock_rdlock(&lock_); }
  void WrLock() ACQUIRE() { pthread_rwlock_wrlock(&lock_); }
  // Ends a read or a write hold alike, hence the generic annotation.
  void Unlock() RELEASE_GENERIC() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

class SCOPED_CAPABILITY RwLockRdAuto {
 public:
  explicit RwLockRdAuto(RwLock* lock) ACQUIRE_SHARED(lock) : lock_(lock) { lock_->RdLock(); }
  // On a scoped holder, plain RELEASE() also covers a shared hold.
  ~RwLockRdAuto() RELEASE() { lock_->Unlock(); }
  RwLockRdAuto(const RwLockRdAuto&) = delete;
  RwLockRdAuto& operator=(const RwLockRdAuto&) = delete;

 private:
  RwLock* lock_;
};

// Keeps out readers and other writers for its scope. A thread that already holds the read lock
// must release it first, as there is no upgrade.
class SCOPED_CAPABILITY RwLockWrAuto {
 public:
  explicit RwLockWrAuto(RwLock* lock) ACQUIRE(lock) : lock_(lock) { lock_->WrLock(); }
  ~RwLockWrAuto() RELEASE() { lock_->Unlock(); }
  RwLockWrAuto(const RwLockWrAuto&) = delete;
  RwLockWrAuto& operator=(const RwLockWrAuto&) = delete;

 private:
  RwLock* lock_;
};

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_BASE_MUTEX_H_
