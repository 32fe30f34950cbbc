/*
 * Counts requests in one counter family labelled by status: Create registers the family and passes
 * its pointer to the new object, and Request picks the child for the status and adds one.
 */
#include "platform/platform_metrics.h"

#include <charconv>
#include <string_view>

namespace vandrel::platform {

Result<std::unique_ptr<PlatformMetrics>> PlatformMetrics::Create(metrics::Registry& registry) {
  auto requests = registry.AddCounter("vandrel_platform_requests_total",
                                      "Requests to the platform's services, by HTTP status "
                                      "(\"error\" when no answer came).",
                                      {"status"});
  if (!requests.ok()) return requests.error();
  return std::unique_ptr<PlatformMetrics>(new PlatformMetrics(*requests));
}

void PlatformMetrics::Request(int status) {
  if (status <= 0) {
    requests_->With({"error"}).Inc();
    return;
  }
  // A positive 32-bit int has at most ten digits, so to_chars has room enough and its error code
  // is not looked at.
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, status);
  requests_->With({std::string_view(buf, r.ptr - buf)}).Inc();
}

}  // namespace vandrel::platform
