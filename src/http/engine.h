// Engine: the service's HTTP router. Routes are matched on the decoded URL path exactly and
// case-sensitively; a path that has no route but would have one with a trailing slash added or
// removed is redirected (301 for GET, 307 otherwise) before any middleware runs; everything
// else without a route (a wrong method included) runs the middleware chain and the no-route
// handler. Under the prefixes given to RequireTokens, a request without an accepted bearer
// token is answered 401 after the middleware, before any of that: it reaches no route, no
// redirect and no no-route handler. InitHTTPEngine builds the service's engine: run mode,
// middleware in order, the bearer tokens, the registrar's routes and, when enabled, the API
// document viewer.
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
#include "http/auth.h"
#include "http/http_metrics.h"
#include "http/request.h"
#include "http/settings.h"
#include "metrics/registry.h"

namespace vandrel::http {

class Engine;

// Whether a route's handler may wait on a peer (a database, the network). The server runs
// light routes on its I/O threads, so their handlers must never block; waiting routes run on
// its bounded pool of handler threads.
enum class RouteKind { kLight, kWaits };

// Routes under a common path prefix.
class RouterGroup {
 public:
  RouterGroup(Engine& engine, std::string base) : engine_(engine), base_(std::move(base)) {}
  void GET(const std::string& relative_path, HandlerFunc handler,
           RouteKind kind = RouteKind::kLight);
  void POST(const std::string& relative_path, HandlerFunc handler,
            RouteKind kind = RouteKind::kLight);
  void Handle(const std::string& method, const std::string& relative_path, HandlerFunc handler,
              RouteKind kind = RouteKind::kLight);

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
  void Handle(const std::string& method, const std::string& path, HandlerFunc handler,
              RouteKind kind = RouteKind::kLight);
  // The handler for requests that match no route (after the middleware).
  void NoRoute(HandlerFunc handler);
  RouterGroup Group(std::string relative_path) {
    return RouterGroup(*this, std::move(relative_path));
  }

  // From now on, every request whose decoded path begins with one of `prefixes` must bear one
  // of `tokens` ("Authorization: Bearer <token>"). One that does not runs the middleware and
  // then AnswerUnauthorized instead of its route, redirect or no-route handler; so a CORS
  // preflight, which the cross-origin layer answers and browsers send without credentials,
  // still gets its answer.
  // REQUIRES: every middleware has been added (Use); called at most once.
  void RequireTokens(std::vector<std::string> prefixes, std::shared_ptr<const BearerTokens> tokens);

  // Routes `r` and runs its chain; the answer is left in `r`.
  void ServeHTTP(Request& r) const;

  // Whether the request with this head and decoded path goes to a waiting route; false for no
  // route, and for a request RequireTokens refuses (its answer never waits, so it is given on
  // the I/O thread and takes no handler thread).
  bool MayWait(const Request::Header& header, const std::string& path) const;

  // Answers a request of a waiting route that found no room: the route's middleware runs
  // (access log, CORS, ...), and instead of its handler the answer is 429 "请求过于频繁" in
  // the API's error envelope.
  void ServeBusy(Request& r) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;  // as added, the label of its requests in the metrics
    std::string path;     // without the catch-all part
    bool catch_all = false;
    RouteKind kind = RouteKind::kLight;
    HandlersChain chain;
    HandlersChain busy_chain;  // a waiting route's middleware and the "too many requests" answer
  };
  // The route for (method, path), or null; `*param` gets the catch-all part.
  const Route* Find(std::string_view method, const std::string& path, std::string* param) const;
  bool AnyRoute(const std::string& path) const;
  // The verdict on a request under the token prefixes; kAdmitted for every other request.
  BearerTokens::Verdict Admission(const Request::Header& header, const std::string& path) const;
  void Redirect(Request& r) const;
  // Routes and runs the chain (the busy chain for `busy`); the route's pattern (or what stood
  // in for one) in `*route`.
  void Dispatch(Request& r, bool busy, std::string_view* route) const;
  void Serve(Request& r, bool busy) const;

  const bool debug_;
  HTTPMetrics* const metrics_;
  HandlersChain middleware_;
  HandlerFunc no_route_;
  HandlersChain no_route_chain_;
  std::vector<Route> routes_;
  // RequireTokens: the guarded prefixes, the tokens, and the middleware followed by the 401
  // answer, one chain per verdict that refuses.
  std::vector<std::string> token_prefixes_;
  std::shared_ptr<const BearerTokens> tokens_;
  HandlersChain no_token_chain_;
  HandlersChain wrong_token_chain_;
};

// The settings the engine is built from.
struct EngineSettings {
  std::string run_mode;  // "debug" (also when empty), "release" or "test"
  bool swagger = false;
  ServerSettings server;  // the body limit and the access log's body length
  CorsSettings cors;
  GzipSettings gzip;
  // The bearer tokens every request under the registrar's prefixes must bear (the API document
  // and unknown paths there included); null: none asked for, every caller is served.
  std::shared_ptr<const BearerTokens> tokens;
  // Counts requests by route and status; null: not counted.
  HTTPMetrics* metrics = nullptr;
};

// Builds the service's router: run mode check, the no-route answer, the middleware chain
// (trace id, body copy, access log for the registrar's prefixes; fault catching; CORS and
// compression when enabled), the bearer tokens for the registrar's prefixes when given
// (RequireTokens), the registrar's routes and, when Swagger is on, GET
// "/vandrel/swagger/*any". Fails for an unknown run mode or CORS settings that are rejected.
Result<std::shared_ptr<Engine>> InitHTTPEngine(const EngineSettings& settings, IRouter& registrar);

// What the probe and observability routes answer from. Each runs on the HTTP server's I/O
// threads, so none of the functions may block.
struct ObservabilityRoutes {
  // Rendered for GET /metrics; null: no such route. REQUIRES: outlives the engine.
  const metrics::Registry* registry = nullptr;
  // Whether the service's peers are usable: none, or the reason ("redis: ..."); GET /healthz
  // when set.
  std::function<Error()> health;
  // Whether the process can go on serving (never a peer's state); GET /livez when set.
  std::function<Error()> live;
  // Whether the service can take jobs now; GET /readyz when set.
  std::function<Error()> ready;
};

// Adds GET "/metrics" (the registry in the Prometheus text format) and GET "/healthz",
// "/livez" and "/readyz" (200 {"status":"ok"}, or 503
// {"status":"unavailable","reason":"..."}), each for what `routes` holds. They lie outside the
// registrar's prefixes, so they get no trace id, body copy or access-log line.
void MountObservability(Engine& engine, ObservabilityRoutes routes);

}  // namespace vandrel::http
