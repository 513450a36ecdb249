/*
 * Checks the report document and its HTTP post against a small server that runs inside the test
 * process on loopback port 80. FakeStatServer records each request on its own thread, while the
 * tests call the handler's static operations directly or, in the last test, send a message through
 * the started kernel. Tests that build the real document refresh the query cache first, because
 * the builder reads cached lists. The servers all use the same port, so only one may live at a
 * time.
 */
#include "core/service/report_data_handler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/foundation/account/config.h"
#include "core/foundation/base/log.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/service/peer_messages.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/sync.h"
#include "core/store/peers/query_cache.h"
#include "core/store/sqlite/content_values.h"
#include "tests/support/numbered_uuid.h"
#include "tests/support/service/kernel_test_fixture.h"

namespace qv {
namespace {

// A statistics host on port 80 of the namespace's loopback: takes connections, reads each request
// to its end, answers with a fixed text (or stays silent), and keeps what it read.
class FakeStatServer {
 public:
  // Binds and listens before the thread starts, so a client may connect as soon as the constructor
  // returns: the connection queues until Serve accepts it. If the port cannot be taken, ok() is
  // false, and tests assert it before going on.
  explicit FakeStatServer(std::string answer, bool silent = false)
      : answer_(std::move(answer)), silent_(silent) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets the next server take the port while closed connections of the previous one still linger
    // in the system.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(80);
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd_, 4) == 0;
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: the flag lets Serve leave its loops, the join waits for that, and only then
  // is the descriptor closed that Serve polls.
  ~FakeStatServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  bool ok() const { return ok_; }
  int connections() const { return connections_.load(); }
  // Returns a copy made under the lock. Once the client has received an answer the whole request
  // is here, because Serve stores it before it replies.
  std::string request() {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_;
  }

 private:
  // Handles one client at a time. The short poll brings the loop back to stop_ regularly, so an
  // idle server can be joined soon.
  void Serve() {
    while (!stop_) {
      pollfd item = {fd_, POLLIN, 0};
      if (poll(&item, 1, 50) <= 0) continue;
      int client = accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      ++connections_;
      std::string got;
      char buf[4096];
      // Reads until the client shuts down its sending side, which SendStatisticData does after the
      // last byte. Content-Length is not looked at; the poll limit only keeps a client that never
      // finishes from holding the thread.
      for (;;) {
        pollfd in = {client, POLLIN, 0};
        if (poll(&in, 1, 5000) <= 0) break;
        ssize_t n = recv(client, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        request_ = got;
      }
      if (silent_) {
        while (!stop_) usleep(20 * 1000);  // a silent server: the silence is what is tested
      } else {
        (void)send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      }
      close(client);
    }
  }

  std::string answer_;
  bool silent_;
  int fd_ = -1;
  bool ok_ = false;
  // Atomic because the test's thread sets it while Serve reads it; connections_ crosses the
  // threads the other way.
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::string request_;  // guarded by mutex_
  std::thread thread_;
};

constexpr char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

class ReportDataTest : public test::StartedKernelTest {
 protected:
  // Refreshes the cache before building, so rows that a test has just inserted show up in the
  // document.
  std::string Document(const std::string& rt_type) {
    QueryCacheUpdateIntern();
    std::string doc;
    EXPECT_TRUE(ReportDataHandler::GetStatisticDataWithJson("1.7.1", rt_type, &doc));
    return doc;
  }
};

// Compares the whole request, so a change in header order, spacing or member order fails here. The
// expected length is taken from the expected document, not from the request.
TEST_F(ReportDataTest, EmptyListsPostedByteForByte) {
  FakeStatServer server(kOk);
  ASSERT_TRUE(server.ok());
  QueryCacheUpdateIntern();
  ASSERT_EQ(ERR_OK, ReportDataHandler::SendStatisticData("127.0.0.1", "1.7.1", "start", 10));
  const std::string uuid = Config::device_uuid();
  const std::string doc = "{\"device_uuid\":\"" + uuid +
                          "\",\"device_type\":\"3\",\"version\":\"1.7.1\","
                          "\"version_number\":\"12\",\"event\":\"1\",\"syncs\":[],\"backups\":[]}";
  EXPECT_EQ("POST /stat/" + uuid + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/json\r\n" +
                "Content-Length: " + std::to_string(doc.size()) + "\r\n\r\n" + doc,
            server.request());
  struct Case {
    const char* rt_type;
    const char* event;
  } events[] = {
      {"period", "\"event\":\"2\""}, {"stop", "\"event\":\"3\""}, {"Start", "\"event\":\"-1\""}};
  for (const Case& c : events) {
    EXPECT_NE(std::string::npos, Document(c.rt_type).find(c.event)) << c.rt_type;
  }
}

// Sets up one sync or backup for each rule of the document: an unreadable tree, a tree of
// directories only, a shared sync, a local backup and a backup with a remote source.
TEST_F(ReportDataTest, SyncsTreesAndBackups) {
  const int sync = InsertSync(test::Uuid(50), TableSync::TYPE_NORMAL, 0, 3);
  std::string unreadable, dirs;
  CreateLocalTree(sync, "a", &unreadable);
  CreateLocalTree(sync, "b", &dirs);
  InsertFiles(dirs, {{"/d", 1, true}, {"/d/e", 2, true}});
  // Takes away the file table of tree "a" while its tree row stays, so the builder has to skip the
  // tree and still list its sync.
  ASSERT_TRUE(GetContentResolver()->DelProvider(TableFile::GenAuthority(unreadable), false));
  InsertDevice(6, test::Uuid(6), false, true, 9527);
  const int shared = InsertSync(test::Uuid(60), TableSync::TYPE_SHARED, 6, 2);
  std::string files;
  CreateLocalTree(shared, "c", &files);
  // Only /x and /y count: 2 files and 5 + 7 = 12 bytes. The deleted /gone and the directory /dir
  // carry lengths of their own, 100 and 50, so a missing filter would show up in the total.
  InsertFiles(files, {{"/x", 1, false, false, 5},
                      {"/y", 2, false, false, 7},
                      {"/gone", 3, false, true, 100},
                      {"/dir", 4, true, false, 50}});

  Backup backup;
  ASSERT_EQ(0, OsCreateDirectory(dir_.Sub("bk"), false));
  ASSERT_EQ(ERR_OK, backup.Create("bk", dir_.Sub("bk")));
  std::string backup_sync_uuid;
  // The test did not choose the uuids of this backup, so they are read back from the tables for
  // the comparison below.
  ASSERT_TRUE(GetContentResolver()->QueryString(TableSync::URI, TableSync::COLUMN_UUID,
                                                &backup_sync_uuid, "id = %d", backup.id()));
  std::string src_uuid;
  ASSERT_TRUE(GetContentResolver()->QueryString(TableTree::URI, TableTree::COLUMN_UUID, &src_uuid,
                                                "sync_id = %d", backup.id()));
  InsertDevice(5, test::Uuid(5), true, true, 9527);
  // The destination tree is inserted by hand and given no sync mode row, so the lookup falls back
  // to -1 and the report shows backup_mode 0.
  ContentValues dst;
  dst.Put(TableTree::COLUMN_UUID, test::Uuid(55));
  dst.Put(TableTree::COLUMN_ROOT, "/dst");
  dst.Put(TableTree::COLUMN_DEVICE_ID, static_cast<int32_t>(5));
  dst.Put(TableTree::COLUMN_SYNC_ID, static_cast<int32_t>(backup.id()));
  dst.Put(TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
  dst.Put(TableTree::COLUMN_LAST_FIND, static_cast<int64_t>(-1));
  dst.Put(TableTree::COLUMN_BACKUP_TYPE, TableTree::BACKUP_DST);
  ASSERT_GT(GetContentResolver()->Insert(TableTree::URI, dst, OP_ON_CONFLICT_NONE), 0);
  // A backup whose source lies on another device is not reported.
  const int remote_backup = InsertSync(test::Uuid(70), TableSync::TYPE_BACKUP, 5, 3);
  ContentValues src;
  src.Put(TableTree::COLUMN_UUID, test::Uuid(71));
  src.Put(TableTree::COLUMN_ROOT, "/src");
  src.Put(TableTree::COLUMN_DEVICE_ID, static_cast<int32_t>(5));
  src.Put(TableTree::COLUMN_SYNC_ID, static_cast<int32_t>(remote_backup));
  src.Put(TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
  src.Put(TableTree::COLUMN_LAST_FIND, static_cast<int64_t>(-1));
  src.Put(TableTree::COLUMN_BACKUP_TYPE, TableTree::BACKUP_SRC);
  ASSERT_GT(GetContentResolver()->Insert(TableTree::URI, src, OP_ON_CONFLICT_NONE), 0);

  const std::string doc = Document("period");
  // The searched text runs from the opening to the closing bracket of trees, so it also proves
  // that the unreadable tree is absent. Type 5 comes from an unshared sync whose creator has
  // device id 0.
  EXPECT_NE(std::string::npos, doc.find("{\"sync_uuid\":\"" + test::Uuid(50) +
                                        "\",\"sync_type\":\"5\",\"trees\":[" + "{\"tree_uuid\":\"" +
                                        dirs + "\",\"file_count\":\"0\",\"total_size\":\"0\"}]}"))
      << doc;
  // A shared sync with permission 2 is reported as type 4.
  EXPECT_NE(std::string::npos, doc.find("{\"sync_uuid\":\"" + test::Uuid(60) +
                                        "\",\"sync_type\":\"4\",\"trees\":[" + "{\"tree_uuid\":\"" +
                                        files + "\",\"file_count\":\"2\",\"total_size\":\"12\"}]}"))
      << doc;
  // The text starts at the opening bracket of backups and ends with the closing brace of the
  // document, so a match also proves that no second backup, such as the remote one, is listed.
  EXPECT_NE(std::string::npos,
            doc.find("\"backups\":[{\"sync_uuid\":\"" + backup_sync_uuid +
                     "\",\"src_tree\":[{\"tree_uuid\":\"" + src_uuid +
                     "\",\"file_count\":\"0\",\"total_size\":\"0\",\"dest_trees\":[" +
                     "{\"device_uuid\":\"" + test::Uuid(5) + "\",\"tree_uuid\":\"" +
                     test::Uuid(55) + "\",\"backup_mode\":\"0\"}]}]}]}"))
      << doc;
}

// Success needs both the literal HTTP/1.1 and the code 200: another 2xx code, an older protocol
// version and a connection closed without a word all give ERR_HTTP_RETURN.
TEST_F(ReportDataTest, AnswersOtherThan200Fail) {
  struct Case {
    const char* answer;
    err_t expected;
  } cases[] = {{"HTTP/1.1 204 No Content\r\n\r\n", ERR_HTTP_RETURN},
               {"HTTP/1.0 200 OK\r\n\r\n", ERR_HTTP_RETURN},
               {"", ERR_HTTP_RETURN},
               {kOk, ERR_OK}};
  QueryCacheUpdateIntern();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Lives for one pass of the loop, so the port is free again for the next case and nobody
    // listens on it after the last one.
    FakeStatServer server(c.answer);
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(c.expected, ReportDataHandler::SendStatisticData("127.0.0.1", "1.7.1", "start", 10));
  }
  // Nobody listens, and a name is never looked up.
  EXPECT_EQ(ERR_OS_SOCKET, ReportDataHandler::SendStatisticData("127.0.0.1", "v", "start", 10));
  EXPECT_EQ(ERR_OS_SOCKET, ReportDataHandler::SendStatisticData("localhost", "v", "start", 10));
}

// The cached lists can always be copied today; a document that cannot be built still ends the
// report with its own code before anything is sent.
TEST_F(ReportDataTest, DocumentNotBuiltEndsWithOne) {
  // Captures nothing, so it converts to the plain function pointer that BuildDocument is.
  auto fail = [](const std::string&, const std::string&, std::string*) { return false; };
  // No server runs here, so an attempt to connect would have given ERR_OS_SOCKET; the 1 shows that
  // the post ended before that.
  EXPECT_EQ(1, static_cast<int>(
                   ReportDataHandler::SendStatisticData("127.0.0.1", "v", "start", 10, fail)));
  EXPECT_TRUE(log_.Has(LOG_ERROR, "GetStatisticDataWithJson fail."));
}

TEST_F(ReportDataTest, SilentHostEndsWithinTheBound) {
  FakeStatServer server("", /*silent=*/true);
  ASSERT_TRUE(server.ok());
  QueryCacheUpdateIntern();
  // The host accepts and reads the request but keeps the connection open without a byte, so only
  // the deadline can end the receive. The result is ERR_HTTP_RETURN, not a socket error, because
  // connect and send succeeded.
  EXPECT_EQ(ERR_HTTP_RETURN, ReportDataHandler::SendStatisticData("127.0.0.1", "v", "start", 1));
  EXPECT_EQ(1, server.connections());
}

class ReportWithoutHostTest : public ReportDataTest {
 protected:
  // The server has to listen before the kernel starts; otherwise a report posted during start-up
  // would find no listener and go uncounted.
  void BeforeStartup() override { server_ = std::make_unique<FakeStatServer>(kOk); }
  void TearDown() override {
    // The kernel is torn down while the server still listens; only then is the server stopped and
    // its thread joined.
    ReportDataTest::TearDown();
    server_.reset();
  }
  std::unique_ptr<FakeStatServer> server_;
};

// Goes through the kernel's message path rather than the static calls. The response has to arrive
// although nothing is posted, and the zero connections cover the start-up report as well as this
// one.
TEST_F(ReportWithoutHostTest, NothingIsSentAndTheRequestIsAnswered) {
  ASSERT_TRUE(server_->ok());
  // Start-up asked for the "start" report; a second request goes the same way.
  ReportDataRequest request;
  request.mutable_msg()->set_rt_type("period");
  request.mutable_msg()->set_version("1.7.1");
  ReportDataResponse response;
  EXPECT_EQ(ERR_OK, IssueAndWait(inner_fronter_uri, &request, &response, 10000));
  EXPECT_TRUE(log_.Has(LOG_INFO, "No statistics host is set: the usage report is not sent"));
  // A window watched for what must not happen: not a wait, so it races with nothing.
  usleep(300 * 1000);
  EXPECT_EQ(0, server_->connections());
}

}  // namespace
}  // namespace qv
