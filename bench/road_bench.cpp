// The job road end to end: jobs from the gateway emulator through the vandrel binary into a
// real PostgreSQL and MariaDB (the test servers), with the service's default settings. For
// each variant (plain path templates into PostgreSQL and into MariaDB; PostgreSQL with one
// moment template; plain into PostgreSQL with job push) it prints, from rounds that alternate
// with their references:
//   - jobs per second, all jobs enqueued at once, against the emulator's ceiling (a bare
//     activate-and-complete client on the same emulator, completing without waiting for the
//     answers; also one that waits for each) and the database's own rate for a
//     one-row insert (pgbench, or a Connector/C loop; four clients, BEGIN/INSERT/COMMIT);
//   - the service's CPU time per job (from /proc) and its resident memory after the rounds;
//   - job latency to completion from the job's activation and from its creation, p50 and p99,
//     with jobs fed at half the rate measured in batches every 5 ms, and from creation again
//     with jobs fed every millisecond (a trickle). Job push activates jobs
//     as they come, so its time from activation includes the time a pushed job waits in the
//     stream's buffers; the time from creation compares the two modes.
//
// The plain variants also run with group commit off (Database.BatchRows 1: each job writes in
// a transaction of its own), the way the service wrote before it had group commit.
//
// Usage: road_bench [jobs per round (default 20000)] [rounds (default 3)] [variants, comma
// separated (default all)]
// Needs the binary (VANDREL_BINARY_DIR, default the build tree it was built in), node on PATH
// and the test servers (eval "$(scripts/test-servers env)").
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/references.h"
#include "faults/fault_harness.h"

namespace {

using namespace vandrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json::Value;
using testing::GatewayEmulator;

struct Variant {
  const char* name;
  const char* kind;  // "postgres" or "mysql"
  bool moment;
  bool push;  // Worker.StreamEnabled
  int batch_rows = 0;  // Database.BatchRows; 0: the default (group commit on)
};

// The service's CPU seconds and resident kilobytes, from /proc.
double ServiceCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) {
      stime = std::stol(f);
      break;
    }
  }
  return static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
}

long ServiceRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// A job of `type` writing one row of five values, each through a path template (and, with
// `moment`, a sixth through a moment script).
Value MakeJob(const bench::BenchServer& s, const std::string& table, const std::string& type,
              bool moment, int i) {
  Value tags = Value::array({{{"srcField", "${k}"}, {"destField", "k"}},
                             {{"srcField", "${n}"}, {"destField", "n"}},
                             {{"srcField", "note-{{n}}"}, {"destField", "note"}},
                             {{"srcField", "${device.id}"}, {"destField", "device"}},
                             {{"srcField", "${reading.value}"}, {"destField", "v"}}});
  if (moment) {
    tags.push_back(
        {{"srcField", "{#moment(${ts}).format('YYYY-MM-DD HH:mm')#}"}, {"destField", "day"}});
  }
  const Value settings = {
      {"driverName", s.kind}, {"host", s.host},         {"port", s.port},
      {"username", s.user},   {"password", s.password}, {"dbName", s.db},
      {"tableName", table},   {"sendType", "insert"},   {"tags", std::move(tags)}};
  return {{"type", type},
          {"bpmnProcessId", "road-bench"},
          {"elementId", "Task_1"},
          {"customHeaders", {{"config", json::Marshal(settings).value()}}},
          {"variables",
           {{"#project", "bench"},
            {"k", "k" + std::to_string(i)},
            {"n", i},
            {"ts", 1638346500000 + i},
            {"device", {{"id", "d-" + std::to_string(i % 50)}}},
            {"reading", {{"value", 20.5 + i % 7}}}}}};
}

int Stat(GatewayEmulator& emu, const char* member) {
  return static_cast<int>(emu.Stats().value(member, 0.0));
}

bool WaitCompleted(GatewayEmulator& emu, int jobs) {
  const auto deadline = Clock::now() + 10min;
  while (Clock::now() < deadline) {
    if (Stat(emu, "completedCount") >= jobs) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double LoadAverage() {
  double load[1] = {0};
  getloadavg(load, 1);
  return load[0];
}

struct Row {
  std::string variant;
  double rate = 0, ceiling = 0, waiting_ceiling = 0, reference = 0, cpu_us = 0;
  double activated_p50 = 0, activated_p99 = 0, created_p50 = 0, created_p99 = 0;
  double trickle_p50 = 0, trickle_p99 = 0;  // from creation, fed every millisecond
  long rss_kb = 0;
  std::string reference_name;
};

// One variant: its own table, service and rounds.
bool RunVariant(const Variant& v, GatewayEmulator& emu, worker::ZeebeClient& bare, int jobs,
                int rounds, Row& row) {
  bench::BenchServer s;
  if (!bench::ServerFromEnv(v.kind, s)) {
    std::fprintf(stderr, "%s: the test servers are not set (scripts/test-servers env)\n", v.name);
    return false;
  }
  const bool pg = s.kind == "postgres";
  const std::string table = "road_bench_" + std::to_string(getpid());
  const std::string columns =
      "k varchar(32), n bigint, note varchar(64), device varchar(32), v double precision, "
      "day varchar(32)";
  auto exec = [&](const std::string& sql) {
    return pg ? bench::PgExec(s, sql) : bench::MyExec(s, sql);
  };
  exec("DROP TABLE IF EXISTS " + table);
  exec("CREATE TABLE " + table + " (" + columns + ")");
  // The references write a table of their own, so the service's rows can be counted.
  const std::string reference_table = table + "_ref";
  exec("DROP TABLE IF EXISTS " + reference_table);
  exec("CREATE TABLE " + reference_table +
       (pg ? " (k varchar(32), n bigint)" : " (n varchar(64), v double)"));

  const std::string type = std::string("road-") + v.name;
  testing::faults::ServiceConfig config;
  config.gateway = emu.address();
  config.redis = testing::Env("VANDREL_TEST_REDIS");
  config.extra = {{"FlowTypeName", type},
                  {"Worker", {{"StreamEnabled", v.push}}},
                  {"Database", {{"BatchRows", v.batch_rows}}}};
  testing::faults::Vandrel service(config);
  if (!service.ok()) {
    std::fprintf(stderr, "%s: the service did not start:\n%s\n", v.name, service.Output().c_str());
    return false;
  }
  const pid_t pid = service.process().pid();
  std::vector<Value> batch;
  for (int i = 0; i < jobs; ++i) batch.push_back(MakeJob(s, table, type, v.moment, i));

  std::vector<double> rates, waiting_ceilings, ceilings, references, cpu;
  std::atomic<int> reference_failures{0};
  for (int r = -1; r < rounds; ++r) {  // round -1 warms up and is not counted
    const int n = r < 0 ? jobs / 10 : jobs;
    double ceiling[2];  // waiting for each answer, and not
    for (bool wait : {true, false}) {
      emu.Post("/reset", Value::object());
      emu.Post("/jobs", {{"count", n}, {"job", MakeJob(s, table, "bare", false, 0)}});
      ceiling[wait ? 0 : 1] = bench::BareClientRate(bare, "bare", n, wait);
    }

    emu.Post("/reset", Value::object());
    const double cpu0 = ServiceCpuSeconds(pid);
    const auto t0 = Clock::now();
    emu.Post("/jobs", {{"jobs", Value(std::vector<Value>(batch.begin(), batch.begin() + n))}});
    if (!WaitCompleted(emu, n)) {
      std::fprintf(stderr, "%s: %d of %d jobs completed in time; failed %d\n", v.name,
                   Stat(emu, "completedCount"), n, Stat(emu, "failedCount"));
      return false;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double service_cpu = ServiceCpuSeconds(pid) - cpu0;

    const double reference =
        pg ? bench::PgbenchRate(s, reference_table, "k, n", "('k', :v)", n, 4, "extended")
           : bench::ConnectorRate(s, reference_table, n, 4, reference_failures);
    if (r < 0) continue;
    rates.push_back(n / seconds);
    waiting_ceilings.push_back(ceiling[0]);
    ceilings.push_back(ceiling[1]);
    references.push_back(reference);
    cpu.push_back(service_cpu / n * 1e6);
    std::printf(
        "  %-15s round %d: %6.0f jobs/s, ceiling %6.0f (waiting client %6.0f), %s %6.0f, "
        "CPU %5.0f us/job\n",
        v.name, r + 1, rates.back(), ceiling[1], ceiling[0], pg ? "pgbench" : "Connector/C",
        reference, cpu.back());
  }

  // Latency at half the rate measured: jobs created in batches every 5 ms, then every
  // millisecond (a trickle, as process instances create them one by one).
  const int rate = static_cast<int>(Median(rates) / 2);
  const int latency_jobs = std::min(jobs, std::max(1000, rate * 10));
  Value latency, trickle;
  for (const auto every : {5ms, 1ms}) {
    emu.Post("/reset", Value::object());
    testing::faults::Feeder feeder(
        emu, std::vector<Value>(batch.begin(), batch.begin() + latency_jobs), rate, every);
    if (!WaitCompleted(emu, latency_jobs)) {
      std::fprintf(stderr, "%s: the latency round did not complete\n", v.name);
      return false;
    }
    (every == 5ms ? latency : trickle) = emu.Get("/latency");
  }

  row.variant = v.name;
  row.rate = Median(rates);
  row.ceiling = Median(ceilings);
  row.waiting_ceiling = Median(waiting_ceilings);
  row.reference = Median(references);
  row.reference_name = pg ? "pgbench" : "Connector/C";
  row.cpu_us = Median(cpu);
  row.rss_kb = ServiceRssKb(pid);
  row.activated_p50 = latency["activated"].value("p50", 0.0);
  row.activated_p99 = latency["activated"].value("p99", 0.0);
  row.created_p50 = latency["created"].value("p50", 0.0);
  row.created_p99 = latency["created"].value("p99", 0.0);
  row.trickle_p50 = trickle["created"].value("p50", 0.0);
  row.trickle_p99 = trickle["created"].value("p99", 0.0);
  const std::string count = exec("SELECT COUNT(*) FROM " + table);
  exec("DROP TABLE IF EXISTS " + table);
  exec("DROP TABLE IF EXISTS " + reference_table);
  const int want = jobs / 10 + rounds * jobs + 2 * latency_jobs;
  if (count != std::to_string(want) || reference_failures > 0) {
    std::fprintf(stderr, "%s: %s rows written, %d expected; %d reference failures\n", v.name,
                 count.c_str(), want, reference_failures.load());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  setenv("VANDREL_SOURCE_DIR", VANDREL_SOURCE_DIR_DEFAULT, 0);
  setenv("VANDREL_BINARY_DIR", VANDREL_BINARY_DIR_DEFAULT, 0);
  const std::string missing = testing::faults::MissingForService();
  if (!missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 1;
  }
  GatewayEmulator emu;
  if (!emu.ok()) {
    std::fprintf(stderr, "%s\n", emu.error().c_str());
    return 1;
  }
  auto bare = worker::NewZeebe({emu.address(), true},
                               [](const std::string&) { return std::optional<std::string>(); });
  if (!bare.ok()) {
    std::fprintf(stderr, "%s\n", bare.error().message().c_str());
    return 1;
  }

  const std::string only = argc > 3 ? std::string(",") + argv[3] + "," : "";
  const Variant variants[] = {{"postgres-paths", "postgres", false, false},
                              {"mariadb-paths", "mysql", false, false},
                              {"postgres-moment", "postgres", true, false},
                              {"postgres-push", "postgres", false, true},
                              {"postgres-alone", "postgres", false, false, 1},
                              {"mariadb-alone", "mysql", false, false, 1}};
  std::printf("road_bench: %d jobs per round, %d rounds, load average %.2f at the start\n", jobs,
              rounds, LoadAverage());
  std::vector<Row> rows;
  int status = 0;
  for (const Variant& v : variants) {
    if (!only.empty() && only.find(std::string(",") + v.name + ",") == std::string::npos) continue;
    Row row;
    if (!RunVariant(v, emu, *bare->object, jobs, rounds, row)) {
      status = 1;
      continue;
    }
    rows.push_back(row);
  }
  // "ceiling": the bare client completing without waiting; "waiting": the bare client waiting
  // for each answer.
  std::printf("\n%-16s %7s %8s %6s %8s %6s %8s %6s %7s %7s  %-19s %-19s %-19s\n", "variant",
              "jobs/s", "ceiling", "ratio", "waiting", "ratio", "db ref", "ratio", "CPU us",
              "RSS MB", "ms from activation", "ms from creation", "trickle: creation");
  std::printf("%-16s %7s %8s %6s %8s %6s %8s %6s %7s %7s  %-19s %-19s %-19s\n", "", "", "", "",
              "", "", "", "", "", "", "p50 / p99", "p50 / p99", "p50 / p99");
  for (const Row& r : rows) {
    std::printf(
        "%-16s %7.0f %8.0f %6.2f %8.0f %6.2f %8.0f %6.2f %7.0f %7.1f  %5.1f / %-11.1f %5.1f / "
        "%-11.1f %5.1f / %-11.1f\n",
        r.variant.c_str(), r.rate, r.ceiling, r.rate / r.ceiling, r.waiting_ceiling,
        r.rate / r.waiting_ceiling, r.reference, r.rate / r.reference, r.cpu_us, r.rss_kb / 1024.0,
        r.activated_p50, r.activated_p99, r.created_p50, r.created_p99, r.trickle_p50,
        r.trickle_p99);
  }
  if (rows.size() >= 4 && rows[2].variant == "postgres-moment") {
    std::printf(
        "moment / plain (postgres): %.2f; p50 from creation, job push / long poll: %.2f (5 ms "
        "batches), %.2f (trickle)\n",
        rows[2].rate / rows[0].rate, rows[3].created_p50 / rows[0].created_p50,
        rows[3].trickle_p50 / rows[0].trickle_p50);
  }
  std::printf("load average %.2f at the end\n", LoadAverage());
  bare->cleanup.Run();
  return status;
}
