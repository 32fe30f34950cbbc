// The cross-origin layer. Settings are normalised once at start (trimmed, lower-cased,
// duplicates dropped; methods upper-cased, headers in canonical form); each request is then
// checked against them without any shared mutable state.
#include <algorithm>
#include <memory>

#include "http/middleware.h"

namespace vandrel::http {
namespace {

// A value of nothing but blanks gives an empty string.
std::string TrimLower(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r\n\v\f");
  std::string out(s.substr(b, e - b + 1));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Duplicates are dropped after trimming and lower-casing, so {"GET", " get "} gives {"get"}. The
// first occurrence keeps its place in the order.
std::vector<std::string> Normalize(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::string n = TrimLower(v);
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  }
  return out;
}

std::string Join(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += values[i];
  }
  return out;
}

using HeaderList = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Filled once by CORSMiddleware and only read afterwards, which lets concurrent requests share it
// without a lock. The two header lists are complete answers for their kind of request: Apply is
// given one or the other, so a header needed by both must be pushed to both.
struct CORSRules {
  bool allow_all = false;
  std::vector<std::string> origins;
  HeaderList normal;
  HeaderList preflight;
};

// Each listed header replaces any value the answer already had under that name.
void Apply(Request& r, const HeaderList& headers) {
  auto& out = r.ResponseHeader();
  for (const auto& [name, values] : headers) {
    // Needed because insert adds a further field line instead of replacing; it is also what lets
    // Vary go out with three values.
    out.erase(name);
    for (const auto& v : values) out.insert(name, v);
  }
}

}  // namespace

Result<HandlerFunc> CORSMiddleware(const CorsSettings& settings) {
  if (settings.allow_origins.empty()) return Error("conflict settings: all origins disabled");
  for (const auto& origin : settings.allow_origins) {
    // The rfind calls with position 0 test for a prefix. They see the setting as written, before
    // Normalize, so a leading blank or an upper-case scheme is refused.
    if (origin.find('*') == std::string::npos && origin.rfind("http://", 0) != 0 &&
        origin.rfind("https://", 0) != 0) {
      return Error("bad origin: origins must contain '*' or include http://,https://");
    }
  }
  // Shared ownership keeps the rules alive as long as any copy of the returned handler.
  auto rules = std::make_shared<CORSRules>();
  rules->allow_all = std::find(settings.allow_origins.begin(), settings.allow_origins.end(), "*") !=
                     settings.allow_origins.end();
  rules->origins = Normalize(settings.allow_origins);

  if (settings.allow_credentials) {
    rules->normal.push_back({"Access-Control-Allow-Credentials", {"true"}});
    rules->preflight.push_back({"Access-Control-Allow-Credentials", {"true"}});
  }
  if (!settings.allow_methods.empty()) {
    auto methods = Normalize(settings.allow_methods);
    for (auto& m : methods) {
      // Normalize has lower-cased the names, while HTTP methods are case-sensitive, so they are
      // raised again here.
      for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    rules->preflight.push_back({"Access-Control-Allow-Methods", {Join(methods)}});
  }
  if (!settings.allow_headers.empty()) {
    auto headers = Normalize(settings.allow_headers);
    for (auto& h : headers) h = CanonicalHeaderKey(h);
    rules->preflight.push_back({"Access-Control-Allow-Headers", {Join(headers)}});
  }
  // Zero or less sends no such header, which leaves the caching time of a preflight answer to the
  // browser.
  if (settings.max_age > 0) {
    rules->preflight.push_back({"Access-Control-Max-Age", {std::to_string(settings.max_age)}});
  }
  if (rules->allow_all) {
    rules->normal.push_back({"Access-Control-Allow-Origin", {"*"}});
    rules->preflight.push_back({"Access-Control-Allow-Origin", {"*"}});
  } else {
    // The answer depends on the caller's origin here, so caches must keep the answers for
    // different origins apart.
    rules->normal.push_back({"Vary", {"Origin"}});
    rules->preflight.push_back(
        {"Vary", {"Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"}});
  }

  return HandlerFunc([rules](Request& r) {
    const std::string origin = r.GetHeader("Origin");
    if (origin.empty()) return;  // not a cross-origin request
    const std::string host = r.GetHeader("Host");
    if (origin == "http://" + host || origin == "https://" + host) return;  // same origin
    const bool allowed = rules->allow_all || std::find(rules->origins.begin(), rules->origins.end(),
                                                       origin) != rules->origins.end();
    if (!allowed) {
      r.AbortWithStatus(403);
      return;
    }
    // Any OPTIONS request that gets this far counts as a preflight, whatever other headers it
    // carries.
    const bool preflight = r.Method() == "OPTIONS";
    Apply(r, preflight ? rules->preflight : rules->normal);
    // The header can name only one origin, so the caller's own is echoed instead of the list; it
    // differs per request and therefore cannot sit in the prepared lists.
    if (!rules->allow_all) r.ResponseHeader().set("Access-Control-Allow-Origin", origin);
    // A preflight is fully answered by its headers, so it ends here with an empty 204.
    if (preflight) r.AbortWithStatus(204);
  });
}

}  // namespace vandrel::http
