// vandrel with a database host that accepts connections and never answers (a frozen host, a
// fail-over in progress, a firewall that drops packets), through the binary: the jobs naming it
// fail within the connection time limit while the other jobs keep flowing, and a stop while
// such jobs run ends within the shutdown budget.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>

#include "faults/fault_harness.h"
#include "support/silent_listener.h"

namespace vandrel::testing::faults {
namespace {

using namespace std::chrono_literals;
using json::Value;
using std::chrono::seconds;

constexpr int kLimitSeconds = 2;          // Database.ConnectTimeout and StatementTimeout
constexpr int kShutdownSeconds = 3;       // HTTP.ShutdownTimeout
constexpr milliseconds kMargin = 10000ms;  // slow machines, sanitizer builds

class FrozenPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = MissingForService(); !why.empty()) GTEST_SKIP() << why;
    tables_ = Tables{"frozen_peer", *SharedTarget("postgres"), *SharedTarget("mysql")};
    ASSERT_TRUE(tables_.Create());
  }

  // With `back_off` off (Retry.TransientBudgetMs 0) every failure costs a retry and every job
  // for the silent host waits out its own limit; on, the host's circuit opens.
  ServiceConfig Config(const GatewayEmulator& gateway, bool back_off = false) const {
    ServiceConfig config{gateway.address(), Env("VANDREL_TEST_REDIS"), ""};
    config.extra = {{"Database",
                     {{"ConnectTimeout", kLimitSeconds}, {"StatementTimeout", kLimitSeconds}}},
                    {"HTTP", {{"ShutdownTimeout", kShutdownSeconds}}}};
    if (!back_off) config.extra["Retry"] = {{"TransientBudgetMs", 0}};
    return config;
  }

  // Job i of the usual stream, but writing to the silent listener as a server of its kind,
  // with one retry so that its single failure is final.
  Value SilentJob(int i, int port) const {
    Value job = MakeJob(tables_, i, false);
    Value settings = json::Unmarshal(job["customHeaders"]["config"].get<std::string>()).value();
    settings["host"] = "127.0.0.1";
    settings["port"] = port;
    job["customHeaders"]["config"] = json::Marshal(settings).value();
    job["retries"] = 1;
    return job;
  }

  Tables tables_;
};

// Eight jobs (PostgreSQL and MySQL kinds) naming a silent host, more than the four handlers,
// then forty ordinary ones: the silent jobs each fail once, with the time-out, within the limit,
// and every ordinary job completes with its row.
TEST_F(FrozenPeer, SilentHostCostsItsJobsOnlyTheLimit) {
  SilentListener silent;
  GatewayEmulator gateway;
  ASSERT_TRUE(gateway.ok()) << gateway.error();
  Vandrel service(Config(gateway));
  ASSERT_TRUE(service.ok()) << service.Output();

  std::vector<std::string> keys;
  const auto start = Clock::now();
  for (int i = 0; i < 8; ++i) keys.push_back(gateway.Enqueue(SilentJob(i, silent.port()))[0]);
  for (int i = 8; i < 48; ++i) keys.push_back(gateway.Enqueue(MakeJob(tables_, i, false))[0]);

  // Two rounds of four silent jobs at one limit each, then the rest: well within this.
  const milliseconds budget = 2 * seconds(kLimitSeconds) + kMargin;
  ASSERT_TRUE(WaitStats(
      gateway, [](const Value& s) { return s["completedCount"].get<int>() >= 40; }, budget))
      << gateway.Stats().dump() << service.Output();
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(WaitStats(
      gateway, [](const Value& s) { return s["failedCount"].get<int>() >= 8; }, kMargin))
      << gateway.Stats().dump();

  const Tally t = Collect(gateway, keys);
  EXPECT_EQ(t.completed, 40u);
  EXPECT_EQ(t.failed_to_zero, 8u);
  for (const Value& f : t.failures) {
    EXPECT_NE(f["errorMessage"].get<std::string>().find("timed out after 2s"), std::string::npos)
        << f.dump();
  }
  for (const Kind& kind : Kinds()) {
    const auto rows = tables_.Rows(kind);
    for (size_t i = 8; i < keys.size(); ++i) {
      if (&Kinds()[i % Kinds().size()] != &kind) continue;
      EXPECT_EQ(rows.count(JobKey(static_cast<int>(i))), 1u) << kind.name << " " << i;
    }
  }
  EXPECT_GE(silent.accepted(), 8);
  std::cout << "[frozen peer] 8 silent-host jobs failed and 40 others completed in "
            << std::chrono::duration_cast<milliseconds>(elapsed).count() << " ms (limit "
            << kLimitSeconds << " s)\n";
}

// The same silent host with the back-off on: its jobs keep their retries and come back after a
// back-off, and once its circuit is open most of them fail at once with the host's time-out
// instead of each connecting again; the ordinary jobs all complete meanwhile.
TEST_F(FrozenPeer, SilentHostOpensItsCircuit) {
  SilentListener silent;
  GatewayEmulator gateway;
  ASSERT_TRUE(gateway.ok()) << gateway.error();
  Vandrel service(Config(gateway, true));
  ASSERT_TRUE(service.ok()) << service.Output();

  std::vector<std::string> keys;
  for (int i = 0; i < 8; ++i) keys.push_back(gateway.Enqueue(SilentJob(i, silent.port()))[0]);
  for (int i = 8; i < 48; ++i) keys.push_back(gateway.Enqueue(MakeJob(tables_, i, false))[0]);
  // Each silent job failed twice at least: the second round meets the open circuit.
  ASSERT_TRUE(WaitStats(
      gateway,
      [](const Value& s) {
        return s["completedCount"].get<int>() >= 40 && s["failedCount"].get<int>() >= 16;
      },
      4 * seconds(kLimitSeconds) + kMargin))
      << gateway.Stats().dump() << service.Output();

  const Tally t = Collect(gateway, keys);
  EXPECT_EQ(t.completed, 40u);
  EXPECT_EQ(t.failed_to_zero, 0u);
  for (const Value& f : t.failures) {
    EXPECT_EQ(f["retries"].get<int>(), 1) << f.dump();
    EXPECT_GT(f["retryBackOff"].get<int64_t>(), 0) << f.dump();
    EXPECT_NE(f["errorMessage"].get<std::string>().find("timed out after 2s"), std::string::npos)
        << f.dump();
  }
  EXPECT_GE(silent.accepted(), 1);
  EXPECT_LT(static_cast<size_t>(silent.accepted()), t.fail_commands)
      << "every failure connected again";
  std::cout << "[frozen peer] circuit: " << t.fail_commands << " fail commands, "
            << silent.accepted() << " connections to the silent host\n";
}

// SIGTERM while every handler waits on the silent host: the service still stops within the
// shutdown deadline plus the connection limits, with status 0.
TEST_F(FrozenPeer, StopWithJobsStuckOnASilentHostEndsInBudget) {
  SilentListener silent;
  GatewayEmulator gateway;
  ASSERT_TRUE(gateway.ok()) << gateway.error();
  Vandrel service(Config(gateway));
  ASSERT_TRUE(service.ok()) << service.Output();
  for (int i = 0; i < 8; ++i) gateway.Enqueue(SilentJob(i, silent.port()));

  // All four handlers are inside a connection attempt.
  const auto until = Clock::now() + kMargin;
  while (silent.accepted() < 4 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_GE(silent.accepted(), 4) << service.Output();

  const auto term = Clock::now();
  service.process().Signal(SIGTERM);
  const milliseconds budget =
      seconds(kShutdownSeconds) + 2 * seconds(kLimitSeconds) + 1s + kMargin;
  ASSERT_EQ(service.process().Wait(budget), 0) << service.Output();
  const auto stop_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - term).count();
  EXPECT_NE(service.Output().find("服务退出"), std::string::npos) << service.Output();
  std::cout << "[frozen peer] SIGTERM with 4 jobs stuck on a silent host: exit 0 after "
            << stop_ms << " ms (shutdown deadline " << kShutdownSeconds << " s, limits "
            << kLimitSeconds << " s)\n";
}

}  // namespace
}  // namespace vandrel::testing::faults
