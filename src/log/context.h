// Context: the request- or service-scoped values that log lines carry (trace id, user id,
// tag, stack). A Context is an immutable value; the New*Context functions return a copy
// with one value set, so a Context may be shared between threads without locking.
#pragma once

#include <optional>
#include <string>

namespace vandrel {

class Context {
 public:
  Context() = default;

  const std::string& trace_id() const { return trace_id_; }
  const std::string& user_id() const { return user_id_; }
  const std::string& tag() const { return tag_; }
  // The detailed text of an error recorded for the "stack" field, when one was recorded.
  const std::optional<std::string>& stack() const { return stack_; }

  friend Context NewTraceIDContext(Context ctx, std::string trace_id);
  friend Context NewUserIDContext(Context ctx, std::string user_id);
  friend Context NewTagContext(Context ctx, std::string tag);
  friend Context NewStackContext(Context ctx, std::string stack);

 private:
  std::string trace_id_;
  std::string user_id_;
  std::string tag_;
  std::optional<std::string> stack_;
};

inline Context NewTraceIDContext(Context ctx, std::string trace_id) {
  ctx.trace_id_ = std::move(trace_id);
  return ctx;
}
inline Context NewUserIDContext(Context ctx, std::string user_id) {
  ctx.user_id_ = std::move(user_id);
  return ctx;
}
inline Context NewTagContext(Context ctx, std::string tag) {
  ctx.tag_ = std::move(tag);
  return ctx;
}
inline Context NewStackContext(Context ctx, std::string stack) {
  ctx.stack_ = std::move(stack);
  return ctx;
}

inline const std::string& FromTraceIDContext(const Context& ctx) { return ctx.trace_id(); }
inline const std::string& FromUserIDContext(const Context& ctx) { return ctx.user_id(); }
inline const std::string& FromTagContext(const Context& ctx) { return ctx.tag(); }
inline const std::optional<std::string>& FromStackContext(const Context& ctx) {
  return ctx.stack();
}

}  // namespace vandrel
