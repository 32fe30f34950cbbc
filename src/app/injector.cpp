#include "app/injector.h"

#include "app/settings.h"
#include "config/config.h"
#include "db/table_write.h"
#include "flow/script.h"
#include "http/inspect/inspect.h"
#include "kv/redisdb.h"

namespace vandrel::app {
namespace {

// How long /healthz waits for Redis to answer PING.
constexpr std::chrono::milliseconds kRedisPingLimit{1000};

// Every peer that is not usable, as "gateway: <why>; redis: <why>"; none when all are.
Error PeersHealth(const Injector& injector) {
  std::string reasons;
  const auto add = [&reasons](std::string_view peer, const Error& err) {
    if (!err) return;
    if (!reasons.empty()) reasons += "; ";
    reasons += peer;
    reasons += ": ";
    reasons += err.message();
  };
  add("gateway", injector.Metrics.worker->GatewayHealth());
  add("redis", injector.RedisPing ? injector.RedisPing->Run() : Error("no client"));
  return reasons.empty() ? Error() : Error(reasons);
}

// PING for a single server; for a cluster also its own state (a master down makes it "fail"
// while the reachable nodes still answer PING) and every master's PING.
Error Ping(kv::Client& redis) { return redis.Health(Context()); }

}  // namespace

Result<BuiltInjector> BuildInjector(const flow::ScriptSettings& script_settings) {
  const config::Config& c = config::C;
  auto injector = std::make_unique<Injector>();

  // One connection of a data source per job that can write at once.
  injector->WriterCache = std::make_unique<db::WriterDBCache>(
      PoolLimitsFrom(c.Database, worker::JobWorkerOptions{}.handlers));
  db::WriterDBCache* const cache = injector->WriterCache.get();

  auto instruments = BuildInstruments(c.Observability.Enable, *cache);
  if (!instruments.ok()) return instruments.error();
  injector->Metrics = std::move(*instruments);
  const Instruments& m = injector->Metrics;

  http::Router router{http::DBClient(http::DBClientBll(ConnectLimitsFrom(c.Database)))};
  auto engine = http::InitHTTPEngine(EngineSettingsFrom(c, m.http.get()), router);
  if (!engine.ok()) return engine.error();
  injector->Engine = std::move(*engine);
  if (m.registry != nullptr) {
    // The injector outlives the engine's requests: the start sequence keeps it to the end.
    http::ObservabilityRoutes routes;
    routes.registry = m.registry.get();
    routes.health = [inj = injector.get()] { return PeersHealth(*inj); };
    http::MountObservability(*injector->Engine, std::move(routes));
  }

  auto [scheduler, cron_cleanup] = InitCron();
  injector->C = std::move(scheduler);

  auto zeebe = worker::NewZeebe(ZeebeGatewayFrom(c.Zeebe));
  if (!zeebe.ok()) {
    cron_cleanup();
    return zeebe.error();
  }
  injector->ZbcClient = std::move(zeebe->first);
  Cleanup zeebe_cleanup = std::move(zeebe->second);

  auto [redis, redis_cleanup, redis_err] = kv::NewRedisDB(RedisSettingsFrom(c.Redis));
  if (redis_err) {
    // The client's own connections are released too, not only the earlier steps'.
    if (redis_cleanup) redis_cleanup();
    zeebe_cleanup();
    cron_cleanup();
    return redis_err;
  }
  injector->RedisClient = std::move(redis);
  if (m.registry != nullptr) {
    injector->RedisPing = std::make_unique<metrics::BoundedCheck>(
        [redis = injector->RedisClient.get()] { return Ping(*redis); }, kRedisPingLimit);
  }

  // Defaults ("http", 60 s, the default headers) are applied here, not when the file is read.
  platform::Options api_options;
  api_options.metrics = m.platform.get();
  injector->APIClient = platform::NewClient(*injector->RedisClient, PlatformConfigFrom(c.API),
                                            std::move(api_options));

  // With instruments null this is the plain table write.
  worker::Handler handler = [cache, writes = m.db.get()](const Context& ctx,
                                                         const std::string& project_id,
                                                         const json::Value& settings) {
    return db::writeRecord(ctx, project_id, settings, *cache, writes);
  };
  injector->DBClientBll = std::make_unique<worker::DBClient>(
      *injector->ZbcClient, injector->APIClient.get(), c.FlowTypeName, std::move(handler),
      [cache] { cache->CloseAll(); }, m.worker.get(), m.jobs.get(),
      flow::ScriptRunner(script_settings, m.scripts.get()));

  Cleanup cleanup = [redis_cleanup = std::move(redis_cleanup),
                     zeebe_cleanup = std::move(zeebe_cleanup),
                     cron_cleanup = std::move(cron_cleanup)] {
    if (redis_cleanup) redis_cleanup();
    zeebe_cleanup();
    cron_cleanup();
  };
  return BuiltInjector{std::move(injector), std::move(cleanup)};
}

}  // namespace vandrel::app
