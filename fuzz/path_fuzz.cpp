// Fuzzes the JSON path reader. Input: a path, a NUL byte, then a document.
//
// On any document the reader must stay inside the text, and what it finds must be a piece of
// the text. On the codec's own form of a document (the form every variables text has) the
// reader must agree with a plain walk over the decoded value: the same value, found or not,
// and the raw text exactly as the codec writes that value.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "json/codec.h"
#include "json/path.h"

namespace {

using vandrel::fuzz::Check;
using vandrel::json::PathKind;
using vandrel::json::PathResult;
using vandrel::json::Value;

// The components of `path`: split at ".", a "\" taking the next character literally (a "\" at
// the very end is itself literal).
std::vector<std::string> Components(std::string_view path) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\' && i + 1 < path.size()) {
      out.back() += path[++i];
    } else if (path[i] == '.') {
      out.emplace_back();
    } else {
      out.back() += path[i];
    }
  }
  return out;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

struct Found {
  Value value;
  bool count = false;  // the element count of an array ("#")
};

// The value `path` names in `root` by the documented rules, or nullopt.
std::optional<Found> Walk(const Value& root, std::string_view path) {
  if (path.empty()) return std::nullopt;
  const std::vector<std::string> comps = Components(path);
  const Value* at = &root;
  for (size_t k = 0; k < comps.size(); ++k) {
    const std::string& c = comps[k];
    if (at->is_object()) {
      auto it = at->find(c);
      if (it == at->end()) return std::nullopt;
      at = &*it;
    } else if (at->is_array()) {
      if (c == "#") {
        if (k + 1 != comps.size()) return std::nullopt;
        return Found{Value(static_cast<double>(at->size())), true};
      }
      if (!AllDigits(c)) return std::nullopt;
      uint64_t index = 0;
      auto [end, ec] = std::from_chars(c.data(), c.data() + c.size(), index);
      (void)end;
      if (ec != std::errc() || index >= at->size()) return std::nullopt;
      at = &(*at)[static_cast<size_t>(index)];
    } else {
      return std::nullopt;
    }
  }
  return Found{*at};
}

void CheckText(const PathResult& r) {
  const std::string text = r.Text();
  switch (r.kind) {
    case PathKind::kString:
      Check(text == r.str, "a string's text is its value");
      break;
    case PathKind::kNumber:
      if (std::isfinite(r.num)) {
        // Plain decimal that reads back to the same double, or the digits as written.
        Check(text.find_first_of("eE") == std::string::npos, "number text has no exponent", text);
        double back = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
        Check(ec == std::errc() && end == text.data() + text.size(), "number text reads back",
              text);
        const bool as_written = text == r.raw;
        Check(as_written || back == r.num, "number text keeps the value", text);
      }
      break;
    case PathKind::kTrue:
      Check(text == "true", "true's text");
      break;
    case PathKind::kFalse:
      Check(text == "false", "false's text");
      break;
    case PathKind::kJSON:
      Check(text == r.raw, "an object's text is its raw text");
      break;
    case PathKind::kNull:
      Check(text.empty(), "null's text is empty");
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const auto parts = vandrel::fuzz::SplitInput(data, size, 2);
  if (parts.size() != 2) return 0;
  const std::string_view path = parts[0];
  const std::string_view doc = parts[1];

  // Any text: the answer is a piece of it.
  const PathResult any = vandrel::json::GetPath(doc, path);
  const bool last_is_count = Components(path).back() == "#";
  if (any.Found() && !(any.kind == PathKind::kNumber && last_is_count)) {
    Check(doc.find(any.raw) != std::string_view::npos, "raw text comes from the document", any.raw);
  }
  if (!any.Found()) Check(any.raw.empty() && any.kind == PathKind::kNull, "not found is empty");
  CheckText(any);
  (void)any.Native();

  // The codec's form of the document.
  auto decoded = vandrel::json::Unmarshal(doc);
  if (!decoded.ok()) return 0;
  auto canonical = vandrel::json::Marshal(*decoded);
  Check(canonical.ok(), "a decoded document encodes");
  const PathResult r = vandrel::json::GetPath(*canonical, path);
  const std::optional<Found> want = Walk(*decoded, path);
  Check(r.Found() == want.has_value(), "found exactly when the value exists", *canonical);
  if (!want) return 0;
  CheckText(r);
  Check(r.Native() == want->value, "the value found is the value at the path", r.raw);
  if (want->count) {
    Check(r.kind == PathKind::kNumber && r.raw == std::to_string(want->value.get<size_t>()),
          "an element count is written in decimal", r.raw);
  } else {
    auto written = vandrel::json::Marshal(want->value);
    Check(written.ok(), "the value encodes");
    Check(r.raw == *written, "raw text is the codec's text of the value", r.raw + " vs " + *written);
  }
  return 0;
}
