/*
 * Runs a body on a POSIX thread and hands its int result to the owner at the join. Startup passes
 * the object itself to a static Entry, which stores the result in the object, and Shutdown returns
 * it after joining. The started flag links the two calls.
 */
#include "core/foundation/os/os_thread.h"

#include <errno.h>

namespace qv {

namespace {

// Both thread kinds start and join alike; only the entry point differs.
int StartThread(pthread_t& thread, bool& started, void* (*entry)(void*), void* self) {
  if (started) return EBUSY;
  int rc = pthread_create(&thread, nullptr, entry, self);
  if (rc != 0) return rc;
  // Set only once creation has succeeded, so a failed start leaves nothing to join and may be
  // retried.
  started = true;
  return 0;
}

// run_result is read only after the join, once the thread has written it.
int JoinThread(pthread_t& thread, bool& started, const int& run_result) {
  if (!started) return 0;
  int rc = pthread_join(thread, nullptr);
  if (rc != 0) return rc;
  started = false;
  thread = pthread_t{};
  return run_result;
}

}  // namespace

void* OsThread::Entry(void* self) {
  auto* thread = static_cast<OsThread*>(self);
  thread->run_result_ = thread->Run();
  return nullptr;
}

int OsThread::Startup() { return StartThread(thread_, started_, &OsThread::Entry, this); }

int OsThread::Shutdown() { return JoinThread(thread_, started_, run_result_); }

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
    // With the pointer cleared, a later Startup ends at the null check above with result 0 instead
    // of running a deleted object.
    thread->runnable_ = nullptr;
    thread->auto_delete_ = false;
  }
  return nullptr;
}

int OsWorkerThread::Startup() {
  return StartThread(thread_, started_, &OsWorkerThread::Entry, this);
}

int OsWorkerThread::Shutdown() { return JoinThread(thread_, started_, run_result_); }

}  // namespace qv
