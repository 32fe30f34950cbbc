// The server: listen address, TLS, a failure to listen, graceful shutdown, keep-alive and
// "Expect: 100-continue", body framing, and its bounds (threads, connections, time, body bytes).
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <filesystem>
#include <future>

#include "harness.h"
#include "raw_client.h"
#include "support/free_port.h"
#include "support/process.h"

namespace vandrel::http::testing {
namespace {

namespace asio = boost::asio;
using vandrel::testing::FreePort;
using vandrel::testing::GzipCompress;
using vandrel::testing::HttpConnection;
using vandrel::testing::HttpSend;
using vandrel::testing::RawClient;
using namespace std::chrono_literals;

// Linux lists one entry per thread of the process in this directory, so the count covers the
// test's own threads too; callers compare it with a count taken earlier.
int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Waits up to `limit` for `done`.
template <class Pred>
bool Eventually(Pred done, std::chrono::milliseconds limit = 10s) {
  // Tests the condition first and sleeps after, so a condition that already holds costs no wait.
  for (const auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (done()) return true;
  }
  // One last look after the deadline, for a condition that became true during the final sleep. It
  // also means that `done` runs at least once, even with a limit of zero.
  return done();
}

// "Connection: close" makes the server close after its answer, which is the signal
// `RawClient::Closed` waits for. `extra_headers` must end each header with its own CRLF, because
// only the blank line is added here. `body_start` may be shorter than the declared length; the
// caller then sends the rest.
std::string EchoRequest(const std::string& extra_headers, const std::string& body_start) {
  return "POST /vandrel/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra_headers +
         "\r\n" + body_start;
}

// Connects, retrying while the server is still coming up.
std::unique_ptr<HttpConnection> ConnectWhenUp(int port) {
  // A refused connection shows up as an exception from the constructor. A hundred tries with 20 ms
  // between them give the server about two seconds.
  for (int i = 0; i < 100; ++i) {
    try {
      return std::make_unique<HttpConnection>(port);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  throw std::runtime_error("server did not come up");
}

// The host is left empty, so the address is just ":" and the port, and the log line has to show it
// in the same form.
TEST(ServerTest, EmptyHostListensEverywhere) {
  LogCapture log;
  ServerSettings h;
  h.port = FreePort();
  auto server = Server::New(h, TestEngine(), NewTagContext(Context(), "__main__"));
  EXPECT_EQ(server->address(), ":" + std::to_string(h.port));
  // The failure function can run on the serving thread, so it records a failure instead of using
  // an ASSERT, which would only return from the lambda.
  server->Start([](const Error& e) { ADD_FAILURE() << e.message(); });
  // `Start` does not wait for the socket, so sending a request before this could be refused.
  ASSERT_TRUE(server->WaitListening().ok());
  EXPECT_EQ(HttpSend(h.port, "GET", "/vandrel/nothing").status, 404);
  auto running = log.Find("HTTP server is running at ");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0]["msg"], "HTTP server is running at :" + std::to_string(h.port) + ".");
  EXPECT_EQ(running[0]["tag"], "__main__");
  // An Error converts to true when it holds a failure; false means the server stopped within the
  // second.
  EXPECT_FALSE(server->Shutdown(std::chrono::steady_clock::now() + 1s));
}

// InitHTTPServer returns at once; the address in use reaches the caller's failure function on
// the serving thread (the service ends the process there).
TEST(ServerTest, PortInUseIsHandedToTheFailureFunction) {
  LogCapture log;
  // Keeps the port taken for the whole test, so the bind below has to fail.
  RunningServer busy(TestEngine());
  ServerSettings h;
  h.host = "127.0.0.1";
  h.port = busy.port();
  // Shared, because the callback holds its own reference and runs on another thread.
  auto failed = std::make_shared<std::promise<std::string>>();
  auto cleanup = InitHTTPServer(Context(), h, TestEngine(),
                                [failed](const Error& e) { failed->set_value(e.message()); });
  // Success here is part of the check: the call itself reports no error even though the port is
  // taken.
  ASSERT_TRUE(cleanup.ok());
  // The future may be fetched after the callback has already set the value; the promise keeps it.
  auto f = failed->get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(),
            "listen tcp 127.0.0.1:" + std::to_string(h.port) + ": bind: Address already in use");
}

// Makes a new self-signed certificate and key for each test, in a temporary directory, so no key
// has to be stored with the sources.
class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = dir_.path() + "/cert.pem";
    key_ = dir_.path() + "/key.pem";
    // Needs the openssl command on the machine. "-nodes" leaves the key without a passphrase, so
    // the server can load it unattended.
    vandrel::testing::Process openssl({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                       "-keyout", key_, "-out", cert_, "-days", "1", "-subj",
                                       "/CN=127.0.0.1"});
    // A fatal failure in SetUp keeps the test body from running, so the tests never start with
    // missing files.
    ASSERT_EQ(openssl.Wait(30s), 0) << openssl.Stderr();
  }

  // Handshakes offering exactly `version`; on success sends one request and returns its status
  // line, else the handshake error.
  std::string Exchange(int port, int version) {
    return TlsStatusLine(port, [version](asio::ssl::context& ctx) {
      SSL_CTX_set_security_level(ctx.native_handle(), 0);  // let the client offer old versions
      // The same value as minimum and maximum leaves the client a single version to offer, so the
      // outcome depends on the server's minimum alone.
      SSL_CTX_set_min_proto_version(ctx.native_handle(), version);
      SSL_CTX_set_max_proto_version(ctx.native_handle(), version);
      ctx.set_verify_mode(asio::ssl::verify_none);
    });
  }

  vandrel::testing::TempDir dir_;
  std::string cert_, key_;
};

TEST_F(TLSTest, MinimumVersionIsTLS12) {
  LogCapture log;
  ServerSettings h;
  h.cert_file = cert_;
  h.key_file = key_;
  RunningServer srv(TestEngine(), h);
  // A 404 is a full success here: the handshake worked and the request went through the engine,
  // which has no such route.
  EXPECT_EQ(Exchange(srv.port(), TLS1_2_VERSION), "HTTP/1.1 404");
  EXPECT_EQ(Exchange(srv.port(), TLS1_3_VERSION), "HTTP/1.1 404");
  const std::string old = Exchange(srv.port(), TLS1_1_VERSION);
  EXPECT_EQ(old.rfind("handshake: ", 0), 0u) << old;
  // Looks for "version" so that a handshake failing for some other reason, such as a bad
  // certificate, does not pass for a refused protocol.
  EXPECT_NE(old.find("version"), std::string::npos) << old;
}

// TLS needs both files. With the certificate alone the server speaks plain HTTP, and a plain
// client gets its 404.
TEST_F(TLSTest, OneFileAloneServesPlainHTTP) {
  LogCapture log;
  ServerSettings h;
  h.cert_file = cert_;
  RunningServer srv(TestEngine(), h);
  EXPECT_EQ(HttpSend(srv.port(), "GET", "/vandrel/nothing").status, 404);
}

TEST_F(TLSTest, UnreadableCertificateIsAServingFailure) {
  LogCapture log;
  ServerSettings h;
  h.host = "127.0.0.1";
  h.cert_file = dir_.path() + "/missing.pem";
  h.key_file = key_;
  // Creating the server succeeds although the certificate file is missing; the error appears only
  // once it is started.
  auto server = Server::New(h, TestEngine(), Context());
  std::promise<std::string> failed;
  server->Start([&](const Error& e) { failed.set_value(e.message()); });
  auto f = failed.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // Checks only that the message names the file, since the wording around it comes from elsewhere.
  EXPECT_NE(f.get().find("missing.pem"), std::string::npos);
  // Returns the failure and does not block, so a caller waiting for the server to come up is not
  // left hanging.
  EXPECT_FALSE(server->WaitListening().ok());
}

TEST(ShutdownTest, IdleConnectionsCloseAndRequestsInProgressFinish) {
  LogCapture log;
  RunningServer srv(TestEngine());
  HttpConnection idle(srv.port());
  EXPECT_EQ(idle.Send("GET", "/vandrel/nothing").status, 404);  // now idle, kept alive

  HttpConnection busy(srv.port());
  // The counter is not reset between tests, so the test waits for one more than the value it read
  // before sending.
  const int started = SlowRequestsStarted();
  // `Raw` only sends. The answer is read after the shutdown call, so the request is sure to be in
  // progress when it comes.
  busy.Raw("GET /vandrel/slow?ms=800 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(WaitForSlowRequests(started + 1, 10s));  // the request is in its handler

  // A deadline that has passed: the idle connection goes, the running request is reported.
  Error err = srv.server().Shutdown(std::chrono::steady_clock::now());
  // With the deadline already past, Shutdown does not wait: it returns this error while the
  // handler is still running.
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_TRUE(idle.ClosedByPeer());
  // The deadline ends the waiting and not the request, which still gets its complete answer.
  auto res = busy.Read();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "\"done\"");
  EXPECT_EQ(res.Header("Connection").value_or(""), "close");  // keep-alive is off now
  EXPECT_TRUE(busy.ClosedByPeer());
  // No new connections are accepted.
  EXPECT_THROW(HttpSend(srv.port(), "GET", "/vandrel/nothing"), std::exception);
}

// A request takes 500 ms. With a timeout of 5 s the cleanup waits for it and logs nothing; with 0
// it gives up at once and logs the deadline.
TEST(ShutdownTest, CleanupWaitsWithinTheTimeoutAndLogsTheDeadline) {
  struct Case {
    int timeout_seconds;
    bool deadline_logged;
  } cases[] = {{5, false}, {0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout_seconds);
    LogCapture log;
    ServerSettings h;
    h.host = "127.0.0.1";
    h.port = FreePort();
    h.shutdown_timeout = c.timeout_seconds;
    auto cleanup = InitHTTPServer(NewTagContext(Context(), "__main__"), h, TestEngine(),
                                  [](const Error& e) { ADD_FAILURE() << e.message(); });
    // Fatal, because the cleanup function is taken out of this result below.
    ASSERT_TRUE(cleanup.ok());
    // InitHTTPServer returns before the socket is listening, hence the connection with retries.
    auto conn = ConnectWhenUp(h.port);
    const int started = SlowRequestsStarted();
    conn->Raw("GET /vandrel/slow?ms=500 HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(WaitForSlowRequests(started + 1, 10s));
    // Taken once the handler is known to be running, so part of the 500 ms may already be gone.
    // The bounds leave room for that: more than 200 ms when it waits, less than 300 ms when it
    // does not.
    const auto start = std::chrono::steady_clock::now();
    cleanup->Run();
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
    // Expected in both cases: even after the logged deadline the client gets its answer.
    EXPECT_EQ(conn->Read().status, 200);
  }
}

// One connection serves every request here, so an error in where a body ends would spoil the next
// answer.
TEST(ServerTest, KeepAliveContinueAndABodyPastTheLimit) {
  LogCapture log;
  EngineSettings es;
  es.server.max_content_length = 10;
  ServerSettings h;
  // The engine and the server each have their own setting for the limit; both are set to 10 so
  // that they agree.
  h.max_content_length = 10;
  RunningServer srv(TestEngine(es), h, ServerLimitsFor(h));
  HttpConnection conn(srv.port());
  // The body is sent only once the server asks for it.
  conn.Raw(
      "POST /vandrel/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
      "Expect: 100-continue\r\n\r\n");
  // The interim 100 is read as an answer of its own; the 200 follows only after the body has been
  // sent.
  EXPECT_EQ(conn.Read().status, 100);
  conn.Raw("hello");
  auto res = conn.Read();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"body":"hello"})");
  // Twice the limit: the handler sees the first 10 bytes, the rest is dropped and the same
  // connection serves the next request.
  res = conn.Send("POST", "/vandrel/echo", {}, "0123456789abcdefghij");
  EXPECT_EQ(res.body, R"({"body":"0123456789"})");
  EXPECT_EQ(conn.Send("GET", "/vandrel/nothing").status, 404);
  // The dropped bytes must not stay on the server's account either, or the shared cap would shrink
  // with each oversized body.
  EXPECT_EQ(srv.server().held_body_bytes(), 0);
}

// The rule the table checks: a Transfer-Encoding is accepted only if it is "chunked" once, in any
// letter case, in HTTP/1.1 and without a Content-Length. Anything else leaves room for two readers
// of the stream to disagree on where the body ends, so it gets a 400 and the connection is closed.
TEST(ServerTest, TransferEncodingOtherThanChunkedIsRefused) {
  LogCapture log;
  RunningServer srv(TestEngine());
  // One chunk of 5 bytes, then the chunk of length 0 that ends the body.
  const std::string chunked_hello = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // Has no "Connection: close", so a close after a 400 is the server's own decision and an
  // accepted request leaves the connection usable.
  const std::string post = "POST /vandrel/echo HTTP/1.1\r\nHost: x\r\n";
  const std::vector<Case> cases = {
      {"xchunked with a length",
       post + "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"xchunked alone", post + "Transfer-Encoding: xchunked\r\n\r\n" + chunked_hello, 400},
      {"gzip alone", post + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"chunked, gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + chunked_hello, 400},
      {"gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked_hello, 400},
      {"chunked twice",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_hello,
       400},
      {"chunked then a length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" + chunked_hello, 400},
      {"a length then chunked",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_hello, 400},
      {"chunked in HTTP/1.0",
       "POST /vandrel/echo HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked_hello,
       400},
      {"empty", post + "Transfer-Encoding: \r\nContent-Length: 5\r\n\r\nhello", 400},
      {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n" + chunked_hello, 200},
      {"Chunked, any letter case", post + "Transfer-Encoding: Chunked \r\n\r\n" + chunked_hello,
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, since a refused request ends the one it came on.
    HttpConnection conn(srv.port());
    conn.Raw(c.request);
    const auto res = conn.Read();
    EXPECT_EQ(res.status, c.status);
    if (c.status == 400) {
      // Both the header and the close are checked: bytes left over from a refused body must not be
      // read as another request.
      EXPECT_EQ(res.Header("Connection"), "close");
      EXPECT_TRUE(conn.ClosedByPeer());
    } else {
      EXPECT_EQ(res.body, R"({"body":"hello"})");
      EXPECT_EQ(conn.Send("GET", "/vandrel/nothing").status, 404);  // still in step
    }
  }
}

// A server with one thread per connection would need 500 threads here; this one has to stay within
// its configured pools.
TEST(ServerLimitsTest, ThreadsStayFewWithManyConnectionsTricklingBodies) {
  LogCapture log;
  // Taken before the server exists, so the difference counts only what the server adds.
  const int before = ThreadCount();
  ServerLimits limits;
  RunningServer srv(TestEngine(), {}, limits);
  constexpr int kClients = 500;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(srv.port()));
    ASSERT_TRUE(clients.back()->connected());
    // Declares a million bytes and sends five, which leaves each request waiting in the middle of
    // its body.
    ASSERT_TRUE(clients.back()->Send(EchoRequest("Content-Length: 1000000\r\n", "{\"a\":")));
  }
  // Waits until all have been accepted; a count taken earlier could miss threads started for later
  // connections.
  ASSERT_TRUE(Eventually([&] { return srv.server().open_connections() == kClients; }))
      << srv.server().open_connections();
  // One more byte from every client wakes all the connections at about the same time, the moment
  // at which extra threads would show.
  for (auto& c : clients) ASSERT_TRUE(c->Send("1"));
  // The bound follows the pool sizes and not the number of clients, with two threads to spare.
  EXPECT_LE(ThreadCount() - before, limits.io_threads + limits.handler_threads + 2);
  // The server still answers others at once.
  EXPECT_EQ(HttpSend(srv.port(), "GET", "/vandrel/nothing").status, 404);
  // Closes all the sockets in the middle of their bodies; the server must then give back
  // everything it held for them.
  clients.clear();
  EXPECT_TRUE(Eventually([&] { return srv.server().held_body_bytes() == 0; }));
}

// Waiting routes run on the handler pool: with every thread and waiting place taken, the next
// is answered 429 in the API's envelope at once, while light routes (an unknown path, a probe)
// are still answered on the I/O threads; the held requests then finish.
TEST(ServerLimitsTest, BusyWaitingRoutesNeverDelayLightOnes) {
  LogCapture log;
  // These are declared before the engine and the server because the handler captures them by
  // reference and must not outlive them.
  std::promise<void> release;
  // A shared future, since several handlers wait for the same release.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  auto engine = TestEngine();
  // Blocks its handler thread until the release. `entered` goes up before the wait, so it counts
  // the requests that got a thread, including those still held.
  engine->Handle("GET", "/vandrel/held", [&](Request& r) {
    ++entered;
    released.wait();
    r.Write(200, "text/plain", "held");
  }, RouteKind::kWaits);
  // An empty Error means healthy, so "/livez" answers 200.
  MountObservability(*engine, {.live = [] { return Error(); }});
  // Two threads and one waiting place take three held requests; the fourth has nowhere to go.
  RunningServer srv(engine, {}, ServerLimits{.handler_threads = 2, .waiting_requests = 1});

  std::vector<std::unique_ptr<HttpConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<HttpConnection>(srv.port()));
    held.back()->Raw("GET /vandrel/held HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Stays at 2 because both threads are blocked.
  ASSERT_TRUE(Eventually([&] { return entered.load() == 2; }));  // the third one waits

  const auto refused = HttpSend(srv.port(), "GET", "/vandrel/held");
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(refused.body.find("请求过于频繁"), std::string::npos) << refused.body;
  EXPECT_EQ(HttpSend(srv.port(), "GET", "/vandrel/nothing").status, 404);
  EXPECT_EQ(HttpSend(srv.port(), "GET", "/livez").status, 200);
  EXPECT_EQ(entered.load(), 2);  // nothing of the above reached a handler thread

  // Frees both blocked handlers at once. The third request then gets a thread and finds the future
  // already set, so it does not block.
  release.set_value();
  for (auto& conn : held) EXPECT_EQ(conn->Read().body, "held");
  // Three and not four: the refused request never ran its handler, not even after the threads
  // became free.
  EXPECT_EQ(entered.load(), 3);
}

TEST(ServerLimitsTest, ConnectionsOverTheCapWaitForAFreeSlot) {
  LogCapture log;
  ServerLimits limits;
  limits.max_connections = 2;
  RunningServer srv(TestEngine(), {}, limits);
  // Held by pointer so that this one connection can be closed early while `b` stays open.
  auto a = std::make_unique<HttpConnection>(srv.port());
  HttpConnection b(srv.port());
  // An answer on each connection proves that the server has accepted it, so both slots are taken
  // before the third client arrives.
  EXPECT_EQ(a->Send("GET", "/vandrel/nothing").status, 404);  // both kept alive
  EXPECT_EQ(b.Send("GET", "/vandrel/nothing").status, 404);

  // The third waits in the listen backlog: connected, but nothing read or answered.
  RawClient c(srv.port());
  // The kernel completes the TCP handshake for a listening socket before the server accepts, so
  // the client counts as connected although it has no slot.
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send("GET /vandrel/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string received;
  // False means that 300 ms passed without a close; the empty `received` below adds that no answer
  // came either.
  EXPECT_FALSE(c.Closed(300ms, &received));
  EXPECT_EQ(received, "");
  EXPECT_EQ(srv.server().open_connections(), 2);

  a.reset();  // a slot frees
  // The request was sent long before, so it is answered without being sent again, and its
  // "Connection: close" then ends the stream.
  EXPECT_TRUE(c.Closed(10s, &received));
  EXPECT_EQ(received.rfind("HTTP/1.1 404", 0), 0u) << received;
  // The other connection kept its slot throughout.
  EXPECT_EQ(b.Send("GET", "/vandrel/nothing").status, 404);
}

// The client keeps sending, so a limit on idle time would never strike; only a limit on the whole
// request ends the slow one.
TEST(ServerLimitsTest, WholeRequestTimeLimitIncludesTheBody) {
  LogCapture log;
  ServerLimits limits;
  limits.request_timeout = 500ms;
  RunningServer srv(TestEngine(), {}, limits);
  struct Case {
    std::string name;
    int length;  // declared; the body is sent one byte every 50 ms
    bool answered;
  } cases[] = {
      {"five bytes in 250 ms", 5, true},
      {"a hundred bytes in 5 s", 100, false},
  };
  // At 50 ms a byte, five bytes take about 250 ms and fit into the 500 ms limit. A hundred would
  // take 5 s, so the server closes after roughly ten.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    RawClient client(srv.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(
        client.Send(EchoRequest("Content-Length: " + std::to_string(c.length) + "\r\n", "")));
    std::string received;
    bool closed = false;
    int sent = 0;
    // `Closed` also sets the pace: it waits up to 50 ms for a close, and the next byte goes out
    // when none came. A failed send ends the loop as well.
    for (; sent < c.length && !closed; ++sent) {
      if (!client.Send("a")) break;
      closed = client.Closed(50ms, &received);
    }
    // All bytes sent, or a send failed: waits up to 10 s more for the answer and the close.
    if (!closed) closed = client.Closed(20 * 500ms, &received);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(closed);
    if (c.answered) {
      EXPECT_EQ(received.rfind("HTTP/1.1 200", 0), 0u) << received;
    } else {
      // The slow request is cut off without any answer.
      EXPECT_EQ(received, "");
      EXPECT_LT(sent, c.length);
      // The clock starts before the connection is made, so a smaller value would mean that the
      // server gave up before its limit.
      EXPECT_GE(elapsed, 500ms);
      EXPECT_LT(elapsed, 20 * 500ms);
    }
  }
}

TEST(ServerLimitsTest, ClientThatNeverReadsItsAnswerIsClosed) {
  LogCapture log;
  ServerLimits limits;
  limits.write_timeout = 500ms;
  RunningServer srv(TestEngine(), {}, limits);
  // An answer of 16 MiB cannot sit in the loopback's socket buffers (a few MiB each way).
  RawClient client(srv.port());
  // 16 << 20 is 16,777,216 bytes. The echo sends them all back, so the answer is at least as large
  // as the request.
  const std::string body(16 << 20, 'a');
  ASSERT_TRUE(
      client.Send(EchoRequest("Content-Length: " + std::to_string(body.size()) + "\r\n", body)));
  // The client has not read a byte, so the server cannot have finished with it yet; this makes
  // sure the wait below starts from an open connection.
  ASSERT_EQ(srv.server().open_connections(), 1);
  // Closed within the limit plus the time to build the answer, which a sanitizer build on a
  // loaded machine takes seconds for: the bound is what matters, not the speed.
  EXPECT_TRUE(Eventually([&] { return srv.server().open_connections() == 0; }, 60s));
}

TEST(ServerLimitsTest, BodiesOverTheSharedCapAreAnswered503) {
  LogCapture log;
  EngineSettings es;
  es.server.max_content_length = 1000;
  ServerLimits limits;
  // Each body may have 1000 bytes and all of them together 1500, so two full bodies do not fit at
  // the same time.
  limits.max_body = 1000;
  limits.max_total_body = 1500;
  RunningServer srv(TestEngine(es), {}, limits);

  // One request holds 1000 of the 1500 bytes while its body is still coming.
  RawClient holder(srv.port());
  // Declares 1000 bytes and sends 10.
  ASSERT_TRUE(holder.Send(EchoRequest("Content-Length: 1000\r\n", std::string(10, 'h'))));
  // The full declared length is counted from the start, not the ten bytes that have arrived.
  ASSERT_TRUE(Eventually([&] { return srv.server().held_body_bytes() == 1000; }));

  struct Case {
    std::string name;
    std::string body;
    bool gzip;
    int status;
  };
  // With 1000 bytes already held, another 1000 makes 2000 and is over the cap, while 400 makes
  // 1400 and fits. The gzip body fits as it arrives and goes over only while it is expanded.
  const std::vector<Case> cases = {
      {"1000 plain bytes", std::string(1000, 'p'), false, 503},
      {"400 plain bytes", std::string(400, 'p'), false, 200},
      // About 30 bytes that expand to 1000: the expanded bytes count too.
      {"gzip of 1000 bytes", GzipCompress(std::string(1000, 'z')), true, 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(srv.port());
    vandrel::testing::HeaderList headers;
    if (c.gzip) headers.emplace_back("Content-Encoding", "gzip");
    const auto res = conn.Send("POST", "/vandrel/echo", headers, c.body);
    EXPECT_EQ(res.status, c.status);
    // The refusal is temporary, so it tells the client when to try again, and the connection is
    // closed.
    if (c.status == 503) {
      EXPECT_EQ(res.Header("Retry-After"), "1");
      EXPECT_TRUE(conn.ClosedByPeer());
    }
  }
  // 10 + 990 makes the declared 1000, so the first request can finish: the refusals in between did
  // not harm it.
  ASSERT_TRUE(holder.Send(std::string(990, 'h')));
  std::string received;
  EXPECT_TRUE(holder.Closed(10s, &received));
  EXPECT_EQ(received.rfind("HTTP/1.1 200", 0), 0u) << received;
  // Waits for the room to be given back; without this the 1000-byte bodies below could still meet
  // the old reservation.
  EXPECT_TRUE(Eventually([&] { return srv.server().held_body_bytes() == 0; }));
  // With the room back, the bodies refused before are taken.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vandrel::testing::HeaderList headers;
    if (c.gzip) headers.emplace_back("Content-Encoding", "gzip");
    // Sent one after another, each body has the whole 1500 bytes to itself, and even the gzip body
    // with its expanded 1000 fits.
    EXPECT_EQ(HttpSend(srv.port(), "POST", "/vandrel/echo", headers, c.body).status, 200);
  }
}

}  // namespace
}  // namespace vandrel::http::testing
