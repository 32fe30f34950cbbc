// Throughput of the table write: writeRecord calls per second from four threads into
// PostgreSQL and MariaDB (a plain insert of two columns, each in its own transaction, with
// the statement log formatted and discarded), next to each database's own ceiling for the
// same insert measured in the same run:
//   - PostgreSQL: pgbench, four clients, a BEGIN / INSERT / COMMIT script with the value
//     sent as a parameter: once with the statement parsed every time (extended protocol, as
//     the table write sends it) and once prepared once per client (the ceiling);
//   - MariaDB: four threads of Connector/C, each with its own connection and the insert
//     prepared once, running START TRANSACTION / execute / COMMIT.
// Each side runs three times, alternating; the best run of each side counts, which keeps the
// figures steadier on a machine shared with other work.
//
// Usage: db_bench [rows per run (default 20000)]
// Reads the servers from VANDREL_TEST_MYSQL, VANDREL_TEST_PG and VANDREL_TEST_DB_PASSWORD
// (eval "$(scripts/test-servers env)").
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/references.h"
#include "db/statement_log.h"
#include "db/table_write.h"
#include "db/writer_cache.h"

namespace {

using namespace vandrel;
using Clock = std::chrono::steady_clock;
constexpr int kThreads = 4;

using bench::BenchServer;

// The write pools of the whole run, as the service keeps them.
db::WriterDBCache& Cache() {
  static db::WriterDBCache cache{db::PoolLimits{}};
  return cache;
}

class Discard : public log::Writer {
 public:
  Error Write(std::string_view) override { return {}; }
};

// Runs `per_thread(thread index, calls)` on four threads; returns calls per second.
template <class F>
double Rate(int rows, F per_thread) {
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { per_thread(t, rows / kThreads); });
  }
  for (auto& th : threads) th.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return rows / seconds;
}

double WriteRecordRate(const BenchServer& s, const std::string& table, int rows,
                       std::atomic<int>& failures) {
  return Rate(rows, [&](int t, int calls) {
    for (int i = 0; i < calls; ++i) {
      json::Value settings = {
          {"driverName", s.kind},
          {"host", s.host},
          {"port", s.port},
          {"username", s.user},
          {"password", s.password},
          {"dbName", s.db},
          {"tableName", table},
          {"sendType", "insert"},
          {"tags",
           json::Value::array({{{"srcField", "device-" + std::to_string(t)}, {"destField", "n"}},
                               {{"srcField", 21.5 + i}, {"destField", "v"}}})}};
      auto res = db::writeRecord(Context(), "bench", settings, Cache());
      if (!res.ok() && failures++ == 0) std::fprintf(stderr, "%s\n", res.error().message().c_str());
    }
  });
}

// pgbench inserting what the table write inserts, in `mode`.
double PgbenchRate(const BenchServer& s, const std::string& table, int rows,
                   const std::string& mode) {
  return bench::PgbenchRate(s, table, "\"n\",\"v\"", "('device-1', :v)", rows, kThreads, mode);
}

void Report(const char* name, double ours, double reference, const char* reference_name) {
  std::printf("%-9s writeRecord %6.0f calls/s   %-27s %6.0f tx/s   ratio %.2f\n", name, ours,
              reference_name, reference, reference > 0 ? ours / reference : 0.0);
}

constexpr int kRounds = 3;
// Rows each table holds at the end: every run of every side writes `rows`.
int Expected(int rows, int sides) { return kRounds * sides * (rows / kThreads) * kThreads; }

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 20000;
  db::SetStatementLogOutput(std::make_shared<Discard>());
  const std::string table = "vdb_bench_" + std::to_string(getpid());
  int status = 0;

  BenchServer pg;
  if (bench::ServerFromEnv("postgres", pg)) {
    bench::PgExec(pg, "CREATE TABLE \"" + table + "\" (n TEXT, v DOUBLE PRECISION)");
    std::atomic<int> failures{0};
    double ours = 0, extended = 0, prepared = 0;
    for (int round = 0; round < kRounds; ++round) {
      extended = std::max(extended, PgbenchRate(pg, table, rows, "extended"));
      ours = std::max(ours, WriteRecordRate(pg, table, rows, failures));
      prepared = std::max(prepared, PgbenchRate(pg, table, rows, "prepared"));
    }
    const std::string count = bench::PgExec(pg, "SELECT COUNT(*) FROM \"" + table + "\"");
    bench::PgExec(pg, "DROP TABLE \"" + table + "\"");
    Report("postgres", ours, extended, "pgbench (parsed each time)");
    Report("postgres", ours, prepared, "pgbench (prepared)");
    std::printf("          rows in table %s (expected %d), failed writes %d\n", count.c_str(),
                Expected(rows, 3), failures.load());
    if (failures > 0 || extended == 0 || prepared == 0) status = 1;
  } else {
    std::printf("postgres: VANDREL_TEST_PG not set, skipped\n");
  }

  BenchServer my;
  if (bench::ServerFromEnv("mysql", my)) {
    bench::MyExec(my, "CREATE TABLE `" + table + "` (n VARCHAR(64), v DOUBLE)");
    std::atomic<int> failures{0}, reference_failures{0};
    double ours = 0, reference = 0;
    for (int round = 0; round < kRounds; ++round) {
      reference =
          std::max(reference, bench::ConnectorRate(my, table, rows, kThreads, reference_failures));
      ours = std::max(ours, WriteRecordRate(my, table, rows, failures));
    }
    const std::string count = bench::MyExec(my, "SELECT COUNT(*) FROM `" + table + "`");
    bench::MyExec(my, "DROP TABLE `" + table + "`");
    Report("mariadb", ours, reference, "Connector/C loop");
    std::printf("          rows in table %s (expected %d), failed writes %d + %d\n", count.c_str(),
                Expected(rows, 2), failures.load(), reference_failures.load());
    if (failures > 0 || reference_failures > 0) status = 1;
  } else {
    std::printf("mariadb: VANDREL_TEST_MYSQL not set, skipped\n");
  }
  Cache().CloseAll();
  return status;
}
