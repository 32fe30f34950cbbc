#include "http/server.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>

#include "log/log.h"

namespace vandrel::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr size_t kHeaderLimit = 1 << 20;    // 1 MiB of request line and headers
constexpr size_t kDrainLimit = 256 * 1024;  // unread body discarded to keep a connection
constexpr int kCloseLingerMillis = 500;     // wait for the peer to close after our answer
constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();

// The "Date" header value for now, cached per second per thread.
const std::string& HTTPDate() {
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cached_second = now;
  }
  return cached;
}

std::string ClientIP(const tcp::socket& sock) {
  boost::system::error_code ec;
  const tcp::endpoint ep = sock.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return addr.to_string();
}

// Sends our side's end and gives the peer a moment to read the answer and close, so that
// unread request bytes do not turn the close into a reset that loses the answer.
void LingeringClose(tcp::socket& sock) {
  const int fd = sock.native_handle();
  ::shutdown(fd, SHUT_WR);
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseLingerMillis);
  char scratch[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    if (::recv(fd, scratch, sizeof scratch, 0) <= 0) break;
  }
  boost::system::error_code ec;
  sock.close(ec);
}

bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec.value() == ENFILE;
}

// The body of the request being served, read from the connection as the handlers ask for it.
template <class Stream>
class StreamBody : public BodyReader {
 public:
  StreamBody(Stream& stream, beast::flat_buffer& buffer,
             bhttp::request_parser<bhttp::buffer_body>& parser, bool expect_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), expect_continue_(expect_continue) {}

  Result<size_t> Read(char* buf, size_t n) override {
    if (parser_.is_done() || n == 0) return size_t{0};
    boost::system::error_code ec;
    if (expect_continue_) {
      // The client waits for leave to send the body.
      expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(stream_, asio::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) return Error(ec.message());
    }
    parser_.get().body().data = buf;
    parser_.get().body().size = n;
    bhttp::read(stream_, buffer_, parser_, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return Error(ec == bhttp::error::partial_message ? "unexpected EOF" : ec.message());
    return n - parser_.get().body().size;
  }

  // Discards what is left of the body, up to `limit` bytes; true when the body is complete.
  bool Drain(size_t limit) {
    char scratch[16 * 1024];
    size_t total = 0;
    while (!parser_.is_done() && total < limit) {
      auto n = Read(scratch, sizeof scratch);
      if (!n.ok() || *n == 0) break;
      total += *n;
    }
    return parser_.is_done();
  }

 private:
  Stream& stream_;
  beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  bool expect_continue_;
};

template <class Stream>
void WriteSimple(Stream& stream, unsigned version, bhttp::status status, std::string body) {
  bhttp::response<bhttp::string_body> res{status, version};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = std::move(body);
  res.prepare_payload();
  boost::system::error_code ec;
  bhttp::write(stream, res, ec);
}

}  // namespace

struct Server::Listener {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
};

struct Server::Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  bool idle = true;     // waiting for the next request (guarded by the server's mutex)
  bool closed = false;  // shut by a shutdown while idle (guarded by the server's mutex)
  // By when the next request's headers must be in; kNoDeadline while a request is served
  // (guarded by the server's mutex).
  std::chrono::steady_clock::time_point header_deadline = kNoDeadline;
};

std::shared_ptr<Server> Server::New(const config::HTTP& settings,
                                    std::shared_ptr<const Engine> engine, Context ctx,
                                    ServerLimits limits) {
  return std::shared_ptr<Server>(new Server(settings, std::move(engine), std::move(ctx), limits));
}

Server::Server(const config::HTTP& settings, std::shared_ptr<const Engine> engine, Context ctx,
               ServerLimits limits)
    : settings_(settings),
      limits_(limits),
      engine_(std::move(engine)),
      ctx_(std::move(ctx)),
      address_(fmt::format("{}:{}", settings.Host, settings.Port)),
      listener_(std::make_unique<Listener>()) {}

Server::~Server() = default;

void Server::Start(FailureFunc on_failure) {
  std::thread([self = shared_from_this(), on_failure = std::move(on_failure)] {
    self->Serve(on_failure);
  }).detach();
}

Result<int> Server::WaitListening() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return bound_ || failure_ || serving_done_; });
  if (failure_) return failure_;
  if (!bound_) return Error("server closed");
  return port_;
}

void Server::Serve(FailureFunc on_failure) {
  log::WithContext(ctx_).Logf(log::kInfo, "HTTP server is running at {}.", address_);
  const auto fail = [&](Error err) {
    {
      std::lock_guard lock(mu_);
      if (shutting_down_) {
        serving_done_ = true;
        cv_.notify_all();
        return;
      }
      failure_ = err;
      serving_done_ = true;
    }
    cv_.notify_all();
    if (on_failure) on_failure(err);
  };

  Listener& l = *listener_;
  boost::system::error_code ec;
  if (!settings_.CertFile.empty() && !settings_.KeyFile.empty()) {
    l.tls.emplace(asio::ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(l.tls->native_handle(), TLS1_2_VERSION);
    l.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
    l.tls->use_certificate_chain_file(settings_.CertFile, ec);
    if (ec) return fail(Error(fmt::format("open {}: {}", settings_.CertFile, ec.message())));
    l.tls->use_private_key_file(settings_.KeyFile, asio::ssl::context::pem, ec);
    if (ec) return fail(Error(fmt::format("open {}: {}", settings_.KeyFile, ec.message())));
  }

  tcp::endpoint endpoint;
  std::string host = settings_.Host;
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (settings_.Port < 0 || settings_.Port > 65535) {
    return fail(Error(fmt::format("listen tcp {}: address {}: invalid port", address_, address_)));
  }
  const auto port = static_cast<unsigned short>(settings_.Port);
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), port);
  } else {
    tcp::resolver resolver(l.io);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec || results.empty()) {
      return fail(Error(fmt::format("listen tcp {}: {}", address_, ec.message())));
    }
    endpoint = *results.begin();
  }
  l.acceptor.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 here: every IPv4 interface then.
    endpoint = tcp::endpoint(tcp::v4(), port);
    l.acceptor.open(endpoint.protocol(), ec);
  }
  if (!ec && endpoint.protocol() == tcp::v6() && host.empty()) {
    l.acceptor.set_option(asio::ip::v6_only(false), ec);
    ec = {};
  }
  if (!ec) l.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) l.acceptor.bind(endpoint, ec);
  if (!ec) l.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error(fmt::format("listen tcp {}: bind: {}", address_, ec.message())));
  {
    std::lock_guard lock(mu_);
    bound_ = true;
    port_ = l.acceptor.local_endpoint().port();
  }
  cv_.notify_all();

  if (limits_.header_read_timeout.count() > 0) {
    try {
      std::thread([self = shared_from_this()] { self->WatchHeaderDeadlines(); }).detach();
    } catch (const std::system_error& e) {
      return fail(Error(fmt::format("http: cannot start the header watchdog: {}", e.what())));
    }
  }

  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    tcp::socket sock(l.io);
    l.acceptor.accept(sock, ec);
    if (ec) {
      {
        std::lock_guard lock(mu_);
        if (shutting_down_) break;
      }
      if (IsTemporaryAcceptError(ec)) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      return fail(Error(fmt::format("accept tcp {}: {}", address_, ec.message())));
    }
    backoff = std::chrono::milliseconds(0);
    auto conn = std::make_shared<Conn>(std::move(sock));
    {
      std::lock_guard lock(mu_);
      if (shutting_down_) break;
      conns_.insert(conn);
      ArmHeaderDeadline(*conn);  // the TLS handshake counts towards the first request
    }
    try {
      std::thread([self = shared_from_this(), conn] { self->RunConn(conn); }).detach();
    } catch (const std::system_error&) {
      Forget(conn);  // no thread to serve it: drop the connection
    }
  }
  std::lock_guard lock(mu_);
  serving_done_ = true;
  cv_.notify_all();
}

void Server::WatchHeaderDeadlines() {
  std::unique_lock lock(mu_);
  while (!shutting_down_) {
    const auto now = std::chrono::steady_clock::now();
    auto next = kNoDeadline;
    for (const auto& conn : conns_) {
      if (conn->header_deadline == kNoDeadline) continue;
      if (conn->header_deadline <= now) {
        // The blocked read ends as if the peer had closed; the connection thread then closes
        // the connection. Only the reading side, so that an answer whose headers came in just
        // in time can still be written.
        conn->header_deadline = kNoDeadline;
        ::shutdown(conn->sock.native_handle(), SHUT_RD);
      } else {
        next = std::min(next, conn->header_deadline);
      }
    }
    watch_until_ = next;
    if (next == kNoDeadline) {
      watch_cv_.wait(lock);
    } else {
      watch_cv_.wait_until(lock, next);
    }
  }
}

void Server::ArmHeaderDeadline(Conn& conn) {
  if (limits_.header_read_timeout.count() <= 0 || conn.header_deadline != kNoDeadline) return;
  conn.header_deadline = std::chrono::steady_clock::now() + limits_.header_read_timeout;
  if (conn.header_deadline < watch_until_) watch_cv_.notify_one();
}

void Server::HeadersRead(Conn& conn) {
  std::lock_guard lock(mu_);
  conn.header_deadline = kNoDeadline;
}

bool Server::KeepAlive() const {
  std::lock_guard lock(mu_);
  return !shutting_down_;
}

bool Server::SetIdle(Conn& conn) {
  std::lock_guard lock(mu_);
  ArmHeaderDeadline(conn);
  if (!conn.idle) {
    conn.idle = true;
    --active_;
    cv_.notify_all();
  }
  return !shutting_down_;
}

bool Server::SetActive(Conn& conn) {
  std::lock_guard lock(mu_);
  if (conn.closed) return false;
  conn.idle = false;
  ++active_;
  return true;
}

void Server::Forget(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(mu_);
  if (!conn->idle) {
    conn->idle = true;
    --active_;
  }
  conns_.erase(conn);
  cv_.notify_all();
}

void Server::RunConn(std::shared_ptr<Conn> conn) {
  try {
    if (listener_->tls) {
      asio::ssl::stream<tcp::socket&> stream(conn->sock, *listener_->tls);
      boost::system::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) {
        ServeConn(stream, *conn);
        // Tell the peer we are done; do not wait for its answer.
        SSL_shutdown(stream.native_handle());
      }
    } else {
      ServeConn(conn->sock, *conn);
    }
  } catch (const std::exception& e) {
    log::WithContext(ctx_).Logf(log::kError, "http: panic serving {}: {}", ClientIP(conn->sock),
                                e.what());
  }
  // Out of the table first: a shutdown must never touch the descriptor once it is closed (the
  // number may already belong to another socket).
  Forget(conn);
  LingeringClose(conn->sock);
}

template <class Stream>
void Server::ServeConn(Stream& stream, Conn& conn) {
  const std::string client_ip = ClientIP(conn.sock);
  beast::flat_buffer buffer;
  for (;;) {
    if (!SetIdle(conn)) return;
    boost::system::error_code ec;
    if (buffer.size() == 0) {
      // Idle until the first byte of the next request arrives.
      const size_t n = stream.read_some(buffer.prepare(4096), ec);
      if (ec) return;
      buffer.commit(n);
    }
    if (!SetActive(conn)) return;

    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    // Bodies are limited by the body-copy layer, not here (and boost::none is mishandled by
    // this Beast for declared lengths).
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    bhttp::read_header(stream, buffer, parser, ec);
    HeadersRead(conn);
    if (ec == bhttp::error::header_limit) {
      WriteSimple(stream, 11, bhttp::status::request_header_fields_too_large,
                  "431 Request Header Fields Too Large");
      return;
    }
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return;
    if (ec) {
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
        WriteSimple(stream, 11, bhttp::status::bad_request, "400 Bad Request");
      }
      return;
    }
    const auto& header = parser.get().base();
    const unsigned version = header.version();

    const std::string_view target = header.target();
    const std::string_view raw_path = target.substr(0, target.find('?'));
    auto path = PercentDecode(raw_path, false);
    if (!path.ok() || raw_path.empty() || raw_path.front() != '/') {
      WriteSimple(stream, version, bhttp::status::bad_request, "400 Bad Request");
      return;
    }

    const auto expect = header[bhttp::field::expect];
    const bool expect_continue =
        version >= 11 && beast::iequals(expect, "100-continue") && !parser.is_done();
    StreamBody<Stream> body(stream, buffer, parser, expect_continue);
    Request req(header, std::move(*path), client_ip, &body);
    engine_->ServeHTTP(req);

    bool keep = parser.get().keep_alive() && !req.close_after_reply() && KeepAlive();
    // A body nobody read must be gone before the next request can be parsed.
    if (keep && !body.Drain(kDrainLimit)) keep = false;

    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(req.status()), version};
    for (const auto& f : req.ResponseHeader()) res.insert(f.name_string(), f.value());
    res.set(bhttp::field::date, HTTPDate());
    res.body() = req.ResponseBody();
    const int status = req.status();
    if (status < 200 || status == 204 || status == 304) res.body().clear();
    res.prepare_payload();
    if (header.method() == bhttp::verb::head) res.body().clear();
    res.keep_alive(keep);
    bhttp::write(stream, res, ec);
    if (ec || !keep) return;
  }
}

Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  shutting_down_ = true;
  watch_cv_.notify_all();
  // Stop listening: a blocked accept returns at once.
  ::shutdown(listener_->acceptor.native_handle(), SHUT_RDWR);
  for (const auto& conn : conns_) {
    if (conn->idle && !conn->closed) {
      conn->closed = true;
      ::shutdown(conn->sock.native_handle(), SHUT_RDWR);
    }
  }
  const bool done = cv_.wait_until(lock, deadline, [&] { return active_ == 0; });
  if (!done) return Error("context deadline exceeded");
  return {};
}

Cleanup InitHTTPServer(const Context& ctx, const config::HTTP& settings,
                       std::shared_ptr<const Engine> engine) {
  auto server = Server::New(settings, std::move(engine), ctx);
  server->Start([ctx](const Error& err) {
    // The service cannot do its work without its HTTP interface.
    log::WithContext(ctx).Log(log::kFatal, err.message());
    std::fflush(nullptr);
    std::_Exit(1);
  });
  const int timeout = settings.ShutdownTimeout;
  return [server, ctx, timeout] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    if (Error err = server->Shutdown(deadline)) {
      log::WithContext(ctx).Log(log::kError, err.message());
    }
  };
}

}  // namespace vandrel::http
