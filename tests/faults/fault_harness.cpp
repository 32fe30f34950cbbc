/*
 * Gives fault tests their moving parts: the service as a child process, the jobs and tables it
 * works on, and the means to count the outcome. A Feeder thread hands jobs to the gateway emulator
 * at a steady pace and records the keys it gets back; WaitSettled polls until nothing is left to
 * do, and Collect turns the emulator's state into a Tally. The tables give the second view: jobs
 * carry values derived from one number, so Rows and PartialRows can tell lost, repeated and
 * damaged rows apart. Job index, key order and row contents therefore have to stay in step across
 * these functions.
 */
#include "faults/fault_harness.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>

#include "support/free_port.h"

namespace vandrel::testing::faults {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

namespace {

// An unset or empty variable gives the fallback silently. Text that std::stoi rejects, or a number
// too large for int, marks the test as failed but still returns the fallback, so the run goes on.
int EnvInt(const char* name, int fallback) {
  const std::string text = Env(name);
  if (text.empty()) return fallback;
  try {
    return std::stoi(text);
  } catch (const std::exception&) {
    ADD_FAILURE() << name << " is not a number: " << text;
    return fallback;
  }
}

}  // namespace

// Each default is the member's own initial value, passed in as the fallback.
Figures FiguresFromEnv() {
  Figures f;
  f.jobs = EnvInt("VANDREL_FAULT_JOBS", f.jobs);
  f.rate = EnvInt("VANDREL_FAULT_RATE", f.rate);
  f.downtime = milliseconds(EnvInt("VANDREL_FAULT_DOWNTIME_MS", f.downtime.count()));
  f.freeze = milliseconds(EnvInt("VANDREL_FAULT_FREEZE_MS", f.freeze.count()));
  f.activation_timeout =
      milliseconds(EnvInt("VANDREL_FAULT_ACTIVATION_TIMEOUT_MS", f.activation_timeout.count()));
  return f;
}

// Wall-clock time since the Unix epoch. It can be set beside timestamps taken elsewhere, which a
// steady_clock reading with its unspecified epoch cannot, but it moves when the system clock is
// set.
int64_t NowMs() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<DbTarget> SharedTarget(const std::string& kind) {
  const bool pg = kind == "postgres";
  const std::string address = Env(pg ? "VANDREL_TEST_PG" : "VANDREL_TEST_MYSQL");
  if (address.empty()) return std::nullopt;
  return DbTarget{kind,
                  "127.0.0.1",
                  std::stoi(PortOf(address)),
                  pg ? "postgres" : "root",
                  Env("VANDREL_TEST_DB_PASSWORD"),
                  "vandrel"};
}

// ---- Vandrel -----------------------------------------------------------------------------

Vandrel::Vandrel(const ServiceConfig& config) {
  Value conf = {{"FlowTypeName", "faults"},
                {"Zeebe", {{"GatewayAddress", config.gateway}, {"UsePlaintextConnection", true}}},
                {"Redis", {{"Addrs", Value::array({config.redis})}}},
                {"HTTP", {{"Host", "127.0.0.1"}, {"Port", 0}}},
                {"Log", {{"Level", 4}, {"Output", "stderr"}}}};
  if (!config.platform.empty()) conf["API"] = {{"Host", config.platform}, {"Timeout", 10}};
  // Comes after the defaults so that a test's extra settings win. A merge patch merges objects
  // member by member, replaces arrays whole and removes a member given as null: {"Log": {"Level":
  // 5}} leaves "Output" as it was.
  conf.merge_patch(config.extra);
  const std::string path = dir_.Write("vandrel.json", json::Marshal(conf).value());
  process_ = std::make_unique<Process>(std::vector<std::string>{BinaryPath("vandrel"), "-c", path});
  // Blocks until the service reports its HTTP server on stderr, for at most 30 s. A failed start
  // does not throw; it shows in ok_.
  ok_ = process_->WaitForStderr("HTTP server is running", 30s);
}

// Returns the reason the tests cannot run, or an empty string when the binary and all three
// servers are there.
std::string MissingForService() {
  struct stat st {};
  if (stat(BinaryPath("vandrel").c_str(), &st) != 0) {
    return "the vandrel binary is not built: " + BinaryPath("vandrel");
  }
  if (Env("VANDREL_TEST_PG").empty() || Env("VANDREL_TEST_MYSQL").empty() ||
      Env("VANDREL_TEST_REDIS").empty()) {
    return "needs the test servers (scripts/test-servers env)";
  }
  return "";
}

// ---- Jobs and tables ---------------------------------------------------------------------

const std::vector<Kind>& Kinds() {
  // The order matters: MakeJob picks the kind by index modulo 4, so job 5 is a "my_update", and
  // even indexes go to PostgreSQL, odd ones to MySQL.
  static const std::vector<Kind> kinds = {{"pg_insert", true, false},
                                          {"my_update", false, true},
                                          {"pg_update", true, true},
                                          {"my_insert", false, false}};
  return kinds;
}

bool Tables::Create() const {
  for (const Kind& kind : Kinds()) {
    auto admin = DbAdmin::Connect(Target(kind));
    if (!admin) return false;
    const std::string name = admin->Quote(Name(kind));
    // Update tables have k as primary key and hold a job at most once. Insert tables have none, so
    // a job written twice leaves two rows, which Rows then reports as a count of 2.
    const std::string key = kind.update ? " PRIMARY KEY" : "";
    std::string err = admin->Exec("DROP TABLE IF EXISTS " + name);
    if (err.empty()) {
      err = admin->Exec("CREATE TABLE " + name + " (k varchar(32)" + key +
                        ", n bigint, note varchar(64), lim varchar(32))");
    }
    // Runs once for each kind, so the same server sees it more than once; IF EXISTS makes the
    // repeats harmless.
    if (err.empty()) err = admin->Exec("DROP TABLE IF EXISTS " + admin->Quote(Ledger()));
    if (!err.empty()) {
      ADD_FAILURE() << Name(kind) << ": " << err;
      return false;
    }
  }
  return true;
}

// Maps each key to its number of rows. A key without rows is absent rather than 0, and a failed
// connection gives the same empty map as an empty table.
std::map<std::string, int> Tables::Rows(const Kind& kind) const {
  std::map<std::string, int> out;
  auto admin = DbAdmin::Connect(Target(kind));
  if (!admin) return out;
  for (const auto& row :
       admin->Query("SELECT k, COUNT(*) FROM " + admin->Quote(Name(kind)) + " GROUP BY k")) {
    out[row[0]] = std::stoi(row[1]);
  }
  return out;
}

// Counts rows whose columns do not belong together, or returns -1 when no count could be had. The
// column n is the reference: for n = 7 the row must hold "k7" and "note-7", as MakeJob fills them.
// The IS NULL tests are needed because a comparison with NULL is not true and would let such a row
// pass. The column lim is left out, since just some jobs set it.
int Tables::PartialRows(const Kind& kind) const {
  auto admin = DbAdmin::Connect(Target(kind));
  if (!admin) return -1;
  // The type differs by server: in PostgreSQL, CHAR means one character and would cut 12 to "1",
  // while MySQL has no cast to text.
  const std::string n = kind.postgres ? "CAST(n AS text)" : "CAST(n AS CHAR)";
  const auto rows =
      admin->Query("SELECT COUNT(*) FROM " + admin->Quote(Name(kind)) +
                   " WHERE k IS NULL OR n IS NULL OR note IS NULL OR k <> CONCAT('k', " + n +
                   ") OR note <> CONCAT('note-', " + n + ")");
  return rows.empty() ? -1 : std::stoi(rows[0][0]);
}

std::string JobKey(size_t i) {
  std::string key = "k";
  key.append(std::to_string(i));
  return key;
}

// Builds job i so that its row can be checked from i alone: k, n and note all derive from it. A
// change to these values or to the note template has to be matched in PartialRows.
Value MakeJob(const Tables& tables, int i, bool platform_limit) {
  const Kind& kind = Kinds()[i % Kinds().size()];
  const DbTarget& t = tables.Target(kind);
  Value tags = Value::array({
      {{"srcField", "${k}"}, {"destField", "k"}, {"isPrimaryKey", kind.update}},
      {{"srcField", "${n}"}, {"destField", "n"}},
      {{"srcField", "note-{{n}}"}, {"destField", "note"}},
  });
  if (platform_limit) {
    tags.push_back({{"srcField", "${#$systemVariable.limit}"}, {"destField", "lim"}});
  }
  const Value settings = {{"driverName", t.kind},
                          {"host", t.host},
                          {"port", t.port},
                          {"username", t.user},
                          {"password", t.password},
                          {"dbName", t.db},
                          {"tableName", tables.Name(kind)},
                          {"sendType", kind.update ? "update" : "insert"},
                          {"tags", std::move(tags)}};
  // The settings travel as JSON text inside the "config" header, not as a nested object, hence the
  // Marshal.
  return {{"type", "faults"},
          {"bpmnProcessId", "flow-faults"},
          {"elementId", kind.name},
          {"retries", 3},
          {"customHeaders", {{"config", json::Marshal(settings).value()}}},
          {"variables", {{"#project", "faults"}, {"k", JobKey(i)}, {"n", i}}}};
}

// ---- Feeder ------------------------------------------------------------------------------

Feeder::Feeder(GatewayEmulator& gateway, std::vector<Value> jobs, int rate, milliseconds every)
    : gateway_(gateway),
      jobs_(std::move(jobs)),
      every_(std::max(every, milliseconds(1))),
      rate_(std::max<int>(rate, 1000 / every_.count())) {
  // Started last, when the members are set. The interval is raised to at least 1 ms so that the
  // division for rate_ cannot be by zero; as rate_ reads every_, every_ must be declared first.
  // The rate is raised to one job per interval: a rate of 5 with 100 ms becomes 10.
  thread_ = std::thread([this] { Run(); });
}

// The loop sees stop_ at its next turn, so the join may take an interval and a call to the
// emulator. Destroying a thread that was not joined would end the process.
Feeder::~Feeder() {
  stop_ = true;
  thread_.join();
}

size_t Feeder::sent() {
  std::lock_guard lock(mu_);
  return keys_.size();
}

std::vector<std::string> Feeder::keys() {
  std::lock_guard lock(mu_);
  return keys_;
}

void Feeder::Run() {
  // Jobs per interval, rounded down but at least one: 200 jobs a second at 100 ms gives 200 * 100
  // / 1000 = 20.
  const size_t batch = std::max<size_t>(1, rate_ * every_.count() / 1000);
  auto next = Clock::now();
  size_t i = 0;
  while (i < jobs_.size() && !stop_) {
    std::this_thread::sleep_until(next);
    // Counted from the planned time, not from now, so small delays do not add up. After an Enqueue
    // that took several intervals, the overdue turns follow without sleeping.
    next += every_;
    const size_t end = std::min(jobs_.size(), i + batch);
    Value list = Value::array();
    for (size_t j = i; j < end; ++j) list.push_back(jobs_[j]);
    // Held across Enqueue, so sent() and keys() wait for a call under way and do not miss keys the
    // emulator has just returned. It is released before the next sleep.
    std::lock_guard lock(mu_);
    const auto keys = gateway_.Enqueue(list);
    if (keys.size() != end - i) continue;  // the emulator is away: the batch goes again
    // Keys are appended in job order, so keys_[i] belongs to jobs_[i]; FirstCompletionAfter relies
    // on this to select jobs by index.
    keys_.insert(keys_.end(), keys.begin(), keys.end());
    i = end;
  }
  // Set after the last keys are stored, and also when stop_ ended the loop early.
  done_ = true;
}

// ---- Waiting and counting ----------------------------------------------------------------

bool WaitStats(GatewayEmulator& gateway, const std::function<bool(const Value&)>& done,
               milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (true) {
    // An answer that is not an object counts as not ready, so the wait outlasts an emulator that
    // is away. The condition is tested before the time limit, so it gets one try even with a
    // timeout of zero.
    const Value stats = gateway.Stats();
    if (stats.is_object() && done(stats)) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

bool WaitSettled(GatewayEmulator& gateway, Feeder& feeder, milliseconds timeout) {
  return WaitStats(
      gateway,
      [&](const Value& s) {
        // The counts alone do not suffice: between two batches both can be zero while jobs are
        // still to be sent.
        return feeder.done() && s["pending"].get<int>() == 0 && s["active"].get<int>() == 0;
      },
      timeout);
}

Tally Collect(GatewayEmulator& gateway, const std::vector<std::string>& keys) {
  Tally t;
  t.sent = keys.size();
  const Value state = gateway.State();
  if (!state.is_object()) {
    ADD_FAILURE() << "the emulator did not answer /state";
    return t;
  }
  for (const auto& c : state["completed"]) {
    // A key completed twice keeps one entry, with the later record's time, but counts twice in
    // completions. The gap between completions and completed is thus the number of repeated
    // completions.
    t.completed_at[c["key"].get<std::string>()] = c["at"].get<int64_t>();
    ++t.completions;
  }
  t.completed = t.completed_at.size();
  for (const auto& f : state["failed"]) {
    ++t.fail_commands;
    // Counts fail commands that leave no retries; those with retries left appear in fail_commands
    // alone.
    if (f["retries"].get<int>() <= 0) ++t.failed_to_zero;
    const int64_t back_off = f.value("retryBackOff", int64_t{0});
    if (back_off > 0) ++t.backed_off;
    t.max_back_off = std::max(t.max_back_off, back_off);
    t.failures.push_back(f);
  }
  t.redelivered = state["redelivered"].get<size_t>();
  t.activated = state["jobsActivated"].get<size_t>();
  t.pending = state["pending"].get<size_t>();
  t.active = state["active"].get<size_t>();
  return t;
}

// Returns the earliest completion at or after `since` among the jobs whose index `which` accepts,
// or -1 when there is none. With since = 1000 and times 900, 1200 and 1100 the result is 1100.
int64_t FirstCompletionAfter(const Tally& tally, const std::vector<std::string>& keys,
                             int64_t since, const std::function<bool(int)>& which) {
  int64_t first = -1;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!which(static_cast<int>(i))) continue;
    auto it = tally.completed_at.find(keys[i]);
    if (it == tally.completed_at.end() || it->second < since) continue;
    if (first < 0 || it->second < first) first = it->second;
  }
  return first;
}

// Prints one line per fault. Its "pending" figure adds the active jobs to the waiting ones, and
// "failed" is failed_to_zero.
void Report(const std::string& name, const Tally& t, const std::string& rows,
            const std::string& recovery) {
  std::cout << "[fault " << name << "] sent " << t.sent << ", completed " << t.completed
            << ", failed " << t.failed_to_zero << " (fail commands " << t.fail_commands
            << ", with back-off " << t.backed_off << ", largest " << t.max_back_off
            << " ms), pending " << t.pending + t.active << ", redelivered " << t.redelivered
            << ", rows " << rows << ", recovery " << recovery << std::endl;
}

}  // namespace vandrel::testing::faults
