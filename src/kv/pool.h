// Pool: at most `size` connections to one server address, opened when first needed and
// reused afterwards. A caller that finds every connection busy waits for one to come back,
// up to the pool time-out (ConnectionOptions::pool_timeout, by default the read time-out plus
// one second), then gets "redis: connection pool timeout". Broken connections are dropped
// instead of coming back, so a stalled server never holds more than `size` sockets, and a
// caller never waits behind another caller's stalled command for longer than the pool
// time-out.
//
// Thread safety: every method may be called from any thread (one mutex guards the idle list
// and the count; connections are opened and used outside it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "kv/connection.h"

namespace vandrel::kv {

class Pool {
 public:
  // A connection taken from the pool; it goes back (or is dropped when broken) when the
  // lease ends.
  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() { return *conn_; }
    Connection* operator->() { return conn_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  // REQUIRES: size > 0
  Pool(std::string addr, ConnectionOptions options, int size);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const std::string& addr() const { return addr_; }

  // An idle connection, a new one while fewer than `size` exist, or one that comes back in
  // time. Errors: the dial or AUTH failure, "redis: connection pool timeout",
  // "redis: client is closed".
  Result<Lease> Get();

  // Closes the idle connections and refuses new leases; leased connections are closed when
  // they come back.
  void Close();

 private:
  void Put(std::unique_ptr<Connection> conn);

  const std::string addr_;
  const ConnectionOptions options_;
  const int size_;
  const std::chrono::milliseconds wait_limit_;

  std::mutex mu_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mu_
  int open_ = 0;                                   // guarded by mu_: idle + leased + dialling
  bool closed_ = false;                            // guarded by mu_
};

}  // namespace vandrel::kv
