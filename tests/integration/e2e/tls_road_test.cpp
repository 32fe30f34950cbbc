// Database TLS through the built binary: the configuration's Database.TLS section reaches the
// jobs' connections to a private PostgreSQL that accepts TLS connections only (hostssl), a job
// whose host name the server's certificate does not give fails naming TLS, and a Mode that is
// not one of the five stops the start.
#include <gtest/gtest.h>
#include <signal.h>

#include "json/codec.h"
#include "support/gateway-emulator/gateway_emulator.h"
#include "support/private_db.h"
#include "support/process.h"
#include "support/servers.h"
#include "support/test_certificates.h"

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;
using json::Value;

// The node's settings say nothing about TLS, so whatever TLS the connection uses has to come from
// the service's configuration. Only the host differs between the two jobs; each would insert one
// row with n = 7.
Value Job(const std::string& host, int port) {
  const Value settings = {{"driverName", "postgres"},
                          {"host", host},
                          {"port", port},
                          {"username", "postgres"},
                          {"password", "unused"},
                          {"dbName", "postgres"},
                          {"tableName", "readings"},
                          {"sendType", "insert"},
                          {"tags", Value::array({{{"srcField", "${n}"}, {"destField", "n"}}})}};
  return {{"type", "tls"},
          {"bpmnProcessId", "flow-tls"},
          {"elementId", "Write_1"},
          {"retries", 3},
          {"customHeaders", {{"config", json::Marshal(settings).value()}}},
          {"variables", {{"#project", "p"}, {"n", 7}}}};
}

// Gives what the Process calls pass after "-c". Both calls use the same file name in the same
// directory, so the second belongs after the first service has ended.
std::string Config(const TempDir& dir, const std::string& gateway, const Value& tls) {
  return dir.Write(
      "vandrel.json",
      json::Marshal(
          Value{{"FlowTypeName", "tls"},
                {"Zeebe", {{"GatewayAddress", gateway}, {"UsePlaintextConnection", true}}},
                {"Redis", {{"Addrs", Value::array({Env("VANDREL_TEST_REDIS")})}}},
                {"HTTP", {{"Host", "127.0.0.1"}, {"Port", 0}}},
                {"Log", {{"Level", 4}, {"Output", "stderr"}}},
                {"Database", {{"TLS", tls}}}})
          .value());
}

TEST(TlsRoad, JobsFollowTheConfiguredTls) {
  if (Env("VANDREL_TEST_REDIS").empty()) GTEST_SKIP() << "needs the test servers' Redis";
  // Each reason is empty when its tools are present; otherwise it is the skip message.
  for (const std::string& why :
       {PrivatePostgres::MissingReason(), TestCertificates::MissingReason()}) {
    if (!why.empty()) GTEST_SKIP() << why;
  }
  TestCertificates certs;
  ASSERT_TRUE(certs.Make());
  // The files are handed over before the server starts, because PostgreSQL runs under its own
  // account and will not start with TLS on if it cannot read its key.
  ASSERT_TRUE(certs.GiveTo("postgres"));
  PrivatePostgres pg(PostgresTlsSettings(certs.server_cert(), certs.server_key(), certs.ca()));
  ASSERT_TRUE(pg.Init());
  // The access rules are written between Init and Start, so the server never runs with rules that
  // would let a plain connection in.
  ASSERT_TRUE(pg.WriteHba(kHostsslOnlyHba));
  ASSERT_TRUE(pg.Start());
  const int port = pg.target().port;
  // Counts through psql, apart from the service. libpq's default mode tries TLS without checking
  // the certificate, which is enough to pass the hostssl rule. The flags leave just the number and
  // a line end, as in "1\n".
  const auto rows = [&] {
    return RunClient({"psql", "-qtA", "-h", "127.0.0.1", "-p", std::to_string(port), "-U",
                      "postgres", "-d", "postgres", "-c", "SELECT COUNT(*) FROM readings"});
  };
  RunClient({"psql", "-q", "-h", "127.0.0.1", "-p", std::to_string(port), "-U", "postgres", "-d",
             "postgres", "-c", "CREATE TABLE readings (n int)"});

  GatewayEmulator gateway;
  ASSERT_TRUE(gateway.ok()) << gateway.error();
  TempDir dir;
  // verify-full asks for two things: a certificate signed by the given CA, and one that names the
  // host connected to. The two jobs share the first and differ in the second.
  Process vandrel(
      {BinaryPath("vandrel"), "-c",
       Config(dir, gateway.address(), {{"Mode", "verify-full"}, {"CAFile", certs.ca()}})});
  ASSERT_TRUE(vandrel.WaitForStderr("HTTP server is running", 20s)) << vandrel.Stderr();

  gateway.Enqueue(Job("127.0.0.1", port));
  ASSERT_TRUE(gateway.WaitFor([](const Value& s) { return s["completed"].size() >= 1; }, 30s))
      << gateway.State().dump() << vandrel.Stderr();
  EXPECT_EQ(rows(), "1\n");

  // 127.0.0.2 reaches the same server, under a name its certificate does not give.
  gateway.Enqueue(Job("127.0.0.2", port));
  // One failure is enough to go on; the job still has retries left, so more reports may follow
  // while the test reads the state.
  ASSERT_TRUE(gateway.WaitFor([](const Value& s) { return s["failed"].size() >= 1; }, 30s))
      << gateway.State().dump() << vandrel.Stderr();
  // The first report is taken, not the last: only there is retries certain to be 3 - 1 = 2.
  const Value failed = gateway.State()["failed"][0];
  const std::string message = failed["errorMessage"].get<std::string>();
  // The message must name the mode and the CA file in use before the client library's own text, so
  // that a reader can tell which setting was applied.
  EXPECT_NE(message.find("初始化消息队列客户端: TLS verify-full (CA file " + certs.ca() +
                         "): connection to server at \"127.0.0.2\""),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("does not match host name \"127.0.0.2\""), std::string::npos) << message;
  EXPECT_EQ(failed["retries"].get<int>(), 2) << failed.dump();  // a setting: a retry is used
  // Still the first job's row alone: the refused connection wrote nothing.
  EXPECT_EQ(rows(), "1\n");

  vandrel.Signal(SIGTERM);
  ASSERT_EQ(vandrel.Wait(20s), 0) << vandrel.Stderr();

  // A Mode that is not one of the five: the start stops before any connection.
  Process refused({BinaryPath("vandrel"), "-c",
                   Config(dir, gateway.address(), {{"Mode", "ssl"}, {"CAFile", certs.ca()}})});
  // A value here means that the process ended by itself within the time; the exit code is not
  // compared.
  ASSERT_TRUE(refused.Wait(20s).has_value()) << refused.Stderr();
  // The log line holds the message as escaped text, so the quotes around ssl are looked for with a
  // backslash before each.
  EXPECT_NE(refused.Stderr().find("Database.TLS.Mode \\\"ssl\\\" is not one of disable, prefer, "
                                  "require, verify-ca, verify-full"),
            std::string::npos)
      << refused.Stderr();
  EXPECT_EQ(refused.Stderr().find("HTTP server is running"), std::string::npos);
}

}  // namespace
}  // namespace vandrel::testing
