#include "core/transfer/transfer_server.h"

#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <istream>
#include <optional>
#include <ostream>

#include "core/foundation/base/event_notifier.h"
#include "core/foundation/base/log.h"
#include "core/foundation/base/uuid.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/os_tcp_socket.h"
#include "core/foundation/os/os_tcp_socket_factory.h"
#include "core/foundation/os/os_thread.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_poll.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/transfer/abortable.h"
#include "core/transfer/fdbuf.h"
#include "core/transfer/task_monitor.h"
#include "core/transfer/tasks_manager.h"
#include "core/transfer/transfer_client_socket.h"
#include "core/transfer/transfer_head.h"

namespace qv {

namespace {

// The host of an accepted socket's "tcp://host:port" or "tcp://[v6]:port" text, without brackets.
std::string PeerHostOf(const std::string& address) {
  std::string host = address.rfind("tcp://", 0) == 0 ? address.substr(6) : address;
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos) host.resize(colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

constexpr char kTransferCmdUri[] = "inproc://transfer_cmd";
constexpr int kListenBacklog = 20;
// How long SetPort waits for the listen thread's answer.
constexpr int kSetPortWaitMs = 10000;
// After a failed pass the listen thread waits before the next, doubling from the first to the
// last: a lasting failure neither spins a core nor floods the log.
constexpr int kFirstBackoffMs = 10;
constexpr int kMaxBackoffMs = 1000;

int NextBackoff(int backoff_ms) {
  return backoff_ms == 0 ? kFirstBackoffMs : std::min(backoff_ms * 2, kMaxBackoffMs);
}

std::string SslErrorText() {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
  return buf;
}

// The first registered task factory of that format, or null.
template <typename Factory>
Factory* FindFactory(Factory* first, const std::string& format) {
  for (Factory* f = first; f != nullptr; f = f->next()) {
    if (format == f->GetFormat()) return f;
  }
  return nullptr;
}

}  // namespace

// One accepted connection, served on its own thread. The socket is owned; the thread closes it
// as soon as its request ends (RemoveWorker), and the listen thread or Shutdown joins and
// deletes the object afterwards.
class WorkerThread : public OsThread, public IAbortable {
 public:
  // A TLS connection arrives as a TLS socket: the socket carries the session.
  WorkerThread(TransferServer* server, std::unique_ptr<OsTcpSocket> socket, std::string host,
               bool known)
      : server_(server), socket_(std::move(socket)), host_(std::move(host)), known_(known) {}
  ~WorkerThread() override = default;

  int Run() override {
    // Each failure is logged where it starts; the connection ends the same way after any of them.
    (void)ReceiveAndProcessData();
    server_->RemoveWorker(this);
    return 0;
  }

  // Also shuts the socket down, so that a receive or send blocked on it returns at once. Called
  // under the server's list mutex, which CloseConnection holds too.
  void Abort() override {
    aborted_.store(true);
    if (socket_) socket_->Shutdown("rw");
  }
  bool IsAborted() override { return aborted_.load(); }
  // Under the server's list mutex.
  void CloseConnection() { socket_.reset(); }
  // The remote address, without port.
  const std::string& host() const { return host_; }
  // Whether the tree agent knew the address when the connection was accepted.
  bool known() const { return known_; }

 private:
  err_t ReceiveAndProcessData();

  TransferServer* server_;
  std::unique_ptr<OsTcpSocket> socket_;  // this thread's; reset under the server's list mutex
  const std::string host_;
  const bool known_;
  std::atomic<bool> aborted_{false};
};

class ListenThread : public OsThread {
 public:
  explicit ListenThread(TransferServer* server) : server_(server) {}
  int Run() override {
    server_->ListenRun();
    return 0;
  }

 private:
  TransferServer* server_;
};

err_t WorkerThread::ReceiveAndProcessData() {
  const TransferServer::Timeouts& timeouts = server_->timeouts();
  fdbuf buf(socket_.get());
  buf.SetIdleTimeout(timeouts.idle_ms);
  std::istream in(&buf);
  std::ostream out(&buf);
  // A deadline for the whole head, not for each receive: a peer that trickles its head a byte at
  // a time cannot hold the connection for longer.
  buf.SetReceiveDeadline(std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(timeouts.head_ms));
  TransferHead head;
  err_t rc = ReadTransferHead(in, &head);
  if (rc == ERR_OS_IO) {
    QV_LOG_E("Read method and format fail: %s", OsGetLastErr());
    return ERR_OS_IO;
  }
  if (rc == ERR_OK && buf.deadline_passed()) rc = ERR_TIMEOUT;
  if (rc != ERR_OK) {
    QV_LOG_E("Transfer Worker recive http header fail.");
    return rc;
  }
  buf.ClearReceiveDeadline(timeouts.idle_ms);

  ITreeAgent* agent = server_->GetTreeAgent();
  // A tree uuid that is not in the form this system writes names no tree.
  int32_t tree_id =
      IsValidUuid(head.remote_tree_uuid) ? agent->GetTreeId(head.remote_tree_uuid) : -1;
  if (tree_id == -1) {
    QV_LOG_E("Have no tree(%s).", head.remote_tree_uuid.c_str());
    return ERR_TREE_NOENT;
  }
  int32_t peer_tree_id = -1;
  if (!head.local_tree_uuid.empty()) {
    peer_tree_id = IsValidUuid(head.local_tree_uuid) ? agent->GetTreeId(head.local_tree_uuid) : -1;
    if (peer_tree_id == -1) {
      QV_LOG_E("Have no tree(%s).", head.local_tree_uuid.c_str());
      return ERR_TREE_NOENT;
    }
  }

  // Released before the PUT's status goes out, so the peer's next request finds the pair free.
  std::optional<TreeAgentLock> pair;
  StatusType kind;
  const bool is_put = head.method.rfind("PUT", 0) == 0;
  if (is_put || head.method.rfind("GET", 0) == 0) {
    if (!agent->AllowRequest(tree_id, head.local_tree_uuid.empty() ? -2 : peer_tree_id, is_put,
                             PeerHostOf(socket_->address()))) {
      QV_LOG_W("Refuse %s of tree(%s) from %s", is_put ? "PUT" : "GET",
               head.remote_tree_uuid.c_str(), socket_->address().c_str());
      out << kStatusServerError << std::flush;
      return ERR_PERMISSION_DENY;
    }
  }
  if (is_put) {
    if (peer_tree_id != -1) {
      if (!pair.emplace(agent, tree_id, peer_tree_id).held()) {
        QV_LOG_W("TryLock fail(local_tree: %s, remote_tree: %s)", head.remote_tree_uuid.c_str(),
                 head.local_tree_uuid.c_str());
        return ERR_GENERAL;
      }
    }
    // The connection's buffers are left to the kernel, which grows them with the link. A size set
    // here, after the head was read, would come too late: the client sends at once, and a receive
    // buffer set while data is already queued keeps the window at the system's default for the
    // whole upload.
    kind = STATUS_TYPE_DOWNLOAD;
  } else if (head.method.rfind("GET", 0) == 0) {
    kind = STATUS_TYPE_UPLOAD;
  } else {
    out << kStatusBadRequest << std::flush;
    QV_LOG_E("Transfer Worker recive http header fail.");
    return ERR_INVALID_MSG;
  }

  std::string human;
  QV_LOG_I("%s files[%d: %s] from %s to %s by format %s", head.method.c_str(), head.total_files,
           HumanFileSize(head.total_size, &human), head.local_tree_uuid.c_str(),
           head.remote_tree_uuid.c_str(), head.format.c_str());

  std::unique_ptr<ITaskHandler> handler(server_->CreateTaskHandler(head.method, head.format));
  if (!handler) {
    rc = ERR_INVALID_MSG;
  } else {
    int32_t sync_id = agent->GetSyncId(head.remote_tree_uuid);
    GetEventNotifier()->NotifySyncStart(sync_id);
    {
      // Its destruction takes what is left of this request off the statistics.
      TaskMonitor monitor(tree_id, peer_tree_id, kind, head.total_files, head.total_size);
      rc = handler->OnHandleTask(this, head.remote_tree_uuid, head.local_tree_uuid, &in, &out,
                                 &monitor);
    }
    GetEventNotifier()->NotifySyncFinish(sync_id);
  }
  pair.reset();

  if (is_put) {
    const char* status = kStatusServerError;
    if (rc == ERR_OK) {
      status = kStatusOk;
    } else if (rc == ERR_TREE_NOENT || rc == ERR_GET_TREE_ROOT) {
      status = kStatusBadRequest;
    } else if (rc == ERR_INVALID_MSG) {
      status = kStatusUnsupported;
    }
    out << status;
  }
  out.flush();
  return rc;
}

TransferServer TransferServer::s_instance;

ITransferServer* GetTransferServer() { return &TransferServer::s_instance; }

void TransferServer::SslCtxFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

TransferServer::TransferServer() : wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

TransferServer::~TransferServer() {
  ReleaseAll();
  // A connection thread that Shutdown left running still uses its object: never delete it under
  // the thread at process exit.
  MutexAuto lock(&workers_mutex_);
  for (std::unique_ptr<WorkerThread>& worker : workers_) worker.release();
}

void TransferServer::ReleaseAll() {
  listen_thread_.reset();
  tcp_socket_.reset();
  exit_sub_.reset();
  cmd_socket_.reset();
  ssl_ctx_.reset();
}

err_t TransferServer::InitSsl(ISslAgent* ssl_agent) {
  const SSL_METHOD* method = TLS_method();
  if (method == nullptr) {
    QV_LOG_E("Initialize ssl method fail.");
    return ERR_SSL;
  }
  ssl_ctx_.reset(SSL_CTX_new(method));
  if (!ssl_ctx_) {
    QV_LOG_E("Create SSL_CTX fail: %s.", SslErrorText().c_str());
    return ERR_SSL;
  }
  SSL_CTX_set_min_proto_version(ssl_ctx_.get(), TLS1_2_VERSION);
  std::string cert = ssl_agent->GetCertificatePath();
  if (cert.empty()) {
    QV_LOG_E("Get certificate path fail.");
    return ERR_GET_CERT;
  }
  std::string ca = ssl_agent->GetCaCertificatePath();
  if (ca.empty()) {
    QV_LOG_E("Get ca certificate path fail.");
    return ERR_GET_CA;
  }
  std::string key = ssl_agent->GetPrivateKeyPath();
  if (key.empty()) {
    QV_LOG_E("Get private key path fail.");
    return ERR_GET_PRIVATE_KEY;
  }
  if (SSL_CTX_use_certificate_file(ssl_ctx_.get(), cert.c_str(), SSL_FILETYPE_PEM) != 1) {
    QV_LOG_E("Load certificate file fail: %s.", SslErrorText().c_str());
    return ERR_SSL;
  }
  if (SSL_CTX_use_PrivateKey_file(ssl_ctx_.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
    QV_LOG_E("Load private key file fail: %s.", SslErrorText().c_str());
    return ERR_SSL;
  }
  if (SSL_CTX_check_private_key(ssl_ctx_.get()) != 1) {
    QV_LOG_E("Private key does not match the certificate public key: %s.", SslErrorText().c_str());
    return ERR_PRIVATE_KEY;
  }
  if (SSL_CTX_load_verify_locations(ssl_ctx_.get(), ca.c_str(), nullptr) != 1) {
    QV_LOG_E("Load CA certificate file fail: %s.", SslErrorText().c_str());
    return ERR_SSL;
  }
  SSL_CTX_set_verify(ssl_ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_verify_depth(ssl_ctx_.get(), 1);
  SSL_CTX_set_quiet_shutdown(ssl_ctx_.get(), 1);
  return ERR_OK;
}

err_t TransferServer::Startup(int port, IPutHandler* put_handler, ITreeAgent* tree_agent,
                              ISslAgent* ssl_agent) {
  put_handler_ = put_handler;
  tree_agent_ = tree_agent;
  GetTasksManager()->ClearCancelAll();
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  stop_listen_.store(false);

  // A failed start leaves nothing behind, so that the kernel can try again on another port.
  err_t rc = StartupIntern(port, ssl_agent);
  if (rc != ERR_OK) ReleaseAll();
  return rc;
}

err_t TransferServer::StartupIntern(int port, ISslAgent* ssl_agent) {
  char address[64];
  snprintf(address, sizeof(address), "tcp://*:%d", port);
  if (ssl_agent != nullptr) {
    if (err_t rc = InitSsl(ssl_agent); rc != ERR_OK) return rc;
  }
  tcp_socket_ = OsTcpSocketFactory::Create(address, ssl_ctx_.get());
  if (!tcp_socket_) return ERR_OS_SOCKET;
  int bind_rc = tcp_socket_->Bind();
  if (bind_rc != 0) {
    QV_LOG_E("Transfer listen thread bind fail: %s", OsGetLastErr());
    return bind_rc == EADDRINUSE ? ERR_ADDRINUSE : ERR_OS_SOCKET;
  }
  if (tcp_socket_->Listen(kListenBacklog) != 0) {
    QV_LOG_E("Transfer listen thread listen fail: %s", OsGetLastErr());
    return ERR_OS_SOCKET;
  }
  exit_sub_ = std::make_unique<ZmqSocket>(GetGlobalContext(), ZMQ_SUB, 0);
  if (err_t rc = exit_sub_->Connect(exit_uri); rc != ERR_OK) {
    QV_LOG_E("Transfer listen thread connect exit_uri(%s) fail: %s", exit_uri,
             quorvel_strerror(rc));
    return rc;
  }
  cmd_socket_ = std::make_unique<ZmqSocket>(GetGlobalContext(), ZMQ_ROUTER, 0);
  if (err_t rc = cmd_socket_->Bind(kTransferCmdUri); rc != ERR_OK) {
    QV_LOG_E("Transfer Startup bind cmd(%s) fail: %s", kTransferCmdUri, quorvel_strerror(rc));
    return rc;
  }
  listen_thread_ = std::make_unique<ListenThread>(this);
  if (int err = listen_thread_->Startup(); err != 0) {
    QV_LOG_E("Transfer server listen thread startup fail: %s", strerror(err));
    return ERR_OS_THREAD;
  }
  return ERR_OK;
}

err_t TransferServer::Shutdown() {
  stop_listen_.store(true);
  Wake();
  if (listen_thread_) listen_thread_->Shutdown();
  listen_thread_.reset();
  tcp_socket_.reset();
  exit_sub_.reset();
  cmd_socket_.reset();
  {
    MutexAuto lock(&workers_mutex_);
    for (std::unique_ptr<WorkerThread>& worker : workers_) worker->Abort();
  }
  // Each aborted connection's socket is shut down, so its thread ends at its next receive or
  // send; one held elsewhere (a put handler that does not return) is left running after the
  // bound, to end and be joined by a later listen thread.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeouts_.shutdown_ms);
  for (;;) {
    {
      MutexAuto lock(&workers_mutex_);
      if (workers_.empty()) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        QV_LOG_W("Transfer server leaves %d connection threads that did not end in %d ms",
                 static_cast<int>(workers_.size()), timeouts_.shutdown_ms);
        break;
      }
    }
    usleep(10 * 1000);
  }
  ReapFinished();
  (void)CancelAllTask();  // only marks the tasks; it cannot fail
  ssl_ctx_.reset();
  return ERR_OK;
}

void TransferServer::RemoveWorker(WorkerThread* worker) {
  {
    MutexAuto lock(&workers_mutex_);
    worker_count_.fetch_sub(1);
    for (auto it = workers_.begin(); it != workers_.end(); ++it) {
      if (it->get() == worker) {
        finished_.splice(finished_.end(), workers_, it);
        break;
      }
    }
    // The answer is complete: the peer sees the end of the connection now, not when the
    // thread is joined, and its slot is free by then.
    worker->CloseConnection();
  }
  Wake();
}

void TransferServer::ReapFinished() {
  std::list<std::unique_ptr<WorkerThread>> done;
  {
    MutexAuto lock(&workers_mutex_);
    done.swap(finished_);
  }
  for (std::unique_ptr<WorkerThread>& worker : done) worker->Shutdown();
}

void TransferServer::Wake() {
  uint64_t one = 1;
  if (wake_fd_ && write(wake_fd_.get(), &one, sizeof(one)) < 0 && errno != EAGAIN) {
    QV_LOG_E("Transfer server wake fail: %s", OsGetLastErr());
  }
}

void TransferServer::WaitForWake(int ms) {
  pollfd pfd{wake_fd_.get(), POLLIN, 0};
  if (poll(&pfd, 1, ms) > 0) {
    uint64_t count;
    while (read(wake_fd_.get(), &count, sizeof(count)) > 0) {
    }
  }
}

bool TransferServer::ExitPending() {
  char byte;
  if (zmq_recv(exit_sub_->handle(), &byte, sizeof(byte), ZMQ_DONTWAIT) >= 0) return true;
  return zmq_errno() == ETERM;
}

bool TransferServer::AcceptOne() {
  OsTcpSocket* accepted = nullptr;
  if (tcp_socket_->Accept(&accepted) != 0) {
    // Out of descriptors (EMFILE) is what a flood leads to: the cause is named.
    QV_LOG_E("Transfer listen thread accept fail. %s", OsGetLastErr());
    delete accepted;
    return false;
  }
  std::unique_ptr<OsTcpSocket> socket(accepted);
  std::string host = PeerHostOf(socket->address());
  // Asked before the list is locked: the answer may come from the store.
  const bool known = tree_agent_ == nullptr || tree_agent_->IsKnownPeer(host);
  MutexAuto lock(&workers_mutex_);
  int held = 0;
  int strangers = 0;
  for (const std::unique_ptr<WorkerThread>& worker : workers_) {
    held += worker->host() == host;
    strangers += !worker->known();
  }
  if (held >= kMaxConnectionsPerAddress || (!known && strangers >= kMaxStrangerConnections)) {
    // Closed at once; logged once a while, since such hosts may reconnect in a loop.
    const auto now = std::chrono::steady_clock::now();
    if (now - last_share_log_ >= std::chrono::seconds(10)) {
      last_share_log_ = now;
      if (held >= kMaxConnectionsPerAddress) {
        QV_LOG_W("Refuse a connection from %s: it holds %d connections", host.c_str(), held);
      } else {
        QV_LOG_W("Refuse a connection from %s: unknown addresses hold %d connections", host.c_str(),
                 strangers);
      }
    }
    return true;
  }
  SetTransferTimeouts(socket.get(), timeouts_.idle_ms);
  auto worker = std::make_unique<WorkerThread>(this, std::move(socket), std::move(host), known);
  if (worker->Startup() != 0) {
    QV_LOG_E("Transfer listen thread start worker fail.");
    return true;
  }
  workers_.push_back(std::move(worker));
  worker_count_.fetch_add(1);
  return true;
}

void TransferServer::HandleCommand() {
  ZmqIdentify identity;
  ZmqMsg request;
  if (identity.RecvFrom(*cmd_socket_) != ERR_OK || request.RecvFrom(*cmd_socket_) != ERR_OK) {
    return;
  }
  int32_t result = ERR_INVALID_MSG;
  if (request.size() == sizeof(int32_t)) {
    int32_t port;
    memcpy(&port, request.data(), sizeof(port));
    result = HandleSetPort(port);
  }
  ZmqMsg reply;
  reply.SetData(&result, sizeof(result));
  if (identity.SendTo(*cmd_socket_, ZMQ_SNDMORE) != ERR_OK ||
      reply.SendTo(*cmd_socket_, 0) != ERR_OK) {
    QV_LOG_E("Transfer listen thread reply to cmd fail");
  }
}

void TransferServer::ListenRun() {
  int backoff_ms = 0;
  while (!stop_listen_.load()) {
    ReapFinished();
    if (backoff_ms > 0) {
      WaitForWake(backoff_ms);
      if (stop_listen_.load()) break;
    }
    const bool full = worker_count_.load() >= kMaxConnections;
    zmq_pollitem_t items[4] = {
        {nullptr, tcp_socket_->fd(), static_cast<short>(full ? 0 : ZMQ_POLLIN), 0},
        {exit_sub_->handle(), 0, ZMQ_POLLIN, 0},
        {cmd_socket_->handle(), 0, ZMQ_POLLIN, 0},
        {nullptr, wake_fd_.get(), ZMQ_POLLIN, 0},
    };
    PollOutcome outcome = PollItems(items, 4, -1, false);
    if (outcome == POLL_TERMINATED) break;
    if (outcome == POLL_FAILED) {
      QV_LOG_E("transfer listen thread zmq_poll fail: %s", zmq_strerror(zmq_errno()));
      if (ExitPending()) break;
      backoff_ms = NextBackoff(backoff_ms);
      continue;
    }
    if (outcome != POLL_READY) continue;
    if (items[1].revents & ZMQ_POLLIN) break;
    if (items[3].revents & ZMQ_POLLIN) {
      uint64_t count;
      while (read(wake_fd_.get(), &count, sizeof(count)) > 0) {
      }
    }
    bool failed = false;
    if (items[0].revents & ZMQ_POLLERR) {
      int error = 0;
      socklen_t length = sizeof(error);
      (void)getsockopt(tcp_socket_->fd(), SOL_SOCKET, SO_ERROR, &error, &length);
      QV_LOG_E("Transfer listen thread accept fail. %s", strerror(error));
      failed = true;
    } else if (items[0].revents & ZMQ_POLLIN) {
      failed = !AcceptOne();
    }
    if (items[2].revents & ZMQ_POLLIN) HandleCommand();
    backoff_ms = failed ? NextBackoff(backoff_ms) : 0;
  }
}

err_t TransferServer::HandleSetPort(int port) {
  char address[64];
  snprintf(address, sizeof(address), "tcp://*:%d", port);
  std::unique_ptr<OsTcpSocket> socket = OsTcpSocketFactory::Create(address, ssl_ctx_.get());
  if (!socket) return ERR_OS_SOCKET;
  int bind_rc = socket->Bind();
  if (bind_rc == EADDRINUSE) {
    QV_LOG_E("port(%d) has been used.", port);
    return ERR_ADDRINUSE;
  }
  if (bind_rc != 0) {
    QV_LOG_E("tcp_socket_.Bind(%s) fail: %s", address, OsGetLastErr());
    return ERR_OS_SOCKET;
  }
  if (socket->Listen(kListenBacklog) != 0) {
    QV_LOG_E("Transfer HandleSetPort Listen fail: %s", OsGetLastErr());
    return ERR_OS_SOCKET;
  }
  // Connections already accepted keep their own sockets.
  tcp_socket_ = std::move(socket);
  return ERR_OK;
}

err_t TransferServer::SetPort(int port) {
  ZmqSocket req(GetGlobalContext(), ZMQ_REQ, 0);
  if (err_t rc = req.Connect(kTransferCmdUri); rc != ERR_OK) {
    QV_LOG_E("Connect to cmd(%s) fail: %s", kTransferCmdUri, quorvel_strerror(rc));
    return rc;
  }
  int32_t value = port;
  ZmqMsg request;
  request.SetData(&value, sizeof(value));
  if (err_t rc = request.SendTo(req, 0); rc != ERR_OK) {
    QV_LOG_E("Send request to %s fail: %s", kTransferCmdUri, quorvel_strerror(rc));
    return rc;
  }
  zmq_pollitem_t item = {req.handle(), 0, ZMQ_POLLIN, 0};
  if (PollItems(&item, 1, kSetPortWaitMs, true) != POLL_READY) {
    QV_LOG_E("Recv request from %s fail: %s", kTransferCmdUri, quorvel_strerror(ERR_TIMEOUT));
    return ERR_TIMEOUT;
  }
  ZmqMsg reply;
  if (err_t rc = reply.RecvFrom(req); rc != ERR_OK) {
    QV_LOG_E("Recv request from %s fail: %s", kTransferCmdUri, quorvel_strerror(rc));
    return rc;
  }
  if (reply.size() != sizeof(int32_t)) return ERR_ZMQ;
  int32_t result;
  memcpy(&result, reply.data(), sizeof(result));
  return static_cast<err_t>(result);
}

ITaskHandler* TransferServer::CreateTaskHandler(const std::string& method,
                                                const std::string& format) {
  for (TaskHandlerFactory* f = TaskHandlerFactory::s_first_factory_; f != nullptr; f = f->next()) {
    if (method == f->GetMethod() && format == f->GetFormat()) return f->CreateTaskHandler();
  }
  return nullptr;
}

IGetTask* TransferServer::CreateGetTask(ITaskMonitor* monitor, int32_t local_tree_id,
                                        const std::string& format,
                                        const std::string& remote_tree_uuid,
                                        const std::string& peer_address) {
  GetTaskFactory* f = FindFactory(GetTaskFactory::s_first_factory_, format);
  if (f == nullptr) return nullptr;
  return f->CreateTask(monitor, local_tree_id, remote_tree_uuid, peer_address, ssl_ctx_.get());
}

IDownloadTask* TransferServer::CreateDownloadTask(ITaskMonitor* monitor, int32_t local_tree_id,
                                                  const std::string& format,
                                                  const std::string& remote_tree_uuid,
                                                  const std::string& peer_address) {
  DownloadTaskFactory* f = FindFactory(DownloadTaskFactory::s_first_factory_, format);
  if (f == nullptr) return nullptr;
  return f->CreateTask(monitor, local_tree_id, remote_tree_uuid, peer_address, ssl_ctx_.get());
}

IPutTask* TransferServer::CreatePutTask(ITaskMonitor* monitor, int32_t local_tree_id,
                                        const std::string& format,
                                        const std::string& remote_tree_uuid,
                                        const std::string& peer_address) {
  PutTaskFactory* f = FindFactory(PutTaskFactory::s_first_factory_, format);
  if (f == nullptr) return nullptr;
  return f->CreateTask(monitor, local_tree_id, remote_tree_uuid, peer_address, ssl_ctx_.get());
}

err_t TransferServer::CancelTask(int32_t task_id) {
  GetTasksManager()->SetTaskAbort(task_id);
  return ERR_OK;
}

err_t TransferServer::CancelAllTask() {
  GetTasksManager()->CancelAllTask();
  return ERR_OK;
}

err_t TransferServer::QueryTaskInfoResult(QueryTransferTaskInfoResult* /*result*/) {
  return ERR_GENERAL;
}

}  // namespace qv
