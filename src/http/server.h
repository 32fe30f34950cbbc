// Server: the service's HTTP server. It listens on "Host:Port" (an empty Host means every
// interface), serves HTTPS (TLS 1.2 at least) when both CertFile and KeyFile are set, and hands
// every request to the engine. Each connection is served on a thread of its own. Request
// headers are limited to 1 MiB (a larger head is answered 431 and the connection closed), and
// the wait for them to arrive is bounded by ServerLimits::header_read_timeout, so that a client
// that sends nothing or trickles its headers cannot hold a connection thread for ever. Reading
// bodies, running handlers and writing answers have no time limit.
//
// Shutdown is graceful: the listener closes, keep-alive is turned off (answers in progress end
// their connections), idle connections are closed, and the call waits until no request is in
// progress or the deadline passes.
//
// Thread safety: Start and Shutdown are called once each, from the start/stop sequence;
// everything the connection threads and the header watchdog thread share (the connection table
// with each connection's header deadline, the shutdown flag) is guarded by the server's mutex.
// The object stays alive until the last connection thread ends, even after a shutdown that gave
// up at its deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/cleanup.h"
#include "common/error.h"
#include "config/config.h"
#include "http/engine.h"
#include "log/context.h"

namespace vandrel::http {

// How long a connection may take to deliver a request's line and headers by default.
inline constexpr std::chrono::milliseconds kDefaultHeaderReadTimeout{60000};

struct ServerLimits {
  // Longest wait for a request's line and headers: from the accept (TLS handshake included) or
  // the end of the previous answer on a kept-alive connection, until the empty line that ends
  // the headers. A connection that overruns it is closed without an answer. Zero: no limit.
  std::chrono::milliseconds header_read_timeout = kDefaultHeaderReadTimeout;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Called on the serving thread when serving ends for any reason other than Shutdown (the
  // address is in use, the certificate cannot be loaded, the listener fails).
  using FailureFunc = std::function<void(const Error&)>;

  // `ctx` is the start context the running line is logged with.
  static std::shared_ptr<Server> New(const config::HTTP& settings,
                                     std::shared_ptr<const Engine> engine, Context ctx,
                                     ServerLimits limits = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // The listen address, "%s:%d" of Host and Port.
  const std::string& address() const { return address_; }

  // Starts the serving thread and returns at once. The thread logs "HTTP server is running
  // at <address>." before it binds the address.
  // REQUIRES: called once.
  void Start(FailureFunc on_failure);

  // Waits until the address is bound (the port, useful with Port 0) or serving failed.
  Result<int> WaitListening();

  // Graceful shutdown; returns "context deadline exceeded" when requests were still in
  // progress at `deadline` (they are then left to the process exit).
  Error Shutdown(std::chrono::steady_clock::time_point deadline);

  // ---- used by the connection threads ----
  struct Conn;

 private:
  Server(const config::HTTP& settings, std::shared_ptr<const Engine> engine, Context ctx,
         ServerLimits limits);
  void Serve(FailureFunc on_failure);
  // The header watchdog: closes the reading side of every connection whose header deadline
  // has passed, which ends its blocked read. Runs until the shutdown.
  void WatchHeaderDeadlines();
  // Starts the connection's header deadline unless one is running. REQUIRES: mu_ held.
  void ArmHeaderDeadline(Conn& conn);
  // The request's headers are in: no deadline until the connection waits again.
  void HeadersRead(Conn& conn);
  template <class Stream>
  void ServeConn(Stream& stream, Conn& conn);
  void RunConn(std::shared_ptr<Conn> conn);
  // The connection waits for the next request; false when it must end (shutdown).
  bool SetIdle(Conn& conn);
  // A request has begun to arrive; false when the connection was closed by a shutdown.
  bool SetActive(Conn& conn);
  void Forget(const std::shared_ptr<Conn>& conn);
  bool KeepAlive() const;

  const config::HTTP settings_;
  const ServerLimits limits_;
  const std::shared_ptr<const Engine> engine_;
  const Context ctx_;
  const std::string address_;

  struct Listener;
  std::unique_ptr<Listener> listener_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable watch_cv_;  // wakes the header watchdog
  // When the watchdog wakes by itself (max(): only when woken).
  std::chrono::steady_clock::time_point watch_until_ = std::chrono::steady_clock::time_point::max();
  bool bound_ = false;
  int port_ = 0;
  Error failure_;
  bool serving_done_ = false;
  bool shutting_down_ = false;
  int active_ = 0;
  std::set<std::shared_ptr<Conn>> conns_;
};

// Starts the service's HTTP server (see Server) and returns its clean-up function at once. A
// failure to listen or to load the certificate ends the process with status 1 after logging
// the error. The clean-up shuts the server down within HTTP.ShutdownTimeout seconds and logs
// the deadline error, unchanged, at error level.
Cleanup InitHTTPServer(const Context& ctx, const config::HTTP& settings,
                       std::shared_ptr<const Engine> engine);

}  // namespace vandrel::http
