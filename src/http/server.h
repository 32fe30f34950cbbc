// Server: the service's HTTP server. It listens on "Host:Port" (an empty Host means every
// interface), serves HTTPS (TLS 1.2 at least) when both CertFile and KeyFile are set, and hands
// every request to the engine. With ClientCAFile too, every client must show a certificate
// that authority signed: the TLS handshake of one that shows none, or another, fails, and the
// connection closes before any request is read.
//
// Threads do not grow with connections. A fixed set of I/O threads runs every accept, read and
// write asynchronously; each connection's steps run in order on a strand of its own. A request
// goes to the engine only once its headers and its body (up to ServerLimits::max_body bytes)
// are in memory. Routes that never wait on a peer (unknown paths, redirects, the probes,
// /metrics, the API document, and any request refused for want of a bearer token; see
// Engine::MayWait) run at once on the I/O thread that read
// them. Routes that may wait (database inspection, the preview) run on a fixed pool of handler
// threads with a few waiting places; a request that finds them all taken is answered "too
// many requests" (Engine::ServeBusy) without waiting, so slow peers never delay the light
// routes. A slow client therefore holds a connection slot and its buffered bytes, never a
// thread.
//
// Bounds:
// - At most ServerLimits::max_connections open connections. At the cap the server stops
//   accepting; further clients wait in the listen backlog until a connection closes, so that
//   a flood costs no descriptor beyond the cap (descriptors the database connections need).
// - Request headers are limited to 1 MiB (a larger head is answered 431 and the connection
//   closed); the wait for them is bounded by ServerLimits::header_read_timeout, from the accept
//   (TLS handshake included) or the end of the previous answer.
// - A whole request, from its first byte (the accept for a connection's first request) to the
//   end of its body, is bounded by ServerLimits::request_timeout; writing an answer by
//   ServerLimits::write_timeout. A client that overruns either is closed without an answer.
// - The body bytes a request holds are reserved, as they arrive, from a budget of
//   ServerLimits::max_total_body shared by all requests (decompressed bodies included, see
//   CopyBodyMiddleware). A request whose body does not fit is answered 503 with "Retry-After"
//   and its connection closed, rather than waiting: a waiting request would hold its
//   connection, and partly read bodies waiting for each other's bytes could all run out their
//   time together.
// - "Transfer-Encoding" other than exactly "chunked" on an HTTP/1.1 request, or together with
//   "Content-Length", is answered 400 and the connection closed: the body's end could not be
//   known the way every peer on the path knows it.
// A body longer than max_body is read on up to 256 KiB past it and dropped so that the
// connection can be reused; the handlers see the first max_body bytes.
//
// Shutdown is graceful: the listener closes, keep-alive is turned off (answers in progress end
// their connections), idle connections are closed, and the call waits until no request is in
// progress or the deadline passes. When no request is left, it then joins the server's
// threads, which end once the idle connections are closed (it waits for them until the
// deadline, or for 5 s when the deadline is nearer).
//
// Thread safety: Start and Shutdown are called once each, from the start/stop sequence. The
// server's mutex guards the connection table (with each connection's idle and closed flags),
// the counts of connections and requests in progress, the accept pause, the shutdown flag and
// the list of the server's threads. A connection's stream, buffers and parser are touched only
// on its strand, or by the handler thread while the strand waits for it. The object stays
// alive until the last I/O and handler thread ends, even after a shutdown that gave up at its
// deadline (its threads are then left to end on their own).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/cleanup.h"
#include "common/error.h"
#include "http/engine.h"
#include "http/request.h"
#include "http/settings.h"
#include "log/context.h"

namespace vandrel::http {

// How long a connection may take to deliver a request's line and headers by default.
inline constexpr std::chrono::milliseconds kDefaultHeaderReadTimeout{60000};
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout =
    std::chrono::seconds(kDefaultRequestTimeoutSeconds);

struct ServerLimits {
  // Longest wait for a request's line and headers: from the accept (TLS handshake included) or
  // the end of the previous answer on a kept-alive connection, until the empty line that ends
  // the headers. A connection that overruns it is closed without an answer. Zero: no limit.
  std::chrono::milliseconds header_read_timeout = kDefaultHeaderReadTimeout;
  // Longest time for a whole request: from its first byte (for a connection's first request,
  // from the accept) to the end of its body. Zero: no limit.
  std::chrono::milliseconds request_timeout = kDefaultRequestTimeout;
  // Longest time for writing one answer. Zero: no limit.
  std::chrono::milliseconds write_timeout = kDefaultRequestTimeout;
  // Open connections at most; more clients wait in the listen backlog. At least 1.
  int max_connections = kDefaultMaxConnections;
  // Body bytes read ahead for one request (the body-copy layer's limit). At least 1.
  int64_t max_body = kDefaultMaxContentLength;
  // Body bytes held by all requests together. At least max_body.
  int64_t max_total_body = kTotalContentLengths * kDefaultMaxContentLength;
  // Threads running the asynchronous I/O and the routes that never wait (at least 1), and
  // threads running the routes that may wait on a peer, for a database's connect and statement
  // limits (10 s + 30 s): sixteen let that many inspections wait on slow databases, and bound
  // the inspection connections the designer can open at once (at least 1).
  int io_threads = 2;
  int handler_threads = 16;
  // Requests of the waiting routes queued for a handler thread at most, beyond those running;
  // more are answered "too many requests". At least 0.
  int waiting_requests = 16;
};

// The limits for `settings`, converted: request_timeout (seconds), max_connections,
// max_content_length and max_total_content_length; a value of zero or less is read as the
// ServerSettings default. A total below the body limit is raised to it.
ServerLimits ServerLimitsFor(const ServerSettings& settings);

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Called on the serving thread when serving ends for any reason other than Shutdown (the
  // address is in use, the certificate cannot be loaded, the listener fails).
  using FailureFunc = std::function<void(const Error&)>;

  // `ctx` is the start context the running line is logged with.
  static std::shared_ptr<Server> New(const ServerSettings& settings,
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
  // progress at `deadline` (they and the server's threads are then left to the process exit).
  // Otherwise the server's threads have been joined, unless they did not end in that time
  // (or within 5 s when the deadline is nearer).
  Error Shutdown(std::chrono::steady_clock::time_point deadline);

  // Open connections now (for tests and benchmarks).
  int open_connections() const;
  // Body bytes held by requests now.
  int64_t held_body_bytes() const { return budget_.used(); }

  // ---- used by the connections ----
  struct Conn;
  template <class Stream>
  class Session;
  struct Listener;
  struct Pool;

 private:
  Server(const ServerSettings& settings, std::shared_ptr<const Engine> engine, Context ctx,
         ServerLimits limits);
  void Serve(FailureFunc on_failure);
  // Runs the I/O context until it has no more work (after the shutdown).
  void RunIO();
  // Starts the next asynchronous accept, unless the connection cap or the shutdown stops it.
  void Accept();
  void OnAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket sock);
  // The connection waits for the next request; false when it must end (shutdown).
  bool SetIdle(Conn& conn);
  // A request has begun to arrive; false when the connection was closed by a shutdown.
  bool SetActive(Conn& conn);
  // The connection is gone: out of the table, and accepting resumes below the cap.
  void Forget(Conn& conn);
  bool KeepAlive() const;
  // Runs `job` on a handler thread; false when every thread and waiting place is taken or the
  // pool has stopped.
  bool Submit(std::function<void()> job);
  // After the shutdown, once no connection is left: lets the I/O and handler threads end.
  // REQUIRES: mu_ held.
  void ReleaseThreadsLocked();
  // Runs `body` on a new thread of the server's, counted in running_threads_ until `body`
  // returns; Shutdown joins it. Throws std::system_error when no thread can be started.
  // REQUIRES: mu_ not held.
  void Spawn(std::function<void()> body);

  const ServerSettings settings_;
  const ServerLimits limits_;
  const std::shared_ptr<const Engine> engine_;
  const Context ctx_;
  const std::string address_;
  BodyBudget budget_;

  std::unique_ptr<Listener> listener_;
  std::unique_ptr<Pool> pool_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool bound_ = false;
  int port_ = 0;
  Error failure_;
  bool serving_done_ = false;
  bool shutting_down_ = false;
  bool accept_paused_ = false;  // at the connection cap, no accept pending
  int active_ = 0;
  std::set<Conn*> conns_;
  std::vector<std::thread> threads_;  // every thread started, until Shutdown joins them
  int running_threads_ = 0;           // threads whose body has not returned
  bool detach_threads_ = false;       // a shutdown left the threads to the process exit
};

// Starts the service's HTTP server (see Server) and returns its clean-up at once: listening
// and serving go on on the serving thread. A failure to listen, to load the certificate or to
// accept is handed to `on_failure` there (the caller decides what it means for the process).
// The clean-up shuts the server down within settings.shutdown_timeout seconds and logs the
// deadline error, unchanged, at error level through `ctx`.
// The server's limits come from ServerLimitsFor(settings). Fails, before anything starts, when
// settings.client_ca_file is set without both TLS files: client certificates need HTTPS.
Result<ScopedCleanup> InitHTTPServer(const Context& ctx, const ServerSettings& settings,
                                     std::shared_ptr<const Engine> engine,
                                     Server::FailureFunc on_failure);

}  // namespace vandrel::http
