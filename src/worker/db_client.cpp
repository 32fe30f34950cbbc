/*
 * Connects a job worker to the flow envelope: Start opens the worker for the configured job type,
 * its handler threads call handleJob, and that passes each job with its hold and the shared node
 * settings to Flow.
 */
#include "worker/db_client.h"

namespace vandrel::worker {

// Members are initialized in the order of their declaration, so APIClient has to stay ahead of
// options_: it reads options.api before options is moved from.
DBClient::DBClient(ZeebeClient& zbc, std::string flow_type_name, flow::AsyncHandler handler,
                   DBClientOptions options)
    : ZbcClient(zbc),
      APIClient(options.api),
      flow_type_name_(std::move(flow_type_name)),
      handler_(std::move(handler)),
      options_(std::move(options)) {}

Cleanup DBClient::Start() {
  JobWorkerOptions options = options_.concurrency;
  options.job_type = flow_type_name_;
  options.metrics = options_.activations;
  worker_ = JobWorker::Open(ZbcClient, options,
                            [this](job::JobClient& client, const job::Job& job, job::JobHold hold) {
                              handleJob(client, job, std::move(hold));
                            });
  // The clean-up owns a share of the worker but holds only a plain pointer to this object.
  return [this, worker = worker_] {
    worker->Close();
    worker->AwaitClose();
    if (options_.close_connections) options_.close_connections();
  };
}

void DBClient::handleJob(job::JobClient& client, const job::Job& job, job::JobHold hold) {
  flow::Flow(Context(), client, job, APIClient, options_.scripts, handler_, options_.jobs,
             options_.platform_outages, std::move(hold), &node_settings_);
}

}  // namespace vandrel::worker
