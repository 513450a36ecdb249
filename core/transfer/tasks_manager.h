// The registry of live transfer task ids, through which any transfer can be cancelled.
#ifndef QV_CORE_TRANSFER_TASKS_MANAGER_H_
#define QV_CORE_TRANSFER_TASKS_MANAGER_H_

#include <stdint.h>

#include <vector>

#include "core/foundation/mutex.h"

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

  static TasksManager s_instance;

 private:
  Mutex mutex_;
  int32_t next_task_id_ = 0;    // guarded by mutex_
  bool cancel_all_ = false;     // guarded by mutex_
  std::vector<int32_t> tasks_;  // guarded by mutex_
};

TasksManager* GetTasksManager();

}  // namespace qv

#endif  // QV_CORE_TRANSFER_TASKS_MANAGER_H_
