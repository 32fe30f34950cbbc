/*
 * Fills a Config from a parsed tree, converting loosely between scalar types: a number may fill a
 * text, a text a number. DecodeConfig hands the root to Decoder::Record, which looks up each field
 * that Visit names and passes the node found to Field; Field picks a converter by the field's C++
 * type, or goes back to Record for a nested one. A converter either writes its target or adds a
 * message to errors_ and lets the walk go on, so one run reports the bad values together. After a
 * failure the record may be partly filled, so callers should drop it, as Load does.
 */
#include "config/decode.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "config/text_conv.h"
#include "json/codec.h"

namespace vandrel::config {
namespace {

template <class T>
struct IsList : std::false_type {};
template <>
struct IsList<std::vector<std::string>> : std::true_type {};

// Names the target type in messages. Types not listed fall through to "[]string", so a new scalar
// field type needs its own branch here.
template <class T>
constexpr const char* TypeName() {
  if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, int>)
    return "int";
  else if constexpr (std::is_same_v<T, int64_t>)
    return "int64";
  else if constexpr (std::is_same_v<T, uint64_t>)
    return "uint64";
  else
    return "[]string";
}

// The type of a parsed value as the other services name it in their messages.
const char* SourceType(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull:
      return "<nil>";
    case Node::Kind::kBool:
      return "bool";
    case Node::Kind::kInt:
      return "int";
    case Node::Kind::kUint:
      return "uint64";
    case Node::Kind::kFloat:
      return "float64";
    case Node::Kind::kString:
      return "string";
    case Node::Kind::kList:
      return "[]interface {}";
    case Node::Kind::kMap:
      return "map[string]interface {}";
  }
  return "";
}

// The coarser name used when a record was expected: a list is a "slice" here but "[]interface {}"
// in SourceType. Scalars share one name in both.
const char* SourceKind(const Node& n) {
  if (n.kind == Node::Kind::kList) return "slice";
  if (n.kind == Node::Kind::kMap) return "map";
  return SourceType(n);
}

// A value written out for an error message: [a 1], map[k:v].
std::string Show(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull:
      return "<nil>";
    case Node::Kind::kBool:
      return n.boolean ? "true" : "false";
    case Node::Kind::kInt:
      return std::to_string(n.integer);
    case Node::Kind::kUint:
      return std::to_string(n.unsigned_integer);
    case Node::Kind::kFloat:
      // JSON has no notation for infinities and NaN, so those are written by FormatDecimal
      // instead.
      return std::isfinite(n.number) ? json::FormatFloat(n.number) : FormatDecimal(n.number);
    case Node::Kind::kString:
      return n.text;
    case Node::Kind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < n.items.size(); ++i) {
        if (i > 0) out += ' ';
        out += Show(n.items[i]);
      }
      return out + "]";
    }
    case Node::Kind::kMap: {
      std::vector<std::pair<std::string, std::string>> members;
      for (const auto& [k, v] : n.members) members.emplace_back(k, Show(v));
      // Sorted by key, so the message does not depend on the order of the members in the file.
      std::sort(members.begin(), members.end());
      std::string out = "map[";
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ' ';
        out += members[i].first + ":" + members[i].second;
      }
      return out + "]";
    }
  }
  return "";
}

// Holds the errors of one decoding run. Paths grow on the way down, "Redis" and then
// "Redis.PoolSize", so each message can name the full setting.
class Decoder {
 public:
  template <class R>
  void Record(const Node& n, R& out, const std::string& name) {
    // Matters for the root: a null document leaves the record at its defaults without an error.
    // Null members are already skipped below, before Field is called.
    if (n.is_null()) return;
    if (!n.is_map()) {
      errors_.push_back("'" + name + "' expected a map, got '" + SourceKind(n) + "'");
      return;
    }
    out.Visit([&](std::string_view field, auto& value) {
      const Node* member = n.Find(field);
      // A null or an empty mapping holds no value: the field keeps what it has.
      if (member == nullptr || member->is_null() || (member->is_map() && member->members.empty())) {
        return;
      }
      const std::string path = name.empty() ? std::string(field) : name + "." + std::string(field);
      Field(*member, value, path);
    });
  }

  // Builds the final text from a count, a blank line and one "* " line per error. Sorting the
  // lines makes the order independent of the Visit order.
  std::string Result() const {
    std::vector<std::string> points;
    for (const auto& e : errors_) points.push_back("* " + e);
    std::sort(points.begin(), points.end());
    std::string out = std::to_string(points.size()) + " error(s) decoding:\n\n";
    for (size_t i = 0; i < points.size(); ++i) {
      if (i > 0) out += '\n';
      out += points[i];
    }
    return out;
  }

  bool failed() const { return !errors_.empty(); }

 private:
  template <class T>
  void Field(const Node& n, T& out, const std::string& name) {
    // The order of the tests counts: bool and uint64_t are integral too, and must be taken out
    // before the general branch sends the rest to Signed. What matches no test is treated as a
    // record and needs a Visit method.
    if constexpr (std::is_same_v<T, std::string>) {
      String(n, out, name);
    } else if constexpr (std::is_same_v<T, bool>) {
      Bool(n, out, name);
    } else if constexpr (std::is_same_v<T, uint64_t>) {
      Unsigned(n, out, name);
    } else if constexpr (std::is_integral_v<T>) {
      Signed(n, out, name);
    } else if constexpr (IsList<T>::value) {
      List(n, out, name);
    } else {
      Record(n, out, name);
    }
  }

  template <class T>
  void Unconvertible(const Node& n, const std::string& name) {
    // A list [a, 1] given for PrintConfig yields: 'PrintConfig' expected type 'bool', got
    // unconvertible type '[]interface {}', value: '[a 1]'.
    errors_.push_back("'" + name + "' expected type '" + TypeName<T>() +
                      "', got unconvertible type '" + SourceType(n) + "', value: '" + Show(n) +
                      "'");
  }

  template <class T>
  void Overflow(const Node& n, const std::string& name) {
    // 3000000000 for HTTP.Port gives "cannot parse 'HTTP.Port', 3000000000 overflows int".
    // Unsigned targets are called "uint" here, not "uint64".
    errors_.push_back("cannot parse '" + name + "', " + Show(n) + " overflows " +
                      (std::is_unsigned_v<T> ? "uint" : TypeName<T>()));
  }

  void String(const Node& n, std::string& out, const std::string& name) {
    // Checked before the kind, so such a scalar reaches a text field with the text stored in its
    // node instead of being formatted again from its parsed value.
    if (n.written_plain) {
      out = n.text;
      return;
    }
    switch (n.kind) {
      case Node::Kind::kString:
        out = n.text;
        return;
      case Node::Kind::kBool:
        // A boolean without that mark becomes "1" or "0", not "true" or "false".
        out = n.boolean ? "1" : "0";
        return;
      case Node::Kind::kInt:
        out = std::to_string(n.integer);
        return;
      case Node::Kind::kUint:
        out = std::to_string(n.unsigned_integer);
        return;
      case Node::Kind::kFloat:
        out = FormatDecimal(n.number);
        return;
      // Reached for a null list item, whose slot then stays an empty text.
      case Node::Kind::kNull:
        return;
      default:
        Unconvertible<std::string>(n, name);
    }
  }

  void Bool(const Node& n, bool& out, const std::string& name) {
    switch (n.kind) {
      case Node::Kind::kBool:
        out = n.boolean;
        return;
      case Node::Kind::kInt:
        out = n.integer != 0;
        return;
      case Node::Kind::kUint:
        out = n.unsigned_integer != 0;
        return;
      case Node::Kind::kFloat:
        out = n.number != 0;
        return;
      case Node::Kind::kString: {
        // An empty text counts as false and is not handed to ParseBoolean; the number converters
        // likewise read it as 0.
        if (n.text.empty()) {
          out = false;
          return;
        }
        auto b = ParseBoolean(n.text);
        if (b.ok()) {
          out = *b;
        } else {
          errors_.push_back("cannot parse '" + name + "' as bool: " + b.error().message());
        }
        return;
      }
      case Node::Kind::kNull:
        return;
      default:
        Unconvertible<bool>(n, name);
    }
  }

  template <class T>
  void Signed(const Node& n, T& out, const std::string& name) {
    constexpr int64_t kMin = std::numeric_limits<T>::min();
    constexpr int64_t kMax = std::numeric_limits<T>::max();
    switch (n.kind) {
      case Node::Kind::kInt:
        if (n.integer < kMin || n.integer > kMax) return Overflow<T>(n, name);
        out = static_cast<T>(n.integer);
        return;
      case Node::Kind::kUint:
        // The limit is cast to unsigned, not the value to signed, because a value above the
        // int64_t range would turn negative and pass the test.
        if (n.unsigned_integer > static_cast<uint64_t>(kMax)) return Overflow<T>(n, name);
        out = static_cast<T>(n.unsigned_integer);
        return;
      case Node::Kind::kFloat: {
        // Truncated toward zero; the bounds are powers of two, exact as doubles.
        const double lo = -std::ldexp(1.0, std::numeric_limits<T>::digits);
        const double hi = std::ldexp(1.0, std::numeric_limits<T>::digits);
        const double whole = std::trunc(n.number);
        // For int the bounds are -2147483648 and 2147483648, the upper one excluded: 2147483647.9
        // truncates to 2147483647 and fits, 2147483648.0 does not. The negated form also rejects
        // NaN, which fails both comparisons. Casting a double outside the range would be undefined
        // behaviour.
        if (!(whole >= lo && whole < hi)) return Overflow<T>(n, name);
        out = static_cast<T>(whole);
        return;
      }
      case Node::Kind::kBool:
        out = n.boolean ? 1 : 0;
        return;
      case Node::Kind::kString: {
        // digits leaves out the sign bit, so adding 1 gives the full width: 32 for int, 64 for
        // int64_t.
        auto i = ParseInteger(n.text.empty() ? "0" : n.text, std::numeric_limits<T>::digits + 1);
        if (i.ok()) {
          out = static_cast<T>(*i);
        } else {
          errors_.push_back("cannot parse '" + name + "' as int: " + i.error().message());
        }
        return;
      }
      case Node::Kind::kNull:
        return;
      default:
        Unconvertible<T>(n, name);
    }
  }

  void Unsigned(const Node& n, uint64_t& out, const std::string& name) {
    switch (n.kind) {
      case Node::Kind::kInt:
        if (n.integer < 0) return Overflow<uint64_t>(n, name);
        out = static_cast<uint64_t>(n.integer);
        return;
      case Node::Kind::kUint:
        out = n.unsigned_integer;
        return;
      case Node::Kind::kFloat: {
        const double whole = std::trunc(n.number);
        // Truncation comes first, so -0.5 becomes negative zero, passes the test and is stored as
        // 0, while -1.0 overflows.
        if (!(whole >= 0 && whole < std::ldexp(1.0, 64))) return Overflow<uint64_t>(n, name);
        out = static_cast<uint64_t>(whole);
        return;
      }
      case Node::Kind::kBool:
        out = n.boolean ? 1 : 0;
        return;
      case Node::Kind::kString: {
        auto u = ParseUnsigned(n.text.empty() ? "0" : n.text, 64);
        if (u.ok()) {
          out = *u;
        } else {
          errors_.push_back("cannot parse '" + name + "' as uint: " + u.error().message());
        }
        return;
      }
      case Node::Kind::kNull:
        return;
      default:
        Unconvertible<uint64_t>(n, name);
    }
  }

  void List(const Node& n, std::vector<std::string>& out, const std::string& name) {
    // One text is split at its commas, and the result replaces the old list. Spaces and empty
    // parts are kept: "a, b," gives "a", " b" and "".
    if (n.kind == Node::Kind::kString) {
      out.clear();
      if (n.text.empty()) return;
      size_t start = 0;
      while (true) {
        const size_t comma = n.text.find(',', start);
        // On the last part comma is npos, so the count is huge and substr stops at the end of the
        // text.
        out.push_back(n.text.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return;
    }
    // A single value is wrapped as a list of one, so 5 becomes ["5"]. The second call sees a list,
    // so the recursion ends there. A mapping is wrapped too, and String then reports it under the
    // name with "[0]" added.
    if (n.kind != Node::Kind::kList) {
      Node lifted = Node::List();
      lifted.items.push_back(n);
      return List(lifted, out, name);
    }
    std::vector<std::string> items(n.items.size());
    for (size_t i = 0; i < n.items.size(); ++i) {
      // Each item is converted on its own, so an error names its index, as in 'Redis.Addrs[1]',
      // and the items after it are still checked.
      String(n.items[i], items[i], name + "[" + std::to_string(i) + "]");
    }
    out = std::move(items);
  }

  // One message per value that could not be converted; empty means success.
  std::vector<std::string> errors_;
};

}  // namespace

Error DecodeConfig(const Node& root, Config& out) {
  Decoder d;
  // The empty name marks the root, so top-level fields are reported without a leading dot.
  d.Record(root, out, "");
  if (d.failed()) return Error(d.Result());
  return {};
}

}  // namespace vandrel::config
