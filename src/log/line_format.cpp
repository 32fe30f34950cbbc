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
  return name;
}

bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

// Non-ASCII code points that are not shown as they are: C1 controls, spaces other than the
// ASCII blank, invisible format characters, private use and noncharacters. Unassigned code
// points count as printable; a line never needs them escaped to stay one line.
bool IsPrintableNonASCII(char32_t c) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kHidden[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},        {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},      {0x8E2, 0x8E2},     {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x2064},
      {0x2066, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((c & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const Range& r : kHidden) {
    if (c < r.lo) return true;
    if (c <= r.hi) return false;
  }
  return true;
}

// Decodes one UTF-8 sequence at the start of `s`. Returns its length, or 0 when the first
// byte does not begin a valid sequence (overlong forms and surrogates are invalid).
size_t DecodeUTF8(std::string_view s, char32_t& cp) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  size_t n;
  char32_t min;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, min = 0x80, cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, min = 0x800, cp = c0 & 0x0F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, min = 0x10000, cp = c0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}


std::string FloatText(double v) {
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
    out += FieldText(value);
  }
}

}  // namespace

void AppendQuotedText(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = DecodeUTF8(s.substr(i), cp);
    if (n == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
      ++i;
    } else if (IsPrintableNonASCII(cp)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      if (cp < 0x10000) {
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<uint32_t>(cp));
      } else {
        fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<uint32_t>(cp));
      }
      i += n;
    }
  }
  out += '"';
}

std::string_view LevelName(int level) {
  static constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning",
                                                "info",  "debug", "trace"};
  if (level < 0 || level > kTrace) return "unknown";
  return kNames[level];
}

std::string FormatTime(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    const long a = offset < 0 ? -offset : offset;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offset < 0 ? '-' : '+', a / 3600,
                   a / 60 % 60);
  }
  return out;
}

void AppendTextValue(std::string& out, std::string_view value) {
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
  for (const auto& [name, value] : *record.fields) out.emplace_back(FieldKey(name), &value);
  // Renamed keys may land out of order; the map already sorted the rest.
  std::sort(out.begin(), out.end(),
            [](const FieldRef& a, const FieldRef& b) { return a.first < b.first; });
  return out;
}

}  // namespace

std::string FormatText(const Record& record) {
  std::string line = "time=";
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
  const FieldValue level{std::string(LevelName(record.level))};
  const FieldValue msg{std::string(record.msg)};
  const FieldValue when{time};
  fields.emplace_back("level", &level);
  fields.emplace_back("msg", &msg);
  fields.emplace_back("time", &when);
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
