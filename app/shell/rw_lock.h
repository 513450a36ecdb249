// A read/write lock object over one POSIX read/write lock.
#ifndef QV_APP_SHELL_RW_LOCK_H_
#define QV_APP_SHELL_RW_LOCK_H_

#include <pthread.h>

namespace qv::shell {

// Thread contract: any thread; a thread must not take it for writing while it reads.
class RWLock {
 public:
  RWLock();
  ~RWLock();
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  void lock();  // for reading
  void lockForWriting();
  void unlock();
  bool tryLock();
  bool tryLockForWriting();

 private:
  pthread_rwlock_t lock_;
};

}  // namespace qv::shell

#endif  // QV_APP_SHELL_RW_LOCK_H_
