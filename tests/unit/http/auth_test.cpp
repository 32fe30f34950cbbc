// Who may call the HTTP API: the token file's lines, the bearer header's forms, every kind of
// route with and without a token through a real server (probes and /metrics stay open), the
// credentials kept out of the log, refusals that take no handler thread, CORS preflights
// without a token, and client certificates at the TLS handshake.
#include "http/auth.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <future>

#include "harness.h"
#include "metrics/registry.h"
#include "support/process.h"
#include "support/test_certificates.h"

namespace vandrel::http::testing {
namespace {

namespace asio = boost::asio;
using vandrel::testing::HeaderList;
using vandrel::testing::HttpSend;
using Verdict = BearerTokens::Verdict;
using namespace std::chrono_literals;

constexpr char kToken[] = "t0k3n-Alpha.1_~+/==";
constexpr char kOtherToken[] = "second-token";

std::shared_ptr<const BearerTokens> Tokens() {
  auto tokens = BearerTokens::Parse(
      std::string("# designer\n") + kToken + "\n\n   " + kOtherToken + "\t\r\n", "tokens");
  if (!tokens.ok()) throw std::runtime_error(tokens.error().message());
  return std::make_shared<const BearerTokens>(std::move(*tokens));
}

TEST(BearerTokensTest, FileLines) {
  struct Case {
    std::string name, text;
    size_t tokens;      // accepted, when the text parses
    std::string error;  // else the error
  } cases[] = {
      {"blanks around a line, CRLF, comments and empty lines",
       " \tabc\r\n# a comment\n\n  # indented comment\r\n\fdef= \n", 2, ""},
      {"no line end at the end", "abc", 1, ""},
      {"only comments", "# a\n   \n#b\n", 0, "f holds no token"},
      {"a blank inside a line", "abc\nab cd\n", 0, "f line 2 is not a bearer token"},
      {"a comment after a token", "abc # mine\n", 0, "f line 1 is not a bearer token"},
      {"= inside a token", "ab=cd\n", 0, "f line 1 is not a bearer token"},
      {"a character outside b64token", "secret\"quote\n", 0, "f line 1 is not a bearer token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = BearerTokens::Parse(c.text, "f");
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.ok()) << parsed.error().message();
      EXPECT_EQ(parsed->size(), c.tokens);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_TRUE(parsed.error().message().starts_with(c.error)) << parsed.error().message();
      // An error never quotes the file's content.
      EXPECT_EQ(parsed.error().message().find("ab"), std::string::npos);
      EXPECT_EQ(parsed.error().message().find("secret"), std::string::npos);
    }
  }
  // Blanks around a line are not part of its token: "abc" is accepted, " abc" is not a token
  // one could send anyway.
  auto tokens = BearerTokens::Parse(" \tabc\r\n", "f");
  ASSERT_TRUE(tokens.ok());
  EXPECT_EQ(tokens->Judge("Bearer abc"), Verdict::kAdmitted);
}

TEST(BearerTokensTest, HeaderForms) {
  const auto tokens = Tokens();
  const std::string token = kToken;
  struct Case {
    std::optional<std::string> header;
    Verdict verdict;
  } cases[] = {
      {std::nullopt, Verdict::kNoToken},
      {"", Verdict::kNoToken},
      {"Basic dXNlcjpwYXNz", Verdict::kNoToken},
      {"Bearer", Verdict::kNoToken},
      {"Bearer ", Verdict::kNoToken},
      {"Bearer" + token, Verdict::kNoToken},
      {"Bearer " + token, Verdict::kAdmitted},
      {"bEARER " + token, Verdict::kAdmitted},
      {"Bearer   " + token, Verdict::kAdmitted},
      {"Bearer " + std::string(kOtherToken), Verdict::kAdmitted},
      // Nothing is trimmed from the token, and a prefix or an extension of one is another.
      {"Bearer " + token + " ", Verdict::kWrongToken},
      {"Bearer " + token + "\t", Verdict::kWrongToken},
      {"Bearer " + token.substr(0, token.size() - 1), Verdict::kWrongToken},
      {"Bearer " + token + "x", Verdict::kWrongToken},
      {"Bearer " + token + "," + kOtherToken, Verdict::kWrongToken},
      {"Bearer T0K3N-ALPHA.1_~+/==", Verdict::kWrongToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    EXPECT_EQ(tokens->Judge(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt),
              c.verdict);
  }
}

// An engine with the tokens, the API document, the probes and /metrics, as the service mounts
// them.
std::shared_ptr<Engine> GuardedEngine(const metrics::Registry& registry, CorsSettings cors = {}) {
  EngineSettings settings;
  settings.swagger = true;
  settings.tokens = Tokens();
  settings.cors = std::move(cors);
  auto engine = TestEngine(settings);
  MountObservability(*engine, {.registry = &registry,
                               .health = [] { return Error(); },
                               .live = [] { return Error(); },
                               .ready = [] { return Error(); }});
  return engine;
}

TEST(AuthTest, EveryRouteUnderThePrefixNeedsAToken) {
  LogCapture log;
  metrics::Registry registry;
  RunningServer srv(GuardedEngine(registry));
  const std::string token = kToken;
  constexpr char kNoToken[] = R"({"code":401,"message":"未找到令牌"})";
  constexpr char kInvalid[] = R"({"code":401,"message":"令牌失效"})";
  constexpr char kChallenge[] = R"(Bearer realm="vandrel")";
  constexpr char kInvalidChallenge[] = R"(Bearer realm="vandrel", error="invalid_token")";
  struct Credential {
    std::string name;
    HeaderList headers;
    const char* body;       // the refusal's body, null when admitted
    const char* challenge;  // WWW-Authenticate of the refusal
  } credentials[] = {
      {"no header", {}, kNoToken, kChallenge},
      {"another scheme", {{"Authorization", "Basic dXNlcjpwYXNz"}}, kNoToken, kChallenge},
      {"a wrong token", {{"Authorization", "Bearer wrong"}}, kInvalid, kInvalidChallenge},
      {"a part of the token",
       {{"Authorization", "Bearer " + token.substr(1)}},
       kInvalid,
       kInvalidChallenge},
      // HTTP drops the blanks that end a header line (RFC 9110 section 5.5): this is the right
      // token by the time any code of ours sees it.
      {"a trailing space on the wire", {{"Authorization", "Bearer " + token + " "}}, nullptr, ""},
      {"the right token", {{"Authorization", "Bearer " + token}}, nullptr, ""},
      {"the other token", {{"Authorization", std::string("bearer ") + kOtherToken}}, nullptr, ""},
  };
  struct Route {
    std::string method, target;
    int status;  // with an accepted token
    bool guarded;
  } routes[] = {
      // A waiting route: the inspection of a SQLite file that is not there.
      {"GET", "/vandrel/columns?driverName=sqlite3&filepath=/nonexistent.db&tableName=t&port=0",
       400, true},
      {"POST", "/vandrel/debug", 400, true},
      {"GET", "/vandrel/swagger/index.html", 200, true},
      {"GET", "/vandrel/swagger/doc.json", 200, true},
      {"GET", "/vandrel/no-such-path", 404, true},
      // A path that would be redirected to a route.
      {"GET", "/vandrel/columns/", 301, true},
      {"GET", "/metrics", 200, false},
      {"GET", "/livez", 200, false},
      {"GET", "/readyz", 200, false},
      {"GET", "/healthz", 200, false},
  };
  for (const auto& route : routes) {
    for (const auto& credential : credentials) {
      SCOPED_TRACE(route.method + " " + route.target + " with " + credential.name);
      const auto res = HttpSend(srv.port(), route.method, route.target, credential.headers,
                                route.method == "POST" ? "{}" : "");
      if (route.guarded && credential.body != nullptr) {
        EXPECT_EQ(res.status, 401);
        EXPECT_EQ(res.body, credential.body);
        EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(res.Header("WWW-Authenticate"), credential.challenge);
      } else {
        EXPECT_EQ(res.status, route.status) << res.body;
        EXPECT_EQ(res.Header("WWW-Authenticate"), std::nullopt);
      }
    }
  }
}

// The tokens reach no log line: the access log masks the header, the refusal's warning says
// what was missing and never what came.
TEST(AuthTest, TokensStayOutOfTheLog) {
  LogCapture log;
  metrics::Registry registry;
  RunningServer srv(GuardedEngine(registry));
  const std::string wrong = "not-the-right-one-4711";
  EXPECT_EQ(
      HttpSend(srv.port(), "GET", "/vandrel/nope", {{"Authorization", "Bearer " + wrong}}).status,
      401);
  EXPECT_EQ(HttpSend(srv.port(), "GET", "/vandrel/nope",
                     {{"Authorization", std::string("Bearer ") + kToken}})
                .status,
            404);
  EXPECT_EQ(HttpSend(srv.port(), "GET", "/vandrel/nope").status, 401);
  const auto access = log.Access();
  ASSERT_EQ(access.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_NE(access[i]["header"].get<std::string>().find("Authorization:[***]"), std::string::npos)
        << access[i].dump();
  }
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.dump().find(wrong), std::string::npos) << line.dump();
    EXPECT_EQ(line.dump().find(kToken), std::string::npos) << line.dump();
  }
  const auto refused = log.Find("HTTP API request refused: GET /vandrel/nope from 127.0.0.1: ");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0]["msg"],
            "HTTP API request refused: GET /vandrel/nope from 127.0.0.1: the bearer token is "
            "not an accepted one");
  EXPECT_EQ(refused[0]["level"], "warning");
  EXPECT_EQ(refused[1]["msg"],
            "HTTP API request refused: GET /vandrel/nope from 127.0.0.1: no Authorization header");
}

// A refused request never waits for a handler thread: while the only one is held, a request
// of a waiting route without an accepted token is answered 401 at once, not queued behind it;
// it never enters the handler, and the waiting place stays for a request with the token.
TEST(AuthTest, RefusalsTakeNoHandlerThread) {
  LogCapture log;
  metrics::Registry registry;
  auto engine = GuardedEngine(registry);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  engine->Handle(
      "GET", "/vandrel/held",
      [&](Request& r) {
        ++entered;
        released.wait();
        r.Write(200, "text/plain", "held");
      },
      RouteKind::kWaits);
  RunningServer srv(engine, {}, ServerLimits{.handler_threads = 1, .waiting_requests = 1});
  const HeaderList bearer = {{"Authorization", std::string("Bearer ") + kToken}};
  // The answers; the held request is let go before they are waited for, however the test ends.
  std::vector<std::future<int>> answers;
  answers.reserve(4);
  const auto send = [&](HeaderList headers) -> std::future<int>& {
    answers.push_back(std::async(std::launch::async, [&srv, headers] {
      return HttpSend(srv.port(), "GET", "/vandrel/held", headers).status;
    }));
    return answers.back();
  };
  struct Releaser {
    std::promise<void>& release;
    bool done = false;
    void Now() {
      if (!std::exchange(done, true)) release.set_value();
    }
    ~Releaser() { Now(); }
  } releaser{release};

  std::future<int>& holder = send(bearer);
  for (int i = 0; i < 500 && entered.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(entered.load(), 1);
  for (const HeaderList& refused : {HeaderList{}, HeaderList{{"Authorization", "Bearer wrong"}}}) {
    std::future<int>& answer = send(refused);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "queued behind the held one";
    EXPECT_EQ(answer.get(), 401);
  }
  std::future<int>& queued = send(bearer);  // takes the waiting place the refusals left free
  releaser.Now();
  EXPECT_EQ(holder.get(), 200);
  EXPECT_EQ(queued.get(), 200);
  EXPECT_EQ(entered.load(), 2);
}

// Browsers send a CORS preflight without credentials: the cross-origin layer answers it before
// any token is asked for. The refusal of the request itself carries the CORS headers, so the
// page can read it.
TEST(AuthTest, CorsPreflightsNeedNoToken) {
  LogCapture log;
  metrics::Registry registry;
  CorsSettings cors;
  cors.enable = true;
  cors.allow_origins = {"http://designer.example"};
  cors.allow_methods = {"GET", "POST"};
  cors.allow_headers = {"Authorization", "Content-Type"};
  RunningServer srv(GuardedEngine(registry, cors));
  const HeaderList preflight = {{"Origin", "http://designer.example"},
                                {"Access-Control-Request-Method", "POST"},
                                {"Access-Control-Request-Headers", "authorization"}};
  auto res = HttpSend(srv.port(), "OPTIONS", "/vandrel/debug", preflight);
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "http://designer.example");
  EXPECT_EQ(res.Header("Access-Control-Allow-Headers"), "Authorization,Content-Type");

  res =
      HttpSend(srv.port(), "POST", "/vandrel/debug", {{"Origin", "http://designer.example"}}, "{}");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "http://designer.example");
  // An origin the rules do not name is refused by the cross-origin layer, token or not.
  res =
      HttpSend(srv.port(), "OPTIONS", "/vandrel/debug",
               {{"Origin", "http://elsewhere.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(res.status, 403);
  // An OPTIONS request that is no preflight needs the token like any other.
  EXPECT_EQ(HttpSend(srv.port(), "OPTIONS", "/vandrel/debug").status, 401);
}

// ---- Client certificates ----

class ClientCertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = vandrel::testing::TestCertificates::MissingReason();
    if (!missing.empty()) GTEST_SKIP() << missing;
    ASSERT_TRUE(certs_.Make());
  }

  // Handshakes with TLS `version`, showing the certificate and key when given, sends one
  // request and returns the answer's status line; or the error of the step that failed.
  std::string Exchange(int port, int version, const std::string& cert = "",
                       const std::string& key = "") {
    return TlsStatusLine(port, [&](asio::ssl::context& ctx) {
      SSL_CTX_set_min_proto_version(ctx.native_handle(), version);
      SSL_CTX_set_max_proto_version(ctx.native_handle(), version);
      ctx.load_verify_file(certs_.ca());
      ctx.set_verify_mode(asio::ssl::verify_peer);
      if (!cert.empty()) {
        ctx.use_certificate_chain_file(cert);
        ctx.use_private_key_file(key, asio::ssl::context::pem);
      }
    });
  }

  ServerSettings Settings() const {
    ServerSettings s;
    s.cert_file = certs_.server_cert();
    s.key_file = certs_.server_key();
    s.client_ca_file = certs_.ca();
    return s;
  }

  vandrel::testing::TestCertificates certs_;
};

// Only a client with a certificate of the configured authority gets a request through; the
// others fail at the handshake (under TLS 1.3 the client learns it at its first read) and no
// request of theirs reaches the engine.
TEST_F(ClientCertificateTest, OnlyTheAuthoritysClientsGetThrough) {
  LogCapture log;
  RunningServer srv(TestEngine(), Settings());
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    EXPECT_EQ(Exchange(srv.port(), version, certs_.client_cert(), certs_.client_key()),
              "HTTP/1.1 404");
    for (const auto& [name, cert, key] :
         {std::tuple<std::string, std::string, std::string>{"no certificate", "", ""},
          {"another authority's", certs_.other_client_cert(), certs_.other_client_key()},
          {"the server's own, self-signed", certs_.self_signed_cert(), certs_.self_signed_key()}}) {
      SCOPED_TRACE(name);
      const std::string answer = Exchange(srv.port(), version, cert, key);
      EXPECT_FALSE(answer.starts_with("HTTP/")) << answer;
    }
  }
  EXPECT_EQ(log.Access().size(), 2u);  // the two requests with the right certificate
}

// Client certificates without HTTPS are a start error, before anything listens.
TEST(ClientCertificateSettingsTest, NeedHTTPS) {
  ServerSettings s;
  s.host = "127.0.0.1";
  s.client_ca_file = "/etc/vandrel/client-ca.pem";
  s.cert_file = "/etc/vandrel/cert.pem";  // the key is missing
  auto started = InitHTTPServer(Context(), s, TestEngine(), [](const Error& err) {
    ADD_FAILURE() << "server started: " << err.message();
  });
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(),
            "client certificates (/etc/vandrel/client-ca.pem) need HTTPS: the server's "
            "certificate and key files are not both set");
}

TEST_F(ClientCertificateTest, AnAuthorityFileThatDoesNotLoadIsAServingFailure) {
  LogCapture log;
  ServerSettings s = Settings();
  s.host = "127.0.0.1";
  s.client_ca_file = certs_.folder() + "/missing-ca.pem";
  auto server = Server::New(s, TestEngine(), Context());
  std::promise<std::string> failed;
  server->Start([&](const Error& e) { failed.set_value(e.message()); });
  auto f = failed.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  const std::string failure = f.get();
  EXPECT_TRUE(failure.starts_with("open " + s.client_ca_file + ": ")) << failure;
  EXPECT_FALSE(server->WaitListening().ok());
}

}  // namespace
}  // namespace vandrel::http::testing
