// Fuzzes the template walk over node settings with the path forms ${path} and {{path}}.
// Input: the settings as JSON, a NUL byte, then the variables text. Variables that decode are
// given in the codec's form (as jobs give them); anything else is given as it is, so that the
// path reader also meets broken text. Settings holding a script form ("{#" or "<js>") are
// skipped: scripts never run here. Platform-backed paths ("#$") run without a platform client.
//
// Checks, for every value of the settings against the walk's result:
//   - objects keep their members (names with "@#$" turned into "$"), lists their length, and
//     numbers, booleans and null stay as they are;
//   - a text without "${" or "{{" comes back with only "@#$" turned into "$", and a walk whose
//     texts hold no template cannot fail;
//   - a text that is exactly one template gives the native value the path reader finds, or the
//     missing-variable error naming the path;
//   - every failure is the walk's "替换模版[...]" error.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "flow/script.h"
#include "flow/template.h"
#include "fuzz_support.h"
#include "json/codec.h"
#include "json/path.h"
#include "log/context.h"

namespace {

using vandrel::fuzz::Check;
using vandrel::json::Value;

std::string UnescapeDollar(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s.substr(i, 3) == "@#$") {
      out += '$';
      i += 3;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Text for a failure report (invalid UTF-8 replaced).
std::string Dump(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

bool Contains(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

// True when some text or member name in `v` satisfies `pred`.
template <class Pred>
bool AnyText(const Value& v, const Pred& pred) {
  if (v.is_string()) return pred(v.get_ref<const std::string&>());
  if (v.is_object()) {
    for (const auto& item : v.items()) {
      if (AnyText(item.value(), pred)) return true;
    }
  }
  if (v.is_array()) {
    for (const Value& e : v) {
      if (AnyText(e, pred)) return true;
    }
  }
  return false;
}

bool HasTemplate(std::string_view s) { return Contains(s, "${") || Contains(s, "{{"); }

// The path of a text that is exactly one variable form and nothing else, or nullopt.
std::optional<std::string_view> WholeTemplatePath(std::string_view s) {
  std::string_view inner;
  if (s.size() > 3 && s.starts_with("${") && s.ends_with("}")) {
    inner = s.substr(2, s.size() - 3);
  } else if (s.size() > 4 && s.starts_with("{{") && s.ends_with("}}")) {
    inner = s.substr(2, s.size() - 4);
  } else {
    return std::nullopt;
  }
  // The shortest match must reach the end, and no other form may start inside.
  if (inner.empty() || Contains(inner, "}") || Contains(inner, "\n") || Contains(inner, "${") ||
      Contains(inner, "{{")) {
    return std::nullopt;
  }
  return inner;
}

void Expect(const Value& in, const Value& out, std::string_view variables) {
  switch (in.type()) {
    case Value::value_t::object: {
      Check(out.is_object(), "an object stays an object", Dump(out));
      std::map<std::string, int> names;  // member name after the walk -> members landing there
      for (const auto& item : in.items()) ++names[UnescapeDollar(item.key())];
      Check(out.size() == names.size(), "members are kept, none added", Dump(out));
      for (const auto& item : in.items()) {
        const std::string name = UnescapeDollar(item.key());
        Check(out.contains(name), "every member is kept", name);
        // Names that "@#$" makes equal land on one member; only unambiguous ones are compared.
        if (names[name] == 1) Expect(item.value(), out[name], variables);
      }
      break;
    }
    case Value::value_t::array:
      Check(out.is_array() && out.size() == in.size(), "a list keeps its length", Dump(out));
      for (size_t i = 0; i < in.size(); ++i) Expect(in[i], out[i], variables);
      break;
    case Value::value_t::string: {
      const std::string& s = in.get_ref<const std::string&>();
      if (!HasTemplate(s)) {
        Check(out == Value(UnescapeDollar(s)), "a text without a template is kept", s);
        break;
      }
      const std::optional<std::string_view> path = WholeTemplatePath(s);
      if (!path || Contains(*path, "#$")) break;
      const vandrel::json::PathResult r = vandrel::json::GetPath(variables, *path);
      Check(r.Found(), "the walk succeeded, so the variable exists", s);
      Value want = r.Native();
      if (want.is_string()) want = UnescapeDollar(want.get_ref<const std::string&>());
      Check(out == want, "a whole template takes the variable's value", s + " -> " + Dump(out));
      break;
    }
    default:
      Check(out == in, "numbers, booleans and null are kept", Dump(out));
  }
}

// After a failed walk: the failing text must be one that can fail.
void ExpectFailure(const Value& settings, const std::string& message, std::string_view variables) {
  Check(message.starts_with("替换模版["), "failures name the text", message);
  Check(AnyText(settings, [](const std::string& s) { return HasTemplate(s); }),
        "only a template can fail", message);
  // A lone template that fails is a missing variable unless the platform was asked.
  if (settings.is_string()) {
    const std::string& s = settings.get_ref<const std::string&>();
    const std::optional<std::string_view> path = WholeTemplatePath(s);
    if (path && !Contains(*path, "#$")) {
      Check(!vandrel::json::GetPath(variables, *path).Found(), "found variables do not fail", s);
      const std::string want = "替换模版[" + s + "]数据错误,变量值[" + std::string(*path) +
                               "]不存在或格式不正确";
      Check(message == want, "the missing-variable error", message);
    }
  }
}

// Scripts run under the service's default limits.
const vandrel::flow::ScriptRunner kScripts;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const auto parts = vandrel::fuzz::SplitInput(data, size, 2);
  if (parts.size() != 2) return 0;
  auto settings = vandrel::json::Unmarshal(parts[0]);
  if (!settings.ok()) return 0;
  // Scripts stay out of this target.
  if (AnyText(*settings, [](const std::string& s) { return Contains(s, "{#") || Contains(s, "<js>"); })) {
    return 0;
  }
  std::string variables(parts[1]);
  if (auto decoded = vandrel::json::Unmarshal(variables); decoded.ok()) {
    auto canonical = vandrel::json::Marshal(*decoded);
    Check(canonical.ok(), "decoded variables encode");
    variables = std::move(canonical).value();
  }

  const vandrel::Context ctx;
  auto out = vandrel::flow::ConvertVariable(ctx, nullptr, kScripts, variables, *settings);
  if (!out.ok()) {
    ExpectFailure(*settings, out.error().message(), variables);
    return 0;
  }
  Expect(*settings, *out, variables);
  return 0;
}
