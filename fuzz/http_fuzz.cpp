// Fuzzes the HTTP request pipeline in process: the input's bytes are a connection's stream,
// parsed by Beast the way the server parses it (header first, framing the server refuses
// skipped, the body read ahead up to the limit and handed over, several requests one after the
// other) and served by an engine built by InitHTTPEngine, so that the middleware runs in the
// service's order. The routes are the
// harness's own (no database is touched): an echo of the body, a fault, an error answer and a
// catch-all.
//
// Input: one byte choosing the engine (bit 0: CORS and compression on) and the size of each
// read from the stream (bits 1-7), then the bytes of the connection.
//
// Checks per request: the status is an HTTP status; answers under the route prefix carry the
// trace id (the request's "X-Request-Id" when given) and one access-log line, others neither;
// every log line is well-formed JSON; an "Authorization" value or a "password" query value
// never reaches the log, nor does a top-level "password" member of a logged body; a handler
// sees exactly the body as sent cut at the limit (gzip bodies: at most the limit); a
// compressed answer inflates to the answer the handler wrote; a CORS refusal has no body.
#include <zlib.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "fuzz_support.h"
#include "http/engine.h"
#include "http/middleware.h"
#include "http/request.h"
#include "http/response.h"
#include "json/codec.h"
#include "log/log.h"
#include "log/writer.h"

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using vandrel::fuzz::Check;
using vandrel::http::Request;

constexpr int64_t kBodyLimit = 64;
constexpr int kMaxLoggerLength = 512;
constexpr int kMaxRequests = 4;

// The connection's bytes, handed out at most `chunk` at a time, then end of stream.
class MemoryStream {
 public:
  MemoryStream(std::string_view bytes, size_t chunk) : rest_(bytes), chunk_(chunk) {}

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    if (rest_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    const size_t n = boost::asio::buffer_copy(
        buffers, boost::asio::buffer(rest_.data(), std::min(rest_.size(), chunk_)));
    rest_.remove_prefix(n);
    return n;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view rest_;
  const size_t chunk_;
};

// The body read from the stream as the handlers ask, as the server reads it.
class ParserBody : public vandrel::http::BodyReader {
 public:
  ParserBody(MemoryStream& stream, beast::flat_buffer& buffer,
             bhttp::request_parser<bhttp::buffer_body>& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {}

  vandrel::Result<size_t> Read(char* buf, size_t n) override {
    if (parser_.is_done() || n == 0) return size_t{0};
    parser_.get().body().data = buf;
    parser_.get().body().size = n;
    boost::system::error_code ec;
    bhttp::read(stream_, buffer_, parser_, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return vandrel::Error(ec.message());
    return n - parser_.get().body().size;
  }

 private:
  MemoryStream& stream_;
  beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
};

class CaptureWriter : public vandrel::log::Writer {
 public:
  vandrel::Error Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::move(lines_);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// What the echo route read, for the request being served.
struct EchoSeen {
  bool called = false;
  bool ok = false;
  std::string body;
  std::string error;
};
EchoSeen echo_seen;

class FuzzRoutes : public vandrel::http::IRouter {
 public:
  std::vector<std::string> Prefixes() const override { return {"/vandrel/"}; }
  vandrel::Error Register(vandrel::http::Engine& engine) override {
    auto g = engine.Group("/vandrel");
    g.POST("/echo", [](Request& r) {
      auto body = r.ReadAllBody();
      echo_seen.called = true;
      echo_seen.ok = body.ok();
      if (!body.ok()) {
        echo_seen.error = body.error().message();
        vandrel::http::ResError(r, body.error());
        return;
      }
      echo_seen.body = *body;
      vandrel::http::ResJSON(r, 200, vandrel::json::Value{{"body", *body}});
    });
    g.GET("/fault", [](Request&) -> void { throw std::runtime_error("fault for the fuzzer"); });
    g.GET("/status",
          [](Request& r) { vandrel::http::ResError(r, vandrel::Error(r.Query("text"))); });
    g.GET("/files/*any", [](Request& r) {
      vandrel::http::ResJSON(r, 200,
                             vandrel::json::Value{{"param", r.Param()}, {"q", r.Query("q")}});
    });
    return {};
  }
};

struct Harness {
  std::shared_ptr<CaptureWriter> log = std::make_shared<CaptureWriter>();
  FuzzRoutes routes;
  std::shared_ptr<vandrel::http::Engine> plain;
  std::shared_ptr<vandrel::http::Engine> full;  // with CORS and compression

  Harness() {
    vandrel::log::SetOutput(log);
    vandrel::log::SetFormatter("json");
    vandrel::log::SetLevel(vandrel::log::kDebug);
    vandrel::http::EngineSettings s;
    s.run_mode = "release";
    s.server.max_content_length = kBodyLimit;
    s.server.max_logger_length = kMaxLoggerLength;
    plain = Build(s);
    s.cors.enable = true;
    s.cors.allow_origins = {"https://designer.example"};
    s.cors.allow_methods = {"GET", "POST"};
    s.cors.allow_headers = {"content-type"};
    s.cors.max_age = 600;
    s.gzip.enable = true;
    full = Build(s);
  }

  std::shared_ptr<vandrel::http::Engine> Build(const vandrel::http::EngineSettings& s) {
    auto engine = vandrel::http::InitHTTPEngine(s, routes);
    Check(engine.ok(), "the engine builds");
    return *engine;
  }
};

bool LooksLikeGzip(std::string_view data) {
  return data.size() >= 10 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b && data[2] == 8 &&
         (static_cast<unsigned char>(data[3]) & 0xe0) == 0;
}

std::optional<std::string> Inflate(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || zs.avail_in != 0) return std::nullopt;
  return out;
}

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t i = text.find(what); i != std::string_view::npos; i = text.find(what, i + 1)) ++n;
  return n;
}

// Values that must not reach the log: "Authorization" header values and "password" query values
// long enough to be recognised, and written only once in the whole input (so that they cannot
// reach the log through another field).
// `derived` holds the texts the pipeline decodes from the input (the path, the stored body).
std::vector<std::string> Secrets(const Request::Header& header, std::string_view input,
                                 std::string_view derived) {
  std::vector<std::string> out;
  const auto keep = [&](std::string_view v) {
    // A value holding the mask could be made up of the masked text itself. Only printable
    // ASCII values count: the log repairs bad UTF-8 into U+FFFD, which made-up values of
    // repaired bytes then match anywhere.
    const bool printable =
        std::all_of(v.begin(), v.end(), [](char c) { return c > 0x20 && c < 0x7f; });
    if (printable && v.size() >= 8 && v.find('*') == std::string_view::npos &&
        Count(input, v) == 1 && Count(derived, v) == 0) {
      out.emplace_back(v);
    }
  };
  for (const auto& f : header) {
    if (beast::iequals(f.name_string(), "Authorization")) keep(f.value());
  }
  const std::string_view target = header.target();
  const size_t q = target.find('?');
  if (q != std::string_view::npos) {
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
      const size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      const size_t eq = pair.find('=');
      auto key = vandrel::http::PercentDecode(pair.substr(0, eq), true);
      if (key.ok() && *key == "password" && eq != std::string_view::npos) keep(pair.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  return out;
}

bool EqualsFold(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

void CheckLog(const std::vector<std::string>& lines, const std::vector<std::string>& secrets,
              bool has_authorization, bool expect_access_line) {
  int access = 0;
  for (const std::string& line : lines) {
    nlohmann::json entry;
    try {
      entry = nlohmann::json::parse(line);
    } catch (const std::exception&) {
      Check(false, "log lines are JSON", line);
    }
    // Searched in the decoded values, so that JSON escapes neither hide nor fake a secret.
    // A query password could leak only through the logged URL; the header map's masking of
    // Authorization is checked directly below. Other fields are built from the path, method,
    // address and status, where a made-up secret may appear as a piece of other text (an
    // answer's "资源不存在", the client's own body, a neighbouring header), which is no leak.
    if (entry.contains("url") && entry["url"].is_string()) {
      const std::string& url = entry["url"].get_ref<const std::string&>();
      for (const std::string& s : secrets) {
        Check(url.find(s) == std::string::npos, "secret in the log", line);
      }
    }
    const std::string msg = entry.value("msg", "");
    if (msg.rfind("[http] ", 0) != 0) continue;
    ++access;
    if (has_authorization) {
      Check(entry.value("header", "").find("Authorization:[***") != std::string::npos,
            "the logged Authorization header is masked", line);
    }
    if (entry.contains("body") && entry["body"].is_string()) {
      auto body = vandrel::json::Unmarshal(entry["body"].get<std::string>());
      if (body.ok() && body->is_object()) {
        for (const auto& item : body->items()) {
          if (EqualsFold(item.key(), "password")) {
            Check(item.value() == "***", "a logged body's password is masked", line);
          }
        }
      }
    }
  }
  Check(access == (expect_access_line ? 1 : 0), "one access-log line for prefixed requests",
        std::to_string(access));
}

// The first request's body as a separate parse reads it, or nullopt when it does not parse.
std::optional<std::string> ReferenceBody(std::string_view bytes, size_t chunk) {
  MemoryStream stream(bytes, chunk);
  beast::flat_buffer buffer;
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(1 << 20);
  // No body is longer than the input; the limit also keeps the string body from reserving a
  // declared length it will never receive.
  parser.body_limit(bytes.size());
  boost::system::error_code ec;
  bhttp::read(stream, buffer, parser, ec);
  if (ec) return std::nullopt;
  return parser.get().body();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  static Harness* harness = new Harness();
  if (size < 1) return 0;
  const bool full = (data[0] & 1) != 0;
  const size_t chunk = (data[0] >> 1) == 0 ? std::numeric_limits<size_t>::max() : (data[0] >> 1);
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const vandrel::http::Engine& engine = full ? *harness->full : *harness->plain;
  (void)harness->log->Take();

  MemoryStream stream(input, chunk);
  beast::flat_buffer buffer;
  for (int served = 0; served < kMaxRequests; ++served) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    if (ec) return 0;
    const auto& header = parser.get().base();
    const std::string_view target = header.target();
    const std::string_view raw_path = target.substr(0, target.find('?'));
    auto path = vandrel::http::PercentDecode(raw_path, false);
    if (!path.ok() || raw_path.empty() || raw_path.front() != '/') return 0;

    echo_seen = EchoSeen{};
    const std::string decoded_path = *path;
    // Taken before the body is read: trailer fields of a chunked body join the header fields
    // once the body has been read, after the trace id and the body's encoding were taken.
    const std::string request_id(header["X-Request-Id"]);
    const bool gzip = header[bhttp::field::content_encoding] == "gzip";
    // The server answers 400 without reading such a body.
    if (!vandrel::http::BodyFramingAccepted(header)) return 0;
    // Read ahead up to the limit, as the server does before the engine runs.
    ParserBody body(stream, buffer, parser);
    std::string ahead;
    char chunk_buf[4096];
    bool ahead_failed = false;
    while (static_cast<int64_t>(ahead.size()) < kBodyLimit && !parser.is_done()) {
      auto n = body.Read(chunk_buf, std::min<size_t>(sizeof chunk_buf, kBodyLimit - ahead.size()));
      if (!n.ok() || *n == 0) {
        ahead_failed = true;
        break;
      }
      ahead.append(chunk_buf, *n);
    }
    // A body that stops short or breaks its framing gets no answer from the server.
    if (ahead_failed) return 0;
    vandrel::http::HeldBody held(std::move(ahead), !parser.is_done());
    Request req(header, std::move(*path), "127.0.0.1", &held);
    engine.ServeHTTP(req);

    const int status = req.status();
    Check(status >= 100 && status <= 599, "an HTTP status", std::to_string(status));
    const bool redirected =
        (status == 301 || status == 307) && !req.ResponseHeader()[bhttp::field::location].empty();
    const bool prefixed = decoded_path.rfind("/vandrel/", 0) == 0 && !redirected;
    const std::string_view trace = req.ResponseHeader()["X-Trace-Id"];
    Check(prefixed == !trace.empty(), "a trace id exactly under the prefix", decoded_path);
    if (prefixed && !request_id.empty())
      Check(trace == request_id, "the request's id is the trace id");
    std::string derived = decoded_path;
    if (const std::any* stored = req.Get(vandrel::http::kReqBodyKey)) {
      derived += std::any_cast<const std::string&>(*stored);
    }
    CheckLog(harness->log->Take(), Secrets(header, input, derived),
             header.find(beast::http::field::authorization) != header.end(), prefixed);

    if (echo_seen.called) {
      if (echo_seen.ok) {
        Check(static_cast<int64_t>(echo_seen.body.size()) <= kBodyLimit, "the body limit holds");
      } else {
        Check(gzip && echo_seen.error == "http: request body too large" && req.close_after_reply(),
              "only a decompressed body can be too large", echo_seen.error);
      }
      if (served == 0) {
        std::optional<std::string> sent = ReferenceBody(input, chunk);
        if (sent && !(gzip && LooksLikeGzip(sent->substr(0, kBodyLimit)))) {
          Check(echo_seen.ok && echo_seen.body == sent->substr(0, kBodyLimit),
                "the handler sees the body cut at the limit", echo_seen.body);
        }
      }
    }
    if (req.ResponseHeader()[bhttp::field::content_encoding] == "gzip") {
      std::optional<std::string> plain = Inflate(req.ResponseBody());
      Check(plain.has_value(), "a compressed answer inflates");
      const std::any* stored = req.Get(vandrel::http::kResBodyKey);
      if (stored != nullptr) {
        Check(*plain == std::any_cast<const std::string&>(*stored),
              "a compressed answer holds the written answer");
      }
    }
    if (full && status == 403) Check(req.ResponseBody().empty(), "a CORS refusal has no body");

    // The rest of an unread body goes before the next request, as the server drains it.
    if (!parser.get().keep_alive() || req.close_after_reply()) return 0;
    char scratch[4096];
    while (!parser.is_done()) {
      auto n = body.Read(scratch, sizeof scratch);
      if (!n.ok() || *n == 0) return 0;
    }
  }
  return 0;
}
