/*
 * Adapts the single-server and cluster clients to the Client interface and builds whichever one
 * the settings select. The client object and its clean-up share ownership of the same Server or
 * Cluster, so the clean-up can still close it after the client object is gone. The Context
 * argument is ignored in these calls, so it cannot cut a command short; only the time-outs fixed
 * in NewRedisDB are set here.
 */
#include "kv/redisdb.h"

#include <fmt/format.h>

#include "log/log.h"

namespace vandrel::kv {
namespace {

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Closing reports an error when the client is already closed; either way the process goes on.
template <class LibraryClient>
ScopedCleanup CloseFunction(std::shared_ptr<LibraryClient> client) {
  return ScopedCleanup([client = std::move(client)] {
    if (Error err = client->Close()) log::Errorf("redis close error: {}", err.message());
  });
}

}  // namespace

Result<Reply> RedisClient::Do(const Context& /*ctx*/, const Args& args) {
  return server_->Do(args);
}

std::vector<Result<Reply>> RedisClient::ExecPipeline(const std::vector<Args>& commands,
                                                     bool transaction) {
  return server_->Pipeline(commands, transaction);
}

Result<Reply> RedisClusterClient::Do(const Context& /*ctx*/, const Args& args) {
  return cluster_->Do(args);
}

Error RedisClusterClient::Health(const Context& /*ctx*/) { return cluster_->Health(); }

std::vector<Result<Reply>> RedisClusterClient::ExecPipeline(const std::vector<Args>& commands,
                                                            bool transaction) {
  return cluster_->Pipeline(commands, transaction);
}

Result<Started<Client>> NewRedisDB(const RedisSettings& cfg) {
  ConnectionOptions options;
  options.password = cfg.password;
  options.dial_timeout = std::chrono::seconds(10);
  options.read_timeout = std::chrono::seconds(10);
  options.write_timeout = std::chrono::seconds(10);
  // One second above the read time-out, so a waiting caller can outlast another caller's single
  // read that stalls for the full 10 seconds.
  options.pool_timeout = std::chrono::seconds(11);
  // A default-built RedisSettings supplies the fallback: 0 or -5 becomes ten per processor, 3
  // stays 3. The result is positive, as Server requires.
  const int pool_size = cfg.pool_size > 0 ? cfg.pool_size : RedisSettings().pool_size;

  Started<Client> started;
  if (Upper(cfg.type) == "CLUSTER") {
    auto cluster = std::make_shared<Cluster>(cfg.addrs, options, pool_size);
    // The clean-up must copy the pointer before the next line moves it into the client; in the
    // other order it would capture null.
    started.cleanup = CloseFunction(cluster);
    started.object = std::make_unique<RedisClusterClient>(std::move(cluster));
  } else {
    if (cfg.addrs.empty()) {
      return Error("Redis客户端配置错误: Addrs为空，至少需要一个Redis地址");
    }
    auto server = std::make_shared<Server>(cfg.addrs.front(), options, pool_size);
    started.cleanup = CloseFunction(server);
    started.object = std::make_unique<RedisClient>(std::move(server));
  }

  // On failure `started` goes out of scope here and closes what the PING opened.
  Result<Reply> pong = started.object->Do(Context(), {"PING"});
  if (!pong.ok()) return Error(fmt::format("Redis客户端Ping错误: {}", pong.error().message()));
  return started;
}

}  // namespace vandrel::kv
