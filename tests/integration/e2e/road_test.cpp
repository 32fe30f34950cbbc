// The whole road with the built binary: jobs from the gateway emulator, templates answered
// from the variables, scripts and the platform (token in Redis, records from the fake
// platform), rows written into PostgreSQL and MariaDB, jobs completed or failed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>

#include "json/codec.h"
#include "support/fake-platform/fake_platform.h"
#include "support/gateway-emulator/gateway_emulator.h"
#include "support/node_settings.h"
#include "support/process.h"
#include "support/servers.h"

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;
using json::Value;

// The settings travel as JSON text inside the job's JSON: the node's config is marshalled into one
// string header, while the variables stay an object. The retries of 3 are the start from which the
// failing job below is seen to count down 2, 1, 0.
Value Job(const Value& settings, const Value& variables) {
  return {{"type", "e2e"},
          {"bpmnProcessId", "flow-e2e"},
          {"elementId", "Write_1"},
          {"retries", 3},
          {"customHeaders", {{"config", json::Marshal(settings).value()}}},
          {"variables", variables}};
}

TEST(Road, JobsBecomeRowsThroughTheService) {
  if (Env("VANDREL_TEST_PG").empty() || Env("VANDREL_TEST_REDIS").empty()) {
    GTEST_SKIP() << "needs the test servers (scripts/test-servers)";
  }
  // Both fakes start before the service, because their addresses go into its configuration.
  GatewayEmulator gateway;
  ASSERT_TRUE(gateway.ok()) << gateway.error();
  FakePlatform platform;
  ASSERT_TRUE(platform.ok()) << platform.error();

  // The platform's service token for project "e2e", as the platform keeps it in Redis.
  RunClient({"redis-cli", "-p", PortOf(Env("VANDREL_TEST_REDIS")), "HSET", "authToken", "e2e",
             R"({"tokenType":"Bearer","accessToken":"t-e2e","expiresAt":4102444800})"});
  // The system variable route matches on the path alone, whatever the query asks. Its value is the
  // number 30, so "limit ${...}" has to turn a number into text.
  ASSERT_TRUE(platform.SetRoutes(Value::array({
      {{"path", "/core/user/u7"}, {"json", {{"name", "Ann"}}}},
      {{"path", "/core/systemVariable"},
       {"json", Value::array({{{"uid", "limit"}, {"type", "number"}, {"value", 30}}})}},
  })));

  // The table names are fixed, so each table is dropped first; a row left by an earlier run would
  // break the exact comparisons or the primary key.
  Psql(
      "DROP TABLE IF EXISTS e2e_readings; CREATE TABLE e2e_readings (id text PRIMARY KEY, "
      "t double precision, who text, lim text, state text)");
  Mariadb(
      "DROP TABLE IF EXISTS e2e_counters; CREATE TABLE e2e_counters (k varchar(32) PRIMARY "
      "KEY, n double) DEFAULT CHARSET utf8mb4");

  // HTTP port 0 lets the system pick a free port. The log goes to stderr, which is why the exit
  // message is looked for there and the statement log on stdout.
  Vandrel vandrel(
      json::Marshal(
          Value{
              {"FlowTypeName", "e2e"},
              {"Zeebe", {{"GatewayAddress", gateway.address()}, {"UsePlaintextConnection", true}}},
              {"Redis", {{"Addrs", Value::array({Env("VANDREL_TEST_REDIS")})}}},
              {"API", {{"Host", platform.address()}}},
              {"HTTP", {{"Host", "127.0.0.1"}, {"Port", 0}}},
              {"Log", {{"Level", 4}, {"Output", "stderr"}}}})
          .value());
  ASSERT_TRUE(vandrel.WaitRunning()) << vandrel.Stderr();

  // Each column takes another road: a nested variable, the "{{ }}" form, a platform record, a
  // system variable inside longer text, and a script. With t = 31.5 the script's test 31.5 > 30
  // holds, so state becomes "hot".
  const Value reading_tags = Value::array({
      {{"srcField", "${device.id}"}, {"destField", "id"}},
      {{"srcField", "{{t}}"}, {"destField", "t"}},
      {{"srcField", "${#$creator.name}"}, {"destField", "who"}},
      {{"srcField", "limit ${#$systemVariable.limit}"}, {"destField", "lim"}},
      {{"srcField", "{#${t} > 30 ? 'hot' : 'normal'#}"}, {"destField", "state"}},
  });
  // The key column is marked, so a second job with the same k has to change the existing row
  // instead of adding one.
  const Value counter_tags = Value::array({
      {{"srcField", "${key}"}, {"destField", "k"}, {"isPrimaryKey", true}},
      {{"srcField", "${n}"}, {"destField", "n"}},
  });
  const Value vars = {{"#project", "e2e"},
                      {"#$creator", {{"id", "u7"}, {"_tableName", "user"}}},
                      {"device", {{"id", "dev-1"}}},
                      {"t", 31.5}};
  gateway.Enqueue(
      Job(SharedServerSettings("postgres", "e2e_readings", reading_tags, "insert"), vars));
  // The key holds a quote and a semicolon: it must arrive in the row as plain data and not end the
  // SQL text early.
  const auto first =
      gateway.Enqueue(Job(SharedServerSettings("mysql", "e2e_counters", counter_tags, "update"),
                          {{"#project", "e2e"}, {"key", "k'1;"}, {"n", 1}}));
  // The second update for this key is sent only after the first has completed. If both were queued
  // together they could run in either order, and n might end as 1.
  ASSERT_TRUE(gateway.WaitFor([](const Value& s) { return s["completed"].size() >= 2; }, 30s))
      << gateway.State().dump() << vandrel.Stderr();
  gateway.Enqueue(Job(SharedServerSettings("mysql", "e2e_counters", counter_tags, "update"),
                      {{"#project", "e2e"}, {"key", "k'1;"}, {"n", 2}}));
  // The templates and variables are those of the good insert, so only the missing table can make
  // this job fail.
  gateway.Enqueue(
      Job(SharedServerSettings("postgres", "no_such_table", reading_tags, "insert"), vars));
  // Three completions are the insert and the two updates; three failures are one job reported once
  // per attempt.
  ASSERT_TRUE(gateway.WaitFor(
      [](const Value& s) { return s["completed"].size() >= 3 && s["failed"].size() >= 3; }, 30s))
      << gateway.State().dump() << vandrel.Stderr();

  // Rows: the insert with every kind of template resolved; one row per key after two updates.
  EXPECT_EQ(Psql("SELECT id, t, who, lim, state FROM e2e_readings"),
            "dev-1|31.5|Ann|limit 30|hot\n");
  EXPECT_EQ(Mariadb("SELECT k, n FROM e2e_counters"), "k'1;\t2\n");

  // Outcomes: completed with the variables as received; the failing job retried down to 0.
  const Value state = gateway.State();
  // Different jobs may complete in any order, so the texts are sorted. "#$creator" comes before
  // "#project" because "$" sorts before "p", and the two counter jobs then differ only in n.
  std::vector<std::string> completed;
  for (const auto& c : state["completed"]) completed.push_back(c["variables"].get<std::string>());
  std::sort(completed.begin(), completed.end());
  EXPECT_EQ(completed, (std::vector<std::string>{
                           R"({"#$creator":{"_tableName":"user","id":"u7"},"#project":"e2e",)"
                           R"("device":{"id":"dev-1"},"t":31.5})",
                           R"({"#project":"e2e","key":"k'1;","n":1})",
                           R"({"#project":"e2e","key":"k'1;","n":2})",
                       }));
  // The retries are left unsorted, since their order is part of the check: each report must carry
  // one less than the one before.
  std::vector<int> retries;
  for (const auto& f : state["failed"]) {
    retries.push_back(f["retries"].get<int>());
    EXPECT_NE(f["errorMessage"].get<std::string>().find(
                  "处理结果错误,ERROR: relation \"no_such_table\" does not exist"),
              std::string::npos)
        << f.dump();
  }
  EXPECT_EQ(retries, (std::vector<int>{2, 1, 0}));

  // The platform saw the project's token and header.
  bool saw_token = false;
  // One request carrying both headers is enough. The defaults given to value() let a request
  // without these headers count as no match instead of throwing.
  for (const auto& r : platform.Requests()) {
    saw_token |= r["headers"].value("authorization", "") == "Bearer t-e2e" &&
                 r["headers"].value("x-request-project", "") == "e2e";
  }
  EXPECT_TRUE(saw_token) << platform.Requests().dump();

  vandrel.Signal(SIGTERM);
  // Waiting for the exit first means the output checked below is that of a finished process.
  ASSERT_EQ(vandrel.Wait(20s), 0) << vandrel.Stderr();
  EXPECT_NE(vandrel.Stderr().find("服务退出"), std::string::npos);
  // The statement log never shows the database password.
  EXPECT_EQ(vandrel.Stdout().find(Env("VANDREL_TEST_DB_PASSWORD")), std::string::npos);
}

}  // namespace
}  // namespace vandrel::testing
