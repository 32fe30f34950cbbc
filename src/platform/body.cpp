/*
 * Decides what a request sends as its body. The constructor sorts a generic JSON value into a
 * kind, and Encode later turns that kind into bytes, no body or an error once the Content-Type is
 * known.
 */
#include "platform/body.h"

#include <fmt/format.h>

namespace vandrel::platform {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool IsJSONType(std::string_view content_type) {
  // Without a semicolon the whole text is kept. " Text/JSON ; charset=utf-8" becomes "text/json".
  const std::string media = Lower(Trim(content_type.substr(0, content_type.find(';'))));
  const size_t slash = media.find('/');
  if (slash == std::string::npos) return false;
  const std::string_view type = std::string_view(media).substr(0, slash);
  const std::string_view subtype = std::string_view(media).substr(slash + 1);
  if (type != "application" && type != "text") return false;
  // The size test demands something before the suffix: "a+json" passes, a bare "+json" does not.
  return subtype == "json" || subtype.substr(0, 5) == "json-" ||
         (subtype.size() > 5 && subtype.substr(subtype.size() - 5) == "+json");
}

Body::Body(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null:
      break;
    case json::Value::value_t::string:
      kind_ = Kind::kRaw;
      raw_ = value.get<std::string>();
      break;
    case json::Value::value_t::object:
    case json::Value::value_t::array:
      kind_ = Kind::kJSON;
      // Captures a copy, so the caller's value may change or go away before Encode runs.
      encode_ = [value] { return json::Marshal(value); };
      break;
    case json::Value::value_t::boolean:
      kind_ = Kind::kRefused;
      raw_ = "a boolean";
      break;
    default:
      kind_ = Kind::kRefused;
      raw_ = "a number";
      break;
  }
}

Result<std::optional<std::string>> Body::Encode(std::string_view content_type) const {
  switch (kind_) {
    case Kind::kNone:
      // An empty optional means no body, unlike empty text, which comes back as a present but
      // empty string.
      return std::optional<std::string>();
    case Kind::kRaw:
      return std::optional<std::string>(raw_);
    case Kind::kRefused:
      return Error(fmt::format("unsupported 'Body' type/value: {}", raw_));
    case Kind::kJSON:
      break;
  }
  // Checked before encoding, so a refused Content-Type costs no JSON work.
  if (!IsJSONType(content_type)) {
    return Error(
        fmt::format("unsupported 'Body' type/value: a record, map or list needs a JSON "
                    "Content-Type, not \"{}\"",
                    content_type));
  }
  Result<std::string> text = encode_();
  if (!text.ok()) return text.error();
  return std::optional<std::string>(std::move(text).value());
}

}  // namespace vandrel::platform
