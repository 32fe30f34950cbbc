/*
 * Turns JSON, YAML or TOML text into one common Node tree. Each public reader hands the text to
 * its library, turns the library's failure into an Error, and passes the parsed document at depth
 * 0 to a recursive converter that builds the tree from the leaves up. An error in a nested value
 * is returned at once through the levels above it, so a caller gets a whole tree or an error, not
 * a partial tree. YAML needs two extra steps: unquoted scalars are typed here from their text, and
 * merge keys are resolved after the written keys of their mapping.
 */
#include "config/readers.h"

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <limits>
#include <sstream>
#include <string>

#include "config/text_conv.h"
#include "json/codec.h"

namespace vandrel::config {
namespace {

// Deep enough for any real configuration; stops a hostile file from exhausting the stack.
constexpr int kMaxDepth = 1000;

// The format name leads the message, as in "yaml: nesting exceeds 1000 levels".
Error TooDeep(std::string_view format) {
  return Error(std::string(format) + ": nesting exceeds " + std::to_string(kMaxDepth) + " levels");
}

// ---- JSON ----

Result<Node> FromJson(const json::Value& v, int depth) {
  // The top value has depth 0, so depths 0 to 1000 pass and a value at depth 1001 is refused
  // before its children are visited.
  if (depth > kMaxDepth) return TooDeep("json");
  switch (v.type()) {
    case json::Value::value_t::null:
      return Node::Null();
    case json::Value::value_t::boolean:
      return Node::Bool(v.get<bool>());
    case json::Value::value_t::string:
      return Node::String(v.get<std::string>());
    // Integers stay apart from floats so that a value the codec delivers as an integer keeps all
    // its digits, even above 2^53, where a double would round it.
    case json::Value::value_t::number_integer:
      return Node::Int(v.get<int64_t>());
    case json::Value::value_t::number_unsigned:
      return Node::Uint(v.get<uint64_t>());
    case json::Value::value_t::number_float:
      return Node::Float(v.get<double>());
    case json::Value::value_t::array: {
      Node list = Node::List();
      for (const auto& e : v) {
        Result<Node> item = FromJson(e, depth + 1);
        if (!item.ok()) return item.error();
        list.items.push_back(std::move(item).value());
      }
      return list;
    }
    case json::Value::value_t::object: {
      Node map = Node::Map();
      for (const auto& [k, e] : v.items()) {
        Result<Node> item = FromJson(e, depth + 1);
        if (!item.ok()) return item.error();
        // Set lower-cases the key, so "Port" and "port" in one object end up as one member holding
        // the value visited last.
        map.Set(k, std::move(item).value());
      }
      return map;
    }
    default:
      return Error("json: unsupported value");
  }
}

// ---- YAML ----

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool LooksLikeDecimal(std::string_view s) {
  size_t i = 0;
  // Moves the shared cursor i past a run of digits and tells whether there was at least one.
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  } else {
    if (!digits()) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The result is dropped because digits after the point are optional here: "5." passes, while
      // "." alone was refused in the branch above.
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // Anything left over, as in "1.2.3" or "10ms", means the text is not a decimal.
  return i == s.size();
}

// Types an unquoted scalar; the text as written is kept beside the typed value.
Node ResolvePlain(const std::string& s) {
  // Starts as text, so a scalar that matches none of the forms below stays a string.
  Node n = Node::String(s);
  if (s == "true" || s == "True" || s == "TRUE") {
    n = Node::Bool(true);
  } else if (s == "false" || s == "False" || s == "FALSE") {
    n = Node::Bool(false);
  } else if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" ||
             s == "+.INF") {
    n = Node::Float(std::numeric_limits<double>::infinity());
  } else if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    n = Node::Float(-std::numeric_limits<double>::infinity());
  } else if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    n = Node::Float(std::numeric_limits<double>::quiet_NaN());
  } else if (!s.empty() &&
             ((s[0] >= '0' && s[0] <= '9') || s[0] == '+' || s[0] == '-' || s[0] == '.')) {
    // Underscores are dropped first because LooksLikeDecimal and from_chars accept none: "1_000.5"
    // is read as "1000.5".
    std::string plain;
    for (char c : s) {
      if (c != '_') plain += c;
    }
    // The order of the three attempts decides the kind. "0123" is octal and gives 83; a number
    // above the int64_t range but within uint64_t becomes a Uint; "089" is no valid octal, so both
    // integer parsers refuse it and it becomes the decimal 89.
    if (Result<int64_t> i = ParseInteger(plain, 64); i.ok()) {
      n = Node::Int(*i);
    } else if (Result<uint64_t> u = ParseUnsigned(plain, 64); u.ok()) {
      n = Node::Uint(*u);
    } else if (LooksLikeDecimal(plain)) {
      std::string_view digits = plain;
      // from_chars accepts a leading minus but no leading plus.
      if (digits[0] == '+') digits.remove_prefix(1);
      double d = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
      // A number outside the range of a double, such as "1e999", fails here and leaves n as the
      // string it started as.
      if (ec == std::errc() && end == digits.data() + digits.size()) n = Node::Float(d);
    }
  }
  // Must come after the branches above, since each assignment to n replaced the whole Node, its
  // text included.
  n.text = s;
  n.written_plain = true;
  return n;
}

// Declared ahead because Merge and FromYaml call each other.
Result<Node> FromYaml(const YAML::Node& y, int depth);

// Copies the members of a merged mapping that the target does not hold yet.
Error Merge(Node& target, const YAML::Node& source, int depth) {
  // The merged mapping counts as one level deeper, so chains of merges are bounded by kMaxDepth
  // just as nested values are.
  Result<Node> merged = FromYaml(source, depth + 1);
  if (!merged.ok()) return merged.error();
  if (!merged->is_map())
    return Error("yaml: map merge requires map or sequence of maps as the value");
  for (auto& [k, v] : merged->members) {
    // The merged tree was built just for this call, so its values can be moved out even if the
    // same YAML anchor is merged elsewhere too.
    if (target.Find(k) == nullptr) target.Set(k, std::move(v));
  }
  return {};
}

Result<Node> FromYaml(const YAML::Node& y, int depth) {
  if (depth > kMaxDepth) return TooDeep("yaml");
  switch (y.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Node::Null();
    case YAML::NodeType::Scalar: {
      // yaml-cpp gives quoted and block scalars the tag "!", so a quoted 8080 stays text. A scalar
      // with another tag is typed by its look.
      if (y.Tag() == "!" || y.Tag() == kStrTag) return Node::String(y.Scalar());
      return ResolvePlain(y.Scalar());
    }
    case YAML::NodeType::Sequence: {
      Node list = Node::List();
      for (const auto& e : y) {
        Result<Node> item = FromYaml(e, depth + 1);
        if (!item.ok()) return item.error();
        list.items.push_back(std::move(item).value());
      }
      return list;
    }
    case YAML::NodeType::Map: {
      Node map = Node::Map();
      std::vector<YAML::Node> merges;
      for (const auto& kv : y) {
        const YAML::Node& key = kv.first;
        // A plain << carries the tag "?". A quoted one carries "!" and is therefore an ordinary
        // key.
        if (key.IsScalar() &&
            ((key.Tag() == "?" && key.Scalar() == "<<") || key.Tag() == kMergeTag)) {
          merges.push_back(kv.second);
          continue;
        }
        // A list or mapping used as a key has no single text to store the value under.
        if (!key.IsScalar() && !key.IsNull()) return Error("yaml: a mapping key is not a scalar");
        Result<Node> item = FromYaml(kv.second, depth + 1);
        if (!item.ok()) return item.error();
        map.Set(key.IsScalar() ? key.Scalar() : "", std::move(item).value());
      }
      // Keys written in the mapping win over merged ones; earlier merged mappings win over later.
      for (const YAML::Node& m : merges) {
        if (m.IsSequence()) {
          for (const auto& e : m) {
            // Merge adds a level itself, so the mapping's own depth is passed. The first mapping
            // that fails ends the conversion.
            if (Error err = Merge(map, e, depth)) return err;
          }
        } else if (Error err = Merge(map, m, depth)) {
          return err;
        }
      }
      return map;
    }
  }
  return Node::Null();
}

// ---- TOML ----

Result<Node> FromToml(const toml::node& t, int depth) {
  if (depth > kMaxDepth) return TooDeep("toml");
  if (const toml::table* table = t.as_table()) {
    Node map = Node::Map();
    for (const auto& [k, v] : *table) {
      Result<Node> item = FromToml(v, depth + 1);
      if (!item.ok()) return item.error();
      map.Set(k.str(), std::move(item).value());
    }
    return map;
  }
  if (const toml::array* array = t.as_array()) {
    Node list = Node::List();
    for (const toml::node& e : *array) {
      Result<Node> item = FromToml(e, depth + 1);
      if (!item.ok()) return item.error();
      list.items.push_back(std::move(item).value());
    }
    return list;
  }
  // value_exact does no conversion between types, so 1 stays an integer and 1.0 a float whatever
  // the order of these tests.
  if (auto s = t.value_exact<std::string>()) return Node::String(std::move(*s));
  if (auto i = t.value_exact<int64_t>()) return Node::Int(*i);
  if (auto d = t.value_exact<double>()) return Node::Float(*d);
  if (auto b = t.value_exact<bool>()) return Node::Bool(*b);
  // Dates and times.
  std::ostringstream text;
  t.visit([&](const auto& v) { text << v; });
  return Node::String(text.str());
}

}  // namespace

// The top-level type is checked before conversion, so that success means a mapping; a lone null
// counts as an empty one.
Result<Node> ReadJSON(std::string_view text) {
  Result<json::Value> v = json::Unmarshal(text);
  if (!v.ok()) return v.error();
  switch (v->type()) {
    case json::Value::value_t::null:
      return Node::Map();
    case json::Value::value_t::object:
      return FromJson(*v, 0);
    case json::Value::value_t::array:
      return Error("json: cannot unmarshal array into Go value of type map[string]interface {}");
    case json::Value::value_t::string:
      return Error("json: cannot unmarshal string into Go value of type map[string]interface {}");
    case json::Value::value_t::boolean:
      return Error("json: cannot unmarshal bool into Go value of type map[string]interface {}");
    default:
      return Error("json: cannot unmarshal number into Go value of type map[string]interface {}");
  }
}

Result<Node> ReadYAML(std::string_view text) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines and columns from 0, hence the + 1 below. An error without a position
    // is reported by its message alone.
    if (e.mark.is_null()) return Error("yaml: " + e.msg);
    return Error("yaml: line " + std::to_string(e.mark.line + 1) + ", column " +
                 std::to_string(e.mark.column + 1) + ": " + e.msg);
  }
  // yaml-cpp can also throw while nodes are being walked, so the conversion needs a guard of its
  // own.
  try {
    if (doc.IsNull() || !doc.IsDefined()) return Node::Map();
    if (!doc.IsMap()) return Error("yaml: the document is not a mapping of keys to values");
    return FromYaml(doc, 0);
  } catch (const YAML::Exception& e) {
    return Error("yaml: " + e.msg);
  }
}

Result<Node> ReadTOML(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    return FromToml(table, 0);
  } catch (const toml::parse_error& e) {
    // toml++ counts lines and columns from 1 already, so nothing is added.
    const auto& at = e.source().begin;
    return Error("toml: line " + std::to_string(at.line) + ", column " + std::to_string(at.column) +
                 ": " + std::string(e.description()));
  }
}

}  // namespace vandrel::config
