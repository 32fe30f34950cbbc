// ResponseError: an error meant for the HTTP client. It carries the HTTP status, the
// application code and message sent in the error body, and optionally the underlying error
// that made it (which decides whether and how ResError logs it). The fifteen predefined
// values below are shared by the whole service; they are constants, so an answer that needs a
// variant of one works on a copy.
//
// Thread safety: plain values; the predefined ones are immutable and may be read from any
// thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vandrel::http {

struct ResponseError {
  int64_t Code = 0;
  std::string Message;
  int64_t StatusCode = 0;
  std::optional<Error> ERR;  // the underlying error, when there is one

  // The text of ERR when present, else Message.
  std::string Text() const { return ERR ? ERR->message() : Message; }
};

extern const ResponseError ErrBadRequest;               // 400 "请求发生错误"
extern const ResponseError ErrInvalidParent;            // 400 "无效的父级节点"
extern const ResponseError ErrNotAllowDeleteWithChild;  // 400 "含有子级，不能删除"
extern const ResponseError ErrNotAllowDelete;           // 400 "资源不允许删除"
extern const ResponseError ErrInvalidUserName;          // 400 "无效的用户名"
extern const ResponseError ErrInvalidPassword;          // 400 "无效的密码"
extern const ResponseError ErrInvalidUser;              // 400 "无效的用户"
extern const ResponseError ErrUserDisable;      // 400 "用户被禁用，请联系管理员"
extern const ResponseError ErrNoPerm;           // 401 "无访问权限"
extern const ResponseError ErrInvalidToken;     // 401 "令牌失效"
extern const ResponseError ErrNotToken;         // 401 "未找到令牌"
extern const ResponseError ErrNotFound;         // 404 "资源不存在"
extern const ResponseError ErrMethodNotAllow;   // 405 "方法不被允许"
extern const ResponseError ErrTooManyRequests;  // 429 "请求过于频繁"
extern const ResponseError ErrInternalServer;   // 500 "服务器发生错误"

// Fills `format` the way the platform's services do: each %s, %d and %v takes the next
// argument's text, "%%" is a percent sign, and anything else stays as written. A format with
// no arguments is returned unchanged. Arguments are never read as formats themselves.
std::string FillFormat(std::string_view format, const std::vector<std::string>& args);

namespace internal {
template <class T>
std::string ArgText(const T& arg) {
  return fmt::format("{}", arg);
}
}  // namespace internal

// A response error with the given code and HTTP status, the filled format as Message, no ERR.
template <class... Args>
ResponseError NewResponse(int64_t code, int64_t status, std::string_view format,
                          const Args&... args) {
  return ResponseError{code, FillFormat(format, {internal::ArgText(args)...}), status,
                       std::nullopt};
}

// NewResponse with code and status 400.
template <class... Args>
ResponseError New400Response(std::string_view format, const Args&... args) {
  return NewResponse(400, 400, format, args...);
}

// New400Response that keeps `err` as the underlying error.
template <class... Args>
ResponseError Wrap400Response(Error err, std::string_view format, const Args&... args) {
  ResponseError r = New400Response(format, args...);
  r.ERR = std::move(err);
  return r;
}

}  // namespace vandrel::http
