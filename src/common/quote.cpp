#include "common/quote.h"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <utility>

namespace vandrel {
namespace {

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

}  // namespace

bool AppendBackslashEscape(std::string& out, char c, char quote, std::string_view controls) {
  static constexpr std::pair<char, char> kControls[] = {
      {'\a', 'a'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}, {'\v', 'v'},
  };
  char letter = 0;
  if (c == quote || c == '\\') {
    letter = c;
  } else {
    for (const auto& [control, name] : kControls) {
      if (c == control && controls.find(name) != std::string_view::npos) letter = name;
    }
  }
  if (letter == 0) return false;
  out += '\\';
  out += letter;
  return true;
}

void AppendQuotedText(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!AppendBackslashEscape(out, static_cast<char>(c), '"', "abfnrtv")) {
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

}  // namespace vandrel
