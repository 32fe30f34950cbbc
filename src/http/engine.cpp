/*
 * Keeps routes in a linear list and answers a request by picking one prebuilt handler chain and
 * running it with Next(). Registration copies the current middleware into the new chain, so Use
 * has to come before Handle and RequireTokens; only the no-route chain is rebuilt when middleware
 * arrives later. Serve wraps Dispatch to count the outcome, and Dispatch tries token admission,
 * then a route, then a slash redirect, then the no-route chain. Requests receive pointers to
 * chains the engine owns, so routes must not be added while one is being served.
 */
#include "http/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "http/middleware.h"
#include "http/response.h"
#include "http/response_error.h"
#include "http/swagger_viewer.h"
#include "json/codec.h"

namespace vandrel::http {
namespace {

// An empty relative path returns the base untouched. Otherwise a doubled slash at the seam is
// dropped or a missing one added: "/api/" + "/x" and "/api" + "x" both give "/api/x".
std::string JoinPaths(const std::string& base, const std::string& relative) {
  if (relative.empty()) return base;
  std::string out = base;
  if (!out.empty() && out.back() == '/' && relative.front() == '/') out.pop_back();
  if ((out.empty() || out.back() != '/') && relative.front() != '/') out += '/';
  return out + relative;
}

// Escapes text for an HTML attribute or text node.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Both quote characters are replaced because Redirect puts the result inside a quoted href.
    // Working per input character means the "&" of an emitted entity is not escaped again.
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

void RouterGroup::GET(const std::string& relative_path, HandlerFunc handler, RouteKind kind) {
  Handle("GET", relative_path, std::move(handler), kind);
}

void RouterGroup::POST(const std::string& relative_path, HandlerFunc handler, RouteKind kind) {
  Handle("POST", relative_path, std::move(handler), kind);
}

void RouterGroup::Handle(const std::string& method, const std::string& relative_path,
                         HandlerFunc handler, RouteKind kind) {
  engine_.Handle(method, JoinPaths(base_, relative_path), std::move(handler), kind);
}

void Engine::Use(HandlerFunc middleware) {
  middleware_.push_back(std::move(middleware));
  // The no-route chain holds a copy of the middleware, so it is rebuilt here to include the new
  // entry. This lets NoRoute be called before Use.
  if (no_route_) NoRoute(no_route_);
}

void Engine::NoRoute(HandlerFunc handler) {
  no_route_ = std::move(handler);
  no_route_chain_ = middleware_;
  no_route_chain_.push_back(no_route_);
}

void Engine::Handle(const std::string& method, const std::string& path, HandlerFunc handler,
                    RouteKind kind) {
  Route route;
  route.method = method;
  route.kind = kind;
  route.pattern = path;
  route.path = path;
  const size_t star = path.rfind("/*");
  if (star != std::string::npos) {
    route.catch_all = true;
    route.path = path.substr(0, star + 1);
  }
  route.chain = middleware_;
  route.chain.push_back(std::move(handler));
  // Light routes keep an empty busy chain, so Dispatch has to check the kind before choosing it.
  if (kind == RouteKind::kWaits) {
    route.busy_chain = middleware_;
    route.busy_chain.push_back([](Request& r) { ResError(r, ErrTooManyRequests); });
  }
  if (debug_) {
    std::printf("[vandrel-debug] %-6s %-25s --> %zu handlers\n", method.c_str(), path.c_str(),
                route.chain.size());
    std::fflush(stdout);
  }
  routes_.push_back(std::move(route));
}

const Engine::Route* Engine::Find(std::string_view method, const std::string& path,
                                  std::string* param) const {
  // The first match in order of registration wins, so an earlier catch-all hides a later exact
  // route of the same method below it.
  for (const Route& route : routes_) {
    if (route.method != method) continue;
    if (route.catch_all) {
      if (path.compare(0, route.path.size(), route.path) == 0) {
        // Starting one character before the end of the prefix keeps the leading slash:
        // "/vandrel/swagger/a.css" yields "/a.css".
        if (param != nullptr) *param = path.substr(route.path.size() - 1);
        return &route;
      }
    } else if (route.path == path) {
      return &route;
    }
  }
  return nullptr;
}

bool Engine::AnyRoute(const std::string& path) const {
  for (const Route& route : routes_) {
    // The method is ignored, so a path registered only for GET also triggers the slash redirect
    // for a POST.
    if (route.catch_all ? path.compare(0, route.path.size(), route.path) == 0
                        : route.path == path) {
      return true;
    }
  }
  return false;
}

void Engine::Redirect(Request& r) const {
  // Toggle the slash on the path as received, so the location keeps its encoding.
  const std::string_view target = r.Target();
  // For "/a%20b/?x=1", q is 7: the slash is toggled on "/a%20b/" alone and "?x=1" is put back
  // afterwards. Without a query, q is npos and the whole target is taken.
  const size_t q = target.find('?');
  std::string location(target.substr(0, q));
  if (location.size() > 1 && location.back() == '/') {
    location.pop_back();
  } else {
    location += '/';
  }
  if (q != std::string_view::npos) location += target.substr(q);
  const bool get = r.Method() == "GET";
  // 307 obliges the client to repeat the same method and body, which 301 does not guarantee for a
  // POST.
  const int status = get ? 301 : 307;
  r.ResponseHeader().set(bhttp::field::location, location);
  if (get || r.Method() == "HEAD") {
    r.Write(status, "text/html; charset=utf-8",
            get ? fmt::format("<a href=\"{}\">{}</a>.\n\n", HTMLEscape(location),
                              get ? "Moved Permanently" : "Temporary Redirect")
                : std::string());
  } else {
    r.SetStatus(status);
  }
}

void Engine::ServeHTTP(Request& r) const { Serve(r, false); }

void Engine::ServeBusy(Request& r) const { Serve(r, true); }

void Engine::RequireTokens(std::vector<std::string> prefixes,
                           std::shared_ptr<const BearerTokens> tokens) {
  token_prefixes_ = std::move(prefixes);
  tokens_ = std::move(tokens);
  for (const auto verdict : {BearerTokens::Verdict::kNoToken, BearerTokens::Verdict::kWrongToken}) {
    HandlersChain& chain =
        verdict == BearerTokens::Verdict::kNoToken ? no_token_chain_ : wrong_token_chain_;
    // This is a snapshot of the middleware: anything passed to Use afterwards would not run for
    // refused requests.
    chain = middleware_;
    chain.push_back([verdict](Request& r) { AnswerUnauthorized(r, verdict); });
  }
}

BearerTokens::Verdict Engine::Admission(const Request::Header& header,
                                        const std::string& path) const {
  if (tokens_ == nullptr) return BearerTokens::Verdict::kAdmitted;
  const bool guarded = std::any_of(token_prefixes_.begin(), token_prefixes_.end(),
                                   [&path](const std::string& p) { return path.starts_with(p); });
  if (!guarded) return BearerTokens::Verdict::kAdmitted;
  const auto it = header.find(bhttp::field::authorization);
  // A missing header is passed as nullopt, which keeps it distinct from a header that is present
  // but empty.
  return tokens_->Judge(it == header.end() ? std::nullopt
                                           : std::optional<std::string_view>(it->value()));
}

bool Engine::MayWait(const Request::Header& header, const std::string& path) const {
  // Admission comes before the lookup, in the same order as in Dispatch, so both agree on which
  // requests reach a waiting handler.
  if (Admission(header, path) != BearerTokens::Verdict::kAdmitted) return false;
  const Route* route = Find(header.method_string(), path, nullptr);
  return route != nullptr && route->kind == RouteKind::kWaits;
}

void Engine::Serve(Request& r, bool busy) const {
  if (metrics_ == nullptr) {
    Dispatch(r, busy, nullptr);
    return;
  }
  // The label is a view into a route's pattern or a constant, so it stays valid after Dispatch
  // returns. The status is read only then, once the chain has set it.
  std::string_view route = HTTPMetrics::kUnmatchedRoute;
  Dispatch(r, busy, &route);
  metrics_->Request(route, r.status());
}

void Engine::Dispatch(Request& r, bool busy, std::string_view* route_label) const {
  std::string param;
  if (const auto verdict = Admission(r.header(), r.Path());
      verdict != BearerTokens::Verdict::kAdmitted) {
    // The lookup serves the metrics label only: a refused request is counted under the route it
    // asked for, or as unmatched, and its handler does not run.
    if (const Route* route = Find(r.Method(), r.Path(), nullptr); route && route_label) {
      *route_label = route->pattern;
    }
    r.SetHandlers(verdict == BearerTokens::Verdict::kNoToken ? &no_token_chain_
                                                             : &wrong_token_chain_);
    r.Next();
    return;
  }
  if (const Route* route = Find(r.Method(), r.Path(), &param)) {
    if (route_label != nullptr) *route_label = route->pattern;
    r.SetParam(std::move(param));
    r.SetHandlers(busy && route->kind == RouteKind::kWaits ? &route->busy_chain : &route->chain);
    r.Next();
    return;
  }
  const std::string& path = r.Path();
  // "/a" is tried as "/a/" and "/a/" as "/a". The root is left out because it has no other form to
  // try.
  if (r.Method() != "CONNECT" && path != "/") {
    std::string toggled = path;
    if (toggled.size() > 1 && toggled.back() == '/') {
      toggled.pop_back();
    } else {
      toggled += '/';
    }
    if (AnyRoute(toggled)) {
      if (route_label != nullptr) *route_label = HTTPMetrics::kRedirectRoute;
      Redirect(r);
      return;
    }
  }
  r.SetHandlers(&no_route_chain_);
  r.Next();
}

Result<std::shared_ptr<Engine>> InitHTTPEngine(const EngineSettings& settings, IRouter& registrar) {
  const std::string mode = settings.run_mode.empty() ? "debug" : settings.run_mode;
  if (mode != "debug" && mode != "release" && mode != "test") {
    return Error("unknown run mode: " + mode + " (available modes: debug release test)");
  }
  auto engine = std::make_shared<Engine>(mode == "debug", settings.metrics);
  engine->NoRoute(NoRouteHandler());

  const std::vector<std::string> prefixes = registrar.Prefixes();
  // Earlier middleware sits outside later middleware. Recovery follows trace, body copy and
  // logging but precedes CORS and gzip, so an exception from a handler passes through gzip, which
  // restores its headers, before the recovery layer answers.
  engine->Use(TraceMiddleware({AllowPathPrefixNoSkipper(prefixes)}));
  engine->Use(CopyBodyMiddleware(settings.server, {AllowPathPrefixNoSkipper(prefixes)}));
  engine->Use(LoggerMiddleware(settings.server, {AllowPathPrefixNoSkipper(prefixes)}));
  engine->Use(RecoveryMiddleware());
  if (settings.cors.enable) {
    auto cors = CORSMiddleware(settings.cors);
    if (!cors.ok()) return cors.error();
    engine->Use(std::move(*cors));
  }
  if (settings.gzip.enable) engine->Use(GzipMiddleware(settings.gzip));
  // Has to follow the last Use, because the 401 chains copy the middleware as it stands now.
  if (settings.tokens != nullptr) engine->RequireTokens(prefixes, settings.tokens);

  (void)registrar.Register(*engine);
  // Added after the registrar's routes, so a registrar route that also matches these paths takes
  // precedence.
  if (settings.swagger) engine->Handle("GET", "/vandrel/swagger/*any", SwaggerHandler());
  return engine;
}

namespace {

// A probe's answer: 200 {"status":"ok"}, or 503 with the reason.
HandlerFunc ProbeHandler(std::function<Error()> verdict) {
  // The check runs anew for each request; no earlier result is kept.
  return [verdict = std::move(verdict)](Request& r) {
    // Answering at all shows that the HTTP server is usable.
    const Error err = verdict();
    json::Value body = json::Value::object();
    body["status"] = err ? "unavailable" : "ok";
    if (err) body["reason"] = err.message();
    auto text = json::Marshal(body);
    r.Write(err ? 503 : 200, "application/json; charset=utf-8",
            text.ok() ? *text : std::string(R"({"status":"unavailable"})"));
  };
}

}  // namespace

void MountObservability(Engine& engine, ObservabilityRoutes routes) {
  if (const metrics::Registry* registry = routes.registry) {
    // The registry pointer is captured by value because `routes` is gone once this function
    // returns. The metrics text is rendered on each request.
    engine.Handle("GET", "/metrics", [registry](Request& r) {
      r.Write(200, metrics::kContentType, registry->Render());
    });
  }
  if (routes.health) engine.Handle("GET", "/healthz", ProbeHandler(std::move(routes.health)));
  if (routes.live) engine.Handle("GET", "/livez", ProbeHandler(std::move(routes.live)));
  if (routes.ready) engine.Handle("GET", "/readyz", ProbeHandler(std::move(routes.ready)));
}

}  // namespace vandrel::http
