// The JSON path reader: looks one dotted path up in a JSON text and answers with the value
// found there, without decoding the rest of the document. Templates resolve their variable
// references with it against the variables text, and platform-backed lookups against the
// records they fetch.
//
// Path syntax:
//   - components are separated by "."; a "\" makes the next character literal, so "a\.b"
//     names the member "a.b";
//   - on an object a component names a member exactly (letter case matters; a component
//     such as "#project" or "0" is an ordinary member name there); with duplicate names the
//     first member wins;
//   - on an array a component of decimal digits selects the element at that zero-based
//     index, and the component "#" gives the number of elements;
//   - any other component, or any component applied to a string, number, true, false or
//     null, leads nowhere.
//
// The reader never reads outside the given text; on malformed JSON it may answer "not found"
// or a partial value, but it does not fail.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "json/codec.h"

namespace vandrel::json {

// The JSON kind of a value found by a path. kJSON stands for an object or an array.
enum class PathKind { kNull, kFalse, kNumber, kString, kTrue, kJSON };

// The answer for one path.
struct PathResult {
  PathKind kind = PathKind::kNull;
  std::string raw;  // the value's JSON text exactly as it stands in the document
  std::string str;  // kString: the text with its JSON escapes undone
  double num = 0;   // kNumber: the number's value

  // True when the path led to a value. A member holding JSON null is found (kind kNull,
  // raw "null"); a path that leads nowhere is not (kind kNull, raw empty).
  bool Found() const { return kind != PathKind::kNull || !raw.empty(); }

  // The value as a generic JSON value: a string, a double, a boolean, null, or an object or
  // list decoded from the raw text (numbers inside as doubles).
  Value Native() const;

  // The value as text: a string without quotes or escapes; a number as written when it is an
  // optional "-" and decimal digits, otherwise in the shortest plain decimal form that reads
  // back to the same double (never with an exponent: raw 1.50 gives "1.5", raw 1e+21 gives
  // "1000000000000000000000"); "true" or "false"; an object or array as its raw text; ""
  // for null and for a result that was not found.
  std::string Text() const;
};

// Looks `path` up in the JSON text `document`. An empty path leads nowhere.
PathResult GetPath(std::string_view document, std::string_view path);

// `number` in the shortest plain decimal form that reads back to the same double, never
// with an exponent ("1.5", "1000000000000000000000", "0.0000001"). NaN and the infinities
// are written "NaN", "+Inf" and "-Inf".
std::string FormatPlainFloat(double number);

}  // namespace vandrel::json
