// Connection: one TCP connection to one Redis server through hiredis, opened with the dial
// time-out, given read and write time-outs, and authenticated when a password is set.
// A stalled server therefore costs one command at most the write time-out plus the read
// time-out. Failures name the server and the step: "redis 127.0.0.1:6379: read: i/o timeout",
// "redis 127.0.0.1:6379: dial: Connection refused", "redis ...: read: connection closed".
//
// Not thread-safe: a connection is used by one thread at a time (the pool hands it out).
// Once a network failure has happened the connection is broken and must be dropped.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "kv/client.h"

struct redisContext;

namespace vandrel::kv {

struct ConnectionOptions {
  std::string password;  // empty: no AUTH
  std::chrono::milliseconds dial_timeout{10000};
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{10000};
  // How long a caller waits for a pooled connection when all are busy; zero or less: the
  // read time-out plus one second.
  std::chrono::milliseconds pool_timeout{0};
};

// "host:port" split into its parts ("[::1]:6379" gives "::1" and 6379).
struct HostPort {
  std::string host;
  int port = 0;
};
Result<HostPort> SplitAddress(const std::string& addr);

class Connection {
 public:
  // Connects to `addr` ("host:port") and sends AUTH when a password is set.
  // Errors: "redis <addr>: dial: <why>", a failure of AUTH's exchange, or the server's
  // answer to AUTH.
  static Result<std::unique_ptr<Connection>> Open(const std::string& addr,
                                                  const ConnectionOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& addr() const { return addr_; }

  // True after a network or protocol failure: the connection must not be reused.
  bool broken() const;

  // Sends one command and reads its reply. Server error replies are Replies of kind kError;
  // only network and protocol failures are errors.
  Result<Reply> Command(const Args& args);

  // Writes all `commands` in one go, then reads one reply per command. A network failure
  // ends the exchange: the remaining commands get that error.
  std::vector<Result<Reply>> Pipeline(const std::vector<Args>& commands);

 private:
  Connection(std::string addr, redisContext* context) : addr_(std::move(addr)), c_(context) {}
  Error Append(const Args& args);
  Error Flush();
  Result<Reply> Read();
  // The connection's failure during `step` ("read", "write").
  Error Failure(std::string_view step) const;

  std::string addr_;
  redisContext* c_;
};

// Turns a server error reply into an Error carrying the server's text; other replies pass.
Result<Reply> ServerErrorAsError(Result<Reply> reply);

// Runs `commands` on `conn` inside MULTI/EXEC: one answer per command (its reply inside the
// EXEC answer, or the error that stopped the transaction).
std::vector<Result<Reply>> RunTransaction(Connection& conn, const std::vector<Args>& commands);

}  // namespace vandrel::kv
