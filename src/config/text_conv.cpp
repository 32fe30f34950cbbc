/*
 * Converts between text and numbers for the configuration code, with errors worded like those of
 * Go's strconv. ParseUnsigned and ParseInteger share ReadMagnitude, which takes the base from the
 * prefix and reports through Fail whether the text is malformed or too large. Each caller then
 * builds the message from its own function name and the full text, sign included. ParseInteger
 * strips the sign beforehand and applies the signed limits afterwards.
 */
#include "config/text_conv.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/quote.h"

namespace vandrel::config {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

Error NumberError(std::string_view func, std::string_view text, std::string_view reason) {
  return Error("strconv." + std::string(func) + ": parsing " + QuoteText(text) + ": " +
               std::string(reason));
}

// "_" may only stand between digits (a base prefix counts as a digit).
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // An underscore needs a digit or prefix right before it, so "1__0" fails at the second one.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "1_", is refused here.
  return saw != '_';
}

enum class Fail { kNone, kSyntax, kRange };

// Reads the magnitude of an integer literal (no sign) with the base taken from its prefix.
Fail ReadMagnitude(std::string_view s, int bits, uint64_t& n) {
  // The caller may use n only when the result is kNone; after a failure it can hold a partly read
  // number.
  n = 0;
  if (s.empty()) return Fail::kSyntax;
  // Keeps the prefix for UnderscoresOK, which lets an underscore follow it, as in "0x_1F".
  const std::string_view whole = s;
  uint64_t base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. "0x" alone falls through to octal, where the
    // x is refused as a digit.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max_value =
      bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  // The smallest n for which n * base no longer fits in 64 bits; for base 10 it is
  // 1844674407370955162.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  bool underscores = false;
  for (const char c : s) {
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<uint64_t>(Lower(c) - 'a' + 10);
    } else {
      return Fail::kSyntax;
    }
    if (d >= base) return Fail::kSyntax;
    if (n >= cutoff) return Fail::kRange;
    n *= base;
    const uint64_t next = n + d;
    // The first test catches a sum that wrapped around, the second the narrower width: with 8
    // bits, "256" reaches 250 + 6, which exceeds 255.
    if (next < n || next > max_value) return Fail::kRange;
    n = next;
  }
  // Placement is checked only after all digits are read, so a number that is too large is reported
  // as out of range even if an underscore is misplaced.
  if (underscores && !UnderscoresOK(whole)) return Fail::kSyntax;
  return Fail::kNone;
}

}  // namespace

Result<uint64_t> ParseUnsigned(std::string_view text, int bits) {
  uint64_t n = 0;
  switch (ReadMagnitude(text, bits, n)) {
    case Fail::kSyntax:
      return NumberError("ParseUint", text, "invalid syntax");
    case Fail::kRange:
      return NumberError("ParseUint", text, "value out of range");
    case Fail::kNone:
      break;
  }
  return n;
}

Result<int64_t> ParseInteger(std::string_view text, int bits) {
  // Must come before s[0] is read. A lone sign passes here and is refused by ReadMagnitude as an
  // empty magnitude.
  if (text.empty()) return NumberError("ParseInt", text, "invalid syntax");
  std::string_view s = text;
  bool negative = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  uint64_t n = 0;
  const Fail fail = ReadMagnitude(s, bits, n);
  if (fail == Fail::kSyntax) return NumberError("ParseInt", text, "invalid syntax");
  // With 8 bits the cutoff is 128: "127" and "-128" are accepted, "128" and "-129" are not.
  // ReadMagnitude allows up to 255, so the sign has to be considered here.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (fail == Fail::kRange || (!negative && n >= cutoff) || (negative && n > cutoff)) {
    return NumberError("ParseInt", text, "value out of range");
  }
  // -cutoff is representable even though cutoff is not.
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

Result<bool> ParseBoolean(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return NumberError("ParseBool", text, "invalid syntax");
}

std::string QuoteText(std::string_view text) {
  std::string out;
  AppendQuotedText(out, text);
  return out;
}

std::string FormatDecimal(double number) {
  // Handled first because to_chars spells these values differently, for example "inf" without a
  // sign.
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "+Inf" : "-Inf";
  char buf[400];  // the longest fixed form of a double has about 330 characters
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::fixed);
  (void)ec;
  return std::string(buf, end);
}

}  // namespace vandrel::config
