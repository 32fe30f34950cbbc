#include "app/instruments.h"

namespace vandrel::app {
namespace {

// Moves a created instrument set into `*out`; the error of a failed one.
template <class T>
Error Take(Result<std::unique_ptr<T>> created, std::unique_ptr<T>* out) {
  if (!created.ok()) return created.error();
  *out = std::move(*created);
  return {};
}

}  // namespace

Result<Instruments> BuildInstruments(bool enable, const db::WriterDBCache& cache,
                                     const worker::WorkerHealth& health) {
  Instruments m;
  if (!enable) return m;
  m.registry = std::make_unique<metrics::Registry>();
  metrics::Registry& r = *m.registry;
  // The order of creation is the order of the families in the exposition.
  if (Error err = Take(worker::JobWorkerMetrics::Create(r), &m.worker)) return err;
  if (Error err = Take(flow::EnvelopeMetrics::Create(r), &m.jobs)) return err;
  if (Error err = Take(flow::ScriptMetrics::Create(r), &m.scripts)) return err;
  if (Error err = Take(db::WriteMetrics::Create(r), &m.db)) return err;
  if (Error err = Take(platform::PlatformMetrics::Create(r), &m.platform)) return err;
  if (Error err = Take(http::HTTPMetrics::Create(r), &m.http)) return err;
  if (Error err = db::AddCacheGauges(r, cache)) return err;
  // The cap of the open connections above, so that a rule can compare the two.
  if (Error err = r.AddGaugeFunc(
          "vandrel_db_max_open_connections",
          "Most database connections the table write holds open (Database.MaxOpenConns).",
          [&cache] { return static_cast<double>(cache.limits().max_open); })) {
    return err;
  }
  // How /healthz judges the gateway, as a number.
  if (Error err = r.AddGaugeFunc(
          "vandrel_gateway_up",
          "1 when the job worker's latest call to the gateway ended well (the gateway answers), "
          "else 0.",
          [&health] { return health.Gateway() ? 0.0 : 1.0; })) {
    return err;
  }
  return m;
}

}  // namespace vandrel::app
