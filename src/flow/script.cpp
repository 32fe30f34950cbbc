#include "flow/script.h"

#include <fmt/format.h>

#include <cstdio>

#include "flow/pattern.h"
#include "flow/template.h"
#include "metrics/stopwatch.h"

namespace vandrel::flow {
namespace {

constexpr std::string_view kMask = "******";

bool IsPasswordName(std::string_view name) {
  // A path such as "db.password" names a password as much as a member does.
  const size_t dot = name.rfind('.');
  return (dot == std::string_view::npos ? name : name.substr(dot + 1)) == "password";
}

// Scripts see whatever variables they name, but a password must not reach the diagnostic
// output in clear.
void MaskPasswords(json::Value& v) {
  if (v.is_object()) {
    for (auto& [name, member] : v.items()) {
      if (IsPasswordName(name) && !member.is_null()) {
        member = kMask;
      } else {
        MaskPasswords(member);
      }
    }
  } else if (v.is_array()) {
    for (json::Value& element : v) MaskPasswords(element);
  }
}

}  // namespace

std::string HandlerWrapper(std::string_view expression) {
  return fmt::format("function handler(c) {{ return {} }}", expression);
}

Result<json::Value> TemplateScript(const Context& ctx, platform::Client* api,
                                   const ScriptRunner& scripts, std::string_view expression,
                                   std::string_view variables, ScriptForm form) {
  // Both forms are found in the expression as written; each match becomes an access to the
  // argument object. A path is used as written, without escaping.
  std::string body(expression);
  std::vector<std::string_view> paths;
  for (const Pattern* p : {&Reg, &RegTemplate}) {
    for (const Pattern::Match& m : p->FindAll(expression)) {
      paths.push_back(m.inner);
      body = ReplaceAll(body, m.text, fmt::format("c[\"{}\"]", m.inner));
    }
  }
  if (paths.empty()) return json::Value(std::string(expression));

  json::Value c = json::Value::object();
  for (std::string_view path : paths) {
    Result<json::PathResult> r = GetVariableVal(ctx, api, path, variables);
    if (!r.ok()) return r.error();
    c[std::string(path)] = r->Native();
  }
  return scripts.DoScript(HandlerWrapper(body), {std::move(c)}, form);
}

Result<json::Value> ScriptRunner::DoScript(std::string_view program,
                                           const std::vector<json::Value>& args,
                                           ScriptForm form) const {
  json::Value shown(args);
  MaskPasswords(shown);
  Result<std::string> shown_text = json::Marshal(shown);
  const std::string lines = fmt::format("脚本处理的值 {}\n脚本 {}\n",
                                        shown_text.ok() ? *shown_text : std::string("?"), program);
  fwrite(lines.data(), 1, lines.size(), stdout);
  fflush(stdout);
  const metrics::Stopwatch watch(metrics_);
  Result<json::Value> result = RunScript(settings_, program, args, form);
  if (metrics_ != nullptr) metrics_->Evaluated(result.ok(), watch.Seconds());
  return result;
}

}  // namespace vandrel::flow
