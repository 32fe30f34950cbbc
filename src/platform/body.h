// Body: the body of a request to the platform, as the caller hands it over. Raw bytes and text
// are sent exactly as they are; a record, map or list (or a pointer to one, or a generic JSON
// object or array) is written as JSON by the shared codec, which needs a JSON Content-Type on
// the request; anything else (a number, a boolean) is refused before anything is sent. A
// generic JSON null, a null pointer and a default Body send no body at all.
//
// A Body keeps a copy of what it was given. Immutable after construction; safe to share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "json/codec.h"

namespace vandrel::platform {

// True for a media type of the JSON family: application/json, text/json, a "+json" suffix or
// a "json-" subtype, with or without parameters, in any letter case.
bool IsJSONType(std::string_view content_type);

class Body {
 public:
  // No body.
  Body() = default;

  // Text, sent verbatim.
  Body(std::string text) : kind_(Kind::kRaw), raw_(std::move(text)) {}  // NOLINT
  Body(std::string_view text) : Body(std::string(text)) {}              // NOLINT
  Body(const char* text) : Body(std::string(text)) {}                   // NOLINT

  // Raw bytes, sent verbatim.
  static Body Bytes(std::vector<uint8_t> bytes) {
    return Body(std::string(bytes.begin(), bytes.end()));
  }

  // A generic value: an object or array is written as JSON, a string is text, null is no
  // body, a number or boolean is refused.
  Body(const json::Value& value);  // NOLINT

  // A record (see json/codec.h), a list or a text-keyed map: written as JSON. A pointer to
  // one: the same, or no body when null. A std::vector of uint8_t or std::byte: raw bytes.
  // Numbers and booleans are refused.
  template <class T,
            class = std::enable_if_t<!std::is_convertible_v<const T&, std::string_view> &&
                                     !std::is_same_v<T, json::Value> && !std::is_same_v<T, Body>>>
  Body(const T& value) {  // NOLINT
    if constexpr (std::is_pointer_v<T>) {
      if (value != nullptr) *this = Body(*value);
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>> ||
                         std::is_same_v<T, std::vector<std::byte>>) {
      // Bytes are raw bytes, not a list of numbers.
      kind_ = Kind::kRaw;
      raw_.assign(reinterpret_cast<const char*>(value.data()), value.size());
    } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
      kind_ = Kind::kRefused;
      raw_ = std::is_same_v<T, bool> ? "a boolean" : "a number";
    } else {
      kind_ = Kind::kJSON;
      encode_ = [value] { return json::MarshalRecord(value); };
    }
  }

  // The bytes to send for a request whose Content-Type is `content_type`: nothing (no body),
  // the body's text, or an error that refuses the body ("unsupported 'Body' type/value ...").
  Result<std::optional<std::string>> Encode(std::string_view content_type) const;

 private:
  enum class Kind { kNone, kRaw, kJSON, kRefused };
  Kind kind_ = Kind::kNone;
  std::string raw_;  // kRaw: the bytes; kRefused: what was given
  std::function<Result<std::string>()> encode_;
};

}  // namespace vandrel::platform
