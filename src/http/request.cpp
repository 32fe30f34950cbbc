/*
 * Holds one request with its pending response while a chain of handlers runs over both.
 * SetHandlers installs the chain and resets the position, Next advances it, and Abort moves the
 * position past any handler. The body is read through a replaceable reader: first the one passed
 * to the constructor, later perhaps one over bytes kept in the request's value store. BodyBudget
 * is an atomic counter shared between requests, and a BodyReservation records how much of it one
 * holder has taken. The free functions check body framing, decode percent escapes and normalise
 * header names.
 */
#include "http/request.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vandrel::http {
namespace {

// Chain positions at or past this value mean "aborted".
constexpr size_t kAbortIndex = std::numeric_limits<size_t>::max() / 2;

// Returns -1 for a character that is no hex digit; PercentDecode relies on this to reject an
// escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The punctuation that HTTP permits in a header field name besides letters and digits.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The body-copy layer's bytes, read from the value store where the access log finds them too.
class StoredBody : public BodyReader {
 public:
  StoredBody(const std::string* bytes, bool too_large, Request* r)
      : bytes_(bytes), too_large_(too_large), r_(r) {}

  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ < bytes_->size()) {
      const size_t k = std::min(n, bytes_->size() - pos_);
      std::memcpy(buf, bytes_->data() + pos_, k);
      pos_ += k;
      return k;
    }
    // The stored bytes are handed out first, and the error comes on the read after the last of
    // them. A reader that stops early never sees it.
    if (too_large_) return TooLarge();
    return size_t{0};
  }

  std::optional<std::string_view> View(Error* err) override {
    // Hands out the unread rest even when the body was cut, so the caller must look at `*err`
    // before taking the view as the whole body. The view points into the value store.
    const std::string_view rest = std::string_view(*bytes_).substr(pos_);
    pos_ = bytes_->size();
    *err = too_large_ ? TooLarge() : Error();
    return rest;
  }

 private:
  // A decompressed body longer than the limit: the connection is not reused after the answer.
  Error TooLarge() {
    r_->CloseAfterReply();
    return Error("http: request body too large");
  }

  // Points at the string inside the value store: setting another value under the same key while
  // this reader is in use would leave it dangling.
  const std::string* const bytes_;
  const bool too_large_;
  Request* const r_;
  size_t pos_ = 0;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Accepts a request without Transfer-Encoding, or with exactly one coding, "chunked" in any letter
// case, on HTTP/1.1 or later and without Content-Length. Thus "gzip, chunked" is refused, as are
// two header fields that each say "chunked", since codings are counted across fields.
bool BodyFramingAccepted(const bhttp::request_header<>& header) {
  size_t codings = 0;
  bool only_chunked = true;
  bool any = false;
  for (const auto& field : header) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    any = true;
    std::string_view rest = field.value();
    for (;;) {
      const size_t comma = rest.find(',');
      const std::string_view coding = Trim(rest.substr(0, comma));
      // An empty element counts too, so "chunked," has two codings and is refused.
      ++codings;
      if (!boost::beast::iequals(coding, "chunked")) only_chunked = false;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!any) return true;
  return codings == 1 && only_chunked && header.version() >= 11 &&
         header.find(bhttp::field::content_length) == header.end();
}

Result<size_t> HeldBody::Read(char* buf, size_t n) {
  if (pos_ < bytes_.size()) {
    const size_t k = std::min(n, bytes_.size() - pos_);
    std::memcpy(buf, bytes_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  // As with a stored body, the bytes that are held come first and the error follows them.
  if (cut_) return Error("http: request body too large");
  return size_t{0};
}

std::optional<std::string> HeldBody::Take(bool* cut) {
  // Bytes can be handed over whole only before the first read; after that the caller gets nullopt
  // and must read the rest.
  if (pos_ != 0) return std::nullopt;
  *cut = cut_;
  std::string out = std::move(bytes_);
  bytes_.clear();
  // With the bytes and the mark gone, a later Read reports a plain end of body; the duty to act on
  // the cut passes to the caller through `*cut`.
  cut_ = false;
  return out;
}

std::optional<std::string_view> HeldBody::View(Error* err) {
  const std::string_view rest = std::string_view(bytes_).substr(pos_);
  pos_ = bytes_.size();
  *err = cut_ ? Error("http: request body too large") : Error();
  return rest;
}

bool BodyBudget::TryTake(int64_t n) {
  int64_t used = used_.load(std::memory_order_relaxed);
  do {
    // Compares with the room left instead of adding first, so a huge `n` cannot overflow. With a
    // cap of 100 and 90 used, 20 is refused because only 10 remain. A failed exchange reloads
    // `used`, so the test is repeated on the current value.
    if (n > cap_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

BodyReservation::BodyReservation(BodyReservation&& other) noexcept
    : budget_(other.budget_), held_(other.held_) {
  // The amount must have one holder; left in both objects, it would be given back twice.
  other.held_ = 0;
}

BodyReservation& BodyReservation::operator=(BodyReservation&& other) noexcept {
  if (this != &other) {
    // What this object holds goes back to its old budget before the pointer changes; afterwards it
    // would be credited to the wrong one.
    ShrinkTo(0);
    budget_ = other.budget_;
    held_ = other.held_;
    other.held_ = 0;
  }
  return *this;
}

bool BodyReservation::Grow(int64_t n) {
  if (n <= 0) return true;
  // Without a budget nothing is refused, yet the amount is still recorded. On refusal held_ is
  // unchanged, so what was taken earlier stays reserved.
  if (budget_ != nullptr && !budget_->TryTake(n)) return false;
  held_ += n;
  return true;
}

void BodyReservation::ShrinkTo(int64_t n) {
  // Never grows the reservation: a target at or above the held amount changes nothing.
  if (n >= held_) return;
  if (budget_ != nullptr) budget_->Give(held_ - n);
  held_ = std::max<int64_t>(n, 0);
}

Request::Request(const Header& header, std::string path, std::string client_ip, BodyReader* body)
    : header_(header), path_(std::move(path)), client_ip_(std::move(client_ip)), body_(body) {}

std::string_view Request::RawQuery() const {
  const std::string_view target = Target();
  // Splits at the first '?', so "/a?x=1?y" gives "x=1?y".
  const size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::string Request::GetHeader(std::string_view name) const {
  const auto it = header_.find(boost::beast::string_view(name.data(), name.size()));
  // A missing header and an empty one both give an empty string.
  if (it == header_.end()) return {};
  return std::string(it->value());
}

// Returns the first pair with this name whose value decodes: for "a=%zz&a=1" the name "a" gives
// "1". A name without '=', a missing name and an empty value all give an empty string.
std::string Request::Query(std::string_view name) const {
  std::string_view rest = RawQuery();
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // A pair holding ';' is malformed and skipped, as the platform's query parser does.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    if (!key.ok() || *key != name) continue;
    auto value = PercentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!value.ok()) continue;
    return std::move(*value);
  }
  return {};
}

Result<std::string> Request::ReadAllBody() {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto n = body_->Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    // A count of zero marks the end of the body; a read error discards what was gathered so far.
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

std::string_view Request::ReadAllBodyView(Error* err) {
  // A reader that can lend its bytes avoids the copy. Otherwise they are collected in read_body_,
  // and the returned view is valid until the next call that refills it.
  if (auto view = body_->View(err)) return *view;
  auto all = ReadAllBody();
  *err = all.ok() ? Error() : all.error();
  // A failed read keeps nothing of its own; what the body-copy layer stored stays readable
  // through the value store.
  read_body_ = all.ok() ? std::move(*all) : std::string();
  return read_body_;
}

void Request::SetStoredBody(std::string bytes, bool too_large) {
  Set(kReqBodyKey, std::move(bytes));
  // The address is taken after the store has the value, since the reader must point at the stored
  // string and not at the argument, which has been moved from.
  const std::string* stored = std::any_cast<std::string>(Get(kReqBodyKey));
  ReplaceBody(std::make_unique<StoredBody>(stored, too_large, this));
}

void Request::ReplaceBody(std::unique_ptr<BodyReader> reader) {
  owned_body_ = std::move(reader);
  // body_ must follow at once: replacing owned_body_ destroys the previous owned reader, to which
  // body_ may still point.
  body_ = owned_body_.get();
}

void Request::Write(int status, std::string_view content_type, std::string body) {
  // A second Write replaces status, content type and body of the first. It does not stop the
  // chain; that takes Abort.
  status_ = status;
  res_header_.set(bhttp::field::content_type,
                  boost::beast::string_view(content_type.data(), content_type.size()));
  res_body_ = std::move(body);
  written_ = true;
}

void Request::ReplaceResponseBody(std::string body) { res_body_ = std::move(body); }

void Request::AbortWithStatus(int status) {
  status_ = status;
  // Drops a body written earlier but leaves response headers already set in place.
  res_body_.clear();
  written_ = true;
  Abort();
}

void Request::Next() {
  if (chain_ == nullptr) return;
  // The position is shared by nested calls. With handlers A, B, C, where A calls Next, the inner
  // loop runs B and C and leaves the index at 3; back in A's loop it becomes 4, so nothing runs
  // twice. A handler that does not call Next is still followed by the next one, unless it aborts.
  ++index_;
  while (index_ < chain_->size()) {
    (*chain_)[index_](*this);
    ++index_;
  }
}

// Handlers already running are not interrupted; they finish after their Next() returns. The value
// is half the range, so the increments in Next() cannot wrap it back to the start.
void Request::Abort() { index_ = kAbortIndex; }

bool Request::IsAborted() const { return index_ >= kAbortIndex; }

void Request::SetHandlers(const HandlersChain* chain) {
  chain_ = chain;
  // Next() moves to the first handler.
  index_ = static_cast<size_t>(-1);
}

void Request::Set(std::string_view key, std::any value) {
  values_.insert_or_assign(std::string(key), std::move(value));
}

const std::any* Request::Get(std::string_view key) const {
  const auto it = values_.find(key);
  // Null when the key is absent. The pointer refers to the stored value itself, so later changes
  // to that entry show through it.
  return it == values_.end() ? nullptr : &it->second;
}

Result<std::string> PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must be present: "%4" at the end of the text fails, while "%41" becomes "A".
      if (i + 2 >= text.size()) {
        return Error("invalid URL escape \"" + std::string(text.substr(i)) + "\"");
      }
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) {
        return Error("invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"");
      }
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own increment then passes the last of them.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    // A name with a character outside the token set, such as a space, is returned unchanged rather
    // than partly rewritten.
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The letter after each '-' is raised and the others are lowered: "x-REQUEST-id" becomes
    // "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

}  // namespace vandrel::http
