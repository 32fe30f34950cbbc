// The detailed text form in which the per-job debug lines show headers, variables and
// settings: objects as map[name:value name:value] with the names in ascending order, lists
// as [a b], null as <nil>, texts bare and numbers as the platform's other flow nodes print
// a double (shortest form, exponent form from 1e+06 and below 1e-04). Every value of a
// member named "password" (in any letter case, at any depth, and inside the JSON text of
// the "config" header) is shown as "******", so that data-source passwords never reach a
// log line.
//
// Thread safety: pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "json/codec.h"

namespace vandrel::flow {

inline constexpr char kMasked[] = "******";

std::string FormatDetailed(const json::Value& value);

// Headers are texts; the value of "config" is a JSON text whose password values are masked.
std::string FormatDetailed(const std::map<std::string, std::string>& headers);

// Replaces the value of every member named "password" in a JSON text with "******" (a
// quoted string), leaving everything else as written. Works on malformed text too.
std::string MaskPasswordsInJsonText(std::string_view text);

// A double as the detailed form shows it (1e+06, 123456, 0.0001, 1e-05).
std::string FormatDetailedNumber(double number);

}  // namespace vandrel::flow
