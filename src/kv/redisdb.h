// The key-value client as the service builds it at start: NewRedisDB takes the Redis settings,
// picks a single-server or a cluster client, probes it with PING, and hands back the client
// with its clean-up, or an error.
//
// Thread safety: RedisClient and RedisClusterClient hold no mutable state of their own; the
// server or cluster client beneath is safe for concurrent use (see server.h, cluster.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/cleanup.h"
#include "common/error.h"
#include "kv/client.h"
#include "kv/cluster.h"
#include "kv/server.h"

namespace vandrel::kv {

// The client of one single server.
class RedisClient : public Client {
 public:
  explicit RedisClient(std::shared_ptr<Server> server) : server_(std::move(server)) {}
  Result<Reply> Do(const Context& ctx, const Args& args) override;

 protected:
  std::vector<Result<Reply>> ExecPipeline(const std::vector<Args>& commands,
                                          bool transaction) override;

 private:
  std::shared_ptr<Server> server_;
};

// The client of a Redis Cluster.
class RedisClusterClient : public Client {
 public:
  explicit RedisClusterClient(std::shared_ptr<Cluster> cluster) : cluster_(std::move(cluster)) {}
  Result<Reply> Do(const Context& ctx, const Args& args) override;
  Error Health(const Context& ctx) override;

 protected:
  std::vector<Result<Reply>> ExecPipeline(const std::vector<Args>& commands,
                                          bool transaction) override;

 private:
  std::shared_ptr<Cluster> cluster_;
};

// Where the servers are and how to log in.
struct RedisSettings {
  std::string type;  // "cluster" in any letter case selects the cluster client
  std::vector<std::string> addrs;
  std::string password;  // never logged
  // Connections per server (ten per processor); zero or less is read as that default.
  int pool_size = DefaultPoolSize();
};

// Builds the client for `settings`: a cluster client when type is "CLUSTER" in any letter case
// (every address a seed), else a single-server client for the first address only. Both use
// the password, pools of pool_size connections per server (0 or less: ten per
// processor), dial, read and write time-outs of 10 seconds, and a pool time-out of 11
// seconds (the longest a caller waits for a busy pool's connection). Then sends PING.
//
// Returns the client with its clean-up, which closes every connection and logs
// "redis close error: <why>" at error level when closing fails. When PING fails, that
// clean-up has run (the connections tried are closed) before the error is returned. Errors:
//   "Redis客户端Ping错误: <why>"  PING failed (server unreachable, wrong password, ...);
//   "Redis客户端配置错误: Addrs为空，至少需要一个Redis地址"  no address configured.
Result<Started<Client>> NewRedisDB(const RedisSettings& settings);

}  // namespace vandrel::kv
