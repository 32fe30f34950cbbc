/*
 * Registers the counter of activated jobs and gives the metrics object a pointer to its unlabelled
 * series, so counting needs no further registry lookup.
 */
#include "worker/job_worker_metrics.h"

namespace vandrel::worker {

Result<std::unique_ptr<JobWorkerMetrics>> JobWorkerMetrics::Create(metrics::Registry& registry) {
  auto activated = registry.AddCounter("vandrel_jobs_activated_total",
                                       "Jobs received from the gateway's activation calls.");
  if (!activated.ok()) return activated.error();
  return std::unique_ptr<JobWorkerMetrics>(new JobWorkerMetrics(&(*activated)->With({})));
}

}  // namespace vandrel::worker
