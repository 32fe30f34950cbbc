// The layers of the request pipeline. Each function returns one handler of the router's
// chain; a layer runs the rest of the chain with Request::Next() and may stop it with Abort.
// Three layers (trace id, body copy, access log) act only on requests that their skippers let
// through; the engine gives them the route registrar's prefixes.
//
// Thread safety: the returned handlers hold only settings fixed when they are built and may
// run on many connection tasks at once. The trace counter is the one shared mutable value; it
// is atomic.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "http/request.h"
#include "http/settings.h"

namespace vandrel::http {

// True means: skip the layer holding it for this request.
using SkipperFunc = std::function<bool(const Request&)>;

// Skips every request whose URL path begins with none of `prefixes` (byte comparison).
SkipperFunc AllowPathPrefixNoSkipper(std::vector<std::string> prefixes);

// True as soon as one skipper says skip; an empty list never skips.
bool SkipHandler(const Request& r, const std::vector<SkipperFunc>& skippers);

// A new trace id: "trace-id-<pid>-<local time 2006.01.02.15.04.05.999>-<counter>", the
// process-wide counter starting at 1.
std::string NewTraceID();

// Takes the trace id from "X-Request-Id" (or makes one), puts it into the request's log
// context and answers it in "X-Trace-Id".
HandlerFunc TraceMiddleware(std::vector<SkipperFunc> skippers);

// Reads the body up to the limit (max_content_length, or 64 MiB below 1), gunzips it when it
// is declared and looks like gzip, stores it under "service/req-body" and lets the rest of
// the chain read the stored bytes. The body is held once: the bytes the server read ahead are
// taken over, and the compressed bytes are dropped once decompressed. The decompressed bytes
// count against the request's share of the server's body budget; when the budget has no room
// for them the request is answered 503 (with "Retry-After") and its connection closed.
HandlerFunc CopyBodyMiddleware(const ServerSettings& settings, std::vector<SkipperFunc> skippers);

// Writes one access-log line per request, with credentials masked.
HandlerFunc LoggerMiddleware(const ServerSettings& settings, std::vector<SkipperFunc> skippers);

// Catches any fault raised by the rest of the chain, logs it with the call stack at the point
// it was raised, and answers 500.
HandlerFunc RecoveryMiddleware();

// Answers ErrNotFound.
HandlerFunc NoRouteHandler();

// The cross-origin layer. Fails with the start-time errors: "conflict settings: all origins
// disabled", "bad origin: origins must contain '*' or include http://,https://".
Result<HandlerFunc> CORSMiddleware(const CorsSettings& settings);

// The response-compression layer (gzip, best compression).
HandlerFunc GzipMiddleware(const GzipSettings& settings);

}  // namespace vandrel::http
