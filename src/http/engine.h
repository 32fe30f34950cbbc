// Engine: the service's HTTP router. Routes are matched on the decoded URL path exactly and
// case-sensitively; a path that has no route but would have one with a trailing slash added or
// removed is redirected (301 for GET, 307 otherwise) before any middleware runs; everything
// else without a route (a wrong method included) runs the middleware chain and the no-route
// handler. InitHTTPEngine builds the service's engine: run mode, middleware in order, the
// registrar's routes and, when enabled, the API document viewer.
//
// Thread safety: an Engine is built once at start and not changed after the first request;
// ServeHTTP may then run on any number of connection tasks at once. The instruments it counts
// requests into are safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "http/http_metrics.h"
#include "http/request.h"
#include "http/settings.h"
#include "metrics/registry.h"

namespace vandrel::http {

class Engine;

// Routes under a common path prefix.
class RouterGroup {
 public:
  RouterGroup(Engine& engine, std::string base) : engine_(engine), base_(std::move(base)) {}
  void GET(const std::string& relative_path, HandlerFunc handler);
  void POST(const std::string& relative_path, HandlerFunc handler);
  void Handle(const std::string& method, const std::string& relative_path, HandlerFunc handler);

 private:
  Engine& engine_;
  const std::string base_;
};

// A route registrar: tells the prefixes it serves and mounts its routes.
class IRouter {
 public:
  virtual ~IRouter() = default;
  virtual std::vector<std::string> Prefixes() const = 0;
  virtual Error Register(Engine& engine) = 0;
};

class Engine {
 public:
  // `debug` prints each route on standard output as it is added. With `metrics`, every
  // request is counted by route pattern and answer status.
  // REQUIRES: `*metrics` outlives the engine.
  explicit Engine(bool debug, HTTPMetrics* metrics = nullptr) : debug_(debug), metrics_(metrics) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Appends middleware; it runs for routes added later and for requests without a route.
  void Use(HandlerFunc middleware);
  // Adds a route. A path ending in "/*name" matches every path below it; the rest of the path
  // (with its leading "/") is the request's Param().
  void Handle(const std::string& method, const std::string& path, HandlerFunc handler);
  // The handler for requests that match no route (after the middleware).
  void NoRoute(HandlerFunc handler);
  RouterGroup Group(std::string relative_path) {
    return RouterGroup(*this, std::move(relative_path));
  }

  // Routes `r` and runs its chain; the answer is left in `r`.
  void ServeHTTP(Request& r) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;  // as added, the label of its requests in the metrics
    std::string path;     // without the catch-all part
    bool catch_all = false;
    HandlersChain chain;
  };
  // The route for (method, path), or null; `*param` gets the catch-all part.
  const Route* Find(std::string_view method, const std::string& path, std::string* param) const;
  bool AnyRoute(const std::string& path) const;
  void Redirect(Request& r) const;
  // Routes and runs the chain; the route's pattern (or what stood in for one) in `*route`.
  void Dispatch(Request& r, std::string_view* route) const;

  const bool debug_;
  HTTPMetrics* const metrics_;
  HandlersChain middleware_;
  HandlerFunc no_route_;
  HandlersChain no_route_chain_;
  std::vector<Route> routes_;
};

// The settings the engine is built from.
struct EngineSettings {
  std::string run_mode;  // "debug" (also when empty), "release" or "test"
  bool swagger = false;
  ServerSettings server;  // the body limit and the access log's body length
  CorsSettings cors;
  GzipSettings gzip;
  // Counts requests by route and status; null: not counted.
  HTTPMetrics* metrics = nullptr;
};

// Builds the service's router: run mode check, the no-route answer, the middleware chain
// (trace id, body copy, access log for the registrar's prefixes; fault catching; CORS and
// compression when enabled), the registrar's routes and, when Swagger is on, GET
// "/vandrel/swagger/*any". Fails for an unknown run mode or CORS settings that are rejected.
Result<std::shared_ptr<Engine>> InitHTTPEngine(const EngineSettings& settings, IRouter& registrar);

// What the observability routes answer from.
struct ObservabilityRoutes {
  // Rendered for GET /metrics. REQUIRES: outlives the engine.
  const metrics::Registry* registry = nullptr;
  // Whether the service's peers are usable: none, or the reason ("redis: ..."). Runs on the
  // connection task of each GET /healthz.
  std::function<Error()> health;
};

// Adds GET "/metrics" (the registry in the Prometheus text format) and GET "/healthz" (200
// {"status":"ok"}, or 503 {"status":"unavailable","reason":"..."}). They lie outside the
// registrar's prefixes, so they get no trace id, body copy or access-log line.
void MountObservability(Engine& engine, ObservabilityRoutes routes);

}  // namespace vandrel::http
