// ConnectLimits: the time limits every database connection of the service works under, the
// table write's pools and the inspection endpoints' short-lived handles alike, and the TLS
// every connection is opened with (db/tls.h). A peer that
// accepts a connection and then says nothing (a frozen host, a fail-over, a firewall that drops
// packets) costs a caller at most one of these limits.
//
// The limits are enforced on the client side (the client waits on its socket against a
// deadline, or the client library's own socket time-outs do), because a time limit the server
// keeps does nothing against a server that has stopped.
//
// Thread safety: a plain value, copied freely. The functions are pure.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>

#include "common/error.h"
#include "db/tls.h"

namespace vandrel::db {

inline constexpr std::chrono::seconds kDefaultConnectTimeout{10};
inline constexpr std::chrono::seconds kDefaultStatementTimeout{30};

struct ConnectLimits {
  // Longest wait to open a connection: TCP, TLS, log-in and the first check together.
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  // Longest wait for one statement's or catalog query's answer (and for sending it).
  std::chrono::milliseconds statement_timeout = kDefaultStatementTimeout;
  // TLS of every connection (default: none, as before the setting existed). Code that derives
  // limits of its own from these (shorter ones, a side connection's) copies the whole value, so
  // that no connection goes out without the TLS the operator asked for.
  TlsSettings tls;
};

// The limits with zero or negative values replaced by the defaults.
inline ConnectLimits Effective(ConnectLimits limits) {
  if (limits.connect_timeout.count() <= 0) limits.connect_timeout = kDefaultConnectTimeout;
  if (limits.statement_timeout.count() <= 0) limits.statement_timeout = kDefaultStatementTimeout;
  return limits;
}

// A limit as people write it: "10s", or "1500ms" when it is not whole seconds.
inline std::string LimitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

// Whole seconds for the client libraries that count in seconds, rounded up (at least 1), so a
// library never gives up before the limit.
inline unsigned int LimitSeconds(std::chrono::milliseconds limit) {
  const long long s = (limit.count() + 999) / 1000;
  return static_cast<unsigned int>(s < 1 ? 1 : s);
}

// The texts of the two time-outs: "connect timed out after 10s" and
// "statement timed out after 30s".
inline std::string ConnectTimedOut(std::chrono::milliseconds limit) {
  return "connect timed out after " + LimitText(limit);
}
inline std::string StatementTimedOut(std::chrono::milliseconds limit) {
  return "statement timed out after " + LimitText(limit);
}

// The limit a write connection asks the server itself to keep for one statement and for a lock
// wait: a little under the client's, so that a statement waiting on another session's lock is
// ended by the server (which then answers, and the session is free) before the client gives
// up on the connection and leaves the session waiting on the server.
inline std::chrono::milliseconds ServerStatementLimit(std::chrono::milliseconds client) {
  const std::chrono::milliseconds margin =
      std::max(client / 10, std::chrono::milliseconds(std::min<long long>(200, client.count() / 2)));
  return std::max(client - margin, std::chrono::milliseconds(1));
}

// Whether a connection's error (as a Conn or an opener returns it, unwrapped) is one of the two
// time-outs: the peer accepted and then stopped answering.
inline bool IsTimedOut(const Error& err) {
  const std::string& text = err.message();
  return text.starts_with("connect timed out after ") ||
         text.starts_with("statement timed out after ");
}

}  // namespace vandrel::db
