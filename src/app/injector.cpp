#include "app/injector.h"

#include "config/config.h"
#include "db/table_write.h"
#include "db/writer_cache.h"
#include "kv/redisdb.h"

namespace vandrel::app {

Result<BuiltInjector> BuildInjector() {
  const config::Config& c = config::C;
  auto injector = std::make_unique<Injector>();

  http::Router router{http::DBClient(http::DBClientBll())};
  auto engine = http::InitHTTPEngine(
      http::EngineSettings{c.RunMode, c.Swagger, c.HTTP, c.CORS, c.GZIP}, router);
  if (!engine.ok()) return engine.error();
  injector->Engine = std::move(*engine);

  auto [scheduler, cron_cleanup] = InitCron();
  injector->C = std::move(scheduler);

  auto zeebe = worker::NewZeebe(c.Zeebe);
  if (!zeebe.ok()) {
    cron_cleanup();
    return zeebe.error();
  }
  injector->ZbcClient = std::move(zeebe->first);
  Cleanup zeebe_cleanup = std::move(zeebe->second);

  auto [redis, redis_cleanup, redis_err] = kv::NewRedisDB(c.Redis);
  if (redis_err) {
    // The client's own connections are released too, not only the earlier steps'.
    if (redis_cleanup) redis_cleanup();
    zeebe_cleanup();
    cron_cleanup();
    return redis_err;
  }
  injector->RedisClient = std::move(redis);

  // Defaults ("http", 60 s, the default headers) are applied here, not when the file is read.
  injector->APIClient = platform::NewClient(*injector->RedisClient, c.API);

  injector->DBClientBll = std::make_unique<worker::DBClient>(
      *injector->ZbcClient, injector->APIClient.get(), c.FlowTypeName, db::writeRecord,
      db::CloseDBClients);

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
