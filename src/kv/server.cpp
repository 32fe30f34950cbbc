/*
 * Runs each call on a connection leased from the pool; the lease ends with the call and hands the
 * connection back. Failing to get a lease is reported as the call's own error.
 */
#include "kv/server.h"

#include <thread>

namespace vandrel::kv {

int DefaultPoolSize() {
  const unsigned cpus = std::thread::hardware_concurrency();
  return 10 * static_cast<int>(cpus == 0 ? 1 : cpus);
}

Server::Server(std::string addr, ConnectionOptions options, int pool_size)
    : pool_(std::move(addr), std::move(options), pool_size) {}

Result<Reply> Server::Do(const Args& args) {
  Result<Pool::Lease> conn = pool_.Get();
  if (!conn.ok()) return conn.error();
  return ServerErrorAsError((*conn)->Command(args));
}

std::vector<Result<Reply>> Server::Pipeline(const std::vector<Args>& commands, bool transaction) {
  Result<Pool::Lease> conn = pool_.Get();
  // One copy of the error per command, so results still match commands by position.
  if (!conn.ok()) return std::vector<Result<Reply>>(commands.size(), conn.error());
  if (transaction) return RunTransaction(**conn, commands);
  std::vector<Result<Reply>> out = (*conn)->Pipeline(commands);
  for (Result<Reply>& r : out) r = ServerErrorAsError(std::move(r));
  return out;
}

Error Server::Close() {
  // The atomic exchange lets just one of several concurrent callers close the pool.
  if (closed_.exchange(true)) return Error("redis: client is closed");
  pool_.Close();
  return {};
}

}  // namespace vandrel::kv
