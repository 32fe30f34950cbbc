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

class DBClient {
 public:
  // `api` may be null (platform-backed template references then fail). `close_connections`
  // closes the cached data-source connections; it runs after the last job has finished.
  // `activations` (may be null) records the worker's activation calls, `jobs` (may be null)
  // each job's outcome. `scripts` runs the script forms of every job's settings, each handler
  // thread in its own engine; the start sequence gives it its limits and instruments.
  // `platform_outages` (may be null) gives transient failures of Redis and the platform their
  // retry back-off (see Flow). Of `concurrency`, the handler count, the held-jobs capacity
  // and the poll threshold are used; the job type and instruments are the DBClient's.
  // REQUIRES: `zbc`, `*api`, `*activations`, `*jobs` and `*platform_outages` outlive the
  // DBClient.
  // The handler may finish its jobs later on other threads (AsyncHandler); the job stays
  // held until it has.
  DBClient(ZeebeClient& zbc, platform::Client* api, std::string flow_type_name,
           AsyncHandler handler, std::function<void()> close_connections,
           JobWorkerMetrics* activations = nullptr, EnvelopeMetrics* jobs = nullptr,
           flow::ScriptRunner scripts = flow::ScriptRunner(),
           OutageTracker* platform_outages = nullptr,
           JobWorkerOptions concurrency = JobWorkerOptions());
  DBClient(ZeebeClient& zbc, platform::Client* api, std::string flow_type_name, Handler handler,
           std::function<void()> close_connections, JobWorkerMetrics* activations = nullptr,
           EnvelopeMetrics* jobs = nullptr, flow::ScriptRunner scripts = flow::ScriptRunner(),
           OutageTracker* platform_outages = nullptr,
           JobWorkerOptions concurrency = JobWorkerOptions())
      : DBClient(zbc, api, std::move(flow_type_name), Asynchronous(std::move(handler)),
                 std::move(close_connections), activations, jobs, std::move(scripts),
                 platform_outages, std::move(concurrency)) {}
  DBClient(const DBClient&) = delete;
  DBClient& operator=(const DBClient&) = delete;

  // Opens the job worker (its threads start; this returns at once) and returns its clean-up:
  // close the worker, wait for the jobs running to finish, then close the cached connections.
  // REQUIRES: called once; the DBClient outlives the clean-up.
  Cleanup Start();

  // Runs one job through the envelope with a fresh context; `hold` goes with the job's
  // outcome report (see Flow).
  void handleJob(JobClient& client, const Job& job, JobHold hold = JobHold());

  ZeebeClient& ZbcClient;
  platform::Client* const APIClient;

 private:
  const std::string flow_type_name_;
  const AsyncHandler handler_;
  const std::function<void()> close_connections_;
  JobWorkerMetrics* const activations_;
  EnvelopeMetrics* const jobs_;
  const flow::ScriptRunner scripts_;
  OutageTracker* const platform_outages_;
  const JobWorkerOptions concurrency_;
  flow::NodeSettingsCache node_settings_;  // the settings of the nodes met lately
  std::shared_ptr<JobWorker> worker_;
};

}  // namespace vandrel::worker
