#include "http/server.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <optional>
#include <thread>

#include "log/log.h"

namespace vandrel::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr size_t kHeaderLimit = 1 << 20;    // 1 MiB of request line and headers
constexpr size_t kDrainLimit = 256 * 1024;  // body past the limit dropped to keep a connection
// Body bytes asked of the parser at a time: from the first to the most, doubling while the
// client keeps filling them. The bytes asked are zeroed before they arrive, so a client that
// trickles its body makes the server touch little memory.
constexpr size_t kFirstBodyStep = 16 * 1024;
constexpr size_t kMaxBodyStep = 256 * 1024;
constexpr size_t kChunkedFirst = 64 * 1024;  // first capacity for a body of unknown length
constexpr auto kCloseLinger = std::chrono::milliseconds(500);  // wait for the peer's close
constexpr auto kNoDeadline = Clock::time_point::max();
// How long a shutdown that found no request in progress waits for the threads to end, past
// its deadline if need be: they end as soon as the idle connections are closed.
constexpr std::chrono::seconds kThreadsEndLimit{5};

// Asks every client for a certificate signed by an authority of `ca_file` (PEM) and fails the
// handshake of one that shows none or another; the authorities' names go out in the
// certificate request, so a client holding several certificates can pick the right one. Nothing
// for an empty `ca_file`.
Error RequireClientCertificates(asio::ssl::context& tls, const std::string& ca_file) {
  if (ca_file.empty()) return {};
  error_code ec;
  tls.load_verify_file(ca_file, ec);
  if (ec) return Error(fmt::format("open {}: {}", ca_file, ec.message()));
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca_file.c_str());
  if (names == nullptr) return Error(fmt::format("open {}: no certificate in it", ca_file));
  SSL_CTX_set_client_CA_list(tls.native_handle(), names);  // takes the list
  // A session resumed by a client must stay one that showed a certificate; OpenSSL refuses to
  // resume sessions of a context that checks peers without a session id context of its own.
  static constexpr unsigned char kSessionContext[] = "vandrel";
  SSL_CTX_set_session_id_context(tls.native_handle(), kSessionContext, sizeof kSessionContext - 1);
  tls.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  return {};
}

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
  error_code ec;
  const tcp::endpoint ep = sock.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return addr.to_string();
}

bool IsTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec.value() == ENFILE;
}

Clock::time_point After(std::chrono::milliseconds limit, Clock::time_point from) {
  return limit.count() > 0 ? from + limit : kNoDeadline;
}

}  // namespace

ServerLimits ServerLimitsFor(const ServerSettings& settings) {
  const ServerSettings defaults;
  const auto positive = [](auto value, auto fallback) { return value > 0 ? value : fallback; };
  ServerLimits l;
  l.request_timeout =
      std::chrono::seconds(positive(settings.request_timeout, defaults.request_timeout));
  l.write_timeout = l.request_timeout;
  l.max_connections = positive(settings.max_connections, defaults.max_connections);
  l.max_body = positive(settings.max_content_length, defaults.max_content_length);
  l.max_total_body = std::max(
      positive(settings.max_total_content_length, defaults.max_total_content_length), l.max_body);
  return l;
}

struct Server::Listener {
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> strand{asio::make_strand(io)};
  tcp::acceptor acceptor{strand};
  asio::steady_timer backoff_timer{strand};
  std::chrono::milliseconds backoff{0};
  std::optional<asio::ssl::context> tls;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  Server::FailureFunc on_failure;
};

// The handler threads (for the routes that may wait on a peer) and their queue.
struct Server::Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;  // guarded by mu
  size_t admitted = 0;                      // guarded by mu: requests queued or running
  size_t capacity = 0;  // requests admitted at most: the threads and the waiting places
  bool stop = false;    // guarded by mu: end once the queue is empty
};

// A connection as the server's table sees it.
struct Server::Conn : std::enable_shared_from_this<Server::Conn> {
  virtual ~Conn() = default;
  // Runs on the connection's strand: ends a connection that waits for its next request.
  virtual void CloseIfIdle() = 0;
  virtual asio::any_io_executor executor() = 0;

  bool idle = true;     // waiting for the next request (guarded by the server's mutex)
  bool closed = false;  // shut by a shutdown while idle (guarded by the server's mutex)
};

// One connection, plain or TLS. Every step runs on the connection's strand except the engine,
// which runs on a handler thread while the strand has nothing pending for this connection.
template <class Stream>
class Server::Session : public Server::Conn {
 public:
  Session(std::shared_ptr<Server> server, Stream stream, std::string client_ip)
      : server_(std::move(server)),
        stream_(std::move(stream)),
        client_ip_(std::move(client_ip)),
        reservation_(&server_->budget_) {}

  ~Session() override { server_->Forget(*this); }

  asio::any_io_executor executor() override { return stream_.get_executor(); }

  void Begin() {
    const auto now = Clock::now();
    header_deadline_ = After(server_->limits_.header_read_timeout, now);
    request_deadline_ = After(server_->limits_.request_timeout, now);
    if constexpr (kTLS) {
      Lowest().expires_at(std::min(header_deadline_, request_deadline_));
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = Self()](const error_code& ec) {
                                if (ec) return self->Close();
                                self->WaitRequest();
                              });
    } else {
      WaitRequest();
    }
  }

  void CloseIfIdle() override {
    if (Lowest().socket().is_open()) {
      error_code ec;
      Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    }
  }

 private:
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;

  std::shared_ptr<Session> Self() {
    return std::static_pointer_cast<Session>(this->shared_from_this());
  }
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }
  void SetDeadline(Clock::time_point t) {
    if (t == kNoDeadline) {
      Lowest().expires_never();
    } else {
      Lowest().expires_at(t);
    }
  }

  // Waits for the first byte of the next request.
  void WaitRequest() {
    if (!server_->SetIdle(*this)) return Close();
    SetDeadline(header_deadline_);
    if (buffer_.size() > 0) return FirstByte();
    stream_.async_read_some(buffer_.prepare(4096), [self = Self()](const error_code& ec, size_t n) {
      if (ec) return self->Close();
      self->buffer_.commit(n);
      self->FirstByte();
    });
  }

  void FirstByte() {
    if (!server_->SetActive(*this)) return Close();
    if (!first_request_) request_deadline_ = After(server_->limits_.request_timeout, Clock::now());
    first_request_ = false;
    SetDeadline(std::min(header_deadline_, request_deadline_));
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The body is read into our own buffer up to max_body (and boost::none is mishandled by
    // this Beast for declared lengths).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = Self()](const error_code& ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    if (ec == bhttp::error::header_limit) {
      return WriteSimple(bhttp::status::request_header_fields_too_large,
                         "431 Request Header Fields Too Large");
    }
    if (ec) {
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        return WriteSimple(bhttp::status::bad_request, "400 Bad Request");
      }
      return Close();  // closed, timed out or reset
    }
    const auto& header = parser_->get().base();
    version_ = header.version();
    const std::string_view target = header.target();
    const std::string_view raw_path = target.substr(0, target.find('?'));
    auto path = PercentDecode(raw_path, false);
    if (!path.ok() || raw_path.empty() || raw_path.front() != '/' || !BodyFramingAccepted(header)) {
      return WriteSimple(bhttp::status::bad_request, "400 Bad Request");
    }
    path_ = std::move(*path);
    SetDeadline(request_deadline_);
    if (parser_->is_done()) return Dispatch();

    // Room for the body: all of a declared length (up to the limit) at once, so that it is
    // never copied to grow; a chunked body grows as it comes. Untouched room costs address
    // space only: the budget counts the bytes as they arrive, so that declaring large bodies
    // without sending them takes nothing from other requests.
    const uint64_t max_body = static_cast<uint64_t>(server_->limits_.max_body);
    if (auto declared = parser_->content_length()) {
      if (!Room(static_cast<size_t>(std::min(*declared, max_body)))) return Busy();
    }
    const auto expect = header[bhttp::field::expect];
    if (version_ >= 11 && beast::iequals(expect, "100-continue")) {
      // The client waits for leave to send the body.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = Self()](const error_code& ec, size_t) {
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return Dispatch();
    const size_t max_body = static_cast<size_t>(server_->limits_.max_body);
    size_t want;
    char* into;
    into_body_ = body_.size() < max_body;
    if (into_body_) {
      if (body_.size() == body_.capacity()) {
        const size_t cap = body_.capacity();
        if (!Room(std::min(max_body, std::max(cap * 2, kChunkedFirst)))) return Busy();
      }
      const size_t old = body_.size();
      want = std::min(body_.capacity() - old, step_);
      // The bytes about to be written (zeroed first) are counted before they are touched.
      if (!reservation_.Grow(static_cast<int64_t>(old + want) - reservation_.held())) {
        return Busy();
      }
      body_.resize(old + want);
      into = body_.data() + old;
    } else {
      // Past the limit: dropped, and only so much of it, to keep the connection.
      cut_ = true;
      if (dropped_ >= kDrainLimit) {
        reusable_ = false;
        return Dispatch();
      }
      if (!scratch_) scratch_ = std::make_unique<char[]>(kScratch);
      want = std::min(kScratch, kDrainLimit - dropped_);
      into = scratch_.get();
    }
    parser_->get().body().data = into;
    parser_->get().body().size = want;
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = Self(), want](error_code ec, size_t) { self->OnBody(ec, want); });
  }

  void OnBody(error_code ec, size_t want) {
    if (ec == bhttp::error::need_buffer) ec = {};
    const size_t got = want - parser_->get().body().size;
    if (into_body_) {
      body_.resize(body_.size() - want + got);
      step_ = got == want ? std::min(step_ * 2, kMaxBodyStep) : kFirstBodyStep;
    } else {
      dropped_ += got;
    }
    // A client that stops short, overruns the request limit or breaks the body's framing has
    // no request to answer.
    if (ec) return Close();
    ReadBody();
  }

  // Room for `n` body bytes in all; false when the memory cannot be had.
  bool Room(size_t n) {
    try {
      body_.reserve(n);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // The request is complete. A route that never waits on a peer runs here, on the I/O thread
  // that read it; one that may wait goes to the handler pool, and when the pool's queue is
  // full it is answered "too many requests" here.
  void Dispatch() {
    Lowest().expires_never();
    reservation_.ShrinkTo(static_cast<int64_t>(body_.size()));
    scratch_.reset();
    const auto& header = parser_->get().base();
    if (!server_->engine_->MayWait(header, path_)) return Handle(Run::kHere);
    if (!server_->Submit([self = Self()] { self->Handle(Run::kPool); })) Handle(Run::kRefused);
  }

  enum class Run {
    kHere,     // on the connection's strand
    kPool,     // on a handler thread
    kRefused,  // on the strand, answered "too many requests" without the route's handler
  };

  void Handle(Run run) {
    const auto& header = parser_->get().base();
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    bool keep = false;
    try {
      HeldBody body(std::move(body_), cut_);
      body_ = std::string();
      Request req(header, path_, client_ip_, &body);
      req.SetBodyReservation(std::move(reservation_));
      if (run == Run::kRefused) {
        server_->engine_->ServeBusy(req);
      } else {
        server_->engine_->ServeHTTP(req);
      }
      keep = parser_->get().keep_alive() && !req.close_after_reply() && reusable_ &&
             server_->KeepAlive();
      res->result(static_cast<unsigned>(req.status()));
      res->version(version_);
      for (const auto& f : req.ResponseHeader()) res->insert(f.name_string(), f.value());
      res->set(bhttp::field::date, HTTPDate());
      res->body() = req.TakeResponseBody();
      const int status = req.status();
      if (status < 200 || status == 204 || status == 304) res->body().clear();
      res->prepare_payload();
      if (header.method() == bhttp::verb::head) res->body().clear();
      res->keep_alive(keep);
      // The request (its body and its share of the budget) ends here, before the answer is
      // written.
    } catch (const std::exception& e) {
      log::WithContext(server_->ctx_)
          .Logf(log::kError, "http: panic serving {}: {}", client_ip_, e.what());
      res.reset();
    }
    reservation_ = BodyReservation(&server_->budget_);
    if (run != Run::kPool) {
      if (!res) return Close();
      return Write(res, keep);
    }
    asio::post(stream_.get_executor(), [self = Self(), res, keep] {
      if (!res) return self->Close();
      self->Write(res, keep);
    });
  }

  void Write(std::shared_ptr<bhttp::response<bhttp::string_body>> res, bool keep) {
    SetDeadline(After(server_->limits_.write_timeout, Clock::now()));
    bhttp::async_write(stream_, *res, [self = Self(), res, keep](const error_code& ec, size_t) {
      if (ec || !keep) return self->Close();
      self->Reset();
      self->header_deadline_ = After(self->server_->limits_.header_read_timeout, Clock::now());
      self->WaitRequest();
    });
  }

  void Reset() {
    parser_.reset();
    body_ = std::string();
    reservation_.ShrinkTo(0);
    cut_ = false;
    reusable_ = true;
    dropped_ = 0;
    step_ = kFirstBodyStep;
  }

  // Answers with a short text and closes.
  void WriteSimple(bhttp::status status, std::string text, bool retry = false) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(status, 11);
    res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res->set(bhttp::field::connection, "close");
    if (retry) res->set(bhttp::field::retry_after, "1");
    res->body() = std::move(text);
    res->prepare_payload();
    Write(res, false);
  }

  // No room for this request now (its body bytes or a handler thread).
  void Busy() {
    reservation_.ShrinkTo(0);
    body_ = std::string();
    WriteSimple(bhttp::status::service_unavailable, "503 Service Unavailable", true);
  }

  // Ends the connection: out of the server's table, then our side's end is sent and the peer
  // gets a moment to read the answer and close, so that unread request bytes do not turn the
  // close into a reset that loses the answer.
  void Close() {
    if (closing_) return;
    closing_ = true;
    Reset();
    server_->Forget(*this);
    // TLS: no close_notify exchange; the peer's would have to be waited for.
    auto& sock = Lowest().socket();
    if (!sock.is_open()) return;
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      sock.close(ec);
      return;
    }
    Lowest().expires_after(kCloseLinger);
    Linger();
  }

  void Linger() {
    if (!scratch_) scratch_ = std::make_unique<char[]>(kScratch);
    Lowest().async_read_some(asio::buffer(scratch_.get(), kScratch),
                             [self = Self()](const error_code& ec, size_t) {
                               if (!ec) return self->Linger();
                               error_code ignored;
                               self->Lowest().socket().close(ignored);
                               self->scratch_.reset();
                             });
  }

  static constexpr size_t kScratch = 16 * 1024;

  const std::shared_ptr<Server> server_;
  Stream stream_;
  const std::string client_ip_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  unsigned version_ = 11;
  std::string path_;
  std::string body_;              // the body read so far, up to max_body
  BodyReservation reservation_;   // the budget share of body_
  bool cut_ = false;              // the body went on past max_body
  bool into_body_ = false;        // the read in progress fills body_ (not the drop scratch)
  size_t step_ = kFirstBodyStep;  // body bytes the next read asks for
  bool reusable_ = true;          // the whole body was consumed: the next request can follow
  size_t dropped_ = 0;            // body bytes past max_body read and dropped
  std::unique_ptr<char[]> scratch_;
  Clock::time_point header_deadline_ = kNoDeadline;
  Clock::time_point request_deadline_ = kNoDeadline;
  bool first_request_ = true;
  bool closing_ = false;
};

std::shared_ptr<Server> Server::New(const ServerSettings& settings,
                                    std::shared_ptr<const Engine> engine, Context ctx,
                                    ServerLimits limits) {
  return std::shared_ptr<Server>(new Server(settings, std::move(engine), std::move(ctx), limits));
}

Server::Server(const ServerSettings& settings, std::shared_ptr<const Engine> engine, Context ctx,
               ServerLimits limits)
    : settings_(settings),
      limits_([&] {
        limits.max_connections = std::max(limits.max_connections, 1);
        limits.max_body = std::max<int64_t>(limits.max_body, 1);
        limits.max_total_body = std::max(limits.max_total_body, limits.max_body);
        limits.io_threads = std::max(limits.io_threads, 1);
        limits.handler_threads = std::max(limits.handler_threads, 1);
        limits.waiting_requests = std::max(limits.waiting_requests, 0);
        return limits;
      }()),
      engine_(std::move(engine)),
      ctx_(std::move(ctx)),
      address_(fmt::format("{}:{}", settings.host, settings.port)),
      budget_(limits_.max_total_body),
      listener_(std::make_unique<Listener>()),
      pool_(std::make_unique<Pool>()) {
  pool_->capacity = static_cast<size_t>(limits_.handler_threads + limits_.waiting_requests);
}

Server::~Server() {
  // Threads that no shutdown joined (there was none, or it gave up at its deadline) end on
  // their own; the last of them may be running this destructor.
  for (std::thread& t : threads_) {
    if (t.joinable()) t.detach();
  }
}

void Server::Spawn(std::function<void()> body) {
  std::lock_guard lock(mu_);
  threads_.reserve(threads_.size() + 1);  // a started thread is never dropped unjoined
  std::thread t([self = shared_from_this(), body = std::move(body)] {
    body();
    std::lock_guard lock(self->mu_);
    if (--self->running_threads_ == 0) self->cv_.notify_all();
  });
  ++running_threads_;
  if (detach_threads_) {
    t.detach();
  } else {
    threads_.push_back(std::move(t));
  }
}

void Server::Start(FailureFunc on_failure) {
  Spawn([this, on_failure = std::move(on_failure)] { Serve(on_failure); });
}

Result<int> Server::WaitListening() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return bound_ || failure_ || serving_done_; });
  if (failure_) return failure_;
  if (!bound_) return Error("server closed");
  return port_;
}

int Server::open_connections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(conns_.size());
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
  error_code ec;
  if (!settings_.cert_file.empty() && !settings_.key_file.empty()) {
    l.tls.emplace(asio::ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(l.tls->native_handle(), TLS1_2_VERSION);
    l.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
    l.tls->use_certificate_chain_file(settings_.cert_file, ec);
    if (ec) return fail(Error(fmt::format("open {}: {}", settings_.cert_file, ec.message())));
    l.tls->use_private_key_file(settings_.key_file, asio::ssl::context::pem, ec);
    if (ec) return fail(Error(fmt::format("open {}: {}", settings_.key_file, ec.message())));
    if (Error err = RequireClientCertificates(*l.tls, settings_.client_ca_file)) return fail(err);
  }

  tcp::endpoint endpoint;
  std::string host = settings_.host;
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (settings_.port < 0 || settings_.port > 65535) {
    return fail(Error(fmt::format("listen tcp {}: address {}: invalid port", address_, address_)));
  }
  const auto port = static_cast<unsigned short>(settings_.port);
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
  // The port is read while this thread alone uses the acceptor: once the I/O threads run, a
  // shutdown may close it at any moment.
  unsigned short bound_port = 0;
  if (!ec) bound_port = l.acceptor.local_endpoint(ec).port();
  if (ec) return fail(Error(fmt::format("listen tcp {}: bind: {}", address_, ec.message())));

  l.on_failure = on_failure;
  {
    // The first accept is queued before any I/O thread runs, so the context cannot run out of
    // work (and stop for good) before it has run. A shutdown that came first has let the
    // threads go already: they end once that accept finds the shutdown.
    std::lock_guard lock(mu_);
    l.work.emplace(l.io.get_executor());
    asio::post(l.strand, [self = shared_from_this()] { self->Accept(); });
    if (shutting_down_) l.work.reset();
  }
  try {
    for (int i = 0; i < limits_.handler_threads; ++i) {
      Spawn([this] {
        Pool& p = *pool_;
        for (;;) {
          std::function<void()> job;
          {
            std::unique_lock lock(p.mu);
            p.cv.wait(lock, [&] { return p.stop || !p.queue.empty(); });
            if (p.queue.empty()) return;
            job = std::move(p.queue.front());
            p.queue.pop_front();
          }
          job();
          std::lock_guard lock(p.mu);
          --p.admitted;
        }
      });
    }
    for (int i = 1; i < limits_.io_threads; ++i) Spawn([this] { RunIO(); });
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(pool_->mu);
      pool_->stop = true;
    }
    pool_->cv.notify_all();
    l.io.stop();
    return fail(Error(fmt::format("http: cannot start the server's threads: {}", e.what())));
  }
  {
    std::lock_guard lock(mu_);
    bound_ = true;
    port_ = bound_port;
  }
  cv_.notify_all();
  RunIO();
  std::lock_guard lock(mu_);
  serving_done_ = true;
  cv_.notify_all();
}

void Server::RunIO() {
  for (;;) {
    try {
      listener_->io.run();
      return;
    } catch (const std::exception& e) {
      // A step that failed (out of memory) loses its connection, not the server.
      log::WithContext(ctx_).Logf(log::kError, "http: serving failed: {}", e.what());
    }
  }
}

void Server::Accept() {
  Listener& l = *listener_;
  {
    std::lock_guard lock(mu_);
    if (shutting_down_) {
      error_code ec;
      l.acceptor.close(ec);
      return;
    }
    if (conns_.size() >= static_cast<size_t>(limits_.max_connections)) {
      // New clients wait in the listen backlog until a connection ends (see Forget).
      accept_paused_ = true;
      return;
    }
  }
  l.acceptor.async_accept(asio::make_strand(l.io),
                          [self = shared_from_this()](const error_code& ec, tcp::socket sock) {
                            self->OnAccept(ec, std::move(sock));
                          });
}

void Server::OnAccept(const error_code& ec, tcp::socket sock) {
  Listener& l = *listener_;
  if (ec) {
    {
      std::lock_guard lock(mu_);
      if (shutting_down_) {
        error_code ignored;
        l.acceptor.close(ignored);
        return;
      }
    }
    if (IsTemporaryAcceptError(ec)) {
      l.backoff = l.backoff.count() == 0 ? std::chrono::milliseconds(5)
                                         : std::min(l.backoff * 2, std::chrono::milliseconds(1000));
      l.backoff_timer.expires_after(l.backoff);
      l.backoff_timer.async_wait(
          [self = shared_from_this()](const error_code&) { self->Accept(); });
      return;
    }
    const Error err(fmt::format("accept tcp {}: {}", address_, ec.message()));
    {
      std::lock_guard lock(mu_);
      failure_ = err;
    }
    if (l.on_failure) l.on_failure(err);
    return;
  }
  l.backoff = std::chrono::milliseconds(0);
  std::string ip = ClientIP(sock);
  std::shared_ptr<Conn> conn;
  std::function<void()> begin;
  if (l.tls) {
    using S = Session<beast::ssl_stream<beast::tcp_stream>>;
    auto s = std::make_shared<S>(shared_from_this(),
                                 beast::ssl_stream<beast::tcp_stream>(std::move(sock), *l.tls),
                                 std::move(ip));
    conn = s;
    begin = [s] { s->Begin(); };
  } else {
    using S = Session<beast::tcp_stream>;
    auto s =
        std::make_shared<S>(shared_from_this(), beast::tcp_stream(std::move(sock)), std::move(ip));
    conn = s;
    begin = [s] { s->Begin(); };
  }
  {
    std::lock_guard lock(mu_);
    if (shutting_down_) return;  // the socket closes with the session
    conns_.insert(conn.get());
  }
  asio::post(conn->executor(), std::move(begin));
  Accept();
}

bool Server::KeepAlive() const {
  std::lock_guard lock(mu_);
  return !shutting_down_;
}

bool Server::SetIdle(Conn& conn) {
  std::lock_guard lock(mu_);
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

void Server::Forget(Conn& conn) {
  bool resume = false;
  {
    std::lock_guard lock(mu_);
    if (!conn.idle) {
      conn.idle = true;
      --active_;
    }
    if (conns_.erase(&conn) == 0) return;
    if (accept_paused_ && !shutting_down_ &&
        conns_.size() < static_cast<size_t>(limits_.max_connections)) {
      accept_paused_ = false;
      resume = true;
    }
    if (shutting_down_ && conns_.empty()) ReleaseThreadsLocked();
    cv_.notify_all();
  }
  if (resume) asio::post(listener_->strand, [self = shared_from_this()] { self->Accept(); });
}

bool Server::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->stop || pool_->admitted >= pool_->capacity) return false;
    pool_->queue.push_back(std::move(job));
    ++pool_->admitted;
  }
  pool_->cv.notify_one();
  return true;
}

void Server::ReleaseThreadsLocked() {
  listener_->work.reset();
  {
    std::lock_guard lock(pool_->mu);
    pool_->stop = true;
  }
  pool_->cv.notify_all();
}

Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  shutting_down_ = true;
  // Stop listening now: new clients are refused from here on, and a pending accept ends.
  if (listener_->acceptor.is_open()) {
    ::shutdown(listener_->acceptor.native_handle(), SHUT_RDWR);
  }
  if (bound_ && !serving_done_) {
    asio::post(listener_->strand, [self = shared_from_this()] {
      error_code ec;
      self->listener_->acceptor.close(ec);
      self->listener_->backoff_timer.cancel();
    });
  }
  for (Conn* conn : conns_) {
    if (conn->idle && !conn->closed) {
      conn->closed = true;
      if (auto alive = conn->weak_from_this().lock()) {
        asio::post(alive->executor(), [alive] { alive->CloseIfIdle(); });
      }
    }
  }
  if (conns_.empty()) ReleaseThreadsLocked();
  const bool done = cv_.wait_until(lock, deadline, [&] { return active_ == 0; });
  // With no request left, the connections still open are idle ones closing, and the threads
  // end once they are gone: they are joined, so that each has also run what the libraries do
  // at a thread's end (OpenSSL's per-thread clean-up takes a lock that its clean-up at the
  // process exit frees). Threads that serve requests still in progress, or that do not end
  // within kThreadsEndLimit, are left to the process exit.
  const bool ended =
      done && cv_.wait_until(lock, std::max(deadline, Clock::now() + kThreadsEndLimit),
                             [&] { return running_threads_ == 0; });
  if (!ended) detach_threads_ = true;  // threads started from here on too
  std::vector<std::thread> threads = std::move(threads_);
  threads_.clear();
  lock.unlock();
  for (std::thread& t : threads) {
    if (ended) {
      t.join();
    } else {
      t.detach();
    }
  }
  if (!done) return Error("context deadline exceeded");
  return {};
}

Result<ScopedCleanup> InitHTTPServer(const Context& ctx, const ServerSettings& settings,
                                     std::shared_ptr<const Engine> engine,
                                     Server::FailureFunc on_failure) {
  if (!settings.client_ca_file.empty() &&
      (settings.cert_file.empty() || settings.key_file.empty())) {
    return Error("client certificates (" + settings.client_ca_file +
                 ") need HTTPS: the server's certificate and key files are not both set");
  }
  auto server = Server::New(settings, std::move(engine), ctx, ServerLimitsFor(settings));
  server->Start(std::move(on_failure));
  const int timeout = settings.shutdown_timeout;
  return ScopedCleanup([server, ctx, timeout] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    if (Error err = server->Shutdown(deadline)) {
      log::WithContext(ctx).Log(log::kError, err.message());
    }
  });
}

}  // namespace vandrel::http
