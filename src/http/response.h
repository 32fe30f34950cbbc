// The answer writers every handler uses: ResJSON for a value, ResError for an error, plus
// ParseJSON (a JSON request body into a record) and GetUserID. They fix the body forms and
// the content type, decide which errors are logged and at which level, and leave a copy of
// each answer body on the request under "service/res-body" for the access log.
//
// Thread safety: every function works on one Request, on the task serving it.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/request.h"
#include "http/response_error.h"
#include "json/codec.h"

namespace vandrel::http {

// The error body: {"code": ..., "message": ...} at the top level of the answer.
struct ErrorItem {
  static constexpr std::string_view kJsonName = "ErrorItem";
  int64_t Code = 0;
  std::string Message;

  template <class V>
  void Visit(V&& v) {
    v("code", Code);
    v("message", Message);
  }
};

// The body of an answer that only confirms success.
struct StatusResult {
  static constexpr std::string_view kJsonName = "StatusResult";
  std::string Status;  // "OK"

  template <class V>
  void Visit(V&& v) {
    v("status", Status);
  }
};
inline constexpr std::string_view kStatusOK = "OK";

// Thrown by ResJSON when a value cannot be encoded; the fault-catching layer answers 500.
class EncodeFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes already-encoded JSON `bytes` with `status` and stops the chain.
void ResJSONBytes(Request& r, int status, std::string bytes);

// Writes `value` as JSON (members of objects sorted, <>& escaped) and stops the chain.
// Throws EncodeFault for a value that cannot be encoded (NaN, infinities).
void ResJSON(Request& r, int status, const json::Value& value);

// Writes a record with its fields in declaration order and stops the chain.
template <class T>
void ResJSONRecord(Request& r, int status, const T& record) {
  auto bytes = json::MarshalRecord(record);
  if (!bytes.ok()) throw EncodeFault(bytes.error().message());
  ResJSONBytes(r, status, std::move(*bytes));
}

// Answers a response error: its status, and ErrorItem{Code, Message}. When it carries an
// underlying error, an empty Message becomes that error's text, and the text is logged at
// warning level for a status in 400..499, at error level with the "stack" field from 500 up.
void ResError(Request& r, const ResponseError& err);
// Answers any other error as a copy of ErrBadRequest with the error's text as its message
// (logged at warning level). A non-failing `err` counts as absent (500, not logged).
void ResError(Request& r, const Error& err);
// An absent error: 500 "服务器发生错误", not logged.
void ResError(Request& r);

// The value under "service/user-id" when it is a text, else empty text.
std::string GetUserID(const Request& r);

// Reads the request body and decodes its first JSON value. Returns the value, or nothing
// for the literal null; fails with the decoder's text ("EOF" for an empty body).
Result<std::optional<json::Value>> ReadFirstJSONValue(Request& r);

// Decodes the first JSON value of the body into `target` (member names matched exactly first,
// then in any letter case; unknown members ignored; numbers must fit). The literal null leaves
// `target` empty. On failure returns Wrap400Response(decoder error, "解析请求参数发生错误 - %s").
template <class T>
std::optional<ResponseError> ParseJSON(Request& r, std::optional<T>& target) {
  auto value = ReadFirstJSONValue(r);
  Error err;
  if (value.ok()) {
    target.reset();
    if (!value->has_value()) return std::nullopt;
    T record{};
    err = json::DecodeRecord(**value, record);
    if (!err) {
      target = std::move(record);
      return std::nullopt;
    }
  } else {
    err = value.error();
  }
  const std::string text = err.message();
  return Wrap400Response(std::move(err), "解析请求参数发生错误 - %s", text);
}

// The extent of the first JSON value in `text` (leading blanks skipped), or the whole rest of
// the text when no value closes (so that the decoder reports what is wrong with it).
std::string_view FirstJSONValue(std::string_view text);

}  // namespace vandrel::http
