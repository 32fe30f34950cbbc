/*
 * Builds JSON answers and cuts the first JSON value out of a request body. The error overloads
 * narrow down to the one taking a ResponseError, which, like the value writers, ends in
 * ResJSONBytes, where the answer is stored, written and the chain stopped. On the way in,
 * ReadFirstJSONValue fetches the text, FirstJSONValue finds where the value ends, and only that
 * slice is decoded, so whatever follows it is ignored.
 */
#include "http/response.h"

#include "log/log.h"

namespace vandrel::http {
namespace {

constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True for characters that end a bare literal (number, true, false, null).
bool EndsLiteral(char c) {
  return IsBlank(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}' ||
         c == '"';
}

}  // namespace

void ResJSONBytes(Request& r, int status, std::string bytes) {
  // The store gets its own copy first, because the next line moves `bytes` into the answer.
  r.Set(kResBodyKey, bytes);
  r.Write(status, kJSONContentType, std::move(bytes));
  r.Abort();
}

void ResJSON(Request& r, int status, const json::Value& value) {
  auto bytes = json::Marshal(value);
  if (!bytes.ok()) throw EncodeFault(bytes.error().message());
  ResJSONBytes(r, status, std::move(*bytes));
}

void ResError(Request& r, const ResponseError& chosen) {
  // Work on a copy: the predefined errors are shared by every request.
  ResponseError err = chosen;
  if (err.ERR) {
    const std::string& text = err.ERR->message();
    if (err.Message.empty()) err.Message = text;
    if (err.StatusCode >= 400 && err.StatusCode < 500) {
      log::WithContext(r.ctx()).Log(log::kWarning, text);
    } else if (err.StatusCode >= 500) {
      log::WithContext(NewStackContext(r.ctx(), text)).Log(log::kError, text);
    }
  }
  ResJSONRecord(r, static_cast<int>(err.StatusCode), ErrorItem{err.Code, err.Message});
}

void ResError(Request& r, const Error& err) {
  if (!err) {
    ResError(r);
    return;
  }
  ResponseError wrapped = ErrBadRequest;
  wrapped.ERR = err;
  wrapped.Message = err.message();
  ResError(r, wrapped);
}

void ResError(Request& r) { ResError(r, ErrInternalServer); }

std::string GetUserID(const Request& r) {
  const std::any* v = r.Get(kUserIDKey);
  if (v == nullptr) return {};
  // The pointer form of any_cast yields null for another type instead of throwing.
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  return {};
}

std::string_view FirstJSONValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  const size_t start = i;
  if (i >= text.size()) return text.substr(start);
  const char first = text[i];
  if (first == '{' || first == '[' || first == '"') {
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        if (c == '\\') {
          // Skips the escaped character, so that \" does not end the string.
          ++i;
        } else if (c == '"') {
          in_string = false;
          if (depth == 0) return text.substr(start, i + 1 - start);
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // Bracket kinds are not compared: [1} comes back whole and is left to the decoder.
        if (--depth <= 0) return text.substr(start, i + 1 - start);
      }
    }
    return text.substr(start);
  }
  // The first character is taken whatever it is, so a stray comma gives a one-character slice, not
  // an empty one; "12,3" gives "12".
  ++i;
  while (i < text.size() && !EndsLiteral(text[i])) ++i;
  return text.substr(start, i - start);
}

Result<std::optional<json::Value>> ReadFirstJSONValue(Request& r) {
  // The body stored by the body-copy layer is looked at in place, not copied.
  Error read_err;
  std::string_view text = r.ReadAllBodyView(&read_err);
  // A body that stopped short (over its limit) may still hold a whole first value.
  if (read_err) {
    const std::any* stored = r.Get(kReqBodyKey);
    if (stored == nullptr || std::any_cast<std::string>(stored) == nullptr) return read_err;
    text = *std::any_cast<std::string>(stored);
  }
  size_t blanks = 0;
  while (blanks < text.size() && IsBlank(text[blanks])) ++blanks;
  if (blanks == text.size()) {
    if (read_err) return read_err;
    return Error("EOF");
  }
  const std::string_view first = FirstJSONValue(text);
  // After a failed read the value counts as complete when text follows it or it ends in a closing
  // bracket or quote (a lone opening quote does not count). A bare 12 at the very end could be the
  // start of 123, so the read error is returned instead.
  const bool closed = first.data() + first.size() < text.data() + text.size() ||
                      (!first.empty() && (first.back() == '}' || first.back() == ']' ||
                                          (first.size() > 1 && first.back() == '"')));
  if (read_err && !closed) return read_err;
  auto value = json::Unmarshal(first);
  if (!value.ok()) return value.error();
  if (value->is_null()) return std::optional<json::Value>();
  return std::optional<json::Value>(std::move(*value));
}

}  // namespace vandrel::http
