/*
 * Runs one table of addresses through the factory, with and without a TLS context, and identifies
 * each result by its dynamic type.
 */
#include "core/foundation/os/os_tcp_socket_factory.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>

#include "core/foundation/os/file_dumy_tcp_socket.h"
#include "core/foundation/os/ssl_tcp_socket.h"

namespace qv {
namespace {

TEST(OsTcpSocketFactoryTest, PicksTheSocketKindByAddressAndContext) {
  enum Kind { kNone, kPlain, kTls, kFile };
  struct Case {
    const char* address;
    bool with_context;
    Kind kind;
  };
  const Case cases[] = {
      {"tcp://127.0.0.1:9525", false, kPlain},
      {"tcp://127.0.0.1:9525", true, kTls},
      {"file:///tmp/out", false, kFile},
      {"file:///tmp/out", true, kFile},
      {"udp://*:8848", false, kNone},
      {"udp://*:8848", true, kNone},
      {"", false, kNone},
  };
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(context, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + (c.with_context ? " with TLS" : ""));
    auto socket = OsTcpSocketFactory::Create(c.address, c.with_context ? context : nullptr);
    // The derived kinds are tested first and kPlain is what remains, so a non-null socket of any
    // other class would also count as plain.
    Kind kind = !socket                                          ? kNone
                : dynamic_cast<FileDumyTcpSocket*>(socket.get()) ? kFile
                : dynamic_cast<SslTcpSocket*>(socket.get())      ? kTls
                                                                 : kPlain;
    EXPECT_EQ(kind, c.kind);
  }
  // Each socket is destroyed at the end of its loop pass, so none still borrows the context here.
  SSL_CTX_free(context);
}

}  // namespace
}  // namespace qv
