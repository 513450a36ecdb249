// A headless discovery node for the network-namespace tests: it runs the discover worker of one
// device and prints every peer that discovery hands to the inner worker, then, on exit, the
// peers it recorded.
//
//   discover_node --account NAME --uuid UUID --data DIR [--port 8848] [--route-port 9527]
//                 [--seconds 60]
//
// Output lines on stdout: "ready", "handoff <host> <port> <sync uuid or ->" and, at the end,
// "peer <info hash hex> <host> <port> <is_lan>". It stops on SIGTERM, SIGINT or after --seconds.
// Log lines go to stderr.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <zmq.h>

#include <atomic>
#include <string>

#include "core/discover/discover_requests.h"
#include "core/discover/discover_worker.h"
#include "core/foundation/account/config.h"
#include "core/foundation/base/log.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_dht_peer.h"
#include "core/store/sqlite/selection.h"

namespace {

std::atomic<bool> g_stop{false};

// Only stores a flag, as little else is allowed in a signal handler; main's loop sees it once its
// current receive returns.
void OnSignal(int) { g_stop = true; }

class StderrLogger : public qv::ILogger {
 public:
  void AppendToLog(int level, const char* file, int line, const char* time, int, const char* msg,
                   size_t len) override {
    // level & 3 keeps the index inside the four letters: 0 gives I, 3 gives F. The precision in
    // %.*s bounds the message by len, so it needs no terminating NUL.
    static const char kLetters[] = "IWEF";
    fprintf(stderr, "[%c %s %s:%d] %.*s\n", kLetters[level & 3], time, file, line,
            static_cast<int>(len), msg);
  }
};

int Usage() {
  fprintf(stderr,
          "usage: discover_node --account NAME --uuid UUID --data DIR [--port N] "
          "[--route-port N] [--seconds N]\n");
  return 2;
}

// Reads the rows through the content resolver, so it must run while the content framework is up.
// The column numbers in the getters follow the order of the columns array: 0 is the info hash, 3
// the LAN flag.
void PrintPeers() {
  const char* columns[] = {qv::TableDHTPeer::COLUMN_INFO_HASH, qv::TableDHTPeer::COLUMN_PEER_HOST,
                           qv::TableDHTPeer::COLUMN_PEER_PORT,
                           qv::TableDHTPeer::COLUMN_PEER_IS_LAN};
  qv::Selection all;
  auto cursor = qv::GetContentResolver()->sQuery(qv::TableDHTPeer::URI, columns, 4, &all, nullptr);
  while (cursor->MoveToNext()) {
    printf("peer %s %s %d %d\n", cursor->GetString(0), cursor->GetString(1), cursor->GetInt32(2),
           cursor->GetBool(3) ? 1 : 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string account, uuid, data;
  int port = 8848, route_port = 9527, seconds = 60;
  // Arguments are taken in flag and value pairs. An unknown flag ends the run with exit code 2,
  // while the start-up failures further down give 1.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--account") {
      account = value;
    } else if (flag == "--uuid") {
      uuid = value;
    } else if (flag == "--data") {
      data = value;
    } else if (flag == "--port") {
      port = atoi(value);
    } else if (flag == "--route-port") {
      route_port = atoi(value);
    } else if (flag == "--seconds") {
      seconds = atoi(value);
    } else {
      return Usage();
    }
  }
  if (account.empty() || uuid.empty() || data.empty()) return Usage();

  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  // Line buffering lets a test that reads a pipe see a line as soon as it is printed; a pipe would
  // otherwise be fully buffered.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  StderrLogger logger;
  qv::LogInitialize(&logger);

  qv::Config::SetHomeDir(data.c_str());
  qv::GlobalContextInit();
  if (qv::StartupContentFramework(qv::Config::database_dir()) != qv::ERR_OK) {
    fprintf(stderr, "cannot open the database in %s\n", qv::Config::database_dir().c_str());
    return 1;
  }
  qv::Config::set_account_name(account);
  qv::Config::set_device_uuid(uuid);
  qv::Config::set_discover_port(port);
  qv::Config::set_route_port(route_port);

  int rc = 0;
  {
    // The inner block ends the life of both sockets before GlobalContextFinal, since terminating a
    // ZeroMQ context blocks while sockets are open.
    qv::ZmqSocket exit_pub(qv::GetGlobalContext(), ZMQ_PUB, 0);
    qv::ZmqSocket inner_pull(qv::GetGlobalContext(), ZMQ_PULL, 0);
    // Both endpoints are bound before Initialize starts the worker. This process sits at the
    // pulling end of the inner endpoint and so receives what discovery hands over.
    if (exit_pub.Bind(qv::exit_uri) != qv::ERR_OK ||
        inner_pull.Bind("inproc://inner_pull_fronter") != qv::ERR_OK) {
      rc = 1;
    } else if (qv::err_t err = qv::IDiscoverWorker::GetInstance()->Initialize(route_port);
               err != qv::ERR_OK) {
      fprintf(stderr, "discovery did not start: %s\n", qv::quorvel_strerror(err));
      rc = 1;
    } else {
      printf("ready\n");
      time_t end = time(nullptr) + seconds;
      while (!g_stop && time(nullptr) < end) {
        qv::IssueDeviceInfoRequest request;
        // A receive that yields no request goes back to the loop test, so the stop flag and the
        // end time are looked at again.
        if (request.RecvFrom(inner_pull, qv::EL_NONE, 200, nullptr) != qv::ERR_OK) continue;
        const qv::MsgIssueDeviceInfoRequest& body = request.msg();
        printf("handoff %s %d %s\n", body.uri().host().c_str(), body.uri().port(),
               body.has_sync_uuid() ? body.sync_uuid().c_str() : "-");
      }
      // An empty message goes out on the exit socket before CleanUp. The peers are printed after
      // both, while the database is still open.
      qv::ZmqMsg empty;
      (void)empty.SendTo(exit_pub, 0);
      (void)qv::IDiscoverWorker::GetInstance()->CleanUp();
      PrintPeers();
    }
  }
  qv::ShutdownContentFramework();
  qv::GlobalContextFinal();
  // logger lives on main's stack, so it is detached before main returns.
  qv::LogInitialize(nullptr);
  return rc;
}
