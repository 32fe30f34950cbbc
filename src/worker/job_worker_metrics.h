// JobWorkerMetrics: what the job worker reports about its activation calls: the jobs they
// brought (vandrel_jobs_activated_total) and how the latest call ended, which the health
// answer reads to judge the gateway.
//
// The start sequence creates it on the service's registry and hands it to the worker as a
// nullable pointer (null: nothing recorded, the health answer is not served).
//
// Thread safety: every method may be called from any thread. The counter is a relaxed atomic
// add; the latest outcome is guarded by a mutex of its own (one write per activation call).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "metrics/registry.h"

namespace vandrel::worker {

class JobWorkerMetrics {
 public:
  // Adds the worker's families to `registry`. Errors: a name already taken there.
  // REQUIRES: `registry` outlives the result.
  static Result<std::unique_ptr<JobWorkerMetrics>> Create(metrics::Registry& registry);
  JobWorkerMetrics(const JobWorkerMetrics&) = delete;
  JobWorkerMetrics& operator=(const JobWorkerMetrics&) = delete;

  void JobsActivated(uint64_t n) { activated_->Inc(n); }

  // How an activation call ended (not the ones the worker cancels itself): `error` is the
  // call's failure text when !ok.
  void RecordActivation(bool ok, std::string_view error);

  // Whether the gateway answers, judged by how the latest activation call ended: none if it
  // ended well, the call's failure otherwise, and "no activation call has ended yet" before
  // the first one has. A long poll that is still open keeps the previous outcome.
  Error GatewayHealth() const;

 private:
  explicit JobWorkerMetrics(metrics::Counter* activated) : activated_(activated) {}

  metrics::Counter* const activated_;

  mutable std::mutex mu_;
  bool known_ = false;  // guarded by mu_: false until the first activation call has ended
  std::string error_;   // guarded by mu_: the latest call's failure; empty when it ended well
  bool ok_ = false;     // guarded by mu_
};

}  // namespace vandrel::worker
