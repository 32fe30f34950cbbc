// The optional layers: cross-origin checks and response compression.
#include <gtest/gtest.h>

#include "harness.h"
#include "http/middleware.h"

namespace vandrel::http::testing {
namespace {

using vandrel::testing::GzipDecompress;
using vandrel::testing::HttpSend;

// The tests below compare answers with this byte for byte, so the key order, the lack of spaces
// and the unescaped UTF-8 message are all part of what is checked.
const char kNotFoundBody[] = R"({"code":404,"message":"资源不存在"})";

// Each origin list is judged twice: by CORSMiddleware for its exact message, and by InitHTTPEngine
// for whether an engine starts at all. One bad entry fails the whole list.
TEST(CORSTest, StartTimeChecks) {
  struct Case {
    std::vector<std::string> origins;
    std::string error;  // empty: accepted
  } cases[] = {
      {{}, "conflict settings: all origins disabled"},
      {{"example.com"}, "bad origin: origins must contain '*' or include http://,https://"},
      {{"http://a.example", " https://b.example"},
       "bad origin: origins must contain '*' or include http://,https://"},
      {{"http://a.example", "https://b.example"}, ""},
      {{"*"}, ""},
      {{"*.example.com"}, ""},
  };
  for (const auto& c : cases) {
    CorsSettings cors;
    cors.enable = true;
    cors.allow_origins = c.origins;
    auto layer = CORSMiddleware(cors);
    // Success is mapped to "", so one comparison covers both outcomes and error() is read only
    // after a failure.
    EXPECT_EQ(layer.ok() ? "" : layer.error().message(), c.error);
    // The engine refuses to start with them too.
    EngineSettings s;
    // InitHTTPEngine is called directly because TestEngine throws when the engine is refused; the
    // run mode that TestEngine would fill in is therefore set by hand.
    s.run_mode = "test";
    s.cors = cors;
    TestRoutes routes;
    EXPECT_EQ(InitHTTPEngine(s, routes).ok(), c.error.empty());
  }
}

TEST(CORSTest, Requests) {
  LogCapture log;
  EngineSettings s;
  s.cors.enable = true;
  s.cors.allow_origins = {"http://Allowed.Example", "http://allowed.example"};
  // Methods are trimmed, upper-cased and stripped of duplicates: these three come back as
  // "GET,POST".
  s.cors.allow_methods = {" get", "POST", "Get"};
  // Header names are sent in canonical case, each word capitalised: "X-REQUEST-ID" becomes
  // "X-Request-Id".
  s.cors.allow_headers = {"content-type", "X-REQUEST-ID"};
  s.cors.allow_credentials = true;
  s.cors.max_age = 600;
  RunningServer srv(TestEngine(s));
  const std::string allowed = "http://allowed.example";
  // The port is known only once the server listens, so its own origin has to be built after srv.
  const std::string self = "http://127.0.0.1:" + std::to_string(srv.port());
  const std::vector<std::string> preflight_vary = {"Origin", "Access-Control-Request-Method",
                                                   "Access-Control-Request-Headers"};
  struct Case {
    std::string name, method, target, origin;
    int status;
    std::string body;
    // nullopt demands that the header is absent, which an empty string would not.
    std::optional<std::string> allow_origin;
    // The complete list of Vary values in order; an empty list demands that there is none.
    std::vector<std::string> vary;
    bool preflight_headers;
  } cases[] = {
      {"preflight", "OPTIONS", "/vandrel/columns", allowed, 204, "", allowed, preflight_vary, true},
      {"preflight without a route", "OPTIONS", "/elsewhere", allowed, 204, "", allowed,
       preflight_vary, true},
      {"other origin",
       "GET",
       "/vandrel/columns",
       "http://other.example",
       403,
       "",
       std::nullopt,
       {},
       false},
      {"capitals are not lower-cased",
       "GET",
       "/vandrel/nothing",
       "http://Allowed.example",
       403,
       "",
       std::nullopt,
       {},
       false},
      {"allowed origin",
       "GET",
       "/vandrel/nothing",
       allowed,
       404,
       kNotFoundBody,
       allowed,
       {"Origin"},
       false},
      {"same origin", "GET", "/vandrel/nothing", self, 404, kNotFoundBody, std::nullopt, {}, false},
      {"no origin", "GET", "/vandrel/nothing", "", 404, kNotFoundBody, std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vandrel::testing::HeaderList headers;
    // An empty origin in the table sends no Origin header at all, which is how a client that is
    // not a browser page asks.
    if (!c.origin.empty()) headers.push_back({"Origin", c.origin});
    auto res = HttpSend(srv.port(), c.method, c.target, headers);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), c.allow_origin);
    EXPECT_EQ(res.Headers("Vary"), c.vary);
    if (c.preflight_headers) {
      EXPECT_EQ(res.Header("Access-Control-Allow-Methods").value_or(""), "GET,POST");
      EXPECT_EQ(res.Header("Access-Control-Allow-Headers").value_or(""),
                "Content-Type,X-Request-Id");
      EXPECT_EQ(res.Header("Access-Control-Max-Age").value_or(""), "600");
    } else {
      EXPECT_FALSE(res.Header("Access-Control-Allow-Methods").has_value());
    }
    // The credentials header goes only with an allowed origin. Refused, same-origin and
    // origin-less answers must not carry it, even though the setting is on.
    const bool cors_answer = c.allow_origin.has_value();
    EXPECT_EQ(res.Header("Access-Control-Allow-Credentials").value_or(""),
              cors_answer ? "true" : "");
  }
  // The refusal is an answer of the request like any other: traced and logged.
  auto refused = HttpSend(srv.port(), "GET", "/vandrel/columns", {{"Origin", "http://x.example"}});
  // The log check takes the last access line, so no other request may come between the refused one
  // and these two lines.
  EXPECT_TRUE(refused.Header("X-Trace-Id").has_value());
  EXPECT_EQ(log.Access().back()["res_status"], 403);
}

TEST(CORSTest, EveryOrigin) {
  LogCapture log;
  EngineSettings s;
  s.cors.enable = true;
  s.cors.allow_origins = {"*"};
  RunningServer srv(TestEngine(s));
  auto res = HttpSend(srv.port(), "GET", "/vandrel/nothing", {{"Origin", "https://any.example"}});
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.Header("Access-Control-Allow-Origin").value_or(""), "*");
  // "*" is the same answer for every origin, so a cache may share it. In the test above the answer
  // depends on the asking origin and needs Vary: Origin.
  EXPECT_TRUE(res.Headers("Vary").empty());
  auto pre = HttpSend(srv.port(), "OPTIONS", "/vandrel/debug", {{"Origin", "https://any.example"}});
  // The preflight is answered by the layer itself, before any route handler is involved.
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.Header("Access-Control-Allow-Origin").value_or(""), "*");
}

TEST(GzipTest, WhichAnswersAreCompressed) {
  LogCapture log;
  EngineSettings s;
  s.swagger = true;
  s.gzip.enable = true;
  s.gzip.excluded_extensions = {".txt"};  // replaces the usual image extensions
  s.gzip.excluded_paths = {"/vandrel/swagger"};
  RunningServer srv(TestEngine(s));
  // gzip stands second on purpose: the layer has to find it in the list of codings, not compare
  // the whole header.
  const vandrel::testing::HeaderList gzip = {{"Accept-Encoding", "deflate, gzip"}};
  // Statuses are not checked, since a 404 passes through the layer as any answer does. Every
  // target here answers JSON, even logo.png, which lets one parse check cover all rows. The event
  // stream row puts Content-Type on the request, so that is where the layer looks.
  struct Case {
    std::string name, target;
    vandrel::testing::HeaderList headers;
    bool compressed;
  } cases[] = {
      {"accepted", "/vandrel/nothing", gzip, true},
      {"not accepted", "/vandrel/nothing", {}, false},
      {"png no longer excluded", "/vandrel/static/logo.png", gzip, true},
      {"excluded extension", "/vandrel/nothing.txt", gzip, false},
      {"excluded path", "/vandrel/swagger/doc.json", gzip, false},
      {"outside the prefix", "/elsewhere", gzip, true},
      {"upgrade",
       "/vandrel/nothing",
       {{"Accept-Encoding", "gzip"}, {"Connection", "Upgrade"}},
       false},
      {"event stream",
       "/vandrel/nothing",
       {{"Accept-Encoding", "gzip"}, {"Content-Type", "text/event-stream"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = HttpSend(srv.port(), "GET", c.target, c.headers);
    EXPECT_EQ(res.Header("Content-Encoding").has_value(), c.compressed);
    if (c.compressed) {
      EXPECT_EQ(res.Header("Vary").value_or(""), "Accept-Encoding");
      // HttpSend leaves the body compressed, so this length must be that of the gzip bytes and not
      // of the JSON inside.
      EXPECT_EQ(res.Header("Content-Length").value_or(""), std::to_string(res.body.size()));
      const std::string plain = GzipDecompress(res.body);
      EXPECT_TRUE(json::Value::accept(plain)) << plain;
    } else {
      EXPECT_TRUE(json::Value::accept(res.body)) << res.body;
    }
  }
  // The access log counts the bytes that went to the connection.
  auto res = HttpSend(srv.port(), "GET", "/vandrel/nothing", gzip);
  EXPECT_EQ(log.Access().back()["res_length"], static_cast<int64_t>(res.body.size()));
  // Shows that the sizes differ; were they equal, the check above would also pass for a log that
  // counts the uncompressed bytes.
  EXPECT_NE(res.body.size(), std::string(kNotFoundBody).size());

  // A fault answer is plain JSON: it is not labelled gzip.
  auto fault = HttpSend(srv.port(), "GET", "/vandrel/fault", gzip);
  EXPECT_EQ(fault.status, 500);
  EXPECT_FALSE(fault.Header("Content-Encoding").has_value());
  // The text thrown by the handler must not reach the client; only the general message does.
  EXPECT_EQ(fault.body, R"({"code":500,"message":"服务器发生错误"})");
}

}  // namespace
}  // namespace vandrel::http::testing
