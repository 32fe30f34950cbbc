// Malformed and hostile requests to the HTTP server: bodies that are not JSON, gzip bombs,
// oversized headers, and clients that send their headers slowly or not at all. Against the built
// binary, and (for the header time limit, which is a minute in the binary) against a server
// started here with a short limit.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <thread>

#include "http/engine.h"
#include "http/server.h"
#include "service.h"
#include "support/http_client.h"
#include "unit/http/raw_client.h"

namespace vandrel::testing::bad_input {
namespace {

using json::Value;

// gzip of `size` bytes of `c`, compressed as it goes so the content never sits in memory.
std::string GzipOfRepeated(char c, size_t size) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  const std::string chunk(1 << 20, c);
  std::string out;
  char buf[64 * 1024];
  for (size_t left = size;;) {
    const size_t n = std::min(left, chunk.size());
    left -= n;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    zs.avail_in = static_cast<uInt>(n);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
    if (flush == Z_FINISH && rc == Z_STREAM_END) break;
  }
  deflateEnd(&zs);
  return out;
}

// ---- Against the binary ----------------------------------------------------------------------

class BadHttp : public ServiceSuite<BadHttp> {
 protected:
  static constexpr int kBodyLimit = 1 << 20;

  static void SetUpTestSuite() {
    StartService(std::map<std::string, std::string>(), Value{{"MaxContentLength", kBodyLimit}});
  }
  static int port() { return service_->http_port(); }
};

TEST_F(BadHttp, BodiesThatAreNotJsonAreAnswered400) {
  const std::string prefix = "解析请求参数发生错误 - ";
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", 400, prefix + "EOF"},
      {"not json", 400, prefix + "invalid character 'o' in literal null (expecting 'u')"},
      {"{", 400, prefix + "unexpected end of JSON input"},
      {R"({"driverName":)", 400, prefix + "unexpected end of JSON input"},
      {"[1,2]", 400,
       prefix + "json: cannot unmarshal array into Go value of type DBClientSettings"},
      {R"({"port":"5432"})", 400,
       prefix + "json: cannot unmarshal string into Go struct field DBClientSettings.port of type "
                "int"},
      {R"({"driverName":"mysql","tags":)" + std::string(100000, '[') + std::string(100000, ']') +
           "}",
       400, prefix + "exceeded max depth"},
      // Nothing to check at all: the handler's fault answer.
      {"null", 500, "服务器发生错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    const HttpResponse res =
        HttpSend(port(), "POST", "/vandrel/debug", {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(json::Unmarshal(res.body).value(),
              (Value{{"code", c.status}, {"message", c.message}}));
  }
}

TEST_F(BadHttp, GzipBodiesExpandNoFurtherThanTheBodyLimit) {
  struct Case {
    std::string name;
    std::string body;  // compressed
    std::string message;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"small", GzipCompress(R"({"driverName":""})"), "未选择数据库类型", false},
      // 512 MiB of blanks in about half a megabyte: read up to the limit of 1 MiB, then the
      // decoder asks for more than there is.
      {"bomb", GzipOfRepeated(' ', 512u << 20),
       "解析请求参数发生错误 - http: request body too large", true},
  };
  ASSERT_LT(cases[1].body.size(), static_cast<size_t>(kBodyLimit));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(port());
    const HttpResponse res =
        conn.Send("POST", "/vandrel/debug",
                  {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}, c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(json::Unmarshal(res.body).value(), (Value{{"code", 400}, {"message", c.message}}));
    EXPECT_EQ(res.Header("Connection") == "close", c.closes);
    if (c.closes) {
      EXPECT_TRUE(conn.ClosedByPeer());
    }
  }
}

TEST_F(BadHttp, OversizedHeadersAreAnswered431AndClosed) {
  const std::string request_line = "GET /vandrel/columns HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::string many_headers;
  for (int i = 0; i < 20000; ++i) {
    many_headers += "X-Header-" + std::to_string(i) + ": " + std::string(60, 'v') + "\r\n";
  }
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"one 1 MiB header line", request_line + "X-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n"},
      {"20000 headers", request_line + many_headers + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(port());
    conn.Raw(c.request);
    const HttpResponse res = conn.Read();
    EXPECT_EQ(res.status, 431);
    EXPECT_EQ(res.Header("Connection"), "close");
    EXPECT_TRUE(conn.ClosedByPeer());
  }
  // Thousands of headers within the limit are an ordinary request: the columns endpoint
  // answers that the port is missing.
  HeaderList headers;
  for (int i = 0; i < 5000; ++i) headers.emplace_back("X-Header-" + std::to_string(i), "v");
  const HttpResponse res = HttpSend(port(), "GET", "/vandrel/columns", headers);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(json::Unmarshal(res.body).value()["message"],
            R"(端口转换失败:strconv.Atoi: parsing "": invalid syntax)");
}

TEST_F(BadHttp, TricklingClientDoesNotHoldUpOthers) {
  RawClient trickler(port());
  ASSERT_TRUE(trickler.connected());
  const std::string request =
      "GET /vandrel/columns HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(400, 'p') +
      "\r\n\r\n";
  std::atomic<size_t> sent{0};
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (char c : request) {
      if (stop || !trickler.Send(std::string_view(&c, 1))) return;
      ++sent;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::this_thread::sleep_for(200ms);
  const size_t before = sent;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(HttpSend(port(), "GET", "/vandrel/nothing").status, 404);
  }
  const size_t after = sent;
  stop = true;
  trickle.join();
  // The trickling request was still coming in while the others were answered.
  EXPECT_GT(before, 0u);
  EXPECT_LT(after, request.size());
}

// ---- The header time limit, on a server started here -----------------------------------------

class HeaderTimeLimit : public ::testing::Test {
 protected:
  static constexpr auto kLimit = 500ms;

  void SetUp() override {
    auto engine = std::make_shared<http::Engine>(false);
    engine->Handle("GET", "/ok", [](http::Request& r) { r.Write(200, "text/plain", "ok"); });
    engine->Handle(
        "GET", "/slow",
        [](http::Request& r) {
          std::this_thread::sleep_for(3 * kLimit);
          r.Write(200, "text/plain", "slow");
        },
        http::RouteKind::kWaits);
    http::ServerSettings settings;
    settings.host = "127.0.0.1";
    settings.port = 0;
    server_ = http::Server::New(settings, engine, Context(),
                                http::ServerLimits{.header_read_timeout = kLimit});
    server_->Start([](const Error& e) { ADD_FAILURE() << e.message(); });
    auto port = server_->WaitListening();
    ASSERT_TRUE(port.ok()) << port.error().message();
    port_ = *port;
  }
  void TearDown() override {
    // Connections a test left hanging end at the deadline; that is no failure of the test.
    if (server_) (void)server_->Shutdown(std::chrono::steady_clock::now() + 5s);
  }

  std::shared_ptr<http::Server> server_;
  int port_ = 0;
};

TEST_F(HeaderTimeLimit, SilentOrTricklingClientIsClosedWithoutAnswer) {
  const std::string request =
      "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(300, 'p') + "\r\n\r\n";
  struct Case {
    std::string name;
    std::chrono::milliseconds byte_interval;  // zero: sends nothing
  };
  for (const Case& c : std::vector<Case>{{"silent", 0ms}, {"one byte every 50 ms", 50ms}}) {
    SCOPED_TRACE(c.name);
    // The server's clock starts at its accept, which may come before connect() returns here.
    const auto start = std::chrono::steady_clock::now();
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    std::string received;
    bool closed = false;
    size_t sent = 0;
    if (c.byte_interval == 0ms) {
      closed = client.Closed(20 * kLimit, &received);
    } else {
      // The whole request would take 17 s at this pace.
      for (; sent < request.size() && !closed; ++sent) {
        if (!client.Send(request.substr(sent, 1))) break;
        closed = client.Closed(c.byte_interval, &received);
      }
      if (!closed) closed = client.Closed(20 * kLimit, &received);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(closed);
    EXPECT_EQ(received, "");
    EXPECT_LT(sent, request.size());
    EXPECT_GE(elapsed, kLimit);
    EXPECT_LT(elapsed, 20 * kLimit);
  }
}

TEST_F(HeaderTimeLimit, OnlyTheWaitForHeadersIsLimited) {
  vandrel::testing::HttpConnection conn(port_);
  // The handler may take longer than the limit: the headers were in at once.
  const HttpResponse slow = conn.Send("GET", "/slow");
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, "slow");
  // A kept-alive connection may pause between requests for less than the limit...
  std::this_thread::sleep_for(kLimit / 2);
  EXPECT_EQ(conn.Send("GET", "/ok").status, 200);
  std::this_thread::sleep_for(kLimit / 2);
  EXPECT_EQ(conn.Send("GET", "/ok").status, 200);
  // ...and is closed when it waits longer.
  EXPECT_TRUE(conn.ClosedByPeer(static_cast<int>(10 * kLimit.count())));
}

}  // namespace
}  // namespace vandrel::testing::bad_input
