/*
 * Forwards to one POSIX lock, which many readers or one writer can hold; unlock() releases either
 * kind.
 */
#include "app/shell/rw_lock.h"

namespace qv::shell {

RWLock::RWLock() { pthread_rwlock_init(&lock_, nullptr); }
RWLock::~RWLock() { pthread_rwlock_destroy(&lock_); }
void RWLock::lock() { pthread_rwlock_rdlock(&lock_); }
void RWLock::lockForWriting() { pthread_rwlock_wrlock(&lock_); }
void RWLock::unlock() { pthread_rwlock_unlock(&lock_); }
// True means the lock is now held and needs unlock().
bool RWLock::tryLock() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
bool RWLock::tryLockForWriting() { return pthread_rwlock_trywrlock(&lock_) == 0; }

}  // namespace qv::shell
