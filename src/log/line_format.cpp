/*
 * Turns a Record into one finished log line, as text or as JSON. Both formatters take the caller's
 * fields from SortedFields, which hands out views and pointers into the record's map instead of
 * copies, so that map must not change while a line is being built. FieldText gives a value's
 * unquoted text, and the formatter then decides whether it needs quotes.
 */
#include "log/line_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <utility>
#include <vector>

#include "json/codec.h"

namespace vandrel::log {
namespace {

// Caller fields whose names clash with the line's own members are renamed.
std::string_view FieldKey(const std::string& name) {
  if (name == "time") return "fields.time";
  if (name == "msg") return "fields.msg";
  if (name == "level") return "fields.level";
  // This is a view into the caller's string, so `name` must outlive the result; SortedFields
  // passes keys that live in the record's map.
  return name;
}

bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

std::string FloatText(double v) {
  // NaN and the infinities are handled first, so json::FormatFloat receives finite values only.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return json::FormatFloat(v);
}

void AppendJSONValue(std::string& out, const FieldValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    json::AppendQuoted(out, *s);
  } else if (const auto* d = std::get_if<double>(&value); d && !std::isfinite(*d)) {
    // JSON has no literal for these; a quoted text keeps the line valid.
    json::AppendQuoted(out, FloatText(*d));
  } else {
    // Integers, booleans and finite doubles end up here and are written without quotes.
    out += FieldText(value);
  }
}

}  // namespace

std::string_view LevelName(int level) {
  static constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning",
                                                "info",  "debug", "trace"};
  // The bound must stay in step with kNames: kTrace is 6, the index of its last entry.
  if (level < 0 || level > kTrace) return "unknown";
  return kNames[level];
}

std::string FormatTime(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  // localtime_r fills our own tm, so threads logging at once do not share localtime's static
  // buffer.
  localtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    // Dropping the sign first keeps the remainder positive: -12600 seconds becomes 12600, giving 3
    // hours and 210 % 60 = 30 minutes, written "-03:30".
    const long a = offset < 0 ? -offset : offset;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offset < 0 ? '-' : '+', a / 3600,
                   a / 60 % 60);
  }
  return out;
}

void AppendTextValue(std::string& out, std::string_view value) {
  // all_of holds for an empty range, which is why an empty value stays bare, while "a=b" is quoted
  // because of its "=".
  if (std::all_of(value.begin(), value.end(),
                  [](char c) { return IsBareChar(static_cast<unsigned char>(c)); })) {
    out.append(value);
  } else {
    AppendQuotedText(out, value);
  }
}

std::string FieldText(const FieldValue& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return FloatText(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(Visitor{}, value);
}

namespace {

using FieldRef = std::pair<std::string_view, const FieldValue*>;

std::vector<FieldRef> SortedFields(const Record& record) {
  std::vector<FieldRef> out;
  if (record.fields == nullptr) return out;
  out.reserve(record.fields->size());
  // `value` refers to the element inside the map, so its address stays valid after the loop;
  // iterating over copies would leave dangling pointers.
  for (const auto& [name, value] : *record.fields) out.emplace_back(FieldKey(name), &value);
  // Renamed keys may land out of order; the map already sorted the rest.
  std::sort(out.begin(), out.end(),
            [](const FieldRef& a, const FieldRef& b) { return a.first < b.first; });
  return out;
}

}  // namespace

std::string FormatText(const Record& record) {
  std::string line = "time=";
  // The colons in the time are not bare characters, so it comes out in double quotes.
  AppendTextValue(line, FormatTime(record.time));
  line += " level=";
  AppendTextValue(line, LevelName(record.level));
  if (!record.msg.empty()) {
    line += " msg=";
    AppendTextValue(line, record.msg);
  }
  for (const auto& [key, value] : SortedFields(record)) {
    line += ' ';
    line.append(key);
    line += '=';
    if (const auto* s = std::get_if<std::string>(value)) {
      AppendTextValue(line, *s);
    } else {
      AppendTextValue(line, FieldText(*value));
    }
  }
  line += '\n';
  return line;
}

std::string FormatJSON(const Record& record) {
  std::vector<FieldRef> fields = SortedFields(record);
  const std::string time = FormatTime(record.time);
  // `fields` stores pointers to these three values, so they must stay alive until the line is
  // complete.
  const FieldValue level{std::string(LevelName(record.level))};
  const FieldValue msg{std::string(record.msg)};
  const FieldValue when{time};
  // FieldKey has already renamed a caller's own "level", "msg" and "time", so these keys cannot
  // clash with them.
  fields.emplace_back("level", &level);
  fields.emplace_back("msg", &msg);
  fields.emplace_back("time", &when);
  // The three members were appended at the end, so a second sort is needed to put "level" after
  // "id" and "time" before "user_id".
  std::sort(fields.begin(), fields.end(),
            [](const FieldRef& a, const FieldRef& b) { return a.first < b.first; });
  std::string line = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += ',';
    json::AppendQuoted(line, fields[i].first);
    line += ':';
    AppendJSONValue(line, *fields[i].second);
  }
  line += "}\n";
  return line;
}

}  // namespace vandrel::log
