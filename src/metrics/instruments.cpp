/*
 * Registers the service's metrics and offers one recording method for each kind of event. Create
 * registers each family and, where the label values are known beforehand, looks up the series once
 * and keeps its address, so that recording a job, script or database write needs no label lookup.
 * Requests carry a status known only at the call, so those methods keep the family and look up the
 * series each time. Apart from the metrics, the outcome of the latest activation is kept under a
 * mutex for other code to read.
 */
#include "metrics/instruments.h"

#include <charconv>

namespace vandrel::metrics {
namespace {

// Jobs and database writes take milliseconds to seconds; a script evaluation that uses
// neither library takes a fraction of a millisecond.
const std::vector<double> kJobBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                         0.25,  0.5,    1,     2.5,  5,     10,   30};
// Starts ten times lower than kJobBuckets: runs of 0.2 ms and 0.8 ms fall in different buckets
// here, while both would land in the first bucket there.
const std::vector<double> kScriptBuckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                            0.025,  0.05,    0.1,    0.25,  1,      2.5,   10};

}  // namespace

// The text becomes the "stage" label, so changing it starts a new series. The switch has no
// default; "unknown" is reached by a value without a case.
std::string_view Instruments::StageName(Stage stage) {
  switch (stage) {
    case Stage::kHeader:
      return "header";
    case Stage::kVariables:
      return "variables";
    case Stage::kTemplate:
      return "template";
    case Stage::kHandler:
      return "handler";
    case Stage::kComplete:
      return "complete";
  }
  return "unknown";
}

std::string_view Instruments::DBKindName(DBKind kind) {
  switch (kind) {
    case DBKind::kMySQL:
      return "mysql";
    case DBKind::kPostgres:
      return "postgres";
    case DBKind::kSQLServer:
      return "sqlserver";
  }
  return "unknown";
}

Result<std::unique_ptr<Instruments>> Instruments::Create() {
  std::unique_ptr<Instruments> m(new Instruments());
  Registry& r = m->registry_;

  auto activated = r.AddCounter("vandrel_jobs_activated_total",
                                "Jobs received from the gateway's activation calls.");
  // On an early return m is destroyed, so a caller gets either a complete set or the error, not
  // one with null pointers.
  if (!activated.ok()) return activated.error();
  // The address is used for as long as the object lives, so the series must not move inside the
  // registry.
  m->jobs_activated_ = &(*activated)->With({});

  auto completed = r.AddCounter("vandrel_jobs_completed_total", "Jobs completed.");
  if (!completed.ok()) return completed.error();
  m->jobs_completed_ = &(*completed)->With({});

  auto failed = r.AddCounter("vandrel_jobs_failed_total",
                             "Jobs failed, by the envelope step that failed.", {"stage"});
  if (!failed.ok()) return failed.error();
  // JobFailed indexes this array by the enum value, so the stages must be numbered from 0 without
  // gaps and kStageCount must match them. A new stage also needs a case in StageName, or its label
  // reads "unknown".
  for (int i = 0; i < kStageCount; ++i) {
    m->jobs_failed_[i] = &(*failed)->With({StageName(static_cast<Stage>(i))});
  }

  auto job_duration =
      r.AddHistogram("vandrel_job_duration_seconds",
                     "Time from a job reaching its handler thread to its complete or fail command.",
                     {"outcome"}, kJobBuckets);
  if (!job_duration.ok()) return job_duration.error();
  // Both outcomes are looked up here, so the recording methods only choose a pointer.
  m->job_duration_completed_ = &(*job_duration)->With({"completed"});
  m->job_duration_failed_ = &(*job_duration)->With({"failed"});

  auto scripts = r.AddCounter("vandrel_script_evaluations_total",
                              "Script expressions evaluated, by result.", {"result"});
  if (!scripts.ok()) return scripts.error();
  m->scripts_ok_ = &(*scripts)->With({"ok"});
  m->scripts_error_ = &(*scripts)->With({"error"});

  auto script_duration = r.AddHistogram("vandrel_script_duration_seconds",
                                        "Time to run one script expression.", {}, kScriptBuckets);
  if (!script_duration.ok()) return script_duration.error();
  m->script_duration_ = &(*script_duration)->With({});

  auto db_write = r.AddHistogram("vandrel_db_write_duration_seconds",
                                 "Time of one row write (begin, statement, commit), by kind.",
                                 {"kind"}, kJobBuckets);
  if (!db_write.ok()) return db_write.error();
  // The same rule as for the stages holds: DBWrite uses the kind as an index, so DBKind,
  // kDBKindCount and DBKindName must change together.
  for (int i = 0; i < kDBKindCount; ++i) {
    m->db_write_duration_[i] = &(*db_write)->With({DBKindName(static_cast<DBKind>(i))});
  }

  auto platform = r.AddCounter("vandrel_platform_requests_total",
                               "Requests to the platform's services, by HTTP status "
                               "(\"error\" when no answer came).",
                               {"status"});
  if (!platform.ok()) return platform.error();
  // Keeps the family rather than a series, because PlatformRequest learns the status at run time.
  m->platform_requests_ = *platform;

  auto http = r.AddCounter("vandrel_http_requests_total",
                           "HTTP requests answered, by route and status.", {"route", "status"});
  if (!http.ok()) return http.error();
  m->http_requests_ = *http;

  return m;
}

void Instruments::JobCompleted(double seconds) {
  jobs_completed_->Inc();
  job_duration_completed_->Observe(seconds);
}

void Instruments::JobFailed(Stage stage, double seconds) {
  // The stage goes to the counter alone; the duration below is recorded under "failed" whatever
  // the stage.
  jobs_failed_[static_cast<int>(stage)]->Inc();
  job_duration_failed_->Observe(seconds);
}

void Instruments::ScriptEvaluated(bool ok, double seconds) {
  (ok ? scripts_ok_ : scripts_error_)->Inc();
  // Successful and failed runs share one histogram, which has no result label.
  script_duration_->Observe(seconds);
}

void Instruments::DBWrite(DBKind kind, double seconds) {
  db_write_duration_[static_cast<int>(kind)]->Observe(seconds);
}

void Instruments::PlatformRequest(int status) {
  // A status of 0 or less stands for a request without an answer and becomes the label "error".
  if (status <= 0) {
    platform_requests_->With({"error"}).Inc();
    return;
  }
  // The longest int, -2147483648, takes 11 characters, so to_chars cannot run out of room and its
  // error code needs no test.
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, status);
  // to_chars writes no terminating null, so the length comes from the end pointer: 404 gives a
  // view of 3 characters. The view is valid only while buf lives.
  platform_requests_->With({std::string_view(buf, r.ptr - buf)}).Inc();
}

void Instruments::HTTPRequest(std::string_view route, int status) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, status);
  // The values must follow the order in which Create named the labels, route before status. Each
  // distinct pair is a series of its own.
  http_requests_->With({route, std::string_view(buf, r.ptr - buf)}).Inc();
}

void Instruments::RecordActivation(bool ok, std::string_view error) {
  // The fields change under one lock, so LastActivation cannot see a new result with an old error
  // text.
  std::lock_guard lock(activation_mu_);
  activation_.known = true;
  activation_.ok = ok;
  // Success clears the text of an earlier failure.
  activation_.error.assign(ok ? std::string_view() : error);
  // A steady clock lets a reader work out the outcome's age even if the system time is changed.
  activation_.at = std::chrono::steady_clock::now();
}

Instruments::ActivationOutcome Instruments::LastActivation() const {
  std::lock_guard lock(activation_mu_);
  // Returns a copy made under the lock, which the caller can read without holding it.
  return activation_;
}

}  // namespace vandrel::metrics
