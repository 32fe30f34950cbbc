/*
 * Builds engines that carry the tests' own routes, tracks requests that are deliberately slow, and
 * performs single TLS exchanges. The /slow handler raises slow_started under slow_mu and signals
 * slow_cv before it sleeps, which is what WaitForSlowRequests wakes on. The counter belongs to the
 * process and is never reset, so a test should read SlowRequestsStarted first and wait for that
 * value plus its own requests.
 */
#include "unit/http/harness.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace vandrel::http::testing {
namespace {

std::mutex slow_mu;
std::condition_variable slow_cv;
int slow_started = 0;  // guarded by slow_mu

}  // namespace

int SlowRequestsStarted() {
  std::lock_guard lock(slow_mu);
  return slow_started;
}

bool WaitForSlowRequests(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(slow_mu);
  // The predicate is checked before waiting, so a count already reached returns true at once.
  return slow_cv.wait_for(lock, limit, [&] { return slow_started >= count; });
}

Error TestRoutes::Register(Engine& engine) {
  (void)service_.Register(engine);
  RouterGroup g = engine.Group("/vandrel");
  g.GET("/fault", [](Request&) -> void { throw std::runtime_error("boom at 100%"); });
  g.POST("/echo", [](Request& r) {
    auto body = r.ReadAllBody();
    if (!body.ok()) {
      ResError(r, body.error());
      return;
    }
    ResJSON(r, 200, json::Value{{"body", *body}});
  });
  g.GET("/error", [](Request& r) { ResError(r, Error(r.Query("text"))); });
  g.GET("/slow", [](Request& r) {
    {
      // The lock is dropped before the sleep; held through it, it would stall the other slow
      // requests and every waiter.
      std::lock_guard lock(slow_mu);
      ++slow_started;
    }
    slow_cv.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(r.Query("ms"))));
    ResJSON(r, 200, json::Value("done"));
  }, RouteKind::kWaits);
  g.GET("/static/logo.png", [](Request& r) { ResJSON(r, 200, json::Value("png")); });
  return {};
}

std::string TlsStatusLine(int port,
                          const std::function<void(boost::asio::ssl::context&)>& configure) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  configure(ctx);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, ctx);
  stream.next_layer().connect(
      {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  boost::system::error_code ec;
  stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return "handshake: " + ec.message();
  const std::string req = "GET /vandrel/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  asio::write(stream, asio::buffer(req), ec);
  if (ec) return "write: " + ec.message();
  // Exactly the length of "HTTP/1.1 404". A connection closed before 12 bytes arrive ends as a
  // "read: " error.
  std::string out(12, '\0');
  asio::read(stream, asio::buffer(out.data(), out.size()), ec);
  if (ec) return "read: " + ec.message();
  return out;
}

std::shared_ptr<Engine> TestEngine(EngineSettings settings) {
  static TestRoutes routes;
  // Only an empty mode is replaced, so a test may still choose its own.
  if (settings.run_mode.empty()) settings.run_mode = "test";
  auto engine = InitHTTPEngine(settings, routes);
  if (!engine.ok()) throw std::runtime_error(engine.error().message());
  return *engine;
}

}  // namespace vandrel::http::testing
