// vandrel under load and faults, with real servers: thousands of jobs stream from the gateway
// emulator through the vandrel binary into PostgreSQL and MariaDB while the service is
// killed, a database, Redis or the gateway restarts, the service is stopped, or several
// instances share one job type. Each case checks that every job is accounted for and prints
// one line with its figures. See fault_harness.h for the figures the environment sets.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <set>
#include <sstream>

#include "faults/fault_harness.h"
#include "support/fake-platform/fake_platform.h"

namespace vandrel::testing::faults {
namespace {

using namespace std::chrono_literals;
using json::Value;

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = MissingForService(); !why.empty()) GTEST_SKIP() << why;
    shared_pg_ = *SharedTarget("postgres");
    shared_my_ = *SharedTarget("mysql");
  }

  // Long enough for the slowest run of the figures; a stuck case ends here.
  milliseconds SettleLimit() const { return 60s + milliseconds(20 * figures_.jobs); }

  std::vector<Value> Jobs(const Tables& tables, bool platform_limit = false) const {
    std::vector<Value> jobs;
    for (int i = 0; i < figures_.jobs; ++i) jobs.push_back(MakeJob(tables, i, platform_limit));
    return jobs;
  }

  // Waits until a third (or `part`) of the jobs is completed: the fault lands mid-run.
  void WaitProgress(GatewayEmulator& gateway, double part = 1.0 / 3) {
    const int target = static_cast<int>(figures_.jobs * part);
    ASSERT_TRUE(WaitStats(
        gateway, [&](const Value& s) { return s["completedCount"].get<int>() >= target; },
        SettleLimit()))
        << gateway.Stats().dump();
  }

  // Every completed job has its row: at least one in the insert tables (a job handed out
  // again after its row was written writes another), exactly one in the update tables, or
  // exactly one everywhere with `exactly_once`. Returns "<table kind> <rows>/<jobs>" figures.
  std::string CheckRows(const Tables& tables, const std::vector<std::string>& keys,
                        const Tally& tally, bool exactly_once = false) {
    std::string summary;
    for (size_t k = 0; k < Kinds().size(); ++k) {
      const Kind& kind = Kinds()[k];
      const auto rows = tables.Rows(kind);
      int total = 0, jobs = 0, missing = 0, extra = 0;
      for (const auto& [key, count] : rows) total += count;
      for (size_t i = k; i < keys.size(); i += Kinds().size()) {
        ++jobs;
        if (!tally.completed_at.count(keys[i])) continue;
        auto it = rows.find(JobKey(i));
        const int count = it == rows.end() ? 0 : it->second;
        if (count == 0) ++missing;
        if (count > 1 && (kind.update || exactly_once)) ++extra;
      }
      EXPECT_EQ(missing, 0) << kind.name << ": completed jobs without a row";
      EXPECT_EQ(extra, 0) << kind.name << ": jobs with more than one row";
      EXPECT_EQ(tables.PartialRows(kind), 0) << kind.name;
      if (exactly_once) {
        EXPECT_EQ(total, jobs) << kind.name;
      }
      summary.append(summary.empty() ? "" : " ").append(kind.name).append(" ");
      summary.append(std::to_string(total)).append("/").append(std::to_string(jobs));
    }
    return summary;
  }

  // completed + failed to zero + still held = sent, and every job's fail commands lowered
  // its retries one at a time from 3, except those with a retry back-off (a peer's outage),
  // which kept them.
  void CheckAccounting(const Tally& t) {
    EXPECT_EQ(t.completed + t.failed_to_zero + t.pending + t.active, t.sent);
    EXPECT_EQ(t.completions, t.completed) << "a job was completed twice";
    std::map<std::string, int> last;
    for (const auto& f : t.failures) {
      const std::string key = f["key"].get<std::string>();
      const int before = last.count(key) ? last[key] : 3;
      const bool kept = f.value("retryBackOff", int64_t{0}) > 0;
      EXPECT_EQ(f["retries"].get<int>(), kept ? before : before - 1) << f.dump();
      last[key] = f["retries"].get<int>();
    }
  }

  // The emulator's options with the activation timeout capped, so held jobs come back soon.
  GatewayEmulator::Options Capped() const {
    GatewayEmulator::Options options;
    options.activation_timeout_ms = static_cast<int>(figures_.activation_timeout.count());
    return options;
  }

  static std::string Ms(int64_t ms) { return ms < 0 ? "none" : std::to_string(ms) + " ms"; }

  // Every case runs the service with the job ledger on (in a table of the case's own), so
  // each job's row is written exactly once whatever is handed out again.
  static ServiceConfig Service(const Tables& tables, std::string gateway, std::string redis,
                               std::string platform = "") {
    ServiceConfig config{std::move(gateway), std::move(redis), std::move(platform)};
    config.extra = {{"Ledger", {{"Enable", true}, {"Table", tables.Ledger()}}}};
    return config;
  }

  Figures figures_ = FiguresFromEnv();
  DbTarget shared_pg_;
  DbTarget shared_my_;
};

// kill -9 mid-run and a restart: the jobs the dead instance held come back after their
// activation timeout and every job ends completed.
TEST_F(Faults, KilledServiceRestarts) {
  const Tables tables{"fault_kill", shared_pg_, shared_my_};
  ASSERT_TRUE(tables.Create());
  GatewayEmulator gateway(Capped());
  ASSERT_TRUE(gateway.ok()) << gateway.error();
  const ServiceConfig config = Service(tables, gateway.address(), Env("VANDREL_TEST_REDIS"));
  auto service = std::make_unique<Vandrel>(config);
  ASSERT_TRUE(service->ok()) << service->Output();

  Feeder feeder(gateway, Jobs(tables), figures_.rate);
  WaitProgress(gateway);
  // The kill must land while the instance holds jobs: freeze it, look, and thaw it for
  // another moment when it happened to hold none.
  bool holds = false;
  for (int attempt = 0; attempt < 200 && !holds; ++attempt) {
    service->process().Signal(SIGSTOP);
    ASSERT_TRUE(WaitStopped({service->process().pid()}));
    holds = gateway.Stats()["active"].get<int>() > 0;
    if (!holds) {
      service->process().Signal(SIGCONT);
      std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_TRUE(holds) << "the instance never held a job " << gateway.Stats().dump();
  service->process().Signal(SIGKILL);
  ASSERT_EQ(service->process().Wait(10s), 128 + SIGKILL);
  const int64_t restarted = NowMs();
  service = std::make_unique<Vandrel>(config);
  ASSERT_TRUE(service->ok()) << service->Output();

  ASSERT_TRUE(WaitSettled(gateway, feeder, SettleLimit())) << gateway.Stats().dump();
  const auto keys = feeder.keys();
  const Tally t = Collect(gateway, keys);
  CheckAccounting(t);
  EXPECT_EQ(t.completed, t.sent);
  EXPECT_EQ(t.fail_commands, 0u);
  EXPECT_GT(t.redelivered, 0u) << "the killed instance held no job";
  const int64_t first = FirstCompletionAfter(t, keys, restarted, [](int) { return true; });
  EXPECT_GE(first, 0);
  Report("kill -9", t, CheckRows(tables, keys, t, true),
         "first job " + Ms(first - restarted) + " after the restart began");
}

// PostgreSQL and MariaDB restarted together mid-run: jobs in flight fail with the database's error
// and keep their retries (a back-off hands them back later), jobs after the server is back
// succeed within a second and the back-off on the cached pool, which holds no more
// connections than writes ran at once.
TEST_F(Faults, DatabasesRestart) {
  if (auto why = PrivatePostgres::MissingReason(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = PrivateMariadb::MissingReason(); !why.empty()) GTEST_SKIP() << why;
  PrivatePostgres pg;
  ASSERT_TRUE(pg.Init());
  ASSERT_TRUE(pg.Start());
  PrivateMariadb my;
  ASSERT_TRUE(my.Init());
  const Tables tables{"fault_db", pg.target(), my.target()};
  ASSERT_TRUE(tables.Create());
  GatewayEmulator gateway(Capped());
  ASSERT_TRUE(gateway.ok()) << gateway.error();
  Vandrel service(Service(tables, gateway.address(), Env("VANDREL_TEST_REDIS")));
  ASSERT_TRUE(service.ok()) << service.Output();

  Feeder feeder(gateway, Jobs(tables), figures_.rate);
  struct Outage {
    bool postgres;
    int64_t down = 0, up = 0;
  };
  std::vector<Outage> outages = {{true}, {false}};
  WaitProgress(gateway);
  {
    // Both servers stop side by side while jobs still arrive, so jobs of both kinds meet each
    // outage however fast the service drains what it holds; then new jobs wait for the
    // servers' return.
    std::vector<std::thread> stops;
    std::atomic<int> stopped{0};
    for (Outage& out : outages) {
      out.down = NowMs();
      stops.emplace_back([&, postgres = out.postgres] {
        if (postgres ? pg.Stop() : my.Stop()) ++stopped;
      });
    }
    for (auto& t : stops) t.join();
    ASSERT_EQ(stopped.load(), 2);
    auto hold = feeder.Hold();
    std::this_thread::sleep_for(figures_.downtime);
    for (Outage& out : outages) {
      ASSERT_TRUE(out.postgres ? pg.Start() : my.Start());
      out.up = NowMs();
    }
  }
  // Jobs fed from here on find both servers back.
  const int64_t resumed = NowMs();
  ASSERT_TRUE(WaitSettled(gateway, feeder, SettleLimit())) << gateway.Stats().dump();
  const auto keys = feeder.keys();
  const Tally t = Collect(gateway, keys);
  CheckAccounting(t);
  EXPECT_EQ(t.pending + t.active, 0u);
  // An outage is no fault of the jobs: none uses up its retries, every one is written.
  EXPECT_EQ(t.failed_to_zero, 0u);
  EXPECT_EQ(t.completed, t.sent);
  EXPECT_GT(t.backed_off, 0u);
  // A data source's circuit lets the next job through once its back-off has passed.
  const int64_t slack = 1000 + t.max_back_off;

  std::map<std::string, int> index;
  for (size_t i = 0; i < keys.size(); ++i) index[keys[i]] = static_cast<int>(i);
  std::string recovery;
  for (const Outage& out : outages) {
    const auto of_server = [&](int i) {
      return Kinds()[i % Kinds().size()].postgres == out.postgres;
    };
    size_t failures = 0;
    for (const auto& f : t.failures) {
      if (!of_server(index[f["key"].get<std::string>()])) continue;
      const std::string message = f["errorMessage"].get<std::string>();
      const int64_t at = f["at"].get<int64_t>();
      if (++failures == 1) {
        std::cout << "[fault database restart] " << (out.postgres ? "PostgreSQL" : "MariaDB")
                  << " outage, first failure: " << message << std::endl;
      }
      // The database's own text follows the table write's prefix.
      EXPECT_EQ(message.rfind("处理结果错误,", 0), 0u) << message;
      EXPECT_GT(message.size(), std::string("处理结果错误,").size()) << message;
      EXPECT_GE(at, out.down) << "failed before its server stopped: " << message;
      EXPECT_LE(at, out.up + slack)
          << "failed more than a second after its server returned and its back-off: " << message;
    }
    EXPECT_GT(failures, 0u) << "no job was in flight while the server was down";
    // The first job after the server's return, counted from when jobs flowed again.
    const int64_t from = std::max(out.up, resumed);
    const int64_t first = FirstCompletionAfter(t, keys, from, of_server);
    EXPECT_GE(first, 0);
    EXPECT_LE(first - from, slack);
    recovery += std::string(recovery.empty() ? "" : ", ") +
                (out.postgres ? "PostgreSQL " : "MariaDB ") + Ms(first - from) + " (" +
                std::to_string(failures) + " fail commands)";
  }

  // The pool keeps at most one connection per write running at once (four handlers).
  auto pg_admin = DbAdmin::Connect(pg.target());
  auto my_admin = DbAdmin::Connect(my.target());
  const int pg_conns = std::stoi(pg_admin->Query(
      "SELECT COUNT(*) FROM pg_stat_activity WHERE backend_type = 'client backend' AND "
      "pid <> pg_backend_pid()")[0][0]);
  const int my_conns = std::stoi(
      my_admin->Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'root' AND "
                      "ID <> CONNECTION_ID()")[0][0]);
  EXPECT_GE(pg_conns, 1);
  EXPECT_LE(pg_conns, 4);
  EXPECT_GE(my_conns, 1);
  EXPECT_LE(my_conns, 4);
  Report("database restart", t, CheckRows(tables, keys, t, true),
         recovery + "; connections held after: PostgreSQL " + std::to_string(pg_conns) +
             ", MariaDB " + std::to_string(my_conns));
}

// PostgreSQL and MariaDB frozen together mid-run (SIGSTOP), as hosts that stop answering: the
// writes in flight run into the statement limit (1 s here) and new connections into the
// connect limit; the jobs keep their retries, and the backlog drains once the servers thaw.
TEST_F(Faults, DatabasesFreeze) {
  if (auto why = PrivatePostgres::MissingReason(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = PrivateMariadb::MissingReason(); !why.empty()) GTEST_SKIP() << why;
  PrivatePostgres pg;
  ASSERT_TRUE(pg.Init());
  ASSERT_TRUE(pg.Start());
  PrivateMariadb my;
  ASSERT_TRUE(my.Init());
  const Tables tables{"fault_freeze", pg.target(), my.target()};
  ASSERT_TRUE(tables.Create());
  GatewayEmulator gateway(Capped());
  ASSERT_TRUE(gateway.ok()) << gateway.error();
  ServiceConfig config = Service(tables, gateway.address(), Env("VANDREL_TEST_REDIS"));
  config.extra["Database"] = {{"ConnectTimeout", 1}, {"StatementTimeout", 1}};
  Vandrel service(config);
  ASSERT_TRUE(service.ok()) << service.Output();

  Feeder feeder(gateway, Jobs(tables), figures_.rate);
  WaitProgress(gateway);
  const int64_t frozen = NowMs();
  ASSERT_TRUE(pg.Freeze());
  ASSERT_TRUE(my.Freeze());
  // Longer than the limits, so writes in flight and openings meet them.
  std::this_thread::sleep_for(figures_.freeze);
  ASSERT_TRUE(pg.Thaw());
  ASSERT_TRUE(my.Thaw());
  const int64_t thawed = NowMs();

  ASSERT_TRUE(WaitSettled(gateway, feeder, SettleLimit())) << gateway.Stats().dump();
  const auto keys = feeder.keys();
  const Tally t = Collect(gateway, keys);
  CheckAccounting(t);
  EXPECT_EQ(t.failed_to_zero, 0u);
  EXPECT_EQ(t.completed, t.sent);
  EXPECT_GT(t.backed_off, 0u) << "no job met the frozen servers";
  for (const auto& f : t.failures) {
    EXPECT_GE(f["at"].get<int64_t>(), frozen) << f.dump();
    EXPECT_GT(f.value("retryBackOff", int64_t{0}), 0) << f.dump();
  }
  int64_t last = 0;
  for (const auto& [key, at] : t.completed_at) last = std::max(last, at);
  Report("database freeze", t, CheckRows(tables, keys, t, true),
         "backlog drained " + Ms(last - thawed) + " after the thaw");
}

// Redis restarted mid-run under platform-backed templates: every token lookup reads Redis
// (the stored token is expired), so jobs in flight fail with the token lookup's error and
// jobs succeed again once Redis is back.
TEST_F(Faults, RedisRestarts) {
  if (auto why = PrivateRedis::MissingReason(); !why.empty()) GTEST_SKIP() << why;
  PrivateRedis redis;
  ASSERT_TRUE(redis.Start());
  ASSERT_TRUE(
      TryClient({"redis-cli", "-p", std::to_string(redis.port()), "HSET", "authToken", "faults",
                 R"({"tokenType":"Bearer","accessToken":"t-faults","expiresAt":1})"}));
  FakePlatform platform;
  ASSERT_TRUE(platform.ok()) << platform.error();
  ASSERT_TRUE(platform.SetRoutes(Value::array({
      {{"path", "/core/systemVariable"},
       {"json", Value::array({{{"uid", "limit"}, {"type", "number"}, {"value", 30}}})}},
  })));
  const Tables tables{"fault_redis", shared_pg_, shared_my_};
  ASSERT_TRUE(tables.Create());
  GatewayEmulator gateway(Capped());
  ASSERT_TRUE(gateway.ok()) << gateway.error();
  Vandrel service(Service(tables, gateway.address(), redis.address(), platform.address()));
  ASSERT_TRUE(service.ok()) << service.Output();

  Feeder feeder(gateway, Jobs(tables, true), figures_.rate);
  WaitProgress(gateway);
  int64_t down = 0, up = 0;
  {
    auto hold = feeder.Hold();  // new jobs wait for Redis; those held and queued meet it down
    down = NowMs();
    ASSERT_TRUE(redis.Stop());
    std::this_thread::sleep_for(figures_.downtime);
    ASSERT_TRUE(redis.Start());
    up = NowMs();
  }
  ASSERT_TRUE(WaitSettled(gateway, feeder, SettleLimit())) << gateway.Stats().dump();
  const auto keys = feeder.keys();
  const Tally t = Collect(gateway, keys);
  CheckAccounting(t);
  EXPECT_EQ(t.failed_to_zero, 0u) << "Redis down is no fault of the jobs";
  EXPECT_EQ(t.completed, t.sent);
  const int64_t slack = 1000 + t.max_back_off;

  for (const auto& f : t.failures) {
    const std::string message = f["errorMessage"].get<std::string>();
    if (&f == &t.failures.front()) {
      std::cout << "[fault redis restart] first failure: " << message << std::endl;
    }
    EXPECT_EQ(message.rfind("变量替换错误,替换模版[${#$systemVariable.limit}]数据错误,项目[faults]"
                            "查询系统变量[#$systemVariable.limit]错误,token查询错误: ",
                            0),
              0u)
        << message;
    EXPECT_GE(f["at"].get<int64_t>(), down) << message;
    EXPECT_LE(f["at"].get<int64_t>(), up + slack) << message;
  }
  EXPECT_GT(t.fail_commands, 0u) << "no job was in flight while Redis was down";
  const int64_t first = FirstCompletionAfter(t, keys, up, [](int) { return true; });
  EXPECT_GE(first, 0);
  EXPECT_LE(first - up, slack);
  // Rows written after the restart carry the platform's answer too.
  for (const Kind& kind : Kinds()) {
    auto admin = DbAdmin::Connect(tables.Target(kind));
    EXPECT_EQ(admin->Query("SELECT COUNT(*) FROM " + admin->Quote(tables.Name(kind)) +
                           " WHERE lim IS NULL OR lim <> '30'")[0][0],
              "0")
        << kind.name;
  }
  Report("redis restart", t, CheckRows(tables, keys, t, true),
         Ms(first - up) + " (" + std::to_string(t.fail_commands) + " fail commands)");
}

// The gateway restarted on the same ports: the worker resumes within a second of its
// return, and the jobs whose completion was lost come back after their activation timeout.
TEST_F(Faults, GatewayRestarts) {
  const Tables tables{"fault_gateway", shared_pg_, shared_my_};
  ASSERT_TRUE(tables.Create());
  GatewayEmulator gateway(Capped());
  ASSERT_TRUE(gateway.ok()) << gateway.error();
  const int grpc_port = gateway.grpc_port();
  Vandrel service(Service(tables, gateway.address(), Env("VANDREL_TEST_REDIS")));
  ASSERT_TRUE(service.ok()) << service.Output();

  Feeder feeder(gateway, Jobs(tables), figures_.rate);
  WaitProgress(gateway);
  int64_t up = 0;
  {
    auto hold = feeder.Hold();
    gateway.Stop();
    std::this_thread::sleep_for(figures_.downtime);
    ASSERT_TRUE(gateway.Start()) << gateway.error();
    up = NowMs();
  }
  ASSERT_EQ(gateway.grpc_port(), grpc_port);
  ASSERT_TRUE(WaitSettled(gateway, feeder, SettleLimit())) << gateway.Stats().dump();
  const auto keys = feeder.keys();
  const Tally t = Collect(gateway, keys);
  CheckAccounting(t);
  EXPECT_EQ(t.completed, t.sent);
  EXPECT_EQ(t.failed_to_zero, 0u);
  const int64_t first = FirstCompletionAfter(t, keys, up, [](int) { return true; });
  EXPECT_GE(first, 0);
  EXPECT_LE(first - up, 1000) << "restarted at " << up << "\n"
                              << service.Output().substr(service.Output().size() > 8000
                                                             ? service.Output().size() - 8000
                                                             : 0);
  Report("gateway restart", t, CheckRows(tables, keys, t, true), Ms(first - up));
}

// SIGTERM under load: the service activates no more jobs, finishes the ones it is running and
// reports them while its gateway client is still open (no job is left with its row written and
// its completion lost), logs the stop lines in order and exits 0; a second instance then
// completes every job left (the held ones that never started).
TEST_F(Faults, StopUnderLoad) {
  const Tables tables{"fault_stop", shared_pg_, shared_my_};
  ASSERT_TRUE(tables.Create());
  GatewayEmulator gateway(Capped());
  ASSERT_TRUE(gateway.ok()) << gateway.error();
  const ServiceConfig config = Service(tables, gateway.address(), Env("VANDREL_TEST_REDIS"));
  auto service = std::make_unique<Vandrel>(config);
  ASSERT_TRUE(service->ok()) << service->Output();

  Feeder feeder(gateway, Jobs(tables), figures_.rate);
  WaitProgress(gateway);
  const auto term = Clock::now();
  service->process().Signal(SIGTERM);
  ASSERT_EQ(service->process().Wait(60s), 0) << service->Output();
  const auto stop_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - term).count();

  const std::string out = service->Output();
  const size_t signal_at = out.find("接收到信号[terminated]");
  const size_t exit_at = out.find("服务退出");
  ASSERT_NE(signal_at, std::string::npos) << out;
  ASSERT_NE(exit_at, std::string::npos) << out;
  EXPECT_LT(signal_at, exit_at);
  EXPECT_EQ(out.find('\n', exit_at), out.size() - 1) << "lines after the exit line: " << out;

  // Jobs that ran to their end but were not reported: row written, job still held.
  const auto held_keys = feeder.keys();
  const Tally at_stop = Collect(gateway, held_keys);
  size_t finished_unreported = 0;
  for (size_t k = 0; k < Kinds().size(); ++k) {
    const auto rows = tables.Rows(Kinds()[k]);
    for (size_t i = k; i < held_keys.size(); i += Kinds().size()) {
      if (rows.count(JobKey(i)) && !at_stop.completed_at.count(held_keys[i])) {
        ++finished_unreported;
      }
    }
    EXPECT_EQ(tables.PartialRows(Kinds()[k]), 0) << Kinds()[k].name;
  }
  size_t send_errors = 0;
  for (size_t p = out.find("发请求错误"); p != std::string::npos;
       p = out.find("发请求错误", p + 1)) {
    ++send_errors;
  }
  EXPECT_EQ(finished_unreported, 0u) << "a job finished while stopping was not completed";
  EXPECT_EQ(send_errors, 0u) << out;

  service = std::make_unique<Vandrel>(config);
  ASSERT_TRUE(service->ok()) << service->Output();
  ASSERT_TRUE(WaitSettled(gateway, feeder, SettleLimit())) << gateway.Stats().dump();
  const auto keys = feeder.keys();
  const Tally t = Collect(gateway, keys);
  CheckAccounting(t);
  EXPECT_EQ(t.completed, t.sent);
  EXPECT_EQ(t.failed_to_zero, 0u);
  Report("SIGTERM", t, CheckRows(tables, keys, t, true),
         "exit 0 after " + Ms(stop_ms) + ", " + std::to_string(finished_unreported) +
             " jobs finished but not reported, " + std::to_string(at_stop.active) +
             " held jobs handed to the next instance");
}

// Three instances on one job type: every job is handed out once and completed once.
TEST_F(Faults, ThreeInstancesShareTheWork) {
  const Tables tables{"fault_multi", shared_pg_, shared_my_};
  ASSERT_TRUE(tables.Create());
  GatewayEmulator gateway;  // the activation timeout the worker asks for: nothing times out
  ASSERT_TRUE(gateway.ok()) << gateway.error();
  const ServiceConfig config = Service(tables, gateway.address(), Env("VANDREL_TEST_REDIS"));
  std::vector<std::unique_ptr<Vandrel>> services;
  for (int i = 0; i < 3; ++i) {
    services.push_back(std::make_unique<Vandrel>(config));
    ASSERT_TRUE(services.back()->ok()) << services.back()->Output();
  }

  Feeder feeder(gateway, Jobs(tables), figures_.rate);
  ASSERT_TRUE(WaitSettled(gateway, feeder, SettleLimit())) << gateway.Stats().dump();
  const auto keys = feeder.keys();
  const Tally t = Collect(gateway, keys);
  CheckAccounting(t);
  EXPECT_EQ(t.completed, t.sent);
  EXPECT_EQ(t.activated, t.sent);
  EXPECT_EQ(t.fail_commands, 0u);
  EXPECT_EQ(t.redelivered, 0u);

  // Each instance's statement log shows the row writes it ran (apart from its ledger's
  // statements and its one look-up of each MySQL table's engine), a statement of a group
  // commit with a value list per row; together, one per job.
  std::string shares;
  size_t writes = 0;
  for (auto& s : services) {
    std::istringstream out(s->process().Stdout());
    size_t n = 0;
    for (std::string line; std::getline(out, line);) {
      if (line.find("[rows:") == std::string::npos) continue;
      if (line.find("information_schema.TABLES") != std::string::npos) continue;
      const auto rows_in = [&line] {
        size_t rows = 1;
        for (size_t at = line.find("),("); at != std::string::npos; at = line.find("),(", at + 1)) {
          ++rows;
        }
        return rows;
      };
      for (const Kind& kind : Kinds()) {
        if (line.find(tables.Name(kind)) != std::string::npos) n += rows_in();
      }
    }
    writes += n;
    shares.append(shares.empty() ? "" : "/").append(std::to_string(n));
  }
  EXPECT_EQ(writes, t.sent);
  Report("three instances", t, CheckRows(tables, keys, t, true),
         "n/a; writes per instance " + shares);
}

}  // namespace
}  // namespace vandrel::testing::faults
