// The shared JSON codec. Every JSON text this service hands to a peer (the workflow engine,
// the platform, HTTP clients) and every variables text that templates are resolved against
// is written by Marshal, so that all of them agree byte for byte:
//   - compact; object members in ascending byte order of their names;
//   - "<", ">" and "&" escaped as \u003c, \u003e, \u0026 (also U+2028, U+2029); invalid
//     UTF-8 replaced by U+FFFD;
//   - floating-point numbers in the shortest text that reads back to the same double, in
//     plain decimal form for 1e-6 <= |x| < 1e21 and in exponent form ("1e+21", "1e-7")
//     otherwise; integers as written.
// Unmarshal reads generic values with every number as a double (so 9007199254740993 reads as
// 9007199254740992), rejects more than 10000 levels of nesting, and reports errors in the
// same words as the platform's other services ("unexpected end of JSON input", "invalid
// character 'x' looking for beginning of value").
//
// Records: a struct with a member template Visit(v) that calls v("memberName", field) for
// each field in declaration order (optionally v("name", field, json::kOmitEmpty)) and a
// static constexpr std::string_view kJsonName is a record. MarshalRecord writes its fields in
// declaration order; DecodeRecord matches member names without regard to letter case (an
// exact match wins), ignores members that match no field, leaves absent fields as they are,
// and fails when a value has the wrong JSON type for its field.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"

namespace vandrel::json {

using Value = nlohmann::json;

// Field option for records: leave the member out when the field is empty (false, 0, "",
// empty list or map, null).
struct OmitEmpty {};
inline constexpr OmitEmpty kOmitEmpty{};

// Encodes a generic value. Fails only for NaN and infinities ("json: unsupported value: NaN").
Result<std::string> Marshal(const Value& value);

// Like Marshal, with each level indented by `indent` after a line feed (members still sorted).
Result<std::string> MarshalIndent(const Value& value, std::string_view indent);

// Decodes one JSON text (surrounding white space allowed) into a generic value.
Result<Value> Unmarshal(std::string_view text);

// The text Marshal writes for a double (e.g. 1.5, 100, 1e+21, 1e-7).
// REQUIRES: std::isfinite(number)
std::string FormatFloat(double number);

// Appends `text` as a quoted JSON string with the codec's escaping.
void AppendQuoted(std::string& out, std::string_view text);

// ---- Records --------------------------------------------------------------------------------

// Encodes a record with its fields in declaration order.
template <class T>
Result<std::string> MarshalRecord(const T& record);

// Decodes a generic value into a record (see the file comment for the rules).
template <class T>
Error DecodeRecord(const Value& value, T& record);

// Decodes a JSON text into a record.
template <class T>
Error UnmarshalRecord(std::string_view text, T& record);

namespace internal {
// Whether `value` decodes into any record exactly as the text Marshal writes for it would:
// every text and member name valid UTF-8 (the text would replace bad bytes), every number
// finite (Marshal fails) and whole numbers within 2^53 (the text reads back as a double, which
// holds them exactly and writes them the same).
bool SameAfterText(const Value& value);
}  // namespace internal

// Encodes `src` and decodes that text into `dst`. Errors: "src cannot be nil" (absent or
// null source), "unable to marshal src: %s", "unable to unmarshal into dst: %s".
template <class T>
Error CopyByJson(T& dst, const Value* src);

}  // namespace vandrel::json

#include "json/codec_record.h"  // IWYU pragma: export
