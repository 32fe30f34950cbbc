// `vandrel --check` as a process, against the test Redis (single and cluster) and the gateway
// emulator: the example configurations pass, a port held by the running service is a warning,
// broken ones fail with a line per problem, and the rest of the command line is unchanged.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/free_port.h"
#include "support/gateway-emulator/gateway_emulator.h"
#include "support/process.h"
#include "support/servers.h"

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;

std::string Vandrel() { return BinaryPath("vandrel"); }

bool HaveServers() {
  return !Env("VANDREL_TEST_REDIS").empty() && !Env("VANDREL_TEST_REDIS_CLUSTER").empty();
}

// The example configurations, aimed at the test servers through environment overrides, as an
// operator would run the check on a host.
TEST(Check, ExampleConfigurationsPassAgainstThePeers) {
  if (!HaveServers()) GTEST_SKIP() << "needs the test servers (scripts/test-servers)";
  GatewayEmulator gateway;
  ASSERT_TRUE(gateway.ok()) << gateway.error();
  const std::string port = std::to_string(FreePort());
  struct Case {
    std::string file;
    std::map<std::string, std::string> env;
    std::string redis_line;
  } cases[] = {
      {"configs/json/vandrel.json",
       {{"REDIS.ADDRS", Env("VANDREL_TEST_REDIS")}},
       "ok: Redis: " + Env("VANDREL_TEST_REDIS") + " answers PING\n"},
      {"configs/yaml/vandrel.yaml",
       {{"REDIS.ADDRS", Env("VANDREL_TEST_REDIS")}},
       "ok: Redis: " + Env("VANDREL_TEST_REDIS") + " answers PING\n"},
      {"configs/toml/vandrel.toml",
       {{"REDIS.TYPE", "cluster"}, {"REDIS.ADDRS", Env("VANDREL_TEST_REDIS_CLUSTER")}},
       "ok: Redis: cluster "},
  };
  for (auto& c : cases) {
    c.env["ZEEBE.GATEWAYADDRESS"] = gateway.address();
    c.env["HTTP.PORT"] = port;
    Process p({Vandrel(), "--check", "-c", SourcePath(c.file)}, c.env);
    ASSERT_EQ(p.Wait(30s), 0) << c.file << "\n" << p.Stderr();
    const std::string err = p.Stderr();
    EXPECT_NE(err.find(c.redis_line), std::string::npos) << err;
    EXPECT_NE(err.find("ok: Zeebe gateway: " + gateway.address() +
                       " answers: gateway emulator, 1 broker(s), 1 partition(s)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("ok: HTTP server: 127.0.0.1:" + port + " is free\n"), std::string::npos)
        << err;
    // The examples leave the inspection endpoints' targets open, as they always were.
    EXPECT_NE(err.find("\nwarning: HTTP inspection: HTTP.AllowedDatabaseHosts is empty: "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("\nwarning: HTTP inspection: HTTP.AllowedSqliteDirs is empty: "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("\ncheck passed: the start would get past the configuration (2 "
                       "warning(s))\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("problem:"), std::string::npos) << err;
    // The resolved configuration, overrides applied, and nothing else on standard output.
    const std::string out = p.Stdout();
    EXPECT_EQ(out.rfind("{\n \"RunMode\": \"release\",", 0), 0u) << out;
    EXPECT_EQ(out.substr(out.size() - 2), "}\n") << out;
    EXPECT_NE(out.find("\"GatewayAddress\": \"" + gateway.address() + "\""), std::string::npos)
        << out;
  }
  // The check asked for the topology only: no activation call reached the gateway.
  EXPECT_EQ(gateway.State()["activations"].size(), 0u) << gateway.State().dump();
}

// Run before a restart, the check finds the port taken by the service it is to replace.
TEST(Check, PortHeldByTheRunningServiceIsAWarning) {
  if (!HaveServers()) GTEST_SKIP() << "needs the test servers (scripts/test-servers)";
  TempDir dir;
  const int port = FreePort();
  const std::string conf =
      dir.Write("vandrel.yaml",
                "FlowTypeName: check\nZeebe:\n  GatewayAddress: 127.0.0.1:9\n"
                "  UsePlaintextConnection: true\nRedis:\n  Addrs: [" +
                    Env("VANDREL_TEST_REDIS") + "]\nHTTP:\n  Host: 127.0.0.1\n  Port: " +
                    std::to_string(port) + "\nLog:\n  Level: 4\n  Output: stderr\n");
  Process service({Vandrel(), "-c", conf});
  ASSERT_TRUE(service.WaitForStderr("HTTP server is running", 20s)) << service.Stderr();

  Process check({Vandrel(), "--check", "-c", conf});
  ASSERT_EQ(check.Wait(30s), 0) << check.Stderr();
  const std::string err = check.Stderr();
  EXPECT_NE(err.find("warning: HTTP server: 127.0.0.1:" + std::to_string(port) +
                     " is held by a running vandrel (pid " + std::to_string(service.pid()) +
                     "); it is free once that one stops\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("warning: Zeebe gateway: 127.0.0.1:9: "), std::string::npos) << err;
  // With the two of the open inspection targets.
  EXPECT_NE(err.find("check passed: the start would get past the configuration (4 warning(s))"),
            std::string::npos)
      << err;

  // Any other holder of the port is a problem.
  service.Signal(SIGTERM);
  ASSERT_EQ(service.Wait(20s), 0) << service.Stderr();
  Process holder({"python3", "-c",
                  "import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1'," +
                      std::to_string(port) +
                      "))\ns.listen()\nprint('up',flush=True)\n"
                      "time.sleep(60)"});
  ASSERT_TRUE(holder.WaitForStdout("up", 10s)) << holder.Stderr();
  Process again({Vandrel(), "--check", "-c", conf}, {{"VANDREL_CHECK_OFFLINE", "1"}});
  ASSERT_EQ(again.Wait(30s), 1) << again.Stderr();
  EXPECT_NE(again.Stderr().find("problem: HTTP server: listen tcp 127.0.0.1:" +
                                std::to_string(port) + ": bind: Address already in use\n"),
            std::string::npos)
      << again.Stderr();
}

TEST(Check, BrokenConfigurationFailsWithALinePerProblem) {
  TempDir dir;
  const std::string closed = "127.0.0.1:" + std::to_string(FreePort());
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> stderr_lines;
    bool printed;  // the configuration loaded and was printed
  } cases[] = {
      {"vandrel.json",
       R"({"RunMode":"fast","FlowTypeName":"x","Redis":{"Addrs":")" + closed +
           R"(","Password":"pw-not-shown"},"Zeebe":{"GatewayAddress":")" + closed +
           R"("},"HTTP":{"Host":"127.0.0.1","Port":0}})",
       {"problem: HTTP engine: unknown run mode: fast (available modes: debug release test)\n",
        "problem: Redis: Redis客户端Ping错误: redis " + closed + ": dial: Connection refused\n",
        // TLS, the default: the channel's TLS state is built and dropped on gRPC's threads
        "ok: Zeebe: gateway " + closed + " (TLS), job type \"x\"\n",
        "warning: Zeebe gateway: " + closed + ": rpc error: code = Unavailable desc = ",
        // and the two of the open inspection targets
        "check failed: 2 problem(s), 3 warning(s)\n"},
       true},
      {"broken.toml",
       "[HTTP]\nPort = \"eighty\"\n",
       {"problem: configuration: unable to decode into struct:  ",
        "check failed: 1 problem(s), 0 warning(s)\n"},
       false},
  };
  for (const auto& c : cases) {
    const std::string path = dir.Write(c.name, c.content);
    Process p({Vandrel(), "-check", "-c", path});
    ASSERT_EQ(p.Wait(30s), 1) << p.Stderr();
    for (const auto& line : c.stderr_lines) {
      EXPECT_NE(p.Stderr().find(line), std::string::npos) << line << "\n" << p.Stderr();
    }
    EXPECT_EQ(p.Stdout().empty(), !c.printed) << p.Stdout();
    EXPECT_EQ(p.Stdout().find("pw-not-shown"), std::string::npos);
    EXPECT_EQ(p.Stderr().find("pw-not-shown"), std::string::npos);
  }
}

TEST(Check, OneHelpLineAndNoPassWithoutAFile) {
  Process help({Vandrel(), "-h"});
  ASSERT_EQ(help.Wait(10s), 0);
  EXPECT_NE(help.Stdout().find("   --conf value, -c value  配置文件(.json,.yaml,.toml)\n"
                               "   --check                 check the configuration and the "
                               "peers, then exit\n"
                               "   --help, -h              show help\n"),
            std::string::npos)
      << help.Stdout();

  Process bare({Vandrel(), "--check"});
  ASSERT_EQ(bare.Wait(10s), 1);
  EXPECT_NE(bare.Stderr().find(R"(msg="Required flag \"conf\" not set")"), std::string::npos)
      << bare.Stderr();
  // -v still answers first, without reading anything.
  Process version({Vandrel(), "--check", "-v", "-c", "/nonexistent/x.yaml"});
  ASSERT_EQ(version.Wait(10s), 0);
  EXPECT_EQ(version.Stdout(), "vandrel version v3.0.11\n");
}

}  // namespace
}  // namespace vandrel::testing
