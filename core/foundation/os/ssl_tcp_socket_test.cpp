/*
 * Runs real TLS handshakes over loopback between a listening socket and clients of different
 * trust. SetUp builds the key, certificate, contexts and listener afresh for each test. Accept
 * blocks until the handshake ends, so it runs on a server thread while the test thread acts as the
 * client. Results written by that thread are read only after join.
 */
#include "core/foundation/os/ssl_tcp_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>

#include <memory>
#include <string>
#include <thread>

#include "core/foundation/os/os_tcp_socket_factory.h"
#include "tests/support/local_port.h"

namespace qv {
namespace {

using test::LocalPort;

// A self-signed certificate made in memory, a server context that presents it and client
// contexts that trust it or trust nothing.
class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // As the core does at start-up: a write to a vanished peer must not end the process.
    signal(SIGPIPE, SIG_IGN);
  }

  void SetUp() override {
    key_ = EVP_EC_gen("P-256");
    ASSERT_NE(key_, nullptr);
    cert_ = X509_new();
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    // Valid from a minute ago until an hour from now, so a start time rounded to whole seconds
    // cannot lie in the future.
    X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("quorvel test"), -1, -1, 0);
    // Issuer and subject are the same name, so the certificate is its own root and can be verified
    // once it is in a client's store.
    X509_set_issuer_name(cert_, name);
    // X509_sign returns the signature's size, hence the test for more than 0 rather than for 1.
    ASSERT_GT(X509_sign(cert_, key_, EVP_sha256()), 0);

    server_ctx_ = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate(server_ctx_, cert_), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(server_ctx_, key_), 1);
    trusting_ctx_ = SSL_CTX_new(TLS_client_method());
    X509_STORE_add_cert(SSL_CTX_get_cert_store(trusting_ctx_), cert_);
    SSL_CTX_set_verify(trusting_ctx_, SSL_VERIFY_PEER, nullptr);
    distrusting_ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(distrusting_ctx_, SSL_VERIFY_PEER, nullptr);

    // Port 0 lets the kernel pick a free port; LocalPort reads the chosen one back for
    // peer_address_ once the socket is bound.
    listener_ = std::make_unique<SslTcpSocket>("tcp://127.0.0.1:0", server_ctx_);
    ASSERT_EQ(listener_->Bind(), 0);
    ASSERT_EQ(listener_->Listen(4), 0);
    peer_address_ = "tcp://127.0.0.1:" + std::to_string(LocalPort(listener_->fd()));
  }

  void TearDown() override {
    // The listener borrows server_ctx_, so it goes before the context is freed.
    listener_.reset();
    SSL_CTX_free(distrusting_ctx_);
    SSL_CTX_free(trusting_ctx_);
    SSL_CTX_free(server_ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }

  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* server_ctx_ = nullptr;
  SSL_CTX* trusting_ctx_ = nullptr;
  SSL_CTX* distrusting_ctx_ = nullptr;
  std::unique_ptr<SslTcpSocket> listener_;
  std::string peer_address_;
};

TEST_F(Tls, RoundTripThroughTheSessionEndsWithTheConnection) {
  // With a quiet shutdown the server sends no close_notify: the stream still ends cleanly.
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet shutdown" : "close_notify");
    // A session copies this setting when it is created. Accept creates the server's session later,
    // so the change takes effect for this round.
    SSL_CTX_set_quiet_shutdown(server_ctx_, quiet ? 1 : 0);
    // Accept returns 0 or -1, so -2 would show that it never returned.
    int accept_rc = -2;
    std::string request;
    std::thread server([&] {
      OsTcpSocket* accepted = nullptr;
      accept_rc = listener_->Accept(&accepted);
      // Takes ownership before the result is checked, so a failed handshake leaks nothing. On
      // success the connection closes when the lambda ends, which the client sees as the end of
      // the stream.
      std::unique_ptr<OsTcpSocket> connection(accepted);
      if (accept_rc != 0) return;
      char buf[16];
      ssize_t n = connection->Recv(buf, sizeof(buf), 0);
      if (n > 0) request.assign(buf, static_cast<size_t>(n));
      connection->Send(std::string(600, 'r'), 0);
    });

    auto client = OsTcpSocketFactory::Create(peer_address_, trusting_ctx_);
    ASSERT_NE(dynamic_cast<SslTcpSocket*>(client.get()), nullptr);
    ASSERT_EQ(client->Connect(), 0);
    EXPECT_EQ(client->Send("hello", 0), 5);
    std::string reply;
    // The string form keeps its 512-byte limit through the session too.
    EXPECT_EQ(client->Recv(&reply, 0), 512);
    EXPECT_EQ(reply, std::string(512, 'r'));
    char rest[512];
    // The 600 bytes sent less the 512 already taken leave 88.
    EXPECT_EQ(client->Recv(rest, sizeof(rest), 0), 88);
    server.join();
    EXPECT_EQ(accept_rc, 0);
    EXPECT_EQ(request, "hello");
    // Both rounds must give 0: one through the peer's close_notify, the other through the bare end
    // of the connection.
    EXPECT_EQ(client->Recv(rest, sizeof(rest), 0), 0);
  }
}

TEST_F(Tls, FailedHandshakesFailOnBothSides) {
  struct Case {
    const char* name;
    bool tls_client;  // a TLS client that trusts nothing, else a plain client
  };
  const Case cases[] = {
      {"client does not trust the certificate", true},
      {"client speaks plain text", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int accept_rc = -2;
    bool accepted_socket = false;
    std::thread server([&] {
      OsTcpSocket* accepted = nullptr;
      accept_rc = listener_->Accept(&accepted);
      // The caller owns the accepted socket even when its handshake failed.
      accepted_socket = accepted != nullptr;
      delete accepted;
    });
    if (c.tls_client) {
      SslTcpSocket client(peer_address_, distrusting_ctx_);
      // The client rejects the certificate during its own handshake, and giving up makes the
      // server's handshake fail too.
      EXPECT_EQ(client.Connect(), -1);
    } else {
      OsTcpSocket client(peer_address_);
      // A plain connect succeeds because it involves no handshake; the server fails only when the
      // text arrives where a TLS record should be.
      ASSERT_EQ(client.Connect(), 0);
      client.Send("GET tar HTTP/1.1\r\n\r\n", 0);
    }
    server.join();
    EXPECT_EQ(accept_rc, -1);
    EXPECT_TRUE(accepted_socket);
  }
}

}  // namespace
}  // namespace qv
