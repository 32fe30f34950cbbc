// Error values. Functions that can fail return Error (or Result<T>, a value or an Error)
// instead of throwing; the caller adds its own context in front of the cause's text
// (Prefixed, which keeps whether the failure is transient), exactly as the operator sees it.
// Error and Result are plain values: copy them freely between threads.
//
// Testing them reads differently on purpose:
//   if (Error err = f()) return err;       // an Error converts to true when it is a FAILURE
//   if (!r.ok()) return r.error();         // a Result is tested with ok() only
//   if (err.kind() == ErrorKind::kTooLarge) // a caller deciding what to do decides by kind
// A Result has no conversion to bool, so `if (result)` does not compile rather than meaning
// the opposite of `if (error)`.
#pragma once

#include <cassert>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vandrel {

// What kind of failure an Error is, where a caller decides by it: callers decide by kind (and
// transient()), never by the text. Most failures need no kind of their own (kOther); the texts
// users see never depend on it.
enum class ErrorKind {
  kOther,
  // Nothing is stored under the key asked for (a Redis nil answer): an answer, not a failure of
  // the peer.
  kNotFound,
  // The server answered, but the statement lost to another session: a deadlock, a lock wait or
  // the server's own statement limit. Transient, yet no outage of the server.
  kContention,
  // The server (or its client library) refused the statement as too large to send.
  kTooLarge,
};

// [[nodiscard]]: a failure dropped without a look is a defect; code that means to drop one says
// so with a cast to void and the reason.
class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message) : message_(std::move(message)), failed_(true) {}

  // A failure of the peer rather than of the request: the server could not be reached, went
  // away, ran out of connections or time, or asked to be tried again (a deadlock, a
  // fail-over). The same request may well succeed later.
  static Error Transient(std::string message) {
    Error err(std::move(message));
    err.transient_ = true;
    return err;
  }

  // A transient failure of the kContention kind.
  static Error Contention(std::string message) {
    Error err = Transient(std::move(message));
    err.kind_ = ErrorKind::kContention;
    return err;
  }

  // True when this holds a FAILURE (the opposite of ok()).
  explicit operator bool() const { return failed_; }
  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

  bool transient() const { return transient_; }
  ErrorKind kind() const { return kind_; }
  // The same failure as another kind; transient stays as it is.
  Error OfKind(ErrorKind kind) const {
    Error err = *this;
    err.kind_ = kind;
    return err;
  }
  // How long the caller should wait before the same request is tried again, when whoever
  // classified the failure decided so; none when a retry is not worth a wait of its own.
  const std::optional<std::chrono::milliseconds>& retry_back_off() const { return back_off_; }
  Error WithRetryBackOff(std::chrono::milliseconds back_off) const {
    Error err = *this;
    err.back_off_ = back_off;
    return err;
  }
  // The same failure with `prefix` before its text; the classification carries over.
  Error Prefixed(std::string_view prefix) const {
    Error err = *this;
    err.message_.insert(0, prefix);
    return err;
  }

 private:
  std::string message_;
  bool failed_ = false;
  bool transient_ = false;
  ErrorKind kind_ = ErrorKind::kOther;
  std::optional<std::chrono::milliseconds> back_off_;
};

// Result<T> holds either a T or a failing Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : v_(std::move(error)) { assert(std::get<Error>(v_)); }  // NOLINT

  bool ok() const { return v_.index() == 0; }

  // REQUIRES: ok()
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // REQUIRES: !ok()
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace vandrel
