#include "json/path.h"

#include "json/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vandrel::json {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Reads the four hex digits at s[i..i+4); -1 when they are not four hex digits.
int32_t Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v |= c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v |= c - 'A' + 10;
    } else {
      return -1;
    }
  }
  return v;
}

// Undoes the JSON escapes of a string's inner text. Broken \u escapes and lone surrogates
// become U+FFFD, as the codec's decoder reads them.
std::string Unescape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (c != '\\' || i + 1 >= in.size()) {
      out += c;
      ++i;
      continue;
    }
    const char e = in[i + 1];
    i += 2;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        int32_t cp = Hex4(in, i);
        if (cp < 0) {
          AppendUtf8(out, 0xFFFD);
          break;
        }
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          const int32_t lo =
              (i + 1 < in.size() && in[i] == '\\' && in[i + 1] == 'u') ? Hex4(in, i + 2) : -1;
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        AppendUtf8(out, static_cast<uint32_t>(cp));
        break;
      }
      default:
        out += e;
        break;  // \" \\ \/ and anything unknown: the character itself
    }
  }
  return out;
}

// One component of a path. `name` points into the path unless the component held escapes,
// in which case it points into `owned`.
struct Component {
  std::string_view name;
  std::string owned;
  bool last = true;
};

// Reads the component starting at path[pos] and moves pos past it and its separator.
void NextComponent(std::string_view path, size_t& pos, Component& out) {
  const size_t start = pos;
  size_t i = pos;
  bool escaped = false;
  while (i < path.size() && path[i] != '.') {
    if (path[i] == '\\' && i + 1 < path.size()) {
      escaped = true;
      i += 2;
    } else {
      ++i;
    }
  }
  if (escaped) {
    out.owned.clear();
    for (size_t k = start; k < i; ++k) {
      if (path[k] == '\\' && k + 1 < i) ++k;
      out.owned += path[k];
    }
    out.name = out.owned;
  } else {
    out.name = path.substr(start, i - start);
  }
  out.last = i >= path.size();
  pos = i + 1;
}

// A forward-only reader over one JSON text. Every method leaves `i` at a valid index or at
// the end of the text and answers false when the text ends or breaks off.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool AtEnd() const { return i_ >= s_.size(); }
  char Peek() const { return s_[i_]; }
  size_t pos() const { return i_; }
  void Advance() { ++i_; }

  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }

  // At '"': moves past the closing quote. `escaped` tells whether a "\" occurred inside.
  bool SkipString(bool* escaped = nullptr) {
    ++i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\') {
        if (escaped) *escaped = true;
        i_ += 2;
      } else if (c == '"') {
        ++i_;
        return true;
      } else {
        ++i_;
      }
    }
    i_ = s_.size();
    return false;
  }

  // Moves past the value that starts here.
  bool SkipValue() {
    if (AtEnd()) return false;
    const char c = s_[i_];
    if (c == '"') return SkipString();
    if (c == '{' || c == '[') {
      int depth = 0;
      while (i_ < s_.size()) {
        const char d = s_[i_];
        if (d == '"') {
          if (!SkipString()) return false;
          continue;
        }
        if (d == '{' || d == '[') {
          ++depth;
        } else if (d == '}' || d == ']') {
          if (--depth == 0) {
            ++i_;
            return true;
          }
        }
        ++i_;
      }
      return false;
    }
    // A literal or a number: runs up to the next delimiter.
    const size_t start = i_;
    while (i_ < s_.size()) {
      const char d = s_[i_];
      if (d == ',' || d == '}' || d == ']' || IsSpace(d)) break;
      ++i_;
    }
    return i_ > start;
  }

  // At '{': moves to the value of the first member named `name`. False when there is none.
  bool FindMember(std::string_view name) {
    ++i_;
    std::string decoded;
    while (true) {
      SkipSpace();
      if (AtEnd() || s_[i_] != '"') return false;  // '}' or broken text
      const size_t key_start = i_ + 1;
      bool escaped = false;
      if (!SkipString(&escaped)) return false;
      const std::string_view key = s_.substr(key_start, i_ - 1 - key_start);
      bool match;
      if (escaped) {
        decoded = Unescape(key);
        match = decoded == name;
      } else {
        match = key == name;
      }
      SkipSpace();
      if (AtEnd() || s_[i_] != ':') return false;
      ++i_;
      SkipSpace();
      if (match) return !AtEnd();
      if (!SkipValue()) return false;
      SkipSpace();
      if (AtEnd() || s_[i_] != ',') return false;
      ++i_;
    }
  }

  // At '[': moves to the element at `index`. False when the array is shorter.
  bool FindElement(uint64_t index) {
    ++i_;
    for (uint64_t k = 0;; ++k) {
      SkipSpace();
      if (AtEnd() || s_[i_] == ']') return false;
      if (k == index) return true;
      if (!SkipValue()) return false;
      SkipSpace();
      if (AtEnd() || s_[i_] != ',') return false;
      ++i_;
    }
  }

  // At '[': counts the elements. False on broken text.
  bool CountElements(uint64_t& count) {
    ++i_;
    count = 0;
    SkipSpace();
    if (!AtEnd() && s_[i_] == ']') return true;
    while (true) {
      SkipSpace();
      if (!SkipValue()) return false;
      ++count;
      SkipSpace();
      if (AtEnd()) return false;
      if (s_[i_] == ']') return true;
      if (s_[i_] != ',') return false;
      ++i_;
    }
  }

  // Reads the value that starts here into `r`. Leaves `r` not found on broken text.
  void ReadValue(PathResult& r) {
    const size_t start = i_;
    const char c = s_[i_];
    if (c == '"') {
      if (!SkipString()) return;
      r.kind = PathKind::kString;
      r.raw.assign(s_.substr(start, i_ - start));
      r.str = Unescape(s_.substr(start + 1, i_ - start - 2));
      return;
    }
    if (!SkipValue()) return;
    const std::string_view raw = s_.substr(start, i_ - start);
    if (c == '{' || c == '[') {
      r.kind = PathKind::kJSON;
    } else if (raw == "true") {
      r.kind = PathKind::kTrue;
    } else if (raw == "false") {
      r.kind = PathKind::kFalse;
    } else if (raw == "null") {
      r.kind = PathKind::kNull;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      r.kind = PathKind::kNumber;
      double v = 0;
      const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
      if (ec == std::errc::result_out_of_range) {
        // Beyond the double range: from_chars leaves v alone; the decoder would saturate.
        const size_t e = raw.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && e + 1 < raw.size() && raw[e + 1] == '-';
        v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        if (c == '-') v = -v;
      }
      (void)end;
      r.num = v;
    } else {
      return;  // not JSON
    }
    r.raw.assign(raw);
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

PathResult GetPath(std::string_view document, std::string_view path) {
  PathResult r;
  if (path.empty()) return r;
  Scanner sc(document);
  Component comp;
  size_t p = 0;
  while (true) {
    NextComponent(path, p, comp);
    sc.SkipSpace();
    if (sc.AtEnd()) return r;
    const char c = sc.Peek();
    if (c == '{') {
      if (!sc.FindMember(comp.name)) return r;
    } else if (c == '[') {
      if (comp.name == "#") {
        if (!comp.last) return r;
        uint64_t count = 0;
        if (!sc.CountElements(count)) return r;
        r.kind = PathKind::kNumber;
        r.raw = std::to_string(count);
        r.num = static_cast<double>(count);
        return r;
      }
      if (!IsDigits(comp.name)) return r;
      uint64_t index = 0;
      const auto [end, ec] =
          std::from_chars(comp.name.data(), comp.name.data() + comp.name.size(), index);
      (void)end;
      if (ec != std::errc() || !sc.FindElement(index)) return r;
    } else {
      return r;  // a scalar has no members
    }
    if (comp.last) {
      sc.ReadValue(r);
      return r;
    }
  }
}

Value PathResult::Native() const {
  switch (kind) {
    case PathKind::kString:
      return str;
    case PathKind::kNumber:
      return num;
    case PathKind::kTrue:
      return true;
    case PathKind::kFalse:
      return false;
    case PathKind::kJSON: {
      Result<Value> v = Unmarshal(raw);
      return v.ok() ? std::move(v).value() : Value();
    }
    case PathKind::kNull:
      break;
  }
  return nullptr;
}

std::string PathResult::Text() const {
  switch (kind) {
    case PathKind::kString:
      return str;
    case PathKind::kNumber: {
      const std::string_view digits =
          !raw.empty() && raw[0] == '-' ? std::string_view(raw).substr(1) : raw;
      if (IsDigits(digits)) return raw;
      return FormatPlainFloat(num);
    }
    case PathKind::kTrue:
      return "true";
    case PathKind::kFalse:
      return "false";
    case PathKind::kJSON:
      return raw;
    case PathKind::kNull:
      break;
  }
  return "";
}

std::string FormatPlainFloat(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "+Inf" : "-Inf";
  // The shortest digits that read back to the same double come from the scientific form
  // ("1.2345e+20"); the fixed form would spell out the exact binary value of large numbers
  // instead, so the digits are placed by hand and padded with zeros.
  char buf[64];
  const auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, number, std::chars_format::scientific);
  if (ec != std::errc()) return "";
  const std::string_view sci(buf, end - buf);
  const size_t e = sci.find('e');
  std::string digits;
  bool negative = false;
  for (char c : sci.substr(0, e)) {
    if (c == '-') {
      negative = true;
    } else if (c != '.') {
      digits += c;
    }
  }
  int exp = 0;
  const std::string_view exp_text = sci.substr(e + 1);
  std::from_chars(exp_text.data() + (exp_text[0] == '+' ? 1 : 0), exp_text.data() + exp_text.size(),
                  exp);
  // digits d0 d1 d2 ... stand for d0.d1d2... * 10^exp.
  std::string out = negative ? "-" : "";
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return out;
}

}  // namespace vandrel::json
