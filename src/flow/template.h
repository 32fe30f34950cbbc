// Template substitution: resolves the templates in a node's settings against the job's
// variables text. Text may hold
//   ${path} and {{path}}                 a process variable, looked up by path;
//   {#expression#} and <js>expression</js>  a JavaScript expression (see script.h);
// a path holding "#$" that names no variable is answered by the platform (extra.h), and
// "@#$" stands for a literal "$".
//
// A text that is exactly one template takes the type of the value it names (a number stays a
// number, an object an object); otherwise each template is replaced by the value's text.
//
// Thread safety: the functions keep no state; concurrent calls on different values are safe
// (also with one ScriptRunner).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "json/codec.h"
#include "json/path.h"
#include "log/context.h"

namespace vandrel::platform {
class Client;
}  // namespace vandrel::platform

namespace vandrel::flow {

class ScriptRunner;

// Platform-backed paths left unresolved. A walk given one answers no path that holds "#$" and
// names no variable: the template that names it stays as written (a script form that uses it
// stays whole and is not run; the other templates of the text are resolved as usual), and the
// path is listed here. Nothing of the platform is asked, the time form included.
//
// Thread safety: none; one walk fills it.
class UnresolvedPaths {
 public:
  // Distinct paths listed at the most; further ones are only counted.
  static constexpr size_t kMaxListed = 100;

  // Lists `path` unless it is listed already.
  void Add(std::string_view path);
  // The distinct paths in the order first met, at most kMaxListed.
  const std::vector<std::string>& paths() const { return paths_; }
  // Distinct paths met beyond kMaxListed (a path met again among them counts again).
  size_t more() const { return more_; }

 private:
  std::vector<std::string> paths_;
  size_t more_ = 0;
};

// Walks `settings` and returns a copy in which every text has been resolved and every "@#$"
// in member names and text results has become "$". Objects and lists keep their shape;
// numbers, booleans and null are kept. The first failing text ends the walk with
// "替换模版[<text>]数据错误,<cause>". `api` may be null (platform-backed paths then fail).
// Script forms are run by `scripts`, under its limits. With `leave`, platform-backed paths
// are left unresolved and listed there (see UnresolvedPaths).
Result<json::Value> ConvertVariable(const Context& ctx, platform::Client* api,
                                    const ScriptRunner& scripts, std::string_view variables,
                                    const json::Value& settings, UnresolvedPaths* leave = nullptr);

// Resolves the script forms of `text`, then its variable forms. A text that is exactly one
// script form gives the script's native value and no variable form is resolved after it.
// Errors of lookups and scripts come back unchanged.
Result<json::Value> TemplateParse(const Context& ctx, platform::Client* api,
                                  const ScriptRunner& scripts, std::string_view text,
                                  std::string_view variables, UnresolvedPaths* leave = nullptr);

// Resolves the variable forms of `text`. A text that is exactly one variable form gives the
// variable's native value; otherwise the result is text.
Result<json::Value> TemplateVariable(const Context& ctx, platform::Client* api,
                                     std::string_view text, std::string_view variables,
                                     UnresolvedPaths* leave = nullptr);

// Looks one path up in `variables`; a path holding "#$" that is not found there goes to the
// platform. Fails with "变量值[<path>]不存在或格式不正确" when nothing answers.
Result<json::PathResult> GetVariableVal(const Context& ctx, platform::Client* api,
                                        std::string_view path, std::string_view variables);

}  // namespace vandrel::flow
