// Instruments: the service's own metrics (all named vandrel_...) on a registry of their own,
// with one recording call per event the clients report, and the outcome of the job worker's
// latest activation call, which the health check reads.
//
// Clients take an Instruments* in their constructor or options; null means that nothing is
// recorded, which is how the service runs with observability off.
//
// Thread safety: every method may be called from any thread. The children with fixed label
// values are looked up once, here, so recording them is a relaxed atomic add; children with
// open label values (HTTP routes and statuses, platform statuses) are found through the
// family's lock-free list and made under its mutex the first time. The activation outcome is
// guarded by a mutex of its own (one write per activation call).
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "metrics/registry.h"

namespace vandrel::metrics {

class Instruments {
 public:
  // The step of the job envelope at which a job failed.
  enum class Stage {
    kHeader,     // the custom headers, the "config" header or the settings in it
    kVariables,  // the job's variables or their "#project"
    kTemplate,   // resolving the templates of the settings
    kHandler,    // the node handler (the table write)
    kComplete,   // building or sending the complete command
  };
  static constexpr int kStageCount = 5;
  static std::string_view StageName(Stage stage);

  // The database kinds that are written.
  enum class DBKind { kMySQL, kPostgres, kSQLServer };
  static constexpr int kDBKindCount = 3;
  static std::string_view DBKindName(DBKind kind);

  // The label values of HTTP requests that matched no route, and of redirected ones.
  static constexpr std::string_view kUnmatchedRoute = "unmatched";
  static constexpr std::string_view kRedirectRoute = "redirect";

  static Result<std::unique_ptr<Instruments>> Create();
  Instruments(const Instruments&) = delete;
  Instruments& operator=(const Instruments&) = delete;

  // The registry holding the service's metrics; more may be added to it during start.
  Registry& registry() { return registry_; }

  void JobsActivated(uint64_t n) { jobs_activated_->Inc(n); }
  void JobCompleted(double seconds);
  void JobFailed(Stage stage, double seconds);
  void ScriptEvaluated(bool ok, double seconds);
  void DBWrite(DBKind kind, double seconds);
  // `status` is the HTTP status of the answer; 0 when no answer came ("error").
  void PlatformRequest(int status);
  // `route` is the route's pattern, kUnmatchedRoute or kRedirectRoute.
  void HTTPRequest(std::string_view route, int status);

  struct ActivationOutcome {
    bool known = false;  // false until the first activation call has ended
    bool ok = false;
    std::string error;  // the call's failure text when !ok
    std::chrono::steady_clock::time_point at;
  };
  // The job worker reports how each activation call ended (not the ones it cancels itself).
  void RecordActivation(bool ok, std::string_view error);
  ActivationOutcome LastActivation() const;

  // Seconds from `start` to now on the steady clock.
  static double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  Instruments() = default;

  Registry registry_;
  Counter* jobs_activated_ = nullptr;
  Counter* jobs_completed_ = nullptr;
  std::array<Counter*, kStageCount> jobs_failed_{};
  Histogram* job_duration_completed_ = nullptr;
  Histogram* job_duration_failed_ = nullptr;
  Counter* scripts_ok_ = nullptr;
  Counter* scripts_error_ = nullptr;
  Histogram* script_duration_ = nullptr;
  std::array<Histogram*, kDBKindCount> db_write_duration_{};
  Family<Counter>* platform_requests_ = nullptr;
  Family<Counter>* http_requests_ = nullptr;

  mutable std::mutex activation_mu_;
  ActivationOutcome activation_;  // guarded by activation_mu_
};

}  // namespace vandrel::metrics
