// Error values. Functions that can fail return Error (or Result<T>, a value or an Error)
// instead of throwing; the caller adds its own context by building a new Error whose
// text is its message followed by the cause's text, exactly as the operator sees it.
// Error and Result are plain values: copy them freely between threads.
//
// Testing them reads differently on purpose:
//   if (Error err = f()) return err;       // an Error converts to true when it is a FAILURE
//   if (!r.ok()) return r.error();         // a Result is tested with ok() only
// A Result has no conversion to bool, so `if (result)` does not compile rather than meaning
// the opposite of `if (error)`.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vandrel {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message) : message_(std::move(message)), failed_(true) {}

  // True when this holds a FAILURE (the opposite of ok()).
  explicit operator bool() const { return failed_; }
  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
  bool failed_ = false;
};

// Result<T> holds either a T or a failing Error.
template <class T>
class Result {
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
