// The references the benchmarks measure themselves against, run in the same process and the
// same run as what they measure:
//   - the databases' own rate for a one-row insert: pgbench for PostgreSQL, a loop of prepared
//     inserts on Connector/C connections for MariaDB, each on four clients, each insert in a
//     transaction of its own (BEGIN / INSERT / COMMIT);
//   - the gateway emulator's ceiling: a bare client that only activates and completes jobs.
// Not thread-safe: one benchmark thread calls them.
#pragma once

#include <atomic>
#include <string>

#include "worker/zeebe.h"

namespace vandrel::bench {

// A test database server, from VANDREL_TEST_PG or VANDREL_TEST_MYSQL ("host:port") and
// VANDREL_TEST_DB_PASSWORD (eval "$(scripts/test-servers env)"); database "vandrel".
struct BenchServer {
  std::string kind;  // "postgres" or "mysql"
  std::string host, user, password, db = "vandrel";
  int port = 0;
};
// False when the variables are not set.
bool ServerFromEnv(const std::string& kind, BenchServer& out);

// Runs `sql` on a connection of its own; returns the first value of the first row ("" when
// none) and prints a failure on standard error.
std::string PgExec(const BenchServer& s, const std::string& sql);
std::string MyExec(const BenchServer& s, const std::string& sql);

// Transactions per second of pgbench with `clients` clients inserting one row of `insert_values`
// (the SQL values list, e.g. "('device-1', :v)" with :v a random whole number) into `columns` of
// `table`; `mode` is pgbench's -M ("extended": parsed each time, or "prepared"). 0 on failure.
double PgbenchRate(const BenchServer& s, const std::string& table, const std::string& columns,
                   const std::string& insert_values, int rows, int clients,
                   const std::string& mode);

// Inserts per second of `clients` threads, each with its own Connector/C connection and the
// insert prepared once, binding a text and a double into `table` (n, v). Failed inserts are
// added to `failures`.
double ConnectorRate(const BenchServer& s, const std::string& table, int rows, int clients,
                     std::atomic<int>& failures);

// Jobs per second of four threads that each activate up to 8 jobs of `type` (already
// enqueued: `jobs` of them) and complete each at once, with `client`: waiting for each answer
// when `wait`, otherwise without waiting (at most 32 unanswered, as many as the service holds).
// *cpu_seconds (when not null) gets the process CPU time spent.
double BareClientRate(worker::ZeebeClient& client, const std::string& type, int jobs, bool wait,
                      double* cpu_seconds = nullptr);

// The process's user + system CPU seconds so far.
double ProcessCpuSeconds();

}  // namespace vandrel::bench
