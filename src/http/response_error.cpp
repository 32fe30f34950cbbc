/*
 * Defines the shared error values and the filler behind NewResponse and its 400 variants. Those
 * turn each argument into text beforehand, so FillFormat only splices strings and %s, %d and %v
 * act alike.
 */
#include "http/response_error.h"

namespace vandrel::http {

// The fields are Code, Message, StatusCode and ERR. ERR is empty in all of these, so ResError logs
// nothing for one passed as it stands.
const ResponseError ErrBadRequest{400, "请求发生错误", 400, std::nullopt};
const ResponseError ErrInvalidParent{400, "无效的父级节点", 400, std::nullopt};
const ResponseError ErrNotAllowDeleteWithChild{400, "含有子级，不能删除", 400, std::nullopt};
const ResponseError ErrNotAllowDelete{400, "资源不允许删除", 400, std::nullopt};
const ResponseError ErrInvalidUserName{400, "无效的用户名", 400, std::nullopt};
const ResponseError ErrInvalidPassword{400, "无效的密码", 400, std::nullopt};
const ResponseError ErrInvalidUser{400, "无效的用户", 400, std::nullopt};
const ResponseError ErrUserDisable{400, "用户被禁用，请联系管理员", 400, std::nullopt};
const ResponseError ErrNoPerm{401, "无访问权限", 401, std::nullopt};
const ResponseError ErrInvalidToken{401, "令牌失效", 401, std::nullopt};
const ResponseError ErrNotToken{401, "未找到令牌", 401, std::nullopt};
const ResponseError ErrNotFound{404, "资源不存在", 404, std::nullopt};
const ResponseError ErrMethodNotAllow{405, "方法不被允许", 405, std::nullopt};
const ResponseError ErrTooManyRequests{429, "请求过于频繁", 429, std::nullopt};
const ResponseError ErrInternalServer{500, "服务器发生错误", 500, std::nullopt};

std::string FillFormat(std::string_view format, const std::vector<std::string>& args) {
  // This return also leaves "%%" doubled: "100%%" becomes "100%" only when there is an argument.
  if (args.empty()) return std::string(format);
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    const char verb = format[i + 1];
    if (verb == '%') {
      out += '%';
      ++i;
    } else if ((verb == 's' || verb == 'd' || verb == 'v') && next < args.size()) {
      out += args[next++];
      ++i;
    } else {
      // Only the percent sign is copied; the next round handles the character after it. With the
      // single argument "a", "%s %s" gives "a %s".
      out += c;
    }
  }
  return out;
}

}  // namespace vandrel::http
