// The request pipeline end to end: requests against a running server on a loopback port, and
// what the answers and the log lines show.
#include <gtest/gtest.h>

#include <regex>

#include "harness.h"
#include "http/middleware.h"

namespace vandrel::http::testing {
namespace {

using vandrel::testing::HttpConnection;
using vandrel::testing::HttpSend;

// Compared byte for byte, so key order, spacing and the unescaped UTF-8 text all count. An unknown
// path and a known path with the wrong method share this one answer.
const char kNotFoundBody[] = R"({"code":404,"message":"资源不存在"})";

// Each test builds its engine settings, starts its own server on them, sends real requests, then
// compares the answer with what log_ captured. GoogleTest makes a new fixture for each test, so
// captured lines do not carry over between tests, but they do pile up across the cases inside one.
class PipelineTest : public ::testing::Test {
 protected:
  // As a fixture member it is built before a test body starts its server and destroyed after that
  // server, so the capture covers the server's whole life.
  LogCapture log_;
};

TEST_F(PipelineTest, RoutingRedirectsAndNotFound) {
  RunningServer srv(TestEngine());
  // Redirects depend on the method: GET gets 301, while POST gets 307, which obliges the client to
  // repeat the same method and body. The query string survives the dropped slash. The last two 404
  // rows lie outside /vandrel and are the ones that carry no trace id and no access line.
  struct Case {
    std::string method, target;
    int status;
    std::string location;  // for redirects
    std::string body;      // for 404s
    bool traced;           // X-Trace-Id and an access-log line
  } cases[] = {
      {"GET", "/vandrel/columns/", 301, "/vandrel/columns", "", false},
      {"GET", "/vandrel/columns/?a=1", 301, "/vandrel/columns?a=1", "", false},
      {"POST", "/vandrel/columns/", 307, "/vandrel/columns", "", false},
      {"GET", "/vandrel/debug/", 301, "/vandrel/debug", "", false},
      {"POST", "/vandrel/columns", 404, "", kNotFoundBody, true},  // wrong method
      {"GET", "/vandrel/Columns", 404, "", kNotFoundBody, true},   // case counts
      {"GET", "/vandrel/nothing", 404, "", kNotFoundBody, true},
      {"GET", "/elsewhere", 404, "", kNotFoundBody, false},
      {"GET", "/", 404, "", kNotFoundBody, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The capture keeps growing over the loop, so each case is judged by the increase. The count
    // is read again right after the answer arrives, which means the access line has to be captured
    // by then.
    const size_t logged_before = log_.Access().size();
    auto res = HttpSend(srv.port(), c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    // An empty location or body in a row means that it is not checked, not that it must be empty.
    if (!c.location.empty()) {
      EXPECT_EQ(res.Header("Location").value_or(""), c.location);
    }
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
      EXPECT_EQ(res.Header("Content-Type").value_or(""), "application/json; charset=utf-8");
    }
    EXPECT_EQ(res.Header("X-Trace-Id").has_value(), c.traced);
    EXPECT_EQ(log_.Access().size() - logged_before, c.traced ? 1u : 0u);
  }
  // 404 answers are not logged as errors.
  for (const auto& line : log_.Lines()) EXPECT_NE(line["level"], "warning") << line.dump();
}

TEST_F(PipelineTest, TraceIds) {
  RunningServer srv(TestEngine());
  // The path has no route, yet it lies under /vandrel, so it still passes through tracing. An id
  // sent by the client is reused unchanged in both the answer and the log.
  auto given = HttpSend(srv.port(), "GET", "/vandrel/nothing", {{"X-Request-Id", "abc-123"}});
  EXPECT_EQ(given.Header("X-Trace-Id").value_or(""), "abc-123");
  EXPECT_EQ(log_.Access().back()["trace_id"], "abc-123");

  // Generated ids: trace-id-<pid>-<local time with milliseconds>-<counter>, consecutive.
  const std::regex form(
      R"(trace-id-(\d+)-\d{4}\.\d\d\.\d\d\.\d\d\.\d\d\.\d\d(\.\d{0,2}[1-9])?-(\d+))");
  // In the pattern, group 1 is the process id, group 2 the optional fraction and group 3 the
  // counter. The fraction must end in a nonzero digit: 120 ms appears as .12, and 0 ms leaves the
  // fraction out altogether.
  std::smatch m1, m2;
  // Both ids are kept in named strings because the match results point into them.
  const std::string a = HttpSend(srv.port(), "GET", "/vandrel/x").Header("X-Trace-Id").value_or("");
  const std::string b = HttpSend(srv.port(), "GET", "/vandrel/x").Header("X-Trace-Id").value_or("");
  // Asserted rather than expected: without a match the groups are empty and the number conversions
  // below would throw.
  ASSERT_TRUE(std::regex_match(a, m1, form)) << a;
  ASSERT_TRUE(std::regex_match(b, m2, form)) << b;
  EXPECT_EQ(std::stoi(m1[1]), static_cast<int>(getpid()));
  // Exact succession holds only while nothing else draws an id between the two requests.
  EXPECT_EQ(std::stoull(m2[3]), std::stoull(m1[3]) + 1);
}

TEST_F(PipelineTest, FaultIsAnswered500AndLoggedWithItsStack) {
  ServerSettings http;
  // The access line carries the answer body only when it fits this limit, and the res_body check
  // below relies on that.
  http.max_logger_length = 1000;
  EngineSettings settings;
  settings.server = http;
  RunningServer srv(TestEngine(settings));
  // One connection is held open so that the last check can send a second request over it after the
  // fault.
  HttpConnection conn(srv.port());
  auto res = conn.Send("GET", "/vandrel/fault");
  EXPECT_EQ(res.status, 500);
  // The client gets a fixed text; the exception's own message appears only in the log checks
  // below.
  EXPECT_EQ(res.body, R"({"code":500,"message":"服务器发生错误"})");

  auto panics = log_.Find("[panic]: ");
  ASSERT_EQ(panics.size(), 1u);
  // The lone percent sign must come through intact, which shows that the message is not treated as
  // a format string.
  EXPECT_EQ(panics[0]["msg"], "[panic]: boom at 100%");
  EXPECT_EQ(panics[0]["level"], "error");
  EXPECT_FALSE(panics[0]["trace_id"].get<std::string>().empty());
  // The first frame is where the fault was raised, with its source line.
  const std::string stack = panics[0]["stack"];
  EXPECT_TRUE(std::regex_search(stack, std::regex(R"(^\S*harness\.cpp:\d+ \(0x[0-9a-f]+\)\n)")))
      << stack;
  EXPECT_NE(stack.find(R"(throw std::runtime_error("boom at 100%");)"), std::string::npos) << stack;

  auto access = log_.Access().back();
  EXPECT_EQ(access["res_status"], 500);
  EXPECT_EQ(access["res_body"], R"({"code":500,"message":"服务器发生错误"})");
  // rfind with position 0 can match only at the start, so this is a prefix test. What follows the
  // bracket is left open.
  EXPECT_EQ(access["msg"].get<std::string>().rfind("[http] /vandrel/fault-GET-127.0.0.1-500(", 0),
            0u);

  // The connection serves on.
  EXPECT_EQ(conn.Send("GET", "/vandrel/nothing").status, 404);
}

TEST_F(PipelineTest, BodyLimitAndGzipBodies) {
  using vandrel::testing::GzipCompress;
  // Two different outcomes at the limit: a plain body is cut to its first 10 bytes and still
  // answered 200, while a gzip body that expands too far is refused with 400. In the last row 1
  // MiB of one letter compresses to roughly a kilobyte, below the limit of 2000, so it is the
  // expanded size that trips it. A body wrongly declared as gzip reaches the handler as sent.
  struct Case {
    std::string name;
    int64_t limit;
    vandrel::testing::HeaderList headers;
    std::string body;
    int status;
    std::string seen;  // the body the handler read, or the error message
  } cases[] = {
      {"cut at the limit", 10, {}, "0123456789abcdefghij", 200, "0123456789"},
      {"short body", 10, {}, "abc", 200, "abc"},
      {"gzip declared, not gzip", 10, {{"Content-Encoding", "gzip"}}, "plain", 200, "plain"},
      {"gzip", 2000, {{"Content-Encoding", "gzip"}}, GzipCompress("0123456789"), 200, "0123456789"},
      // A small compressed body must not expand in memory beyond the limit.
      {"gzip expanding past the limit",
       2000,
       {{"Content-Encoding", "gzip"}},
       GzipCompress(std::string(1 << 20, 'z')),
       400,
       "http: request body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSettings settings;
    settings.server.max_content_length = c.limit;
    // The limit is part of the engine's settings, so each case needs a server of its own.
    RunningServer srv(TestEngine(settings));
    HttpConnection conn(srv.port());
    auto res = conn.Send("POST", "/vandrel/echo", c.headers, c.body);
    EXPECT_EQ(res.status, c.status);
    auto v = json::Value::parse(res.body);
    // The echo handler returns what it read under "body", while an error answer carries its text
    // under "message".
    EXPECT_EQ(c.status == 200 ? v["body"] : v["message"], c.seen);
    // A body read past its limit ends the connection after the answer.
    if (c.status != 200) {
      EXPECT_TRUE(conn.ClosedByPeer());
    }
  }
}

TEST_F(PipelineTest, AccessLogFieldsAndBodyLogging) {
  struct Case {
    int max_logger;
    std::string method, target, body, content_type;
    // No value means the key must be absent; an empty string means it must be present and empty.
    // With limit 0, the 7-byte body is left out but the empty one fits and is logged. Multipart
    // bodies are left out even when short.
    std::optional<std::string> logged_body;
  } cases[] = {
      {0, "POST", "/vandrel/echo", "{\"a\":1}", "application/json", std::nullopt},
      {0, "POST", "/vandrel/echo", "", "application/json", ""},
      {100, "POST", "/vandrel/echo", "{\"a\":1}", "application/json", "{\"a\":1}"},
      {100, "POST", "/vandrel/echo", "--x", "multipart/form-data; boundary=x", std::nullopt},
      {100, "GET", "/vandrel/nothing", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_logger) + " " + c.method + " " + c.body);
    EngineSettings settings;
    settings.server.max_logger_length = c.max_logger;
    RunningServer srv(TestEngine(settings));
    vandrel::testing::HeaderList headers = {{"User-Agent", "probe/1.0"}};
    if (!c.content_type.empty()) headers.push_back({"Content-Type", c.content_type});
    // States the length of an empty POST explicitly. The GET row gets no such header here and must
    // still log a content_length of 0.
    if (c.method == "POST" && c.body.empty()) headers.push_back({"Content-Length", "0"});
    auto res = HttpSend(srv.port(), c.method, c.target, headers, c.body);
    auto line = log_.Access().back();
    EXPECT_EQ(line["level"], "info");
    EXPECT_EQ(line["tag"], "__request__");
    EXPECT_EQ(line["version"], "v-test");
    EXPECT_EQ(line["ip"], "127.0.0.1");
    EXPECT_EQ(line["method"], c.method);
    EXPECT_EQ(line["url"], c.target);
    EXPECT_EQ(line["proto"], "HTTP/1.1");
    EXPECT_EQ(line["user_agent"], "probe/1.0");
    EXPECT_EQ(line["content_length"], static_cast<int64_t>(c.body.size()));
    EXPECT_EQ(line["res_status"], res.status);
    EXPECT_EQ(line["res_length"], static_cast<int64_t>(res.body.size()));
    EXPECT_EQ(line["user_id"], "");
    EXPECT_NE(line["header"].get<std::string>().find("User-Agent:[probe/1.0]"), std::string::npos);
    if (c.logged_body) {
      // The fallback text makes a missing key fail, even in the row that expects an empty string.
      EXPECT_EQ(line.value("body", "<none>"), *c.logged_body);
    } else {
      EXPECT_FALSE(line.contains("body")) << line.dump();
    }
    // The answer body is logged only within the limit.
    EXPECT_EQ(line.contains("res_body"), static_cast<int>(res.body.size()) <= c.max_logger);
  }
}

TEST_F(PipelineTest, CredentialsAreMaskedInTheAccessLog) {
  EngineSettings settings;
  // Large enough for every body below to be logged, since a body left out would show nothing about
  // masking.
  settings.server.max_logger_length = 1000;
  RunningServer srv(TestEngine(settings));
  // Every secret in this test is one of two marker words, so the sweep at the end can search for
  // them. Names match regardless of case, and the percent-encoded x-api-key is recognised yet
  // logged in its encoded spelling. Harmless parameters keep their values and order.
  HttpSend(srv.port(), "GET",
           "/vandrel/columns?driverName=sqlite3&password=s3cret&port=1&Password=s3cret&token="
           "s3cret&access_token=s3cret&pwd=s3cret&x%2Dapi%2Dkey=s3cret&tableName=t",
           {{"Authorization", "Bearer t0ken"},
            {"Proxy-Authorization", "Basic t0ken"},
            {"Cookie", "session=t0ken"},
            {"X-Api-Key", "t0ken"},
            {"X-Auth-Token", "t0ken"},
            {"x-client-secret", "t0ken"},
            {"Accept", "*/*"}});
  auto get = log_.Access().back();
  EXPECT_EQ(get["url"],
            "/vandrel/columns?driverName=sqlite3&password=***&port=1&Password=***&token=***"
            "&access_token=***&pwd=***&x%2Dapi%2Dkey=***&tableName=t");
  // Header names are logged in canonical case, so x-client-secret is expected as X-Client-Secret.
  // Accept shows that other headers keep their values.
  const std::string header = get["header"];
  for (const char* masked :
       {"Authorization:[***]", "Proxy-Authorization:[***]", "Cookie:[***]", "X-Api-Key:[***]",
        "X-Auth-Token:[***]", "X-Client-Secret:[***]", "Accept:[*/*]"}) {
    EXPECT_NE(header.find(masked), std::string::npos) << masked << " in " << header;
  }

  // A sensitive key has its whole value replaced by the string "***", be it text, number, object
  // or array, while the rest of the text keeps its original spacing. Key names match by part, so
  // tokens_left is masked too. A body that is not one complete JSON document cannot be searched by
  // key and is masked entirely. A config object is masked key by key inside, unlike config given
  // as text.
  struct Case {
    std::string body, logged;
  } cases[] = {
      {R"({"driverName":"mysql","password":"s3cret","port":1})",
       R"({"driverName":"mysql","password":"***","port":1})"},
      {R"({ "PassWord" : {"x":"s3cret"}, "tags":[{"password":"s3cret", "name" : "t"}] })",
       R"({ "PassWord" : "***", "tags":[{"password":"***", "name" : "t"}] })"},
      {R"({"config":{"apiKey":"s3cret","accessToken":"s3cret","pwd":1},"n":[1,[2]]})",
       R"({"config":{"apiKey":"***","accessToken":"***","pwd":"***"},"n":[1,[2]]})"},
      {R"([{"clientSecret":"s3cret"}])", R"([{"clientSecret":"***"}])"},
      {R"({"password":"s3cret", broken)", "***"},
      {R"({"a":1} {"token":"s3cret"})", "***"},
      {R"(token=s3cret)", "***"},
      {R"({"a":1})", R"({"a":1})"},
      {R"({"tokens_left":[]})", R"({"tokens_left":"***"})"},
      // Settings given as the JSON text of a job's "config" header: the text is masked whole.
      {R"({"config":"{\"host\":\"h\",\"password\":\"s3cret\"}","variables":{}})",
       R"({"config":"***","variables":{}})"},
      {R"({"config":"[{\"token\":1}]","note":"password reset"})",
       R"({"config":"***","note":"password reset"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HttpSend(srv.port(), "POST", "/vandrel/debug", {{"Content-Type", "application/json"}}, c.body);
    auto line = log_.Access().back();
    EXPECT_EQ(line["body"], c.logged);
  }
  // Goes through all captured lines and every field, not just the access lines, so a secret
  // leaking by another route also fails.
  for (const auto& raw : log_.Lines()) {
    EXPECT_EQ(raw.dump().find("s3cret"), std::string::npos) << raw.dump();
    EXPECT_EQ(raw.dump().find("t0ken"), std::string::npos) << raw.dump();
  }
}

TEST_F(PipelineTest, ErrorAnswersAndTheirLogLines) {
  RunningServer srv(TestEngine());
  // Any other error is a 400 with its own text, logged as it is (a percent sign included).
  auto res = HttpSend(srv.port(), "GET", "/vandrel/error?text=disk%20at%20100%25%20%25s");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"code":400,"message":"disk at 100% %s"})");
  auto warnings = log_.Find("disk at 100%");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["msg"], "disk at 100% %s");
  EXPECT_EQ(warnings[0]["level"], "warning");
  // A stack belongs to faults alone; an ordinary error is logged as a warning without one.
  EXPECT_FALSE(warnings[0].contains("stack"));
  // The answer is longer than 0 bytes, so the key is left out, and reading a missing key gives
  // null.
  EXPECT_EQ(log_.Access().back()["res_body"], json::Value());  // MaxLoggerLength 0

  // The shared ErrBadRequest was copied, not changed.
  EXPECT_EQ(ErrBadRequest.Message, "请求发生错误");
  // A write to the shared object would carry this request's error over into later answers.
  EXPECT_FALSE(ErrBadRequest.ERR.has_value());
}

// Needs no log capture or running server, as the mode is checked while the engine is being built.
// An empty mode is accepted, and case matters: "debug" passes but "Debug" does not.
TEST(EngineSettingsTest, RunModes) {
  TestRoutes routes;
  struct Case {
    std::string mode;
    bool ok;
  } cases[] = {{"", true},     {"debug", true},  {"release", true},
               {"test", true}, {"Debug", false}, {"production", false}};
  for (const auto& c : cases) {
    EngineSettings s;
    s.run_mode = c.mode;
    auto engine = InitHTTPEngine(s, routes);
    EXPECT_EQ(engine.ok(), c.ok) << c.mode;
    if (!engine.ok()) {
      // The error has to name both the rejected mode and the accepted ones.
      EXPECT_NE(engine.error().message().find(c.mode), std::string::npos);
      EXPECT_NE(engine.error().message().find("debug release test"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vandrel::http::testing
