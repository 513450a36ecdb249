// Scoped POSIX locks: a mutex and a read/write lock with holders that release on every path.
#ifndef QV_CORE_FOUNDATION_BASE_MUTEX_H_
#define QV_CORE_FOUNDATION_BASE_MUTEX_H_

#include <pthread.h>

#include "core/foundation/base/thread_annotations.h"

namespace qv {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() { pthread_mutex_init(&mutex_, nullptr); }
  ~Mutex() { pthread_mutex_destroy(&mutex_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { pthread_mutex_lock(&mutex_); }
  void Unlock() RELEASE() { pthread_mutex_unlock(&mutex_); }
  bool TryLock() TRY_ACQUIRE(true) { return pthread_mutex_trylock(&mutex_) == 0; }
  pthread_mutex_t* native() { return &mutex_; }

 private:
  pthread_mutex_t mutex_;
};

class SCOPED_CAPABILITY MutexAuto {
 public:
  explicit MutexAuto(Mutex* mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_->Lock(); }
  ~MutexAuto() RELEASE() { mutex_->Unlock(); }
  MutexAuto(const MutexAuto&) = delete;
  MutexAuto& operator=(const MutexAuto&) = delete;

 private:
  Mutex* mutex_;
};

class CAPABILITY("rwlock") RwLock {
 public:
  RwLock() { pthread_rwlock_init(&lock_, nullptr); }
  ~RwLock() { pthread_rwlock_destroy(&lock_); }
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void RdLock() ACQUIRE_SHARED() { pthread_rwlock_rdlock(&lock_); }
  void WrLock() ACQUIRE() { pthread_rwlock_wrlock(&lock_); }
  void Unlock() RELEASE_GENERIC() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

class SCOPED_CAPABILITY RwLockRdAuto {
 public:
  explicit RwLockRdAuto(RwLock* lock) ACQUIRE_SHARED(lock) : lock_(lock) { lock_->RdLock(); }
  ~RwLockRdAuto() RELEASE() { lock_->Unlock(); }
  RwLockRdAuto(const RwLockRdAuto&) = delete;
  RwLockRdAuto& operator=(const RwLockRdAuto&) = delete;

 private:
  RwLock* lock_;
};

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
