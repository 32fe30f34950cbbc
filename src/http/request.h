// Request: one HTTP exchange as it passes through the router's handler chain. It holds the
// incoming request line and headers, the source of the body, the answer being built (status,
// headers, body; sent by the server after the chain returns), the request's log context, the
// request-scoped value store ("service/req-body", "service/res-body", "service/user-id") and
// the chain position (Next, Abort).
//
// Thread safety: a Request belongs to the handler thread serving it; nothing in it is shared
// except the BodyBudget its reservation draws on.
#pragma once

#include <any>
#include <atomic>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "log/context.h"

namespace vandrel::http {

namespace bhttp = boost::beast::http;

// Keys of the request-scoped value store.
inline constexpr std::string_view kReqBodyKey = "service/req-body";  // std::string (bytes)
inline constexpr std::string_view kResBodyKey = "service/res-body";  // std::string (bytes)
inline constexpr std::string_view kUserIDKey = "service/user-id";    // std::string

// A cap on the request-body bytes that all requests of one server hold in memory together
// (the bytes read from the connections and the bytes of decompressed bodies).
//
// Thread safety: safe for concurrent use; the count is atomic.
class BodyBudget {
 public:
  explicit BodyBudget(int64_t cap) : cap_(cap) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `n` bytes when that keeps the total within the cap; false (nothing taken) otherwise.
  bool TryTake(int64_t n);
  void Give(int64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  int64_t used() const { return used_.load(std::memory_order_relaxed); }
  int64_t cap() const { return cap_; }

 private:
  const int64_t cap_;
  std::atomic<int64_t> used_{0};
};

// The bytes of a BodyBudget that one request holds; they go back to the budget when the
// reservation ends. A reservation without a budget grants everything.
//
// Thread safety: none; it moves with the request it belongs to.
class BodyReservation {
 public:
  BodyReservation() = default;
  // REQUIRES: `budget` outlives the reservation.
  explicit BodyReservation(BodyBudget* budget) : budget_(budget) {}
  BodyReservation(BodyReservation&& other) noexcept;
  BodyReservation& operator=(BodyReservation&& other) noexcept;
  ~BodyReservation() { ShrinkTo(0); }

  // Holds `n` more bytes; false (nothing changed) when the budget has no room for them.
  bool Grow(int64_t n);
  // Gives back what is held beyond `n` bytes.
  void ShrinkTo(int64_t n);
  int64_t held() const { return held_; }

 private:
  BodyBudget* budget_ = nullptr;
  int64_t held_ = 0;
};

// Where a request's body bytes come from: the bytes the server read ahead at first; the
// body-copy layer replaces them with the bytes it stored.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `n` bytes into `buf`: the count read (0 at the end of the body) or an error.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // When nothing has been read yet and the body is held in memory: hands the bytes over (the
  // reader is then at its end) and sets `*cut` when the body went on beyond them. Otherwise
  // nothing; the body must then be read with Read.
  virtual std::optional<std::string> Take(bool* /*cut*/) { return std::nullopt; }
  // The unread rest of a body held in memory, without a copy, valid while the reader lives;
  // the reader is then at its end, and `*err` gets the error that reading past the held bytes
  // gives. Otherwise nothing.
  virtual std::optional<std::string_view> View(Error* /*err*/) { return std::nullopt; }
};

// The bytes read ahead of the engine (by the server), with whether the body went on beyond
// them. Take hands them over without a copy; reading past them fails with "http: request body
// too large".
class HeldBody : public BodyReader {
 public:
  HeldBody(std::string bytes, bool cut) : bytes_(std::move(bytes)), cut_(cut) {}
  Result<size_t> Read(char* buf, size_t n) override;
  std::optional<std::string> Take(bool* cut) override;
  std::optional<std::string_view> View(Error* err) override;

 private:
  std::string bytes_;
  bool cut_;
  size_t pos_ = 0;
};

// Whether a request's body framing is one the server reads exactly as every peer on the path
// would: no "Transfer-Encoding", or exactly "chunked" (any letter case) on HTTP/1.1 without
// "Content-Length". Anything else ("xchunked", "gzip", "chunked, gzip", an empty value, a
// second coding, HTTP/1.0) could let body bytes be taken for the next request, and is refused.
bool BodyFramingAccepted(const bhttp::request_header<>& header);

class Request;
using HandlerFunc = std::function<void(Request&)>;
using HandlersChain = std::vector<HandlerFunc>;

class Request {
 public:
  using Header = bhttp::request_header<>;

  // REQUIRES: `header` and `body` outlive the Request; `path` is the percent-decoded path of
  // the target.
  Request(const Header& header, std::string path, std::string client_ip, BodyReader* body);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // ---- The incoming request ----
  const Header& header() const { return header_; }
  std::string_view Method() const { return header_.method_string(); }
  // The target as received: path and query, still encoded.
  std::string_view Target() const { return header_.target(); }
  // The decoded URL path (what routes are matched against).
  const std::string& Path() const { return path_; }
  std::string_view RawQuery() const;
  // The first value of header `name` (any letter case), or empty text.
  std::string GetHeader(std::string_view name) const;
  // The host part of the peer address.
  const std::string& ClientIP() const { return client_ip_; }
  // The first value of query parameter `name`, decoded; empty text when absent.
  std::string Query(std::string_view name) const;
  // The value of the catch-all path parameter, with its leading "/".
  const std::string& Param() const { return param_; }
  void SetParam(std::string value) { param_ = std::move(value); }

  // ---- The body ----
  Result<size_t> ReadBody(char* buf, size_t n) { return body_->Read(buf, n); }
  // Reads the rest of the body.
  Result<std::string> ReadAllBody();
  // Reads the rest of the body and returns it as a view valid while the Request lives; a body
  // held in memory is not copied. `*err` gets the error that ended the reading early (the view
  // then holds what was read before it).
  std::string_view ReadAllBodyView(Error* err);
  // See BodyReader::Take.
  std::optional<std::string> TakeBody(bool* cut) { return body_->Take(cut); }
  // From now on the body comes from `reader` (which the Request keeps).
  void ReplaceBody(std::unique_ptr<BodyReader> reader);
  // Stores `bytes` once under "service/req-body" and lets the rest of the chain read them from
  // there; reading past them fails with "http: request body too large" when `too_large`, and
  // the connection is then closed after the answer.
  // REQUIRES: "service/req-body" is not Set again afterwards.
  void SetStoredBody(std::string bytes, bool too_large);
  // The request's share of the server's body budget (none outside a server). The body-copy
  // layer grows it for the bytes of a decompressed body.
  BodyReservation& body_reservation() { return body_reservation_; }
  void SetBodyReservation(BodyReservation r) { body_reservation_ = std::move(r); }

  // ---- The answer ----
  int status() const { return status_; }
  void SetStatus(int status) { status_ = status; }
  bhttp::fields& ResponseHeader() { return res_header_; }
  const bhttp::fields& ResponseHeader() const { return res_header_; }
  const std::string& ResponseBody() const { return res_body_; }
  // Moves the answer's body out (the server, once the chain is done).
  std::string TakeResponseBody() { return std::move(res_body_); }
  // Sets status, Content-Type and body; the answer counts as written.
  void Write(int status, std::string_view content_type, std::string body);
  // Replaces the body of an answer already written (the compression layer).
  void ReplaceResponseBody(std::string body);
  // Writes the status with no body and stops the chain.
  void AbortWithStatus(int status);
  // Body bytes of the answer as they go to the connection; -1 while nothing is written.
  int64_t WrittenSize() const { return written_ ? static_cast<int64_t>(res_body_.size()) : -1; }
  bool Written() const { return written_; }
  // The connection is closed after this answer (a body read past its limit, a fault).
  void CloseAfterReply() { close_after_reply_ = true; }
  bool close_after_reply() const { return close_after_reply_; }

  // ---- The chain ----
  // Runs the handlers after the current one, in order, until one aborts.
  void Next();
  // No later handler runs.
  void Abort();
  bool IsAborted() const;
  // REQUIRES: `chain` outlives the Request. Resets the position to the start.
  void SetHandlers(const HandlersChain* chain);

  // ---- The log context and the value store ----
  const Context& ctx() const { return ctx_; }
  void SetContext(Context ctx) { ctx_ = std::move(ctx); }
  void Set(std::string_view key, std::any value);
  // The value under `key`, or null.
  const std::any* Get(std::string_view key) const;

 private:
  const Header& header_;
  const std::string path_;
  const std::string client_ip_;
  BodyReader* body_;
  std::unique_ptr<BodyReader> owned_body_;
  BodyReservation body_reservation_;
  std::string read_body_;  // what ReadAllBodyView read from a body not held in memory
  std::string param_;

  int status_ = 200;
  bhttp::fields res_header_;
  std::string res_body_;
  bool written_ = false;
  bool close_after_reply_ = false;

  const HandlersChain* chain_ = nullptr;
  size_t index_ = 0;

  Context ctx_;
  std::map<std::string, std::any, std::less<>> values_;
};

// Decodes %XX escapes (and "+" as a blank when `plus_is_space`). Fails on a malformed escape.
Result<std::string> PercentDecode(std::string_view text, bool plus_is_space);

// The canonical form of a header name: "x-request-id" becomes "X-Request-Id".
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace vandrel::http
