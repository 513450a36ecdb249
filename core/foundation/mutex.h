// Scoped POSIX locks: a mutex and a read/write lock with holders that release on every path.
#ifndef QV_CORE_FOUNDATION_MUTEX_H_
#define QV_CORE_FOUNDATION_MUTEX_H_

#include <pthread.h>

namespace qv {

// Default attributes make no promise of recursion, so a thread holding it must not call Lock
// again, and it must be unlocked before destruction.
class Mutex {
 public:
  Mutex() { pthread_mutex_init(&mutex_, nullptr); }
  ~Mutex() { pthread_mutex_destroy(&mutex_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() { pthread_mutex_lock(&mutex_); }
  void Unlock() { pthread_mutex_unlock(&mutex_); }
  // A false return leaves the caller without the lock, so Unlock may follow only a true one.
  bool TryLock() { return pthread_mutex_trylock(&mutex_) == 0; }
  pthread_mutex_t* native() { return &mutex_; }

 private:
  pthread_mutex_t mutex_;
};

class MutexAuto {
 public:
  // The mutex is borrowed and must outlive the holder, which has to end on the thread that made
  // it, since only the owner may unlock.
  explicit MutexAuto(Mutex* mutex) : mutex_(mutex) { mutex_->Lock(); }
  ~MutexAuto() { mutex_->Unlock(); }
  MutexAuto(const MutexAuto&) = delete;
  MutexAuto& operator=(const MutexAuto&) = delete;

 private:
  Mutex* mutex_;
};

class RwLock {
 public:
  RwLock() { pthread_rwlock_init(&lock_, nullptr); }
  ~RwLock() { pthread_rwlock_destroy(&lock_); }
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void RdLock() { pthread_rwlock_rdlock(&lock_); }
  void WrLock() { pthread_rwlock_wrlock(&lock_); }
  // Ends a read or a write hold alike, so both holders below share it.
  void Unlock() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

class RwLockRdAuto {
 public:
  explicit RwLockRdAuto(RwLock* lock) : lock_(lock) { lock_->RdLock(); }
  ~RwLockRdAuto() { lock_->Unlock(); }
  RwLockRdAuto(const RwLockRdAuto&) = delete;
  RwLockRdAuto& operator=(const RwLockRdAuto&) = delete;

 private:
  RwLock* lock_;
};

class RwLockWrAuto {
 public:
  // Waits for every reader to leave; a thread still inside its own RwLockRdAuto on this lock must
  // not come here.
  explicit RwLockWrAuto(RwLock* lock) : lock_(lock) { lock_->WrLock(); }
  ~RwLockWrAuto() { lock_->Unlock(); }
  RwLockWrAuto(const RwLockWrAuto&) = delete;
  RwLockWrAuto& operator=(const RwLockWrAuto&) = delete;

 private:
  RwLock* lock_;
};

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_MUTEX_H_
