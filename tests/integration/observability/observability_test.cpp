// The built binary with Observability on and off: /metrics counts what the jobs did, /healthz
// (and its gauge) follows Redis going away and coming back, and with the setting off both paths
// are unknown. The probes: /healthz and /readyz pass within a moment of a healthy start, /livez
// ignores the peers, and every probe answers at once while inspection calls wait on a silent
// database (beyond their pool those are answered 429).
// Redis is a private server this test starts, stops and starts again.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "json/codec.h"
#include "support/fake-platform/fake_platform.h"
#include "support/free_port.h"
#include "support/gateway-emulator/gateway_emulator.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/servers.h"
#include "support/silent_listener.h"

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;
using json::Value;

// A row into table `table` of the shared PostgreSQL; the value of column "t" comes from a
// script and "lim" from the platform, so a job touches every instrumented client.
Value Job(const std::string& table) {
  const Value settings = {
      {"driverName", "postgres"},
      {"host", "127.0.0.1"},
      {"port", std::stoi(PortOf(Env("VANDREL_TEST_PG")))},
      {"username", "postgres"},
      {"password", Env("VANDREL_TEST_DB_PASSWORD")},
      {"dbName", "vandrel"},
      {"tableName", table},
      {"sendType", "insert"},
      {"tags", Value::array({
                   {{"srcField", "{#${t} * 2#}"}, {"destField", "t"}},
                   {{"srcField", "limit ${#$systemVariable.limit}"}, {"destField", "lim"}},
               })}};
  return {{"type", "obs"},
          {"bpmnProcessId", "flow-obs"},
          {"elementId", "Write_1"},
          {"retries", 1},  // one failure ends it
          {"customHeaders", {{"config", json::Marshal(settings).value()}}},
          {"variables", {{"#project", "obs"}, {"t", 21}}}};
}

std::string Config(const std::string& gateway, const std::string& redis,
                   const std::string& platform, int http_port, bool observability) {
  Value c = {{"RunMode", "release"},
             {"Database", {{"ConnectTimeout", 3}}},
             {"FlowTypeName", "obs"},
             {"Zeebe", {{"GatewayAddress", gateway}, {"UsePlaintextConnection", true}}},
             {"Redis", {{"Addrs", Value::array({redis})}}},
             {"API", {{"Host", platform}}},
             {"HTTP", {{"Host", "127.0.0.1"}, {"Port", http_port}}},
             {"Log", {{"Level", 4}, {"Output", "stderr"}}}};
  if (observability) c["Observability"] = {{"Enable", true}};
  return json::Marshal(c).value();
}

bool Has(const std::string& text, const std::string& line) {
  return text.find(line) != std::string::npos;
}

TEST(Observability, MetricsCountTheJobsAndHealthFollowsRedis) {
  if (Env("VANDREL_TEST_PG").empty()) GTEST_SKIP() << "needs the test servers";
  GatewayEmulator gateway;
  ASSERT_TRUE(gateway.ok()) << gateway.error();
  FakePlatform platform;
  ASSERT_TRUE(platform.ok()) << platform.error();
  ASSERT_TRUE(platform.SetRoutes(Value::array({
      {{"path", "/core/systemVariable"},
       {"json", Value::array({{{"uid", "limit"}, {"type", "number"}, {"value", 30}}})}},
  })));
  PrivateRedis redis;
  ASSERT_TRUE(redis.Start());
  redis.Cli({"HSET", "authToken", "obs",
             R"({"tokenType":"Bearer","accessToken":"t-obs","expiresAt":4102444800})"});
  Psql(
      "DROP TABLE IF EXISTS obs_readings; CREATE TABLE obs_readings (t double precision, "
      "lim text)");

  const int port = FreePort();
  Vandrel vandrel(Config(gateway.address(), redis.address(), platform.address(), port, true));
  ASSERT_TRUE(vandrel.WaitRunning()) << vandrel.Stderr();

  gateway.Enqueue(Job("obs_readings"));
  gateway.Enqueue(Job("obs_no_such_table"));
  ASSERT_TRUE(gateway.WaitFor(
      [](const Value& s) { return s["completed"].size() >= 1 && s["failed"].size() >= 1; }, 30s))
      << gateway.State().dump() << vandrel.Stderr();
  EXPECT_EQ(Psql("SELECT t, lim FROM obs_readings"), "42|limit 30\n");

  // A request under the service prefix is counted like any other.
  EXPECT_EQ(HttpSend(port, "GET", "/vandrel/nope").status, 404);

  // The service counts a job when the gateway's answer to its command comes back, which is
  // just after the gateway recorded the command: scrape until both jobs are counted.
  HttpResponse metrics;
  int scrapes = 0;
  for (auto until = std::chrono::steady_clock::now() + 30s;; std::this_thread::sleep_for(50ms)) {
    metrics = HttpSend(port, "GET", "/metrics");
    ++scrapes;
    const bool counted = Has(metrics.body, "vandrel_jobs_completed_total 1\n") &&
                         Has(metrics.body, "vandrel_jobs_failed_total{stage=\"handler\"} 1\n");
    if (metrics.status != 200 || counted || std::chrono::steady_clock::now() > until) break;
  }
  ASSERT_EQ(metrics.status, 200) << metrics.body;
  EXPECT_EQ(metrics.Header("Content-Type").value_or(""),
            "text/plain; version=0.0.4; charset=utf-8");
  for (const char* line : {
           "vandrel_jobs_activated_total 2\n",
           "vandrel_jobs_completed_total 1\n",
           "vandrel_jobs_failed_total{stage=\"handler\"} 1\n",
           "vandrel_jobs_failed_total{stage=\"template\"} 0\n",
           "vandrel_job_duration_seconds_count{outcome=\"completed\"} 1\n",
           "vandrel_job_duration_seconds_count{outcome=\"failed\"} 1\n",
           "vandrel_script_evaluations_total{result=\"ok\"} 2\n",
           "vandrel_script_duration_seconds_count 2\n",
           // The failing job's statement ran too: the database refused it.
           "vandrel_db_write_duration_seconds_count{kind=\"postgres\"} 2\n",
           "vandrel_db_write_duration_seconds_count{kind=\"mysql\"} 0\n",
           // One transaction wrote the completed job's row (the refused one wrote none).
           "vandrel_db_group_rows_count 1\n",
           "vandrel_db_group_rows_sum 1\n",
           "vandrel_db_cached_connections 1\n",
           "vandrel_platform_requests_total{status=\"200\"} 2\n",
           "vandrel_http_requests_total{route=\"unmatched\",status=\"404\"} 1\n",
           "vandrel_db_max_open_connections 64\n",
           "vandrel_gateway_up 1\n",
           "vandrel_healthy 1\n",
       }) {
    EXPECT_TRUE(Has(metrics.body, line)) << line << "in:\n" << metrics.body;
  }
  EXPECT_TRUE(Has(metrics.body, "# TYPE vandrel_job_duration_seconds histogram\n"));
  // The two jobs' pool holds one connection, or two when they ran side by side.
  EXPECT_TRUE(Has(metrics.body, "vandrel_db_open_connections 1\n") ||
              Has(metrics.body, "vandrel_db_open_connections 2\n"))
      << metrics.body;

  // Outside the service prefix: no trace id, no access-log line.
  const HttpResponse healthy = HttpSend(port, "GET", "/healthz");
  EXPECT_EQ(healthy.status, 200) << healthy.body;
  EXPECT_EQ(healthy.body, R"({"status":"ok"})");
  EXPECT_FALSE(healthy.Header("X-Trace-Id").has_value());
  EXPECT_FALSE(metrics.Header("X-Trace-Id").has_value());

  // The earlier scrapes and health answer are counted once answered.
  const std::string second = HttpSend(port, "GET", "/metrics").body;
  EXPECT_TRUE(Has(second, "vandrel_http_requests_total{route=\"/metrics\",status=\"200\"} " +
                              std::to_string(scrapes) + "\n"))
      << second;
  EXPECT_TRUE(Has(second, "vandrel_http_requests_total{route=\"/healthz\",status=\"200\"} 1\n"))
      << second;

  // Redis is asked every second; the probes answer from the latest check.
  redis.Stop();
  HttpResponse down;
  for (auto until = std::chrono::steady_clock::now() + 10s;; std::this_thread::sleep_for(100ms)) {
    down = HttpSend(port, "GET", "/healthz");
    if (down.status != 200 || std::chrono::steady_clock::now() > until) break;
  }
  EXPECT_EQ(down.status, 503) << down.body;
  const Value body = json::Unmarshal(down.body).value();
  EXPECT_EQ(body.value("status", ""), "unavailable") << down.body;
  EXPECT_EQ(body.value("reason", "").rfind("redis: ", 0), 0u) << down.body;
  // The same judgement on /metrics, with the gateway still up.
  const std::string unhealthy = HttpSend(port, "GET", "/metrics").body;
  EXPECT_TRUE(Has(unhealthy, "vandrel_healthy 0\n")) << unhealthy;
  EXPECT_TRUE(Has(unhealthy, "vandrel_gateway_up 1\n")) << unhealthy;

  // Back again: a broken pooled connection may fail one more PING, then it answers.
  ASSERT_TRUE(redis.Start());
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       status != 200 && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    status = HttpSend(port, "GET", "/healthz").status;
  }
  EXPECT_EQ(status, 200);

  vandrel.Signal(SIGTERM);
  ASSERT_EQ(vandrel.Wait(20s), 0) << vandrel.Stderr();
  const std::string log = vandrel.Stderr();
  EXPECT_TRUE(Has(log, "[http] /vandrel/nope-GET-")) << log;
  EXPECT_FALSE(Has(log, "[http] /metrics")) << log;
  EXPECT_FALSE(Has(log, "[http] /healthz")) << log;
}

TEST(Observability, OffLeavesBothPathsUnknown) {
  PrivateRedis redis;
  ASSERT_TRUE(redis.Start());
  const int port = FreePort();
  // No gateway listens at port 9: the worker keeps trying, the HTTP side does not care.
  Vandrel vandrel(Config("127.0.0.1:9", redis.address(), "127.0.0.1:9", port, false));
  ASSERT_TRUE(vandrel.WaitRunning()) << vandrel.Stderr();
  // The server binds just after that line.
  HttpResponse unknown;
  for (auto until = std::chrono::steady_clock::now() + 10s;; std::this_thread::sleep_for(50ms)) {
    try {
      unknown = HttpSend(port, "GET", "/nope");
      break;
    } catch (const std::exception&) {
      if (std::chrono::steady_clock::now() > until) FAIL() << "not listening";
    }
  }
  for (const char* path : {"/metrics", "/healthz"}) {
    const HttpResponse r = HttpSend(port, "GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, unknown.body) << path;
  }
  // The probes are always served: a gateway that is not there makes the service unready,
  // never dead.
  const HttpResponse live = HttpSend(port, "GET", "/livez");
  EXPECT_EQ(live.status, 200) << live.body;
  EXPECT_EQ(live.body, R"({"status":"ok"})");
  const HttpResponse ready = HttpSend(port, "GET", "/readyz");
  EXPECT_EQ(ready.status, 503) << ready.body;
  EXPECT_EQ(json::Unmarshal(ready.body).value().value("reason", "").rfind("gateway: ", 0), 0u)
      << ready.body;
  vandrel.Signal(SIGTERM);
  ASSERT_EQ(vandrel.Wait(20s), 0) << vandrel.Stderr();
}

// Milliseconds a GET of `path` took to be answered, with its status.
std::pair<int64_t, int> Timed(int port, const char* path) {
  const auto start = std::chrono::steady_clock::now();
  const int status = HttpSend(port, "GET", path).status;
  return {std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                start)
              .count(),
          status};
}

TEST(Observability, ProbesPassAtOnceAndStayPromptUnderInspectionLoad) {
  GatewayEmulator gateway;
  ASSERT_TRUE(gateway.ok()) << gateway.error();
  PrivateRedis redis;
  ASSERT_TRUE(redis.Start());
  const int port = FreePort();
  Vandrel vandrel(Config(gateway.address(), redis.address(), "127.0.0.1:9", port, true));
  ASSERT_TRUE(vandrel.WaitRunning()) << vandrel.Stderr();

  // Healthy peers: both verdicts pass long before the first long poll (10 s) ends.
  const auto started = std::chrono::steady_clock::now();
  for (const char* path : {"/healthz", "/readyz"}) {
    int status = 0;
    for (auto until = started + 20s; status != 200 && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
      try {
        status = HttpSend(port, "GET", path).status;
      } catch (const std::exception&) {  // not bound yet
      }
    }
    EXPECT_EQ(status, 200) << path;
  }
  const auto healthy_after = std::chrono::steady_clock::now() - started;
  std::printf("healthy %lld ms after the server's start line\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(healthy_after).count()));
  EXPECT_LT(healthy_after, 5s);

  // 40 inspection calls naming a database that never answers: 16 run, 16 wait, 8 are refused.
  SilentListener silent;
  const std::string debug_body = json::Marshal(Value{{"driverName", "postgres"},
                                                     {"host", "127.0.0.1"},
                                                     {"port", silent.port()},
                                                     {"username", "u"},
                                                     {"password", "p"},
                                                     {"dbName", "d"}})
                                     .value();
  std::vector<std::future<int>> calls;
  for (int i = 0; i < 40; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      return HttpSend(port, "POST", "/vandrel/debug", {{"Content-Type", "application/json"}},
                      debug_body)
          .status;
    }));
  }
  // The refused ones are answered at once; the others wait 3 s for their connect limit.
  int refused = 0;
  for (auto until = std::chrono::steady_clock::now() + 2s;
       refused < 8 && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    for (auto& call : calls) {
      if (call.valid() && call.wait_for(0s) == std::future_status::ready) {
        EXPECT_EQ(call.get(), 429);
        ++refused;
      }
    }
  }
  EXPECT_EQ(refused, 8);
  // The 32 admitted calls still wait for their connect limit; the probes do not.
  for (const char* path : {"/livez", "/readyz", "/healthz", "/metrics"}) {
    const auto [ms, status] = Timed(port, path);
    std::printf("%s answered %d in %lld ms under inspection load\n", path, status,
                static_cast<long long>(ms));
    EXPECT_EQ(status, 200) << path;
    EXPECT_LT(ms, 1000) << path;
  }
  for (auto& call : calls) {
    if (call.valid()) {
      EXPECT_EQ(call.get(), 400);  // the connect limit, as an error answer
    }
  }

  vandrel.Signal(SIGTERM);
  ASSERT_EQ(vandrel.Wait(30s), 0) << vandrel.Stderr();
}

}  // namespace
}  // namespace vandrel::testing
