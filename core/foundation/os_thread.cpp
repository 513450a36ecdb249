/*
 * Runs code on a pthread and hands its integer result to whoever joins it. One class runs its own
 * Run, the other a separate runnable. Startup passes the object itself to the static Entry, so the
 * object must stay in place until Shutdown has joined.
 */
#include "core/foundation/os_thread.h"

#include <errno.h>

namespace qv {

void* OsThread::Entry(void* self) {
  auto* thread = static_cast<OsThread*>(self);
  thread->run_result_ = thread->Run();
  return nullptr;
}

int OsThread::Startup() {
  if (started_) return EBUSY;
  int rc = pthread_create(&thread_, nullptr, &OsThread::Entry, this);
  if (rc != 0) return rc;
  started_ = true;
  return 0;
}

int OsThread::Shutdown() {
  if (!started_) return 0;
  int rc = pthread_join(thread_, nullptr);
  if (rc != 0) return rc;
  started_ = false;
  thread_ = pthread_t{};
  // The join orders the thread's write of run_result_ before this read, so no lock is needed.
  return run_result_;
}

OsWorkerThread::OsWorkerThread(IRunnable* runnable, bool auto_delete)
    : runnable_(runnable), auto_delete_(auto_delete) {}

void* OsWorkerThread::Entry(void* self) {
  auto* thread = static_cast<OsWorkerThread*>(self);
  if (thread->runnable_ == nullptr) {
    thread->run_result_ = 0;
    return nullptr;
  }
  thread->run_result_ = thread->runnable_->Run();
  if (thread->auto_delete_) {
    delete thread->runnable_;
    // With the pointer cleared, a later Startup takes the null branch above and yields 0 instead
    // of running a deleted object.
    thread->runnable_ = nullptr;
    thread->auto_delete_ = false;
  }
  return nullptr;
}

int OsWorkerThread::Startup() {
  if (started_) return EBUSY;
  int rc = pthread_create(&thread_, nullptr, &OsWorkerThread::Entry, this);
  if (rc != 0) return rc;
  started_ = true;
  return 0;
}

int OsWorkerThread::Shutdown() {
  if (!started_) return 0;
  int rc = pthread_join(thread_, nullptr);
  if (rc != 0) return rc;
  started_ = false;
  thread_ = pthread_t{};
  return run_result_;
}

}  // namespace qv
