// The two sides of one transfer: the client tasks (PUT, GET, download) that the sync engine and
// the single-file download create through the transfer server, the request handlers that serve
// a connection, and the factories that make both by format.
#ifndef QV_CORE_TRANSFER_TRANSFER_TASK_H_
#define QV_CORE_TRANSFER_TRANSFER_TASK_H_

#include <stdint.h>

#include <istream>
#include <ostream>
#include <string>

#include "core/foundation/base/errors.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace qv {

class IAbortable;
class ITaskMonitor;
class RootedDir;

// One outgoing PUT; runs on its caller's thread, CancelTask may come from any thread.
class IPutTask {
 public:
  virtual ~IPutTask() = default;
  virtual int32_t GetTaskId() = 0;
  virtual err_t AppendFile(const std::string& real_path, const std::string& tar_path,
                           int64_t length) = 0;
  virtual err_t AppendFile(const std::string& real_path, const std::string& tar_path,
                           const std::string& extra, int64_t length) = 0;
  [[nodiscard]] virtual err_t Execute() = 0;
};

// Told about each file a GET writes, on the thread that runs the GET.
class IReceivedFileObserver {
 public:
  virtual ~IReceivedFileObserver() = default;
  // The entry is about to be written (again): what was said of it before no longer holds. The
  // permission bits the file is to have, or -1: a file made new is made with them.
  virtual int OnFileReceiving(const std::string& relative_path) = 0;
  // The entry arrived whole into fd, still open; sha1 is the lower-case hex digest of the bytes
  // written; made_mode is the permission bits the file was made new with and still has exactly,
  // or -1 (the file was there before, or the umask or its folder changed them). False: the file
  // counts as not received.
  virtual bool OnFileReceived(const std::string& relative_path, int fd, const std::string& sha1,
                              int made_mode) = 0;
};

// One outgoing GET into a temporary folder.
class IGetTask {
 public:
  virtual ~IGetTask() = default;
  // Borrowed; must outlive Execute. Null (the default) tells no one.
  virtual void SetReceivedObserver(IReceivedFileObserver* observer) = 0;
  // The folder tmp_dir already open, borrowed for Execute in place of opening tmp_dir for this
  // task alone, so that the tasks of one phase share the folders opened beneath it. Used by the
  // thread that runs Execute; tasks that share it run one after another.
  virtual void SetTargetFolder(RootedDir* folder) = 0;
  virtual int32_t GetTaskId() = 0;
  virtual err_t AppendFile(const std::string& relative_path, int64_t length) = 0;
  virtual err_t AppendFile(const std::string& relative_path, const std::string& unused,
                           int64_t length) = 0;
  [[nodiscard]] virtual err_t Execute(const std::string& tmp_dir) = 0;
};

// One outgoing GET of a single file to a chosen path.
class IDownloadTask {
 public:
  virtual ~IDownloadTask() = default;
  virtual int32_t GetTaskId() = 0;
  virtual err_t AppendFile(const std::string& relative_path, const std::string& target_path,
                           int64_t length) = 0;
  [[nodiscard]] virtual err_t Execute() = 0;
};

// Serves one request on its connection's thread.
class ITaskHandler {
 public:
  virtual ~ITaskHandler() = default;
  // remote_tree_uuid names this device's tree, local_tree_uuid the client's; both streams go
  // through the connection's one buffer.
  [[nodiscard]] virtual err_t OnHandleTask(IAbortable* abortable,
                                           const std::string& remote_tree_uuid,
                                           const std::string& local_tree_uuid, std::istream* in,
                                           std::ostream* out, ITaskMonitor* monitor) = 0;
};

// Factories link themselves at the head of their kind's list when constructed (at static
// initialisation) and live for the whole process; the lists are only read afterwards.
class TaskHandlerFactory {
 public:
  TaskHandlerFactory();
  virtual ~TaskHandlerFactory() = default;
  virtual ITaskHandler* CreateTaskHandler() = 0;
  virtual const char* GetFormat() = 0;
  virtual const char* GetMethod() = 0;
  TaskHandlerFactory* next() const { return next_; }
  static TaskHandlerFactory* s_first_factory_;

 private:
  TaskHandlerFactory* next_;
};

class GetTaskFactory {
 public:
  GetTaskFactory();
  virtual ~GetTaskFactory() = default;
  virtual IGetTask* CreateTask(ITaskMonitor* monitor, int32_t local_tree_id,
                               const std::string& remote_tree_uuid, const std::string& peer_address,
                               SSL_CTX* ssl_ctx) = 0;
  virtual const char* GetFormat() = 0;
  GetTaskFactory* next() const { return next_; }
  static GetTaskFactory* s_first_factory_;

 private:
  GetTaskFactory* next_;
};

class PutTaskFactory {
 public:
  PutTaskFactory();
  virtual ~PutTaskFactory() = default;
  virtual IPutTask* CreateTask(ITaskMonitor* monitor, int32_t local_tree_id,
                               const std::string& remote_tree_uuid, const std::string& peer_address,
                               SSL_CTX* ssl_ctx) = 0;
  virtual const char* GetFormat() = 0;
  PutTaskFactory* next() const { return next_; }
  static PutTaskFactory* s_first_factory_;

 private:
  PutTaskFactory* next_;
};

class DownloadTaskFactory {
 public:
  DownloadTaskFactory();
  virtual ~DownloadTaskFactory() = default;
  virtual IDownloadTask* CreateTask(ITaskMonitor* monitor, int32_t local_tree_id,
                                    const std::string& remote_tree_uuid,
                                    const std::string& peer_address, SSL_CTX* ssl_ctx) = 0;
  virtual const char* GetFormat() = 0;
  DownloadTaskFactory* next() const { return next_; }
  static DownloadTaskFactory* s_first_factory_;

 private:
  DownloadTaskFactory* next_;
};

}  // namespace qv

#endif  // QV_CORE_TRANSFER_TRANSFER_TASK_H_
