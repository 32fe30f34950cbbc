// Server: the client of one single Redis server: a pool of connections to one address,
// commands sent in the server's default database (it never selects another).
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "common/error.h"
#include "kv/client.h"
#include "kv/connection.h"
#include "kv/pool.h"

namespace vandrel::kv {

// The pool size of a server by default: ten connections per processor.
int DefaultPoolSize();

class Server {
 public:
  // Connects lazily: nothing is dialled before the first command.
  // REQUIRES: pool_size > 0
  Server(std::string addr, ConnectionOptions options, int pool_size);

  // One command; server error replies and connection failures are errors.
  Result<Reply> Do(const Args& args);

  // Commands sent together on one connection (inside MULTI/EXEC when `transaction`).
  std::vector<Result<Reply>> Pipeline(const std::vector<Args>& commands, bool transaction);

  // Closes every connection; later commands fail with "redis: client is closed", and so
  // does a second Close.
  Error Close();

 private:
  Pool pool_;
  std::atomic<bool> closed_{false};
};

}  // namespace vandrel::kv
