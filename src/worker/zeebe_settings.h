// ZeebeSettings: how to reach the Zeebe gateway, that is the configured gateway (ZeebeGateway)
// with the Zeebe client's own environment variables applied on top of it. Operators of the
// platform set these variables the same way for every Zeebe client, so the service keeps
// them in force:
//   ZEEBE_ADDRESS                  gateway address "host:port"
//   ZEEBE_HOST, ZEEBE_PORT         take precedence over ZEEBE_ADDRESS; a missing port is
//                                  26500, a missing host is 127.0.0.1
//   ZEEBE_INSECURE_CONNECTION      "true" selects plaintext; any other non-empty value TLS
//   ZEEBE_CA_CERTIFICATE_PATH      certificate authority file for TLS (must exist)
//   ZEEBE_KEEP_ALIVE               keep-alive interval in milliseconds (default 45000)
//   ZEEBE_CLIENT_ID, ZEEBE_CLIENT_SECRET, ZEEBE_AUTHORIZATION_SERVER_URL,
//   ZEEBE_TOKEN_AUDIENCE (default: the gateway host), ZEEBE_AUTH_REQUEST_TIMEOUT
//                                  OAuth client credentials; used when an id or secret is set
//   ZEEBE_CLIENT_SECRET_FILE       a file holding the client secret instead (a mounted
//                                  secret, read as common/secret_file.h says); not together
//                                  with ZEEBE_CLIENT_SECRET
// An empty variable counts as unset.
//
// Also the tenants a worker may ask for: Zeebe 8.3 and later run several tenants in one
// cluster, and a worker names the tenants whose jobs it takes (CheckTenantIds).
//
// Thread safety: plain values and pure functions (the secret file is read from the file system).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/error.h"

namespace vandrel::worker {

inline constexpr std::chrono::milliseconds kDefaultKeepAlive{45000};
inline constexpr std::chrono::milliseconds kDefaultAuthRequestTimeout{10000};
// The longest a complete or fail command may wait for the gateway's answer.
inline constexpr std::chrono::milliseconds kDefaultCommandDeadline{10000};
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{20000};
inline constexpr char kDefaultAuthorizationServerURL[] =
    "https://login.cloud.camunda.io/oauth/token/";

// The gateway as the configuration names it, before the environment is applied.
struct ZeebeGateway {
  std::string address;  // "host:port"
  bool plaintext = false;
};

struct OAuthSettings {
  std::string client_id;
  std::string client_secret;  // never printed
  std::string authorization_server_url;
  std::string audience;
  std::chrono::milliseconds request_timeout = kDefaultAuthRequestTimeout;
};

struct ZeebeSettings {
  std::string gateway_address;
  bool plaintext = false;
  std::string ca_certificate_path;  // empty: the system's roots
  std::chrono::milliseconds keep_alive = kDefaultKeepAlive;
  std::optional<OAuthSettings> oauth;  // absent: calls carry no credentials
  std::chrono::milliseconds command_deadline = kDefaultCommandDeadline;
  // How long one connection attempt may last (gRPC's own default); the check's short-lived
  // client shortens it to its own limit, so no attempt keeps gRPC running after the check.
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
};

// Applies the environment to `gateway`. Fails when ZEEBE_KEEP_ALIVE is not a non-negative
// integer, when TLS is in use and the certificate authority file does not exist, when the
// OAuth settings are incomplete or malformed, and when the client secret's file is set
// together with ZEEBE_CLIENT_SECRET or cannot be read (the error names the file, never its
// content).
Result<ZeebeSettings> ResolveZeebeSettings(const ZeebeGateway& gateway, const EnvLookup& env);

// The host part of a "host:port" address ("[::1]:26500" gives "::1").
std::string AddressHost(const std::string& address);

// The tenant the gateway gives the jobs of a cluster without tenants, and the one it hands out
// to a worker that names none.
inline constexpr std::string_view kDefaultTenantId = "<default>";
inline constexpr size_t kMaxTenantIdLength = 31;

// Checks tenant ids as the gateway accepts them: each one to 31 ASCII letters, digits, "_",
// "-" and ".", or "<default>". Errors name the offending id and its place:
// "Zeebe.TenantIds[1] \"a b\": a tenant id holds only letters, digits, _, - and ."
Error CheckTenantIds(const std::vector<std::string>& ids);

}  // namespace vandrel::worker
