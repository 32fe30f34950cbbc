// The body-copy layer: the whole request body (up to the limit) is read before any handler
// runs, kept for the access log, and handed on to the handlers.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "http/middleware.h"

namespace vandrel::http {
namespace {

// A gzip member starts with the magic bytes, the deflate method and no reserved flag bits.
bool LooksLikeGzip(std::string_view data) {
  return data.size() >= 10 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b && data[2] == 8 &&
         (static_cast<unsigned char>(data[3]) & 0xe0) == 0;
}

// Makes room in `out` for `need` bytes in all, within `limit`, taking the growth from the
// request's share of the body budget. Capacity (not size) is what is counted, and growth is
// bounded by the limit, so a body never holds more than the limit.
bool Reserve(std::string& out, size_t need, size_t limit, BodyReservation& reservation) {
  const size_t cap = out.capacity();
  if (need <= cap) return true;
  const size_t want = std::min(limit, std::max({need, cap * 2, size_t{64} * 1024}));
  if (!reservation.Grow(static_cast<int64_t>(want - cap))) return false;
  out.reserve(want);
  return true;
}

// The size a single-member gzip stream says it holds (modulo 2^32), from its trailer.
size_t DeclaredSize(std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data() + data.size() - 4);
  return static_cast<size_t>(p[0]) | static_cast<size_t>(p[1]) << 8 |
         static_cast<size_t>(p[2]) << 16 | static_cast<size_t>(p[3]) << 24;
}

// Decompresses `data` (one or more gzip members) into at most `limit` bytes; `*over` tells
// whether there was more. A damaged stream yields what could be decompressed before the damage.
// The output bound keeps a small compressed body from expanding without limit in memory.
// Nothing when the body budget has no room for the output.
std::optional<std::string> Gunzip(std::string_view data, size_t limit, BodyReservation& reservation,
                                  bool* over) {
  *over = false;
  std::string out;
  // The trailer's size (right for the usual single member) saves the copies of growing.
  if (!Reserve(out, std::min(limit, DeclaredSize(data)), limit, reservation)) return std::nullopt;
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char buf[32 * 1024];
  bool room = true;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = sizeof buf - zs.avail_out;
    const size_t left = limit - out.size();
    const size_t take = std::min(produced, left);
    if (!Reserve(out, out.size() + take, limit, reservation)) {
      room = false;
      break;
    }
    out.append(buf, take);
    if (produced > left) {
      *over = true;
      break;
    }
    if (rc == Z_STREAM_END) {
      const std::string_view rest(reinterpret_cast<const char*>(zs.next_in), zs.avail_in);
      if (!LooksLikeGzip(rest)) break;
      inflateReset(&zs);
      continue;
    }
    if (rc != Z_OK) break;  // damaged or truncated: keep what came out
    if (produced == 0 && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  if (!room) return std::nullopt;
  return out;
}

}  // namespace

HandlerFunc CopyBodyMiddleware(const ServerSettings& settings, std::vector<SkipperFunc> skippers) {
  const int64_t limit =
      settings.max_content_length >= 1 ? settings.max_content_length : kDefaultMaxContentLength;
  return [limit, skippers = std::move(skippers)](Request& r) {
    if (SkipHandler(r, skippers)) {
      r.Next();
      return;
    }
    // The server hands over the bytes it read ahead: they are kept as they are, not copied.
    bool cut = false;
    std::string raw;
    if (auto held = r.TakeBody(&cut)) {
      raw = std::move(*held);
      if (static_cast<int64_t>(raw.size()) > limit) raw.resize(static_cast<size_t>(limit));
    } else {
      char buf[32 * 1024];
      while (static_cast<int64_t>(raw.size()) < limit) {
        const size_t want = static_cast<size_t>(
            std::min<int64_t>(sizeof buf, limit - static_cast<int64_t>(raw.size())));
        auto n = r.ReadBody(buf, want);
        if (!n.ok() || *n == 0) break;  // read errors end the copy; what was read is kept
        raw.append(buf, *n);
      }
    }
    bool too_large = false;
    if (r.GetHeader("Content-Encoding") == "gzip" && LooksLikeGzip(raw)) {
      auto plain = Gunzip(raw, static_cast<size_t>(limit), r.body_reservation(), &too_large);
      if (!plain) {
        // The bodies held by all requests together are at their cap: the client may retry.
        r.CloseAfterReply();
        r.ResponseHeader().set(bhttp::field::retry_after, "1");
        r.Write(503, "text/plain; charset=utf-8", "503 Service Unavailable");
        r.Abort();
        return;
      }
      raw = std::move(*plain);  // the compressed bytes go
      r.body_reservation().ShrinkTo(static_cast<int64_t>(raw.capacity()));
    }
    r.SetStoredBody(std::move(raw), too_large);
    r.Next();
  };
}

}  // namespace vandrel::http
