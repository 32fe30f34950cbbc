#include "worker/job_worker_metrics.h"

namespace vandrel::worker {

Result<std::unique_ptr<JobWorkerMetrics>> JobWorkerMetrics::Create(metrics::Registry& registry) {
  auto activated = registry.AddCounter("vandrel_jobs_activated_total",
                                       "Jobs received from the gateway's activation calls.");
  if (!activated.ok()) return activated.error();
  return std::unique_ptr<JobWorkerMetrics>(new JobWorkerMetrics(&(*activated)->With({})));
}

void JobWorkerMetrics::RecordActivation(bool ok, std::string_view error) {
  std::lock_guard lock(mu_);
  known_ = true;
  ok_ = ok;
  error_.assign(ok ? std::string_view() : error);
}

Error JobWorkerMetrics::GatewayHealth() const {
  std::lock_guard lock(mu_);
  if (!known_) return Error("no activation call has ended yet");
  if (!ok_) return Error(error_);
  return {};
}

}  // namespace vandrel::worker
