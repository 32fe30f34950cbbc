/*
 * Escapes text byte by byte and joins the pieces into a URL. PathEscape leaves the most bytes
 * alone, SegmentEscape fewer and QueryEscape the fewest. BuildURL escapes the query through
 * EncodeQuery but takes the path as it is, so a path has to be escaped exactly once beforehand: a
 * second pass would turn "%2F" into "%252F".
 */
#include "platform/url.h"

namespace vandrel::platform {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// The byte is unsigned so that both halves index kHex within 0 to 15. For "/", 0x2F, they are 2
// and 15, which gives "%2F".
void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Sub-delimiters that a path may carry as they are; "?" and "#" would end the path.
bool PathSafe(unsigned char c) {
  return Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
}

}  // namespace

std::string PathEscape(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (PathSafe(c) || c == '/' || c == ',' || c == ';') {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string SegmentEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (PathSafe(c)) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // A literal plus is escaped as "%2B", so the two stay distinct: "a +" becomes "a+%2B".
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EncodeQuery(const QueryParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    // Each pair adds at least its "=", so out is empty only before the first one.
    if (!out.empty()) out += '&';
    out += QueryEscape(name);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

std::string BuildURL(std::string_view scheme, std::string_view host, std::string_view escaped_path,
                     const QueryParams& params) {
  std::string url;
  url.append(scheme).append("://").append(host);
  if (escaped_path.empty() || escaped_path.front() != '/') url += '/';
  url += escaped_path;
  const std::string query = EncodeQuery(params);
  if (!query.empty()) url.append("?").append(query);
  return url;
}

}  // namespace vandrel::platform
