/*
 * Turns the configured gateway and an environment lookup into one settings value, or stops at the
 * first error. ResolveZeebeSettings works in layers: the configuration comes first, variables
 * overwrite it, and later steps read what earlier ones settled, so the token audience can default
 * to the host of the final address. The small parsers return nothing on malformed text, and the
 * resolver words the error with the variable's name. CheckTenantIds stands apart and looks at
 * tenant ids alone. Nothing here keeps state between calls.
 */
#include "worker/zeebe_settings.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/quote.h"
#include "common/secret_file.h"

namespace vandrel::worker {
namespace {

constexpr char kDefaultHost[] = "127.0.0.1";
constexpr char kDefaultPort[] = "26500";

// Decimal digits only, no sign, no blanks, within 64 bits.
std::optional<uint64_t> ParseUnsigned(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so n * 10 + d cannot wrap. With n = 1844674407370955161 the digit
    // 5 still gives UINT64_MAX, while 6 lowers the bound to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// A duration as Zeebe clients write it: "1500" (milliseconds) or a sequence of decimal
// numbers with units, as in "10s", "1.5s", "1m30s", "250ms".
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  // Bare digits are milliseconds. Digits too large for 64 bits fail here and go on to the loop,
  // which refuses them as a number without a unit.
  if (auto ms = ParseUnsigned(text)) {
    if (*ms > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return std::chrono::milliseconds(static_cast<int64_t>(*ms));
  }
  if (text.empty()) return std::nullopt;
  double total_ms = 0;
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
    if (i == start) return std::nullopt;
    const std::string number(text.substr(start, i - start));
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    // strtod must consume the whole run of digits and dots, so "1.2.3s" and a lone "." are
    // refused.
    if (end != number.c_str() + number.size()) return std::nullopt;
    const size_t unit_start = i;
    while (i < text.size() && !((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
    const std::string_view unit = text.substr(unit_start, i - unit_start);
    double scale = 0;
    // A unit runs up to the next digit or dot, so a blank becomes part of it and matches nothing,
    // and a trailing number without a unit, as in "1m30", is refused.
    if (unit == "ns")
      scale = 1e-6;
    else if (unit == "us" || unit == "µs")
      scale = 1e-3;
    else if (unit == "ms")
      scale = 1;
    else if (unit == "s")
      scale = 1e3;
    else if (unit == "m")
      scale = 60e3;
    else if (unit == "h")
      scale = 3600e3;
    else
      return std::nullopt;
    total_ms += value * scale;
  }
  // Also catches the infinity strtod gives for a huge number. Up to 9e15 a double holds whole
  // milliseconds exactly and the cast fits int64_t. The cast drops fractions, so "1500us" becomes
  // 1 ms; "1m30s" is 60000 + 30000 = 90000.
  if (total_ms > 9e15) return std::nullopt;
  return std::chrono::milliseconds(static_cast<int64_t>(total_ms));
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool LooksLikeHttpURL(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://"))
    rest = url.substr(8);
  else if (url.starts_with("http://"))
    rest = url.substr(7);
  else
    return false;
  return !rest.empty() && rest.front() != '/';
}

}  // namespace

std::string AddressHost(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    // For "[::1]:26500" the bracket closes at index 4, so the three characters from index 1 are
    // the host. The colon search below would keep the brackets, and would cut "[::1]" without a
    // port inside the address.
    const size_t close = address.find(']');
    return close == std::string::npos ? address.substr(1) : address.substr(1, close - 1);
  }
  const size_t colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

Result<ZeebeSettings> ResolveZeebeSettings(const ZeebeGateway& gateway, const EnvLookup& lookup) {
  // An empty variable counts as unset.
  const auto env = [&lookup](const char* name) { return lookup(name).value_or(std::string()); };
  ZeebeSettings s;
  s.gateway_address = gateway.address;
  s.plaintext = gateway.plaintext;

  if (std::string v = env("ZEEBE_INSECURE_CONNECTION"); !v.empty()) s.plaintext = v == "true";
  s.ca_certificate_path = env("ZEEBE_CA_CERTIFICATE_PATH");
  if (std::string v = env("ZEEBE_ADDRESS"); !v.empty()) s.gateway_address = v;
  std::string host = env("ZEEBE_HOST");
  std::string port = env("ZEEBE_PORT");
  if (!host.empty() || !port.empty()) {
    if (host.empty()) host = kDefaultHost;
    if (port.empty()) port = kDefaultPort;
    s.gateway_address = host + ":" + port;
  }
  if (std::string v = env("ZEEBE_KEEP_ALIVE"); !v.empty()) {
    const auto ms = ParseUnsigned(v);
    if (!ms || *ms > static_cast<uint64_t>(INT64_MAX)) {
      return Error("ZEEBE_KEEP_ALIVE must be a non-negative number of milliseconds, got \"" + v +
                   "\"");
    }
    s.keep_alive = std::chrono::milliseconds(static_cast<int64_t>(*ms));
  }
  // Has to follow the variables above, since they settle both the path and whether TLS is in use.
  if (!s.plaintext && !s.ca_certificate_path.empty() && !FileExists(s.ca_certificate_path)) {
    return Error("CA certificate file '" + s.ca_certificate_path + "' does not exist");
  }

  const std::string id = env("ZEEBE_CLIENT_ID");
  // Resolved before the tests below, so a secret given through the file counts like one given
  // directly.
  auto from_file = SecretFromValueOrFile("ZEEBE_CLIENT_SECRET", env("ZEEBE_CLIENT_SECRET"),
                                         "ZEEBE_CLIENT_SECRET_FILE", env("ZEEBE_CLIENT_SECRET_FILE"));
  if (!from_file.ok()) return from_file.error();
  const std::string secret = std::move(*from_file);
  // Without id and secret the other OAuth variables are not looked at, so a malformed one causes
  // no error. One of the two alone is an error rather than a silent fall back to calls without
  // credentials.
  if (id.empty() && secret.empty()) return s;
  if (id.empty() || secret.empty()) {
    return Error("OAuth credentials need both ZEEBE_CLIENT_ID and ZEEBE_CLIENT_SECRET");
  }
  OAuthSettings o;
  o.client_id = id;
  o.client_secret = secret;
  o.authorization_server_url = env("ZEEBE_AUTHORIZATION_SERVER_URL");
  if (o.authorization_server_url.empty())
    o.authorization_server_url = kDefaultAuthorizationServerURL;
  if (!LooksLikeHttpURL(o.authorization_server_url)) {
    return Error("ZEEBE_AUTHORIZATION_SERVER_URL is not an http or https URL: \"" +
                 o.authorization_server_url + "\"");
  }
  o.audience = env("ZEEBE_TOKEN_AUDIENCE");
  // Needs the final gateway address, so it must stay below the host and port step: "gw:443" gives
  // the audience "gw".
  if (o.audience.empty()) o.audience = AddressHost(s.gateway_address);
  if (std::string v = env("ZEEBE_AUTH_REQUEST_TIMEOUT"); !v.empty()) {
    const auto d = ParseDuration(v);
    if (!d) return Error("ZEEBE_AUTH_REQUEST_TIMEOUT is not a duration: \"" + v + "\"");
    o.request_timeout = *d;
  }
  s.oauth = std::move(o);
  return s;
}

// Returns the first problem found; an empty list passes.
Error CheckTenantIds(const std::vector<std::string>& ids) {
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    std::string where = "Zeebe.TenantIds[" + std::to_string(i) + "]";
    const auto bad = [&](const std::string& why) {
      std::string shown;
      AppendQuotedText(shown, id);
      return Error(where + " " + shown + ": " + why);
    };
    if (id.empty()) return Error(where + ": a tenant id is empty");
    // Must come before the character check, which would refuse the angle brackets.
    if (id == kDefaultTenantId) continue;
    if (id.size() > kMaxTenantIdLength) {
      return bad("a tenant id has at most " + std::to_string(kMaxTenantIdLength) + " characters");
    }
    for (const char c : id) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || c == '.';
      if (!ok) return bad("a tenant id holds only letters, digits, _, - and .");
    }
  }
  return {};
}

}  // namespace vandrel::worker
