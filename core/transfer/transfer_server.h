// The transfer server: listens on the data port, serves one request per connection on a thread
// of its own, and creates the client tasks of transfers.
#ifndef QV_CORE_TRANSFER_TRANSFER_SERVER_H_
#define QV_CORE_TRANSFER_TRANSFER_SERVER_H_

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <string>

#include "core/foundation/base/errors.h"
#include "core/foundation/base/mutex.h"
#include "core/foundation/base/unique_fd.h"
#include "core/transfer/transfer_client_socket.h"
#include "core/transfer/transfer_task.h"
#include "core/transfer/tree_agent.h"

namespace qv {

class ITaskMonitor;
class ListenThread;
class OsTcpSocket;
class WorkerThread;
class ZmqSocket;
struct QueryTransferTaskInfoResult;

class ITransferServer {
 public:
  virtual ~ITransferServer() = default;
  [[nodiscard]] virtual err_t Startup(int port, IPutHandler* put_handler, ITreeAgent* tree_agent,
                                      ISslAgent* ssl_agent) = 0;
  virtual err_t Shutdown() = 0;
  // Each returns a new task the caller owns, or null when no factory has the format.
  virtual IGetTask* CreateGetTask(ITaskMonitor* monitor, int32_t local_tree_id,
                                  const std::string& format, const std::string& remote_tree_uuid,
                                  const std::string& peer_address) = 0;
  virtual IDownloadTask* CreateDownloadTask(ITaskMonitor* monitor, int32_t local_tree_id,
                                            const std::string& format,
                                            const std::string& remote_tree_uuid,
                                            const std::string& peer_address) = 0;
  virtual IPutTask* CreatePutTask(ITaskMonitor* monitor, int32_t local_tree_id,
                                  const std::string& format, const std::string& remote_tree_uuid,
                                  const std::string& peer_address) = 0;
  virtual ITreeAgent* GetTreeAgent() = 0;
  virtual IPutHandler* GetPutHandler() = 0;
  virtual err_t CancelTask(int32_t task_id) = 0;
  virtual err_t CancelAllTask() = 0;
  // Not provided: always ERR_GENERAL.
  virtual err_t QueryTaskInfoResult(QueryTransferTaskInfoResult* result) = 0;
  // Moves the listening socket to another port (through the listen thread).
  [[nodiscard]] virtual err_t SetPort(int port) = 0;
  // A new handler of the first factory with exactly this method and format, or null.
  virtual ITaskHandler* CreateTaskHandler(const std::string& method, const std::string& format) = 0;
};

// The one process-wide instance. Startup, Shutdown and SetPort come from the kernel's threads
// one at a time; the create operations and CancelTask from any thread. After Startup the
// listening socket is touched only by the listen thread.
class TransferServer : public ITransferServer {
 public:
  // At most this many connections are served at once; more wait in the listen backlog.
  static constexpr int kMaxConnections = 64;
  // One remote address holds at most this many of them: a host that keeps connections open (or
  // trickles its heads) cannot keep other devices waiting. An honest device needs a few at once.
  static constexpr int kMaxConnectionsPerAddress = 8;
  // This many are kept for addresses the tree agent knows (this device's own and those recorded
  // for devices it syncs with): any number of other addresses together hold at most the rest, so
  // a paired device is served at once however many hosts keep connections open.
  static constexpr int kKeptForKnownPeers = 16;
  static constexpr int kMaxStrangerConnections = kMaxConnections - kKeptForKnownPeers;

  // Bounds on every connection and on Shutdown. The defaults are the ones in use; tests shorten
  // them.
  struct Timeouts {
    // The whole request head must arrive within this, however its bytes trickle in.
    int head_ms = 60000;
    // A receive or send that moves no byte for this long ends the connection.
    int idle_ms = kTransferIdleTimeoutMs;
    // Shutdown waits this long for aborted connection threads, then leaves them running.
    int shutdown_ms = 10000;
  };

  TransferServer();
  ~TransferServer() override;

  err_t Startup(int port, IPutHandler* put_handler, ITreeAgent* tree_agent,
                ISslAgent* ssl_agent) override;
  err_t Shutdown() override;
  IGetTask* CreateGetTask(ITaskMonitor* monitor, int32_t local_tree_id, const std::string& format,
                          const std::string& remote_tree_uuid,
                          const std::string& peer_address) override;
  IDownloadTask* CreateDownloadTask(ITaskMonitor* monitor, int32_t local_tree_id,
                                    const std::string& format, const std::string& remote_tree_uuid,
                                    const std::string& peer_address) override;
  IPutTask* CreatePutTask(ITaskMonitor* monitor, int32_t local_tree_id, const std::string& format,
                          const std::string& remote_tree_uuid,
                          const std::string& peer_address) override;
  ITreeAgent* GetTreeAgent() override { return tree_agent_; }
  IPutHandler* GetPutHandler() override { return put_handler_; }
  err_t CancelTask(int32_t task_id) override;
  err_t CancelAllTask() override;
  err_t QueryTaskInfoResult(QueryTransferTaskInfoResult* result) override;
  err_t SetPort(int port) override;
  ITaskHandler* CreateTaskHandler(const std::string& method, const std::string& format) override;

  // Set while stopped (before Startup); read by every connection thread.
  void SetTimeouts(const Timeouts& timeouts) { timeouts_ = timeouts; }
  const Timeouts& timeouts() const { return timeouts_; }
  // Connections being served now (accepted, their request not yet ended).
  int ConnectionCount() const { return worker_count_.load(); }

  // The listen thread's body.
  void ListenRun();
  // Called by a connection thread as its request ends: closes the connection at once and leaves
  // the live list for the listen thread (or Shutdown) to join and delete the thread.
  void RemoveWorker(WorkerThread* worker);

  static TransferServer s_instance;

 private:
  err_t StartupIntern(int port, ISslAgent* ssl_agent);
  err_t HandleSetPort(int port);
  err_t InitSsl(ISslAgent* ssl_agent);
  // Accepts one connection and starts its thread; false when the accept failed.
  bool AcceptOne();
  // Answers one SetPort command.
  void HandleCommand();
  // True when the exit message is waiting or the context is being terminated.
  bool ExitPending();
  // Wakes the listen thread (a connection ended, or Shutdown began).
  void Wake();
  // Waits up to ms for a wake.
  void WaitForWake(int ms);
  // Joins and deletes connection threads whose request has ended.
  void ReapFinished();
  void ReleaseAll();

  struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const;
  };

  IPutHandler* put_handler_ = nullptr;  // borrowed from Startup's caller
  ITreeAgent* tree_agent_ = nullptr;    // borrowed from Startup's caller
  std::unique_ptr<ListenThread> listen_thread_;
  std::unique_ptr<OsTcpSocket> tcp_socket_;  // after Startup: listen thread only
  std::unique_ptr<ZmqSocket> exit_sub_;      // listen thread only
  std::unique_ptr<ZmqSocket> cmd_socket_;    // listen thread only
  std::unique_ptr<SSL_CTX, SslCtxFree> ssl_ctx_;
  Timeouts timeouts_;
  Mutex workers_mutex_;
  // Live connections.
  std::list<std::unique_ptr<WorkerThread>> workers_ GUARDED_BY(workers_mutex_);
  // Ended, not yet joined.
  std::list<std::unique_ptr<WorkerThread>> finished_ GUARDED_BY(workers_mutex_);
  std::atomic<int> worker_count_{0};
  // When a refused connection was last logged; listen thread only.
  std::chrono::steady_clock::time_point last_share_log_{};
  std::atomic<bool> stop_listen_{false};
  // An eventfd that connection threads and Shutdown write and the listen thread polls; open for
  // the whole life of the object, so that a thread left running after Shutdown can still write.
  UniqueFd wake_fd_;
};

ITransferServer* GetTransferServer();

}  // namespace qv

#endif  // QV_CORE_TRANSFER_TRANSFER_SERVER_H_
