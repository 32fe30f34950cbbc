// One HTTP exchange with libcurl: a new handle (and connection) for every request, nothing
// kept afterwards and nothing retried. The time limit covers the whole exchange: connecting,
// sending, up to 10 redirects and reading the body.
//
// Headers are sent exactly as given, plus two of the HTTP layer's own when they are absent:
// "Accept" with the Content-Type's value when that is a JSON type, and a "User-Agent". A
// header name or value that could split the header block (line breaks, NUL) is refused before
// anything is sent.
//
// Thread safety: Perform may be called from any thread; each call has its own handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "platform/platform_metrics.h"

namespace vandrel::platform {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Response {
  int status = 0;
  HeaderList headers;  // of the final response, in the order received
  std::string body;

  // The first value of header `name` (letter case ignored); empty when absent.
  std::string_view Header(std::string_view name) const;

  // The body without leading and trailing white space: the text of a failed request.
  std::string TrimmedBody() const;
};

struct HTTPRequest {
  std::string method;  // "GET", "POST", "PUT", "PATCH", "DELETE"
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{0};  // 0: no limit
  int64_t max_body = 0;                  // bytes of the answer's body; 0 or less: no limit
};

// Sends `request` and reads the whole response. Errors, in the form `Get "<url>": <why>`:
// connection failures, time limit reached, refused headers, and "platform answer exceeds
// <max_body> bytes" when the body (or its announced Content-Length) is longer than
// `max_body`: reading stops there, so no more than `max_body` bytes of body are held. When
// `metrics` is not null the request is counted by the answer's status ("error" when none came).
Result<Response> Perform(const HTTPRequest& request, PlatformMetrics* metrics = nullptr);

}  // namespace vandrel::platform
