/*
 * Turns decoded JSON, header maps and raw JSON text into log text, with password values replaced
 * by kMasked. The JSON overload walks the value tree through Append, while MaskPasswordsInJsonText
 * scans characters without decoding, so the "config" text keeps its own layout. Both routes test
 * names with IsPasswordName, which keeps the masking rule in one place. No state is shared between
 * calls.
 */
#include "flow/detailed.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vandrel::flow {
namespace {

// The length test comes first so that name[i] and kName[i] stay in range together. The cast to
// unsigned char is needed because std::tolower is undefined for negative char values.
bool IsPasswordName(std::string_view name) {
  static constexpr std::string_view kName = "password";
  if (name.size() != kName.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != kName[i]) return false;
  }
  return true;
}

void Append(std::string& out, const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::object: {
      // nlohmann's object is a std::map: its members already come in ascending order.
      out += "map[";
      bool first = true;
      for (const auto& [name, member] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += name;
        out += ':';
        // The name decides before the value is looked at, so a nested value is hidden whole:
        // {"password":{"a":1}} gives map[password:******].
        if (IsPasswordName(name)) {
          out += kMasked;
        } else {
          Append(out, member);
        }
      }
      out += ']';
      return;
    }
    case json::Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        Append(out, e);
      }
      out += ']';
      return;
    }
    case json::Value::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case json::Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case json::Value::value_t::null:
      out += "<nil>";
      return;
    case json::Value::value_t::number_float:
      out += FormatDetailedNumber(v.get<double>());
      return;
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
      out += v.dump();
      return;
    default:
      out += v.dump();
      return;
  }
}

// Index one past the end of the JSON string starting at text[i] == '"'.
size_t StringEnd(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    // A backslash takes the next character with it, so an escaped quote does not end the string.
    // An unterminated string runs to text.size().
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// Index one past the end of the JSON value starting at text[i].
size_t ValueEnd(std::string_view text, size_t i) {
  if (i >= text.size()) return i;
  if (text[i] == '"') return StringEnd(text, i);
  if (text[i] == '{' || text[i] == '[') {
    int depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      // Strings are stepped over whole, because a bracket inside one must not change the depth.
      if (c == '"') {
        i = StringEnd(text, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != ' ' &&
         text[i] != '\t' && text[i] != '\r' && text[i] != '\n') {
    ++i;
  }
  return i;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string FormatDetailedNumber(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::scientific);
  const std::string_view s(buf, sci.ptr - buf);
  const size_t e = s.find('e');
  // For 1234567 the scientific form is 1.234567e+06, so the exponent is 6 and that form is
  // returned; 123456 has exponent 5 and is printed again as fixed.
  const int exponent = std::atoi(std::string(s.substr(e + 1)).c_str());
  if (exponent < -4 || exponent >= 6) return std::string(s);
  // This overwrites buf, which s still views, so s must not be read from here on.
  auto fixed = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

std::string FormatDetailed(const json::Value& value) {
  std::string out;
  Append(out, value);
  return out;
}

std::string FormatDetailed(const std::map<std::string, std::string>& headers) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, value] : headers) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += ':';
    if (IsPasswordName(name)) {
      out += kMasked;
    } else if (name == "config") {
      // The value is still undecoded text, so its members can only be masked by scanning.
      out += MaskPasswordsInJsonText(value);
    } else {
      out += value;
    }
  }
  out += ']';
  return out;
}

std::string MaskPasswordsInJsonText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    const size_t end = StringEnd(text, i);
    const std::string_view token = text.substr(i, end - i);
    out += token;
    i = end;
    // The quotes are stripped before the comparison. A matching string counts as a name only when
    // a colon follows, so {"a":"password"} is copied unchanged.
    if (token.size() < 2 || !IsPasswordName(token.substr(1, token.size() - 2))) continue;
    size_t k = i;
    while (k < text.size() && IsSpace(text[k])) ++k;
    if (k >= text.size() || text[k] != ':') continue;
    ++k;
    while (k < text.size() && IsSpace(text[k])) ++k;
    out += text.substr(i, k - i);
    out += '"';
    out += kMasked;
    out += '"';
    // Skips the original value, whatever its type: {"password" : 12,"a":1} becomes {"password" :
    // "******","a":1}.
    i = ValueEnd(text, k);
  }
  return out;
}

}  // namespace vandrel::flow
