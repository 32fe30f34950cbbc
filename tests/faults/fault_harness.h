// The harness of the fault-injection suite: a steady stream of jobs through the gateway
// emulator into PostgreSQL and MariaDB tables, the vandrel binary as a process, private
// database and Redis servers that a case may stop and start, and the tally of what became of
// every job sent.
//
// Figures come from the environment so a long variant can run the same cases:
//   VANDREL_FAULT_JOBS                jobs per case (5000)
//   VANDREL_FAULT_RATE                jobs fed per second (1000)
//   VANDREL_FAULT_DOWNTIME_MS         how long a stopped server stays down (1500)
//   VANDREL_FAULT_ACTIVATION_TIMEOUT_MS  the emulator's cap on activation timeouts (3000)
//
// Not thread-safe unless a class says otherwise: one test thread drives one case.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../integration/db/db_admin.h"
#include "json/codec.h"
#include "support/gateway-emulator/gateway_emulator.h"
#include "support/private_db.h"
#include "support/process.h"
#include "support/servers.h"

namespace vandrel::testing::faults {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Figures {
  int jobs = 5000;
  int rate = 1000;
  milliseconds downtime{1500};
  milliseconds freeze{2500};  // longer than the 1 s limits the freeze case sets
  milliseconds activation_timeout{3000};
};
Figures FiguresFromEnv();

// Milliseconds since 1970, the clock of the emulator's records.
int64_t NowMs();

// Why the service cannot run against the shared servers here (the binary is not built, or the
// VANDREL_TEST_* variables are not set), or "" when it can.
std::string MissingForService();

// The shared test server of the kind ("postgres", "mysql") from the VANDREL_TEST_* variables.
std::optional<DbTarget> SharedTarget(const std::string& kind);

// ---- Private servers (support/private_db.h) -------------------------------------------------

using vandrel::testing::PrivateMariadb;
using vandrel::testing::PrivatePostgres;

// ---- The service -------------------------------------------------------------------------

struct ServiceConfig {
  std::string gateway;   // host:port
  std::string redis;     // host:port
  std::string platform;  // host:port, may be empty
  // Merged into the configuration file last (a JSON merge patch), e.g. {"Database": {...}}.
  json::Value extra = json::Value::object();
};

// The vandrel binary started with a configuration of its own.
class Vandrel {
 public:
  explicit Vandrel(const ServiceConfig& config);
  // False when it did not report its HTTP server running; the output says why.
  bool ok() const { return ok_; }
  Process& process() { return *process_; }
  std::string Output() const { return process_->Stderr(); }

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
  bool ok_ = false;
};

// ---- Jobs and tables ---------------------------------------------------------------------

// What a job writes: which server, and plain insert or insert-or-update by key.
struct Kind {
  const char* name;
  bool postgres;
  bool update;
};
// The four kinds, in the order jobs take them round-robin.
const std::vector<Kind>& Kinds();

// One table per kind, named <prefix>_<kind>, with columns k, n, note and lim: k is the
// primary key of the update tables, the insert tables have no key at all.
struct Tables {
  std::string prefix;
  DbTarget postgres;
  DbTarget mysql;
  std::string Name(const Kind& kind) const { return prefix + "_" + kind.name; }
  const DbTarget& Target(const Kind& kind) const { return kind.postgres ? postgres : mysql; }
  // The job ledger table of the cases' services in both databases: <prefix>_ledger. The
  // emulator's job keys start over with each emulator, so each case keeps a ledger of its own.
  std::string Ledger() const { return prefix + "_ledger"; }
  // Drops and creates the tables, and drops the ledger table; false (with a test failure) on
  // error.
  bool Create() const;
  // Keys found in the kind's table, with the number of rows of each.
  std::map<std::string, int> Rows(const Kind& kind) const;
  // Rows whose columns do not all belong to one job.
  int PartialRows(const Kind& kind) const;
};

// The k column of job i: "k<i>".
std::string JobKey(size_t i);

// Job i writes k = "k<i>", n = i, note = "note-<i>" through templates of the job's variables;
// with `platform_limit`, lim = the platform's system variable "limit" (${#$systemVariable.limit}).
json::Value MakeJob(const Tables& tables, int i, bool platform_limit);

// Feeds jobs to the emulator from a thread of its own, `rate` jobs a second in batches every
// `every` (50 ms), until all are sent. Hold() keeps it from posting while the caller restarts the
// emulator. Thread safety: keys() and sent() may be read from the test thread at any time;
// the keys are guarded by a mutex that is also held across each post.
class Feeder {
 public:
  Feeder(GatewayEmulator& gateway, std::vector<json::Value> jobs, int rate,
         milliseconds every = milliseconds(50));
  ~Feeder();
  std::unique_lock<std::mutex> Hold() { return std::unique_lock(mu_); }
  bool done() const { return done_; }
  size_t sent();
  // Keys in job order (job i has keys()[i]).
  std::vector<std::string> keys();

 private:
  void Run();
  GatewayEmulator& gateway_;
  const std::vector<json::Value> jobs_;
  const milliseconds every_;
  const int rate_;
  std::mutex mu_;
  std::vector<std::string> keys_;  // guarded by mu_
  std::atomic<bool> done_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Polls the emulator's counts every 50 ms until `done` holds; false after `timeout`.
bool WaitStats(GatewayEmulator& gateway, const std::function<bool(const json::Value&)>& done,
               milliseconds timeout);

// Waits until every job is fed and the emulator holds none (none pending, none active).
bool WaitSettled(GatewayEmulator& gateway, Feeder& feeder, milliseconds timeout);

// What became of the jobs sent, from the emulator's records.
struct Tally {
  size_t sent = 0;
  size_t completed = 0;       // distinct jobs completed
  size_t completions = 0;     // complete commands accepted
  size_t failed_to_zero = 0;  // jobs failed with no retries left
  size_t fail_commands = 0;   // fail commands accepted
  size_t backed_off = 0;      // of them: with a retry back-off (the retries kept)
  int64_t max_back_off = 0;   // the largest retry back-off asked, in milliseconds
  size_t redelivered = 0;     // hand-outs after an activation timed out
  size_t activated = 0;       // jobs handed out in all
  size_t pending = 0;
  size_t active = 0;
  std::map<std::string, int64_t> completed_at;  // key -> time of its completion
  std::vector<json::Value> failures;            // {key, retries, errorMessage, retryBackOff, at}
};
Tally Collect(GatewayEmulator& gateway, const std::vector<std::string>& keys);

// The first completion at or after `since` of a job whose index matches `which` (job i is
// keys[i]); -1 when none.
int64_t FirstCompletionAfter(const Tally& tally, const std::vector<std::string>& keys,
                             int64_t since, const std::function<bool(int)>& which);

// Prints one line for the case on standard output.
void Report(const std::string& name, const Tally& tally, const std::string& rows,
            const std::string& recovery);

}  // namespace vandrel::testing::faults
