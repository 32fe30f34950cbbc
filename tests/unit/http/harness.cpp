#include "unit/http/harness.h"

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

std::shared_ptr<Engine> TestEngine(EngineSettings settings) {
  static TestRoutes routes;
  if (settings.run_mode.empty()) settings.run_mode = "test";
  auto engine = InitHTTPEngine(settings, routes);
  if (!engine.ok()) throw std::runtime_error(engine.error().message());
  return *engine;
}

}  // namespace vandrel::http::testing
