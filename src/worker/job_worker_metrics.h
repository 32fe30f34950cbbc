// JobWorkerMetrics: what the job worker reports about its activation calls: the jobs they
// brought (vandrel_jobs_activated_total). How the calls end is the worker's health
// (worker_health.h).
//
// The start sequence creates it on the service's registry and hands it to the worker as a
// nullable pointer (null: nothing recorded).
//
// Thread safety: every method may be called from any thread (a relaxed atomic add).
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

 private:
  explicit JobWorkerMetrics(metrics::Counter* activated) : activated_(activated) {}

  metrics::Counter* const activated_;
};

}  // namespace vandrel::worker
