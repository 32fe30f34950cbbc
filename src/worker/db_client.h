// DBClient: the job worker of this service. Start registers for jobs of the configured flow
// type and runs each one through the envelope (Flow) with the node handler; handleJob is the
// per-job entry point.
//
// Thread safety: Start is called once, from the start sequence. handleJob runs on the
// worker's four handler threads at once; it shares only the gateway client, the platform
// client, the script runner and the handler, all safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/cleanup.h"
#include "flow/envelope.h"
#include "flow/envelope_metrics.h"
#include "flow/node_settings_cache.h"
#include "worker/job_worker.h"
#include "worker/zeebe.h"

namespace vandrel::worker {

// What a DBClient needs besides the gateway client, the job type and the node handler; every
// field may stay as it is.
struct DBClientOptions {
  // Null: platform-backed template references fail.
  platform::Client* api = nullptr;
  // Closes the cached data-source connections; runs after the last job has finished.
  std::function<void()> close_connections = nullptr;
  // The worker's activation calls and each job's outcome are recorded here (null: nowhere).
  JobWorkerMetrics* activations = nullptr;
  flow::EnvelopeMetrics* jobs = nullptr;
  // Runs the script forms of every job's settings, each handler thread in its own engine; the
  // start sequence gives it its limits and instruments.
  flow::ScriptRunner scripts = flow::ScriptRunner();
  // Gives transient failures of Redis and the platform their retry back-off (see Flow).
  OutageTracker* platform_outages = nullptr;
  // Of these, the handler count, the held-jobs capacity and the poll threshold are used; the
  // job type and instruments are the DBClient's.
  JobWorkerOptions concurrency = JobWorkerOptions();
};

class DBClient {
 public:
  // The handler may finish its jobs later on other threads; the job stays held until it has
  // (a synchronous node handler goes in through Asynchronous).
  // REQUIRES: `zbc` and what the pointers of `options` point to outlive the DBClient.
  DBClient(ZeebeClient& zbc, std::string flow_type_name, flow::AsyncHandler handler,
           DBClientOptions options = DBClientOptions());
  DBClient(const DBClient&) = delete;
  DBClient& operator=(const DBClient&) = delete;

  // Opens the job worker (its threads start; this returns at once) and returns its clean-up:
  // close the worker, wait for the jobs running to finish, then close the cached connections.
  // REQUIRES: called once; the DBClient outlives the clean-up.
  Cleanup Start();

  // Runs one job through the envelope with a fresh context; `hold` goes with the job's
  // outcome report (see Flow).
  void handleJob(job::JobClient& client, const job::Job& job, job::JobHold hold = job::JobHold());

  ZeebeClient& ZbcClient;
  platform::Client* const APIClient;

 private:
  const std::string flow_type_name_;
  const flow::AsyncHandler handler_;
  const DBClientOptions options_;
  flow::NodeSettingsCache node_settings_;  // the settings of the nodes met lately
  std::shared_ptr<JobWorker> worker_;
};

}  // namespace vandrel::worker
