#include "worker/db_client.h"

namespace vandrel::worker {

DBClient::DBClient(ZeebeClient& zbc, platform::Client* api, std::string flow_type_name,
                   AsyncHandler handler, std::function<void()> close_connections,
                   JobWorkerMetrics* activations, EnvelopeMetrics* jobs, flow::ScriptRunner scripts,
                   OutageTracker* platform_outages, JobWorkerOptions concurrency)
    : ZbcClient(zbc),
      APIClient(api),
      flow_type_name_(std::move(flow_type_name)),
      handler_(std::move(handler)),
      close_connections_(std::move(close_connections)),
      activations_(activations),
      jobs_(jobs),
      scripts_(std::move(scripts)),
      platform_outages_(platform_outages),
      concurrency_(std::move(concurrency)) {}

Cleanup DBClient::Start() {
  JobWorkerOptions options = concurrency_;
  options.job_type = flow_type_name_;
  options.metrics = activations_;
  worker_ =
      JobWorker::Open(ZbcClient, options, [this](JobClient& client, const Job& job, JobHold hold) {
        handleJob(client, job, std::move(hold));
      });
  return [this, worker = worker_] {
    worker->Close();
    worker->AwaitClose();
    if (close_connections_) close_connections_();
  };
}

void DBClient::handleJob(JobClient& client, const Job& job, JobHold hold) {
  Flow(Context(), client, job, APIClient, scripts_, handler_, jobs_, platform_outages_,
       std::move(hold), &node_settings_);
}

}  // namespace vandrel::worker
