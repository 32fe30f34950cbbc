/*
 * Turns generic JSON values into text and back, with the UTF-8 helpers this takes. Marshal and
 * MarshalIndent walk a value recursively through a Writer that appends to one growing string,
 * while Unmarshal walks the text with a Reader whose cursor marks the next unread byte. Both stop
 * at the first Error and pass it up through the recursion, so a half-built result does not reach
 * the caller. AppendQuoted and FormatFloat are shared with the record encoder, which keeps both
 * kinds of output alike. The functions near the end serve the record templates: they word type
 * errors, match member names and decide whether a value would come through its text unchanged.
 */
#include "json/codec.h"

#include "json/utf8.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <cctype>
#include <vector>

namespace vandrel::json {
namespace {

// Go's decoder refuses deeper nesting; so do we, which also keeps recursion bounded.
constexpr int kMaxDepth = 10000;

// Builds the text of one document. Write only appends and nothing clears out_, so each document
// needs its own Writer. indent_ is a view: the caller's indent must outlive the Writer.
class Writer {
 public:
  explicit Writer(std::string_view indent) : indent_(indent) {}

  // Recurses into arrays and objects; depth serves the indentation alone. After an error out_
  // still holds the text written so far, which the callers drop by returning the error instead.
  Error Write(const Value& v, int depth) {
    switch (v.type()) {
      case Value::value_t::null:
      case Value::value_t::discarded:
        out_ += "null";
        return {};
      case Value::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return {};
      case Value::value_t::number_integer:
        out_ += std::to_string(v.get<int64_t>());
        return {};
      // Unsigned integers need their own case: a value above 2^63 - 1 read as int64_t would come
      // out negative.
      case Value::value_t::number_unsigned:
        out_ += std::to_string(v.get<uint64_t>());
        return {};
      case Value::value_t::number_float: {
        const double d = v.get<double>();
        if (!std::isfinite(d)) {
          return Error("json: unsupported value: " +
                       std::string(std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
        }
        out_ += FormatFloat(d);
        return {};
      }
      case Value::value_t::string:
        AppendQuoted(out_, v.get_ref<const std::string&>());
        return {};
      case Value::value_t::binary:
        return Error("json: unsupported type: binary");
      case Value::value_t::array: {
        out_ += '[';
        bool first = true;
        for (const auto& e : v) {
          if (!first) out_ += ',';
          first = false;
          // The break goes in after the comma and before the element, so with a two-space indent
          // each element of [1,2] starts its own line, two spaces in.
          NewLine(depth + 1);
          if (Error err = Write(e, depth + 1)) return err;
        }
        // Puts the closing bracket on its own line at the outer depth. An empty array skips this
        // and stays "[]" even when indenting.
        if (!v.empty()) NewLine(depth);
        out_ += ']';
        return {};
      }
      case Value::value_t::object: {
        out_ += '{';
        bool first = true;
        // nlohmann's object is a std::map: members come in ascending byte order.
        for (const auto& [k, e] : v.items()) {
          if (!first) out_ += ',';
          first = false;
          NewLine(depth + 1);
          AppendQuoted(out_, k);
          out_ += indent_.empty() ? ":" : ": ";
          if (Error err = Write(e, depth + 1)) return err;
        }
        if (!v.empty()) NewLine(depth);
        out_ += '}';
        return {};
      }
    }
    return {};
  }

  // A non-const reference, so that Marshal can move the text out rather than copy it. The Writer
  // is not used after that.
  std::string& out() { return out_; }

 private:
  // Does nothing for an empty indent, which is how the same Write yields compact text. With a
  // two-space indent and depth 2 it appends a line feed and four spaces.
  void NewLine(int depth) {
    if (indent_.empty()) return;
    out_ += '\n';
    for (int i = 0; i < depth; ++i) out_ += indent_;
  }

  std::string_view indent_;
  std::string out_;
};

// A recursive-descent reader with the error texts of the platform's other services.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // Reads one value and allows nothing but white space around it: "1 2" fails with "invalid
  // character '2' after top-level value".
  Result<Value> ReadDocument() {
    SkipSpace();
    if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
    Value v;
    if (Error err = ReadValue(v, 0)) return err;
    SkipSpace();
    if (pos_ < s_.size()) return Unexpected("after top-level value");
    return v;
  }

 private:
  // Takes just the four white-space characters JSON knows. std::isspace would also let form feed
  // and vertical tab through.
  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Quotes the byte at pos_, so callers must leave pos_ on the offending character. At the end of
  // the text there is no such byte, and the end-of-input message replaces the context.
  Error Unexpected(std::string_view context) {
    if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
    return Error("invalid character " + QuoteChar(s_[pos_]) + " " + std::string(context));
  }

  // Works on one byte, not on a whole character: the first byte of a two-byte character may show
  // as '\xc3'. Without the unsigned copy a negative char would be printed as ffffffc3.
  static std::string QuoteChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    if (u < 0x20 || u == 0x7f || u >= 0x80) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "'\\x%02x'", u);
      return buf;
    }
    return std::string("'") + c + "'";
  }

  // Chooses the reader by the first byte, so callers skip white space beforehand. depth is the
  // number of arrays and objects already open around this value; it bounds the recursion.
  Error ReadValue(Value& out, int depth) {
    if (depth > kMaxDepth) return Error("exceeded max depth");
    if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
    const char c = s_[pos_];
    switch (c) {
      case '{':
        return ReadObject(out, depth + 1);
      case '[':
        return ReadArray(out, depth + 1);
      case '"': {
        std::string str;
        if (Error err = ReadString(str)) return err;
        out = std::move(str);
        return {};
      }
      case 't':
        return ReadLiteral("true", Value(true), out);
      case 'f':
        return ReadLiteral("false", Value(false), out);
      case 'n':
        return ReadLiteral("null", Value(nullptr), out);
      default:
        // A number starts with a digit or a minus. "+1" and ".5" therefore end in the error below.
        if (c == '-' || (c >= '0' && c <= '9')) return ReadNumber(out);
        return Unexpected("looking for beginning of value");
    }
  }

  // Compares byte by byte so that the error can name the first mismatch: "nul!" gives "invalid
  // character '!' in literal null (expecting 'l')". What follows the word is left to the caller,
  // which is where "truex" fails.
  Error ReadLiteral(std::string_view word, Value v, Value& out) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
      if (s_[pos_] != word[i]) {
        return Unexpected("in literal " + std::string(word) + " (expecting '" +
                          std::string(1, word[i]) + "')");
      }
      ++pos_;
    }
    out = std::move(v);
    return {};
  }

  // Checks JSON's grammar first and converts afterwards, because from_chars alone would also take
  // forms that JSON forbids, such as "1.". Expects pos_ on a minus or a digit.
  Error ReadNumber(Value& out) {
    const size_t start = pos_;
    const auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (s_[pos_] == '-') ++pos_;
    if (!digit()) return Unexpected("in numeric literal");
    // A leading zero ends the integer part. In "012" the number is 0, and the caller then rejects
    // the '1'.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return Unexpected("after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return Unexpected("in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    double d = 0;
    const auto [ptr, ec] = std::from_chars(s_.data() + start, s_.data() + pos_, d);
    // from_chars gives the same code for overflow and underflow and leaves d unchanged. strtod
    // tells them apart: "1e400" yields HUGE_VAL and is an error, "1e-400" yields 0 and is kept. It
    // needs a terminated string, hence the copy.
    if (ec == std::errc::result_out_of_range) {
      // Go reports numbers beyond the double range instead of rounding them to infinity.
      const std::string text(s_.substr(start, pos_ - start));
      if (std::abs(std::strtod(text.c_str(), nullptr)) == HUGE_VAL) {
        return Error("json: cannot unmarshal number " + text + " into Go value of type float64");
      }
      d = std::strtod(text.c_str(), nullptr);  // underflow: the nearest double (0 or subnormal)
    }
    (void)ptr;
    out = d;
    return {};
  }

  // Expects pos_ just past the 'u' and takes exactly four digits, highest first: "00e9" gives 0,
  // 0, 14, then 14 * 16 + 9 = 233, which is U+00E9.
  Error ReadHex4(uint32_t& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
      const char h = s_[pos_];
      int v;
      if (h >= '0' && h <= '9') {
        v = h - '0';
      } else if (h >= 'a' && h <= 'f') {
        v = h - 'a' + 10;
      } else if (h >= 'A' && h <= 'F') {
        v = h - 'A' + 10;
      } else {
        return Unexpected("in \\u hexadecimal character escape");
      }
      cp = cp * 16 + v;
      ++pos_;
    }
    return {};
  }

  // Expects pos_ on the opening quote and leaves it past the closing one. Decoded text is
  // appended, so callers pass an empty string. The result is valid UTF-8, since bad bytes and lone
  // surrogates are replaced on the way.
  Error ReadString(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
      const char c = s_[pos_];
      const auto u = static_cast<unsigned char>(c);
      if (c == '"') {
        ++pos_;
        return {};
      }
      // JSON wants control characters escaped. The test uses the unsigned copy, as bytes from 0x80
      // up could be negative as char and would be refused here too.
      if (u < 0x20) return Unexpected("in string literal");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
        const char e = s_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            uint32_t cp;
            if (Error err = ReadHex4(cp)) return err;
            if (cp >= 0xD800 && cp < 0xDC00) {
              // A high surrogate must be followed by an escaped low one; otherwise it stands
              // for U+FFFD, as in Go.
              if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                const size_t save = pos_;
                pos_ += 2;
                uint32_t lo;
                if (Error err = ReadHex4(lo)) return err;
                if (lo >= 0xDC00 && lo < 0xE000) {
                  // Each half carries ten bits. For D83D and DE00 this is 0x10000 + (0x3D << 10) +
                  // 0x200 = 0x1F600.
                  cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else {
                  pos_ = save;
                  cp = 0xFFFD;
                }
              } else {
                cp = 0xFFFD;
              }
            } else if (cp >= 0xDC00 && cp < 0xE000) {
              // A low surrogate that no high one introduced stands for no character.
              cp = 0xFFFD;
            }
            AppendUtf8(out, cp);
            break;
          }
          default:
            // The escape letter was already consumed; stepping back makes Unexpected quote it and
            // not the byte after it.
            --pos_;
            return Unexpected("in string escape code");
        }
        continue;
      }
      if (u < 0x80) {
        out += c;
        ++pos_;
        continue;
      }
      const size_t n = Utf8Length(s_, pos_);
      if (n == 0) {
        out += "\xEF\xBF\xBD";  // invalid UTF-8 reads as U+FFFD
        // Skips just the bad byte, so what follows is still read: the bytes C3 41 give U+FFFD and
        // "A".
        ++pos_;
      } else {
        out.append(s_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  // Expects pos_ on the bracket. depth already counts this array and goes unchanged to the
  // elements; ReadValue adds one when it opens the next container.
  Error ReadArray(Value& out, int depth) {
    ++pos_;
    out = Value::array();
    SkipSpace();
    // The one place where a bracket may come without a value before it. After a comma the loop
    // insists on a value, so "[1,]" is refused.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    while (true) {
      SkipSpace();
      Value e;
      if (Error err = ReadValue(e, depth)) return err;
      out.push_back(std::move(e));
      SkipSpace();
      if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return Unexpected("after array element");
    }
  }

  // Follows the pattern of ReadArray, with a quoted key and a colon before each value. As a key
  // must follow each comma, {"a":1,} fails at the closing brace.
  Error ReadObject(Value& out, int depth) {
    ++pos_;
    out = Value::object();
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    while (true) {
      SkipSpace();
      if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
      if (s_[pos_] != '"') return Unexpected("looking for beginning of object key string");
      std::string key;
      if (Error err = ReadString(key)) return err;
      SkipSpace();
      if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
      if (s_[pos_] != ':') return Unexpected("after object key");
      ++pos_;
      SkipSpace();
      Value e;
      if (Error err = ReadValue(e, depth)) return err;
      out[std::move(key)] = std::move(e);  // a repeated name keeps its last value
      SkipSpace();
      if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return Unexpected("after object key:value pair");
    }
  }

  // Borrowed from the caller of Unmarshal, and needed only until ReadDocument returns: strings are
  // copied into the values.
  std::string_view s_;
  // Stays within 0 and s_.size(); each read of s_[pos_] relies on a bounds check made before it.
  size_t pos_ = 0;
};

}  // namespace

// to_chars without a precision picks the shortest digits that read back to the same double. At
// most 17 digits matter and fixed form stays below 1e21, so for finite numbers buf has ample room
// and ec needs no check.
std::string FormatFloat(double number) {
  char buf[64];
  const double a = std::fabs(number);
  // The limits apply to the magnitude, so -1e21 takes the exponent form as well. Zero lies below
  // 1e-6 but must print as "0", hence the separate test.
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto [end, ec] = exponent ? std::to_chars(buf, buf + sizeof buf, number,
                                            std::chars_format::scientific)
                            : std::to_chars(buf, buf + sizeof buf, number,
                                            std::chars_format::fixed);
  (void)ec;
  std::string s(buf, end);
  if (exponent) {
    // "1e-07" becomes "1e-7", as Go writes it.
    const size_t n = s.size();
    // to_chars writes at least two exponent digits. Just e-07, e-08 and e-09 can carry a spare
    // zero here, because positive exponents start at 21.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

// Used for both strings and member names. i rests on the start of a character or on a bad byte, so
// multi-byte characters are checked and copied whole.
void AppendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t n = Utf8Length(text, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are escaped so the text can be embedded in a script.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 is E2 80 A8 and U+2029 is E2 80 A9. The mask 0xFE ignores the one bit in which they
      // differ, so the test above catches both and this line tells them apart.
      out += (text[i + 2] == '\xA8') ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

Result<std::string> Marshal(const Value& value) {
  Writer w("");
  if (Error err = w.Write(value, 0)) return err;
  return std::move(w.out());
}

Result<std::string> MarshalIndent(const Value& value, std::string_view indent) {
  Writer w(indent);
  if (Error err = w.Write(value, 0)) return err;
  return std::move(w.out());
}

Result<Value> Unmarshal(std::string_view text) { return Reader(text).ReadDocument(); }

}  // namespace vandrel::json

namespace vandrel::json::internal {

std::string KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    case Value::value_t::null: return "null";
    default: break;
  }
  // Numbers name their value, as in "number 1.5".
  if (v.is_number_float()) return "number " + FormatFloat(v.get<double>());
  return "number " + v.dump();
}

// record is the struct that directly holds the field, while path runs from the outermost record,
// as in "Go struct field Item.items.price". An empty path means that the whole value had the wrong
// type.
Error TypeError(const Value& v, std::string_view type, std::string_view record,
                std::string_view path) {
  std::string msg = "json: cannot unmarshal " + KindName(v) + " into Go ";
  if (path.empty()) {
    msg += "value";
  } else {
    msg += "struct field " + std::string(record) + "." + std::string(path);
  }
  msg += " of type " + std::string(type);
  return Error(msg);
}

// Comparing lengths first lets one index serve both names. The unsigned char casts are required,
// since std::tolower is undefined for negative values other than EOF.
bool NameMatches(std::string_view field, std::string_view member) {
  if (field.size() != member.size()) return false;
  for (size_t i = 0; i < field.size(); ++i) {
    const auto a = static_cast<unsigned char>(field[i]);
    const auto b = static_cast<unsigned char>(member[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

}  // namespace vandrel::json::internal

namespace vandrel::json {

// Returns the byte length of the character that starts at s[i], or 0 if the bytes there are not
// valid UTF-8. i must be below s.size(), because the first byte is read unchecked.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    // Covers stray continuation bytes, C0 and C1, which could only start overlong forms of ASCII,
    // and F5 upwards, which would pass U+10FFFF.
    return 0;
  }
  // A character cut off by the end of the text is invalid. This must come before the loop, which
  // reads up to s[i + n - 1].
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses what the lead byte alone cannot rule out: overlong forms such as E0 80 80, values past
  // the last code point such as F4 90 80 80 (0x110000), and surrogates such as ED A0 80.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// Does not check cp. ReadString has replaced lone surrogates by then, and the largest pair gives
// 0x10FFFF. U+00E9 becomes C3 A9: 0xC0 | 3 and 0x80 | 0x29.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace internal {
namespace {

bool ValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = Utf8Length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

// One unfit item anywhere makes the whole value unfit. False merely sends CopyByJson the longer
// way through text, so a doubtful kind must answer false.
bool SameAfterText(const Value& value) {
  constexpr int64_t kExact = int64_t{1} << 53;
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::boolean:
      return true;
    case Value::value_t::number_integer: {
      const int64_t n = value.get<int64_t>();
      // The limit itself passes, but 2^53 + 1 would read back as 2^53.
      return n >= -kExact && n <= kExact;
    }
    case Value::value_t::number_unsigned:
      return value.get<uint64_t>() <= static_cast<uint64_t>(kExact);
    case Value::value_t::number_float:
      return std::isfinite(value.get<double>());
    case Value::value_t::string:
      return ValidUtf8(value.get_ref<const std::string&>());
    case Value::value_t::array:
      for (const Value& item : value) {
        if (!SameAfterText(item)) return false;
      }
      return true;
    case Value::value_t::object:
      for (const auto& item : value.items()) {
        if (!ValidUtf8(item.key()) || !SameAfterText(item.value())) return false;
      }
      return true;
    // Marshal refuses binary values and writes discarded ones as null, so neither comes back as it
    // was.
    default:
      return false;
  }
}

}  // namespace internal
}  // namespace vandrel::json
