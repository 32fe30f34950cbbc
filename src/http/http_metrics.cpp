/*
 * Counts answered requests in one counter family labelled by route and status, which Create
 * registers and Request increments.
 */
#include "http/http_metrics.h"

#include <charconv>

namespace vandrel::http {

Result<std::unique_ptr<HTTPMetrics>> HTTPMetrics::Create(metrics::Registry& registry) {
  auto requests =
      registry.AddCounter("vandrel_http_requests_total",
                          "HTTP requests answered, by route and status.", {"route", "status"});
  if (!requests.ok()) return requests.error();
  return std::unique_ptr<HTTPMetrics>(new HTTPMetrics(*requests));
}

void HTTPMetrics::Request(std::string_view route, int status) {
  char buf[16];
  // No terminator is written, so the length comes from r.ptr: 404 gives three characters.
  const auto r = std::to_chars(buf, buf + sizeof buf, status);
  requests_->With({route, std::string_view(buf, r.ptr - buf)}).Inc();
}

}  // namespace vandrel::http
