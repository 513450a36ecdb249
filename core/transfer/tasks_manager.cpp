/*
 * Keeps the live task ids and their attached descriptors under one mutex. An id missing from the
 * list counts as cancelled, so finishing and cancelling a task are the same removal. Cancelling
 * shuts a socket down but leaves closing it to its owner.
 */
#include "core/transfer/tasks_manager.h"

#include <sys/socket.h>

#include <algorithm>

namespace qv {

TasksManager TasksManager::s_instance;

TasksManager* GetTasksManager() { return &TasksManager::s_instance; }

int32_t TasksManager::AddTask() {
  MutexAuto lock(&mutex_);
  int32_t id = next_task_id_++;
  tasks_.push_back(id);
  return id;
}

void TasksManager::SetTaskAbort(int32_t task_id) {
  MutexAuto lock(&mutex_);
  auto it = std::find(tasks_.begin(), tasks_.end(), task_id);
  if (it != tasks_.end()) tasks_.erase(it);
  auto socket = sockets_.find(task_id);
  if (socket != sockets_.end()) shutdown(socket->second, SHUT_RDWR);
}

bool TasksManager::TaskAbort(int32_t task_id) {
  MutexAuto lock(&mutex_);
  return cancel_all_ || std::find(tasks_.begin(), tasks_.end(), task_id) == tasks_.end();
}

void TasksManager::CancelAllTask() {
  MutexAuto lock(&mutex_);
  cancel_all_ = true;
  // Ids are not added back, so the tasks cancelled here stay aborted after ClearCancelAll resets
  // the flag.
  tasks_.clear();
  for (const auto& [task_id, fd] : sockets_) shutdown(fd, SHUT_RDWR);
}

void TasksManager::ClearCancelAll() {
  MutexAuto lock(&mutex_);
  cancel_all_ = false;
}

void TasksManager::AttachSocket(int32_t task_id, int fd) {
  MutexAuto lock(&mutex_);
  sockets_[task_id] = fd;
  // Checked under the lock that cancellation takes, so a cancel that came before the attach still
  // reaches this descriptor.
  if (cancel_all_ || std::find(tasks_.begin(), tasks_.end(), task_id) == tasks_.end()) {
    shutdown(fd, SHUT_RDWR);
  }
}

void TasksManager::DetachSocket(int32_t task_id) {
  MutexAuto lock(&mutex_);
  sockets_.erase(task_id);
}

}  // namespace qv
