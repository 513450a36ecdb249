// The registry of live transfer task ids, through which any transfer can be cancelled.
#ifndef QV_CORE_TRANSFER_TASKS_MANAGER_H_
#define QV_CORE_TRANSFER_TASKS_MANAGER_H_

#include <stdint.h>

#include <map>
#include <vector>

#include "core/foundation/base/mutex.h"

namespace qv {

// Safe from any thread: every operation holds the one mutex.
class TasksManager {
 public:
  TasksManager() = default;
  TasksManager(const TasksManager&) = delete;
  TasksManager& operator=(const TasksManager&) = delete;

  // The next id (from 0, never reused), now live. Called by every task's constructor.
  int32_t AddTask();
  // Forgets the id: its task aborts at its next check. Called by CancelTask and by every task's
  // destructor.
  void SetTaskAbort(int32_t task_id);
  // True when the id is not live or every task was cancelled. Tasks ask before every chunk.
  bool TaskAbort(int32_t task_id);
  // Every running and later task aborts until ClearCancelAll (the server's next start-up).
  void CancelAllTask();
  void ClearCancelAll();
  // Binds a live task's connection: cancelling the task (or every task) shuts the descriptor down,
  // so that a connect, send or receive blocked on it returns at once instead of waiting for the
  // peer or the idle time-out. A task already cancelled has it shut down now.
  void AttachSocket(int32_t task_id, int fd);
  // Called before the descriptor is closed: no shutdown reaches it (or a reuse of its number)
  // afterwards.
  void DetachSocket(int32_t task_id);

  static TasksManager s_instance;

 private:
  Mutex mutex_;
  int32_t next_task_id_ GUARDED_BY(mutex_) = 0;
  bool cancel_all_ GUARDED_BY(mutex_) = false;
  std::vector<int32_t> tasks_ GUARDED_BY(mutex_);
  std::map<int32_t, int> sockets_ GUARDED_BY(mutex_);  // task id -> descriptor
};

TasksManager* GetTasksManager();

// Keeps a task's connection attached to the manager for its own lifetime; declared after the
// socket it names, so that it detaches before the socket closes.
class TaskSocketAttachment {
 public:
  TaskSocketAttachment(int32_t task_id, int fd) : task_id_(task_id) {
    GetTasksManager()->AttachSocket(task_id, fd);
  }
  ~TaskSocketAttachment() { GetTasksManager()->DetachSocket(task_id_); }
  TaskSocketAttachment(const TaskSocketAttachment&) = delete;
  TaskSocketAttachment& operator=(const TaskSocketAttachment&) = delete;

 private:
  int32_t task_id_;
};

}  // namespace qv

#endif  // QV_CORE_TRANSFER_TASKS_MANAGER_H_
