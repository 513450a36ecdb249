// Threads of the core: a base class whose Run is the thread body, and a thread that runs a
// separate runnable object.
#ifndef QV_CORE_FOUNDATION_OS_OS_THREAD_H_
#define QV_CORE_FOUNDATION_OS_OS_THREAD_H_

#include <pthread.h>

namespace qv {

// A thread whose body is the virtual Run. Startup and Shutdown are called by the owner, from one
// thread at a time; the owner shuts the thread down (joins it) before destroying the object, since
// Run belongs to the derived part that is gone once the base destructor runs.
class OsThread {
 public:
  OsThread() = default;
  virtual ~OsThread() = default;
  OsThread(const OsThread&) = delete;
  OsThread& operator=(const OsThread&) = delete;

  virtual int Run() = 0;

  // Starts a thread that calls Run. Returns 0, the system's error number when the thread cannot
  // be created, or EBUSY while a started thread has not been shut down (its handle would be lost).
  int Startup();
  // Joins the thread. 0 when none was started; the join's error number when the join fails (the
  // handle is kept); else Run's value, and the object may be started again.
  int Shutdown();

  bool IsStarted() const { return started_; }

 private:
  static void* Entry(void* self);

  pthread_t thread_{};
  bool started_ = false;
  // Written by the thread, read by the owner after the join.
  int run_result_ = 0;
};

class IRunnable {
 public:
  virtual ~IRunnable() = default;
  virtual int Run() = 0;
};

// A thread that runs a borrowed runnable, or an owned one when auto_delete is set: then the
// runnable is deleted on the thread right after its Run returns. Thread contract as for OsThread.
class OsWorkerThread {
 public:
  OsWorkerThread(IRunnable* runnable, bool auto_delete);
  ~OsWorkerThread() = default;
  OsWorkerThread(const OsWorkerThread&) = delete;
  OsWorkerThread& operator=(const OsWorkerThread&) = delete;

  // As OsThread::Startup; without a runnable the thread returns 0 at once.
  int Startup();
  // As OsThread::Shutdown.
  int Shutdown();

 private:
  static void* Entry(void* self);

  pthread_t thread_{};
  bool started_ = false;
  // Touched by the thread between Startup and the join, by the owner otherwise.
  IRunnable* runnable_;
  bool auto_delete_;
  int run_result_ = 0;
};

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_OS_OS_THREAD_H_
