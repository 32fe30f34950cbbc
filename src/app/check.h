// The configuration check behind `vandrel --check -c FILE`, run before a restart the way
// `nginx -t` is. It loads the configuration exactly as a start does (file search, format,
// environment overrides, decoding), shows what it resolved, and checks what the start would
// stumble on, in the start's order, without starting, writing or keeping anything:
//   - the script limits of the environment (VANDREL_SCRIPT_*);
//   - the Log section: a log file's rotation options (a log folder this user cannot write is
//     a warning: the service's user may differ);
//   - the database TLS (Database.TLS): a Mode of the five, the CA file (or the system's trust
//     store) of a verify mode holds certificates, the client certificate and key load together
//     (a key libpq would refuse as too open is a warning);
//   - the HTTP engine: RunMode, the CORS rules;
//   - who may call the HTTP API: the token file (HTTP.AuthTokenFile) reads and holds tokens,
//     client certificates (HTTP.ClientCAFile) have HTTPS and an authority file that holds
//     certificates; an API that listens beyond loopback without either is a warning;
//   - what the inspections may reach: the allow-list entries (HTTP.AllowedDatabaseHosts) parse
//     and the SQLite folders (HTTP.AllowedSqliteDirs) resolve; an empty list is a warning;
//   - the Zeebe gateway: Zeebe.TenantIds are well formed, the ZEEBE_* environment resolves
//     (a client secret's file is read) and a certificate authority file holds certificates;
//     the gateway answering a topology request (after an OAuth token, when client credentials
//     are set) is only a warning when it does not, since the start goes on without it and the
//     worker keeps asking;
//   - Redis: an address is set, the password's file (PasswordFile) reads, and the server
//     answers PING (a cluster: its state is ok and every master answers PING);
//   - the HTTP server: the certificate and key load when both are set, and Host:Port can be
//     bound. A port held by a running vandrel is a warning, not a problem: it is free once that
//     one stops, which is what a restart does.
// Problems are what would stop the start; warnings are worth a look and do not change the
// verdict. The gateway and Redis are asked under a short limit each; VANDREL_CHECK_OFFLINE=1 (or
// "true") skips both. Secrets are never shown: the printed configuration masks the Redis
// password (a password file shows as its path), and no check line quotes a password, secret
// or token (the token file's tokens are counted).
//
// Thread safety: RunChecks only reads its options and the file system, and opens its own
// short-lived connections; RunCheckCommand writes to the standard streams.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"

namespace vandrel::app {

// How long the gateway and Redis each have to answer.
inline constexpr std::chrono::milliseconds kCheckNetworkLimit{3000};

struct CheckOptions {
  std::string config_file;  // as given to -c
  EnvLookup env;            // overrides, script limits, ZEEBE_*, VANDREL_CHECK_OFFLINE
  std::string cwd;          // absolute; relative configuration paths are resolved against it
  std::chrono::milliseconds network_limit = kCheckNetworkLimit;
};

struct CheckLine {
  enum class Status { kOk, kWarning, kSkipped, kProblem };
  Status status = Status::kOk;
  std::string subject;  // "configuration", "Redis", "HTTP server", ...
  std::string text;
};

struct CheckReport {
  // The loaded configuration as PrintWithJSON shows it (password masked); empty when the
  // configuration did not load.
  std::string config_json;
  std::vector<CheckLine> lines;  // in the start's order

  int problems() const;
};

// Runs every check. A configuration that does not load is the one problem reported (its
// text is the start's fatal message); nothing else is checked then.
CheckReport RunChecks(const CheckOptions& options);

// "<status>: <subject>: <text>", status being "ok", "warning", "skipped" or "problem".
std::string FormatCheckLine(const CheckLine& line);

// The command: RunChecks with the process environment and working directory; the resolved
// configuration on standard output, then one line per check and a verdict on standard error.
// Then waits (a few seconds at most) for gRPC to finish shutting down, so that the process
// can exit. Returns the exit status: 0 when the start would get past the configuration,
// else 1.
int RunCheckCommand(const std::string& config_file);

// The process named `name` (other than this one) that has a TCP socket listening on `port`,
// read from /proc; nothing when there is none or /proc does not tell (another user's process
// seen by an unprivileged user).
std::optional<int> ListeningProcess(int port, std::string_view name);

}  // namespace vandrel::app
