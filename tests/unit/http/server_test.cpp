// The server: listen address, TLS, a failure to listen, graceful shutdown.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <future>

#include "harness.h"
#include "support/free_port.h"
#include "support/process.h"

namespace vandrel::http::testing {
namespace {

namespace asio = boost::asio;
using vandrel::testing::FreePort;
using vandrel::testing::HttpConnection;
using vandrel::testing::HttpSend;
using namespace std::chrono_literals;

// Connects, retrying while the server is still coming up.
std::unique_ptr<HttpConnection> ConnectWhenUp(int port) {
  for (int i = 0; i < 100; ++i) {
    try {
      return std::make_unique<HttpConnection>(port);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  throw std::runtime_error("server did not come up");
}

TEST(ServerTest, EmptyHostListensEverywhere) {
  LogCapture log;
  config::HTTP h;
  h.Port = FreePort();
  auto server = Server::New(h, TestEngine(), NewTagContext(Context(), "__main__"));
  EXPECT_EQ(server->address(), ":" + std::to_string(h.Port));
  server->Start([](const Error& e) { ADD_FAILURE() << e.message(); });
  ASSERT_TRUE(server->WaitListening().ok());
  EXPECT_EQ(HttpSend(h.Port, "GET", "/vandrel/nothing").status, 404);
  auto running = log.Find("HTTP server is running at ");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0]["msg"], "HTTP server is running at :" + std::to_string(h.Port) + ".");
  EXPECT_EQ(running[0]["tag"], "__main__");
  EXPECT_FALSE(server->Shutdown(std::chrono::steady_clock::now() + 1s));
}

TEST(ServerTest, PortInUseEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RunningServer busy(TestEngine());
  config::HTTP h;
  h.Host = "127.0.0.1";
  h.Port = busy.port();
  EXPECT_EXIT(
      {
        auto cleanup = InitHTTPServer(Context(), h, TestEngine());
        std::this_thread::sleep_for(5s);
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "bind: Address already in use");
}

class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = dir_.path() + "/cert.pem";
    key_ = dir_.path() + "/key.pem";
    vandrel::testing::Process openssl({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                       "-keyout", key_, "-out", cert_, "-days", "1", "-subj",
                                       "/CN=127.0.0.1"});
    ASSERT_EQ(openssl.Wait(30s), 0) << openssl.Stderr();
  }

  // Handshakes offering exactly `version`; on success sends one request and returns its status
  // line, else the handshake error.
  std::string Exchange(int port, int version) {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    SSL_CTX_set_security_level(ctx.native_handle(), 0);  // let the client offer old versions
    SSL_CTX_set_min_proto_version(ctx.native_handle(), version);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), version);
    ctx.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, ctx);
    stream.next_layer().connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return "handshake: " + ec.message();
    const std::string req = "GET /vandrel/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    asio::write(stream, asio::buffer(req));
    std::string out(12, '\0');
    asio::read(stream, asio::buffer(out.data(), out.size()), ec);
    return out;
  }

  vandrel::testing::TempDir dir_;
  std::string cert_, key_;
};

TEST_F(TLSTest, MinimumVersionIsTLS12) {
  LogCapture log;
  config::HTTP h;
  h.CertFile = cert_;
  h.KeyFile = key_;
  RunningServer srv(TestEngine(), h);
  EXPECT_EQ(Exchange(srv.port(), TLS1_2_VERSION), "HTTP/1.1 404");
  EXPECT_EQ(Exchange(srv.port(), TLS1_3_VERSION), "HTTP/1.1 404");
  const std::string old = Exchange(srv.port(), TLS1_1_VERSION);
  EXPECT_EQ(old.rfind("handshake: ", 0), 0u) << old;
  EXPECT_NE(old.find("version"), std::string::npos) << old;
}

TEST_F(TLSTest, OneFileAloneServesPlainHTTP) {
  LogCapture log;
  config::HTTP h;
  h.CertFile = cert_;
  RunningServer srv(TestEngine(), h);
  EXPECT_EQ(HttpSend(srv.port(), "GET", "/vandrel/nothing").status, 404);
}

TEST_F(TLSTest, UnreadableCertificateIsAServingFailure) {
  LogCapture log;
  config::HTTP h;
  h.Host = "127.0.0.1";
  h.CertFile = dir_.path() + "/missing.pem";
  h.KeyFile = key_;
  auto server = Server::New(h, TestEngine(), Context());
  std::promise<std::string> failed;
  server->Start([&](const Error& e) { failed.set_value(e.message()); });
  auto f = failed.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_NE(f.get().find("missing.pem"), std::string::npos);
  EXPECT_FALSE(server->WaitListening().ok());
}

TEST(ShutdownTest, IdleConnectionsCloseAndRequestsInProgressFinish) {
  LogCapture log;
  RunningServer srv(TestEngine());
  HttpConnection idle(srv.port());
  EXPECT_EQ(idle.Send("GET", "/vandrel/nothing").status, 404);  // now idle, kept alive

  HttpConnection busy(srv.port());
  busy.Raw("GET /vandrel/slow?ms=800 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(200ms);  // the request is in its handler

  // A deadline that has passed: the idle connection goes, the running request is reported.
  Error err = srv.server().Shutdown(std::chrono::steady_clock::now());
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_TRUE(idle.ClosedByPeer());
  auto res = busy.Read();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "\"done\"");
  EXPECT_EQ(res.Header("Connection").value_or(""), "close");  // keep-alive is off now
  EXPECT_TRUE(busy.ClosedByPeer());
  // No new connections are accepted.
  EXPECT_THROW(HttpSend(srv.port(), "GET", "/vandrel/nothing"), std::exception);
}

TEST(ShutdownTest, CleanupWaitsWithinTheTimeoutAndLogsTheDeadline) {
  struct Case {
    int timeout_seconds;
    bool deadline_logged;
  } cases[] = {{5, false}, {0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout_seconds);
    LogCapture log;
    config::HTTP h;
    h.Host = "127.0.0.1";
    h.Port = FreePort();
    h.ShutdownTimeout = c.timeout_seconds;
    Cleanup cleanup = InitHTTPServer(NewTagContext(Context(), "__main__"), h, TestEngine());
    auto conn = ConnectWhenUp(h.Port);
    conn->Raw("GET /vandrel/slow?ms=500 HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(150ms);
    const auto start = std::chrono::steady_clock::now();
    cleanup();
    const auto waited = std::chrono::steady_clock::now() - start;
    auto lines = log.Find("context deadline exceeded");
    EXPECT_EQ(lines.size(), c.deadline_logged ? 1u : 0u);
    if (c.deadline_logged) {
      EXPECT_EQ(lines[0]["level"], "error");
      EXPECT_EQ(lines[0]["tag"], "__main__");
      EXPECT_LT(waited, 300ms);
    } else {
      EXPECT_GT(waited, 200ms);  // it waited for the request
    }
    EXPECT_EQ(conn->Read().status, 200);
  }
}

}  // namespace
}  // namespace vandrel::http::testing
