// Injector: the long-lived application objects, assembled once at start by BuildInjector in
// dependency order. It owns the clean-ups of the steps that built them and releases those in
// reverse order of creation, on Close() or when it is destroyed (a failed start). Only the
// start sequence touches it; the objects themselves document their own thread safety.
#pragma once

#include <memory>

#include "app/cron.h"
#include "app/instruments.h"
#include "common/cleanup.h"
#include "common/error.h"
#include "common/outage.h"
#include "db/writer_cache.h"
#include "flow/script_settings.h"
#include "http/engine.h"
#include "kv/client.h"
#include "metrics/health.h"
#include "platform/client.h"
#include "worker/db_client.h"
#include "worker/zeebe.h"

namespace vandrel::app {

struct Injector {
  // The service's metrics registry and each subsystem's instruments, when Observability is on
  // (all null otherwise). Every client below that records gets its own in its constructor or
  // options.
  Instruments Metrics;
  // The table write's cache of write pools. Its gauges read it while the engine serves
  // /metrics, so it is built before the engine and released after it; the injector's last
  // clean-up closes it, once the job worker and the scheduler no longer write.
  std::unique_ptr<db::WriterDBCache> WriterCache;
  // What the job worker records of the gateway's answers and its handlers; the probes and
  // the health answer read it.
  std::unique_ptr<worker::WorkerHealth> WorkerState;
  // The HTTP request engine with the inspection routes and the probes (/livez, /readyz)
  // registered (and /metrics, /healthz when Observability is on).
  std::shared_ptr<http::Engine> Engine;
  // Owned objects, in the order they are built.
  std::unique_ptr<Scheduler> C;  // the job scheduler: the ledger purge when the ledger is on
  std::unique_ptr<worker::ZeebeClient> ZbcClient;
  std::unique_ptr<kv::Client> RedisClient;
  // PING through RedisClient for the probes, refreshed every second by the scheduler.
  std::unique_ptr<metrics::BoundedCheck> RedisPing;
  std::unique_ptr<platform::Client> APIClient;
  // Open circuits of the data sources (the table write) and of Redis and the platform (the
  // templates), from the Retry section.
  std::unique_ptr<OutageTracker> DataSourceOutages;
  std::unique_ptr<OutageTracker> PlatformOutages;
  // The job worker object.
  std::unique_ptr<worker::DBClient> DBClientBll;

  // Releases what the steps above set up, the last built first: the platform client, the
  // key-value client, the Redis check's thread, the Zeebe client, the scheduler, the preview
  // threads, the write pools. Each clean-up runs once; the objects stay in place (a closed
  // client answers later calls with an error).
  void Close() { steps.Run(); }

  // The steps' clean-ups. Declared last, so that destroying the injector runs them before any
  // object is deleted.
  CleanupStack steps;
};

// Builds the application objects from the process-wide configuration; the job worker runs
// script templates under `script_settings`. On failure the steps already done are released in
// reverse order (the partly built injector is destroyed) and the error is returned.
Result<std::unique_ptr<Injector>> BuildInjector(const flow::ScriptSettings& script_settings);

}  // namespace vandrel::app
