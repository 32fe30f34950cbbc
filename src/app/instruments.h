// Instruments: the service's metrics registry (rendered by GET /metrics) and the instruments
// each subsystem records into, created on it in the order the exposition lists them. The
// injector owns one and hands each client its own instruments as a nullable pointer.
//
// Thread safety: built once during start; the members are then read-only pointers to objects
// that document their own thread safety.
#pragma once

#include <memory>

#include "common/error.h"
#include "db/write_metrics.h"
#include "db/writer_cache.h"
#include "flow/envelope_metrics.h"
#include "flow/script_metrics.h"
#include "http/http_metrics.h"
#include "metrics/registry.h"
#include "platform/platform_metrics.h"
#include "worker/job_worker_metrics.h"
#include "worker/worker_health.h"

namespace vandrel::app {

// Every member is null when observability is off. The registry is declared first, so it is
// released after the instruments that point into it.
struct Instruments {
  std::unique_ptr<metrics::Registry> registry;
  std::unique_ptr<worker::JobWorkerMetrics> worker;  // activations
  std::unique_ptr<flow::EnvelopeMetrics> jobs;       // job outcomes and durations
  std::unique_ptr<flow::ScriptMetrics> scripts;
  std::unique_ptr<db::WriteMetrics> db;
  std::unique_ptr<platform::PlatformMetrics> platform;
  std::unique_ptr<http::HTTPMetrics> http;
};

// With `enable`, a registry holding every subsystem's families and the gauges of `cache` and
// of the gateway as `health` judges it; otherwise all null. Errors: a family that cannot be
// added (a name taken twice). REQUIRES: `cache` and `health` outlive the result.
Result<Instruments> BuildInstruments(bool enable, const db::WriterDBCache& cache,
                                     const worker::WorkerHealth& health);

}  // namespace vandrel::app
