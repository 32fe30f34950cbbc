// The body-copy layer: the whole request body (up to the limit) is read before any handler
// runs, kept for the access log, and handed on to the handlers.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "http/middleware.h"

namespace vandrel::http {
namespace {

constexpr int64_t kDefaultBodyLimit = 64LL << 20;  // 64 MiB

// Delivers the stored bytes. A decompressed body may have been longer than the limit; reading
// past the bytes kept then fails, and the connection is not reused after the answer.
class StoredBody : public BodyReader {
 public:
  StoredBody(std::string bytes, bool too_large, Request* r)
      : bytes_(std::move(bytes)), too_large_(too_large), r_(r) {}

  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ < bytes_.size()) {
      const size_t k = std::min(n, bytes_.size() - pos_);
      std::memcpy(buf, bytes_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    if (too_large_) {
      r_->CloseAfterReply();
      return Error("http: request body too large");
    }
    return size_t{0};
  }

 private:
  const std::string bytes_;
  const bool too_large_;
  Request* const r_;
  size_t pos_ = 0;
};

// A gzip member starts with the magic bytes, the deflate method and no reserved flag bits.
bool LooksLikeGzip(std::string_view data) {
  return data.size() >= 10 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b && data[2] == 8 &&
         (static_cast<unsigned char>(data[3]) & 0xe0) == 0;
}

// Decompresses `data` (one or more gzip members) into at most `limit` bytes; `*over` tells
// whether there was more. A damaged stream yields what could be decompressed before the damage.
// The output bound keeps a small compressed body from expanding without limit in memory.
std::string Gunzip(std::string_view data, int64_t limit, bool* over) {
  *over = false;
  std::string out;
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char buf[32 * 1024];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = sizeof buf - zs.avail_out;
    const size_t room = static_cast<size_t>(limit) - out.size();
    if (produced > room) {
      out.append(buf, room);
      *over = true;
      break;
    }
    out.append(buf, produced);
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
  return out;
}

}  // namespace

HandlerFunc CopyBodyMiddleware(const config::HTTP& settings, std::vector<SkipperFunc> skippers) {
  const int64_t limit =
      settings.MaxContentLength >= 1 ? settings.MaxContentLength : kDefaultBodyLimit;
  return [limit, skippers = std::move(skippers)](Request& r) {
    if (SkipHandler(r, skippers)) {
      r.Next();
      return;
    }
    std::string raw;
    char buf[32 * 1024];
    while (static_cast<int64_t>(raw.size()) < limit) {
      const size_t want = static_cast<size_t>(
          std::min<int64_t>(sizeof buf, limit - static_cast<int64_t>(raw.size())));
      auto n = r.ReadBody(buf, want);
      if (!n.ok() || *n == 0) break;  // read errors end the copy; what was read is kept
      raw.append(buf, *n);
    }
    bool too_large = false;
    if (r.GetHeader("Content-Encoding") == "gzip" && LooksLikeGzip(raw)) {
      raw = Gunzip(raw, limit, &too_large);
    }
    r.Set(kReqBodyKey, raw);
    r.ReplaceBody(std::make_unique<StoredBody>(std::move(raw), too_large, &r));
    r.Next();
  };
}

}  // namespace vandrel::http
