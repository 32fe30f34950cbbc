// The built vandrel binary as a process: command line, configuration errors, printing,
// signals and the stop sequence.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "support/free_port.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/servers.h"
#include "support/silent_listener.h"

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;

std::string Vandrel() { return BinaryPath("vandrel"); }

TEST(CommandLine, AnswersWithoutStarting) {
  struct Case {
    std::vector<std::string> args;
    std::string stdout_has;  // text expected on standard output
    std::string stderr_has;  // text expected on standard error ("" = nothing at all)
  } cases[] = {
      {{"-v"}, "vandrel version v3.0.11\n", ""},
      {{"--version"}, "vandrel version v3.0.11\n", ""},
      {{"-h"}, "Corvex流程db客户端服务", ""},
      {{},
       "配置文件(.json,.yaml,.toml)",
       R"(level=error msg="Required flag \"conf\" not set" tag=__main__ version=v3.0.11)"},
      {{"-x"},
       "Incorrect Usage. flag provided but not defined: -x\n\nNAME:",
       R"(msg="flag provided but not defined: -x")"},
      {{"-c"},
       "Incorrect Usage. flag needs an argument: -c\n\n",
       R"(msg="flag needs an argument: -c")"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {Vandrel()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv);
    ASSERT_EQ(p.Wait(10s), 0) << c.args.size();
    EXPECT_NE(p.Stdout().find(c.stdout_has), std::string::npos) << p.Stdout();
    if (c.stderr_has.empty()) {
      EXPECT_EQ(p.Stderr(), "");
    } else {
      EXPECT_NE(p.Stderr().find(c.stderr_has), std::string::npos) << p.Stderr();
    }
  }
}

TEST(Configuration, MissingFileStopsWithStatusOne) {
  TempDir dir;
  Process p({Vandrel(), "-c", dir.path() + "/conf/config.yaml"});
  ASSERT_EQ(p.Wait(10s), 1);
  const std::regex line(
      R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Fatal error config file:  Config File "config" Not Found in \["[^"]*/conf"\]\n$)");
  EXPECT_TRUE(std::regex_match(p.Stderr(), line)) << p.Stderr();
}

std::string TestRedis() {
  const char* addr = std::getenv("VANDREL_TEST_REDIS");
  return addr ? addr : "127.0.0.1:6379";
}

// A configuration for a service that starts against the test Redis, with a Zeebe gateway
// that is not there (the worker keeps trying; the start does not depend on it). HTTP port 0
// takes any free port.
std::string Config(bool print, const std::string& redis = TestRedis(),
                   const std::string& password = "", int http_port = 0,
                   const std::string& password_file = "") {
  return std::string(R"({"RunMode":"release","PrintConfig":)") + (print ? "true" : "false") +
         R"(,"FlowTypeName":"vandrel-test","Redis":{"Addrs":")" + redis + R"(","Password":")" +
         password + R"(","PasswordFile":")" + password_file +
         R"("},"Zeebe":{"GatewayAddress":"127.0.0.1:9",)"
         R"("UsePlaintextConnection":true},"HTTP":{"Host":"127.0.0.1","Port":)" +
         std::to_string(http_port) +
         "},"
         R"("Log":{"Level":4,"Output":"stderr"}})";
}

TEST(Lifecycle, HangupIsIgnoredAndInterruptStops) {
  TempDir dir;
  const std::string conf = dir.Write("vandrel.json", Config(/*print=*/false));
  Process p({Vandrel(), "-c", conf});
  ASSERT_TRUE(p.WaitForStderr("服务启动", 10s)) << p.Stderr();
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitForStderr("接收到信号[hangup]", 10s)) << p.Stderr();
  EXPECT_EQ(p.Wait(300ms), std::nullopt) << "a hang-up must not stop the service";
  p.Signal(SIGINT);
  ASSERT_TRUE(p.WaitForStderr("服务退出", 10s)) << p.Stderr();
  const auto stopped_at = std::chrono::steady_clock::now();
  ASSERT_EQ(p.Wait(10s), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - stopped_at, 800ms)
      << "waits a second after the last line";

  const std::string err = p.Stderr();
  const size_t start =
      err.find("服务启动，运行模式：release，版本号：v3.0.11，进程号：" + std::to_string(p.pid()));
  const size_t hup = err.find("接收到信号[hangup]");
  const size_t intr = err.find("接收到信号[interrupt]");
  const size_t bye = err.find("服务退出");
  ASSERT_NE(start, std::string::npos) << err;
  EXPECT_LT(start, hup);
  EXPECT_LT(hup, intr);
  EXPECT_LT(intr, bye);
  EXPECT_NE(err.find("HTTP server is running at 127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find(R"(level=info msg="服务退出" tag=__main__ version=v3.0.11)"),
            std::string::npos)
      << err;
}

TEST(Lifecycle, SignalDuringStartIsHeldUntilStarted) {
  TempDir dir;
  const std::string conf = dir.Write("vandrel.json", Config(/*print=*/false));
  Process p({Vandrel(), "-c", conf});
  ASSERT_TRUE(p.WaitForStderr("服务启动", 10s)) << p.Stderr();
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(10s), 0) << p.Stderr();
  EXPECT_NE(p.Stderr().find("接收到信号[terminated]"), std::string::npos) << p.Stderr();
}

TEST(Lifecycle, BadScriptLimitFailsTheStart) {
  TempDir dir;
  const std::string conf = dir.Write("vandrel.json", Config(/*print=*/false));
  Process p({Vandrel(), "-c", conf}, {{"VANDREL_SCRIPT_TIMEOUT_MS", "10s"}});
  ASSERT_EQ(p.Wait(30s), 0) << p.Stderr();
  EXPECT_NE(p.Stderr().find(R"(level=error msg="VANDREL_SCRIPT_TIMEOUT_MS: not a whole number)"),
            std::string::npos)
      << p.Stderr();
}

TEST(Lifecycle, MalformedTenantIdFailsTheStart) {
  TempDir dir;
  std::string conf = Config(/*print=*/false);
  conf.replace(conf.find(R"("UsePlaintextConnection":true)"),
               std::string(R"("UsePlaintextConnection":true)").size(),
               R"("UsePlaintextConnection":true,"TenantIds":["plant-a","plant b"])");
  Process p({Vandrel(), "-c", dir.Write("vandrel.json", conf)});
  ASSERT_EQ(p.Wait(30s), 0) << p.Stderr();
  const std::string err = p.Stderr();
  EXPECT_NE(err.find(R"(level=error msg="Zeebe.TenantIds[1] \"plant b\": a tenant id holds only )"
                     R"(letters, digits, _, - and ." tag=__main__)"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("HTTP server is running"), std::string::npos) << err;
}

TEST(Lifecycle, UnreachableRedisFailsTheStartCleanly) {
  TempDir dir;
  const std::string conf =
      dir.Write("vandrel.json", Config(/*print=*/true, "127.0.0.1:1", /*password=*/"s3cret"));
  Process p({Vandrel(), "-c", conf});
  ASSERT_EQ(p.Wait(30s), 0) << p.Stderr();
  const std::string err = p.Stderr();
  EXPECT_NE(err.find("level=error msg=\"Redis客户端Ping错误: "), std::string::npos) << err;
  EXPECT_NE(err.find("tag=__main__"), std::string::npos) << err;
  EXPECT_EQ(err.find("HTTP server is running"), std::string::npos) << err;
  EXPECT_EQ(err.find("服务退出"), std::string::npos) << err;
  EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;

  // The configuration was printed first, with the password masked.
  const std::string out = p.Stdout();
  EXPECT_EQ(out.rfind("{\n \"RunMode\": \"release\",\n \"PrintConfig\": true,", 0), 0u) << out;
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  EXPECT_NE(out.find("\"Addrs\": [\n   \"127.0.0.1:1\"\n  ]"), std::string::npos) << out;
}

// The Redis password given as a file: the service logs in with it (the server requires it, so
// the start's PING passes only with it), and neither the password nor any other content of
// the file appears in the output, where the printout names the file instead. A wrong or
// missing file stops the start.
TEST(Lifecycle, RedisPasswordFromAFile) {
  if (auto why = PrivateRedis::MissingReason(); !why.empty()) GTEST_SKIP() << why;
  const std::string secret = "f1le-s3cret-" + std::to_string(getpid());
  PrivateRedis redis({"--requirepass", secret});
  ASSERT_TRUE(redis.Start());
  TempDir dir;
  struct Case {
    const char* name;
    std::string file;
    std::string started;  // a line that shows the start got there
  } cases[] = {
      {"the password", dir.Write("right", secret + "\n"), "HTTP server is running"},
      {"another password", dir.Write("wrong", "not-" + secret + "\n"),
       "level=error msg=\"Redis客户端Ping错误: "},
      {"no file", dir.path() + "/none",
       "level=error msg=\"Redis.PasswordFile: cannot read " + dir.path() +
           "/none: no such file or directory\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conf =
        dir.Write("vandrel.json", Config(/*print=*/true, redis.address(), "", 0, c.file));
    Process p({Vandrel(), "-c", conf});
    ASSERT_TRUE(p.WaitForStderr(c.started, 20s)) << p.Stderr();
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(20s), 0) << p.Stderr();
    EXPECT_NE(p.Stdout().find("\"Password\": \"(from file " + c.file + ")\""), std::string::npos)
        << p.Stdout();
    for (const std::string& text : {p.Stdout(), p.Stderr()}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

// The service cannot work without its HTTP interface: an address in use ends the process with
// status 1 after the fatal line, once the rest of the start has run.
TEST(Lifecycle, HttpAddressInUseEndsTheProcess) {
  SilentListener busy;
  TempDir dir;
  const std::string conf =
      dir.Write("vandrel.json", Config(/*print=*/false, TestRedis(), "", busy.port()));
  Process p({Vandrel(), "-c", conf});
  ASSERT_EQ(p.Wait(30s), 1) << p.Stderr();
  const std::string err = p.Stderr();
  EXPECT_NE(err.find("level=fatal msg=\"listen tcp 127.0.0.1:" + std::to_string(busy.port()) +
                     ": bind: Address already in use\" tag=__main__ version=v3.0.11"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("服务退出"), std::string::npos) << err;
}

// Config() with more members in the HTTP section (`http_members`: JSON members, each with a
// leading comma).
std::string ConfigWithHTTP(int http_port, const std::string& http_members) {
  std::string conf = Config(/*print=*/true, TestRedis(), "", http_port);
  const std::string port = "\"Port\":" + std::to_string(http_port);
  conf.replace(conf.find(port), port.size(), port + http_members);
  return conf;
}

// The access settings are read at the start: a token file that cannot be read or holds no
// token, client certificates without HTTPS, an allow-list entry that does not parse each stop
// it before the HTTP server listens, with the setting and the file or entry named.
TEST(Lifecycle, AccessSettingsThatDoNotHoldFailTheStart) {
  TempDir dir;
  const std::string comments = dir.Write("tokens", "# t0ken-to-come\n\n");
  struct Case {
    std::string members, error;
  } cases[] = {
      {R"(,"AuthTokenFile":")" + dir.path() + R"(/none")",
       "HTTP.AuthTokenFile: cannot read " + dir.path() + "/none: no such file or directory"},
      {R"(,"AuthTokenFile":")" + comments + R"(")",
       "HTTP.AuthTokenFile: " + comments + " holds no token"},
      {R"(,"ClientCAFile":"/etc/ssl/certs/ca-certificates.crt")",
       "HTTP.ClientCAFile is set but HTTP.CertFile and HTTP.KeyFile are not both set: client "
       "certificates need HTTPS"},
      {R"(,"AllowedDatabaseHosts":["10.0.0.0/8:0"])",
       R"(HTTP.AllowedDatabaseHosts[0] \"10.0.0.0/8:0\": the port must be a number from 1 to )"
       "65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Process p({Vandrel(), "-c", dir.Write("vandrel.json", ConfigWithHTTP(0, c.members))});
    ASSERT_EQ(p.Wait(30s), 0) << p.Stderr();
    const std::string err = p.Stderr();
    EXPECT_NE(err.find("level=error msg=\"" + c.error + "\" tag=__main__"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("HTTP server is running"), std::string::npos) << err;
    EXPECT_EQ(err.find("t0ken-to-come"), std::string::npos) << err;
  }
}

// The service with a token file and an allow-list: the probes answer anyone, the API only a
// caller with a token, and a host outside the list is refused at once without a connection.
// The token shows nowhere in the output.
TEST(Lifecycle, TokenAndAllowListGuardTheAPI) {
  TempDir dir;
  SilentListener silent;
  const std::string token = "b1nary-t0ken-" + std::to_string(getpid());
  const std::string tokens = dir.Write("tokens", "# the designer\n" + token + "\n");
  const int port = FreePort();
  const std::string conf = dir.Write(
      "vandrel.json", ConfigWithHTTP(port, R"(,"AuthTokenFile":")" + tokens +
                                               R"(","AllowedDatabaseHosts":["10.0.0.0/8"])"));
  Process p({Vandrel(), "-c", conf});
  ASSERT_TRUE(p.WaitForStderr("HTTP server is running", 20s)) << p.Stderr();
  ASSERT_TRUE(WaitAccepting(port, 10s)) << p.Stderr();  // it binds just after that line
  const HeaderList bearer = {{"Authorization", "Bearer " + token}};
  const std::string columns =
      "/vandrel/columns?driverName=postgres&host=127.0.0.1&port=" + std::to_string(silent.port()) +
      "&dbName=d&tableName=t";
  EXPECT_EQ(HttpSend(port, "GET", "/livez").status, 200);
  auto res = HttpSend(port, "GET", columns);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.Header("WWW-Authenticate"), R"(Bearer realm="vandrel")");
  res = HttpSend(port, "GET", columns, {{"Authorization", "Bearer not-" + token}});
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.Header("WWW-Authenticate"), R"(Bearer realm="vandrel", error="invalid_token")");
  res = HttpSend(port, "GET", columns, bearer);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, R"({"code":403,"message":"database host \"127.0.0.1\" port )" +
                          std::to_string(silent.port()) +
                          R"( is not allowed by HTTP.AllowedDatabaseHosts"})");
  EXPECT_EQ(silent.accepted(), 0);
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(20s), 0) << p.Stderr();
  EXPECT_NE(p.Stdout().find("\"AuthTokenFile\": \"" + tokens + "\""), std::string::npos)
      << p.Stdout();
  for (const std::string& text : {p.Stdout(), p.Stderr()}) {
    EXPECT_EQ(text.find(token), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vandrel::testing
