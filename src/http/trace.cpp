// The trace-id layer, the skippers and the no-route answer.
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>

#include "http/middleware.h"
#include "http/response.h"

namespace vandrel::http {
namespace {

// Numbers the ids made in this process, across all threads.
std::atomic<uint64_t> trace_counter{0};

// Local time as year.month.day.hour.minute.second, then the milliseconds with trailing
// zeros removed (and no dot at all for a whole second).
std::string TraceTime(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  const std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  int millis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000);
  if (millis < 0) millis += 1000;
  // localtime_r fills this local buffer, so concurrent requests do not share the static one of
  // localtime.
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04d}.{:02d}.{:02d}.{:02d}.{:02d}.{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (millis != 0) {
    // Padding to three digits must come before trimming: 50 ms becomes "050", then "05". The loop
    // ends because a non-zero value has a non-zero digit.
    std::string frac = fmt::format("{:03d}", millis);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  return out;
}

}  // namespace

// Skips every path that begins with none of the prefixes. The match is by characters, not
// segments: "/api" also covers "/apix". An empty list skips everything.
SkipperFunc AllowPathPrefixNoSkipper(std::vector<std::string> prefixes) {
  return [prefixes = std::move(prefixes)](const Request& r) {
    const std::string& path = r.Path();
    for (const std::string& p : prefixes) {
      if (path.compare(0, p.size(), p) == 0) return false;
    }
    return true;
  };
}

// One skipper saying yes is enough, and later ones are then not asked; an empty list skips
// nothing.
bool SkipHandler(const Request& r, const std::vector<SkipperFunc>& skippers) {
  for (const auto& skip : skippers) {
    if (skip(r)) return true;
  }
  return false;
}

std::string NewTraceID() {
  // Relaxed order suffices because only the uniqueness of the number matters; the first id gets 1.
  const uint64_t n = trace_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  return fmt::format("trace-id-{}-{}-{}", static_cast<long>(getpid()),
                     TraceTime(std::chrono::system_clock::now()), n);
}

HandlerFunc TraceMiddleware(std::vector<SkipperFunc> skippers) {
  return [skippers = std::move(skippers)](Request& r) {
    if (SkipHandler(r, skippers)) {
      r.Next();
      return;
    }
    // An id sent by the caller is kept unchanged, so a trace can continue across services.
    std::string id = r.GetHeader("X-Request-Id");
    if (id.empty()) id = NewTraceID();
    r.ResponseHeader().set("X-Trace-Id", id);
    // The id is moved away here, so the header must be set first; both precede Next so that later
    // handlers find the id in the context.
    r.SetContext(NewTraceIDContext(r.ctx(), std::move(id)));
    r.Next();
  };
}

HandlerFunc NoRouteHandler() {
  return [](Request& r) { ResError(r, ErrNotFound); };
}

}  // namespace vandrel::http
