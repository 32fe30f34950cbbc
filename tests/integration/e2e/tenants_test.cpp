// Tenants with the built binary: a service naming Zeebe.TenantIds takes the jobs of those
// tenants only, and with the job ledger on each job's tenant is stored in its entry and shown
// in the statement log's line of a job handed out again.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "json/codec.h"
#include "support/gateway-emulator/gateway_emulator.h"
#include "support/node_settings.h"
#include "support/process.h"
#include "support/servers.h"

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;
using json::Value;

TEST(Tenants, OnlyTheNamedTenantsJobsAreWrittenEachWithItsTenant) {
  if (Env("VANDREL_TEST_PG").empty() || Env("VANDREL_TEST_REDIS").empty()) {
    GTEST_SKIP() << "needs the test servers (scripts/test-servers)";
  }
  GatewayEmulator gateway;
  ASSERT_TRUE(gateway.ok()) << gateway.error();
  const std::string suffix = std::to_string(getpid());
  const std::string data = "e2e_tenant_rows_" + suffix, ledger = "e2e_tenant_ledger_" + suffix;
  Psql("DROP TABLE IF EXISTS " + data + ", " + ledger + "; CREATE TABLE " + data +
       " (id text PRIMARY KEY)");

  Vandrel vandrel(
      json::Marshal(Value{{"FlowTypeName", "e2e-tenants"},
                          {"Zeebe",
                           {{"GatewayAddress", gateway.address()},
                            {"UsePlaintextConnection", true},
                            {"TenantIds", Value::array({"plant-a", "plant-b"})}}},
                          {"Redis", {{"Addrs", Value::array({Env("VANDREL_TEST_REDIS")})}}},
                          {"HTTP", {{"Host", "127.0.0.1"}, {"Port", 0}}},
                          {"Ledger", {{"Enable", true}, {"Table", ledger}}},
                          {"Log", {{"Level", 4}, {"Output", "stderr"}}}})
          .value());
  ASSERT_TRUE(vandrel.WaitRunning()) << vandrel.Stderr();

  const auto job = [&](const std::string& id, const std::string& tenant) {
    const Value tags = Value::array({{{"srcField", id}, {"destField", "id"}}});
    Value j = {{"type", "e2e-tenants"},
               {"bpmnProcessId", "flow-tenants"},
               {"elementId", "Write_1"},
               {"retries", 3},
               {"customHeaders",
                {{"config", json::Marshal(SharedServerSettings("postgres", data, tags)).value()}}},
               {"variables", {{"#project", "p"}}}};
    if (!tenant.empty()) j["tenantId"] = tenant;
    return j;
  };
  // The first completion is lost: the job comes back, and the ledger finds it written.
  gateway.Post("/faults", {{"method", "CompleteJob"}, {"code", 14}, {"times", 1}});
  const std::string a = gateway.Enqueue(Value::array({job("row-a", "plant-a")})).at(0);
  ASSERT_TRUE(gateway.WaitFor([](const Value& s) { return s["completed"].size() == 1; }, 30s))
      << gateway.State().dump() << vandrel.Stderr();
  const auto keys = gateway.Enqueue(
      Value::array({job("row-b", "plant-b"), job("row-c", "plant-c"), job("row-default", "")}));
  ASSERT_EQ(keys.size(), 3u);
  ASSERT_TRUE(gateway.WaitFor([](const Value& s) { return s["completed"].size() == 2; }, 30s))
      << gateway.State().dump() << vandrel.Stderr();
  std::this_thread::sleep_for(500ms);  // the other tenants' jobs stay where they are

  const Value state = gateway.State();
  EXPECT_EQ(state["pending"], 2) << state.dump();
  EXPECT_EQ(state["failed"].size(), 1u) << state.dump();  // the lost completion's
  EXPECT_EQ(Psql("SELECT id FROM " + data + " ORDER BY id"), "row-a\nrow-b\n");
  EXPECT_EQ(Psql("SELECT job_key, tenant_id FROM " + ledger + " ORDER BY job_key"),
            a + "|plant-a\n" + keys[0] + "|plant-b\n");
  EXPECT_NE(vandrel.Stdout().find("job " + a + " of tenant plant-a already written (ledger " +
                                  ledger + "): the row is not written again"),
            std::string::npos)
      << vandrel.Stdout();

  vandrel.Signal(SIGTERM);
  ASSERT_EQ(vandrel.Wait(20s), 0) << vandrel.Stderr();
  Psql("DROP TABLE IF EXISTS " + data + ", " + ledger);
}

}  // namespace
}  // namespace vandrel::testing
