#include "flow/template.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "flow/extra.h"
#include "flow/pattern.h"
#include "flow/script.h"

namespace vandrel::flow {
namespace {

// "@#$" is how the designer writes a "$" that must survive template resolution.
std::string UnescapeDollar(std::string_view s) {
  if (s.find("@#$") == std::string_view::npos) return std::string(s);
  return ReplaceAll(s, "@#$", "$");
}

bool IsWholeText(std::string_view text, const TemplateGroup& group) {
  for (std::string_view m : group.matches) {
    if (m.size() == text.size()) return true;  // a match inside `text` as long as `text`
  }
  return false;
}

// Replaces every match text of `group` in `text` by `value`.
std::string ReplaceGroup(std::string text, const TemplateGroup& group, std::string_view value) {
  for (std::string_view m : group.matches) text = ReplaceAll(text, m, value);
  return text;
}

// Whether `path` is platform-backed and left unresolved by `leave` (then listed there).
bool LeftUnresolved(std::string_view path, std::string_view variables, UnresolvedPaths* leave) {
  if (leave == nullptr || path.find("#$") == std::string_view::npos) return false;
  if (json::GetPath(variables, path).Found()) return false;
  leave->Add(path);
  return true;
}

// Whether the script `expression` uses a path left unresolved by `leave`; every such path is
// listed.
bool ScriptLeftUnresolved(std::string_view expression, std::string_view variables,
                          UnresolvedPaths* leave) {
  if (leave == nullptr) return false;
  bool left = false;
  for (const Pattern* p : {&Reg, &RegTemplate}) {
    for (const Pattern::Match& m : p->FindAll(expression)) {
      left = LeftUnresolved(m.inner, variables, leave) || left;
    }
  }
  return left;
}

// Stands for the i-th script form kept as written while the variable forms around it are
// resolved, so that the templates inside it stay as they are.
std::string KeptToken(size_t i) { return "\x1e" + std::to_string(i) + "\x1f"; }

Result<json::Value> ConvertText(const Context& ctx, platform::Client* api,
                                const ScriptRunner& scripts, std::string_view variables,
                                const std::string& text, UnresolvedPaths* leave) {
  Result<json::Value> r = TemplateParse(ctx, api, scripts, text, variables, leave);
  if (!r.ok()) {
    return r.error().Prefixed(fmt::format("替换模版[{}]数据错误,", text));
  }
  if (r->is_string()) {
    const std::string& s = r->get_ref<const std::string&>();
    if (s.find("@#$") != std::string::npos) return json::Value(UnescapeDollar(s));
  }
  return r;
}

}  // namespace

Result<json::PathResult> GetVariableVal(const Context& ctx, platform::Client* api,
                                        std::string_view path, std::string_view variables) {
  json::PathResult r = json::GetPath(variables, path);
  if (r.Found()) return r;
  if (path.find("#$") != std::string_view::npos) return FindExtra(ctx, api, path, variables);
  return Error(fmt::format("变量值[{}]不存在或格式不正确", path));
}

void UnresolvedPaths::Add(std::string_view path) {
  for (const std::string& listed : paths_) {
    if (listed == path) return;
  }
  if (paths_.size() < kMaxListed) {
    paths_.emplace_back(path);
  } else {
    ++more_;
  }
}

Result<json::Value> TemplateVariable(const Context& ctx, platform::Client* api,
                                     std::string_view text, std::string_view variables,
                                     UnresolvedPaths* leave) {
  const std::vector<TemplateGroup> groups = CollectTemplates(text, Reg, RegTemplate);
  if (groups.empty()) return json::Value(std::string(text));
  std::string out(text);
  for (const TemplateGroup& g : groups) {
    if (LeftUnresolved(g.inner, variables, leave)) continue;  // stays as written
    Result<json::PathResult> r = GetVariableVal(ctx, api, g.inner, variables);
    if (!r.ok()) return r.error();
    if (groups.size() == 1 && IsWholeText(text, g)) return r->Native();
    out = ReplaceGroup(std::move(out), g, r->Text());
  }
  return json::Value(std::move(out));
}

Result<json::Value> TemplateParse(const Context& ctx, platform::Client* api,
                                  const ScriptRunner& scripts, std::string_view text,
                                  std::string_view variables, UnresolvedPaths* leave) {
  const std::vector<TemplateGroup> groups = CollectTemplates(text, RegScripts, RegJS);
  if (groups.empty()) return TemplateVariable(ctx, api, text, variables, leave);
  std::string out(text);
  std::vector<std::string_view> kept;  // script forms left as written
  for (const TemplateGroup& g : groups) {
    // A text that is one script form and nothing else takes the script's own value, and no
    // variable form is resolved after it.
    const bool whole = groups.size() == 1 && IsWholeText(text, g);
    if (ScriptLeftUnresolved(g.inner, variables, leave)) {
      if (whole) return json::Value(std::string(text));
      kept.insert(kept.end(), g.matches.begin(), g.matches.end());
      continue;
    }
    Result<json::Value> r = TemplateScript(ctx, api, scripts, g.inner, variables,
                                           whole ? ScriptForm::kNative : ScriptForm::kText);
    if (!r.ok()) return r;
    if (whole) return r;
    out = ReplaceGroup(std::move(out), g, r->get_ref<const std::string&>());
  }
  if (kept.empty()) return TemplateVariable(ctx, api, out, variables, leave);
  for (size_t i = 0; i < kept.size(); ++i) out = ReplaceAll(out, kept[i], KeptToken(i));
  Result<json::Value> r = TemplateVariable(ctx, api, out, variables, leave);
  if (!r.ok() || !r->is_string()) return r;
  std::string resolved = r->get<std::string>();
  for (size_t i = 0; i < kept.size(); ++i) resolved = ReplaceAll(resolved, KeptToken(i), kept[i]);
  return json::Value(std::move(resolved));
}

Result<json::Value> ConvertVariable(const Context& ctx, platform::Client* api,
                                    const ScriptRunner& scripts, std::string_view variables,
                                    const json::Value& settings, UnresolvedPaths* leave) {
  switch (settings.type()) {
    case json::Value::value_t::object: {
      // Built afresh so that each member is converted exactly once, also when "@#$" in its
      // name makes it land under another name.
      json::Value out = json::Value::object();
      for (const auto& [name, value] : settings.items()) {
        Result<json::Value> v = ConvertVariable(ctx, api, scripts, variables, value, leave);
        if (!v.ok()) return v.error();
        out[UnescapeDollar(name)] = std::move(v).value();
      }
      return out;
    }
    case json::Value::value_t::array: {
      json::Value out = json::Value::array();
      out.get_ref<json::Value::array_t&>().reserve(settings.size());
      for (const json::Value& element : settings) {
        Result<json::Value> v = ConvertVariable(ctx, api, scripts, variables, element, leave);
        if (!v.ok()) return v.error();
        out.push_back(std::move(v).value());
      }
      return out;
    }
    case json::Value::value_t::string:
      return ConvertText(ctx, api, scripts, variables, settings.get_ref<const std::string&>(),
                         leave);
    default:
      return settings;
  }
}

}  // namespace vandrel::flow
