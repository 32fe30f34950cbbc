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
// An empty variable counts as unset.
//
// Thread safety: plain values and a pure function.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/env.h"
#include "common/error.h"

namespace vandrel::worker {

inline constexpr std::chrono::milliseconds kDefaultKeepAlive{45000};
inline constexpr std::chrono::milliseconds kDefaultAuthRequestTimeout{10000};
// The longest a complete or fail command may wait for the gateway's answer.
inline constexpr std::chrono::milliseconds kDefaultCommandDeadline{10000};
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
};

// Applies the environment to `gateway`. Fails when ZEEBE_KEEP_ALIVE is not a non-negative
// integer, when TLS is in use and the certificate authority file does not exist, and when
// the OAuth settings are incomplete or malformed.
Result<ZeebeSettings> ResolveZeebeSettings(const ZeebeGateway& gateway, const EnvLookup& env);

// The host part of a "host:port" address ("[::1]:26500" gives "::1").
std::string AddressHost(const std::string& address);

}  // namespace vandrel::worker
