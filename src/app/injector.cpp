#include "app/injector.h"

#include "app/settings.h"
#include "config/config.h"
#include "db/table_write.h"
#include "flow/script.h"
#include "http/inspect/inspect.h"
#include "http/preview/preview.h"
#include "kv/redisdb.h"

namespace vandrel::app {
namespace {

// How long Redis may take to answer PING before the probes call it silent.
constexpr std::chrono::milliseconds kRedisPingLimit{1000};
// How often Redis is asked, so that the probes answer from a check at most this old.
constexpr std::chrono::milliseconds kRedisPingInterval{1000};
// The gateway counts as ready while it answered a call within the long poll and this: the
// watch thread asks it 5 s after the long poll went quiet, for at most 5 s.
constexpr std::chrono::seconds kGatewayReadySlack{20};

// How often the job ledger's old entries are deleted (in bounded batches each time).
constexpr std::chrono::minutes kLedgerPurgeInterval{10};

// "gateway: <why>; redis: <why>" for the peers that fail; none when both pass. Never waits:
// Redis is judged by its latest check.
Error PeersVerdict(const Error& gateway, const Injector& injector) {
  std::string reasons;
  const auto add = [&reasons](std::string_view peer, const Error& err) {
    if (!err) return;
    if (!reasons.empty()) reasons += "; ";
    reasons += peer;
    reasons += ": ";
    reasons += err.message();
  };
  add("gateway", gateway);
  add("redis", injector.RedisPing ? injector.RedisPing->Peek() : Error("no client"));
  return reasons.empty() ? Error() : Error(reasons);
}

// /healthz: every peer usable, the gateway judged by its latest call.
Error PeersHealth(const Injector& injector) {
  return PeersVerdict(injector.WorkerState->Gateway(), injector);
}

// PING for a single server; for a cluster also its own state (a master down makes it "fail"
// while the reachable nodes still answer PING) and every master's PING.
Error Ping(kv::Client& redis) { return redis.Health(Context()); }

// The service's routes under "/vandrel/": the inspection endpoints and the preview.
class ServiceRoutes : public http::IRouter {
 public:
  ServiceRoutes(http::Router inspect, std::shared_ptr<const http::PreviewBll> preview)
      : inspect_(std::move(inspect)), preview_(std::move(preview)) {}

  std::vector<std::string> Prefixes() const override { return inspect_.Prefixes(); }
  Error Register(http::Engine& engine) override {
    if (Error err = inspect_.Register(engine)) return err;
    http::RegisterPreview(engine, preview_);
    return {};
  }

 private:
  http::Router inspect_;
  std::shared_ptr<const http::PreviewBll> preview_;
};

}  // namespace

Result<std::unique_ptr<Injector>> BuildInjector(const flow::ScriptSettings& script_settings) {
  const config::Config& c = config::C;
  auto injector = std::make_unique<Injector>();
  // A TLS mode that is not one of the five stops the start before any connection.
  if (auto tls = TlsSettingsFrom(c.Database.TLS); !tls.ok()) return tls.error();

  // One connection of a data source per job that can write at once; the job ledger's
  // settings ride with the pools it writes through.
  worker::JobWorkerOptions concurrency = ConcurrencyFrom(c.Worker);
  auto tenants = TenantIdsFrom(c.Zeebe);
  if (!tenants.ok()) return tenants.error();
  concurrency.tenant_ids = std::move(*tenants);
  injector->WriterCache = std::make_unique<db::WriterDBCache>(
      PoolLimitsFrom(c.Database, concurrency.handlers), LedgerSettingsFrom(c.Ledger));
  db::WriterDBCache* const cache = injector->WriterCache.get();

  injector->WorkerState = std::make_unique<worker::WorkerHealth>();
  worker::WorkerHealth* const state = injector->WorkerState.get();
  concurrency.health = state;
  auto instruments = BuildInstruments(c.Observability.Enable, *cache, *state);
  if (!instruments.ok()) return instruments.error();
  injector->Metrics = std::move(*instruments);
  const Instruments& m = injector->Metrics;

  // Who may call the HTTP API and what its inspections may reach: the token file is read and
  // the lists are parsed now, so that a broken one stops the start.
  auto tokens = BearerTokensFrom(c.HTTP);
  if (!tokens.ok()) return tokens.error();
  if (Error err = CheckClientCertificates(c.HTTP)) return err;
  auto guard = http::TargetGuard::New(
      TargetRulesFrom(c.HTTP),
      std::make_shared<const http::SystemResolver>(http::SystemResolver::Settings{}));
  if (!guard.ok()) return guard.error();

  // Previews resolve templates under the jobs' script limits on threads of their own; they
  // ask neither Redis nor the platform, so they are built before either.
  auto preview = std::make_shared<http::PreviewBll>(
      http::PreviewSettings{.scripts = script_settings, .database = ConnectLimitsFrom(c.Database)},
      *guard);
  ServiceRoutes registrar(
      http::Router{http::DBClient(http::DBClientBll(ConnectLimitsFrom(c.Database), *guard))},
      preview);
  http::EngineSettings engine_settings = EngineSettingsFrom(c, m.http.get());
  engine_settings.tokens = std::move(*tokens);
  auto engine = http::InitHTTPEngine(engine_settings, registrar);
  if (!engine.ok()) return engine.error();
  injector->Engine = std::move(*engine);
  {
    // The injector outlives the engine's requests: the start sequence keeps it to the end.
    // The probes are always served; /metrics and /healthz with Observability.
    http::ObservabilityRoutes routes;
    routes.live = [state] { return state->Wedged(); };
    routes.ready = [inj = injector.get(), within = concurrency.long_poll + kGatewayReadySlack] {
      return PeersVerdict(inj->WorkerState->GatewayAnsweredWithin(within), *inj);
    };
    if (m.registry != nullptr) {
      routes.registry = m.registry.get();
      routes.health = [inj = injector.get()] { return PeersHealth(*inj); };
    }
    http::MountObservability(*injector->Engine, std::move(routes));
  }

  // Each step's clean-up joins injector->steps as soon as the step has succeeded, so a failure
  // below releases the steps done so far, the last first, when `injector` goes out of scope.
  // The write pools close last of all: after the job worker's jobs (stopped before the
  // injector) and after the scheduler's ledger purge, which writes through them too.
  injector->steps.Push(ScopedCleanup([cache] { cache->CloseAll(); }));
  // The preview threads end with the stop (the HTTP server has stopped by then): threads still
  // running scripts at the exit would meet the script engine's library being torn down.
  injector->steps.Push(ScopedCleanup([preview] { preview->Close(); }));
  auto scheduler = InitCron();
  if (!scheduler.ok()) return scheduler.error();
  injector->C = injector->steps.Adopt(std::move(*scheduler));
  if (cache->ledger().enable) {
    injector->C->Every(kLedgerPurgeInterval, [cache](const std::atomic<bool>& stopping) {
      (void)db::PurgeLedgers(*cache, {.stopping = &stopping});  // failures are logged there
    });
  }

  auto zeebe = worker::NewZeebe(ZeebeGatewayFrom(c.Zeebe));
  if (!zeebe.ok()) return zeebe.error();
  injector->ZbcClient = injector->steps.Adopt(std::move(*zeebe));

  // The Redis check's thread ends before the stop goes on past this point (after the Redis
  // client has closed, which ends a check in flight sooner): the injector itself is kept to
  // the process end, its threads are not.
  injector->steps.Push(ScopedCleanup([inj = injector.get()] {
    if (inj->RedisPing) inj->RedisPing->Stop();
  }));
  // A failed PING has closed the client's own connections already.
  auto redis_settings = RedisSettingsFrom(c.Redis);
  if (!redis_settings.ok()) return redis_settings.error();
  auto redis = kv::NewRedisDB(*redis_settings);
  if (!redis.ok()) return redis.error();
  injector->RedisClient = injector->steps.Adopt(std::move(*redis));
  injector->RedisPing = std::make_unique<metrics::BoundedCheck>(
      [redis = injector->RedisClient.get()] { return Ping(*redis); }, kRedisPingLimit);
  injector->RedisPing->Refresh();
  injector->C->Every(kRedisPingInterval, [ping = injector->RedisPing.get()](
                                             const std::atomic<bool>&) { ping->Refresh(); });
  if (m.registry != nullptr) {
    // What /healthz answers, as a number.
    if (Error err = m.registry->AddGaugeFunc(
            "vandrel_healthy", "1 when every peer is usable (GET /healthz answers 200), else 0.",
            [inj = injector.get()] { return PeersHealth(*inj) ? 0.0 : 1.0; })) {
      return err;
    }
  }

  // Defaults ("http", 60 s, the default headers) are applied here, not when the file is read.
  platform::Options api_options;
  api_options.metrics = m.platform.get();
  auto api = platform::NewClient(*injector->RedisClient, PlatformConfigFrom(c.API),
                                 std::move(api_options));
  if (!api.ok()) return api.error();
  injector->APIClient = injector->steps.Adopt(std::move(*api));

  const RetrySettings retry = RetrySettingsFrom(c.Retry);
  injector->DataSourceOutages = std::make_unique<OutageTracker>(retry);
  injector->PlatformOutages = std::make_unique<OutageTracker>(retry);
  OutageTracker* const outages = injector->DataSourceOutages.get();

  // The job's identity reaches the table write for the ledger (used when it is on).
  // The handler thread goes on to its next job while the row waits for its group commit.
  flow::AsyncHandler handler = [cache, writes = m.db.get(), outages](
                                   const Context& ctx, const job::Job& job,
                                   const std::string& project_id, const json::Value& settings,
                                   flow::HandlerDone done) {
    const db::JobMark mark{job.Key, job.ProcessInstanceKey, job.ElementId, job.TenantId};
    db::writeRecordAsync(ctx, project_id, settings, *cache,
                         {.metrics = writes, .outages = outages, .job = &mark}, std::move(done));
  };
  injector->DBClientBll = std::make_unique<worker::DBClient>(
      *injector->ZbcClient, c.FlowTypeName, std::move(handler),
      worker::DBClientOptions{.api = injector->APIClient.get(),
                              .activations = m.worker.get(),
                              .jobs = m.jobs.get(),
                              .scripts = flow::ScriptRunner(script_settings, m.scripts.get()),
                              .platform_outages = injector->PlatformOutages.get(),
                              .concurrency = concurrency});

  return injector;
}

}  // namespace vandrel::app
