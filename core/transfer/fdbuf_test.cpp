#include "core/transfer/fdbuf.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <istream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/os/os_tcp_socket.h"
#include "core/transfer/transfer_head.h"
#include "tests/support/wait_until.h"

namespace qv {
namespace {

// One end of a socketpair whose sends take at most send_limit bytes, as a busy socket would.
class LimitedSocket : public OsTcpSocket {
 public:
  explicit LimitedSocket(int fd) : OsTcpSocket(fd, "tcp://127.0.0.1:1") {}
  ssize_t Send(const void* buf, size_t len, int flags) override {
    ++sends;
    return OsTcpSocket::Send(buf, std::min(len, send_limit), flags);
  }
  size_t send_limit = SIZE_MAX;
  int sends = 0;
};

std::string ReadExactly(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, &out[got], n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

class FdbufTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    socket_ = new LimitedSocket(fds[0]);
    peer_ = fds[1];
  }
  void TearDown() override {
    delete socket_;
    close(peer_);
  }
  LimitedSocket* socket_;
  int peer_;
};

TEST_F(FdbufTest, PartialSendKeepsTheRestAtTheFront) {
  std::string data;
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>('a' + i % 26));
  fdbuf buf(socket_);
  std::ostream out(&buf);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  socket_->send_limit = 100;
  EXPECT_EQ(buf.pubsync(), 0);
  EXPECT_EQ(socket_->sends, 1);  // all 300 bytes offered in one send
  EXPECT_EQ(ReadExactly(peer_, 100), data.substr(0, 100));
  socket_->send_limit = SIZE_MAX;
  EXPECT_EQ(buf.pubsync(), 0);
  EXPECT_EQ(ReadExactly(peer_, 200), data.substr(100));
}

TEST_F(FdbufTest, LargeWritesGoOutInFullBuffers) {
  std::string data(3 * fdbuf::kBufferSize + 17, 'x');
  {
    fdbuf buf(socket_);
    std::ostream out(&buf);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    EXPECT_TRUE(out.good());
    // Bulk data is never cut finer than the buffer (it may go out in fewer, larger sends).
    EXPECT_LE(socket_->sends, 3);
  }  // destruction sends the rest and leaves the socket open
  EXPECT_EQ(ReadExactly(peer_, data.size()), data);
  EXPECT_EQ(socket_->Send("y", 1, 0), 1);
}

TEST_F(FdbufTest, LineReadingLeavesTheRestForTheNextReader) {
  std::string head = "GET tar HTTP/1.1\r\nQuorvel-Total-Files:3\r\n\r\n";
  std::string body(10000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  std::string all = head + body;
  ASSERT_EQ(write(peer_, all.data(), all.size()), static_cast<ssize_t>(all.size()));
  shutdown(peer_, SHUT_WR);

  fdbuf buf(socket_);
  std::istream in(&buf);
  TransferHead parsed;
  ASSERT_EQ(ReadTransferHead(in, &parsed), ERR_OK);
  EXPECT_EQ(parsed.total_files, 3);
  std::string rest(body.size(), '\0');
  in.read(rest.data(), static_cast<std::streamsize>(rest.size()));
  EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(body.size()));
  EXPECT_EQ(rest, body);
  EXPECT_EQ(in.get(), std::char_traits<char>::eof());
}

// Small and bulk pieces interleaved, with sends that take only part of what they are offered:
// the peer gets every byte in order, and a reader gets them back in order however its reads mix
// the buffered line reading with bulk reads.
TEST_F(FdbufTest, BulkAndSmallPiecesKeepTheirOrderBothWays) {
  std::string data;
  std::vector<size_t> pieces = {5, 70000, 3, 32768, 1, 200000, 17};
  for (size_t i = 0; i < pieces.size(); ++i) {
    for (size_t k = 0; k < pieces[i]; ++k) data.push_back(static_cast<char>((k * 13 + i) & 0xff));
  }
  std::string received;
  std::thread reader([&] { received = ReadExactly(peer_, data.size()); });
  {
    fdbuf buf(socket_);
    std::ostream out(&buf);
    socket_->send_limit = 9000;
    size_t at = 0;
    for (size_t piece : pieces) {
      out.write(data.data() + at, static_cast<std::streamsize>(piece));
      at += piece;
    }
    out.flush();
    EXPECT_TRUE(out.good());
  }
  reader.join();
  EXPECT_TRUE(received == data);

  const std::string head = "line one\n";
  std::thread writer([&] {
    std::string all = head + data;
    size_t at = 0;
    while (at < all.size()) {
      ssize_t n = write(peer_, all.data() + at, std::min<size_t>(all.size() - at, 7000));
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    shutdown(peer_, SHUT_WR);
  });
  fdbuf buf(socket_);
  std::istream in(&buf);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "line one");
  std::string back;
  for (size_t piece : pieces) {
    std::string part(piece, '\0');
    in.read(part.data(), static_cast<std::streamsize>(piece));
    ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(piece));
    back += part;
  }
  EXPECT_TRUE(back == data);
  EXPECT_EQ(in.get(), std::char_traits<char>::eof());
  writer.join();
}

// Bulk data through a connection whose data cannot go through the kernel (TLS, or a stand-in as
// here): every call that moves some is reported at once, in both directions, and the bytes keep
// their order with what the buffer held.
TEST_F(FdbufTest, BulkDataIsReportedAsEachCallMovesIt) {
  std::string data(300000, '\0');
  for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((k * 31 + k / 7) & 0xff);
  struct Direction {
    const char* name;
    bool send;
  } directions[] = {{"send", true}, {"receive", false}};
  for (const Direction& d : directions) {
    SCOPED_TRACE(d.name);
    std::vector<size_t> reports;
    const fdbuf::Progress report = [&](size_t moved) { reports.push_back(moved); };
    std::string moved;
    if (d.send) {
      std::thread reader([&] { moved = ReadExactly(peer_, 4 + data.size()); });
      fdbuf buf(socket_);
      std::ostream out(&buf);
      out << "head";
      socket_->send_limit = 9000;
      EXPECT_EQ(buf.SendData(data.data(), data.size(), report), data.size());
      socket_->send_limit = SIZE_MAX;
      reader.join();
      EXPECT_TRUE(moved == "head" + data);
    } else {
      // The second part follows only once the first has been read: a receive that waited for
      // all it was asked would wait for it forever (here: until the writer's bound).
      std::atomic<size_t> got{0};
      std::thread writer([&] {
        const std::string all = "head" + data;
        const size_t first = 4 + data.size() / 3;
        for (size_t at = 0; at < all.size();) {
          if (at == first) test::WaitUntil([&] { return got.load() >= first - 4; }, 10000);
          const size_t end = at < first ? first : all.size();
          ssize_t n = write(peer_, all.data() + at, std::min<size_t>(end - at, 7000));
          if (n <= 0) break;
          at += static_cast<size_t>(n);
        }
      });
      fdbuf buf(socket_);
      std::istream in(&buf);
      char head[4];
      EXPECT_TRUE(in.read(head, 4));
      moved.resize(data.size());
      while (got < data.size()) {
        const size_t n = buf.ReceiveSome(moved.data() + got, data.size() - got);
        if (n == 0) {
          ADD_FAILURE() << "the input ended early";
          break;
        }
        report(n);
        got += n;
      }
      writer.join();
      EXPECT_TRUE(moved == data);
    }
    size_t sum = 0;
    for (size_t r : reports) sum += r;
    EXPECT_EQ(sum, data.size());
    EXPECT_GE(reports.size(), 2u) << "the bulk data was reported in one piece";
  }
}

TEST_F(FdbufTest, OpenShutsThePreviousSocketDown) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  LimitedSocket other(fds[0]);
  fdbuf buf(socket_);
  std::ostream out(&buf);
  out << "pending";
  buf.open(&other);
  EXPECT_EQ(ReadExactly(peer_, 7), "pending");
  char c;
  EXPECT_EQ(read(peer_, &c, 1), 0);  // the old socket was shut down
  close(fds[1]);
}

}  // namespace
}  // namespace qv
