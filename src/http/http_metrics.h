// HTTPMetrics: HTTP requests answered, counted by route and status. The route label is the
// pattern of the route that served the request (as added, "/vandrel/files/*any"), never the
// raw path, so a scan of many paths cannot grow the label sets without bound; requests that
// matched no route count as kUnmatchedRoute and redirected ones as kRedirectRoute.
//
// The start sequence creates it on the service's registry and gives it to the engine
// (EngineSettings::metrics) as a nullable pointer (null: nothing counted).
//
// Thread safety: Request may be called from any thread; a (route, status) pair seen for the
// first time makes its child under the family's mutex, later ones are a lock-free lookup and
// an atomic add.
#pragma once

#include <memory>
#include <string_view>

#include "common/error.h"
#include "metrics/registry.h"

namespace vandrel::http {

class HTTPMetrics {
 public:
  static constexpr std::string_view kUnmatchedRoute = "unmatched";
  static constexpr std::string_view kRedirectRoute = "redirect";

  // Adds the request family to `registry`. Errors: a name already taken there.
  // REQUIRES: `registry` outlives the result.
  static Result<std::unique_ptr<HTTPMetrics>> Create(metrics::Registry& registry);
  HTTPMetrics(const HTTPMetrics&) = delete;
  HTTPMetrics& operator=(const HTTPMetrics&) = delete;

  // `route` is the route's pattern, kUnmatchedRoute or kRedirectRoute.
  void Request(std::string_view route, int status);

 private:
  explicit HTTPMetrics(metrics::Family<metrics::Counter>* requests) : requests_(requests) {}

  metrics::Family<metrics::Counter>* const requests_;
};

}  // namespace vandrel::http
