// Test harness of the HTTP interface: a log capture that parses the JSON log lines, a server on
// a free loopback port running a given engine, and a route registrar with the service's routes
// plus a few test routes (a fault, an echo of the body, an error with a given text, a slow
// answer).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/engine.h"
#include "http/inspect/inspect.h"
#include "http/response.h"
#include "http/server.h"
#include "json/codec.h"
#include "log/log.h"
#include "support/http_client.h"
#include "support/log_capture.h"

namespace vandrel::http::testing {

// Captures the log as JSON lines for the life of the object.
class LogCapture {
 public:
  LogCapture() : writer_(std::make_shared<vandrel::testing::CapturedLog>()) {
    log::SetOutput(writer_);
    log::SetFormatter("json");
    log::SetLevel(log::kDebug);
    log::SetVersion("v-test");
  }
  ~LogCapture() { log::SetOutput(nullptr); }

  std::vector<json::Value> Lines() const {
    std::vector<json::Value> out;
    for (const std::string& line : writer_->Lines()) out.push_back(json::Value::parse(line));
    return out;
  }
  // Lines whose "msg" begins with `prefix`.
  std::vector<json::Value> Find(const std::string& prefix) const {
    std::vector<json::Value> out;
    for (auto& line : Lines()) {
      if (line.value("msg", "").rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }
  // The access-log lines.
  std::vector<json::Value> Access() const { return Find("[http] "); }

 private:
  std::shared_ptr<vandrel::testing::CapturedLog> writer_;
};

// The service's routes and a few of the tests' own under the same prefix. Defined in
// harness.cpp, so that the fault route's code has one copy with one line table: the fault test
// looks for the throwing line in the logged stack.
class TestRoutes : public IRouter {
 public:
  std::vector<std::string> Prefixes() const override { return service_.Prefixes(); }
  Error Register(Engine& engine) override;

 private:
  Router service_{DBClient(DBClientBll())};
};

// A server on 127.0.0.1 and a free port, serving `engine`; shut down with the object.
class RunningServer {
 public:
  explicit RunningServer(std::shared_ptr<Engine> engine, ServerSettings settings = {},
                         ServerLimits limits = {}) {
    settings.host = "127.0.0.1";
    settings.port = 0;
    server_ =
        Server::New(settings, std::move(engine), NewTagContext(Context(), "__main__"), limits);
    server_->Start([](const Error& err) { ADD_FAILURE() << "server failed: " << err.message(); });
    auto port = server_->WaitListening();
    if (!port.ok()) throw std::runtime_error(port.error().message());
    port_ = *port;
  }
  ~RunningServer() {
    (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }

  int port() const { return port_; }
  Server& server() { return *server_; }

 private:
  std::shared_ptr<Server> server_;
  int port_ = 0;
};

// Requests that have reached the handler of GET /vandrel/slow in this process so far, and a
// wait until `count` have (false when they have not within `limit`): a test acts while one is
// in its handler.
int SlowRequestsStarted();
bool WaitForSlowRequests(int count, std::chrono::milliseconds limit);

// An engine with the test routes.
std::shared_ptr<Engine> TestEngine(EngineSettings settings = {});

// One TLS exchange with the server on 127.0.0.1:`port`: a client context that `configure` sets
// up (versions, trust, a client certificate) handshakes, sends "GET /vandrel/nothing" and reads
// the answer's status line ("HTTP/1.1 404"); or the failed step's error, "handshake: <why>",
// "write: <why>" or "read: <why>".
std::string TlsStatusLine(int port,
                          const std::function<void(boost::asio::ssl::context&)>& configure);

}  // namespace vandrel::http::testing
